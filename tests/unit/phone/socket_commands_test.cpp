// The gateway's own logic without a network: the request table and its levels, the socket commands against a
// recording host, the live session map and the news channel, the ask store with the shown
// texts and the answers, and the chat view of a transcript.

#include "base/applog.h"
#include "base/json.h"
#include "phone/asks.h"
#include "phone/broadcast.h"
#include "phone/chat.h"
#include "phone/commands.h"
#include "phone/gateway.h"
#include "phone/host.h"
#include "phone/mod.h"
#include "phone/requests.h"
#include "phone/serve.h"
#include "phone/store.h"
#include "test_env.h"

#include <chrono>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <thread>

namespace {

// Polls for about 15 seconds, 1500 rounds of 10 ms, and looks once more after the last sleep. The
// unnamed namespace keeps it apart from helpers of the same name in other test sources.
template<typename F>
bool eventually(F check)
{
    for (int i = 0; i < 1500; ++i) {
        if (check())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return check();
}

// Notes what the gateway asks of the computer instead of doing it, so a test can compare the calls
// and their order. The overridden methods are const, hence the mutable members, and the mutex is
// there because a write can arrive from another thread while the test reads.
class RecordingHost : public PhoneHost {
public:
    explicit RecordingHost(std::shared_ptr<PhoneService> phone)
        : PhoneHost(std::move(phone), EventEmitter())
    {
    }
    mutable std::mutex mutex;
    mutable std::vector<std::pair<std::string, std::string>> writes;
    mutable std::vector<std::string> calls;
    mutable size_t chat_limit { 0 };
    bool write_fails { false };

    Result<void> write(std::string const& session, std::string_view bytes) const override
    {
        if (write_fails)
            return Error("This session is not running on the computer.");
        std::lock_guard lock(mutex);
        writes.emplace_back(session, std::string(bytes));
        return {};
    }
    // Written as columns by rows, as in "fit A 20x120". Without a size the console gets its own
    // size back, noted as "fit A back".
    void fit(std::string const& session, std::optional<std::pair<uint16_t, uint16_t>> size) const override
    {
        std::lock_guard lock(mutex);
        calls.push_back("fit " + session + (size ? " " + std::to_string(size->first) + "x" + std::to_string(size->second) : std::string(" back")));
    }
    void changed() const override
    {
        std::lock_guard lock(mutex);
        calls.push_back("changed");
    }
    void did(std::string const& phone, std::string const& what, Json const& detail) const override
    {
        std::lock_guard lock(mutex);
        calls.push_back("did " + phone + " " + what + " " + detail.dump());
    }
    // Returns an empty chat and keeps the limit, which lets a test see the number after the
    // command has brought it into range.
    PhoneChat chat(std::string const&, size_t limit) const override
    {
        chat_limit = limit;
        return {};
    }
    // Empties the list while returning it, so each check sees only the calls made since the one
    // before.
    std::vector<std::string> take_calls() const
    {
        std::lock_guard lock(mutex);
        return std::exchange(calls, {});
    }
};

// Only the level varies; the id and name stay the same, so repeated calls look like one phone.
Phone phone_at(PhoneLevel level)
{
    Phone p;
    p.id = "a1b2c3d4e5f6";
    p.name = "Pixel";
    p.level = level;
    return p;
}

// Runs socket commands straight against the gateway state. The order of the members matters: host
// and gateway are both initialised from service, and gateway is a reference into it.
struct CommandTest : ::testing::Test {
    TempDir dir;
    std::shared_ptr<PhoneService> service = std::make_shared<PhoneService>();
    std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>(service);
    GatewayState& gateway = *service->gateway;
    // Kept between the calls of one test, so what "open" stores here is still there for the next
    // command.
    PhoneSocketView view;

    void SetUp() override { ASSERT_FALSE(log_open(dir / "logs" / "brambletide.log").is_error()); }
    void TearDown() override { log_close_for_tests(); }

    CommandOutcome run(PhoneLevel level, std::string const& name, Json const& args)
    {
        return phone_command(gateway, host, 7, phone_at(level), name, args, view);
    }
    // Gives an empty string on success, so a single comparison can expect either a given error or
    // none.
    std::string error_of(CommandOutcome const& o) { return o.result.is_error() ? o.result.error().sentence() : std::string(); }
};

}

TEST(PhoneLevels, TheTableAndItsRefusals)
{
    struct Case {
        char const* name;
        PhoneLevel level;
        char const* error;
    };
    char const* const none = "That cannot be done from a phone.";
    char const* const low = "This phone is not allowed to do that. The level is chosen on the computer, in the Phone panel.";
    // Two different refusals: a name outside the table gets the first sentence even at the Full
    // level, and a known name above the phone's level gets the second. Names must match exactly,
    // so "Chat" with a capital, "say " with a space and "run-job" with a hyphen are all unknown.
    Case const cases[] = {
        { "open", PhoneLevel::View, "" }, { "chat", PhoneLevel::View, "" }, { "look", PhoneLevel::View, "" },
        { "say", PhoneLevel::View, low }, { "answer", PhoneLevel::View, low }, { "photo", PhoneLevel::View, low },
        { "say", PhoneLevel::Reply, "" }, { "key", PhoneLevel::Reply, "" }, { "fit", PhoneLevel::Reply, low },
        { "templates", PhoneLevel::Reply, low }, { "commit", PhoneLevel::Full, "" }, { "vorn_new", PhoneLevel::Full, "" },
        { "Chat", PhoneLevel::Full, none }, { "say ", PhoneLevel::Full, none }, { "run-job", PhoneLevel::Full, none },
        { "", PhoneLevel::Full, none },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto checked = phone_level_check(phone_at(c.level), c.name);
        EXPECT_EQ(checked.is_error() ? checked.error().sentence() : "", c.error);
    }
}

TEST(PhoneRequests, EveryRow)
{
    using L = PhoneLevel;
    // Socket requests are carried out by the gateway's own command function, Action requests by a
    // separate action function.
    enum By { Socket, Action };
    struct Want {
        PhoneLevel level;
        By by;
        bool reported;
    };
    // Spelled out by hand and not taken from the table, so that a changed level, side or reported
    // flag has to be changed here on purpose as well.
    std::map<std::string_view, Want> const expected {
        { "say", { L::Reply, Socket, false } }, { "key", { L::Reply, Socket, false } }, { "answer", { L::Reply, Socket, false } },
        { "fit", { L::Full, Socket, false } }, { "unfit", { L::Full, Socket, false } }, { "chat", { L::View, Socket, false } },
        { "open", { L::View, Socket, false } }, { "look", { L::View, Socket, false } }, { "close", { L::View, Socket, false } },
        { "notify", { L::View, Socket, false } }, { "push_on", { L::View, Socket, false } },
        { "push_off", { L::View, Socket, false } }, { "push_key", { L::View, Socket, false } },
        { "sessions", { L::View, Socket, false } },
        { "doc", { L::View, Action, false } }, { "docs", { L::View, Action, false } }, { "doc_image", { L::View, Action, false } },
        { "doc_search", { L::View, Action, false } }, { "repo", { L::View, Action, false } }, { "repos", { L::View, Action, false } },
        { "diff", { L::View, Action, false } }, { "turns", { L::View, Action, false } }, { "turn_diff", { L::View, Action, false } },
        { "jobs", { L::View, Action, false } }, { "job_runs", { L::View, Action, false } }, { "usage", { L::View, Action, false } },
        { "search", { L::View, Action, false } }, { "activity", { L::View, Action, false } },
        { "reminders", { L::View, Action, false } }, { "roadmaps", { L::View, Action, false } },
        { "push_test", { L::View, Action, false } }, { "vorn", { L::View, Action, false } },
        { "photo", { L::Reply, Action, false } }, { "remind", { L::Reply, Action, true } }, { "vorn_do", { L::Reply, Action, true } },
        { "git", { L::Full, Action, true } }, { "end", { L::Full, Action, true } }, { "stage", { L::Full, Action, false } },
        { "start", { L::Full, Action, true } }, { "commit", { L::Full, Action, true } }, { "revert", { L::Full, Action, true } },
        { "places", { L::Full, Action, false } }, { "resume", { L::Full, Action, true } }, { "rename", { L::Full, Action, true } },
        { "restore", { L::Full, Action, true } }, { "run_job", { L::Full, Action, true } },
        { "vorn_new", { L::Full, Action, true } }, { "templates", { L::Full, Action, false } },
    };
    auto rows = phone_request_rows();
    // Equal sizes, no name twice and each name found in the expected list together mean that the
    // two sets match, with nothing missing on either side.
    EXPECT_EQ(rows.size(), expected.size());
    std::set<std::string_view> seen;
    for (auto const& row : rows) {
        SCOPED_TRACE(std::string(row.name));
        EXPECT_TRUE(seen.insert(row.name).second);
        // Compares addresses: the lookup must hand out the table's own row and not another with
        // the same name.
        EXPECT_EQ(phone_request_find(row.name), &row);
        auto it = expected.find(row.name);
        ASSERT_NE(it, expected.end());
        EXPECT_EQ(row.level, it->second.level);
        EXPECT_EQ(phone_level_needed(row.name), it->second.level);
        // Exactly one side answers each request.
        EXPECT_EQ(row.command != nullptr, it->second.by == Socket);
        EXPECT_EQ(row.action != nullptr, it->second.by == Action);
        EXPECT_EQ(phone_is_gateway_command(row.name), it->second.by == Socket);
        EXPECT_EQ(row.reported, it->second.reported);
        EXPECT_EQ(phone_action_reported(row.name), it->second.reported);
    }
    // "aaa" sorts before and "zzz" after the known names, and the others come close to real ones.
    // Each must give no row, not the nearest one.
    for (auto name : { "", "Chat", "say ", "run-job", "zzz", "aaa" }) {
        EXPECT_EQ(phone_request_find(name), nullptr) << name;
        EXPECT_FALSE(phone_is_gateway_command(name)) << name;
        EXPECT_FALSE(phone_action_reported(name)) << name;
    }
}

TEST(PhoneText, SayCleaningKeysAndNames)
{
    // The text is wrapped in the terminal's paste markers, so line breaks inside it are taken as
    // text and do not submit. A carriage return is dropped and a line feed becomes one, which
    // turns "\r\n" into a single "\r".
    EXPECT_EQ(say_text_clean("a\r\nb"), "\x1b[200~a\rb\x1b[201~");
    // The bell and the lone carriage return go, while the tab stays.
    EXPECT_EQ(say_text_clean("x\x07y\tz\rw"), "\x1b[200~xy\tzw\x1b[201~");
    std::string long_text(25000, 'q');
    // The text is cut to 20000 characters, and the two markers of 6 bytes each come on top.
    EXPECT_EQ(say_text_clean(long_text).size(), 20000u + 12);
    EXPECT_EQ(key_sequence("shift+tab"), "\x1b[Z");
    EXPECT_EQ(key_sequence("ctrl+c"), "\x03");
    // Key names are matched by case, and an unknown one gives nothing, so no stray bytes are
    // typed.
    EXPECT_FALSE(key_sequence("Enter"));
    EXPECT_FALSE(key_sequence("ESC"));

    struct Case {
        Json args;
        bool ok;
    };
    // A name may hold ASCII letters, digits, "-" and "_", up to 100 characters. Only non-empty
    // strings are judged: an empty value, a number, or arguments that are no object at all pass,
    // and the command itself has to deal with them.
    Case const cases[] = {
        { Json { { "session", "abc-DEF_09" } }, true }, { Json { { "session", "" } }, true }, { Json { { "session", 12 } }, true },
        { Json { { "session", "a b" } }, false }, { Json { { "id", "../x" } }, false }, { Json { { "template", "é" } }, false },
        { Json { { "session", std::string(100, 'a') } }, true }, { Json { { "session", std::string(101, 'a') } }, false },
        { Json::array(), true }, { Json(nullptr), true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args.dump());
        EXPECT_EQ(phone_args_names_ok(c.args), c.ok);
    }
}

TEST_F(CommandTest, SayTypesThenPressesEnterAndKeepsTheShellRule)
{
    phone_session_put(gateway, "s1", 80, 24, true);
    // The text is empty as well, so this error shows that the session is looked up first.
    EXPECT_EQ(error_of(run(PhoneLevel::Reply, "say", Json { { "session", "nope" }, { "text", "" } })),
        "This session is not running on the computer.");
    EXPECT_EQ(error_of(run(PhoneLevel::Reply, "say", Json { { "session", "s1" }, { "text", "   " } })), "There is nothing to send.");
    auto bang = "A message that starts with ! is run as a command by the console's shell. That takes the Full level.";
    EXPECT_EQ(error_of(run(PhoneLevel::Reply, "say", Json { { "session", "s1" }, { "text", "  !rm -rf x" } })), bang);
    // A control character in front of the "!" is dropped before it reaches the console, so it
    // cannot hide the command from the rule.
    EXPECT_EQ(error_of(run(PhoneLevel::Reply, "say", Json { { "session", "s1" }, { "text", "\x01!rm -rf x" } })), bang);
    // Once the escape character is dropped a space comes first, so the rule has to look past
    // blanks after the cleaning, not before.
    EXPECT_EQ(error_of(run(PhoneLevel::Reply, "say", Json { { "session", "s1" }, { "text", "\x1b !ls" } })), bang);
    // An action's name is not the socket's to answer, even at the level it needs.
    EXPECT_EQ(error_of(run(PhoneLevel::Full, "commit", Json { { "repo", "r" }, { "message", "m" } })),
        "That cannot be done from a phone.");
    // None of the refusals above may have typed anything, not even part of a text.
    EXPECT_TRUE(host->writes.empty());

    EXPECT_EQ(error_of(run(PhoneLevel::Full, "say", Json { { "session", "s1" }, { "text", "  !ls" } })), "");
    // With "enter" false the text is typed and left standing, so two messages make three writes
    // and not four.
    EXPECT_EQ(error_of(run(PhoneLevel::Reply, "say", Json { { "session", "s1" }, { "text", "a\r\nb" }, { "enter", false } })), "");
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(host->mutex);
        return host->writes.size() >= 3;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // no second Enter may follow
    // Taken before reading, as writes can come from another thread. The Enter of the first message
    // arrives after the second text, which shows that it is sent later and does not hold up the
    // command.
    std::lock_guard lock(host->mutex);
    ASSERT_EQ(host->writes.size(), 3u);
    EXPECT_EQ(host->writes[0].second, "\x1b[200~  !ls\x1b[201~");
    EXPECT_EQ(host->writes[1].second, "\x1b[200~a\rb\x1b[201~");
    EXPECT_EQ(host->writes[2].second, "\r");
}

TEST_F(CommandTest, FitOpenLookAndChat)
{
    phone_session_put(gateway, "A", 80, 24, true);
    phone_session_put(gateway, "B", 100, 30, true);
    phone_session_output(gateway, "B", "hello");
    // Sizes are brought into range, not refused: 10 columns become 20 and 500 rows become 120.
    EXPECT_EQ(error_of(run(PhoneLevel::Full, "fit", Json { { "session", "A" }, { "cols", 10 }, { "rows", 500 } })), "");
    // Columns given as text and rows left out both fall to the lowest values, 20 by 8. Only one
    // console is fitted at a time, so A gets its own size back before B is changed.
    EXPECT_EQ(error_of(run(PhoneLevel::Full, "fit", Json { { "session", "B" }, { "cols", "80" } })), "");
    EXPECT_EQ(host->take_calls(), (std::vector<std::string> { "fit A 20x120", "fit A back", "fit B 20x8" }));

    auto opened = run(PhoneLevel::View, "open", Json { { "session", "B" } });
    ASSERT_FALSE(opened.result.is_error());
    // The size reported is the console's own 100 by 30, not the 20 by 8 it was fitted to, and
    // opening it ends the fit. The five bytes held so far travel beside the JSON as the replay.
    EXPECT_EQ(opened.result.value().dump(), R"({"cols":100,"rows":30,"cut":false,"bytes":5})");
    EXPECT_EQ(opened.replay, "hello");
    EXPECT_EQ(view.open_session, "B");
    EXPECT_EQ(host->take_calls(), (std::vector<std::string> { "fit B back" }));
    EXPECT_EQ(error_of(run(PhoneLevel::View, "open", Json { { "session", "gone" } })), "This session is not running on the computer.");
    // A failed open also closes what was open before, so the phone is not left attached to B while
    // it shows an error.
    EXPECT_FALSE(view.open_session);

    EXPECT_FALSE(run(PhoneLevel::View, "look", Json { { "session", "B" } }).result.is_error());
    EXPECT_FALSE(run(PhoneLevel::View, "look", Json { { "session", "B" } }).result.is_error());
    // The length limit is tested with 81 characters, which is refused as not being a session at
    // all.
    EXPECT_EQ(error_of(run(PhoneLevel::View, "look", Json { { "session", std::string(81, 'x') } })), "That is not a session.");
    // Looking twice at the same session announces one change, and the refused look adds none.
    EXPECT_EQ(host->take_calls(), (std::vector<std::string> { "changed" }));

    struct Case {
        Json limit;
        size_t asked;
    };
    // Whole numbers from 0 up are brought into the range 1 to 400. A negative number, a fraction
    // or null is not taken as a limit and gives the default of 40.
    Case const limits[] = { { 0, 1 }, { 1000, 400 }, { -5, 40 }, { 2.5, 40 }, { nullptr, 40 }, { 7, 7 } };
    for (auto const& c : limits) {
        SCOPED_TRACE(c.limit.dump());
        auto result = run(PhoneLevel::View, "chat", Json { { "session", "B" }, { "limit", c.limit } });
        EXPECT_EQ(result.result.value().dump(), R"({"msgs":[],"more":false})");
        EXPECT_EQ(host->chat_limit, c.asked);
    }
    EXPECT_EQ(error_of(run(PhoneLevel::Reply, "answer", Json { { "how", "Allow" }, { "id", 1 } })), "That is not an answer.");
    // The word is valid this time, so the call gets as far as the lookup. An id that is not
    // waiting is treated as answered already.
    EXPECT_EQ(error_of(run(PhoneLevel::Reply, "answer", Json { { "how", "allow" }, { "id", 1 } })),
        "This was answered already, on the computer or by another phone.");
    EXPECT_EQ(run(PhoneLevel::View, "sessions", nullptr).result.value(), Json::array());
}

TEST(LiveSessions, BufferLimitsAndTheMapsBound)
{
    GatewayState gateway;
    // Copies the session out for checking. An unknown id gives an empty one, so the test needs no
    // separate case for it.
    auto held = [&](std::string const& id) { return gateway.session_copy(id).value_or(GatewayState::SessionCopy {}).session; };
    // Output for a console that was never put is dropped; only phone_session_put adds an entry.
    phone_session_output(gateway, "x", "ignored");
    EXPECT_EQ(gateway.session_count(), 0u);
    phone_session_put(gateway, "s", 80, 24, true);
    // Fills the buffer to exactly 640000 bytes in two steps, which is still allowed and not marked
    // as cut.
    phone_session_output(gateway, "s", std::string(640000 - 50, 'a'));
    phone_session_output(gateway, "s", std::string(50, 'b'));
    EXPECT_EQ(held("s").output.size(), 640000u);
    EXPECT_FALSE(held("s").cut);
    // The total would be 640100, so the buffer is cut to its last 512000 bytes. The gap of 128000
    // means that the next chunks can be appended without cutting again each time.
    phone_session_output(gateway, "s", std::string(100, 'c'));
    EXPECT_EQ(held("s").output.size(), 512000u);
    EXPECT_TRUE(held("s").cut);
    EXPECT_EQ(held("s").output.substr(512000 - 100), std::string(100, 'c'));
    // A single chunk larger than the whole buffer: only its own end is kept and nothing older
    // survives.
    phone_session_output(gateway, "s", std::string(700000, 'd'));
    EXPECT_EQ(held("s").output, std::string(512000, 'd'));
    // Putting the same id again starts the console afresh, with no output and the cut mark
    // cleared.
    phone_session_put(gateway, "s", 90, 30, true);
    EXPECT_TRUE(held("s").output.empty());
    EXPECT_FALSE(held("s").cut);

    // A 65th console: the map is cleared of consoles that no longer run, never of running ones.
    std::vector<std::string> running;
    // With "s" already there, 63 more make 64, which fills the map. The even numbers from 0 to 62
    // are listed as running, 32 in all.
    for (int i = 0; i < 63; ++i) {
        auto id = "r" + std::to_string(i);
        phone_session_put(gateway, id, 80, 24, true);
        if (i % 2 == 0)
            running.push_back(id);
    }
    ASSERT_EQ(gateway.session_count(), 64u);
    // The callback is set only now, so the answer it gives when the map overflows is the finished
    // list.
    gateway.running_consoles_set([&] { return running; });
    phone_session_put(gateway, "new", 80, 24, true);
    // The 32 running consoles stay and the new one joins them, 33 in all. "s" and the 31 odd ones
    // are dropped.
    EXPECT_EQ(gateway.session_count(), running.size() + 1);
    for (auto const& id : running)
        EXPECT_TRUE(gateway.session_known(id)) << id;
}

TEST(GatewayNews, ASlowReceiverIsToldWhatItLost)
{
    // Holds up to 4 events for a receiver. Sending never waits for a slow one: its oldest events
    // are dropped and counted instead.
    GatewayBroadcast channel(4);
    GatewayEvent event;
    EXPECT_FALSE(channel.send(event)) << "nobody listens";
    int woken = 0;
    // A receiver gets only what is sent after it subscribes, so the event above is not among its
    // events.
    auto r = channel.subscribe([&] { ++woken; });
    for (int i = 0; i < 6; ++i) {
        event.seq = static_cast<uint64_t>(i);
        EXPECT_TRUE(channel.send(event));
    }
    EXPECT_EQ(woken, 1) << "one wake until the receiver has taken everything";
    // Six events into four places lose numbers 0 and 1. The loss is reported before any event, so
    // the receiver knows about the gap before it goes on with number 2.
    auto first = r->take();
    ASSERT_TRUE(std::holds_alternative<BroadcastReceiver::Lost>(first));
    EXPECT_EQ(std::get<BroadcastReceiver::Lost>(first).count, 2u);
    for (uint64_t want = 2; want < 6; ++want)
        EXPECT_EQ(std::get<GatewayEvent>(r->take()).seq, want);
    // Reaching Empty arms the wake again, which is why the next send raises the count to 2.
    EXPECT_TRUE(std::holds_alternative<BroadcastReceiver::Empty>(r->take()));
    channel.send(event);
    EXPECT_EQ(woken, 2);
    channel.unsubscribe(r);
    EXPECT_EQ(channel.receiver_count(), 0u);

    // A window in bytes too: three chunks of 40 bytes in a window of 100 keep the last two.
    GatewayBroadcast bytes(2048, 100);
    auto b = bytes.subscribe([] {});
    GatewayEvent chunk;
    // All three events share one string, yet each still counts its 40 bytes.
    chunk.data = std::make_shared<std::string const>(40, 'x');
    for (int i = 0; i < 3; ++i)
        bytes.send(chunk);
    EXPECT_EQ(std::get<BroadcastReceiver::Lost>(b->take()).count, 1u);
    EXPECT_TRUE(std::holds_alternative<GatewayEvent>(b->take()));
    EXPECT_TRUE(std::holds_alternative<GatewayEvent>(b->take()));
    EXPECT_TRUE(std::holds_alternative<BroadcastReceiver::Empty>(b->take()));
}

namespace {

// Builds the body of a PermissionRequest hook. An empty tool or null suggestions leave the field
// out altogether, so tests can cover its absence.
Json request_of(std::string const& tool, Json tool_input, Json suggestions = nullptr)
{
    Json body = Json::object();
    body["session_id"] = "cc";
    body["hook_event_name"] = "PermissionRequest";
    if (!tool.empty())
        body["tool_name"] = tool;
    body["tool_input"] = std::move(tool_input);
    if (!suggestions.is_null())
        body["permission_suggestions"] = std::move(suggestions);
    return body;
}

// Catches the reply to an ask. The outer optional tells whether a reply came at all, the inner one
// whether it carried a value. It is shared by pointer, so the callback writes to the same place as
// long as either side lives.
struct Slot {
    std::shared_ptr<std::optional<std::optional<Json>>> got = std::make_shared<std::optional<std::optional<Json>>>();
    AskReply reply()
    {
        return AskReply([got = got](std::optional<Json> v) { *got = std::move(v); });
    }
};

}

TEST(AskShown, TitlesDetailsCutsAndRules)
{
    Json rules = Json::array({ Json { { "type", "addRules" }, { "behavior", "allow" }, { "destination", "localSettings" },
        { "rules", Json::array({ Json { { "toolName", "Bash" }, { "ruleContent", "npm test" } }, Json { { "toolName", "Read" } } }) } } });
    // "always" is offered because the request brought a rule. The rule line joins the tool names,
    // with the content in brackets where there is any, and ends with words for the destination.
    auto bash = ask_shown(3, "S", request_of("Bash", Json { { "command", "npm test" } }, rules));
    EXPECT_EQ(bash.dump(), R"({"id":3,"session":"S","tool":"Bash","kind":"permission","title":"Claude wants to run","detail":"npm test","always":true,"rule":"Bash(npm test), Read, kept in this project's local settings"})");

    // One character over the limit of 20000. The offered rule is the same as before, yet "always"
    // becomes false, since nobody should keep a rule for a command they have not seen whole.
    auto long_bash = ask_shown(1, "S", request_of("Bash", Json { { "command", std::string(20001, 'x') } }, rules));
    EXPECT_EQ(long_bash["detail"], std::string(20000, 'x') + "\u2026");
    EXPECT_EQ(long_bash["cut"], true);
    EXPECT_EQ(long_bash["always"], false);

    // Three long edits have to share the space. The old text of 4000 characters is cut to 3333
    // with an ellipsis, while the short new text stays whole.
    Json edits = Json::array();
    for (int i = 0; i < 3; ++i)
        edits.push_back(Json { { "old_string", std::string(4000, 'o') }, { "new_string", "n" } });
    auto multi = ask_shown(1, "S", request_of("MultiEdit", Json { { "file_path", "/f" }, { "edits", edits } }));
    // A find that returns 0 means that the detail starts with this text: the path, a blank line,
    // then the first edit.
    EXPECT_EQ(multi["detail"].get<std::string>().find("/f\n\n- " + std::string(3333, 'o') + "\u2026\n+ n"), 0u);
    EXPECT_EQ(multi["cut"], true);

    // With no tool name and no special layout, the input is shown as indented JSON, so the person
    // still sees what is asked.
    auto unknown = ask_shown(1, "S", request_of("", Json { { "a", 1 } }));
    EXPECT_EQ(unknown["tool"], "a tool");
    EXPECT_EQ(unknown["title"], "Claude wants to use a tool");
    EXPECT_EQ(unknown["detail"], "{\n  \"a\": 1\n}");

    // A plan is Markdown and is sent as HTML too, under a kind of its own. Questions are passed on
    // as they came.
    auto plan = ask_shown(1, "S", request_of("ExitPlanMode", Json { { "plan", "# Plan" } }));
    EXPECT_EQ(plan["kind"], "plan");
    EXPECT_NE(plan["html"].get<std::string>().find("<h1>"), std::string::npos);
    auto question = ask_shown(1, "S", request_of("AskUserQuestion", Json { { "questions", Json::array({ 1 }) } }));
    EXPECT_EQ(question["kind"], "question");
    EXPECT_EQ(question["questions"], Json::array({ 1 }));
}

TEST(AskStore, IdsLimitHookEventsAndAnswers)
{
    AskStore store;
    Slot a, b;
    // The ask itself carries no tool id, so this event, coming just before, is what ties the first
    // ask to "tu1".
    store.hook_event("A", "PreToolUse", "Bash", "tu1");
    auto first = store.build("A", request_of("Bash", Json { { "command", "ls" } }), a.reply());
    auto second = store.build("B", request_of("Bash", Json { { "command", "ls" } }), b.reply());
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, 1u);
    // Ids count up over all sessions, so an answer needs only the id to find its ask.
    EXPECT_EQ(*second, 2u);
    EXPECT_EQ(store.list_json().size(), 2u);

    // Another tool finishing says nothing about the waiting ask, and neither does a notification.
    EXPECT_FALSE(store.hook_event("A", "PostToolUse", "Bash", "other"));
    EXPECT_FALSE(store.hook_event("A", "Notification", "", ""));
    // The tool has run, so the question was settled at the computer. The waiting hook gets an
    // empty object, which holds no decision, and the ask leaves the list.
    EXPECT_TRUE(store.hook_event("A", "PostToolUse", "Bash", "tu1"));
    ASSERT_TRUE(a.got->has_value());
    EXPECT_EQ(**a.got, Json::object());
    EXPECT_EQ(store.list_json()[0]["session"], "B");
    // The end of a turn settles what its session has waiting without needing a tool id.
    EXPECT_TRUE(store.hook_event("B", "Stop", "", ""));
    EXPECT_EQ(**b.got, Json::object());

    // Both earlier asks are settled, so all 32 places are free. Each element is built separately
    // and has its own shared slot, which keeps the replies apart.
    std::vector<Slot> slots(33);
    for (size_t i = 0; i < 32; ++i)
        ASSERT_TRUE(store.build("C", request_of("Bash", Json::object()), slots[i].reply()));
    // The 33rd ask is not stored, and its reply is called at once so that the hook does not wait
    // for an answer that can never come.
    EXPECT_FALSE(store.build("C", request_of("Bash", Json::object()), slots[32].reply()));
    ASSERT_TRUE(slots[32].got->has_value());
    EXPECT_FALSE(slots[32].got->value()) << "refused at once with no value";
    EXPECT_EQ(store.list_json().size(), 32u);
    // Numbering goes on at 3, so a late answer to a settled ask cannot hit a newer one.
    EXPECT_EQ(store.list_json()[0]["id"], 3);
    // A new prompt settles all 32 asks of the session in one go.
    EXPECT_TRUE(store.hook_event("C", "UserPromptSubmit", "", ""));
    EXPECT_TRUE(store.list_json().empty());
    // Settling an ask does not clear the tool noted for its session.
    EXPECT_EQ(store.current_tool("A")->tool_use_id, "tu1");
}

TEST(AskStore, AnsweringAnAsk)
{
    Json suggestion = Json { { "type", "addRules" }, { "behavior", "allow" }, { "rules", Json::array() }, { "destination", "session" } };
    // Rows with an error expect the ask to stay open; the others give the exact JSON that the hook
    // receives.
    struct Case {
        char const* name;
        Json input;
        Json answer;
        std::string error;
        std::string sent;
    };
    // A cut ask can be denied but not allowed, since the person has not seen all of it. A deny
    // says where it came from, and the phone's words lose control characters and outer blanks. A
    // pick repeats the original questions and adds the answers beside them. For a tool without
    // questions it sends "{}", which decides nothing.
    Case const cases[] = {
        { "allow", request_of("Bash", Json { { "command", "ls" } }), Json { { "how", "allow" } }, "",
            R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow"}}})" },
        { "always keeps the offered rule as sent", request_of("Bash", Json { { "command", "ls" } }, Json::array({ suggestion })),
            Json { { "how", "always" } }, "",
            R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow","updatedPermissions":[{"type":"addRules","behavior":"allow","rules":[],"destination":"session"}]}}})" },
        { "always without a rule", request_of("Bash", Json { { "command", "ls" } }), Json { { "how", "always" } },
            "Claude offered no rule to keep for this one. Allow it once, or say no.", "" },
        { "allow of a cut ask", request_of("Bash", Json { { "command", std::string(20001, 'x') } }), Json { { "how", "allow" } },
            "This is too long to show on a phone, so it cannot be allowed from here. Allow it in the console, or say no.", "" },
        { "deny of a cut ask, words cleaned", request_of("Bash", Json { { "command", std::string(20001, 'x') } }),
            Json { { "how", "deny" }, { "message", "  not now \x07" } }, "",
            R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"deny","message":"Refused from the phone: not now"}}})" },
        { "deny from the board", request_of("Bash", Json::object()), Json { { "how", "deny" }, { "from", "board" } }, "",
            R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"deny","message":"Refused on the board."}}})" },
        { "pick", request_of("AskUserQuestion", Json { { "questions", Json::array({ "Q?" }) } }),
            Json { { "how", "pick" }, { "answers", Json { { "Q?", "Yes" } } } }, "",
            R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow","updatedInput":{"questions":["Q?"],"answers":{"Q?":"Yes"}}}}})" },
        { "pick for a tool that asks nothing", request_of("Bash", Json::object()), Json { { "how", "pick" }, { "answers", Json::object() } }, "",
            "{}" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A new store for each row, so an ask left open by a refused answer cannot reach the next.
        AskStore store;
        Slot slot;
        auto id = store.build("S", c.input, slot.reply());
        ASSERT_TRUE(id);
        auto answered = store.answer(*id, c.answer);
        EXPECT_EQ(answered.is_error() ? answered.error().sentence() : "", c.error);
        if (c.error.empty()) {
            EXPECT_EQ(answered.value(), "S");
            // Both layers of the slot must be filled before the next line reads through them.
            ASSERT_TRUE(slot.got->has_value() && slot.got->value());
            EXPECT_EQ(json_compact(***slot.got), c.sent);
            // The first answer took the ask out of the store, so the same answer again comes too
            // late.
            EXPECT_EQ(store.answer(*id, c.answer).error().sentence(), "This was answered already, on the computer or by another phone.");
        } else {
            EXPECT_FALSE(slot.got->has_value()) << "a refused answer leaves the ask waiting";
            EXPECT_EQ(store.list_json().size(), 1u);
        }
    }
    AskStore store;
    Slot slot;
    auto id = store.build("S", request_of("Bash", Json::object()), slot.reply());
    // The person's words are cut to 2000 characters; the lead-in put before them is not counted.
    auto words = std::string(2500, 'w');
    ASSERT_FALSE(store.answer(*id, Json { { "how", "deny" }, { "message", words } }).is_error());
    EXPECT_EQ((***slot.got)["hookSpecificOutput"]["decision"]["message"], "Refused from the phone: " + std::string(2000, 'w'));
}

TEST(ChatView, ATranscriptReadAsAConversation)
{
    TempDir dir;
    // A transcript holds one JSON record a line, so each record must be compact and end in a
    // newline.
    auto line = [](Json j) { return json_compact(j) + "\n"; };
    auto tool_use = [](char const* name, Json input) {
        return Json { { "type", "tool_use" }, { "name", name }, { "input", std::move(input) } };
    };
    std::string text;
    text += line(Json { { "type", "user" }, { "timestamp", "2026-01-02T03:04:05.000Z" }, { "message", { { "content", "  Fix the bug  " } } } });
    // "cwd" is what file paths are shortened against: "/w/p/src/a.c" is shown as "src/a.c".
    text += line(Json { { "type", "assistant" }, { "cwd", "/w/p" }, { "timestamp", "2026-01-02T03:04:06.000Z" },
        { "message", { { "content", Json::array({ Json { { "type", "text" }, { "text", "**On it**" } }, tool_use("Read", Json { { "file_path", "/w/p/src/a.c" } }) }) } } } });
    // A user record that holds only a tool's result is no message by the person. It must not split
    // the assistant's turn in two.
    text += line(Json { { "type", "user" }, { "message", { { "content", Json::array({ Json { { "type", "tool_result" } } }) } } } });
    text += "not json\n";
    // Side conversations are left out, as is the line before this one, which is not JSON.
    text += line(Json { { "type", "assistant" }, { "isSidechain", true }, { "message", { { "content", Json::array({ Json { { "type", "text" }, { "text", "hidden" } } }) } } } });
    text += line(Json { { "type", "assistant" }, { "cwd", "/w/p" },
        { "message", { { "content", Json::array({ tool_use("Bash", Json { { "command", "make\nmake test" } }), tool_use("mcp__my_server__do_thing", Json::object()),
                                        tool_use("mcp__solo", Json::object()), tool_use("TodoWrite", Json::object()), tool_use("Read", Json { { "file_path", "/else/where/f.txt" } }) }) } } } });
    // Two interruptions in a row, worded differently, make a single note. The command record after
    // them is machine text and gives no message.
    text += line(Json { { "type", "user" }, { "message", { { "content", "[Request interrupted by user]" } } } });
    text += line(Json { { "type", "user" }, { "message", { { "content", "[Request interrupted by user for tool use]" } } } });
    text += line(Json { { "type", "user" }, { "message", { { "content", "<command-name>x</command-name>" } } } });
    // The marker alone makes the note, even with empty content.
    text += line(Json { { "type", "user" }, { "isCompactSummary", true }, { "message", { { "content", "" } } } });
    write_text(dir / "t.jsonl", text);

    auto chat = phone_chat_read(dir / "t.jsonl", 40);
    EXPECT_FALSE(chat.more);
    // Ten lines come down to four messages: the person's text, one assistant turn joined from two
    // records, and two notes.
    ASSERT_EQ(chat.msgs.size(), 4u);
    EXPECT_EQ(chat.msgs[0].who, "you");
    EXPECT_EQ(chat.msgs[0].text, "Fix the bug");
    // The timestamp in milliseconds since 1970, in UTC. The joined turn below keeps the time of
    // its first record.
    EXPECT_EQ(chat.msgs[0].ms, 1767323045000u);
    EXPECT_EQ(chat.msgs[1].who, "claude");
    EXPECT_EQ(chat.msgs[1].ms, 1767323046000u);
    std::vector<std::string> parts;
    for (auto const& p : chat.msgs[1].parts)
        parts.push_back((p.tool ? "tool: " : "text: ") + p.text);
    // Text becomes HTML and tools become short lines. The two-line command shows only "make", and
    // a tool name in three parts is split at the double underscores, with single ones turned into
    // spaces. "mcp__solo" lacks the third part and stays as it is, the to-do tool is left out, and
    // a file outside the working folder keeps its last two path parts.
    EXPECT_EQ(parts, (std::vector<std::string> { "text: <p><strong>On it</strong></p>\n", "tool: Read src/a.c", "tool: Ran make",
                         "tool: my server: do thing", "tool: mcp__solo", "tool: Read where/f.txt" }));
    EXPECT_EQ(chat.msgs[2].text, "Interrupted");
    EXPECT_EQ(chat.msgs[3].text, "The earlier conversation was summarised to make room");

    // A limit of 0 still gives the newest message, and "more" tells that older ones were left out.
    auto last = phone_chat_read(dir / "t.jsonl", 0);
    EXPECT_EQ(last.msgs.size(), 1u);
    EXPECT_TRUE(last.more);
    EXPECT_TRUE(phone_chat_read(dir / "missing.jsonl", 10).msgs.empty());
    // The record had no timestamp, so the time is 0.
    EXPECT_EQ(phone_chat_json(last).dump(), R"({"msgs":[{"who":"note","ms":0,"text":"The earlier conversation was summarised to make room","parts":[]}],"more":true})");
}

TEST(ChatView, TheSixMebibyteWindow)
{
    TempDir dir;
    auto user = [](std::string const& t) { return json_compact(Json { { "type", "user" }, { "message", { { "content", t } } } }) + "\n"; };
    // Exactly 6 MiB: read whole, not cut.
    std::string exact = user("first");
    // Fills the file up with blanks and ends it with a newline, which is the 1 taken off. The
    // blank line is no message and only brings the size to the exact limit.
    exact += std::string(CHAT_WINDOW_BYTES - exact.size() - 1, ' ') + "\n";
    ASSERT_EQ(exact.size(), CHAT_WINDOW_BYTES);
    write_text(dir / "exact.jsonl", exact);
    auto whole = phone_chat_read(dir / "exact.jsonl", 400);
    ASSERT_EQ(whole.msgs.size(), 1u);
    EXPECT_EQ(whole.msgs[0].text, "first");
    EXPECT_FALSE(whole.more);

    // One byte more: only the last 6 MiB, the partial first line dropped, and "more" set.
    write_text(dir / "big.jsonl", " " + exact);
    auto cut = phone_chat_read(dir / "big.jsonl", 400);
    EXPECT_TRUE(cut.msgs.empty());
    EXPECT_TRUE(cut.more);

    std::string small = user("only");
    write_text(dir / "small.jsonl", small);
    EXPECT_FALSE(phone_chat_read(dir / "small.jsonl", 400).more);
    // Backslashes count as slashes, and a slash at the end of the folder makes no difference.
    EXPECT_EQ(short_path("C:\\w\\p\\a.c", "C:/w/p/"), "a.c");
    // "/w/pp" only begins with the same letters as "/w/p" and is not inside it, so the last two
    // parts are shown instead.
    EXPECT_EQ(short_path("/w/pp/a.c", "/w/p"), "pp/a.c");
    EXPECT_EQ(short_path("a.c", "/w"), "a.c");
}

TEST(TailscaleAddress, LearnedFromTheEntryTailscaleServeAppended)
{
    TempDir dir;
    ASSERT_FALSE(log_open(dir / "logs" / "brambletide.log").is_error());
    auto store = phone_store_load(dir.path());
    Phone phone = phone_at(PhoneLevel::Reply);
    (void)phone_store_update(*store, [&](PhoneRecord& record) {
        record.phones.push_back(phone);
        return false;
    });
    struct Case {
        char const* header;
        char const* stored; // "" when nothing is stored
    };
    // A client may write its own header; Tailscale Serve appends the address it saw last.
    Case const cases[] = {
        { "100.64.0.1", "100.64.0.1" }, { "100.64.0.9, 100.100.1.2", "100.100.1.2" }, { "100.127.255.1, 10.1.2.3", "" },
        { "100.128.0.1", "" }, { "10.1.2.3", "" }, { "100.64.0.1:443", "" }, { "fd7a:115c:a1e0:0:0:0:0:1", "fd7a:115c:a1e0::1" },
        { "fd7a:115c:a1e1::1", "" }, { "", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.header);
        (void)phone_store_update(*store, [](PhoneRecord& record) {
            // Cleared before each row, so a header that stores nothing cannot seem to pass or fail
            // through the address learned before it.
            record.phones[0].tail_ip.reset();
            return false;
        });
        phone_tail_learn(*store, { { "X-Forwarded-For", c.header } }, phone);
        // Read back from the store, because the phone passed in is a copy that never shows the
        // learned address.
        auto now = phone_find(*store, phone.id);
        ASSERT_TRUE(now);
        EXPECT_EQ(now->tail_ip.value_or(""), c.stored);
    }
    log_close_for_tests();
}
