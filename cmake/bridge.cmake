# The Apple model bridge (bridge/): one set of objects built twice over, as the shared module
# libQuilletAI.so that exports the unmangled `quillet_ai_call` and nothing else, and as the static
# library quillet_bridge that the program links (the client in src/apple calls the entry point
# directly). On Linux the bridge's framework layer reports the system version 0.0.0, so every
# answer is the one for a system too old for Apple's models.
#
# quillet_bridge_fake holds the scripted framework layer for tests. quillet_core links it
# publicly so the tests reach it through the test support library; the program never refers to
# it, so none of it ends up in the executable.

set(QUILLET_BRIDGE_SOURCES
  ${CMAKE_SOURCE_DIR}/bridge/entry.cpp
  ${CMAKE_SOURCE_DIR}/bridge/status.cpp
  ${CMAKE_SOURCE_DIR}/bridge/generate.cpp
  ${CMAKE_SOURCE_DIR}/bridge/describe.cpp
  ${CMAKE_SOURCE_DIR}/bridge/text.cpp
  ${CMAKE_SOURCE_DIR}/bridge/linux_framework.cpp)

add_library(quillet_bridge_objects OBJECT ${QUILLET_BRIDGE_SOURCES})
set_target_properties(quillet_bridge_objects PROPERTIES
  POSITION_INDEPENDENT_CODE ON
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
target_include_directories(quillet_bridge_objects PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(quillet_bridge_objects PRIVATE -Wall -Wextra)
target_link_libraries(quillet_bridge_objects PUBLIC nlohmann_json::nlohmann_json Threads::Threads ICU::uc ICU::data)

add_library(quillet_bridge STATIC $<TARGET_OBJECTS:quillet_bridge_objects>)
target_include_directories(quillet_bridge PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(quillet_bridge PUBLIC nlohmann_json::nlohmann_json Threads::Threads ICU::uc ICU::data)

add_library(QuilletAI SHARED $<TARGET_OBJECTS:quillet_bridge_objects>)
set_target_properties(QuilletAI PROPERTIES
  OUTPUT_NAME QuilletAI
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
target_link_libraries(QuilletAI PRIVATE nlohmann_json::nlohmann_json Threads::Threads ICU::uc ICU::data)
# The standard library's inline templates carry default visibility; the version script keeps
# them, and everything else but the entry point, out of the module's exports.
file(WRITE ${CMAKE_BINARY_DIR}/QuilletAI.map "{\n  global: quillet_ai_call;\n  local: *;\n};\n")
target_link_options(QuilletAI PRIVATE -Wl,--version-script=${CMAKE_BINARY_DIR}/QuilletAI.map)
set_property(TARGET QuilletAI APPEND PROPERTY LINK_DEPENDS ${CMAKE_BINARY_DIR}/QuilletAI.map)

add_library(quillet_bridge_fake STATIC ${CMAKE_SOURCE_DIR}/bridge/fake_framework.cpp)
target_compile_options(quillet_bridge_fake PRIVATE -Wall -Wextra)
target_link_libraries(quillet_bridge_fake PUBLIC quillet_bridge)

# The module test loads libQuilletAI.so from the build folder.

