/*
 * Tests how a session's permission asks are listed and answered, and how the state object passes
 * their changes to the window. An in-memory store plays the gateway: a test fills its list or
 * pending map, calls vorn_asks_of or vorn_reply, then reads back the answers and change count the
 * store collected. The third test connects that store to a VornState and checks the events coming
 * out of its emitter. The last test uses VornState alone, for the list of created projects it
 * keeps on disk.
 */
#include "vorn_fixture.h"

#include "vorn/boardasks.h"
#include "vorn/vorn.h"

#include <gtest/gtest.h>
#include <map>

namespace {

// The ask store as the gateway keeps it, reduced to what the board's door promises.
struct FakeAsks : BoardAsks {
    std::optional<std::string> watched;
    Json list = Json::array();
    // An entry leaves the map when it is answered, so an id can be answered once.
    std::map<uint64_t, std::string> pending; // id -> session
    std::vector<std::pair<uint64_t, Json>> answers;
    int changes { 0 };
    std::function<void()> watcher;

    void watch(std::optional<std::string> session) override { watched = std::move(session); }
    Json asks_list() override { return list; }
    // Gives back the session the ask belonged to. vorn_reply is passed no session and its test
    // leaves the list empty, so the session in its log line can come only from here.
    std::optional<std::string> answer(uint64_t id, Json const& a) override
    {
        auto it = pending.find(id);
        if (it == pending.end())
            return std::nullopt;
        // Copied before the erase, which invalidates the iterator.
        auto session = it->second;
        pending.erase(it);
        answers.emplace_back(id, a);
        return session;
    }
    void changed() override
    {
        ++changes;
        if (watcher)
            watcher();
    }
    void set_watcher(std::function<void()> w) override { watcher = std::move(w); }
};

}

TEST(VornAsks, ListsOnlyTheSessionsPermissionAsks)
{
    FakeAsks asks;
    // Ask 2 is a question and ask 3 belongs to session T, so S keeps 1 and 4, in the store's
    // order.
    asks.list = json_parse(R"([
        {"id":1,"session":"S","tool":"Bash","kind":"permission","title":"Run ls","always":false},
        {"id":2,"session":"S","tool":"AskUserQuestion","kind":"question","title":"?","always":false},
        {"id":3,"session":"T","tool":"Bash","kind":"permission","title":"Run pwd","always":false},
        {"id":4,"session":"S","tool":"Write","kind":"permission","title":"Write a.txt","always":true}])").value();
    auto mine = vorn_asks_of(asks, "S");
    ASSERT_EQ(mine.size(), 2u);
    EXPECT_EQ(mine[0]["id"], 1);
    EXPECT_EQ(mine[1]["id"], 4);
    EXPECT_EQ(vorn_asks_of(asks, "U").size(), 0u);
}

TEST(VornAsks, RepliesAllowRefuseOrFindItGone)
{
    TempDir tmp;
    (void)log_open(tmp / "log.txt");
    struct Case {
        char const* name;
        uint64_t id;
        bool allow;
        std::optional<std::string> words;
        std::string error;
        std::string answer;
        std::string log;
    };
    // A refusal without words still sends an empty message rather than dropping the key. Id 9 is
    // not pending, so the store answers nullopt and the reply becomes ASK_GONE.
    Case const cases[] = {
        { "allow", 1, true, std::nullopt, "", R"({"how":"allow"})", "vorn mode: allowed answered on the board for session-" },
        { "refuse with words", 2, false, "not that file", "", R"({"how":"deny","from":"board","message":"not that file"})",
            "vorn mode: refused answered on the board for session-" },
        { "refuse without words", 3, false, std::nullopt, "", R"({"how":"deny","from":"board","message":""})", "" },
        { "gone", 9, true, std::nullopt, ASK_GONE, "", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAsks asks;
        asks.pending = { { 1, "session-abc" }, { 2, "session-abc" }, { 3, "session-abc" } };
        auto r = vorn_reply(asks, c.id, c.allow, c.words);
        EXPECT_EQ(r.is_error() ? r.error().sentence() : "", c.error);
        // The store announces a change once per answered ask, and not at all when nothing was
        // answered.
        EXPECT_EQ(asks.changes, r.is_error() ? 0 : 1);
        if (!c.answer.empty()) {
            ASSERT_EQ(asks.answers.size(), 1u);
            EXPECT_EQ(json_compact(asks.answers[0].second), c.answer);
        }
        if (!c.log.empty()) {
            EXPECT_NE(read_text(tmp / "log.txt").find(c.log), std::string::npos);
        }
    }
    log_close_for_tests();
}

TEST(VornAsks, TheWindowHearsOfEveryChange)
{
    TempDir tmp;
    std::vector<std::string> events;
    VornState state(tmp.path(), tmp / ".claude.json", EventEmitter([&](std::string const& name, Json const& payload) {
        events.push_back(name + " " + json_compact(payload));
    }));
    EXPECT_EQ(state.asks(), nullptr);
    auto asks = std::make_shared<FakeAsks>();
    // Connecting sets the store's watcher; without one, changed() would only count.
    state.asks_connect(asks);
    asks->changed();
    asks->changed();
    EXPECT_EQ(events, (std::vector<std::string> { "vorn-asks {}", "vorn-asks {}" }));
    state.asks()->watch(std::string("S"));
    EXPECT_EQ(asks->watched, "S");
    state.asks()->watch(std::nullopt);
    EXPECT_FALSE(asks->watched);
}

TEST(VornState, RemembersTheProjectsItMade)
{
    TempDir tmp;
    VornState state(tmp / "data", tmp / ".claude.json", EventEmitter());
    std::filesystem::create_directories(tmp / "made");
    EXPECT_FALSE(state.created_here(tmp / "made"));
    state.record_created(tmp / "made");
    // Recording the same folder twice must leave one entry in the file.
    state.record_created(tmp / "made");
    EXPECT_TRUE(state.created_here(tmp / "made"));
    // Another spelling of the same folder must match, so comparing the paths as plain text would
    // not do.
    EXPECT_TRUE(state.created_here(tmp / "made" / "." ));
    EXPECT_FALSE(state.created_here(tmp / "other"));
    EXPECT_EQ(json_parse(read_text(tmp / "data" / "vorn-projects.json")).value().size(), 1u);
}
