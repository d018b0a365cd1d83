# Document text extraction: poppler-cpp reads PDFs and libzip the DOCX and ODT archives, both
# inside the library. The word-processor converter `textutil` is built beside `quillet`, where
# the extractor looks for it before /usr/bin/textutil; so is the PDF reader `pdftext`, the child
# in which poppler does its work.

add_executable(textutil ${CMAKE_SOURCE_DIR}/programs/textutil/main.cpp)
target_compile_options(textutil PRIVATE -Wall -Wextra)
target_link_libraries(textutil PRIVATE quillet_sources)
set_target_properties(textutil PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
# The program starts it: building the program builds it too.
add_dependencies(quillet textutil)

add_executable(pdftext ${CMAKE_SOURCE_DIR}/programs/pdftext/main.cpp)
target_compile_options(pdftext PRIVATE -Wall -Wextra)
target_link_libraries(pdftext PRIVATE quillet_sources)
set_target_properties(pdftext PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
add_dependencies(quillet pdftext)
