# The browser download unpacks its archive with libzip.
pkg_check_modules(BT_BROWSER_ZIP REQUIRED IMPORTED_TARGET libzip)
list(APPEND CORE_LINK_LIBS PkgConfig::BT_BROWSER_ZIP)
