# The stored pages: every file of the built pages folder, Brotli-compressed into one blob that
# is linked into the core with an index of paths.

pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
list(APPEND CORE_LINK_LIBS PkgConfig::BROTLI)

# BT_PAGES_DIR names the folder when set; otherwise the choice is made again at every configure,
# and the probe below makes the build configure again when the page build first appears.
set(BT_PAGES_DIR "" CACHE PATH "The built pages folder stored in the program (empty: ui/dist when built, else ui/shell-page)")
file(GLOB BT_PAGES_PROBE CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/ui/dist/index.html)
# Naming one of the two usual folders counts as no choice (earlier builds cached it that way).
if(BT_PAGES_DIR AND NOT BT_PAGES_DIR STREQUAL "${CMAKE_SOURCE_DIR}/ui/dist"
   AND NOT BT_PAGES_DIR STREQUAL "${CMAKE_SOURCE_DIR}/ui/shell-page")
  set(BT_PAGES_USED ${BT_PAGES_DIR})
elseif(BT_PAGES_PROBE)
  set(BT_PAGES_USED ${CMAKE_SOURCE_DIR}/ui/dist)
else()
  set(BT_PAGES_USED ${CMAKE_SOURCE_DIR}/ui/shell-page)
endif()
if(NOT EXISTS ${BT_PAGES_USED}/index.html)
  message(FATAL_ERROR "The pages folder ${BT_PAGES_USED} holds no index.html")
endif()

add_executable(bt-pagepack ${CMAKE_SOURCE_DIR}/tools/pagepack.cpp)
target_link_libraries(bt-pagepack PRIVATE PkgConfig::BROTLI)

file(GLOB_RECURSE BT_PAGE_FILES CONFIGURE_DEPENDS ${BT_PAGES_USED}/*)
set(BT_PAGES_OUT ${CMAKE_BINARY_DIR}/generated/pages)
add_custom_command(
  OUTPUT ${BT_PAGES_OUT}/pages_index.cpp
  BYPRODUCTS ${BT_PAGES_OUT}/pages.bin
  COMMAND bt-pagepack ${BT_PAGES_USED} ${BT_PAGES_OUT}
  DEPENDS bt-pagepack ${BT_PAGE_FILES}
  COMMENT "Packing the stored pages from ${BT_PAGES_USED}"
  VERBATIM)
set(PAGES_SOURCES ${BT_PAGES_OUT}/pages_index.cpp)
