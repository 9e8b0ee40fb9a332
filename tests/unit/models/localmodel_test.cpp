/*
 * Runs the local-model code against a stub llama-server found on PATH and checks when a server is
 * started, shared, kept, stopped or given up. Each test builds a Fixture, which writes a
 * models.json with one local and one remote entry and connects a LocalModels object to a recording
 * emitter and a hand-moved clock. The tests then call ensure, acquire, release, idle rounds and
 * stops, and compare the recorded state events and the process table with what should have
 * happened. Loading and process exit take real time, so those waits are polling loops, while idle
 * time passes only when a test moves the clock.
 */
#include "test_env.h"

#include "base/files.h"
#include "base/text.h"
#include "models/localmodel.h"
#include "models/models.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <atomic>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Binds with port 0 so that the kernel picks an unused port, then reads the choice back with
// getsockname. The socket is closed before returning because the server under test has to bind the
// port itself; nothing reserves it in between.
uint16_t free_port()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Collects the payloads of "local-model" events in arrival order. The emitter captures this object
// by pointer, so it must outlive every copy of the emitter. Ensure runs on several threads in some
// tests, hence the mutex around each access to the list.
struct Events {
    std::mutex mutex;
    std::vector<Json> seen;
    EventEmitter emitter()
    {
        return EventEmitter([this](std::string const& name, Json const& payload) {
            if (name != "local-model")
                return;
            std::lock_guard lock(mutex);
            seen.push_back(payload);
        });
    }
    std::vector<std::string> states()
    {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (auto const& e : seen)
            out.push_back(e["state"].get<std::string>());
        return out;
    }
};

// A clock the test moves by hand.
struct FakeClock {
    // Seconds since the clock's epoch. It moves only when a test adds to it, and it is atomic
    // because the returned function may be called from another thread.
    std::atomic<int64_t> seconds { 0 };
    SteadyClock fn()
    {
        return [this] { return std::chrono::steady_clock::time_point(std::chrono::seconds(seconds.load())); };
    }
};

// A local entry on a free port whose model file exists; the stand-in server is on PATH.
struct Fixture {
    // Member order matters here: the port is chosen before the constructor body writes it into
    // models.json, and the events and clock are declared before the LocalModels object, so they
    // are still alive when that object is destroyed.
    TempDir dir;
    uint16_t port { free_port() };
    ScopedEnv path { "PATH", (test_source_dir().string() + "/tests/stubs/llama:/usr/bin:/bin").c_str() };
    ScopedEnv load { "LLAMA_STUB_LOAD_MS", "200" };
    ScopedEnv record { "LLAMA_STUB_RECORD", nullptr };
    Events events;
    FakeClock clock;
    std::shared_ptr<LocalModels> lm;

    Fixture()
    {
        write_text(dir / "m" / "tiny.Q4_K_M.gguf", "GGUF");
        std::string text = R"({"entries":[{"id":"loc","name":"Loc","address":"http://127.0.0.1:)" + std::to_string(port)
            + R"(","models":[{"id":"tiny"}],"local":{"file":")" + (dir / "m" / "tiny.Q4_K_M.gguf").string() + R"(","port":)"
            + std::to_string(port) + R"(,"context":8192,"template":""}},{"id":"remote","name":"R","address":"https://x.example","models":[{"id":"a"}]}]})";
        write_text(dir / "models.json", text);
        lm = std::make_shared<LocalModels>(dir.path(), events.emitter(), clock.fn());
        lm->load_limit = 20s;
        lm->start_poll = 50ms;
    }
    ~Fixture()
    {
        // Runs before any member is destroyed, so a server that a failed assertion left running is
        // ended while its directory, environment and event list still exist.
        local_models_stop_all(*lm);
    }
    // Gives the process id the table holds for "loc", or nothing when the table has no such entry.
    // This is the keeper's id, not the server's.
    std::optional<int> pid()
    {
        std::lock_guard lock(lm->servers_mutex);
        auto it = lm->servers.find("loc");
        return it == lm->servers.end() ? std::nullopt : it->second.pid;
    }
    // The server process itself, below the keeper the table holds: the one to end when a test
    // plays a server that ends by itself.
    std::optional<int> server_process()
    {
        auto keeper = pid();
        if (!keeper)
            return std::nullopt;
        // Linux lists a thread's children here as ids separated by spaces. The main thread's id
        // equals the process id, which is why the keeper's id appears twice. atoi stops at the
        // first space, so "4321 " gives 4321.
        auto text = read_text(fmt::format("/proc/{}/task/{}/children", *keeper, *keeper));
        return text.empty() ? std::nullopt : std::optional<int>(std::atoi(text.c_str()));
    }
};

}

TEST(LocalModels, EnsureStartsOnceAndReuses)
{
    Fixture f;
    // An entry without a local run succeeds at once and emits nothing, so callers can ensure any
    // entry without checking its type first.
    EXPECT_FALSE(local_model_ensure(*f.lm, "remote").is_error());
    EXPECT_TRUE(f.events.states().empty());
    EXPECT_EQ(local_model_ensure(*f.lm, "gone").error().sentence(), "That model entry is not there any more.");

    // Two callers at once start one server.
    Result<void> a = Error("unset"), b = Error("unset");
    std::thread t1([&] { a = local_model_ensure(*f.lm, "loc"); });
    std::thread t2([&] { b = local_model_ensure(*f.lm, "loc"); });
    t1.join();
    t2.join();
    ASSERT_FALSE(a.is_error()) << a.error().sentence();
    ASSERT_FALSE(b.is_error()) << b.error().sentence();
    // Exactly one pair of events for two callers shows that the second waited for the first start
    // instead of making its own.
    EXPECT_EQ(f.events.states(), (std::vector<std::string> { "starting", "running" }));
    auto first = f.pid();
    ASSERT_TRUE(first);
    EXPECT_FALSE(local_model_ensure(*f.lm, "loc").is_error());
    EXPECT_EQ(f.pid(), first);
    struct stat st {};
    ASSERT_EQ(::stat((f.dir / "local-models" / "loc.log").c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: the log may be read and written
    // by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(LocalModels, IdleStopOnlyWithoutLeases)
{
    Fixture f;
    ASSERT_FALSE(local_model_ensure(*f.lm, "loc").is_error());
    local_model_acquire(*f.lm, "loc", "session-1");
    // An hour is four times the idle limit, so only the lease can be keeping the server here.
    f.clock.seconds += 3600;
    local_models_idle_round(*f.lm);
    EXPECT_TRUE(f.pid());

    local_model_release(*f.lm, "session-1");
    // The hour under the lease does not count as idle. The clock now stands at 4499, which is 899
    // seconds after the release; one more second makes 900, the full 15 minutes, and the next
    // round stops the server.
    f.clock.seconds += 899;
    local_models_idle_round(*f.lm);
    EXPECT_TRUE(f.pid());
    f.clock.seconds += 1;
    local_models_idle_round(*f.lm);
    EXPECT_FALSE(f.pid());
    // Declared after the fixture, so it is released before the fixture's destructor stops the
    // servers. An event emitted then would need this same mutex.
    std::lock_guard lock(f.events.mutex);
    EXPECT_EQ(f.events.seen.back()["why"], "unused for 15 minutes");
}

TEST(LocalModels, LeasesSurviveARestartAndEndsAreNoticed)
{
    Fixture f;
    ASSERT_FALSE(local_model_ensure(*f.lm, "loc").is_error());
    local_model_acquire(*f.lm, "loc", "session-1");
    auto pid = f.pid();
    ASSERT_TRUE(pid);
    ASSERT_TRUE(f.server_process());
    ::kill(*f.server_process(), SIGKILL);
    // The next ensure finds it ended and starts it again, keeping the lease.
    for (int i = 0; i < 200; ++i) {
        // The exit may not be noticed at once, in which case ensure succeeds on the old entry. The
        // loop retries until the table shows a new keeper, for about four seconds of sleep at
        // most.
        ASSERT_FALSE(local_model_ensure(*f.lm, "loc").is_error());
        if (f.pid() != pid)
            break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(f.pid(), pid);
    // No new acquire was made after the restart, so surviving an hour of idle time proves that the
    // first lease carried over.
    f.clock.seconds += 3600;
    local_models_idle_round(*f.lm);
    EXPECT_TRUE(f.pid());

    ASSERT_TRUE(f.server_process());
    ::kill(*f.server_process(), SIGKILL);
    // This time nothing calls ensure: the idle round alone must notice the exit and drop the
    // entry, even though session-1 still holds its lease.
    for (int i = 0; i < 500 && f.pid(); ++i) {
        local_models_idle_round(*f.lm);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(f.pid());
    std::lock_guard lock(f.events.mutex);
    EXPECT_EQ(f.events.seen.back()["why"], "its server ended");
}

TEST(LocalModels, FailuresAndPorts)
{
    {
        Fixture f;
        // Tells the stub to exit with status 3. The expected sentence joins that status with the
        // error line the server printed.
        ScopedEnv fail("LLAMA_STUB_EXIT", "3");
        auto r = local_model_ensure(*f.lm, "loc");
        ASSERT_TRUE(r.is_error());
        EXPECT_EQ(r.error().sentence(), "llama-server ended (exit status: 3): error: failed to load model (stand-in told to fail)");
        EXPECT_EQ(f.events.states(), (std::vector<std::string> { "starting", "failed" }));
        EXPECT_FALSE(f.pid());
    }
    {
        // A server on the port that serves another file is not taken for ours.
        Fixture other;
        // Declared second, so it is torn down first and its environment values are put back before
        // those of the other fixture.
        Fixture f;
        auto text = read_text(other.dir / "models.json");
        ASSERT_FALSE(local_model_ensure(*other.lm, "loc").is_error());
        auto mine = read_text(f.dir / "models.json");
        // Replaces the port in both the address and the local run. Both fixtures now name one port
        // but different model files, as each file lies in its own directory.
        write_text(f.dir / "models.json", replace_all(mine, std::to_string(f.port), std::to_string(other.port)));
        auto r = local_model_ensure(*f.lm, "loc");
        ASSERT_TRUE(r.is_error());
        EXPECT_EQ(r.error().sentence(), "Port " + std::to_string(other.port) + " is taken by another program. Choose another port for Loc in Settings, Models.");
        (void)text;
    }
    {
        Fixture f;
        ScopedEnv path("PATH", "/nonexistent");
        EXPECT_NE(local_model_ensure(*f.lm, "loc").error().sentence().find("llama-server was not found"), std::string::npos);
    }
}

TEST(LocalModels, TemplateRepairIsRecorded)
{
    Fixture f;
    auto text = read_text(f.dir / "models.json");
    // Without the field the entry holds no decision about its template yet, so ensure has to look
    // at the one the server reports.
    write_text(f.dir / "models.json", replace_all(text, R"(,"template":"")", ""));
    ScopedEnv tpl("LLAMA_STUB_TEMPLATE", "<|im_start|>{{- raise_exception('System message must be at the beginning.') }}");
    ASSERT_FALSE(local_model_ensure(*f.lm, "loc").is_error());
    auto entry = model_entry_find(f.dir.path(), "loc").value();
    ASSERT_TRUE(entry.local->template_);
    EXPECT_EQ(*entry.local->template_, (f.dir / "local-models" / "loc.jinja").string());
    EXPECT_NE(read_text(f.dir / "local-models" / "loc.jinja").find("'<|im_start|>system\\n'"), std::string::npos);
}

TEST(LocalModels, AStopOrQuitEndsAServerThatIsStillLoading)
{
    struct Case {
        char const* what;
        std::function<void(LocalModels&)> stop;
        char const* why;
    };
    Case const cases[] = {
        { "the person's stop", [](LocalModels& lm) { local_model_stop(lm, "loc", "the person stopped it"); }, "the person stopped it" },
        { "quit", [](LocalModels& lm) { local_models_stop_all(lm); }, "Brambletide quit" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        // The stand-in never finishes loading within the test.
        ScopedEnv load("LLAMA_STUB_LOAD_MS", "600000");
        ScopedEnv record("LLAMA_STUB_RECORD", (f.dir / "starts.jsonl").c_str());
        Result<void> ensured = Error("unset");
        std::atomic<bool> returned { false };
        std::thread starter([&] {
            ensured = local_model_ensure(*f.lm, "loc");
            returned = true;
        });
        // Wait until the server process runs.
        std::optional<Json> start;
        for (int i = 0; i < 2000 && !start; ++i) {
            auto text = read_text(f.dir / "starts.jsonl");
            // Parses only once a newline is there, since the file may be read while the stub is
            // still writing its line.
            if (auto nl = text.find('\n'); nl != std::string::npos)
                start = json_parse(std::string_view(text).substr(0, nl));
            else
                std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(start);
        pid_t server = (*start)["pid"].get<pid_t>();
        auto asked = std::chrono::steady_clock::now();
        c.stop(*f.lm);
        // The result is written by the other thread, so it may be read only after this join.
        starter.join();
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
        ASSERT_TRUE(ensured.is_error());
        EXPECT_EQ(ensured.error().sentence(), "The local model was stopped before it was ready.");
        // Signal 0 delivers nothing and only checks that the process exists. A process that has
        // ended but was not yet waited for still counts as existing, so ESRCH shows it was reaped
        // too.
        EXPECT_TRUE(::kill(server, 0) != 0 && errno == ESRCH) << "the server process is gone";
        EXPECT_EQ(f.events.states(), (std::vector<std::string> { "starting", "stopped" }));
        {
            std::lock_guard lock(f.events.mutex);
            EXPECT_EQ(f.events.seen.back()["why"], c.why);
        }
        EXPECT_EQ(f.pid(), std::nullopt);
        // Nothing is left to hold a later start back.
        std::lock_guard lock(f.lm->starting_mutex);
        EXPECT_TRUE(f.lm->starting.empty());
        EXPECT_TRUE(f.lm->stop_asked.empty());
    }
}
