/*
 * Checks what a transcript of JSON lines is boiled down to: the latest turn, tasks, agents,
 * background shells, pictures and permission mode. Tests of content build their lines with the
 * fixture's helpers and pass them through digest_of, which writes a file and parses it. Tests of
 * caching and incremental reading call digest_build on a path instead, and there the order of
 * calls matters, because each step is measured against what the previous call left behind. They
 * read the prefix scan's running byte counter before and after a call and judge the difference.
 */
#include "fixture.h"
#include "transcripts/digest.h"
#include "transcripts/transcripts.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

SessionDigest digest_of(Projects& p, std::string const& id, std::string const& text)
{
    return digest_parse(p.write(id, text));
}

// The fixed stamp is five seconds past midnight, earlier than the ten-second prompt in LatestTurn,
// so these calls cannot account for the end time expected there.
Json bash(std::string const& id, std::string const& command, bool background = false)
{
    Json input = { { "command", command }, { "description", "run it" } };
    // A foreground call leaves the key out instead of carrying false.
    if (background)
        input["run_in_background"] = true;
    return assistant(Json::array({ tool_use(id, "Bash", input) }), "2025-01-01T00:00:05Z");
}

// A background shell's launch and its result, as Claude Code writes them.
std::string background_shell(std::string const& call, std::string const& task)
{
    // Launch and result are paired by the call id. The task id stands both in the result text and
    // in backgroundTaskId, but the output path is found in the text alone, so a digest that
    // reports the path has to read it from there.
    return jl(bash(call, "sleep 100", true))
        + jl(tool_result_entry(call, "Command running in background with ID: " + task + ". Output is being written to: /tmp/" + task + ".output", false,
            Json { { "backgroundTaskId", task } }));
}

}

// A turn starts at the last real prompt. The make command of the older turn must therefore be
// missing from the commands, and the tool calls count 3 file edits plus 4 shell commands, 7 in
// all.
TEST(Digest, LatestTurn)
{
    Projects p;
    std::string text = jl(user_text("old prompt", "2025-01-01T00:00:00Z")) + jl(bash("b0", "make"));
    // The prompt is reported as its first non-blank line, trimmed: "Fix the parser", without the
    // second line. This entry also supplies the permission mode and the start time, 1735689600000
    // + 10000 ms.
    text += jl(Json { { "type", "user" }, { "permissionMode", "plan" }, { "timestamp", "2025-01-01T00:00:10Z" },
        { "message", { { "content", "  \n  Fix the parser\nsecond line" } } } });
    // Comes after the real prompt and has the same shape, so taking it for a prompt would start a
    // new turn here and lose the start time.
    text += jl(user_text("<system-reminder>not a prompt</system-reminder>"));
    text += jl(assistant(Json::array({ tool_use("w", "Write", { { "file_path", "/a/Main.rs" } }) }), "2025-01-01T00:00:11Z"));
    // The same path in another case folds into the entry made by the Write, which keeps its first
    // spelling, its created mark and now counts 2 edits.
    text += jl(assistant(Json::array({ tool_use("e", "Edit", { { "file_path", "/a/main.RS" } }) })));
    // A notebook names its file under notebook_path and is listed next to the ordinary files.
    text += jl(assistant(Json::array({ tool_use("n", "NotebookEdit", { { "notebook_path", "/a/n.ipynb" } }) })));
    text += jl(bash("t1", "cargo test --release"));
    // Gets no result, so it stays pending. It also shows that test commands are recognised
    // whatever their case.
    text += jl(bash("t2", "NPM TEST"));
    text += jl(bash("t3", "echo tox-free"));
    text += jl(bash("t4", "ls"));
    text += jl(tool_result_entry("t1", "failed", true));
    // The latest stamp in the file. The end time is taken from this result, 30 seconds past
    // midnight, although unstamped entries follow it.
    text += jl(tool_result_entry("t4", "nope", true, nullptr, "2025-01-01T00:00:30Z"));
    text += jl(assistant(Json::array({ text_item("  All done.  ") })));
    // A side chain's answer must not replace "All done." as the summary.
    text += jl(Json { { "type", "assistant" }, { "isSidechain", true }, { "message", { { "content", Json::array({ text_item("side") }) } } } });
    // A last line still being written has no closing quote and no line break. It must be passed
    // over, not taken for a newer prompt.
    text += "{\"type\":\"user\",\"message\":{\"content\":\"cut";
    auto d = digest_of(p, "turn", text);
    ASSERT_TRUE(d.walk);
    auto const& w = *d.walk;
    EXPECT_EQ(w.prompt, "Fix the parser");
    EXPECT_EQ(w.started_ms, 1735689610000ull);
    EXPECT_EQ(w.ended_ms, 1735689630000ull);
    ASSERT_EQ(w.files.size(), 2u);
    EXPECT_EQ(w.files[0].path, "/a/Main.rs");
    EXPECT_EQ(w.files[0].edits, 2u);
    EXPECT_TRUE(w.files[0].created);
    EXPECT_EQ(w.files[1].path, "/a/n.ipynb");
    EXPECT_FALSE(w.files[1].created);
    ASSERT_EQ(w.commands.size(), 4u);
    // Counts t1, t2 and t3. The failed ls is a failed command but not a failed test, hence the
    // single failure on the next line.
    EXPECT_EQ(w.tests_run, 3u); // "tox" counts anywhere
    EXPECT_EQ(w.tests_failed, 1u);
    EXPECT_FALSE(w.commands[0].ok);
    EXPECT_FALSE(w.commands[0].pending);
    EXPECT_TRUE(w.commands[1].pending);
    EXPECT_FALSE(w.commands[3].ok); // a failed non-test command
    EXPECT_EQ(w.tool_calls, 7u);
    EXPECT_EQ(w.summary, "All done.");
    EXPECT_EQ(d.permission_mode, "plan");

    auto json = session_digest_json(d);
    // Pins the order of the keys as well as the two empty lists: sorted keys would put agents
    // before tasks.
    EXPECT_EQ(json.dump().substr(0, 40), R"({"tasks":[],"agents":[],"walk":{"prompt")");
}

// Without a prompt there is no walk, even if commands were run, and a blank user text is no
// prompt. With one, the lists are capped.
TEST(Digest, NoPromptAndLimits)
{
    Projects p;
    auto none = digest_of(p, "none", jl(bash("x", "ls")) + jl(user_text("   ")));
    EXPECT_FALSE(none.walk);
    EXPECT_EQ(session_digest_json(none)["walk"], nullptr);
    EXPECT_EQ(session_digest_json(none)["permission_mode"], nullptr);

    std::string text = jl(user_text("go"));
    // One command more than the 40 that are kept, each of them a test run.
    for (int i = 0; i < 41; ++i)
        text += jl(bash("c" + std::to_string(i), "pytest -k " + std::to_string(i)));
    for (int i = 0; i < 25; ++i)
        text += jl(assistant(Json::array({ tool_use("a" + std::to_string(i), "Task", { { "description", "agent " + std::to_string(i) } }) })));
    auto d = digest_of(p, "many", text);
    EXPECT_EQ(d.walk->commands.size(), 40u);
    // Test runs are counted over the kept commands, so this stops at 40, while the tool calls
    // below are counted past both caps: 41 + 25 = 66.
    EXPECT_EQ(d.walk->tests_run, 40u);
    EXPECT_EQ(d.walk->tool_calls, 66u);
    ASSERT_EQ(d.agents.size(), 20u);
    // Agents are listed newest first and the oldest are dropped: of 0 to 24 the list keeps 24 down
    // to 5.
    EXPECT_EQ(d.agents[0].description, "agent 24");
    EXPECT_EQ(d.agents[19].description, "agent 5");
}

TEST(Digest, TasksAndAgents)
{
    Projects p;
    std::string text = jl(user_text("go"));
    text += jl(assistant(Json::array({ tool_use("todo", "TodoWrite",
        { { "todos", Json::array({ { { "content", "one" }, { "status", "completed" }, { "activeForm", "Doing one" } }, { { "content", "two" } } }) } }) })));
    text += jl(assistant(Json::array({ tool_use("c1", "TaskCreate", { { "subject", "three" } }) })));
    text += jl(tool_result_entry("c1"));
    // The create call fails, so "bad" must not appear among the tasks.
    text += jl(assistant(Json::array({ tool_use("c2", "TaskCreate", { { "subject", "bad" } }) })));
    text += jl(tool_result_entry("c2", "no", true));
    text += jl(assistant(Json::array({ tool_use("c3", "TaskCreate", { { "subject", "four" } }) })));
    text += jl(tool_result_entry("c3", "ok", false, Json { { "task", { { "id", "t9" } } } }));
    text += jl(assistant(Json::array({ tool_use("u1", "TaskUpdate", { { "taskId", "2" }, { "status", "in_progress" } }) })));
    // Deleting removes the task from the list, and the others keep their ids: "2" moves to the
    // front and is not renumbered.
    text += jl(assistant(Json::array({ tool_use("u2", "TaskUpdate", { { "taskId", "1" }, { "status", "deleted" } }) })));
    text += jl(assistant(Json::array({ tool_use("g1", "Agent", { { "description", "\n  look around\nmore" }, { "subagent_type", "Explore" } }) }), "2025-01-01T00:00:01Z"));
    // With no description in the input, the agent is shown as "subagent".
    text += jl(assistant(Json::array({ tool_use("g2", "Task", Json::object()) })));
    // Claude Code's copy of the request it sent is not the conversation.
    text += jl(Json { { "type", "api-request-blob" }, { "message", { { "content", Json::array({ tool_use("g1", "Agent", { { "description", "copy" } }) }) } } } });
    text += jl(tool_result_entry("g1", "done", false, Json { { "agentId", "ag1" } }, "2025-01-01T00:00:09Z"));
    // An async launch is not the end of the agent. Its result merely supplies the id by which the
    // later notification finds it.
    text += jl(tool_result_entry("g2", "launched", false, Json { { "agent_id", "ag2" }, { "status", "async_launched" } }));
    text += jl(user_text("<task-notification><task-id>ag2</task-id><status>killed</status></task-notification>"));
    auto d = digest_of(p, "tasks", text);
    ASSERT_EQ(d.tasks.size(), 3u);
    EXPECT_EQ(d.tasks[0].id, "2");
    EXPECT_EQ(d.tasks[0].status, "in_progress");
    EXPECT_EQ(d.tasks[1].id, "3");
    EXPECT_EQ(d.tasks[1].subject, "three");
    EXPECT_EQ(d.tasks[2].id, "t9");
    ASSERT_EQ(d.agents.size(), 2u);
    EXPECT_EQ(d.agents[0].id, "ag2");
    EXPECT_EQ(d.agents[0].description, "subagent");
    // The notification says killed, which the digest reports as failed.
    EXPECT_EQ(d.agents[0].status, "failed");
    // The notification carries no timestamp, so the end time stays 0 even though the agent has
    // ended.
    EXPECT_EQ(d.agents[0].ended_ms, 0u);
    EXPECT_EQ(d.agents[1].description, "look around");
    EXPECT_EQ(d.agents[1].kind, "Explore");
    EXPECT_EQ(d.agents[1].status, "done");
    EXPECT_EQ(d.agents[1].ended_ms, 1735689609000ull);
}

// The result on the main chain holds two images and a text, giving 2. The picture without a source
// still counts, and the same three items on a side chain add nothing.
TEST(Digest, ImagesAndSidechains)
{
    Projects p;
    Json pics = Json::array({ { { "type", "image" }, { "source", { { "media_type", "image/png" }, { "data", "AAAA" } } } },
        { { "type", "image" } }, { { "type", "text" }, { "text", "x" } } });
    std::string text = jl(user_text("go")) + jl(tool_result_entry("p", pics));
    auto side = tool_result_entry("q", pics);
    side["isSidechain"] = true;
    // The replacement changes the opening brace of the first line alone, so the launch is on a
    // side chain while its result is not. A result without a known launch must not create a shell.
    text += jl(side) + background_shell("side", "zzz").replace(0, 1, "{\"isSidechain\":true,");
    auto d = digest_of(p, "img", text);
    EXPECT_EQ(d.images, 2u);
    EXPECT_TRUE(d.shells.empty());
}

// A transcript that is sparse past its first lines (zero bytes to 64 GiB) costs its first lines.
TEST(Digest, ASparseTranscriptIsReadOnlyToItsFirstNulByte)
{
    Projects p;
    auto path = p.write("sparse", background_shell("call1", "bgone1"));
    // Truncating to a greater length extends the file with zero bytes that take no disk space. The
    // cast comes before the shift because 1 << 36 does not fit an int.
    ASSERT_EQ(::truncate(path.c_str(), off_t(1) << 36), 0);
    auto before = digest_prefix_bytes_scanned();
    auto d = digest_build(path);
    // The counter keeps growing across calls, so the cost of this build is the difference: under 1
    // MiB for a 64 GiB file.
    EXPECT_LT(digest_prefix_bytes_scanned() - before, 1u << 20);
    ASSERT_EQ(d.shells.size(), 1u);
    EXPECT_EQ(d.shells[0].id, "bgone1");
}

// The part of the file before the tail window is scanned once and remembered. Later builds
// continue from there, which is what the byte counts below prove.
TEST(Digest, ShellsBeforeTheTailAreKeptIncrementally)
{
    Projects p;
    // A shell launched in the first megabyte, then a line over 4 MiB, then enough to push
    // both out of the tail window.
    std::string head = background_shell("call1", "bgone1") + jl(Json { { "type", "x" }, { "run_in_background", std::string(5 << 20, 'y') } })
        + filler(30 << 20);
    auto path = p.write("big", head);
    auto before = digest_prefix_bytes_scanned();
    auto first = digest_build(path);
    auto scanned_first = digest_prefix_bytes_scanned() - before;
    ASSERT_EQ(first.shells.size(), 1u);
    EXPECT_EQ(first.shells[0].id, "bgone1");
    EXPECT_EQ(first.shells[0].output, "/tmp/bgone1.output");
    // Shows that the shell was found by the prefix scan: well over 10 MiB of the roughly 35 MiB
    // file went through it.
    EXPECT_GT(scanned_first, 10u << 20);

    // A notification in the appended megabyte ends the shell that lies before the tail.
    p.append("big", jl(user_text("<task-notification><task-id>bgone1</task-id><status>completed</status><summary>exit code 0</summary></task-notification>"))
            + filler(1 << 20));
    before = digest_prefix_bytes_scanned();
    auto second = digest_build(path);
    auto scanned_second = digest_prefix_bytes_scanned() - before;
    // The tail window moves on by as much as the file grew, so about 1 MiB is newly scanned. The
    // 4096 bytes of slack cover the notification line, the filler's overshoot and line boundaries.
    EXPECT_LE(scanned_second, (1u << 20) + 4096);
    EXPECT_GE(scanned_second, (1u << 20) - 4096);
    ASSERT_EQ(second.shells.size(), 1u);
    EXPECT_EQ(second.shells[0].status, "completed");
    EXPECT_EQ(second.shells[0].note, "exit code 0");

    // Unchanged: the cached digest, no scan at all.
    before = digest_prefix_bytes_scanned();
    EXPECT_EQ(digest_build(path).shells.size(), 1u);
    EXPECT_EQ(digest_prefix_bytes_scanned(), before);

    // Shrunk below its scanned offset: scanned again from the first byte.
    write_text(path, background_shell("call2", "bgtwo2") + filler(25 << 20));
    auto third = digest_build(path);
    ASSERT_EQ(third.shells.size(), 1u);
    EXPECT_EQ(third.shells[0].id, "bgtwo2");
}

// Damage costs the line it is in and not the digest: the lines around it are still read.
TEST(Digest, DamagedFiles)
{
    Projects p;
    // A line that is not JSON, invalid UTF-8 inside a prompt, a truncated last line.
    std::string text = "garbage\n" + jl(user_text("caf\xc3\xa9")).replace(0, 0, "") + "{\"type\":\"user\",\"message\":{\"content\":\"\xff prompt\"}}\n"
        + "{\"type\":\"user\",\"message\":{\"content\":\"unfinished";
    auto d = digest_of(p, "damaged", text);
    ASSERT_TRUE(d.walk);
    // The line with the bad byte is kept as the latest prompt, and the byte becomes U+FFFD, the
    // three bytes ef bf bd. Dropping the line would leave the earlier prompt in its place.
    EXPECT_EQ(d.walk->prompt, "\xef\xbf\xbd prompt");
    // The output must be valid UTF-8, so the raw byte may not come through anywhere in it.
    EXPECT_EQ(json_compact(session_digest_json(d)).find("\xff"), std::string::npos);
    // A missing file gives a digest without a walk, not an exception.
    EXPECT_FALSE(digest_build(p.project / "gone.jsonl").walk);
}

TEST(SessionShell, RebuildsOnMiss)
{
    Projects p;
    // session_shell takes no folder, so HOME has to point at the temporary one for as long as the
    // lookups run.
    ScopedEnv home("HOME", p.home.path().c_str());
    p.write("sess1", jl(user_text("go")) + background_shell("c1", "abc1"));
    auto found = session_shell("sess1", "abc1");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->command, "sleep 100");
    // Appended after the first lookup, so what that lookup read cannot hold abc2: the miss has to
    // lead to a fresh read of the file.
    p.append("sess1", background_shell("c2", "abc2"));
    EXPECT_TRUE(session_shell("sess1", "abc2"));
    EXPECT_FALSE(session_shell("sess1", "nope"));
    EXPECT_FALSE(session_shell("a.b", "abc1"));
}

TEST(Digest, CacheFollowsSizeAsWellAsTime)
{
    Projects p;
    auto path = p.write("same", jl(user_text("first prompt")));
    // The old time is put back after the rewrite, which leaves the size as the sign that the file
    // changed. A cache keyed on time alone would return the first prompt.
    auto when = fs::last_write_time(path);
    EXPECT_EQ(digest_build(path).walk->prompt, "first prompt");
    write_text(path, jl(user_text("a longer second prompt")));
    fs::last_write_time(path, when);
    EXPECT_EQ(digest_build(path).walk->prompt, "a longer second prompt");
    // A caller's changes never reach the cache.
    auto copy = digest_build(path);
    // Changes the nested walk, not just an outer field, so a copy that shared its walk with the
    // cache would show up in the next build.
    copy.walk->prompt = "changed";
    EXPECT_EQ(digest_build(path).walk->prompt, "a longer second prompt");
}

// Only the last prompt and what follows it are read whole; what comes before it must still
// count for the tasks, agents, pictures, permission mode and background shells. Each earlier
// history is digested alone and again with a later prompt: apart from the walk, nothing moves.
TEST(Digest, EarlierTurnsStillCountAfterALaterPrompt)
{
    Json pics = Json::array({ { { "type", "image" }, { "source", { { "media_type", "image/png" }, { "data", "AAAA" } } } } });
    std::string tasks = jl(assistant(Json::array({ tool_use("todo", "TodoWrite", { { "todos", Json::array({ { { "content", "one" } } }) } }) })))
        + jl(assistant(Json::array({ tool_use("c1", "TaskCreate", { { "subject", "three" } }) })))
        + jl(tool_result_entry("c1", "ok", false, Json { { "task", { { "id", "t9" } } } }))
        + jl(assistant(Json::array({ tool_use("u1", "TaskUpdate", { { "taskId", "1" }, { "status", "completed" } }) })));
    // Covers both ways an agent ends: g1 by its own result, g2 by a notification after an async
    // launch.
    std::string agents = jl(assistant(Json::array({ tool_use("g1", "Agent", { { "description", "look" } }) }), "2025-01-01T00:00:01Z"))
        + jl(tool_result_entry("g1", "done", false, Json { { "agentId", "ag1" } }, "2025-01-01T00:00:09Z"))
        + jl(assistant(Json::array({ tool_use("g2", "Task", { { "description", "wait" } }) })))
        + jl(tool_result_entry("g2", "launched", false, Json { { "agent_id", "ag2" }, { "status", "async_launched" } }))
        + jl(user_text("<task-notification><task-id>ag2</task-id><status>completed</status></task-notification>"));
    std::string mode = jl(Json { { "type", "user" }, { "permissionMode", "acceptEdits" }, { "message", { { "content", Json::array({ text_item("hi") }) } } } });
    struct Case {
        char const* name;
        std::string earlier;
    };
    for (auto const& c : std::initializer_list<Case> {
             { "tasks", tasks },
             { "agents", agents },
             { "pictures", jl(tool_result_entry("p", pics)) + jl(tool_result_entry("q", pics)) },
             { "permission mode", mode },
             { "shells", background_shell("b1", "bgaaa1") + jl(bash("k1", "ls")) + jl(tool_result_entry("k1", "a b")) },
             { "shell ended", background_shell("b2", "bgbbb2")
                     + jl(user_text("<task-notification><task-id>bgbbb2</task-id><status>failed</status><summary>exit code 3</summary></task-notification>")) },
             { "everything", tasks + agents + mode + background_shell("b3", "bgccc3") + jl(tool_result_entry("p", pics)) },
         }) {
        SCOPED_TRACE(c.name);
        // A fresh folder for each case keeps the files of one case away from the next.
        Projects p;
        auto alone = session_digest_json(digest_of(p, "alone", jl(user_text("first", "2025-01-01T00:00:00Z")) + c.earlier));
        auto later = session_digest_json(digest_of(p, "later",
            jl(user_text("first", "2025-01-01T00:00:00Z")) + c.earlier + jl(user_text("second", "2025-01-01T00:01:00Z"))
                + jl(assistant(Json::array({ tool_use("z", "Read", { { "file_path", "/a" } }) })))));
        EXPECT_EQ(later["walk"]["prompt"], "second");
        // Of the calls in the file the walk counts just the Read after the second prompt, so the
        // earlier history really lies outside it.
        EXPECT_EQ(later["walk"]["tool_calls"], 1);
        // The walk is meant to differ between the two, so it is taken out before the rest is
        // compared as text.
        alone.erase("walk");
        later.erase("walk");
        EXPECT_EQ(json_compact(later), json_compact(alone));
        // A control: a digest that ignored the earlier history would give equal results above.
        // Differing from a bare prompt proves that the history left a trace.
        auto empty = session_digest_json(digest_of(p, "empty", jl(user_text("first"))));
        empty.erase("walk");
        EXPECT_NE(json_compact(alone), json_compact(empty)) << "the case shows something";
    }
    // An agent started before the last prompt and answered after it.
    Projects p;
    // The launch has to be remembered across the prompt, or the result after it would have no
    // agent to finish.
    auto d = digest_of(p, "across", jl(assistant(Json::array({ tool_use("g5", "Agent", { { "description", "long one" } }) })))
        + jl(user_text("meanwhile")) + jl(tool_result_entry("g5", "done", false, Json { { "agentId", "ag5" } })));
    ASSERT_EQ(d.agents.size(), 1u);
    EXPECT_EQ(d.agents[0].status, "done");
    EXPECT_EQ(d.walk->prompt, "meanwhile");
}

// The summary is the last non-blank answer text, its spaces (Unicode ones too) trimmed and cut to
// 1,200 characters; a long text is cut without reading past the cut, so where the spaces sit
// around the cut decides what is trimmed.
TEST(Digest, SummaryTrimmedAndCut)
{
    // Non-breaking, ideographic and em space in UTF-8, two or three bytes long, so trimming single
    // bytes would not remove them.
    std::string const nbsp = "\xc2\xa0", ideo = "\xe3\x80\x80", em = "\xe2\x80\x83";
    std::string const a1199(1199, 'a'), a1200(1200, 'a'), a1300(1300, 'a');
    struct Case {
        std::string text;
        // Leading spaces go before the count starts, so 3,000 of them do not use up the limit.
        // Trailing ones depend on what follows the cut: 1,199 letters and three spaces lose the
        // spaces, because nothing but blanks is left.
        std::string summary;
    } const cases[] = {
        { " \t" + nbsp + ideo + "Done." + em + " \n", "Done." },
        { "Done. " + nbsp + "really", "Done. " + nbsp + "really" },
        { nbsp + a1199 + "   ", a1199 },
        { a1199 + " b", a1199 + " " }, // the cut falls on a space followed by text: kept as cut
        { a1200 + "   " + ideo, a1200 },
        { ideo + a1300, a1200 },
        { std::string(3000, ' ') + "x" + std::string(3000, ' '), "x" },
        { "\xc3\xa9" + std::string(1300, 'e'), "\xc3\xa9" + std::string(1199, 'e') }, // characters, not bytes
    };
    Projects p;
    for (auto const& c : cases) {
        std::string text = jl(user_text("prompt", "2025-01-01T00:00:00Z"));
        text += jl(assistant(Json::array({ text_item(c.text) })));
        text += jl(assistant(Json::array({ text_item(" " + em + " ") }))); // blank: the earlier one stays
        auto d = digest_of(p, "sum", text);
        ASSERT_TRUE(d.walk);
        EXPECT_EQ(d.walk->summary, c.summary) << c.text.substr(0, 40);
    }
}
