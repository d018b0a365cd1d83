# The web interface inside the executable. `vite build` exports ui/ into ui/out, and
# scripts/embed-ui.mjs turns the export into one generated C++ file (compressed files, path
# table, inline-script hashes, the policy) that the shell layer compiles; assets::serve answers the
# window from it. Both steps run again only when the interface's sources change.
#
# Also run in script mode by that build step, to fail early and plainly when the interface's
# packages are not installed:
#   cmake -DQUILLET_UI_DIR=<ui folder> -P cmake/ui_assets.cmake
if(CMAKE_SCRIPT_MODE_FILE)
  if(NOT EXISTS "${QUILLET_UI_DIR}/node_modules/.bin/vite")
    message(FATAL_ERROR "The interface's packages are not installed (${QUILLET_UI_DIR}/node_modules): run scripts/setup")
  endif()
  return()
endif()

find_program(QUILLET_NODE node REQUIRED)

set(QUILLET_UI_DIR ${CMAKE_SOURCE_DIR}/ui)
set(QUILLET_UI_POLICY ${QUILLET_UI_DIR}/content-security-policy.txt)
set(QUILLET_UI_GENERATED ${CMAKE_BINARY_DIR}/generated/ui_assets.cpp)
set(QUILLET_UI_EMBED ${CMAKE_SOURCE_DIR}/scripts/embed-ui.mjs)

# What the export is made from. CONFIGURE_DEPENDS: a file added to ui/src re-runs the glob.
file(GLOB_RECURSE QUILLET_UI_SOURCES CONFIGURE_DEPENDS
  ${QUILLET_UI_DIR}/src/*
  ${QUILLET_UI_DIR}/public/*)
list(APPEND QUILLET_UI_SOURCES
  ${QUILLET_UI_DIR}/index.html
  ${QUILLET_UI_DIR}/vite.config.ts
  ${QUILLET_UI_DIR}/tsconfig.json
  ${QUILLET_UI_DIR}/package.json
  ${QUILLET_UI_DIR}/package-lock.json
  ${QUILLET_UI_POLICY})

add_custom_command(
  OUTPUT ${QUILLET_UI_GENERATED}
  COMMAND ${CMAKE_COMMAND} -DQUILLET_UI_DIR=${QUILLET_UI_DIR} -P ${CMAKE_CURRENT_LIST_FILE}
  COMMAND ${QUILLET_NODE} ${QUILLET_UI_DIR}/node_modules/vite/bin/vite.js build --logLevel warn
  COMMAND ${QUILLET_NODE} ${QUILLET_UI_EMBED} ${QUILLET_UI_DIR}/out ${QUILLET_UI_POLICY}
          ${QUILLET_UI_GENERATED}
  DEPENDS ${QUILLET_UI_SOURCES} ${QUILLET_UI_EMBED} ${CMAKE_CURRENT_LIST_FILE}
  WORKING_DIRECTORY ${QUILLET_UI_DIR}
  COMMENT "Building the interface and embedding it"
  VERBATIM)
target_sources(quillet_shell PRIVATE ${QUILLET_UI_GENERATED})

pkg_check_modules(BROTLIDEC REQUIRED GLOBAL IMPORTED_TARGET libbrotlidec)
target_link_libraries(quillet_shell PRIVATE PkgConfig::BROTLIDEC)

# The asset tests build their own small tables with real Brotli streams (tests/CMakeLists.txt
# links them).
pkg_check_modules(BROTLIENC REQUIRED GLOBAL IMPORTED_TARGET libbrotlienc)
