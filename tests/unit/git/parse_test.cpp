#include "git/commit.h"
#include "git/gitlog.h"
#include "git/repos.h"
#include "web/row_lines.h"

#include <gtest/gtest.h>

using namespace std::string_literals;

TEST(GitParse, LogRecords)
{
    auto text = "h1\x1fs1\x1fsubject one\x1f" "Ann\x1f" "1700000000\x1f\n  body line\n\nsecond\n\x1e\n"
                "h2\x1fs2\x1fsubject two\x1f" "Bob\x1fnot-a-number\x1f\x1e\n"
                "h3\x1fs3\x1f" "cut\x1f" "Cy\x1f+5\x1f" "before\x1f" "after\x1e\n"
                "short\x1fonly\x1e\n"s;
    auto commits = parse_log_records(text, { "h2" });
    ASSERT_EQ(commits.size(), 3u);
    EXPECT_EQ(commits[0].hash, "h1");
    EXPECT_EQ(commits[0].short_hash, "s1");
    EXPECT_EQ(commits[0].body, "body line\n\nsecond");
    EXPECT_EQ(commits[0].time_ms, 1700000000000u);
    EXPECT_TRUE(commits[0].pushed);
    EXPECT_EQ(commits[1].time_ms, 0u);
    EXPECT_FALSE(commits[1].pushed);
    EXPECT_EQ(commits[1].body, "");
    EXPECT_EQ(commits[2].time_ms, 5000u);
    EXPECT_EQ(commits[2].body, "before");
    // An empty unpushed set marks every commit pushed.
    EXPECT_TRUE(parse_log_records(text, {})[1].pushed);
}

TEST(GitParse, DiffTree)
{
    auto files = parse_diff_tree("M\0a.txt\0R087\0old name.txt\0new name.txt\0D\0gone \"q\".txt\0"s);
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].status, "M");
    EXPECT_EQ(files[1].status, "R");
    EXPECT_EQ(files[1].path, "new name.txt");
    EXPECT_EQ(files[1].old_path, "old name.txt");
    EXPECT_EQ(files[2].path, "gone \"q\".txt");
    EXPECT_EQ(changed_files_json(files),
        R"([{"status":"M","path":"a.txt","old_path":null},{"status":"R","path":"new name.txt","old_path":"old name.txt"},{"status":"D","path":"gone \"q\".txt","old_path":null}])");
    EXPECT_EQ(changed_files_json({}), "[]");
    EXPECT_TRUE(parse_diff_tree("").empty());
}

std::string rows_text(DiffView const& v)
{
    std::string out;
    for (auto const& r : v.rows) {
        out += r.kind;
        if (r.left)
            out += " " + std::to_string(r.left->no) + ":" + r.left->text;
        if (r.right)
            out += " " + std::to_string(r.right->no) + ":" + r.right->text;
        out += "|";
    }
    return out;
}

TEST(GitParse, DiffRows)
{
    struct Case {
        std::string text;
        std::string rows;
        char const* note;
    };
    Case const cases[] = {
        { "", "", "no content change" },
        { "diff --git a/x b/x\n@@ -0,0 +1,3 @@\n+a\n+b\n+c\n", "add 1:a|add 2:b|add 3:c|", nullptr },
        { "@@ -5,3 +5,3 @@\n a\n-b\n+B\n c\n", "same 5:a 5:a|change 6:b 6:B|same 7:c 7:c|", nullptr },
        { "@@ -1,5 +1,3 @@\n q\n-x\n-y\n-z\n+X\n r\n", "same 1:q 1:q|change 2:x 2:X|del 3:y|del 4:z|same 5:r 3:r|", nullptr },
        { "@@ -1,1 +1,1 @@\n+X\n-x\n", "change 1:x 1:X|", nullptr },
        { "@@ -1 +1 @@\n-a\n+b\n@@ -9 +9 @@\n-c\n+d\n", "change 1:a 1:b|gap|change 9:c 9:d|", nullptr },
        { "@@ -1 +1 @@\n-a\r\n+b\r\n\\ No newline at end of file\n", "change 1:a 1:b|", nullptr },
        { "@@ -1,2 +1,2 @@\n\n-a\n+b\n", "same 1: 1:|change 2:a 2:b|", nullptr },
        { "Binary files a/x and b/x differ\n", "", "binary file" },
        { std::string(3145729, 'x'), "", "diff too large to show (3072 KB)" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        auto v = parse_diff_rows(c.text, "x", "x", "HEAD");
        EXPECT_EQ(rows_text(v), c.rows);
        EXPECT_EQ(v.note.value_or(""), c.note ? c.note : "");
        EXPECT_EQ(v.binary, c.note && std::string(c.note) == "binary file");
    }
    EXPECT_EQ(parse_diff_rows("rename from a\n", "a", "b", "").note, "renamed - content unchanged");
}

// The diff commands write their rows as lines straight from the view; the page reads them as it
// reads the lines made from the view's value, so the two must agree to the byte.
TEST(GitParse, DiffRowLinesAgreeWithTheValuesLines)
{
    std::vector<DiffView> views;
    for (auto const* text : { "", "@@ -0,0 +1,3 @@\n+a\n+b\n+c\n", "@@ -5,3 +5,3 @@\n a\n-b\n+B\n c\n d\n",
             "@@ -1,5 +1,3 @@\n q\n-x\n-y\n-z\n+X\n r\n s\n", "@@ -1 +1 @@\n-a\n+b\n@@ -9 +9 @@\n-c\n+d\n x\n",
             "@@ -1,3 +1,3 @@\n \"quoted\" \\ back\tslash\n-caf\xc3\xa9\n+bad \xff\xfe bytes\n \xe2\x82\xac\n",
             "Binary files a/x and b/x differ\n" })
        views.push_back(parse_diff_rows(text, "x", "y\xff", "HEAD"));
    // Rows no parse makes, that the form still has to carry: an unchanged row whose two texts
    // differ, numbers that skip, a side with no text.
    DiffView odd { "a", "b", "", false, {}, std::nullopt };
    odd.rows.push_back({ "same", DiffSide { 1, "x" }, DiffSide { 1, "y" } });
    odd.rows.push_back({ "same", DiffSide { 2, "" }, DiffSide { 2, "" } });
    odd.rows.push_back({ "same", DiffSide { 7, "z" }, DiffSide { 3, "z" } });
    odd.rows.push_back({ "same", DiffSide { 8, "z" }, DiffSide { 4, "z" } });
    odd.rows.push_back({ "gap", std::nullopt, std::nullopt });
    odd.rows.push_back({ "add", std::nullopt, DiffSide { 5, "n" } });
    odd.rows.push_back({ "same", DiffSide { 9, "w" }, DiffSide { 6, "w" } });
    views.push_back(odd);
    for (auto const& v : views) {
        SCOPED_TRACE(diff_view_json(v).substr(0, 120));
        EXPECT_EQ(diff_view_row_lines(v), row_lines(diff_view_value(v)));
    }
}

TEST(GitParse, WorkStatus)
{
    auto text = "# branch.oid abc\0# branch.head main\0# branch.upstream origin/main\0# branch.ab +3 -0\0"
                "1 MM N... 100644 100644 100644 aaa bbb dir/with blank.txt\0"
                "2 R. N... 100644 100644 100644 aaa bbb R100 new name\0old name\0"
                "u UU N... 100644 100644 100644 100644 a b c both.txt\0"
                "? line\nbreak.txt\0"
                "1 .D N... 100644 100644 000000 aaa aaa gone.txt\0"s;
    WorkStatus st;
    parse_work_status(text, st);
    EXPECT_EQ(st.branch, "main");
    EXPECT_FALSE(st.detached);
    EXPECT_EQ(st.upstream, "origin/main");
    EXPECT_EQ(st.ahead, 3u);
    EXPECT_EQ(st.behind, 0u);
    ASSERT_EQ(st.files.size(), 5u);
    EXPECT_EQ(st.files[0].path, "dir/with blank.txt");
    EXPECT_EQ(st.files[0].staged + st.files[0].unstaged, "MM");
    EXPECT_EQ(st.files[1].path, "new name");
    EXPECT_EQ(st.files[1].old_path, "old name");
    EXPECT_EQ(st.files[1].staged, "R");
    EXPECT_EQ(st.files[1].unstaged, "");
    EXPECT_TRUE(st.files[2].conflict);
    EXPECT_EQ(st.files[2].staged + st.files[2].unstaged, "");
    EXPECT_EQ(st.files[3].path, "line\nbreak.txt");
    EXPECT_EQ(st.files[3].unstaged, "?");
    EXPECT_EQ(st.files[4].unstaged, "D");

    struct AbCase {
        char const* rest;
        uint32_t ahead, behind;
    };
    static AbCase const ab[] = { { "+3 -0", 3, 0 }, { "+x -2", 0, 2 }, { "+99999999999 -1", 0, 1 }, { "", 0, 0 } };
    for (auto const& c : ab) {
        SCOPED_TRACE(c.rest);
        EXPECT_EQ(parse_branch_ab(c.rest), std::make_pair(c.ahead, c.behind));
    }
}

TEST(GitParse, Hunks)
{
    struct Case {
        char const* token;
        uint32_t start;
    };
    static Case const starts[] = { { "-12,5", 12 }, { "+1", 1 }, { "-0,0", 0 }, { "-x", 1 }, { "-99999999999", 1 }, { "", 1 } };
    for (auto const& c : starts)
        EXPECT_EQ(hunk_range_start(std::string_view(c.token)), c.start) << c.token;
    EXPECT_EQ(hunk_range_start(std::nullopt), 1u);

    std::string diff = "diff --git a/f b/f\nindex 1..2 100644\n--- a/f\n+++ b/f\n"
                       "@@ -10,3 +10,3 @@ fn\n ctx\r\n-old\n+new\n\\ No newline at end of file\n"
                       "@@ -20 +20,2 @@\n x\n+y";
    auto split = split_hunks(diff);
    EXPECT_EQ(split.head, "diff --git a/f b/f\nindex 1..2 100644\n--- a/f\n+++ b/f\n");
    ASSERT_EQ(split.hunks.size(), 2u);
    EXPECT_EQ(split.head + split.hunks[0] + split.hunks[1], diff);

    auto fh = parse_file_hunks("f", false, diff);
    EXPECT_EQ(fh.note, std::nullopt);
    ASSERT_EQ(fh.hunks.size(), 2u);
    auto const& h = fh.hunks[0];
    EXPECT_EQ(h.header, "@@ -10,3 +10,3 @@ fn");
    EXPECT_EQ(h.adds, 1u);
    EXPECT_EQ(h.dels, 1u);
    ASSERT_EQ(h.lines.size(), 3u);
    EXPECT_EQ(h.lines[0].text, "ctx");
    EXPECT_EQ(h.lines[0].old_no, 10u);
    EXPECT_EQ(h.lines[1].kind, "del");
    EXPECT_EQ(h.lines[1].old_no, 11u);
    EXPECT_EQ(h.lines[1].new_no, std::nullopt);
    EXPECT_EQ(h.lines[2].kind, "add");
    EXPECT_EQ(h.lines[2].new_no, 11u);
    EXPECT_EQ(fh.hunks[1].index, 1u);
    EXPECT_EQ(fh.hunks[1].lines[1].new_no, 21u);

    EXPECT_EQ(parse_file_hunks("f", false, "").note, "nothing here");
    EXPECT_EQ(parse_file_hunks("f", false, "diff --git a/f b/f\nold mode 100644\nnew mode 100755\n").note,
        "no line changes (mode or rename only)");
    EXPECT_EQ(parse_file_hunks("f", false, "diff --git a/f b/f\nBinary files a/f and b/f differ\n").note,
        "binary file - stage or unstage it as a whole");
}
