/*
 * Checks the functions that keep set-aside changes as git stash entries, first on plain strings
 * and then against a real repository. The parsing tests feed in records of the shape git prints,
 * with NUL or 0x1f between fields. The repository test is one long sequence in which each block
 * starts from the stash list and working files the previous one left, so its blocks cannot be
 * reordered. A shelf is addressed by its commit id there, because its stash position moves when
 * another stash is pushed.
 */
#include "git/shelves.h"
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

TEST(GitShelfParse, LabelsAndFiles)
{
    struct Case {
        std::string name, label;
    } cases[] = {
        { "  tidy up  ", "tidy up" }, { "first\r\nsecond", "first" }, { "", "changes" },
        { "   ", "changes" }, { "\nlater", "changes" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shelf_label(c.name), c.label);
    }
    // The s suffix keeps the embedded NULs; a string converted from a plain literal would end
    // after "M". A rename record carries two paths, so R100 takes both old.txt and new.txt, and
    // the next record must start at "A".
    auto files = parse_shelf_files("M\0a.txt\0R100\0old.txt\0new.txt\0A\0-x*.txt\0"s);
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[1].status, "R");
    EXPECT_EQ(files[1].path, "new.txt");
    EXPECT_EQ(files[2].path, "-x*.txt");
    EXPECT_TRUE(parse_shelf_files("").empty());
}

TEST(GitShelfParse, ReadShelfLine)
{
    TempDir none;
    // The literal is split because a hex escape takes in every hex digit after it: "\x1f1" would
    // be read as one escape.
    EXPECT_FALSE(read_shelf(none.path(), "h\x1f" "1\x1fOn main: other stash"));
    EXPECT_FALSE(read_shelf(none.path(), "h\x1f" "1"));
    // Just the first marker is cut off, so a second one inside the name survives, as does the
    // trailing blank. An unreadable time gives 0 instead of rejecting the line.
    auto s = read_shelf(none.path(), "h\x1fnope\x1fOn main: brambletide: a brambletide: b ");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->name, "a brambletide: b ");
    EXPECT_EQ(s->time_ms, 0u);
    EXPECT_TRUE(s->files.empty());
    // Git's seconds become milliseconds, with blanks and a plus sign accepted: " +7 " gives 7000.
    EXPECT_EQ(read_shelf(none.path(), "h\x1f +7 \x1f" "brambletide: x")->time_ms, 7000u);
}

TEST(GitShelfRepo, SaveListApplyDrop)
{
    TestRepo r;
    write_text(r / "b.txt", "b\n");
    git(r.dir, { "add", "b.txt" });
    git(r.dir, { "commit", "-q", "-m", "b" });

    // Nothing changed and no stash yet: no shelf; no paths: no git at all.
    EXPECT_EQ(shelf_save(r.dir, "x", { "a.txt" }).error().sentence(), "git made no stash - were the files unchanged?");
    EXPECT_EQ(shelf_save(r.dir, "x", {}).error().sentence(), "nothing to shelve");
    EXPECT_TRUE(shelf_list(r.dir).empty());

    write_text(r / "a.txt", "changed a\n");
    // b.txt is changed too but not named in the save, so its text must still be there afterwards.
    write_text(r / "b.txt", "changed b\n");
    write_text(r / "-x*.txt", "new\n");
    auto id = shelf_save(r.dir, " my work \nmore", { "a.txt", "-x*.txt" });
    ASSERT_FALSE(id.is_error()) << id.error().sentence();
    EXPECT_EQ(id.value(), trimmed(git(r.dir, { "rev-parse", "refs/stash" })));
    EXPECT_EQ(read_text(r / "a.txt"), "one\n");
    EXPECT_FALSE(std::filesystem::exists(r / "-x*.txt"));
    EXPECT_EQ(read_text(r / "b.txt"), "changed b\n");

    // With a shelf already there, saving unchanged files must not answer the old one's id.
    EXPECT_EQ(shelf_save(r.dir, "again", { "a.txt" }).error().sentence(), "git made no stash - were the files unchanged?");

    // A stash made outside the program is not listed but shifts positions.
    git(r.dir, { "stash", "push", "-q", "-m", "outside", "--", "b.txt" });
    auto list = shelf_list(r.dir);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, id.value());
    EXPECT_EQ(list[0].name, "my work");
    // Stash times come in whole seconds, so the milliseconds end in 000.
    EXPECT_EQ(list[0].time_ms % 1000, 0u);
    EXPECT_GT(list[0].time_ms, 0u);
    ASSERT_EQ(list[0].files.size(), 2u);
    // git's order: by path.
    EXPECT_EQ(list[0].files[0].status, "A");
    EXPECT_EQ(list[0].files[0].path, "-x*.txt");
    EXPECT_EQ(list[0].files[1].status, "M");
    EXPECT_EQ(list[0].files[1].path, "a.txt");
    EXPECT_EQ(find_shelf(r.dir, id.value()).value(), "stash@{1}");

    // Applying also takes the entry off the stash list, which is why the same id is refused
    // further down.
    auto popped = shelf_apply(r.dir, id.value());
    ASSERT_FALSE(popped.is_error()) << popped.error().sentence();
    EXPECT_FALSE(popped.value().conflicts);
    EXPECT_EQ(popped.value().message, "Changes are back in the working tree.");
    EXPECT_EQ(read_text(r / "a.txt"), "changed a\n");
    EXPECT_EQ(read_text(r / "-x*.txt"), "new\n");
    EXPECT_TRUE(shelf_list(r.dir).empty());
    EXPECT_EQ(trimmed(git(r.dir, { "stash", "list", "--format=%gs" })), "On main: outside");
    EXPECT_EQ(shelf_apply(r.dir, id.value()).error().sentence(), SHELF_GONE);
    EXPECT_EQ(shelf_drop(r.dir, id.value()).error().sentence(), SHELF_GONE);

    // A pop that stops on conflicts keeps the shelf; drop removes it and leaves the outside stash.
    auto second = shelf_save(r.dir, "", { "a.txt" });
    ASSERT_FALSE(second.is_error()) << second.error().sentence();
    EXPECT_EQ(shelf_list(r.dir)[0].name, "changes");
    // Commits another edit of the line the shelf changed, so that bringing the shelf back has to
    // conflict.
    write_text(r / "a.txt", "committed differently\n");
    git(r.dir, { "commit", "-q", "-am", "clash" });
    auto clash = shelf_apply(r.dir, second.value());
    ASSERT_FALSE(clash.is_error()) << clash.error().sentence();
    EXPECT_TRUE(clash.value().conflicts);
    EXPECT_EQ(clash.value().message.size(), 83u);
    ASSERT_EQ(shelf_list(r.dir).size(), 1u);
    // Ends the unmerged state of a.txt in the index; the stash entry itself is not touched by
    // this.
    git(r.dir, { "checkout", "-q", "HEAD", "--", "a.txt" });
    EXPECT_FALSE(shelf_drop(r.dir, second.value()).is_error());
    EXPECT_TRUE(shelf_list(r.dir).empty());
    EXPECT_EQ(trimmed(git(r.dir, { "stash", "list", "--format=%gs" })), "On main: outside");

    TempDir none;
    EXPECT_TRUE(shelf_list(none.path()).empty());
}
