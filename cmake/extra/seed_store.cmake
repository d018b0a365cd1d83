# The program the interface's tests through the real window (tests/e2e/ui_screens.test.mjs) run to
# fill a temporary home folder: other applications' databases and a seeded store. Built beside
# vec0.so, which the store loads from there.
if(BUILD_TESTING OR NOT DEFINED BUILD_TESTING)
  add_executable(seed_store
    ${CMAKE_SOURCE_DIR}/tests/e2e/seed_store_main.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/app_dbs.cpp)
  target_compile_options(seed_store PRIVATE -Wall -Wextra)
  target_include_directories(seed_store PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(seed_store PRIVATE quillet_core SQLite::SQLite3)
  set_target_properties(seed_store PROPERTIES
    OUTPUT_NAME seed-store
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endif()
