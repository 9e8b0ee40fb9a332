/*
 * Checks the actions that need the main window: each sends a "phone-do" request with an id, and
 * the page's answer, arriving on another thread, completes the waiting ask with that id. The tests
 * give the rig a page function, run an action, and then look at both ends: what the phone is told,
 * and the cleaned arguments recorded by the rig. The page has to be set before the action runs,
 * because a rig without one stays silent and the ask runs into its timeout.
 */
#include "actions_fixture.h"

#include "phone/action_read.h"

#include <gmock/gmock.h>

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

// A page that answers each request by its cmd from a table, and "The computer does not know
// how to do that." for the rest, as the main page does.
ActionRig::Page page_of(std::map<std::string, std::pair<bool, Json>> answers)
{
    return [answers = std::move(answers)](std::string const& cmd, Json const&) -> std::pair<bool, Json> {
        auto it = answers.find(cmd);
        if (it == answers.end())
            return { false, "The computer does not know how to do that." };
        return it->second;
    };
}

}

TEST(PhoneWindowAsks, AnswersReachTheAction)
{
    ActionRig rig;
    struct Case {
        std::string name;
        bool ok;
        Json result;
        std::string error;
        Json value;
    };
    // A refusal reaches the phone only when it is text. An object or a number is replaced by a
    // general sentence, so the page's inner data does not show up as an error.
    Case const cases[] = {
        { "ok value", true, { { "name", "api" } }, "", { { "name", "api" } } },
        { "ok null", true, nullptr, "", nullptr },
        { "refusal text", false, "That session is not open on the computer.", "That session is not open on the computer.", nullptr },
        { "refusal object", false, { { "message", "x" } }, "The computer could not do that.", nullptr },
        { "refusal number", false, 3, "The computer could not do that.", nullptr },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The page holds c by reference. That works because run waits for the answer before the
        // loop moves on and sets a new page.
        rig.answer_with([&](std::string const&, Json const&) { return std::pair { c.ok, c.result }; });
        auto r = rig.run("rename", { { "session", "s-1" }, { "name", "  new\x01 name  " } });
        EXPECT_EQ(error_of(r), c.error);
        if (!r.is_error()) {
            EXPECT_EQ(r.value(), c.value);
        }
    }
    auto asked = rig.requests();
    // One request per case, refused ones included: a refusal is an answer from the page, not a
    // check made before asking.
    ASSERT_EQ(asked.size(), 5u);
    EXPECT_EQ(asked[0]["cmd"], "rename");
    EXPECT_EQ(asked[0]["args"], Json({ { "session", "s-1" }, { "name", "new name" } }));
    // Ids run on, one per request.
    EXPECT_EQ(asked[1]["id"].get<uint64_t>(), asked[0]["id"].get<uint64_t>() + 1);
    // Every ask removes its entry once answered; one left behind would show up here.
    EXPECT_EQ(window_asks_waiting(), 0u);
    EXPECT_THAT(rig.log(), HasSubstr("phone: a session is renamed from a phone"));
}

TEST(PhoneWindowAsks, SilentWindowTimesOutAndLateAnswersAreDropped)
{
    // No page is set, so nobody answers. Calling phone_window_ask directly lets the test pass a 50
    // ms limit instead of waiting for the one the actions use.
    ActionRig rig;
    auto r = phone_window_ask(rig.app.events(), "activity", Json::object(), std::chrono::milliseconds(50));
    EXPECT_EQ(error_of(r), "Brambletide on the computer is not answering. You can read, but not start or change sessions.");
    EXPECT_EQ(window_asks_waiting(), 0u);
    // The rig records the payload even when the page is silent, which is how the id of the expired
    // ask is known here.
    auto id = rig.requests().at(0)["id"].get<uint64_t>();
    // The late answer, and an answer for an id never issued, change nothing.
    window_asks_answer(id, true, Json::object());
    window_asks_answer(id + 1000000, true, Json::object());
    EXPECT_EQ(window_asks_waiting(), 0u);
}

TEST(PhoneWindowAsks, StartSendsCleanedArguments)
{
    ActionRig rig;
    auto outside_folder = rig.outside.string();
    // One template inside the workspaces, one outside them, and one entry that is not an object.
    // Only t1 may be offered, and without its folder, so the phone does not learn the path.
    Json templates = Json::array({
        { { "id", "t1" }, { "name", "Fix" }, { "folder", rig.repo.string() }, { "summary", "s" }, { "prompt", true } },
        { { "id", "t2" }, { "name", "Away" }, { "folder", outside_folder }, { "summary", "s" }, { "prompt", false } },
        "not a template",
    });
    rig.answer_with(page_of({ { "templates", { true, templates } }, { "start", { true, { { "session", "new-1" } } } } }));

    auto offered = rig.run("templates");
    ASSERT_FALSE(offered.is_error());
    EXPECT_EQ(offered.value(), Json::array({ { { "id", "t1" }, { "name", "Fix" }, { "summary", "s" }, { "prompt", true } } }));

    // t2 was left out of the offered list, but a phone can still send its id, so start has to
    // check the folder again. An unknown id gets a different sentence.
    EXPECT_EQ(error_of(rig.run("start", { { "template", "t2" } })), "That template starts in a folder outside your workspaces.");
    EXPECT_EQ(error_of(rig.run("start", { { "template", "gone" } })), "That template is not on the computer any more.");

    std::string long_prompt(25000, 'p');
    // With a template, the cwd sent along is dropped rather than refused, even though it lies
    // outside the workspaces, and the unknown mode does not stop the start. The prompt of 25000
    // characters is cut to 20000.
    auto by_template = rig.run("start", { { "template", "t1" }, { "prompt", long_prompt }, { "cwd", outside_folder }, { "mode", "bad" } });
    ASSERT_FALSE(by_template.is_error()) << by_template.error().sentence();
    EXPECT_EQ(by_template.value(), Json({ { "session", "new-1" } }));

    // Without a template the folder comes from cwd. The name loses its leading dashes and the
    // control character, while its trailing space stays: "-- my\x01 name " becomes "my name ".
    auto in_folder = rig.run("start", { { "cwd", rig.repo.string() }, { "name", "-- my\x01 name " }, { "prompt", "go" },
                                          { "mode", "plan" }, { "model", "claude-3.5[1m]" } });
    ASSERT_FALSE(in_folder.is_error()) << in_folder.error().sentence();

    std::vector<Json> starts;
    for (auto const& a : rig.requests())
        if (a["cmd"] == "start")
            starts.push_back(a["args"]);
    // The page is also asked for "templates", so the starts are picked out first. Exactly two
    // means that the refused t2 and "gone" never reached the page as a start.
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0]["template"], "t1");
    EXPECT_EQ(starts[0]["prompt"].get<std::string>().size(), 20000u);
    EXPECT_FALSE(starts[0].contains("cwd"));
    // Comparing the dumped text also fixes the order of the keys.
    EXPECT_EQ(starts[1].dump(), Json({ { "cwd", rig.repo.string() }, { "name", "my name " }, { "prompt", "go" },
                                         { "mode", "plan" }, { "model", "claude-3.5[1m]" } }).dump());
    auto log = rig.log();
    EXPECT_THAT(log, HasSubstr("phone: a session is started from a phone, by a template"));
    // The newline matters: the line for a start by template goes on with a comma, so it cannot
    // satisfy this check.
    EXPECT_THAT(log, HasSubstr("phone: a session is started from a phone\n"));
}

TEST(PhoneWindowAsks, BoardAndRemindersAreCleanedBeforeTheyLeave)
{
    ActionRig rig;
    rig.answer_with(page_of({ { "remind", { true, { { "ok", true } } } } }));
    // The id is a number, not text, and is sent as an empty string; the carriage return and the
    // outer blanks are taken out of the text.
    ASSERT_FALSE(rig.run("remind", { { "action", "add" }, { "text", "  buy\r milk \n" }, { "id", 5 } }).is_error());
    // The board is not on this page yet: the page's refusal reaches the phone unchanged.
    Json answers = { { "q1", "yes\x07" }, { "bad key", "x" }, { "q2", { 1, "a", true } }, { "q3", 4 } };
    // Each answer shows one rule: q1 loses its control character, "bad key" is dropped for the
    // blank in its name, q2 keeps only its text entries, and q3, a bare number, becomes null. In
    // seen, the slash and the exclamation mark go, turning "k:1/2!" into "k:12".
    auto pressed = rig.run("vorn_do", { { "session", "s_1" }, { "act", "always:12" }, { "words", " hi " },
                                          { "answers", answers }, { "seen", "k:1/2!" } });
    EXPECT_EQ(error_of(pressed), "The computer does not know how to do that.");

    auto asked = rig.requests();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0]["args"].dump(), R"({"action":"add","id":"","text":"buy milk"})");
    EXPECT_EQ(asked[1]["args"].dump(),
        R"({"session":"s_1","act":"always:12","words":"hi","answers":{"q1":"yes","q2":["a"],"q3":null},"seen":"k:12"})");
    auto log = rig.log();
    EXPECT_THAT(log, HasSubstr("phone: a reminder is added from a phone"));
    // The press is logged although the page refused it, and the line names the button.
    EXPECT_THAT(log, HasSubstr("phone: a board button (always:12) was pressed from a phone"));
}

TEST(PhoneWindowAsks, DocsFollowTheWindowsScope)
{
    ActionRig rig;
    // This folder is neither a repository nor under the workspace root. It becomes readable only
    // because the page's scope lists a session working in it.
    auto plain = rig.tmp / "plain";
    write_text(plain / "top.md", "# Top\n");
    write_text(plain / "sub" / "deep.md", "# Deep\n");
    write_text(rig.repo / "docs" / "guide.md", "# Guide\nfind me here\n");
    Json scope = { { "sessions", Json::array({ { { "id", "s1" }, { "cwd", rig.repo.string() } }, { { "id", "s2" }, { "cwd", plain.string() } } }) },
        { "added", Json::array() } };
    rig.answer_with(page_of({ { "docs_scope", { true, scope } } }));

    auto list = rig.run("docs");
    ASSERT_FALSE(list.is_error()) << list.error().sentence();
    EXPECT_THAT(list.value().dump(), HasSubstr("guide.md"));

    // A one-letter query answers with an empty result and searched 0 instead of an error; no file
    // is looked at.
    EXPECT_EQ(rig.run("doc_search", { { "query", "f" } }).value().dump(), R"({"files":[],"searched":0,"truncated":false})");
    EXPECT_THAT(rig.run("doc_search", { { "query", "find me" } }).value().dump(), HasSubstr("guide.md"));

    struct Case {
        std::string root;
        std::string path;
        std::string error;
    };
    // In the plain folder only files at the top count, so sub/deep.md is refused with either kind
    // of slash, while the repository's docs/guide.md is found one level down. A trailing slash on
    // the root is accepted. The last case names the folder in its error, not the file: the root is
    // judged first.
    Case const cases[] = {
        { rig.repo.string() + "/", "docs/guide.md", "" },
        { plain.string(), "sub\\deep.md", "That file is not in the computer's Docs panel." },
        { plain.string(), "top.md", "" },
        { plain.string(), "sub/deep.md", "That file is not in the computer's Docs panel." },
        { rig.outside.string(), "a.md", "That folder is not in the computer's Docs panel." },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.root + " " + c.path);
        auto r = rig.run("doc", { { "root", c.root }, { "path", c.path } });
        EXPECT_EQ(error_of(r), c.error);
    }

    // Nothing under the repository's .git is a document or a picture, in any letter case.
    write_text(rig.repo / ".git" / "notes.md", "# the remote's token\n");
    // The same picture is written inside .git and under docs, so the last case below shows that
    // the refusals come from the place and not from the file itself.
    write_text(rig.repo / ".git" / "pic.png", "png");
    write_text(rig.repo / "docs" / "pic.png", "png");
    struct GitCase {
        char const* name;
        char const* path;
        bool refused;
    };
    GitCase const git_cases[] = {
        { "doc", ".git/notes.md", true },
        { "doc", ".GIT/notes.md", true },
        { "doc", "docs/../.git/notes.md", true },
        { "doc_image", ".git/pic.png", true },
        { "doc_image", ".Git/pic.png", true },
        { "doc_image", "docs/pic.png", false },
    };
    for (auto const& c : git_cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.path);
        auto r = rig.run(c.name, { { "root", rig.repo.string() }, { "path", c.path } });
        EXPECT_EQ(error_of(r), c.refused ? "That file is not in the computer's Docs panel." : "");
    }
}
