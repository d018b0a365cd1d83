# GLib, GIO and GTK 3 (the toolkit of the web view): URL parsing, the desktop session's services
# and the application's event loop.
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
target_link_libraries(quillet_core PUBLIC PkgConfig::GIO PRIVATE PkgConfig::GTK3)
pkg_check_modules(LIBNOTIFY REQUIRED IMPORTED_TARGET libnotify)
target_link_libraries(quillet_core PRIVATE PkgConfig::LIBNOTIFY)
