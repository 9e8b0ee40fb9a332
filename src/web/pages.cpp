/*
 * Answers a page path with unpacked bytes and a response type out of the table linked into the
 * program. Control starts in page_resolve, which tries several spellings of the path through
 * page_find, unpacks the entry it settles on and labels it with page_mime. The lookup tables are
 * built on first use and not changed afterwards, so threads can share them.
 */
#include "web/pages.h"

#include <brotli/decode.h>

#include <string>
#include <unordered_map>

StoredPage const* page_find(std::string_view path)
{
    // The keys are views of the table's own path strings, so the table must outlive the map. Of
    // two entries with the same path, emplace keeps the first.
    static auto const index = [] {
        std::unordered_map<std::string_view, StoredPage const*> map;
        for (auto const& page : stored_pages())
            map.emplace(page.path, &page);
        return map;
    }();
    auto it = index.find(path);
    return it == index.end() ? nullptr : it->second;
}

Result<std::string> page_unpack(StoredPage const& page)
{
    std::string out(page.plain_size, '\0');
    // In: the room in `out`; out: the bytes written. A stream longer than plain_size fails for
    // lack of room, and a shorter one is caught by the comparison below.
    size_t size = out.size();
    auto const* in = reinterpret_cast<uint8_t const*>(stored_pages_blob() + page.offset);
    if (BrotliDecoderDecompress(page.size, in, &size, reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS
        || size != page.plain_size)
        return Error(std::string("the stored page ") + page.path + " could not be unpacked");
    return out;
}

std::string page_mime(std::string_view path)
{
    static std::unordered_map<std::string_view, std::string_view> const types {
        { "html", "text/html" },
        { "htm", "text/html" },
        { "js", "text/javascript" },
        { "mjs", "text/javascript" },
        { "css", "text/css" },
        { "json", "application/json" },
        { "webmanifest", "application/manifest+json" },
        { "map", "application/json" },
        { "png", "image/png" },
        { "jpg", "image/jpeg" },
        { "jpeg", "image/jpeg" },
        { "gif", "image/gif" },
        { "webp", "image/webp" },
        { "svg", "image/svg+xml" },
        { "ico", "image/x-icon" },
        { "woff", "font/woff" },
        { "woff2", "font/woff2" },
        { "ttf", "font/ttf" },
        { "wasm", "application/wasm" },
        { "txt", "text/plain" },
    };
    // A dot before the last slash belongs to a folder: "/v1.2/readme" has its dot at 3 and its
    // slash at 5, so it has no extension.
    auto slash = path.rfind('/');
    auto dot = path.rfind('.');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return "application/octet-stream";
    std::string ext;
    for (char c : path.substr(dot + 1))
        ext += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    auto it = types.find(ext);
    return it == types.end() ? "application/octet-stream" : std::string(it->second);
}

Result<PageReply> page_resolve(std::string_view path)
{
    std::string base = path.empty() ? std::string("index.html") : std::string(path);
    bool fallback = false;
    StoredPage const* page = page_find("/" + base);
    if (!page)
        page = page_find("/" + base + ".html");
    if (!page) {
        // Without this, "docs/" would be looked up as "/docs//index.html".
        auto folder = base;
        if (!folder.empty() && folder.back() == '/')
            folder.pop_back();
        page = page_find("/" + folder + "/index.html");
    }
    if (!page) {
        page = page_find("/index.html");
        fallback = true;
    }
    if (!page)
        return Error("the main page is not stored in the program");
    auto body = TRY(page_unpack(*page));
    // The type comes from the entry found, not from the request: "docs" served from "/docs.html"
    // is text/html.
    return PageReply { page->path, page_mime(page->path), std::move(body), fallback };
}
