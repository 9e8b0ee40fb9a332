#include "git/history.h"
#include "git_fixture.h"

#include <gtest/gtest.h>

using namespace std::string_literals;

namespace {

std::string trimmed(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

}

TEST(GitHistoryParse, Blame)
{
    auto b = parse_blame("0000000000000000000000000000000000000000 3 3 1\nauthor Not Committed Yet\n"
                         "author-time nope\nsummary Version of a.txt from a.txt\n\tline\n");
    ASSERT_FALSE(b.is_error());
    EXPECT_TRUE(b.value().uncommitted);
    EXPECT_EQ(b.value().short_hash, "00000000");
    EXPECT_EQ(b.value().time_ms, 0u);
    EXPECT_EQ(b.value().author, "Not Committed Yet");
    for (auto text : { ""s, "\nauthor x\n"s, "   \n"s }) {
        SCOPED_TRACE(text);
        auto r = parse_blame(text);
        ASSERT_TRUE(r.is_error());
        EXPECT_EQ(r.error().sentence(), "git blame returned nothing for that line");
    }
}

TEST(GitHistoryRepo, Blame)
{
    TestRepo r;
    write_text(r / "a.txt", "one\ntwo\nthree\n");
    write_text(r / "-x*.txt", "star\n");
    write_text(r / "-xa.txt", "other\n");
    git(r.dir, { "add", "-A" });
    git(r.dir, { "commit", "-q", "-m", "three lines" });
    auto head = trimmed(git(r.dir, { "rev-parse", "HEAD" }));
    auto first = trimmed(git(r.dir, { "rev-parse", "HEAD~1" }));
    write_text(r / "a.txt", "one\nTWO\nthree\n");

    struct Case {
        char const* name;
        std::optional<std::string> rev;
        std::string file;
        uint32_t line;
        std::string hash; // empty: uncommitted
        std::string summary;
    } cases[] = {
        { "first line", std::nullopt, "a.txt", 1, first, "first" },
        { "committed at head", "HEAD", "a.txt", 2, head, "three lines" },
        { "empty rev is none", "", "a.txt", 3, head, "three lines" },
        { "pattern-like name", std::nullopt, "-x*.txt", 1, head, "three lines" },
        { "changed in the tree", std::nullopt, "a.txt", 2, "", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto b = blame_line(r.dir, c.rev, c.file, c.line);
        ASSERT_FALSE(b.is_error()) << b.error().sentence();
        if (c.hash.empty()) {
            EXPECT_TRUE(b.value().uncommitted);
            EXPECT_EQ(b.value().short_hash, "00000000");
            EXPECT_EQ(b.value().author, "Not Committed Yet");
        } else {
            EXPECT_FALSE(b.value().uncommitted);
            EXPECT_EQ(b.value().hash, c.hash);
            EXPECT_EQ(b.value().short_hash, c.hash.substr(0, 8));
            EXPECT_EQ(b.value().summary, c.summary);
            EXPECT_EQ(b.value().author, "Test Person");
            EXPECT_EQ(b.value().time_ms, 1700000000000u);
        }
    }
    EXPECT_EQ(blame_line(r.dir, "-L", "a.txt", 1).error().sentence(), "that is not a commit or branch");
    EXPECT_EQ(blame_line(r.dir, "a b", "a.txt", 1).error().sentence(), "that is not a commit or branch");
    for (uint32_t line : { 0u, 9u })
        EXPECT_TRUE(blame_line(r.dir, std::nullopt, "a.txt", line).is_error()) << line;
    EXPECT_TRUE(blame_line(r.dir, std::nullopt, "nosuch.txt", 1).is_error());
}
