# Markdown (cmark-gfm with its extensions), the HTML parser under the sanitiser (gumbo) and
# the roadmap reader (yaml-cpp).
pkg_check_modules(BT_DOCS_GUMBO REQUIRED IMPORTED_TARGET gumbo)
find_package(yaml-cpp REQUIRED)
list(APPEND CORE_LINK_LIBS PkgConfig::BT_DOCS_GUMBO cmark-gfm cmark-gfm-extensions yaml-cpp)
