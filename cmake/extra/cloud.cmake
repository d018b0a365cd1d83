# The cloud back-ends' build pieces: the Secret Service client library behind the key store, and
# the test programs that stand in for the Claude Code tool and drive the real key store.

pkg_check_modules(QUILLET_LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)

if(BUILD_TESTING OR NOT DEFINED BUILD_TESTING)
  # Named as the real tool, in a folder of its own, so a test can offer it as an install place.
  add_executable(fake_claude ${CMAKE_SOURCE_DIR}/tests/fakes/fake_claude_main.cpp)
  target_compile_options(fake_claude PRIVATE -Wall -Wextra)
  target_link_libraries(fake_claude PRIVATE nlohmann_json::nlohmann_json)
  set_target_properties(fake_claude PROPERTIES
    OUTPUT_NAME claude
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fake-claude)

  add_executable(keychain_probe ${CMAKE_SOURCE_DIR}/tests/fakes/keychain_probe_main.cpp)
  target_compile_options(keychain_probe PRIVATE -Wall -Wextra)
  target_link_libraries(keychain_probe PRIVATE quillet_core)
  set_target_properties(keychain_probe PROPERTIES
    OUTPUT_NAME keychain-probe
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/test-tools)
endif()
