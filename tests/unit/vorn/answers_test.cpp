/*
 * Calls the answer, approval, acknowledgement and secret functions on a project folder and reads
 * the files back. The usual path is to write a starting file under a VornRig, make a call, then
 * compare the returned sentence and the text on disk. A refused or damaged file must keep its old
 * text, so refusals are checked on disk too. The settings cases also look at .gitignore, the file
 * mode, the log and git's index, because a key must not reach the log or a commit.
 */
#include "vorn_fixture.h"

#include "vorn/answers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

TEST(VornAnswers, CleaningAndStoring)
{
    // Blanks and line breaks at the ends go, so an answer of only blanks becomes empty; longer
    // text is cut at 2000 characters, here from 2500.
    EXPECT_EQ(answer_text_clean(" \t\n "), "");
    EXPECT_EQ(answer_text_clean("\nabc"), "abc");
    EXPECT_EQ(answer_text_clean(std::string(2500, 'x')).size(), 2000u);

    VornRig rig;
    // Null and missing answers both count as unanswered, while the bare string and the extra key
    // check that a rewrite copes with content it does not use.
    write_text(rig / ".vorn/questions.json",
        R"({"step":"idea","questions":[{"id":"q1","ask":"A?","answer":null},{"id":"q2","ask":"B?"},{"id":"q3","ask":"C?","answer":"kept"},"odd"],"extra":1})");
    Json many = Json::array();
    // The indexes 0, 5, 10, 15 and 20 give blank entries, which leaves 20 real options starting
    // with o1; the number 7 after them is not stored.
    for (int i = 0; i < 25; ++i)
        many.push_back(i % 5 == 0 ? std::string(" ") : "o" + std::to_string(i));
    many.push_back(7);
    ASSERT_FALSE(vorn_answer(rig.dir, Json { { "q1", "  Yes\tplease " }, { "q2", many }, { "q3", 42 }, { "q9", "x" } }).is_error());
    auto q = json_parse(read_text(rig / ".vorn/questions.json")).value();
    // The tab is removed, not turned into a space, which is why the two words join.
    EXPECT_EQ(q["questions"][0]["answer"], "Yesplease");
    EXPECT_EQ(q["questions"][1]["answer"].size(), 20u);
    EXPECT_EQ(q["questions"][1]["answer"][0], "o1");
    // 42 is neither text nor a list, so the earlier answer stays.
    EXPECT_EQ(q["questions"][2]["answer"], "kept");
    EXPECT_EQ(q["extra"], 1);
}

TEST(VornAnswers, Refusals)
{
    struct Case {
        char const* name;
        char const* file; // null: no file
        std::string error;
    };
    Case const cases[] = {
        { "no file", nullptr, "There are no questions waiting." },
        { "not JSON", "{", ".vorn/questions.json is damaged." },
        { "null", "null", ".vorn/questions.json has no questions." },
        { "an array", "[1]", ".vorn/questions.json has no questions." },
        { "questions not a list", R"({"questions":{}})", ".vorn/questions.json has no questions." },
        { "empty list is rewritten", R"({"questions":[]})", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        VornRig rig;
        if (c.file)
            write_text(rig / ".vorn/questions.json", c.file);
        auto r = vorn_answer(rig.dir, Json::object());
        EXPECT_EQ(r.is_error() ? r.error().sentence() : "", c.error);
        // A refused file must come back byte for byte; the successful case is left out because its
        // file is written anew.
        if (c.file && !c.error.empty()) {
            EXPECT_EQ(read_text(rig / ".vorn/questions.json"), c.file);
        }
    }
}

TEST(VornAnswers, ApprovalsRequestsAndAcknowledgements)
{
    // A record holding values of the wrong type is damaged: it is never replaced.
    VornRig rig(R"({"approved":3,"acknowledged":"x"})");
    EXPECT_EQ(vorn_approve(rig.dir, "idea").error().sentence(), PROJECT_DAMAGED);
    EXPECT_EQ(read_text(rig / ".vorn/project.json"), R"({"approved":3,"acknowledged":"x"})");
    write_text(rig / ".vorn/project.json", R"({"name":"Recipe Box"})");
    EXPECT_EQ(vorn_approve(rig.dir, "Idea").error().sentence(), "Only the idea, the plan and moving on past the check are approved.");
    ASSERT_FALSE(vorn_approve(rig.dir, "idea").is_error());
    ASSERT_FALSE(vorn_remember(rig.dir, std::string(25, 's'), std::string(3000, 't')).is_error());
    // The same finding is acknowledged twice but must be listed once.
    for (int i = 0; i < 2; ++i)
        ASSERT_FALSE(vorn_acknowledge(rig.dir, "now:an AWS key:config.js").is_error());
    auto r = rig.record();
    EXPECT_TRUE(r["approved"]["idea"].is_number_unsigned());
    // Values that are too long are cut, not refused: 25 characters become 20 and 3000 become 2000.
    EXPECT_EQ(r["last"]["step"].get<std::string>().size(), 20u);
    EXPECT_EQ(r["last"]["text"].get<std::string>().size(), 2000u);
    EXPECT_EQ(json_compact(r["acknowledged"]), R"(["now:an AWS key:config.js"])");
    TempDir none;
    // This folder holds no project, yet the error is about the finding: the text is checked before
    // the project.
    for (auto bad : { std::string(301, 'a'), std::string("a\nb"), std::string() })
        EXPECT_EQ(vorn_acknowledge(none.path(), bad).error().sentence(), "That is not one of the safety check's findings.");
}

TEST(VornSecret, SettingsFile)
{
    struct Case {
        char const* name;
        std::string setting;
        std::string value;
        char const* env_before; // null: none
        char const* ignore_before;
        std::string error;
        std::string env_after;
        std::string ignore_after;
    };
    // The replace case shows several line rules together: CRLF becomes LF, both API_KEY lines take
    // the new value even with blanks around the name, API_KEY2 is left alone as a different name,
    // and the unfinished last line gets its line break.
    Case const cases[] = {
        { "new file", "API_KEY", "  sk 1  ", nullptr, nullptr, "", "API_KEY=sk 1\n", ".env\n" },
        { "replaced in place", "API_KEY", "new", "# c\r\nAPI_KEY=old\r\n API_KEY = x\nAPI_KEY2=x\nOTHER=1", "node_modules",
            "", "# c\nAPI_KEY=new\nAPI_KEY=new\nAPI_KEY2=x\nOTHER=1\n", "node_modules\n.env\n" },
        { "rule kept", "K", "v", nullptr, ".env*  \n", "", "K=v\n", ".env*  \n" },
        { "blanks before a rule make it another rule", "K", "v", nullptr, "  .env*\n", "", "K=v\n", "  .env*\n.env\n" },
        { "a .env.* rule does not count", "K", "v", nullptr, ".env.*\n", "", "K=v\n", ".env.*\n.env\n" },
        { "a later rule lets it in again", "K", "v", nullptr, ".env\n!.env\n", "", "K=v\n", ".env\n!.env\n.env\n" },
        { "any rule git follows counts", "K", "v", nullptr, "**/.env\n", "", "K=v\n", "**/.env\n" },
        { "small letters", "api_key", "v", nullptr, nullptr, "That is not a name for a setting.", "", "" },
        { "leading underscore", "_KEY", "v", nullptr, nullptr, "That is not a name for a setting.", "", "" },
        { "leading digit", "1KEY", "v", nullptr, nullptr, "That is not a name for a setting.", "", "" },
        { "65 characters", std::string(65, 'A'), "v", nullptr, nullptr, "That is not a name for a setting.", "", "" },
        { "a tab inside", "K", "a\tb", nullptr, nullptr, "That does not look like a key: paste it again, on one line.", "", "" },
        { "only spaces", "K", "   ", nullptr, nullptr, "That does not look like a key: paste it again, on one line.", "", "" },
        { "4097 bytes", "K", std::string(4097, 'v'), nullptr, nullptr, "That does not look like a key: paste it again, on one line.", "", "" },
        { "4096 bytes", "K", std::string(4096, 'v'), nullptr, ".env\n", "", "K=" + std::string(4096, 'v') + "\n", ".env\n" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        VornRig rig;
        if (c.env_before)
            write_text(rig / ".env", c.env_before);
        if (c.ignore_before)
            write_text(rig / ".gitignore", c.ignore_before);
        auto r = vorn_secret(rig.dir, c.setting, c.value);
        EXPECT_EQ(r.is_error() ? r.error().sentence() : "", c.error);
        if (!c.error.empty()) {
            // A refused value must not leave a new .env behind.
            EXPECT_FALSE(fs::exists(rig / ".env") && !c.env_before);
            continue;
        }
        EXPECT_EQ(read_text(rig / ".env"), c.env_after);
        // The .env rule is appended only when git would not already ignore the file. In git the
        // last matching rule wins, so after !.env it is needed again; trailing blanks in a pattern
        // are dropped, but leading ones belong to it.
        EXPECT_EQ(read_text(rig / ".gitignore"), c.ignore_after);
        struct stat st {};
        ASSERT_EQ(::stat((rig / ".env").c_str(), &st), 0);
        // Only the owner may read or write the file; the mask drops the file type bits that
        // st_mode also carries.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // The log may name the setting but must not show its value, which is sk 1 in the first
        // case.
        EXPECT_EQ(rig.log().find("sk 1"), std::string::npos);
        EXPECT_NE(rig.log().find("vorn mode: a key was saved in the project's .env (" + c.setting + ")"), std::string::npos);
    }
    TempDir none;
    EXPECT_EQ(vorn_secret(none.path(), "K", "v").error().sentence(), NOT_A_PROJECT);
}

TEST(VornSecret, TrackedSettingsFileLeavesTheIndex)
{
    VornRig rig;
    write_text(rig / ".env", "OLD=1\n");
    rig.commit("with env");
    auto saved = vorn_secret(rig.dir, "NEW", "2");
    ASSERT_FALSE(saved.is_error());
    // ls-files prints nothing once the file is untracked, while the next check shows it is still
    // on disk with its old line.
    EXPECT_EQ(git(rig.dir, { "ls-files", ".env" }), "");
    EXPECT_EQ(read_text(rig / ".env"), "OLD=1\nNEW=2\n");
    // The old keys are still in the history: the person is told to change them, once.
    EXPECT_EQ(saved.value(), std::optional<std::string>(ENV_WAS_SAVED));
    auto again = vorn_secret(rig.dir, "NEW", "3");
    ASSERT_FALSE(again.is_error());
    EXPECT_EQ(again.value(), std::nullopt);

    // A .env only staged, never saved in a version, leaves the index without that warning.
    VornRig staged;
    write_text(staged / ".env", "OLD=1\n");
    git(staged.dir, { "add", "-f", ".env" });
    auto quiet = vorn_secret(staged.dir, "NEW", "2");
    ASSERT_FALSE(quiet.is_error());
    EXPECT_EQ(quiet.value(), std::nullopt);
}
