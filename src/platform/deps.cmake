# The desktop trash, through GIO (no GTK in the core).
pkg_check_modules(BT_PLATFORM_GIO REQUIRED IMPORTED_TARGET gio-2.0)
list(APPEND CORE_LINK_LIBS PkgConfig::BT_PLATFORM_GIO)

# libcurl's header only: the library is loaded the first time something fetches (curl_lib.h),
# so the loader never maps it, nor what it brings, at start.
add_library(bt_curl_header INTERFACE)
target_include_directories(bt_curl_header INTERFACE $<TARGET_PROPERTY:CURL::libcurl,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(bt_curl_header INTERFACE ${CMAKE_DL_LIBS})
list(APPEND CORE_LINK_LIBS bt_curl_header)
