# The window shell's libraries: GTK 3, WebKitGTK 4.1 (with JavaScriptCore), libsoup 3, GIO and
# fontconfig (the pages' interface font).
# The tray library is loaded at run time, so it is not linked.
pkg_check_modules(GTK_SHELL REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 libsoup-3.0 gio-2.0 fontconfig)
target_link_libraries(brambletide-desktop PRIVATE PkgConfig::GTK_SHELL ${CMAKE_DL_LIBS})
