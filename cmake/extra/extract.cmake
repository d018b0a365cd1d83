# Document text extraction: poppler-cpp reads PDFs and libzip the DOCX and ODT archives, both
# inside the library. The word-processor converter `textutil` is built beside `quillet`, where
# the extractor looks for it before /usr/bin/textutil.
pkg_check_modules(QUILLET_POPPLER_CPP REQUIRED IMPORTED_TARGET poppler-cpp)
pkg_check_modules(QUILLET_LIBZIP REQUIRED IMPORTED_TARGET libzip)
target_link_libraries(quillet_core PRIVATE PkgConfig::QUILLET_POPPLER_CPP PkgConfig::QUILLET_LIBZIP)

add_executable(textutil ${CMAKE_SOURCE_DIR}/src/platform/textutil_main.cpp)
target_compile_options(textutil PRIVATE -Wall -Wextra)
target_link_libraries(textutil PRIVATE quillet_core)
set_target_properties(textutil PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
# The program starts it: building the program builds it too.
add_dependencies(quillet textutil)

# The converter's tests write their DOCX and ODT fixtures with libzip themselves. Test programs
# are defined later, in tests/, so the link is added once the whole tree has been read.
function(quillet_link_textconv_test)
  if(TARGET platform_textconv_test)
    target_link_libraries(platform_textconv_test PRIVATE PkgConfig::QUILLET_LIBZIP)
  endif()
endfunction()
cmake_language(DEFER CALL quillet_link_textconv_test)
