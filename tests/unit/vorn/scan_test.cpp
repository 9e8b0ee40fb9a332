#include "vorn_fixture.h"

#include "vorn/answers.h"
#include "vorn/scan.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

std::string const AWS = "AKIAABCDEFGHIJKLMNOP";
std::string const GH_CLASSIC = "ghp_" + std::string(36, 'a');
std::string const GH_FINE = "github_pat_" + std::string(60, 'b');

std::vector<std::string> ids_of(Json const& findings)
{
    std::vector<std::string> ids;
    for (auto const& f : findings)
        ids.push_back(f["id"].get<std::string>());
    return ids;
}

}

TEST(VornScan, SecretFileNames)
{
    struct Case {
        char const* path;
        bool secret;
    };
    Case const cases[] = {
        { ".env", true }, { "app/.env.Local", true }, { ".env.production", true }, { ".env.", true },
        { ".env.example", false }, { ".env.sample", false }, { ".env.template", false }, { ".env.dist", false },
        { "server.PEM", true }, { ".pem", true }, { "a.pem.bak", false }, { "keys\\id_rsa", true }, { "id_rsa.pub", false },
        { "notes.key.txt", false }, { "cert.p12", true }, { "env", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(is_secret_file_name(c.path), c.secret);
    }
}

TEST(VornScan, IgnoreRuleForEnv)
{
    struct Case {
        char const* text;
        bool kept;
    };
    Case const cases[] = {
        { ".env\n", true }, { "  /.env  \n", true }, { "*.env", true }, { ".env*", true },
        { ".env.*\n", false }, { ".env/\n", false }, { "**/.env\n", false }, { ".env # secrets\n", false }, { "!.env\n", false }, { "", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(gitignore_rule_for_env(c.text), c.kept);
    }
}

TEST(VornScan, GrepOutputParsing)
{
    using namespace std::string_literals;
    auto out = "a:b.js\0003\0const k = 1\n"s + "x.js\0+7\0y\n"s + "bad.js\0z\0y\n"s;
    auto hits = parse_grep_output(out);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].path, "a:b.js");
    EXPECT_EQ(hits[0].line, 3u);
    EXPECT_EQ(hits[1].line, 7u);
    auto rev = parse_rev_grep_line("0123456789abcdef:dir/we:ird.txt");
    ASSERT_TRUE(rev);
    EXPECT_EQ(rev->first, "0123456");
    EXPECT_EQ(rev->second, "dir/we:ird.txt");
    EXPECT_FALSE(parse_rev_grep_line("nocolon"));
}

TEST(VornScan, FindsCurrentAndPastSecrets)
{
    VornRig rig;
    write_text(rig / ".gitignore", "node_modules/\n");
    write_text(rig / "config.js", "a\nb\nconst k = '" + AWS + "'\nd\ne\nf\ng\nh\nconst j = '" + AWS + "'\n");
    write_text(rig / "tokens.txt", GH_CLASSIC + "\n" + GH_FINE + "\n");
    write_text(rig / "we:ird \xC3\xA9.txt", "key " + AWS + "\n");
    write_text(rig / "node_modules/lib/x.js", AWS + "\n");
    write_text(rig / "old.js", "k = '" + AWS + "'\n");
    write_text(rig / ".env", "A=1\n");
    rig.commit("one");
    write_text(rig / "old.js", "nothing\n");
    fs::remove(rig / ".env");
    rig.commit("two");
    auto findings = vorn_scan(rig.dir);
    auto head = git(rig.dir, { "rev-list", "--max-count=1", "HEAD~1" }).substr(0, 7);
    EXPECT_EQ(ids_of(findings),
        (std::vector<std::string> { "now:an AWS key:config.js", "now:an AWS key:we:ird \xC3\xA9.txt", "now:a GitHub token:tokens.txt",
            "gitignore:.env", "old:an AWS key:old.js:" + head, "oldfile:.env" }));
    EXPECT_EQ(findings[0]["plain"],
        "Something that looks like an AWS key is in config.js (line 3). Anyone who sees the code can use it: Claude should move it out of the code.");
    EXPECT_EQ(findings[4]["history"], true);
    EXPECT_NE(rig.log().find("vorn mode: the safety check found 6 thing(s)"), std::string::npos);

    for (auto const& id : ids_of(findings))
        ASSERT_FALSE(vorn_acknowledge(rig.dir, id).is_error());
    EXPECT_EQ(vorn_scan(rig.dir).size(), 0u);
    EXPECT_NE(rig.log().find("vorn mode: the safety check found 0 thing(s)"), std::string::npos);
}

TEST(VornScan, TrackedEnvAndNonProjects)
{
    VornRig rig;
    write_text(rig / ".env", "A=1\n");
    rig.commit("env");
    write_text(rig / ".gitignore", ".env\n");
    rig.commit("ignore");
    EXPECT_EQ(ids_of(vorn_scan(rig.dir)), (std::vector<std::string> { "file:.env" }));

    TempDir not_git;
    write_text(not_git / ".vorn/project.json", "{}");
    EXPECT_EQ(ids_of(vorn_scan(not_git.path())), (std::vector<std::string> { "gitignore:.env" }));
    TempDir none;
    fs::create_directories(none / ".vorn/project.json");
    EXPECT_EQ(vorn_scan(none.path()).size(), 0u);
}

// A scan remembers what it searched; each later scan must still see every change since.
TEST(VornScan, LaterScansSeeWhatChanged)
{
    VornRig rig;
    write_text(rig / ".gitignore", ".env\n");
    write_text(rig / "app.js", "const a = 1;\n");
    rig.commit("one");
    EXPECT_TRUE(ids_of(vorn_scan(rig.dir)).empty());
    EXPECT_TRUE(ids_of(vorn_scan(rig.dir)).empty()); // nothing new: the same answer

    // A current file gains a key, then loses it.
    write_text(rig / "app.js", "const a = '" + AWS + "';\n");
    auto first = ids_of(vorn_scan(rig.dir));
    EXPECT_EQ(first, (std::vector<std::string> { "now:an AWS key:app.js" }));
    write_text(rig / "app.js", "const a = 2;\n" + std::string(AWS.size() + 2, ' ') + "\n");
    EXPECT_TRUE(ids_of(vorn_scan(rig.dir)).empty());

    // A new commit holds a key, then the next one removes it: only the new commit is searched,
    // and the history finding names it.
    write_text(rig / "keys.txt", GH_CLASSIC + "\n");
    rig.commit("two");
    EXPECT_EQ(ids_of(vorn_scan(rig.dir)), (std::vector<std::string> { "now:a GitHub token:keys.txt" }));
    auto two = git(rig.dir, { "rev-list", "--max-count=1", "HEAD" }).substr(0, 7);
    fs::remove(rig / "keys.txt");
    rig.commit("three");
    EXPECT_EQ(ids_of(vorn_scan(rig.dir)), (std::vector<std::string> { "old:a GitHub token:keys.txt:" + two }));

    // A new untracked file appears.
    write_text(rig / "server.pem", "x\n");
    EXPECT_EQ(ids_of(vorn_scan(rig.dir)), (std::vector<std::string> { "file:server.pem", "old:a GitHub token:keys.txt:" + two }));
}
