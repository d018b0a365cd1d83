# The window: WebKitGTK 4.1 (on GTK 3 and libsoup 3) shows the page.
pkg_check_modules(QUILLET_WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
target_link_libraries(quillet_core PRIVATE PkgConfig::QUILLET_WEBKIT)
# The window's icons, beside the executable.
file(COPY ${CMAKE_SOURCE_DIR}/icons DESTINATION ${CMAKE_BINARY_DIR})
