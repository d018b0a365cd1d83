# GLib and GIO: URL parsing and the desktop session's services.
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
target_link_libraries(quillet_core PUBLIC PkgConfig::GIO)
