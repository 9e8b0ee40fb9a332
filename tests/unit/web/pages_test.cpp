/*
 * Checks the pages stored in the program against the folder they were built from, then the lookup
 * rules on top of them. The folder comes from the build's CMake cache, so the first test needs the
 * build directory and its source pages to be present at run time. Lookup by exact key, resolving
 * with a fallback, and choosing a type by extension are tested apart.
 */
#include "web/pages.h"

#include "test_env.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// The folder this build stored, as the build's cache names it.
fs::path stored_folder()
{
    std::ifstream cache(fs::path(BT_BUILD_DIR) / "CMakeCache.txt");
    std::string line;
    // A cache entry reads NAME:TYPE=value, so "BT_PAGES_DIR:PATH=/x/pages" gives "/x/pages".
    // Matching up to the colon accepts whichever type the entry has and keeps out longer names
    // that begin the same way.
    while (std::getline(cache, line))
        if (line.rfind("BT_PAGES_DIR:", 0) == 0)
            return line.substr(line.find('=') + 1);
    // Reached when the cache cannot be read or lacks the entry; the caller asserts on the empty
    // path before walking it.
    return {};
}

}

TEST(StoredPages, EveryFileOfTheFolderIsStoredWholeUnderItsPath)
{
    auto folder = stored_folder();
    ASSERT_FALSE(folder.empty());
    size_t files = 0;
    for (auto const& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file())
            continue;
        ++files;
        // Keys use forward slashes and start with one: the file assets/a.js under the folder is
        // looked up as "/assets/a.js".
        auto key = "/" + fs::relative(entry.path(), folder).generic_string();
        auto const* page = page_find(key);
        ASSERT_NE(page, nullptr) << key;
        auto bytes = page_unpack(*page);
        ASSERT_FALSE(bytes.is_error()) << key;
        EXPECT_EQ(bytes.value(), read_text(entry.path())) << key;
        // Packing may make a file that does not shrink slightly larger, but by no more than 16
        // bytes.
        EXPECT_LE(page->size, page->plain_size + 16) << key;
    }
    // The loop proves that each file is stored; equal counts then rule out stored pages that have
    // no file in the folder.
    EXPECT_EQ(stored_pages().size(), files);
    EXPECT_EQ(page_find("index.html"), nullptr) << "lookups need the leading slash";
}

TEST(StoredPages, ResolverFallsBackToTheMainPage)
{
    struct Case {
        char const* path;
        char const* served;
        bool fallback;
    };
    // An empty path and "index" are ordinary ways to name the main page, so they do not count as a
    // fallback. An unknown path, or one that climbs with "..", still gets the main page, but with
    // the flag set.
    for (auto const& c : std::initializer_list<Case> {
             { "", "/index.html", false },
             { "index.html", "/index.html", false },
             { "index", "/index.html", false },
             { "no/such/page.js", "/index.html", true },
             { "../index.html", "/index.html", true },
         }) {
        auto reply = page_resolve(c.path);
        ASSERT_FALSE(reply.is_error()) << c.path;
        EXPECT_EQ(reply.value().path, c.served) << c.path;
        EXPECT_EQ(reply.value().fallback, c.fallback) << c.path;
        EXPECT_EQ(reply.value().mime, "text/html") << c.path;
        EXPECT_NE(reply.value().body.find("<html"), std::string::npos) << c.path;
    }
}

TEST(StoredPages, TypesFollowTheExtension)
{
    struct Case {
        char const* path;
        char const* mime;
    };
    // The extension is matched without regard to case, and a dot in a folder name does not start
    // one: "/dotted.folder/file" gets the default type.
    for (auto const& c : std::initializer_list<Case> {
             { "/index.html", "text/html" },
             { "/assets/main-X1.js", "text/javascript" },
             { "/assets/main-X1.CSS", "text/css" },
             { "/phone/manifest.webmanifest", "application/manifest+json" },
             { "/phone/icon-256.png", "image/png" },
             { "/a.svg", "image/svg+xml" },
             { "/fonts/x.woff2", "font/woff2" },
             { "/no-extension", "application/octet-stream" },
             { "/dotted.folder/file", "application/octet-stream" },
         })
        EXPECT_EQ(page_mime(c.path), c.mime) << c.path;
}
