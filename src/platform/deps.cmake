# The desktop trash, through GIO (no GTK in the core).
pkg_check_modules(BT_PLATFORM_GIO REQUIRED IMPORTED_TARGET gio-2.0)
list(APPEND CORE_LINK_LIBS PkgConfig::BT_PLATFORM_GIO)
