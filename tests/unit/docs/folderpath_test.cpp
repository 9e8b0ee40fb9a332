/*
 * Resolves paths against real files and symbolic links in a temporary folder and checks which ones
 * come back as a canonical path and which as an error sentence. One table drives it all: each row
 * pairs a root and a path with a single expected string, so successes and refusals go through the
 * same comparison.
 */
#include "docs/folderpath.h"
#include "test_env.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

TEST(ResolveInFolder, Cases)
{
    TempDir t;
    auto docs = t / "docs";
    write_text(docs / "a" / "b.md", "b");
    write_text(docs / "a.md", "a");
    write_text(t / "docs2" / "x.md", "x");
    write_text(t / "outside.md", "o");
    // By name this sits inside docs, and only following the link shows that its target lies
    // outside; alias.md is the counterpart whose target stays inside.
    fs::create_symlink(t / "outside.md", docs / "leak.md");
    fs::create_symlink(docs / "a.md", docs / "alias.md");
    fs::create_symlink(docs, t / "docs-link");
    fs::create_symlink(docs, docs / "self");
    // fs::canonical throws for a path that does not exist, so only rows whose target was created
    // above may use it.
    auto real = [](fs::path const& p) { return fs::canonical(p).string(); };
    struct Case {
        std::string name;
        fs::path root;
        std::string path;
        std::string want; // the canonical path, or the sentence
    };
    std::string const OUT = "that path is not inside the folder";
    // Dots are refused even when harmless: a/../a.md would end inside docs. A missing root is
    // reported before a bad path, so a.md/ under gone gives the folder's sentence.
    Case const cases[] = {
        { "plain", docs, "a/b.md", real(docs / "a" / "b.md") },
        { "doubled slash", docs, "a//b.md", real(docs / "a" / "b.md") },
        { "dot inside", docs, "a/./b.md", real(docs / "a" / "b.md") },
        { "empty", docs, "", OUT },
        { "absolute", docs, "/etc/hosts", OUT },
        { "lone dot", docs, ".", OUT },
        { "leading dot", docs, "./a.md", OUT },
        { "leading dots", docs, "../outside.md", OUT },
        { "dots that stay inside", docs, "a/../a.md", OUT },
        { "trailing slash after a file", docs, "a.md/", "the file is gone" },
        { "missing file", docs, "nope.md", "the file is gone" },
        { "link leading out", docs, "leak.md", OUT },
        { "link inside", docs, "alias.md", real(docs / "a.md") },
        { "link to the folder itself", docs, "self", real(docs) },
        { "root through a link", t / "docs-link", "a.md", real(docs / "a.md") },
        { "root with trailing slash", fs::path(docs.string() + "/"), "a.md", real(docs / "a.md") },
        { "missing folder before a wrong path", t / "gone", "a.md/", "the folder is gone" },
        { "sibling that shares the name", docs, "../docs2/x.md", OUT },
        { "hidden names are plain", docs, ".hidden.md", "the file is gone" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = resolve_in_folder(c.root, c.path);
        EXPECT_EQ(r.is_error() ? r.error().sentence() : r.value().string(), c.want);
    }
}
