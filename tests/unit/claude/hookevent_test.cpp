// The hook-event handler's own decisions (session key, edit path, log line, page form) and its
// fan-out: the edits thread per session, the wait for an edit tool's PreToolUse, the usage
// refresh on Stop and the phone asks.

#include "claude/hookevent.h"
#include "claude/hook.h"
#include "claude/hook_lean.h"
#include "claude/paths.h"
#include "test_env.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <map>
#include <thread>

using namespace std::chrono_literals;

// The session key is bt_tab when that is a non-empty string, else session_id when that is a
// string, else empty. The edit path exists only for Edit, Write, MultiEdit and NotebookEdit,
// matched with exact case.
TEST(HookEvent, SessionKeyAndEditPath)
{
    struct Case {
        char const* event;
        char const* key;
        char const* edit_path; // nullptr: none
    };
    // A relative path is joined to cwd, so "src/a.txt" under "/p" gives "/p/src/a.txt"; an
    // absolute path stays as it is, and without a cwd the relative one is returned unchanged. In
    // the MultiEdit row file_path is a number and is passed over, so notebook_path supplies
    // "/p/x". A tool_input that is not an object gives no path.
    static Case const cases[] = {
        { R"({"bt_tab":"tab","session_id":"s"})", "tab", nullptr },
        { R"({"bt_tab":"","session_id":"s"})", "s", nullptr },
        { R"({"bt_tab":5,"session_id":"s"})", "s", nullptr },
        { R"({"session_id":7})", "", nullptr },
        { R"([1,2])", "", nullptr },
        { R"({"tool_name":"Edit","cwd":"/p","tool_input":{"file_path":"src/a.txt"}})", "", "/p/src/a.txt" },
        { R"({"tool_name":"Write","cwd":"/p","tool_input":{"file_path":"/abs/b"}})", "", "/abs/b" },
        { R"({"tool_name":"NotebookEdit","tool_input":{"notebook_path":"n.ipynb"}})", "", "n.ipynb" },
        { R"({"tool_name":"MultiEdit","cwd":"/p","tool_input":{"file_path":3,"notebook_path":"x"}})", "", "/p/x" },
        { R"({"tool_name":"Read","cwd":"/p","tool_input":{"file_path":"a"}})", "", nullptr },
        { R"({"tool_name":"edit","cwd":"/p","tool_input":{"file_path":"a"}})", "", nullptr },
        { R"({"tool_name":"Edit","cwd":"/p","tool_input":"a"})", "", nullptr },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.event);
        auto event = *json_parse(c.event);
        EXPECT_EQ(hook_session_key(event), c.key);
        auto path = hook_edit_path(event);
        EXPECT_EQ(path.has_value(), c.edit_path != nullptr);
        // The EXPECT above does not stop the test, so both sides are checked again before either
        // is dereferenced.
        if (path && c.edit_path) {
            EXPECT_EQ(*path, c.edit_path);
        }
    }
}

TEST(HookEvent, LogLine)
{
    std::string long_message(500, 'm');
    struct Case {
        Json event;
        std::string line;
    };
    // The name is padded to 16 columns but never cut, so the 24 letters in the third row push the
    // rest along. The key is cut to 8 characters, not bytes, which the row of nine two-byte
    // letters shows. "(external)" marks an event that has a session_id but no bt_tab. Optional
    // fields appear in a fixed order, message after notification_type whatever the input order,
    // and are left out when empty or not a string, while cwd= is printed even without a value.
    Case const cases[] = {
        { { { "hook_event_name", "Stop" }, { "bt_tab", "0123456789abcdef" }, { "cwd", "/w" } },
            "hook  Stop             01234567 cwd=/w" },
        { { { "hook_event_name", "PreToolUse" }, { "session_id", "sess-1234567" }, { "cwd", "/w" },
              { "tool_name", "Bash" }, { "reason", "" }, { "source", 5 } },
            "hook  PreToolUse       sess-123 (external) cwd=/w tool_name=Bash" },
        { { { "hook_event_name", "AVeryLongEventNameIndeed" }, { "bt_tab", "t" }, { "message", long_message },
              { "notification_type", "idle" } },
            "hook  AVeryLongEventNameIndeed t cwd= notification_type=idle message=" + std::string(120, 'm') },
        { { { "hook_event_name", "SessionStart" }, { "bt_tab", "ééééééééé" }, { "source", "startup" } },
            "hook  SessionStart     éééééééé cwd= source=startup" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(hook_log_line(c.event), c.line);
    }
}

TEST(HookEvent, PageFormKeepsOnlyTheTaskIdAndCutsStrings)
{
    std::string long_text;
    for (int i = 0; i < 300; ++i)
        long_text += "é"; // 600 bytes
    // Here tool_response stands in the middle and "after" comes last, so the check on the last key
    // can tell a field put back at the end from one left in its place.
    Json event = { { "hook_event_name", "PostToolUse" }, { "tool_response", { { "backgroundTaskId", "bg1" }, { "stdout", "x" } } },
        { "tool_input", { { "content", long_text }, { "list", { long_text, 3 } } } }, { "after", 1 } };
    auto page = hook_page_event(event);
    EXPECT_EQ(page["tool_response"], (Json { { "backgroundTaskId", "bg1" } }));
    EXPECT_EQ(page.items().begin().key(), "hook_event_name");
    EXPECT_EQ((--page.end()).key(), "tool_response"); // put back at the end
    // The limit counts bytes: 400 of the 600 remain, which is 200 whole two-byte letters.
    EXPECT_EQ(page["tool_input"]["content"].get<std::string>().size(), 400u);
    // Clipping goes down through objects and arrays, so a long string inside a list is cut as
    // well.
    EXPECT_EQ(page["tool_input"]["list"][0].get<std::string>().size(), 400u);

    Json no_task = { { "tool_response", { { "stdout", "x" } } } };
    // Without a task id the whole tool_response is dropped instead of leaving an empty object
    // behind.
    EXPECT_FALSE(hook_page_event(no_task).contains("tool_response"));
    Json string_task = { { "tool_response", { { "backgroundTaskId", 4 } } } };
    // An id that is not a string counts as no id.
    EXPECT_FALSE(hook_page_event(string_task).contains("tool_response"));

    // A cut never splits a character: 399 ASCII bytes then a two-byte character gives 399.
    Json edge = std::string(399, 'a') + "é";
    // Clips in place, and works on a bare string as well as on a container.
    json_clip_strings(edge);
    EXPECT_EQ(edge.get<std::string>().size(), 399u);
}

namespace {

// An edits thread stand-in: records what it got per session and can be made slow.
struct FakeEdits {
    // Guards seen, and is also held while ended goes up, so that a waiter on cv cannot miss either
    // change.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<int, std::string>> seen; // (thread number, "tab:event name")
    // Counts the threads started; the value after the increment also serves as that thread's
    // number in seen.
    std::atomic<int> threads { 0 };
    std::atomic<int> ended { 0 };
    // Atomic because tests change it while an edits thread is running. Each thread reads it anew
    // for each message, so a change does not shorten a sleep already begun.
    std::atomic<int> delay_ms { 0 };
    // Like the real thread, a thread that gets nothing for this long ends by itself.
    std::chrono::milliseconds idle_end { std::chrono::minutes(10) };

    // The returned function keeps a pointer to this object, so the object must outlive every
    // thread started from it. Tests with running threads therefore call finish before they return.
    std::function<void(EditsReceiver)> body()
    {
        return [this](EditsReceiver receiver) {
            int number = ++threads;
            // The loop ends when no message comes within idle_end, or when the sender is gone and
            // the queue has been worked off.
            while (auto message = receiver.recv_unless_idle(idle_end)) {
                // Sleeps before taking the lock, so a slow thread does not keep the test from
                // reading seen.
                std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms.load()));
                {
                    std::lock_guard lock(mutex);
                    seen.emplace_back(number, message->event.raw.value("bt_tab", "") + ":" + message->event.raw.value("hook_event_name", ""));
                }
                cv.notify_all();
                // Only some messages carry a reply. It is signalled after the event is recorded,
                // so a handler released by it can count on the entry being in seen.
                if (message->reply)
                    message->reply->signal();
            }
            // Told under the lock: once a waiter sees the count, this thread no longer touches
            // the object, which the test may then destroy.
            std::lock_guard lock(mutex);
            ++ended;
            cv.notify_all();
        };
    }

    // Runs the condition with mutex held, so a condition may read seen directly but must not lock
    // the mutex itself. Returns false if it still does not hold after five seconds.
    bool wait_for(std::function<bool()> done)
    {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 5s, done);
    }

    // Lets every edits thread run out before this object goes.
    void finish(HookContext& context)
    {
        {
            // Dropping the senders closes the queues, which ends the threads' loops once they have
            // handled what is waiting. This lock is released before the wait below starts.
            std::lock_guard lock(context.edits_mutex);
            context.edits_senders.clear();
        }
        std::unique_lock lock(mutex);
        // Waits until as many threads have ended as were started. The ten seconds leave time for a
        // delayed thread to finish its last sleep.
        cv.wait_for(lock, 10s, [&] { return ended == threads; });
    }
};

// Builds the JSON body that hook_process takes. A key in extra replaces a standard one of the same
// name.
std::string event(char const* name, char const* tab, Json extra = Json::object())
{
    Json e = { { "hook_event_name", name }, { "bt_tab", tab }, { "cwd", "/p" } };
    for (auto& [k, v] : extra.items())
        e[k] = v;
    return json_compact(e);
}

}

TEST(HookEvent, EditsThreadPerSessionEndsAtSessionEnd)
{
    FakeEdits edits;
    HookContext context;
    context.edits_thread = edits.body();
    std::vector<std::string> emitted;
    std::mutex emitted_mutex;
    // The test passes its own emitter to record what would be sent to the page: the channel name
    // and the event's name, joined by a colon.
    context.emitter = EventEmitter([&](std::string const& name, Json const& payload) {
        std::lock_guard lock(emitted_mutex);
        emitted.push_back(name + ":" + payload.value("hook_event_name", ""));
    });

    EXPECT_EQ(hook_process(event("UserPromptSubmit", "a"), context), 204);
    EXPECT_EQ(hook_process(event("Stop", "a"), context), 204);
    EXPECT_EQ(hook_process(event("UserPromptSubmit", "b"), context), 204);
    EXPECT_EQ(hook_process(event("SessionEnd", "a"), context), 204);
    // Four, because SessionEnd is itself delivered to the edits thread and does not merely close
    // its queue.
    ASSERT_TRUE(edits.wait_for([&] { return edits.seen.size() == 4; }));
    // Exactly one: the thread of session b must keep running when a ends.
    EXPECT_TRUE(edits.wait_for([&] { return edits.ended == 1; })) << "session a's thread ends after its queue";
    {
        std::lock_guard lock(context.edits_mutex);
        // SessionEnd takes the sender out of the map, and that lets the thread end after its last
        // message.
        EXPECT_EQ(context.edits_senders.count("a"), 0u);
        EXPECT_EQ(context.edits_senders.count("b"), 1u);
    }
    // The next event of a starts a new thread.
    EXPECT_EQ(hook_process(event("SessionStart", "a"), context), 204);
    ASSERT_TRUE(edits.wait_for([&] { return edits.seen.size() == 5; }));
    // One for a, one for b, and a second one for a after its session had ended.
    EXPECT_EQ(edits.threads, 3);
    {
        std::lock_guard lock(edits.mutex);
        // The order is fixed only within one thread. Events of a and b may interleave in seen, so
        // they are grouped by thread number first.
        std::map<int, std::vector<std::string>> by_thread;
        for (auto const& [thread, what] : edits.seen)
            by_thread[thread].push_back(what);
        std::vector<std::vector<std::string>> threads;
        for (auto& [thread, list] : by_thread)
            threads.push_back(list);
        // Which thread gets which number depends on scheduling, so the lists are sorted by
        // content: "a:SessionStart" comes before "a:UserPromptSubmit", and both before b's.
        std::sort(threads.begin(), threads.end());
        std::vector<std::vector<std::string>> expected = {
            { "a:SessionStart" },
            { "a:UserPromptSubmit", "a:Stop", "a:SessionEnd" },
            { "b:UserPromptSubmit" },
        };
        EXPECT_EQ(threads, expected);
        // One emit for each of the five hook_process calls, SessionEnd included.
        EXPECT_EQ(emitted.size(), 5u);
    }
    edits.finish(context);
    EXPECT_EQ(emitted[0], "hook-event:UserPromptSubmit");
}

TEST(HookEvent, EditToolPreToolUseWaitsForTheEditsThreadAtMost400ms)
{
    FakeEdits edits;
    HookContext context;
    context.edits_thread = edits.body();
    // The two inputs differ only in the tool name, so a difference in waiting can come only from
    // that.
    Json write_input = { { "tool_input", { { "file_path", "a.txt" } } }, { "tool_name", "Write" } };
    Json read_input = { { "tool_input", { { "file_path", "a.txt" } } }, { "tool_name", "Read" } };

    // Handled before the answer: the edits thread has seen the event when hook_process returns.
    edits.delay_ms = 50;
    // The 50 ms delay fits well inside the wait, so the reply arrives before hook_process returns.
    hook_process(event("PreToolUse", "w", write_input), context);
    {
        std::lock_guard lock(edits.mutex);
        ASSERT_EQ(edits.seen.size(), 1u);
    }
    // Not an edit tool: no wait, however slow the edits thread is.
    edits.delay_ms = 1500;
    // Timed with the steady clock, which does not jump when the system time is set.
    auto start = std::chrono::steady_clock::now();
    hook_process(event("PreToolUse", "w", read_input), context);
    // 300 ms is far below the thread's 1500 ms delay, so a handler that waited for the thread
    // would fail here, as would one that used up its 400 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms);

    // A thread that is too slow: the handler goes on after about 400 ms.
    start = std::chrono::steady_clock::now();
    // The same session uses the same queue, and its thread is still busy with the Read event. The
    // Write cannot be answered in time, so the handler has to give up by itself.
    hook_process(event("PreToolUse", "w", write_input), context);
    auto took = std::chrono::steady_clock::now() - start;
    // Allows a little slack below 400 ms for timer rounding. The upper bound stays below 1500 ms,
    // so a handler that waited for the slow thread cannot pass.
    EXPECT_GE(took, 390ms);
    EXPECT_LT(took, 1200ms);
    // Set before the queued Write is picked up, so that one is handled at once and finish waits
    // only for the sleep already running.
    edits.delay_ms = 0;
    edits.finish(context);
}

TEST(HookEvent, AnEventForAnEndedEditsThreadGoesToAFreshOne)
{
    // Threads that ended while idle, or at once, leave no event unhandled: the next event of the
    // session starts a fresh thread and reaches it.
    FakeEdits edits;
    // Set before the first event, because the field is not atomic and the edits thread reads it.
    edits.idle_end = 20ms;
    HookContext context;
    context.edits_thread = edits.body();
    hook_process(event("UserPromptSubmit", "x"), context);
    // The thread has left its loop by now while the session has had no SessionEnd, which is the
    // state the next event must cope with.
    ASSERT_TRUE(edits.wait_for([&] { return edits.ended == 1; })) << "an idle thread ends by itself";
    hook_process(event("PreToolUse", "x"), context);
    hook_process(event("Stop", "x"), context);
    ASSERT_TRUE(edits.wait_for([&] { return edits.seen.size() == 3; }));
    {
        std::lock_guard lock(edits.mutex);
        std::vector<std::string> got;
        for (auto const& [thread, what] : edits.seen)
            got.push_back(what);
        // The order holds across threads too: if the second thread also idles out between two
        // events, the later event still comes after the earlier one.
        EXPECT_EQ(got, (std::vector<std::string> { "x:UserPromptSubmit", "x:PreToolUse", "x:Stop" }));
        EXPECT_EQ(edits.seen.front().first, 1);
        // At least 2, not exactly 2, because a pause of more than 20 ms between the last two
        // events may bring in a third thread.
        EXPECT_GE(edits.seen.back().first, 2);
    }
    edits.finish(context);

    HookContext broken;
    std::atomic<int> starts { 0 };
    // A thread that ends at once, dropping its receiver before it counts itself.
    broken.edits_thread = [&](EditsReceiver receiver) {
        { EditsReceiver gone = std::move(receiver); }
        ++starts;
    };
    hook_process(event("UserPromptSubmit", "y"), broken);
    // Polls for at most 400 times 5 ms, about two seconds, so a thread that never starts fails the
    // check below instead of hanging the test.
    for (int i = 0; i < 400 && starts == 0; ++i)
        std::this_thread::sleep_for(5ms);
    // starts goes up only after the receiver is destroyed, so once the loop above has seen it,
    // this event meets a queue that nobody reads any more and has to bring up another thread.
    hook_process(event("Stop", "y"), broken);
    for (int i = 0; i < 400 && starts < 2; ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_GE(starts, 2) << "the refused event started a fresh thread";
}

TEST(HookEvent, StopRefreshesUsageForTranscriptsInsideTheProjectsFolderOnly)
{
    TempDir home;
    // The projects folder is looked up under HOME, so the variable must point at the temporary
    // tree before the first event is processed.
    ScopedEnv env("HOME", home.path().c_str());
    auto projects = home / ".claude/projects";
    write_text(projects / "p/s.jsonl", "{}\n");
    write_text(home / "outside/s.jsonl", "{}\n");
    // A link inside the projects folder that leads out of it: its path looks right until the link
    // is resolved.
    std::filesystem::create_directory_symlink(home / "outside", projects / "link");

    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> scans;
    HookContext context;
    // Records the path relative to home, so the expected texts do not depend on the temporary
    // directory's name.
    context.usage_scan_one = [&](std::filesystem::path const& p) {
        std::lock_guard lock(mutex);
        scans.push_back("one:" + p.lexically_relative(home.path()).string());
        cv.notify_all();
    };
    context.usage_scan_all = [&] {
        std::lock_guard lock(mutex);
        scans.push_back("all");
        cv.notify_all();
    };
    struct Case {
        std::string transcript;
        std::string scan;
    };
    // In the second row the path climbs from projects/p through projects and .claude to home and
    // then enters outside, although its text begins with the projects folder. The files behind the
    // refused paths exist, so they are turned down for their place and not for being absent. A
    // transcript that is not accepted leads to a full scan, so usage is refreshed either way.
    Case const cases[] = {
        { (projects / "p/s.jsonl").string(), "one:.claude/projects/p/s.jsonl" },
        { (projects / "p/../../../outside/s.jsonl").string(), "all" },
        { (projects / "link/s.jsonl").string(), "all" },
        { (home / "outside/s.jsonl").string(), "all" },
        { "", "all" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.transcript);
        {
            std::lock_guard lock(mutex);
            // Emptied before each event, so that the wait below cannot be satisfied by the scan of
            // the previous row.
            scans.clear();
        }
        hook_process(json_compact(Json { { "hook_event_name", "Stop" }, { "transcript_path", c.transcript } }), context);
        std::unique_lock lock(mutex);
        // Waits because the scan may be reported after hook_process has returned.
        ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return !scans.empty(); }));
        EXPECT_EQ(scans[0], c.scan);
    }
    // Other events refresh nothing.
    {
        std::lock_guard lock(mutex);
        scans.clear();
    }
    hook_process(R"({"hook_event_name":"UserPromptSubmit"})", context);
    // Something that should not happen cannot be waited for, so a stray scan gets 50 ms to show
    // up.
    std::this_thread::sleep_for(50ms);
    std::lock_guard lock(mutex);
    EXPECT_TRUE(scans.empty());
}

TEST(HookEvent, PhoneAsksSeeEveryEventWithItsKey)
{
    // Joins the four arguments with bars, so a swapped or missing one shows in a single string
    // comparison.
    struct Asks : HookAsks {
        std::vector<std::string> calls;
        void hook_event(std::string const& tab, std::string const& name, std::string const& tool, std::string const& id) override
        {
            calls.push_back(tab + "|" + name + "|" + tool + "|" + id);
        }
    };
    auto asks = std::make_shared<Asks>();
    HookContext context;
    context.asks = asks;
    hook_process(R"({"hook_event_name":"PostToolUse","session_id":"s1","tool_name":"Bash","tool_use_id":"tu1"})", context);
    // A body that is not JSON is answered with 400 and must not reach the asks, which is why the
    // list below still has one call.
    EXPECT_EQ(hook_process("not json", context), 400);
    // The event has no bt_tab, so the first part is its session_id: the asks get the same key as
    // the rest of the handler.
    EXPECT_EQ(asks->calls, (std::vector<std::string> { "s1|PostToolUse|Bash|tu1" }));
}

TEST(HookCommand, EventBodyAndEndpointFile)
{
    // The body is written anew: the surrounding blanks go, and the tab is added after the existing
    // keys.
    EXPECT_EQ(hook_event_body(R"( {"a":1} )", "t"), R"({"a":1,"bt_tab":"t"})");
    EXPECT_EQ(hook_event_body("", std::nullopt), "{}");
    // Valid JSON that is not an object has no place for a tab and passes through unchanged.
    EXPECT_EQ(hook_event_body("\"text\"", "t"), "\"text\"");

    Endpoint e { 8080, "abc", 42 };
    auto text = endpoint_text(e);
    // Pins the file's exact form: two-space indent, the keys in the order port, token, pid, and no
    // newline at the end.
    EXPECT_EQ(text, "{\n  \"port\": 8080,\n  \"token\": \"abc\",\n  \"pid\": 42\n}");
    auto back = endpoint_parse(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->port, 8080);
    EXPECT_EQ(back->token, "abc");
    EXPECT_EQ(back->pid, 42u);
    struct Case {
        char const* text;
        bool usable;
    };
    // The port must be a whole number from 0 to 65535 and the pid one from 0 to 4294967295, the
    // largest 32-bit value; one more than either is refused, and so are a fraction and a number in
    // quotes. A repeated key is refused at the top level but ignored inside an unknown nested
    // object. Blanks may follow the object, a second value may not.
    static Case const cases[] = {
        { R"({"port":0,"token":"","pid":0})", true },
        { R"({"port":65535,"token":"t","pid":4294967295})", true },
        { R"({"port":65536,"token":"t","pid":1})", false },
        { R"({"port":-1,"token":"t","pid":1})", false },
        { R"({"port":1.5,"token":"t","pid":1})", false },
        { R"({"port":1,"token":"t","pid":4294967296})", false },
        { R"({"port":"1","token":"t","pid":1})", false },
        { R"({"port":1,"token":"t","pid":1,"nested":{"port":2,"port":3}})", true },
        { R"({"port":1,"token":"t","pid":1,"token":"u"})", false },
        { R"({"port":1,"token":"t","pid":1}  )", true },
        { R"({"port":1,"token":"t","pid":1}{})", false },
        { R"([{"port":1,"token":"t","pid":1}])", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(endpoint_parse(c.text).has_value(), c.usable);
    }
}

TEST(HookCommand, EndpointPathFollowsTheVariable)
{
    {
        ScopedEnv env("BRAMBLETIDE_ENDPOINT_FILE", "");
        EXPECT_EQ(endpoint_path(), std::filesystem::path(""));
    }
    {
        // A relative value is used as it stands and is not joined to the data folder.
        ScopedEnv env("BRAMBLETIDE_ENDPOINT_FILE", "rel/ep.json");
        EXPECT_EQ(endpoint_path(), std::filesystem::path("rel/ep.json"));
    }
    {
        // The byte 0xff cannot occur in UTF-8, so this value is passed over and the path falls
        // back to endpoint.json in the data folder.
        ScopedEnv env("BRAMBLETIDE_ENDPOINT_FILE", "\xff.json");
        ScopedEnv data("BRAMBLETIDE_DATA_DIR", "/data/here");
        EXPECT_EQ(endpoint_path(), std::filesystem::path("/data/here/endpoint.json"));
    }
}

// Text nested far deeper than any event counts as not JSON on both ends of the hook road:
// copying, cutting or writing such a value would recurse once per level.
TEST(HookEvent, DeepJsonIsNotJson)
{
    // The brackets balance, so the text is well-formed and only its depth of 48,000 can be the
    // reason for refusing it.
    auto deep = "{\"hook_event_name\":\"Stop\",\"x\":" + std::string(48000, '[') + std::string(48000, ']') + "}";
    HookContext context;
    int emitted = 0;
    context.emitter = EventEmitter([&](std::string const&, Json const&) { ++emitted; });
    EXPECT_EQ(hook_process(deep, context), 400);
    EXPECT_EQ(hook_process("{not json", context), 400);
    // Both refused bodies stop before the emitter, so the page hears nothing of them.
    EXPECT_EQ(emitted, 0);
    // Ordinary nesting still passes, which shows that the limit is on depth and not on nested
    // arrays as such.
    EXPECT_EQ(hook_process(R"({"hook_event_name":"Stop","x":[[[]]]})", context), 204);
    EXPECT_EQ(emitted, 1);

    // An unusable body is replaced by an object that holds only the tab, or by an empty one
    // without a tab, so the event's own fields are lost but the output is still valid JSON.
    EXPECT_EQ(hook_event_body(deep, "t"), R"({"bt_tab":"t"})");
    EXPECT_EQ(hook_event_body(deep, std::nullopt), "{}");
    EXPECT_EQ(hook_event_body(std::string(48000, '['), "t"), R"({"bt_tab":"t"})");
    // The three needed fields are correct and come first, so a reader that stopped after finding
    // them would wrongly accept this text.
    auto deep_endpoint = R"({"port":1,"token":"t","pid":1,"x":)" + std::string(48000, '[') + std::string(48000, ']') + "}";
    EXPECT_FALSE(endpoint_parse(deep_endpoint).has_value());
}
