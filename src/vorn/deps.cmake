# Unicode's character properties and case mappings (ICU), for the folder names made from a
# project's name: letters with their marks, numbers of every kind, context-sensitive lower case.
pkg_check_modules(BT_VORN_ICU REQUIRED IMPORTED_TARGET icu-uc)
list(APPEND CORE_LINK_LIBS PkgConfig::BT_VORN_ICU)
