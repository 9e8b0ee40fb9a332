/*
 * Tests the readers that answer one question each about stored sessions: the last reply, the
 * pending plan or questions, the pictures, and which sessions touched a path. Most are table tests
 * that write a small transcript, call the reader with the projects folder and compare the result
 * as JSON, where null stands for no answer. The tables favour near misses, such as side chains,
 * blank texts and wrongly typed members, placed after a good entry so that a wrong choice changes
 * the result. Limits on windows, list lengths and text are tested from both sides where the data
 * allows.
 */
#include "fixture.h"
#include "transcripts/readers.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

// The reply is the newest main-chain entry with some text in it. Its items are joined by a blank
// line with blank items left out, so "Hello", "   " and " World" keep the space before World.
TEST(SessionReply, Cases)
{
    Projects p;
    struct Case {
        std::string name;
        std::string text;
        Json want;
    };
    auto side = assistant(Json::array({ text_item("side") }));
    side["isSidechain"] = true;
    // Tool calls, blank texts and a plain string as content are passed over on the way back to
    // "older". The search ends at its window, so a reply behind 300 KiB of filler is not found.
    Case const cases[] = {
        { "joined", jl(assistant(Json::array({ text_item("Hello"), text_item("   "), text_item(" World") }))), "Hello\n\n World" },
        { "sidechain skipped", jl(assistant(Json::array({ text_item("main") }))) + jl(side), "main" },
        { "blank and tools skipped", jl(assistant(Json::array({ text_item("older") }))) + jl(assistant(Json::array({ text_item(" ") })))
                + jl(assistant(Json::array({ tool_use("x", "Read", Json::object()) }))) + jl(assistant("plain string")), "older" },
        { "none", jl(user_text("hi")), nullptr },
        { "window of 256 KiB", jl(assistant(Json::array({ text_item("far") }))) + filler(300 * 1024), nullptr },
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto id = "r" + std::to_string(n++);
        p.write(id, c.text);
        auto got = session_reply(p.dir, id);
        // Keeps an empty reply apart from no reply, which becomes null.
        EXPECT_EQ(got ? Json(*got) : Json(nullptr), c.want);
    }
    EXPECT_FALSE(session_reply(p.dir, "../r0"));
}

// This reader differs from session_reply: it takes a path, gives one line stripped of its markup,
// and does count side chains.
TEST(LastReply, Cases)
{
    Projects p;
    struct Case {
        std::string name;
        std::string text;
        Json want;
    };
    // 200 bytes but 198 characters once the first three are replaced. The cut at 160 characters
    // leaves the mark and 159 letters, where a cut by bytes would leave 157.
    std::string long_line(200, 'y');
    long_line.replace(0, 3, "\xe2\x9c\x93"); // one three-byte character first
    // Leading marks are stripped as a run, so "- > *Done*" loses its first asterisk and keeps the
    // closing one. A blank last item rules out its whole entry, "new" included, and a bare rule
    // gives an empty line, not null.
    Case const cases[] = {
        { "heading", jl(assistant(Json::array({ text_item("\n\n## Summary of **changes**\nmore text") }))), "Summary of changes" },
        { "marks", jl(assistant(Json::array({ text_item("- > *Done* with `code`") }))), "Done* with code" },
        { "last item blank", jl(assistant(Json::array({ text_item("older") }))) + jl(assistant(Json::array({ text_item("new"), text_item("  ") }))), "older" },
        { "rule", jl(assistant(Json::array({ text_item("---") }))), "" },
        { "cut", jl(assistant(Json::array({ text_item(long_line) }))), "\xe2\x9c\x93" + std::string(159, 'y') },
        { "sidechain counts", jl(assistant(Json::array({ text_item("main") }))) + [] {
            auto e = assistant(Json::array({ text_item("side") }));
            e["isSidechain"] = true;
            return jl(e);
        }(), "side" },
        { "nothing", jl(user_text("hi")), nullptr },
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = p.write("l" + std::to_string(n++), c.text);
        auto got = last_reply(p.dir, path.string());
        EXPECT_EQ(got ? Json(*got) : Json(nullptr), c.want);
    }
    // A file with a perfectly good reply, so its place outside the projects folder is what makes
    // the answer empty.
    write_text(p.home.path() / "elsewhere.jsonl", jl(assistant(Json::array({ text_item("x") }))));
    EXPECT_FALSE(last_reply(p.dir, (p.home.path() / "elsewhere.jsonl").string()));
    EXPECT_FALSE(last_reply(p.dir, (p.project / "missing.jsonl").string()));
    // The explicit length of 14 keeps the zero byte and what follows it. Without it the string
    // would end at /tmp/a.
    EXPECT_FALSE(last_reply(p.dir, std::string("/tmp/a\0b.jsonl", 14)));
}

namespace {

// Takes questions of whatever kind, because one case passes a string where an array belongs.
Json ask(std::string const& id, Json questions)
{
    return assistant(Json::array({ tool_use(id, "AskUserQuestion", { { "questions", std::move(questions) } }) }));
}

Json exit_plan(std::string const& id, Json input, std::string const& ts = "")
{
    return assistant(Json::array({ tool_use(id, "ExitPlanMode", std::move(input)) }), ts);
}

}

// Newest does not mean the same for both halves. A blank plan gives way to an older one, but an
// answered newest question ends the search, even with an earlier one still open.
TEST(SessionPlan, Cases)
{
    Projects p;
    // Each oddity has its own outcome: the string "true" is not true, so multi is false, while the
    // option "odd" and the question "plain" keep their places with empty fields.
    Json q1 = Json::array({ { { "header", "Lang" }, { "question", "Which?" }, { "multiSelect", "true" },
                                { "options", Json::array({ { { "label", "C" }, { "description", "fast" } }, "odd" }) } },
        "plain" });
    struct Case {
        std::string name;
        std::string text;
        // Compared with the exact dump, so the order of keys counts, and so does the difference
        // between a file that is empty and one that is null.
        std::string want;
    };
    // A plan is pending until a result with its id turns up. Of two questions calls in one entry
    // the first is the one returned.
    Case const cases[] = {
        { "nothing", jl(user_text("hi")), R"({"plan":null,"questions":[]})" },
        { "answered plan", jl(exit_plan("e1", { { "plan", "  do it  " }, { "planFilePath", "" } }, "2025-01-01T00:00:01Z")) + jl(tool_result_entry("e1")),
            R"({"plan":{"text":"do it","ms":1735689601000,"file":"","pending":false},"questions":[]})" },
        { "blank newest plan", jl(exit_plan("e1", { { "plan", "older" } })) + jl(exit_plan("e2", { { "plan", " " } })),
            R"({"plan":{"text":"older","ms":0,"file":null,"pending":true},"questions":[]})" },
        { "pending questions", jl(ask("a1", q1)),
            R"({"plan":null,"questions":[{"header":"Lang","question":"Which?","multi":false,"options":[{"label":"C","description":"fast"},{"label":"","description":""}]},{"header":"","question":"","multi":false,"options":[]}]})" },
        { "newest question answered", jl(ask("a1", q1)) + jl(ask("a2", q1)) + jl(tool_result_entry("a2")), R"({"plan":null,"questions":[]})" },
        { "no questions array", jl(ask("a1", "none")), R"({"plan":null,"questions":[]})" },
        { "first of two in one entry", jl(assistant(Json::array({ tool_use("x1", "AskUserQuestion", { { "questions", Json::array({ { { "header", "one" } } }) } }),
                                            tool_use("x2", "AskUserQuestion", { { "questions", Json::array({ { { "header", "two" } } }) } }) }))),
            R"({"plan":null,"questions":[{"header":"one","question":"","multi":false,"options":[]}]})" },
        { "request copy passed over", jl(exit_plan("e1", { { "plan", "real" } }, "2025-01-01T00:00:01Z"))
                + jl(Json { { "type", "api-request-blob" }, { "message", { { "content", Json::array({ tool_use("e1", "ExitPlanMode", { { "plan", "real" } }) }) } } } }),
            R"({"plan":{"text":"real","ms":1735689601000,"file":null,"pending":true},"questions":[]})" },
        { "plan before the window", jl(exit_plan("e1", { { "plan", "old" } })) + filler(7 << 20), R"({"plan":null,"questions":[]})" },
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto id = "p" + std::to_string(n++);
        p.write(id, c.text);
        EXPECT_EQ(session_plan(p.dir, id).dump(), c.want);
    }
}

// Pictures come newest first, and the limit applies to those that pass the checks on type and
// data.
TEST(SessionMedia, PicturesOfToolResultsOnly)
{
    Projects p;
    auto image = [](std::string const& type, std::string const& data) {
        return Json { { "type", "image" }, { "source", { { "type", "base64" }, { "media_type", type }, { "data", data } } } };
    };
    std::string text = jl(assistant(Json::array({ tool_use("s1", "mcp__browser__screenshot", Json::object()) })));
    Json ten = Json::array();
    // The data lengths 4, 8 and so on up to 40 tell the ten pictures apart, and being multiples of
    // four they are valid base64.
    for (int i = 0; i < 10; ++i)
        ten.push_back(image("image/png", std::string(4 * (i + 1), 'A')));
    text += jl(tool_result_entry("s1", ten, false, nullptr, "2025-01-01T00:00:01Z"));
    // Of these seven just the GIF gets through. The others fail on their type, on characters
    // outside base64, on a length of 3, or on size: 3145732 is four characters over 3 MiB.
    Json bad = Json::array({ image("image/svg+xml", "PHN2Zz4="), image("application/pdf", "AAAA"), image("image/png\"><script>", "AAAA"),
        image("image/png", "not base64!"), image("image/png", "AAA"), image("image/png", std::string(3145732, 'A')), image("image/gif", "R0lGOD==") });
    // No call has this id, so the picture is still listed but with an empty tool name, and with 0
    // for its missing time.
    text += jl(tool_result_entry("unknown", bad));
    text += jl(tool_result_entry("s1", "plain string content"));
    // A picture the user pasted is not in a tool result and is left out.
    text += jl(Json { { "type", "user" }, { "message", { { "content", Json::array({ image("image/png", "QUJD") }) } } } });

    p.write("m", text);
    auto eight = session_media(p.dir, "m", 8);
    ASSERT_EQ(eight.size(), 8u);
    EXPECT_EQ(eight[0].dump(), R"({"ms":0,"tool":"","url":"data:image/gif;base64,R0lGOD=="})");
    EXPECT_EQ(eight[1]["url"], "data:image/png;base64," + std::string(40, 'A'));
    EXPECT_EQ(eight[1]["tool"], "mcp__browser__screenshot");
    EXPECT_EQ(eight[1]["ms"], 1735689601000ull);
    // After the GIF the lengths fall by four each: 40 at index 1, so 40 - 6 * 4 = 16 at index 7.
    EXPECT_EQ(eight[7]["url"], "data:image/png;base64," + std::string(16, 'A'));
    // The ten screenshots and the GIF, with room to spare under 24.
    EXPECT_EQ(session_media(p.dir, "m", 24).size(), 11u);
    EXPECT_TRUE(session_media(p.dir, "m", 0).empty());
    EXPECT_TRUE(session_media(p.dir, "x/y", 8).empty());
}

TEST(SessionsTouching, Cases)
{
    Projects p;
    auto call = [](std::string const& name, Json input, std::string const& ts = "") {
        return jl(assistant(Json::array({ tool_use("t", name, std::move(input)) }), ts));
    };
    std::string one = jl(user_text("go")) + call("Read", { { "file_path", "/r/src/main.ts" } }, "2025-01-01T00:00:01Z");
    // Alternates between two spellings of one path. They add up to 10 edits and are listed once,
    // as first seen.
    for (int i = 0; i < 10; ++i)
        one += call("Edit", { { "file_path", i % 2 ? "/r/SRC/Main.ts" : "/r/src/main.ts" } });
    // Names the same file, yet counts as neither a read nor an edit.
    one += call("Grep", { { "file_path", "/r/src/main.ts" } });
    p.write("one", one);
    std::string two = jl(user_text("go")) + call("NotebookEdit", { { "notebook_path", "/n/src/a.ipynb" } }, "2025-01-02T00:00:00Z");
    for (auto name : { "x", "y", "z", "w" })
        two += call("Write", { { "file_path", std::string("/n/src/") + name } });
    // With both keys present file_path wins, so this call does not match "src/" and the count
    // below is 5, one notebook and four writes.
    two += call("NotebookEdit", { { "notebook_path", "/n/src/b" }, { "file_path", "/elsewhere" } });
    p.write("two", two);

    // The search ignores case and treats a backslash as a slash.
    auto hits = sessions_touching(p.dir, "SRC\\Main.TS", 60);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0]["id"], "one");
    EXPECT_EQ(hits[0]["reads"], 1);
    EXPECT_EQ(hits[0]["edits"], 10);
    EXPECT_EQ(hits[0]["last_ms"], 1735689601000ull);
    EXPECT_EQ(hits[0]["paths"], Json::array({ "/r/src/main.ts" }));
    // Comes from the user entry, as the assistant entries carry no cwd.
    EXPECT_EQ(hits[0]["cwd"], "/work/p");

    auto all = sessions_touching(p.dir, " src/ ", 60);
    ASSERT_EQ(all.size(), 2u);
    // The session touched a day later comes first, although the other has more edits.
    EXPECT_EQ(all[0]["id"], "two");
    EXPECT_EQ(all[0]["edits"], 5);
    // Four more files match than are first named here: the list of paths stops at three, in the
    // order they were touched.
    EXPECT_EQ(all[0]["paths"], Json::array({ "/n/src/a.ipynb", "/n/src/x", "/n/src/y" }));
    EXPECT_TRUE(sessions_touching(p.dir, "ab", 60).empty());
    EXPECT_TRUE(sessions_touching(p.dir, "src/", 0).empty());
}
