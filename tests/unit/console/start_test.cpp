/*
 * Starts consoles through session_start with a small shell script in place of `claude`, and checks
 * what the program receives and what is left after its end. The script writes its arguments and
 * two environment variables to a file, while an event collector catches what the console reports
 * from its own thread. Tests that need a live console use a script that waits for a line of input,
 * look at the files and tokens, then send the line and wait for pty-exit. The last test calls
 * session_exit directly, without any process.
 */
#include "base/applog.h"
#include "browser/hub.h"
#include "console/outbox.h"
#include "console/pty.h"
#include "console/start.h"
#include "models/workers.h"
#include "phone/gateway.h"
#include "app/app_state.h"
#include "test_env.h"

#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Collects events from other threads. An object must be owned by a shared_ptr before emitter() is
// called, since shared_from_this() throws otherwise.
struct Events : std::enable_shared_from_this<Events> {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<std::string, Json>> seen;
    EventEmitter emitter()
    {
        // A console that ends after its test must find its events still there.
        return EventEmitter([self = shared_from_this()](std::string const& name, Json const& payload) {
            std::lock_guard lock(self->mutex);
            self->seen.emplace_back(name, payload);
            self->cv.notify_all();
        });
    }
    // The `nth` event of that name (counted from 1), once it has come.
    std::optional<Json> wait(std::string const& name, std::chrono::milliseconds limit = 10s, size_t nth = 1)
    {
        std::unique_lock lock(mutex);
        std::optional<Json> found;
        // Events are never taken out of the list, so a second wait for the same name finds the
        // first event again unless nth is 2. A limit of 0 still checks the list once.
        cv.wait_for(lock, limit, [&] {
            size_t count = 0;
            for (auto const& [n, p] : seen)
                if (n == name && ++count == nth)
                    found = p;
            return found.has_value();
        });
        return found;
    }
};

// The phone gateway's copy of a console, read under the gateway's own lock (the console's
// reader thread writes it).
std::optional<PhoneLiveSession> phone_copy(GatewayState& gateway, std::string const& id)
{
    auto copy = gateway.session_copy(id);
    if (!copy)
        return std::nullopt;
    return copy->session;
}

// A data folder, a stand-in `claude` on PATH that records its arguments and environment,
// and an application state around them.
struct Fixture {
    // The paths below are built from this folder, so it has to be declared before them. Being
    // first it is also destroyed last, after PATH is restored.
    TempDir dir;
    fs::path data = dir / "data";
    fs::path work = dir / "work";
    fs::path record = dir / "record.txt";
    std::unique_ptr<ScopedEnv> path_env;
    std::shared_ptr<AppState> state = std::make_shared<AppState>();
    // The events live in a shared_ptr because every emitter keeps a share; the reference below
    // only shortens the access.
    std::shared_ptr<Events> events_owner = std::make_shared<Events>();
    Events& events = *events_owner;

    Fixture(char const* body = nullptr)
    {
        fs::create_directories(data);
        fs::create_directories(work);
        auto bin = dir / "bin";
        // The record is written under another name and then renamed, so whoever sees it sees it
        // whole. Each argument takes one line, followed by the TAB and TOKEN lines. The form
        // ${...-unset} tells a variable that is not set from an empty one. The body runs after the
        // rename, so a body that waits for input does not hold up the record.
        write_text(bin / "claude",
            "#!/bin/sh\n"
            "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record.string() + ".tmp'\n"
            "printf 'TAB=%s\\nTOKEN=%s\\n' \"$BRAMBLETIDE_TAB\" \"${ANTHROPIC_AUTH_TOKEN-unset}\" >> '" + record.string() + ".tmp'\n"
            "mv '" + record.string() + ".tmp' '" + record.string() + "'\n"
            + (body ? body : "printf 'console output'\n"));
        fs::permissions(bin / "claude", fs::perms::owner_all);
        path_env = std::make_unique<ScopedEnv>("PATH", (bin.string() + ":/usr/bin:/bin").c_str());
        state->data_dir = data;
        state->sessions = std::make_shared<PtySessions>();
        state->outbox = std::make_shared<Outbox>();
        state->phone = std::make_shared<PhoneService>();
        state->browser_hub = std::make_shared<BrowserHub>(data, EventEmitter());
        state->workers = std::make_shared<WorkersState>();
    }

    Result<void> start(std::string const& id, std::vector<std::string> args, std::optional<RunsOn> runs_on = std::nullopt)
    {
        return session_start(events.emitter(), *state, id, work.string(), std::move(args), 90, 30, runs_on);
    }

    std::vector<std::string> recorded()
    {
        // Waits up to 500 times 10 ms, so about 5 seconds. A record left by an earlier start in
        // the same fixture ends the wait at once, so this tells nothing about a second start.
        for (int i = 0; i < 500 && !fs::exists(record); ++i)
            std::this_thread::sleep_for(10ms);
        std::vector<std::string> lines;
        std::string text = read_text(record), line;
        for (char c : text) {
            if (c == '\n') {
                lines.push_back(line);
                line.clear();
            } else {
                line += c;
            }
        }
        return lines;
    }
};

// Success gives an empty string, so comparing with "" shows the error's sentence when a test
// fails.
std::string error_of(Result<void> const& r)
{
    return r.is_error() ? r.error().sentence() : "";
}

}

TEST(ConsoleStart, ArgumentInsertionAndLogForm)
{
    struct Case { std::vector<std::string> args; std::vector<std::string> inserted; std::string log; };
    // New options go before the first "--", because what follows it is the prompt; in the first
    // case the second "--" belongs to the prompt and stays. The log form replaces the whole prompt
    // and the values of the name and system prompt options, and escapes backslashes and control
    // characters.
    Case const cases[] = {
        { { "--session-id", "s1", "--", "fix it", "--" },
            { "--session-id", "s1", "--model", "m", "--settings", "f", "--", "fix it", "--" },
            R"(["--session-id", "s1", "--model", "m", "--settings", "f", "-- <prompt>"])" },
        { { "--resume", "x" }, { "--resume", "x", "--model", "m", "--settings", "f" },
            R"(["--resume", "x", "--model", "m", "--settings", "f"])" },
        { { "--name", "secret \"name\"", "-n", "n2", "--system-prompt", "sp", "--append-system-prompt", "ap", "a\\b\x01" },
            { "--name", "secret \"name\"", "-n", "n2", "--system-prompt", "sp", "--append-system-prompt", "ap", "a\\b\x01", "--model", "m", "--settings", "f" },
            R"(["--name <not logged>", "-n <not logged>", "--system-prompt <not logged>", "--append-system-prompt <not logged>", "a\\b\u0001", "--model", "m", "--settings", "f"])" },
        // A trailing --name hides what follows it, here the inserted --model.
        { { "x", "--name" }, { "x", "--name", "--model", "m", "--settings", "f" }, R"(["x", "--name <not logged>", "m", "--settings", "f"])" },
    };
    for (auto const& c : cases) {
        auto args = c.args;
        // Each call inserts directly before the "--" or at the end, so the options appear in the
        // order of the calls.
        session_args_insert(args, "--model", "m");
        session_args_insert(args, "--settings", "f");
        EXPECT_EQ(args, c.inserted);
        EXPECT_EQ(session_args_log_form(args), c.log);
    }
}

TEST(ConsoleStart, RunsOnFileNames)
{
    struct Case { std::string id; std::string name; };
    // Only letters, digits and hyphens are kept, at most 64 of them, so an id cannot lead out of
    // the folder. Different ids can therefore share a file name, and an id with nothing to keep
    // gives just ".json".
    Case const cases[] = {
        { "abc-DEF-123", "abc-DEF-123.json" },
        { "a_b/../c d", "abcd.json" },
        { "__//..", ".json" },
        { std::string(100, 'x'), std::string(64, 'x') + ".json" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(runs_on_path("/d", c.id), fs::path("/d/runs-on") / c.name);
    EXPECT_EQ(session_stem("a/b:c"), "abc");
    // Unlike runs_on_path, this one falls back to a fixed word when nothing is left.
    EXPECT_EQ(session_stem("..."), "session");
    auto token = bridge_token();
    ASSERT_EQ(token.size(), 32u);
    // In a random UUID written without hyphens, the digit at index 12 is the version, 4.
    EXPECT_EQ(token[12], '4');
    EXPECT_NE(token, bridge_token());
}

// With neither a model entry nor a bridge port set, the arguments must arrive unchanged.
TEST(ConsoleStart, PlainStartGetsOnlyTheTab)
{
    Fixture f;
    ASSERT_EQ(error_of(f.start("plain", { "--session-id", "plain", "--", "hello" })), "");
    EXPECT_EQ(f.recorded(), (std::vector<std::string> { "--session-id", "plain", "--", "hello", "TAB=plain", "TOKEN=unset" }));
    auto exit = f.events.wait("pty-exit");
    // The script ends by itself after its output, so no input is needed to get this event.
    ASSERT_TRUE(exit);
    EXPECT_EQ((*exit)["id"], "plain");
    EXPECT_EQ((*exit)["code"], 0);
    // Every chunk the console wrote lies before seq.
    auto frame = f.state->outbox->frame_from(0);
    ASSERT_TRUE(frame);
    EXPECT_NE(frame->find("console output"), std::string::npos);
    EXPECT_GE((*exit)["seq"].get<uint64_t>(), f.state->outbox->end());
    // The phone gateway forgot it.
    EXPECT_FALSE(phone_copy(*f.state->phone->gateway, "plain"));
}

TEST(ConsoleStart, ModelEntryBrowserToolsAndSettings)
{
    // The console stays open until it gets a line, which leaves time to look at files that its end
    // removes. Echo is off so that the input does not show up as output.
    Fixture f("stty -echo; read line\n");
    write_text(f.data / "models.json", R"({"version":1,"entries":[
        {"id":"e1","name":"Box","kind":"anthropic","address":"http://127.0.0.1:9","key":null,
         "models":[{"id":"big","context":131072},{"id":"small"}]},
        {"id":"oa","name":"Open","kind":"openai","address":"http://x","models":[{"id":"m"}]},
        {"id":"k","name":"Keyed","kind":"anthropic","address":"http://x","key":"c2VhbGVk","models":[{"id":"m"}]}]})");
    f.state->session_hooks = f.data / "session-hooks.json";
    // API_TIMEOUT_MS is there to be overwritten and KEEP to survive.
    write_text(*f.state->session_hooks, R"({"hooks":{"Stop":[]},"env":{"KEEP":"1","API_TIMEOUT_MS":"5"},"permissions":{}})");
    f.state->bridge_port_set(4321);

    // The id contains a slash: the file names drop it and become s1, while the environment and the
    // token table keep s/1 as it is.
    ASSERT_EQ(error_of(f.start("s/1", { "--session-id", "s1", "--", "go" }, RunsOn { "e1", "big", "Box" })), "");
    auto runs_on = f.data / "runs-on" / "s1.json";
    auto mcp = f.data / "browser" / "mcp" / "s1.json";
    // TOKEN=none shows that an entry whose key is null still sets ANTHROPIC_AUTH_TOKEN. It reaches
    // the process through its environment and does not appear in the settings file compared below.
    EXPECT_EQ(f.recorded(), (std::vector<std::string> { "--session-id", "s1", "--model", "big", "--settings", runs_on.string(),
                                "--mcp-config", mcp.string(), "--", "go", "TAB=s/1", "TOKEN=none" }));

    // The session settings with the model environment merged into env, in place.
    EXPECT_EQ(read_text(runs_on), R"({
  "hooks": {
    "Stop": []
  },
  "env": {
    "KEEP": "1",
    "API_TIMEOUT_MS": "900000",
    "ANTHROPIC_BASE_URL": "http://127.0.0.1:9",
    "ANTHROPIC_MODEL": "big",
    "ANTHROPIC_DEFAULT_OPUS_MODEL": "big",
    "ANTHROPIC_DEFAULT_SONNET_MODEL": "big",
    "ANTHROPIC_DEFAULT_HAIKU_MODEL": "big",
    "CLAUDE_CODE_SUBAGENT_MODEL": "big",
    "ANTHROPIC_API_KEY": "",
    "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "1",
    "CLAUDE_CODE_MAX_CONTEXT_TOKENS": "131072"
  },
  "permissions": {}
})");

    std::string token;
    {
        auto tokens = f.state->browser_hub->tokens();
        ASSERT_EQ(tokens.size(), 1u);
        // The table maps a token to the console it belongs to, so the key is the token.
        token = tokens.begin()->first;
        EXPECT_EQ(tokens.begin()->second, "s/1");
    }
    auto config = json_parse(read_text(mcp));
    ASSERT_TRUE(config);
    auto const& server = (*config)["mcpServers"]["brambletide"];
    EXPECT_EQ(server["type"], "stdio");
    EXPECT_EQ(server["args"], Json::array({ "--browser" }));
    // The tool server gets the unchanged id, the port set above and the same token that the hub
    // knows.
    EXPECT_EQ(json_compact(server["env"]),
        R"({"BRAMBLETIDE_TAB":"s/1","BRAMBLETIDE_BROWSER":"127.0.0.1:4321","BRAMBLETIDE_BROWSER_TOKEN":")" + token + R"("})");
    struct stat st;
    ASSERT_EQ(::stat(mcp.c_str(), &st), 0);
    // The file holds the token, so only its owner may read it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(error_of(session_input(*f.state->sessions, "s/1", "done\n")), "");
    // The files are checked straight after this event, so the cleanup has to be finished before
    // the event is sent.
    ASSERT_TRUE(f.events.wait("pty-exit"));
    EXPECT_FALSE(fs::exists(runs_on)) << "the end removes the runs-on settings";
    EXPECT_FALSE(fs::exists(mcp)) << "the end removes the tool configuration with its token";
    EXPECT_TRUE(f.state->browser_hub->tokens().empty());

    // A second start of the same id gets a token of its own, forgotten at its end too.
    ASSERT_EQ(error_of(f.start("s/1", { "--", "again" })), "");
    {
        auto tokens = f.state->browser_hub->tokens();
        ASSERT_EQ(tokens.size(), 1u);
        EXPECT_NE(tokens.begin()->first, token);
        // An earlier console's end never takes a newer console's token.
        EXPECT_FALSE(f.state->browser_hub->session_unbind("s/1", token));
        EXPECT_EQ(f.state->browser_hub->tokens(), tokens);
    }
    EXPECT_TRUE(fs::exists(mcp));
    EXPECT_EQ(error_of(session_input(*f.state->sessions, "s/1", "done\n")), "");
    // The first exit is still in the list, so only the second one shows that this console has
    // ended.
    ASSERT_TRUE(f.events.wait("pty-exit", 10s, 2)) << "the second console ends before the fixture goes";
    EXPECT_FALSE(fs::exists(mcp));
    EXPECT_TRUE(f.state->browser_hub->tokens().empty());

    struct Case { RunsOn runs_on; std::string sentence; };
    // The third field is empty, yet the sentences say Box and Open, so the names come from
    // models.json. An unknown entry has no name to show and is called by its id.
    Case const cases[] = {
        { { "gone", "big", "" }, "The model entry gone is not in Settings, Models any more." },
        { { "e1", "huge", "" }, "Box does not list huge." },
        { { "oa", "m", "" }, "Open answers in the OpenAI format: Claude Code needs the Anthropic one. A gateway such as LiteLLM gives it." },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.sentence);
        EXPECT_EQ(error_of(f.start("refused", { "--", "x" }, c.runs_on)), c.sentence);
        // A refusal must come before the settings file is written and before the phone gateway
        // learns of the console.
        EXPECT_FALSE(fs::exists(runs_on_path(f.data, "refused")));
        EXPECT_FALSE(phone_copy(*f.state->phone->gateway, "refused"));
    }
    auto keyed = f.start("refused", { "--", "x" }, RunsOn { "k", "m", "" });
    // Only the start is compared, because the reason in the brackets is not fixed here.
    EXPECT_TRUE(error_of(keyed).starts_with("The key of Keyed could not be read (")) << error_of(keyed);
}

// Takes the token table, the tool configuration and the phone's copy before a second start of the
// same id, and expects all three unchanged after it. A start that prepared these first and checked
// afterwards would break the running console.
TEST(ConsoleStart, RunningIdIsRefusedBeforeAnythingIsTouched)
{
    Fixture f("stty -echo; read line\n");
    f.state->bridge_port_set(4321);
    ASSERT_EQ(error_of(f.start("busy", { "--", "x" })), "");
    // Once the record exists the first console is surely running, so the second start meets a live
    // one.
    ASSERT_FALSE(f.recorded().empty());
    // This text works as a marker: a copy created anew for the second start would not hold it. The
    // script prints nothing itself, so the output can be compared exactly.
    phone_session_output(*f.state->phone->gateway, "busy", "kept on the phone");
    std::map<std::string, std::string> tokens;
    {
        tokens = f.state->browser_hub->tokens();
    }
    auto mcp = f.data / "browser" / "mcp" / "busy.json";
    auto mcp_text = read_text(mcp);

    EXPECT_EQ(error_of(f.start("busy", { "--", "y" })), "session busy is already running");
    {
        EXPECT_EQ(f.state->browser_hub->tokens(), tokens);
    }
    EXPECT_EQ(read_text(mcp), mcp_text);
    auto phone = phone_copy(*f.state->phone->gateway, "busy");
    ASSERT_TRUE(phone);
    EXPECT_EQ(phone->output, "kept on the phone");

    // The failed start must not have cut the way to the running console, which still takes input
    // and ends on it.
    EXPECT_EQ(error_of(session_input(*f.state->sessions, "busy", "bye\n")), "");
    ASSERT_TRUE(f.events.wait("pty-exit"));
}

TEST(ConsoleStart, OverlongIdIsRefusedBeforeAnythingStarts)
{
    Fixture f;
    f.state->bridge_port_set(4321);
    // The limit itself is allowed and one character more is not. The bridge port is set so that a
    // start that got too far would leave a token and a configuration folder.
    EXPECT_EQ(error_of(f.start(std::string(CONSOLE_ID_LIMIT + 1, 'i'), { "--", "x" })), CONSOLE_ID_TOO_LONG);
    EXPECT_TRUE(f.state->browser_hub->tokens().empty());
    EXPECT_FALSE(fs::exists(f.data / "browser" / "mcp"));
    EXPECT_FALSE(fs::exists(f.record));
    // The longest id allowed starts.
    auto longest = std::string(CONSOLE_ID_LIMIT, 'i');
    ASSERT_EQ(error_of(f.start(longest, { "--", "x" })), "");
    // Waiting for the end keeps the console from outliving the fixture's folder.
    EXPECT_TRUE(f.events.wait("pty-exit"));
}

TEST(ConsoleStart, ClaudeMissing)
{
    Fixture f;
    // Replaces the fixture's PATH with a folder that does not exist. Declared later, it is undone
    // first, so the two values are restored in the right order.
    ScopedEnv path("PATH", (f.dir / "nothing").c_str());
    EXPECT_EQ(error_of(f.start("x", {})), "claude CLI not found on PATH (expected ~/.local/bin/claude)");
}

// Calls the end of a console directly on a hand-made state, so the result does not depend on when
// a process ends.
TEST(ConsoleEnd, ReleasesWorkersAndReportsLast)
{
    TempDir dir;
    AppState state;
    state.data_dir = dir.path();
    state.outbox = std::make_shared<Outbox>();
    state.outbox->push("w", "a");
    // This piece belongs to another console but counts too: the expected seq of 2 is the end of
    // the shared outbox, not of what w wrote.
    state.outbox->push("x", "b");
    state.workers = std::make_shared<WorkersState>();
    state.workers->allowed = { "w", "other" };
    // Only r1 and r2 should be stopped: r3 belongs to w but is of the kind ask, and r4 belongs to
    // another tab.
    for (auto [id, tab, kind] : { std::tuple { "r1", "w", "agent" }, { "r2", "w", "agent" }, { "r3", "w", "ask" }, { "r4", "other", "agent" } }) {
        WorkerRun run;
        run.id = id;
        run.tab = tab;
        run.kind = kind;
        run.status = "running";
        state.workers->runs.emplace(id, run);
    }
    state.phone = std::make_shared<PhoneService>();
    // The phone copy and the settings file are created here only so that their removal can be
    // seen.
    phone_session_put(*state.phone->gateway, "w", 80, 24, true);
    write_text(runs_on_path(dir.path(), "w"), "{}");

    auto events_owner = std::make_shared<Events>();
    auto& events = *events_owner;
    session_exit(events.emitter(), SessionEnd::of(state), "w", std::nullopt);
    // A limit of 0 works because the event is sent before session_exit returns. The missing exit
    // code becomes null in it.
    auto exit = events.wait("pty-exit", 0ms);
    ASSERT_TRUE(exit);
    EXPECT_EQ(json_compact(*exit), R"({"id":"w","code":null,"seq":2})");
    std::vector<std::string> statuses;
    for (auto const& [id, run] : state.workers->runs)
        statuses.push_back(run.status);
    EXPECT_EQ(statuses, (std::vector<std::string> { "stopped", "stopped", "running", "running" }));
    // Only the tab that ended loses its permission.
    EXPECT_EQ(state.workers->allowed, (std::set<std::string> { "other" }));
    EXPECT_FALSE(fs::exists(runs_on_path(dir.path(), "w")));
    EXPECT_FALSE(phone_copy(*state.phone->gateway, "w"));
}
