#include "git/gitlog.h"
#include "base/text.h"
#include "git_fixture.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <limits>

using namespace std::string_literals;

namespace {

std::string trimmed(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

std::vector<std::string> names_of(std::vector<BranchInfo> const& branches)
{
    std::vector<std::string> names;
    for (auto const& b : branches)
        names.push_back(b.name);
    return names;
}

BranchInfo const* find_branch(std::vector<BranchInfo> const& branches, std::string const& name)
{
    for (auto const& b : branches)
        if (b.name == name)
            return &b;
    return nullptr;
}

}

TEST(GitHistoryParse, RefLabels)
{
    struct Case {
        std::string decoration;
        std::vector<std::string> labels;
    } cases[] = {
        { "HEAD -> main, origin/main, tag: stable", { "HEAD|main", "origin/main", "tag: stable" } },
        { "HEAD", { "HEAD" } },
        { "", {} },
        { "a, , b", { "a", "b" } },
        { "  main  ", { "main" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.decoration);
        EXPECT_EQ(ref_labels(c.decoration), c.labels);
    }
}

TEST(GitHistoryParse, Branches)
{
    auto out = "refs/heads/main\x1fmain\x1f" "abc1234\x1forigin/main\x1f" "ahead 2, behind 1\x1f*\n"
               "refs/heads/lone\x1flone\x1f" "def5678\x1f\x1f\x1f \r\n"
               "refs/heads/old\x1fold\x1f" "1111111\x1forigin/old\x1fgone\x1f\n"
               "refs/heads/odd\x1fodd\x1f" "2222222\x1forigin/odd\x1f" "ahead x, behind +3\x1f\n"
               "refs/heads/x/HEAD\x1fx/HEAD\x1f" "3333333\x1f\x1f\x1f\n"
               "refs/remotes/origin/HEAD\x1forigin\x1f" "abc1234\x1f\x1f\x1f\n"
               "refs/remotes/origin/main\x1forigin/main\x1f" "abc1234\x1f\x1f\x1f\n"
               "too\x1f" "few\n"s;
    auto b = parse_branches(out);
    ASSERT_EQ(names_of(b), (std::vector<std::string> { "main", "lone", "old", "odd", "origin/main" }));
    EXPECT_TRUE(b[0].head);
    EXPECT_EQ(b[0].ahead, 2u);
    EXPECT_EQ(b[0].behind, 1u);
    EXPECT_EQ(b[0].upstream, "origin/main");
    EXPECT_FALSE(b[1].head);
    EXPECT_EQ(b[1].upstream, std::nullopt);
    EXPECT_EQ(b[1].ahead + b[1].behind, 0u);
    EXPECT_TRUE(b[2].gone);
    EXPECT_EQ(b[2].ahead + b[2].behind, 0u);
    EXPECT_EQ(b[3].ahead, 0u);
    EXPECT_EQ(b[3].behind, 3u);
    EXPECT_TRUE(b[4].remote);
    EXPECT_FALSE(b[0].remote);
    EXPECT_EQ(branch_value(b[1]).dump(),
        R"({"name":"lone","remote":false,"head":false,"hash":"def5678","upstream":null,"ahead":0,"behind":0,"gone":false})");
}

TEST(GitHistoryParse, AuthorsAndLogEntries)
{
    EXPECT_EQ(parse_authors("    12\tAnn Smith \n     3\t\nno tab here\n     1\tBob\r\n"),
        (std::vector<std::string> { "Ann Smith", "", "Bob" }));

    auto out = "h1\x1fs1\x1fp1 p2\x1f" "Ann\x1f" "a@x\x1f" "1700000000\x1fHEAD -> main\x1fmerge it  \x1e\n"
               "h2\x1fs2\x1f\x1f" "Bob\x1f" "b@x\x1f+5\x1f\x1froot\x1f" "extra\x1e\n"
               "h3\x1fs3\x1f\x1f" "Cy\x1f" "c@x\x1f-5\x1f\x1f" "bad time\x1e\n"
               "short\x1e\n"s;
    auto e = log_entries(out);
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].parents, (std::vector<std::string> { "p1", "p2" }));
    EXPECT_EQ(e[0].subject, "merge it");
    EXPECT_EQ(e[0].refs, (std::vector<std::string> { "HEAD|main" }));
    EXPECT_EQ(e[0].time_ms, 1700000000000u);
    EXPECT_TRUE(e[1].parents.empty());
    EXPECT_EQ(e[1].time_ms, 5000u);
    EXPECT_EQ(e[1].subject, "root");
    EXPECT_EQ(e[2].time_ms, 0u);
    EXPECT_EQ(log_entry_value(e[1]).dump(),
        R"({"hash":"h2","short":"s2","parents":[],"author":"Bob","email":"b@x","time_ms":5000,"refs":[],"subject":"root","pushed":true})");
}

TEST(GitHistoryQuery, FromObjectOrArray)
{
    auto q = log_query_from(Json::parse(R"({"branch":"main","text":null,"limit":5,"other":1})"));
    ASSERT_FALSE(q.is_error());
    EXPECT_EQ(q.value().branch, "main");
    EXPECT_EQ(q.value().text, std::nullopt);
    EXPECT_EQ(q.value().limit, 5u);
    auto a = log_query_from(Json::parse(R"([null,"fix",null,7,"src",10,null])"));
    ASSERT_FALSE(a.is_error());
    EXPECT_EQ(a.value().text, "fix");
    EXPECT_EQ(a.value().since_days, 7u);
    EXPECT_EQ(a.value().skip, 10u);
    for (auto bad : { R"([1,2])", R"("x")", R"({"limit":-1})", R"({"since_days":4294967296})", R"({"text":3})" }) {
        SCOPED_TRACE(bad);
        auto r = log_query_from(Json::parse(bad));
        ASSERT_TRUE(r.is_error());
        EXPECT_NE(r.error().sentence().find("struct LogQuery"), std::string::npos);
    }
}

TEST(GitHistoryQuery, Arguments)
{
    struct Case {
        char const* name;
        LogQuery query;
        std::vector<std::string> tail; // after "log", "--date-order", the format
    } cases[] = {
        { "defaults", {}, { "-n300", "--branches", "--remotes", "HEAD" } },
        { "capped", { .limit = 5000 }, { "-n2000", "--branches", "--remotes", "HEAD" } },
        { "zero", { .limit = 0 }, { "-n0", "--branches", "--remotes", "HEAD" } },
        { "all", { .branch = "dev", .text = "  fix it ", .author = " Ann", .since_days = 0, .path = "src/*.c", .skip = 300, .limit = 10 },
            { "-n10", "--skip=300", "--regexp-ignore-case", "--fixed-strings", "--grep=fix it", "--author= Ann",
                "--since=0 days ago", "dev", "--", "src/*.c" } },
        { "blank text", { .text = "   ", .author = "", .path = "" }, { "-n300", "--branches", "--remotes", "HEAD" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto args = gv_log_args(c.query);
        ASSERT_FALSE(args.is_error());
        std::vector<std::string> want { "log", "--date-order", GV_LOG_FORMAT };
        want.insert(want.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(args.value(), want);
    }
    for (auto bad : { "-x", "a b" }) {
        auto r = gv_log_args({ .branch = bad });
        ASSERT_TRUE(r.is_error());
        EXPECT_EQ(r.error().sentence(), "that is not a commit or branch");
    }
}

// A repository with a merge, a tag, a second author, a remote and a branch both ahead and
// behind its upstream.
struct HistoryRepo : TestRepo {
    std::filesystem::path bare;
    HistoryRepo()
    {
        bare = add_origin();
        git(dir, { "push", "-q", "origin", "main" });
        git(dir, { "checkout", "-q", "-b", "side" });
        write_text(dir / "b.txt", "b\n");
        git(dir, { "add", "b.txt" });
        git(dir, { "-c", "user.name=Other Author", "commit", "-q", "-m", "side work", "-m", "the body\nline two" });
        git(dir, { "checkout", "-q", "main" });
        write_text(dir / "c.txt", "c\n");
        git(dir, { "add", "c.txt" });
        git(dir, { "commit", "-q", "-m", "main work" });
        git(dir, { "merge", "-q", "--no-ff", "-m", "merge side", "side" });
        git(dir, { "tag", "stable" });
        git(dir, { "push", "-q", "origin", "main", "side" });
        git(dir, { "remote", "set-head", "origin", "main" });
        git(dir, { "branch", "-q", "--set-upstream-to=origin/main", "main" });
        write_text(dir / "a.txt", "one\ntwo\n");
        git(dir, { "commit", "-q", "-am", "local only" });
    }
};

TEST(GitHistoryRepo, BranchesAndAuthors)
{
    HistoryRepo r;
    // Put origin/main one ahead of main through another clone.
    auto other = r.tmp.path() / "other";
    git(r.tmp.path(), { "clone", "-q", r.bare.string(), other.string() });
    write_text(other / "d.txt", "d\n");
    git(other, { "add", "d.txt" });
    git(other, { "commit", "-q", "-m", "from elsewhere" });
    git(other, { "push", "-q", "origin", "main" });
    git(r.dir, { "fetch", "-q", "origin" });

    auto b = gv_branches(r.dir);
    ASSERT_FALSE(b.is_error()) << b.error().sentence();
    auto want = git(r.dir, { "for-each-ref", "--format=%(refname:short)", "refs/heads", "refs/remotes" });  // kept alive for the views below
    std::vector<std::string> git_names;
    for (auto line : split_lines(want))
        if (line != "origin" && !line.ends_with("/HEAD"))
            git_names.emplace_back(line);
    EXPECT_EQ(names_of(b.value()), git_names);
    auto main = find_branch(b.value(), "main");
    ASSERT_TRUE(main);
    EXPECT_TRUE(main->head);
    EXPECT_EQ(main->ahead, 1u);
    EXPECT_EQ(main->behind, 1u);
    EXPECT_EQ(main->hash, trimmed(git(r.dir, { "rev-parse", "--short", "main" })));
    auto side = find_branch(b.value(), "side");
    ASSERT_TRUE(side);
    EXPECT_EQ(side->upstream, std::nullopt);
    EXPECT_TRUE(find_branch(b.value(), "origin/side")->remote);

    // The upstream deleted on the remote reads as gone.
    git(r.dir, { "branch", "-q", "--set-upstream-to=origin/side", "side" });
    git(r.dir, { "push", "-q", "origin", "--delete", "side" });
    git(r.dir, { "fetch", "-q", "--prune", "origin" });
    b = gv_branches(r.dir);
    side = find_branch(b.value(), "side");
    ASSERT_TRUE(side);
    EXPECT_TRUE(side->gone);
    EXPECT_EQ(side->ahead + side->behind, 0u);

    // Detached: no branch is the head.
    git(r.dir, { "checkout", "-q", "--detach", "HEAD" });
    auto detached = gv_branches(r.dir);
    for (auto const& branch : detached.value())
        EXPECT_FALSE(branch.head) << branch.name;

    auto authors = gv_authors(r.dir);
    ASSERT_FALSE(authors.is_error());
    EXPECT_EQ(authors.value(), (std::vector<std::string> { "Test Person", "Other Author" }));

    TestRepo empty(false);
    EXPECT_TRUE(gv_branches(empty.dir).value().empty());
    EXPECT_TRUE(gv_authors(empty.dir).is_error());
    TempDir none;
    EXPECT_TRUE(gv_branches(none.path()).is_error());
}

TEST(GitHistoryRepo, LogMatchesGit)
{
    HistoryRepo r;
    auto log = gv_log(r.dir, {});
    ASSERT_FALSE(log.is_error()) << log.error().sentence();
    auto git_log_text = git(r.dir, { "log", "--date-order", "--format=%H%x1f%P|%s", "--branches", "--remotes", "HEAD" });
    std::vector<std::string> want;
    for (auto line : split_lines(git_log_text))
        want.push_back(trimmed(std::string(line)));
    ASSERT_EQ(log.value().size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        auto const& e = log.value()[i];
        std::string line = e.hash + "\x1f";
        for (auto const& p : e.parents)
            line += (line.back() == '\x1f' ? "" : " ") + p;
        EXPECT_EQ(line + "|" + e.subject, want[i]);
    }
    auto const& top = log.value()[0];
    EXPECT_EQ(top.subject, "local only");
    EXPECT_FALSE(top.pushed);
    EXPECT_EQ(top.refs, (std::vector<std::string> { "HEAD|main" }));
    auto const& merge = log.value()[1];
    EXPECT_EQ(merge.parents.size(), 2u);
    EXPECT_TRUE(merge.pushed);
    auto decoration = trimmed(git(r.dir, { "log", "-1", "--format=%D", merge.hash }));
    EXPECT_EQ(merge.refs, ref_labels(decoration));
    EXPECT_NE(std::find(merge.refs.begin(), merge.refs.end(), "tag: stable"), merge.refs.end()) << decoration;
    EXPECT_NE(std::find(merge.refs.begin(), merge.refs.end(), "origin/main"), merge.refs.end()) << decoration;

    // Paging, limits and filters.
    EXPECT_EQ(gv_log(r.dir, { .limit = 2 }).value().size(), 2u);
    EXPECT_EQ(gv_log(r.dir, { .skip = 4 }).value().size(), want.size() - 4);
    for (uint64_t huge : { uint64_t(1) << 31, uint64_t(1) << 32, std::numeric_limits<uint64_t>::max() }) {
        SCOPED_TRACE(huge);
        EXPECT_TRUE(gv_log(r.dir, { .skip = huge }).value().empty());
    }
    EXPECT_EQ(gv_log(r.dir, { .skip = 2147483647 }).value().size(), 0u);
    EXPECT_TRUE(gv_log(r.dir, { .limit = 0 }).value().empty());
    auto side = gv_log(r.dir, { .text = "  SIDE work " });
    ASSERT_EQ(side.value().size(), 1u);
    EXPECT_EQ(side.value()[0].author, "Other Author");
    EXPECT_EQ(gv_log(r.dir, { .author = "Other" }).value().size(), 1u);
    EXPECT_EQ(gv_log(r.dir, { .branch = "side" }).value().size(), 2u);
    EXPECT_EQ(gv_log(r.dir, { .path = "c.txt" }).value().size(), 1u);
    EXPECT_EQ(gv_log(r.dir, { .branch = "-x" }).error().sentence(), "that is not a commit or branch");
    EXPECT_TRUE(gv_log(r.dir, { .branch = "nosuch" }).is_error());

    // A text that abbreviates an id puts that commit first on the first page only, once.
    auto root = trimmed(git(r.dir, { "rev-list", "--max-parents=0", "HEAD" }));
    auto found = gv_log(r.dir, { .text = root.substr(0, 7) });
    ASSERT_EQ(found.value().size(), 1u);
    EXPECT_EQ(found.value()[0].hash, root);
    EXPECT_TRUE(gv_log(r.dir, { .text = root.substr(0, 7), .skip = 300 }).value().empty());
    EXPECT_TRUE(gv_log(r.dir, { .text = root.substr(0, 3) }).value().empty());
    auto first = gv_log(r.dir, { .text = "first" });
    ASSERT_EQ(first.value().size(), 1u);

    // No remote: everything reads as pushed. No commit or no repository: an empty page.
    git(r.dir, { "remote", "remove", "origin" });
    auto unremoted = gv_log(r.dir, {});
    for (auto const& e : unremoted.value())
        EXPECT_TRUE(e.pushed) << e.subject;
    TestRepo empty(false);
    EXPECT_TRUE(gv_log(empty.dir, {}).value().empty());
    TempDir none;
    EXPECT_TRUE(gv_log(none.path(), {}).value().empty());
}

TEST(GitHistoryRepo, Detail)
{
    HistoryRepo r;
    auto side = trimmed(git(r.dir, { "rev-parse", "side" }));
    auto d = gv_detail(r.dir, side);
    ASSERT_FALSE(d.is_error()) << d.error().sentence();
    EXPECT_EQ(d.value().hash, side);
    EXPECT_EQ(d.value().author, "Other Author");
    EXPECT_EQ(d.value().committer, "Other Author");
    EXPECT_EQ(d.value().email, "test@example.com");
    EXPECT_EQ(d.value().author_ms, 1700000000000u);
    EXPECT_EQ(d.value().message, "side work\n\nthe body\nline two");
    EXPECT_EQ(d.value().message, trimmed(git(r.dir, { "show", "-s", "--format=%B", side })));
    auto decoration = trimmed(git(r.dir, { "log", "-1", "--format=%D", side }));
    EXPECT_EQ(d.value().refs, ref_labels(decoration));
    EXPECT_EQ(d.value().refs.size(), 2u) << decoration;
    std::vector<std::string> want;
    auto contains = git(r.dir, { "branch", "-a", "--contains", side, "--format=%(refname:short)" });
    for (auto line : split_lines(contains))
        if (!line.ends_with("/HEAD") && line != "origin")
            want.emplace_back(line);
    EXPECT_EQ(d.value().branches, want);
    EXPECT_EQ(d.value().branches, (std::vector<std::string> { "main", "side", "origin/main", "origin/side" }));

    // A commit only a tag holds.
    git(r.dir, { "checkout", "-q", "--detach" });
    write_text(r.dir / "t.txt", "t\n");
    git(r.dir, { "add", "t.txt" });
    git(r.dir, { "commit", "-q", "-m", "tagged only" });
    git(r.dir, { "tag", "lonely" });
    git(r.dir, { "checkout", "-q", "main" });
    auto lonely = gv_detail(r.dir, "lonely");
    ASSERT_FALSE(lonely.is_error());
    EXPECT_TRUE(lonely.value().branches.empty());

    auto tree = trimmed(git(r.dir, { "rev-parse", "HEAD^{tree}" }));
    EXPECT_EQ(gv_detail(r.dir, tree).error().sentence(), "could not read that commit");
    EXPECT_EQ(gv_detail(r.dir, "-p").error().sentence(), "that is not a commit or branch");
    EXPECT_TRUE(gv_detail(r.dir, "0123456789abcdef").is_error());
}

// The pushed marks of every page equal git's whole answer (the commits on local branches that
// no remote branch has), wherever the remote branch stands, also far below the page: the
// marks are worked out only over the days of the page.
TEST(GitHistoryRepo, PushedMarksOfEveryPage)
{
    TestRepo r(false);
    std::string stream;
    for (int i = 1; i <= 60; ++i) {
        auto when = std::to_string(1700000000 + i * 6 * 3600) + " +0000";
        stream += "commit refs/heads/main\nmark :" + std::to_string(i) + "\nauthor A <a@x> " + when + "\ncommitter A <a@x> " + when
            + "\ndata 2\nc" + std::to_string(i % 10) + "\n" + (i > 1 ? "from :" + std::to_string(i - 1) + "\n" : "") + "\n";
    }
    git(r.dir, { "fast-import", "--quiet" }, stream);
    git(r.dir, { "checkout", "-q", "main" });
    git(r.dir, { "remote", "add", "origin", "/nonexistent" });
    for (char const* remote : { "main~59", "main~45", "main~10", "main~1", "main" }) {
        SCOPED_TRACE(remote);
        git(r.dir, { "update-ref", "refs/remotes/origin/main", remote });
        auto listed = git(r.dir, { "rev-list", "--branches", "HEAD", "--not", "--remotes" });
        std::set<std::string> unpushed;
        for (auto line : split_lines(listed))
            unpushed.insert(std::string(line));
        for (uint64_t skip : { 0, 20, 40 }) {
            auto page = gv_log(r.dir, { .skip = skip, .limit = 20 });
            ASSERT_EQ(page.value().size(), 20u);
            for (auto const& e : page.value())
                EXPECT_EQ(e.pushed, !unpushed.contains(e.hash)) << "skip " << skip << ": " << e.hash;
        }
    }
}
