# QR pictures of the pairing address.
pkg_check_modules(BT_PHONE_QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
list(APPEND CORE_LINK_LIBS PkgConfig::BT_PHONE_QRENCODE)
