# sqlite-vec's loadable extension (npm package sqlite-vec-linux-x64, installed by scripts/setup).
# The program loads "vec0.so" from its own folder, so the build puts a copy beside every
# executable that opens the store: the program, the test programs and the benchmark.
set(QUILLET_VEC0_SOURCE ${CMAKE_SOURCE_DIR}/node_modules/sqlite-vec-linux-x64/vec0.so)
if(NOT EXISTS ${QUILLET_VEC0_SOURCE})
  message(FATAL_ERROR "sqlite-vec not found at ${QUILLET_VEC0_SOURCE}: run scripts/setup")
endif()

set(QUILLET_VEC0_COPIES
  ${CMAKE_BINARY_DIR}/vec0.so
  ${CMAKE_BINARY_DIR}/tests/vec0.so
  ${CMAKE_BINARY_DIR}/bench/vec0.so)
set(QUILLET_VEC0_COMMANDS)
foreach(copy IN LISTS QUILLET_VEC0_COPIES)
  get_filename_component(copy_dir ${copy} DIRECTORY)
  list(APPEND QUILLET_VEC0_COMMANDS
    COMMAND ${CMAKE_COMMAND} -E make_directory ${copy_dir}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${QUILLET_VEC0_SOURCE} ${copy})
endforeach()
add_custom_command(
  OUTPUT ${QUILLET_VEC0_COPIES}
  ${QUILLET_VEC0_COMMANDS}
  DEPENDS ${QUILLET_VEC0_SOURCE}
  COMMENT "Copying sqlite-vec's vec0.so beside the executables"
  VERBATIM)
add_custom_target(quillet_vec0 DEPENDS ${QUILLET_VEC0_COPIES})
add_dependencies(quillet_store quillet_vec0)
