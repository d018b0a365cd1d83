# The interface's tests under ctest, labelled "ui": the fixture check's real replies, the pure
# rules (Vitest) and the browser tests (Playwright on Debian's chromium, against the built export
# served with the window's policy). Node and the interface's packages must be installed in ui/.
# The export in ui/out is made by the build (cmake/ui_assets.cmake) only when ui/ changed, so a
# test run builds nothing itself.

set(QUILLET_UI_DIR ${CMAKE_SOURCE_DIR}/ui)
set(QUILLET_UI_REAL_REPLIES ${CMAKE_BINARY_DIR}/ui-fixtures/real-replies.json)

# One real reply of each record the interface reads, written by the back end's own serialisers.
add_executable(ui_real_replies ${CMAKE_SOURCE_DIR}/tests/ui/real_replies_main.cpp)
target_compile_options(ui_real_replies PRIVATE -Wall -Wextra)
target_link_libraries(ui_real_replies PRIVATE quillet_test_support)
add_test(NAME ui_real_replies COMMAND ui_real_replies ${QUILLET_UI_REAL_REPLIES})
set_tests_properties(ui_real_replies PROPERTIES LABELS ui FIXTURES_SETUP ui_real_replies)

find_program(QUILLET_NPX npx)
if(NOT QUILLET_NPX OR NOT EXISTS ${QUILLET_UI_DIR}/node_modules)
  message(STATUS "Interface tests skipped: npx or ui/node_modules missing")
  return()
endif()

add_test(NAME ui_typecheck
  COMMAND ${QUILLET_NPX} tsc --noEmit
  WORKING_DIRECTORY ${QUILLET_UI_DIR})
set_tests_properties(ui_typecheck PROPERTIES LABELS ui)

add_test(NAME ui_vitest
  COMMAND ${QUILLET_NPX} vitest run
  WORKING_DIRECTORY ${QUILLET_UI_DIR})
set_tests_properties(ui_vitest PROPERTIES
  LABELS ui
  FIXTURES_REQUIRED ui_real_replies
  ENVIRONMENT "QUILLET_REAL_REPLIES=${QUILLET_UI_REAL_REPLIES}")

add_test(NAME ui_playwright
  COMMAND ${QUILLET_NPX} playwright test
  WORKING_DIRECTORY ${QUILLET_UI_DIR})
# About 15 minutes of four browsers on a busy 8-core machine; a 2-core machine takes longer.
set_tests_properties(ui_playwright PROPERTIES
  LABELS ui
  TIMEOUT 3600
  ENVIRONMENT "UI_SCREENS_DIR=${CMAKE_BINARY_DIR}/ui-screens;UI_RESULTS_DIR=${CMAKE_BINARY_DIR}/ui-test-results")
