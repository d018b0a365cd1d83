# The local model servers' build pieces: where the embedding server manager looks for the shipped
# server and model in a development tree, the stand-in embedding server, and the scriptable fake
# llama-server that tests start as a child.

# The last candidate folder for the shipped llama-server ("binaries/") and embedding model
# ("resources/models/").
set_property(SOURCE ${CMAKE_SOURCE_DIR}/src/models/embedder.cpp DIRECTORY ${CMAKE_SOURCE_DIR}/src APPEND PROPERTY
  COMPILE_DEFINITIONS QUILLET_SHELL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

pkg_check_modules(QUILLET_LLAMA_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

# llama-standin: llama-server's command line and embeddings API without a model.
add_executable(llama-standin ${CMAKE_SOURCE_DIR}/programs/llama-standin/main.cpp)
target_compile_options(llama-standin PRIVATE -Wall -Wextra)
target_link_libraries(llama-standin PRIVATE quillet_os PkgConfig::QUILLET_LLAMA_HTTPLIB Threads::Threads)
# The program starts it from beside itself when no real server is shipped: building the program
# builds it too.
add_dependencies(quillet llama-standin)

if(BUILD_TESTING OR NOT DEFINED BUILD_TESTING)
  # The fake is named as the real program in a folder of its own, since the manager trusts a
  # recorded server only when its process runs a program of that name.
  add_executable(fake_llama_server
    ${CMAKE_SOURCE_DIR}/tests/fakes/fake_llama_main.cpp
    ${CMAKE_SOURCE_DIR}/tests/fakes/fake_llama.cpp)
  target_include_directories(fake_llama_server PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_options(fake_llama_server PRIVATE -Wall -Wextra)
  target_link_libraries(fake_llama_server PRIVATE quillet_core PkgConfig::QUILLET_LLAMA_HTTPLIB Threads::Threads)
  set_target_properties(fake_llama_server PROPERTIES
    OUTPUT_NAME llama-server
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fake-llama)
endif()
