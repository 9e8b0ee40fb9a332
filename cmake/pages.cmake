# The stored pages: every file of the built pages folder, Brotli-compressed into one blob that
# is linked into the core with an index of paths. The folder is BT_PAGES_DIR; by default the
# page build's output (ui/dist) when it holds an index.html, else the small built-in page.

pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
list(APPEND CORE_LINK_LIBS PkgConfig::BROTLI)

if(EXISTS ${CMAKE_SOURCE_DIR}/ui/dist/index.html)
  set(BT_PAGES_DEFAULT ${CMAKE_SOURCE_DIR}/ui/dist)
else()
  set(BT_PAGES_DEFAULT ${CMAKE_SOURCE_DIR}/ui/shell-page)
endif()
set(BT_PAGES_DIR ${BT_PAGES_DEFAULT} CACHE PATH "The built pages folder stored in the program")
if(NOT EXISTS ${BT_PAGES_DIR}/index.html)
  message(FATAL_ERROR "BT_PAGES_DIR (${BT_PAGES_DIR}) holds no index.html")
endif()

add_executable(bt-pagepack ${CMAKE_SOURCE_DIR}/tools/pagepack.cpp)
target_link_libraries(bt-pagepack PRIVATE PkgConfig::BROTLI)

file(GLOB_RECURSE BT_PAGE_FILES CONFIGURE_DEPENDS ${BT_PAGES_DIR}/*)
set(BT_PAGES_OUT ${CMAKE_BINARY_DIR}/generated/pages)
add_custom_command(
  OUTPUT ${BT_PAGES_OUT}/pages_index.cpp
  BYPRODUCTS ${BT_PAGES_OUT}/pages.bin
  COMMAND bt-pagepack ${BT_PAGES_DIR} ${BT_PAGES_OUT}
  DEPENDS bt-pagepack ${BT_PAGE_FILES}
  COMMENT "Packing the stored pages from ${BT_PAGES_DIR}"
  VERBATIM)
set(PAGES_SOURCES ${BT_PAGES_OUT}/pages_index.cpp)
