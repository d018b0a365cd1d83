# The program that the kill tests (tests/e2e/kill_test.cpp) start and SIGKILL: the library's
# background work in a process of its own, beside vec0.so, which the store loads from there.
if(BUILD_TESTING OR NOT DEFINED BUILD_TESTING)
  add_executable(kill_worker ${CMAKE_SOURCE_DIR}/tests/e2e/kill_worker_main.cpp)
  target_compile_options(kill_worker PRIVATE -Wall -Wextra)
  # SQLite itself for the kill points, the tests' in-memory key store for the cloud settings.
  target_link_libraries(kill_worker PRIVATE quillet_core quillet_test_support SQLite::SQLite3)
  set_target_properties(kill_worker PROPERTIES
    OUTPUT_NAME kill-worker
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endif()
