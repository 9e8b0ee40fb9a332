#pragma once

// The stored pages: every file of the built pages folder, compressed with Brotli and linked
// into the program. Nothing is read from disk at run time.
// Thread: any.

#include "base/result.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct StoredPage {
    char const* path; // "/index.html"
    uint32_t offset;  // into the blob
    uint32_t size;    // compressed
    uint32_t plain_size;
};

// The generated table and its blob.
std::span<StoredPage const> stored_pages();
char const* stored_pages_blob();

// The stored entry for an exact path with its leading "/".
StoredPage const* page_find(std::string_view path);

// The unpacked bytes of a stored entry.
Result<std::string> page_unpack(StoredPage const& page);

// The response type that a file's extension gives.
std::string page_mime(std::string_view path);

struct PageReply {
    std::string path; // the entry served, with its leading "/"
    std::string mime;
    std::string body;
    bool fallback { false }; // the main page, answered for a path that is not stored
};

// The window shell's resolver: `path` without its leading "/" ("" means index.html); a path
// not stored is tried with ".html", then as a folder with "/index.html", and is finally
// answered with the main page.
Result<PageReply> page_resolve(std::string_view path);
