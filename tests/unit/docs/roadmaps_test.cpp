#include "docs/dashboard.h"
#include "docs/roadmaps.h"
#include "test_env.h"

#include <gtest/gtest.h>

#include "base/json.h"

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

TEST(RoadmapRead, Summaries)
{
    TempDir t;
    auto r = t / "proj";
    write_text(r / "roadmap.yaml", R"(project: ""
tagline: Fast
updated: 2026-12-01
phases:
  - id: P1
    tasks:
      - {id: a, title: A, status: done, effort: 2}
      - {id: b, title: B, status: in_progress, effort: 3}
      - {id: c, title: C}
  - id: P2
    tasks:
      - {id: 7, title: Seven, status: done, effort: 0}
      - {id: d, title: D, depends_on: [7, a]}
      - {id: e, title: E, depends_on: [missing]}
      - {id: f, title: F, depends_on: [f]}
      - {id: g, title: G, status: blocked}
      - {id: h, title: H, depends_on: []}
      - {id: i, title: I, effort: -1}
      - not a mapping
      - {id: a, title: A again}

open_decisions:
  - {id: q1, title: Open one}
  - {id: q2, title: Closed, status: closed}
  - {id: q3, title: Explicit, status: open}
)");
    write_text(r / "belvane" / "server.py", "p.add_argument(\"--port\", default=8123)\n");
    auto s = roadmap_read(r.string());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->project, "proj");
    EXPECT_EQ(s->tagline, "Fast");
    EXPECT_EQ(s->updated, "2026-12-01");
    EXPECT_EQ(s->tasks, 12u);
    // D depends on the first task with the id "a" (done), not on the later one.
    EXPECT_EQ(s->effort_total, 2u + 3u + 1u + 0u + 1u + 1u + 1u + 1u + 1u + 1u + 1u + 1u);
    EXPECT_EQ(s->effort_done, 2u);
    EXPECT_EQ(s->effort_in_progress, 3u);
    EXPECT_EQ(s->blocked, 3u);
    ASSERT_EQ(s->next_up.size(), 3u);
    EXPECT_EQ(s->next_up[0].id, "c");
    EXPECT_EQ(s->next_up[1].id, "d");
    EXPECT_EQ(s->next_up[2].id, "h");
    ASSERT_EQ(s->open_decisions.size(), 2u);
    EXPECT_EQ(s->open_decisions[1].id, "q3");
    EXPECT_EQ(s->belvane_port, std::optional<uint16_t>(8123));
    auto json = roadmap_summary_json(*s);
    EXPECT_EQ(json["pct_done"].dump(), "14.3");
    EXPECT_TRUE(json["error"].is_null());
}

TEST(RoadmapRead, PercentAndEdges)
{
    TempDir t;
    struct Case {
        std::string name;
        std::string yaml;
        std::string pct;
        std::string project;
    };
    Case const cases[] = {
        { "one of three", "phases: [{tasks: [{status: done}, {}, {}]}]", "33.3", "p" }, // written as 33.3, not 33.29999923706055
        { "two of three", "phases: [{tasks: [{status: done}, {status: done}, {}]}]", "66.7", "p" },
        { "efforts 2 3 1", "phases: [{tasks: [{status: done, effort: 2}, {status: in_progress, effort: 3}, {}]}]", "33.3", "p" },
        { "all zero", "phases: [{tasks: [{effort: 0}]}]", "0", "p" },
        { "empty file", "", "0", "p" },
        { "numeric project", "project: 2025", "0", "2025" },
        { "tagged project", "project: !custom Name", "0", "p" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(t / "p");
        write_text(t / "p" / "roadmap.yaml", c.yaml);
        auto s = roadmap_read((t / "p").string());
        ASSERT_TRUE(s);
        EXPECT_FALSE(s->error);
        EXPECT_EQ(roadmap_summary_json(*s)["pct_done"].get<double>(), std::stod(c.pct));
        EXPECT_EQ(s->project, c.project);
    }
    write_text(t / "bad" / "roadmap.yaml", "phases: [unclosed");
    auto bad = roadmap_read((t / "bad").string());
    ASSERT_TRUE(bad);
    ASSERT_TRUE(bad->error);
    EXPECT_EQ(bad->error->rfind("roadmap.yaml does not parse: ", 0), 0u);
    write_text(t / "latin" / "roadmap.yaml", "project: \xff");
    EXPECT_FALSE(roadmap_read((t / "latin").string()));
    EXPECT_FALSE(roadmap_read((t / "none").string()));
    std::string deep = "a: ";
    for (int i = 0; i < 100000; ++i)
        deep += "[";
    write_text(t / "deep" / "roadmap.yaml", deep);
    auto d = roadmap_read((t / "deep").string());
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->error) << "deep nesting is refused, not recursed into";
}

// What a dependency's text is, for the values the YAML reader could tell apart wrongly: plain
// and quoted scalars, tags, aliases, collections written out (flow and block, nested, holding
// themselves). Each case's one open task is ready exactly when its dependency's text is the id
// of a done task.
TEST(RoadmapRead, DependencyTexts)
{
    TempDir t;
    std::string const head = R"(one: &one 01
pair: &pair [a, b]
phases:
  - tasks:
      - {id: 1, status: done}
      - {id: "null", status: done}
      - {id: "yes", status: done}
      - {id: "[a, b]", status: done}
      - {id: "- a\n- b", status: done}
      - {id: "&1 [*1]", status: done}
      - {id: "!<!custom> [a, b]", status: done}
      - {id: "{k: v}", status: done}
      - id: open
        depends_on: )";
    struct Case {
        std::string name;
        std::string deps;
        bool ready;
    };
    Case const cases[] = {
        { "plain number", "[01]", true },
        { "quoted number", "[\"01\"]", false },
        { "quoted null", "['null']", true },
        { "plain null", "[null]", false }, // written out as ~
        { "plain yes", "[yes]", true },
        { "tagged scalar", "[!!str 1]", true },
        { "flow sequence", "[[a, b]]", true },
        { "nested sequence", "[[a, [b]]]", false },
        { "block sequence", "\n          -\n            - a\n            - b", true },
        { "mapping", "[{k: v}]", true },
        { "tagged sequence", "[!custom [a, b]]", true },
        { "alias of a scalar", "[*one]", true },
        { "alias of a sequence", "[*pair]", true },
        { "a sequence holding itself", "&self [*self]", true },
        { "not a sequence", "1", true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(t / "p");
        write_text(t / "p" / "roadmap.yaml", head + c.deps + "\n");
        auto s = roadmap_read((t / "p").string());
        ASSERT_TRUE(s);
        ASSERT_FALSE(s->error) << *s->error;
        EXPECT_EQ(s->tasks, 9u);
        EXPECT_EQ(s->blocked, c.ready ? 0u : 1u);
        EXPECT_EQ(s->next_up.size(), c.ready ? 1u : 0u);
    }
}

TEST(RoadmapRead, AliasesAndDepth)
{
    TempDir t;
    // An alias is the value it names: a task list given twice counts its tasks twice, a text
    // given by alias reads as the text.
    write_text(t / "twice" / "roadmap.yaml", R"(project: &name Twice
tagline: *name
phases:
  - tasks: &tasks
      - {id: a, status: done, effort: 2}
      - {id: b, title: B, depends_on: [a]}
  - tasks: *tasks
)");
    auto twice = roadmap_read((t / "twice").string());
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->tagline, "Twice");
    EXPECT_EQ(twice->tasks, 4u);
    EXPECT_EQ(twice->effort_done, 4u);
    ASSERT_EQ(twice->next_up.size(), 2u);
    EXPECT_EQ(twice->next_up[1].title, "B");

    // Nested about as deep as the reader takes a text: the dependency is written out, no error.
    std::string deep = "phases: [{tasks: [{id: x, depends_on: [";
    deep += std::string(480, '[') + std::string(480, ']') + "]}]}]";
    write_text(t / "deep" / "roadmap.yaml", deep);
    auto d = roadmap_read((t / "deep").string());
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->error);
    EXPECT_EQ(d->blocked, 1u);

    // Aliases nest a value far deeper than its text: refused, never recursed into.
    std::string chain = "l0: &l0 [x]\n";
    for (int i = 1; i < 100000; ++i)
        chain += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [*l" + std::to_string(i - 1) + "]\n";
    chain += "phases: [{tasks: [{id: x, depends_on: [*l99999]}]}]\n";
    write_text(t / "chain" / "roadmap.yaml", chain);
    auto c = roadmap_read((t / "chain").string());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->error);
    EXPECT_EQ(c->error->rfind("roadmap.yaml does not parse: ", 0), 0u);
}

TEST(RoadmapRead, AliasesThatMultiplyTheWorkDoNotParse)
{
    TempDir t;
    // One task list named by every phase: the walk would take a million tasks from a file of
    // a few thousand values.
    std::string tasks = "list: &tasks\n";
    for (int i = 0; i < 1000; ++i)
        tasks += "  - {id: T" + std::to_string(i) + ", status: done}\n";
    std::string phases = tasks + "phases:\n";
    for (int i = 0; i < 1000; ++i)
        phases += "  - tasks: *tasks\n";
    write_text(t / "phases" / "roadmap.yaml", phases);

    // A dependency that is one long list, and a thousand tasks that each name it: written out
    // once, so the file reads; each task then waits for a task whose id is that text.
    std::string big = "big: &big [";
    for (int i = 0; i < 20000; ++i)
        big += (i ? ", x" : "x") + std::to_string(i);
    big += "]\nsmall: &small [a]\nphases:\n  - tasks:\n      - {id: '[a]', status: done}\n";
    for (int i = 0; i < 1000; ++i)
        big += "      - {id: B" + std::to_string(i) + ", depends_on: [*big]}\n";
    big += "      - {id: S1, depends_on: [*small]}\n      - {id: S2, depends_on: [*small]}\n";
    write_text(t / "deps" / "roadmap.yaml", big);

    // The same long list wrapped anew for every task: each is a value of its own, and writing
    // them all out would repeat the list a thousand times.
    std::string wrapped = "big: &big [";
    for (int i = 0; i < 20000; ++i)
        wrapped += (i ? ", x" : "x") + std::to_string(i);
    wrapped += "]\nphases:\n  - tasks:\n";
    for (int i = 0; i < 1000; ++i)
        wrapped += "      - {id: W" + std::to_string(i) + ", depends_on: [[*big]]}\n";
    write_text(t / "wrapped" / "roadmap.yaml", wrapped);

    for (auto name : { "phases", "wrapped" }) {
        SCOPED_TRACE(name);
        auto r = roadmap_read((t / name).string());
        ASSERT_TRUE(r);
        ASSERT_TRUE(r->error);
        EXPECT_EQ(*r->error, "roadmap.yaml does not parse: its aliases repeat its values more than ten times over");
        EXPECT_EQ(r->tasks, 0u);
    }
    auto d = roadmap_read((t / "deps").string());
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->error);
    EXPECT_EQ(d->tasks, 1003u);
    EXPECT_EQ(d->blocked, 1000u);
    ASSERT_EQ(d->next_up.size(), 2u);
    EXPECT_EQ(d->next_up[0].id, "S1");
    EXPECT_EQ(d->next_up[1].id, "S2");
}

TEST(BelvanePort, Lines)
{
    struct Case {
        std::string text;
        std::optional<uint16_t> port;
    };
    Case const cases[] = {
        { "x\nap.add_argument(\"--port\", type=int, default=65535)\n", 65535 },
        { "ap.add_argument(\"--port\", default=65536)\n", std::nullopt },
        { "ap.add_argument(\"--port\", default=PORT)\nap.add_argument(\"--port\", default=80)\n", std::nullopt },
        { "ap.add_argument('--port', default=80)\n", std::nullopt },
        { "", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(belvane_port_of(c.text), c.port);
    }
}

TEST(Roadmaps, CollectAndWithout)
{
    TempDir t;
    auto ws = t / "ws";
    write_text(ws / "roadmap.yaml", "project: Top");
    for (auto const* name : { "with", "without", "folder-named" }) {
        fs::create_directories(ws / name);
        ASSERT_EQ(std::system(("git -C '" + (ws / name).string() + "' init -q").c_str()), 0);
    }
    write_text(ws / "with" / "roadmap.yaml", "project: With");
    fs::create_directories(ws / "folder-named" / "roadmap.yaml");
    auto list = roadmaps_collect({ ws.string(), (ws / "with").string() });
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].project, "Top");
    EXPECT_EQ(list[1].project, "With");
    auto without = repos_without_roadmap({ ws.string() });
    std::sort(without.begin(), without.end());
    EXPECT_EQ(without, (std::vector<std::string> { (ws / "folder-named").string(), (ws / "without").string() }));
}

TEST(BelvaneEnsure, AnswersAndRefusals)
{
    TempDir t;
    EXPECT_EQ(belvane_ensure((t / "none").string(), 1).error().sentence(), "this repo has no belvane/server.py");
    write_text(t / "r" / "belvane" / "server.py", "");
    {
        ScopedEnv path("PATH", (t / "empty-bin").string().c_str());
        EXPECT_EQ(belvane_ensure((t / "r").string(), 1).error().sentence(), "python not found on PATH");
    }
}

TEST(BelvaneEnsure, StartsOnceAndLeavesItRunning)
{
    TempDir t;
    // A free port, taken from the system and given back.
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
    uint16_t port = ntohs(addr.sin_port);
    ::close(probe);

    auto repo = t / "repo";
    auto starts = t / "starts";
    write_text(repo / "belvane" / "server.py",
        "import os, socket, time\n"
        "open(" + Json(starts.string()).dump() + ", 'a').write(str(os.getpid()) + '\\n')\n"
        "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
        "time.sleep(1.5)\n"
        "s.bind(('127.0.0.1', " + std::to_string(port) + ")); s.listen(8)\n"
        "while True: c, _ = s.accept(); c.close()\n");
    fs::create_directories(t / "bin");
    fs::create_symlink("/usr/bin/python3", t / "bin" / "python3");
    ScopedEnv path("PATH", (t / "bin").string().c_str());

    // The second call comes while the first one's dashboard is still starting (it waits a
    // moment before it listens): it must wait for that one, not start another. Whenever it
    // comes, one start is the only right outcome.
    Result<bool> first = Error(""), second = Error("");
    {
        std::jthread a([&] { first = belvane_ensure(repo.string(), port); });
        for (int i = 0; i < 2000 && read_text(starts).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        second = belvane_ensure(repo.string(), port);
    }
    ASSERT_FALSE(first.is_error()) << first.error().sentence();
    ASSERT_FALSE(second.is_error()) << second.error().sentence();
    auto pids = read_text(starts);
    EXPECT_EQ(std::count(pids.begin(), pids.end(), '\n'), 1) << pids;
    EXPECT_TRUE(port_answers(port));
    ::kill(std::stoi(pids), SIGTERM);
}
