#include "vorn_fixture.h"

#include "turns/turns.h"
#include "vorn/steps.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

std::string tree_now(fs::path const& dir)
{
    git(dir, { "add", "-A" });
    auto tree = git(dir, { "write-tree" });
    return tree.substr(0, tree.find('\n'));
}

struct StepsRig : VornRig {
    TurnStore store { tmp.path() / "turns" };
    std::vector<Turn> turns;
    uint64_t clock { 1700000000000 };

    StepsRig()
    {
        fs::create_directories(tmp.path() / "turns");
        write_text(dir / "a.txt", "start\n");
        commit("first");
    }

    // A finished prompt that writes `text` into `file`.
    void prompt(std::string const& label, std::string const& file, std::string const& text)
    {
        Turn t;
        t.id = "t" + std::to_string(turns.size() + 1);
        t.session = "session-1";
        t.repo = dir.string();
        t.kind = "turn";
        t.label = label;
        t.started_ms = clock += 1000;
        t.before = tree_now(dir);
        write_text(dir / file, text);
        t.after = tree_now(dir);
        t.ended_ms = clock += 1000;
        t.files = { TurnFile { "M", file } };
        turns.push_back(t);
        turns_save(store, "session-1", turns);
    }
    std::vector<Turn> load() { return turns_load(store, "session-1"); }
};

}

TEST(VornSteps, CostsMergeOneMessageAndCountWindows)
{
    TempDir tmp;
    auto transcript = tmp / "s.jsonl";
    auto line = [](char const* id, char const* ts, int out, char const* model = "claude-sonnet-4-6") {
        Json usage = { { "input_tokens", 0 }, { "output_tokens", out } };
        Json message = { { "model", model }, { "usage", usage } };
        if (*id)
            message["id"] = id;
        return json_compact(Json { { "type", "assistant" }, { "timestamp", ts }, { "message", message } }) + "\n";
    };
    write_text(transcript, line("m1", "2023-11-14T22:13:21Z", 1000) + line("m1", "2023-11-14T22:13:25Z", 3000)
            + line("m1", "2023-11-14T22:13:26Z", 2000) + line("", "2023-11-14T22:13:30Z", 1000, "<synthetic>")
            + "{\"type\":\"user\",\"usage\":1}\n" + line("m2", "not a time", 1000));
    write_text(tmp / "s" / "subagents" / "agent-1.jsonl", line("m3", "2023-11-14T22:15:00Z", 1000));
    write_text(tmp / "s" / "subagents" / ".jsonl", line("m4", "2023-11-14T22:15:00Z", 1000));
    auto costs = step_costs({ { 1700000000000, 1700000005000 }, { 1700000005000, std::nullopt }, { 1800000000000, 1800000000001 } }, transcript);
    ASSERT_EQ(costs.size(), 3u);
    EXPECT_GT(costs[0], 0.0);
    // The first line's time counts, with the largest cost: three times the smallest line.
    auto one = step_costs({ { 0, std::nullopt } }, tmp / "one.jsonl");
    write_text(tmp / "one.jsonl", line("x", "2023-11-14T22:13:21Z", 1000));
    one = step_costs({ { 0, std::nullopt } }, tmp / "one.jsonl");
    ASSERT_EQ(one.size(), 1u);
    EXPECT_NEAR(costs[0], 3 * one[0], 1e-12);
    EXPECT_NEAR(costs[1], one[0], 1e-12); // the subagent's message, at 22:15
    EXPECT_EQ(costs[2], 0.0);
    EXPECT_TRUE(step_costs({ { 0, 1 } }, std::nullopt).empty());
}

TEST(VornSteps, ListAndUndoTheNewestStep)
{
    StepsRig rig;
    EXPECT_EQ(vorn_undo(rig.store, "session-1", rig.dir).error().sentence(), "There is no step to undo yet.");
    rig.prompt("/vorn:idea make a recipe box", "idea.md", "idea\n");
    rig.prompt("/vorn:build T1", "a.txt", "built\n");
    // The Undo commit is the person's own: it runs the project's hooks, as their commits do.
    auto hook = rig / ".git/hooks/pre-commit";
    write_text(hook, "#!/bin/sh\ntouch '" + (rig.tmp / "hook-ran").string() + "'\n");
    fs::permissions(hook, fs::perms::owner_all);
    auto steps = vorn_steps(rig.store, "session-1", rig.tmp / "no-transcripts");
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(json_compact(steps[1]), R"({"id":"t2","label":"/vorn:build T1","started":1700000003000,"ended":1700000004000,"files":1,"cost":0.0,"undone":false})");

    auto undone = vorn_undo(rig.store, "session-1", rig.dir);
    ASSERT_FALSE(undone.is_error()) << undone.error().sentence();
    EXPECT_EQ(undone.value(), "/vorn:build T1");
    EXPECT_EQ(read_text(rig / "a.txt"), "start\n");
    EXPECT_EQ(git(rig.dir, { "log", "-1", "--format=%s" }), "Undo: /vorn:build T1\n");
    EXPECT_TRUE(fs::exists(rig.tmp / "hook-ran"));
    EXPECT_NE(rig.log().find("vorn mode: a step was undone in session- (1 file(s) back, 0 left alone)"), std::string::npos);
    steps = vorn_steps(rig.store, "session-1", rig.tmp / "no-transcripts");
    EXPECT_EQ(steps[1]["undone"], true);
    // The next undo goes to the step before.
    EXPECT_EQ(vorn_undo(rig.store, "session-1", rig.dir).value(), "/vorn:idea make a recipe box");
}

TEST(VornSteps, RefusesAfterConsoleChangesAndChangedFiles)
{
    StepsRig rig;
    rig.prompt("/vorn:build T1", "a.txt", "built\n");
    rig.prompt("make it blue", "b.txt", "blue\n");
    EXPECT_EQ(vorn_undo(rig.store, "session-1", rig.dir).error().sentence(),
        "Files were changed in the console after the last step, so it is not undone from here. Use Changes in the console's header instead.");
    auto steps = vorn_steps(rig.store, "session-1", rig.tmp.path());
    EXPECT_EQ(steps.size(), 1u);

    StepsRig changed;
    changed.prompt("/vorn:build T1", "a.txt", "built\n");
    write_text(changed / "a.txt", "edited by hand\n");
    EXPECT_EQ(vorn_undo(changed.store, "session-1", changed.dir).error().sentence(), "Its files were changed again since, so they were left as they are.");
    EXPECT_EQ(git(changed.dir, { "log", "-1", "--format=%s" }), "first\n");

    StepsRig running;
    running.prompt("/vorn:build T1", "a.txt", "built\n");
    running.turns.back().after.reset();
    running.turns.back().ended_ms.reset();
    turns_save(running.store, "session-1", running.turns);
    EXPECT_EQ(vorn_undo(running.store, "session-1", running.dir).error().sentence(), "Claude is still working on that step.");
    EXPECT_TRUE(vorn_steps(running.store, "session-1", running.tmp.path())[0]["ended"].is_null());
}

TEST(VornVersions, NewestFortyWithTimes)
{
    struct Case {
        char const* line;
        bool version;
        std::string text;
        uint64_t at;
    };
    Case const cases[] = {
        { "T1: skeleton\x1f" "1700000000", true, "T1: skeleton", 1700000000000 },
        { "x\x1f +5 ", true, "x", 5000 },
        { "x\x1f-5", true, "x", 0 },
        { "x\x1f", true, "x", 0 },
        { "no separator", false, "", 0 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.line);
        auto v = parse_version_line(c.line);
        ASSERT_EQ(v.has_value(), c.version);
        if (v) {
            EXPECT_EQ(v->text, c.text);
            EXPECT_EQ(v->at, c.at);
        }
    }
    VornRig rig;
    EXPECT_EQ(vorn_history(rig.dir).size(), 0u);
    for (int i = 1; i <= 55; ++i)
        rig.commit("change " + std::to_string(i));
    auto list = vorn_history(rig.dir);
    ASSERT_EQ(list.size(), 40u);
    EXPECT_EQ(list[0]["text"], "change 55");
    EXPECT_EQ(list[0]["at"], 1700000000000u);
    TempDir none;
    EXPECT_EQ(vorn_history(none.path()).size(), 0u);
}
