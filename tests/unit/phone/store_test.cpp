/*
 * Checks how paired phones are loaded, saved, recognised by cookie and removed, along with the
 * HTTP answer given when pairing is refused. The fixture tests work in a temporary folder where
 * the log and phones.json sit, so what the store did is judged from three sides: the record in
 * memory, the file on disk and the log text. Many tests fill the store through an update whose
 * callback returns false, which changes memory but leaves the disk alone. A phones.json that
 * appears afterwards must therefore come from the call under test.
 */
#include "base/applog.h"
#include "base/json.h"
#include "base/text.h"
#include "phone/store.h"
#include "test_env.h"

#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

struct StoreTest : ::testing::Test {
    TempDir dir;
    // A failed assertion here keeps the test body from running, so no test goes on without a log
    // to read.
    void SetUp() override { ASSERT_FALSE(log_open(dir / "logs" / "brambletide.log").is_error()); }
    // Runs before the fixture's members are destroyed, so the log is closed while its folder still
    // exists.
    void TearDown() override { log_close_for_tests(); }
    std::string log() { return fs::exists(dir / "logs" / "brambletide.log") ? read_text(dir / "logs" / "brambletide.log") : ""; }
    fs::path file() { return dir / "phones.json"; }
};

// extra is pasted in raw after the last member, so it must be empty or start with a comma, as in
// ,"push":null.
std::string phone_json(std::string const& id, std::string const& extra = "")
{
    return R"({"id":")" + id + R"(","name":"Pixel","key_hash":")" + sha256_hex("key-" + id)
        + R"(","level":"reply","created_ms":1,"seen_ms":2)" + extra + "}";
}

// A phone whose cookie is "<id>.key-<id>".
Phone make_phone(std::string const& id, uint64_t seen)
{
    // Fields not set here, such as level, notify and push, keep the defaults of Phone.
    Phone p;
    p.id = id;
    p.name = "Phone " + id;
    p.key_hash = sha256_hex("key-" + id);
    p.seen_ms = seen;
    return p;
}

}

TEST_F(StoreTest, DoneNoticesAreSwitchedOnOnceWhenTheFileIsRead)
{
    // The text has no told_done member, which is what triggers the switch. Phones a and c have
    // done set to false and b already has it true, so three phones are loaded but the log counts
    // 2.
    write_text(file(), R"({"enabled":true,"port":9000,"phones":[)" + phone_json("a", R"(,"notify":{"needs":true,"done":false,"text":false})")
            + "," + phone_json("b", R"(,"notify":{"done":true})") + "," + phone_json("c", R"(,"notify":{"done":false})") + "]}");
    auto store = phone_store_load(dir.path());
    ASSERT_EQ(phone_store_snapshot(*store).phones.size(), 3u);
    for (auto const& p : phone_store_snapshot(*store).phones)
        EXPECT_TRUE(p.notify.done) << p.id;
    EXPECT_EQ(phone_store_snapshot(*store).port, 9000);
    EXPECT_NE(log().find("phone: 2 paired phone(s) are told when a session is done from now on"), std::string::npos);
    // Parsed from disk rather than taken from the store, because told_done has to be saved for the
    // second load to leave the phones alone.
    auto saved = phone_record_parse(read_text(file()));
    ASSERT_FALSE(saved.is_error());
    EXPECT_TRUE(saved.value().told_done);

    // Read again: nothing to switch, nothing written.
    auto before = fs::last_write_time(file());
    auto again = phone_store_load(dir.path());
    EXPECT_EQ(fs::last_write_time(file()), before);
    // "are told" starts later in the message than "paired phone(s)", so searching from one past it
    // skips the first message and would find only a second one.
    EXPECT_EQ(log().find("paired phone(s) are told", log().find("are told") + 1), std::string::npos);
}

TEST_F(StoreTest, LoadCases)
{
    struct Case {
        char const* name;
        char const* text; // nullptr: no file
        bool readable;
        size_t phones;
        // Whether loading a readable file changes it on disk; the loop does not look at this for
        // unreadable or absent files.
        bool rewritten;
    };
    std::string ok_phone = phone_json("a");
    std::string push_null = "{\"told_done\":true,\"phones\":[" + phone_json("a", ",\"push\":null") + "]}";
    std::string bad_level = "{\"phones\":[" + replace_all(phone_json("a"), "\"reply\"", "\"admin\"") + "]}";
    // The table below keeps c_str() pointers into these strings, so the vector must be filled
    // before the table is built and left unchanged while the loop runs.
    static std::vector<std::string> texts;
    texts = { "{\"told_done\":false}", "{\"told_done\":true,\"phones\":[" + ok_phone + "]}", bad_level,
        "{\"port\":1,\"port\":2}", "not json", "{\"port\":70000}", push_null, "[]" };
    Case const cases[] = {
        { "no file", nullptr, true, 0, false },
        { "told_done false, no phones", texts[0].c_str(), true, 0, true },
        { "told_done true", texts[1].c_str(), true, 1, false },
        { "unknown level word", texts[2].c_str(), false, 0, false },
        { "member twice", texts[3].c_str(), false, 0, false },
        { "not JSON", texts[4].c_str(), false, 0, false },
        { "port out of range", texts[5].c_str(), false, 0, false },
        { "push null", texts[6].c_str(), true, 1, false },
        { "not an object", texts[7].c_str(), false, 0, false },
    };
    auto asides = [&] {
        std::set<std::string> names;
        for (auto const& e : fs::directory_iterator(dir.path()))
            if (e.path().filename().string().starts_with("phones.json.unreadable-"))
                names.insert(e.path().filename().string());
        return names;
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case left, so that the "no file" case really starts without
        // one.
        fs::remove_all(dir / "phones.json");
        // Earlier cases' copies stay: each damaged file gets a name of its own.
        auto asides_before = asides();
        if (c.text)
            write_text(file(), c.text);
        // Taken after the write and before the load, so a later time can only come from the load.
        auto before = c.text ? fs::last_write_time(file()) : fs::file_time_type {};
        auto store = phone_store_load(dir.path());
        EXPECT_EQ(phone_store_snapshot(*store).phones.size(), c.phones);
        if (!c.readable) {
            // The only copy of the paired phones is kept aside, never overwritten later.
            EXPECT_FALSE(fs::exists(file()));
            // Taking the earlier names out of the new set leaves the one file this case added,
            // whose content must equal the damaged text exactly.
            auto now = asides();
            ASSERT_EQ(now.size(), asides_before.size() + 1);
            for (auto const& name : asides_before)
                now.erase(name);
            ASSERT_EQ(now.size(), 1u);
            EXPECT_EQ(read_text(dir / *now.begin()), c.text);
            // Nothing is salvaged from a damaged file: the "member twice" text names ports 1 and
            // 2, yet the port is the default 8790.
            EXPECT_EQ(phone_store_snapshot(*store).port, 8790);
            EXPECT_TRUE(phone_store_snapshot(*store).awake);
            continue;
        }
        // A missing file gives the same defaults, and loading does not create one.
        if (!c.text) {
            EXPECT_FALSE(fs::exists(file()));
            EXPECT_EQ(phone_store_snapshot(*store).port, 8790);
            EXPECT_TRUE(phone_store_snapshot(*store).awake);
            continue;
        }
        // Either sign counts as a rewrite, since two writes close together may share a timestamp.
        // The told_done false case expects one although it has no phones to switch.
        EXPECT_EQ(fs::last_write_time(file()) != before || read_text(file()) != c.text, c.rewritten);
    }
    EXPECT_NE(log().find("phone: " + (dir / "phones.json").string() + " could not be read"), std::string::npos);
}

TEST_F(StoreTest, SaveWritesTheDocumentedFormOwnerOnly)
{
    auto store = phone_store_load(dir.path());
    Phone p = make_phone("abc", 5);
    p.push = Sub { "https://fcm.googleapis.com/x", "key", "auth" };
    p.tail_ip = "100.64.0.9";
    // Returning true from the callback is what makes the update write the file.
    EXPECT_TRUE(phone_store_update(*store, [&](PhoneRecord& record) {
        record.phones.push_back(p);
        return true;
    }));
    auto text = read_text(file());
    // The first 20 characters take in the brace, the newline, the two-space indent and the whole
    // first member, which pins the layout as well as the order.
    EXPECT_EQ(text.substr(0, 20), "{\n  \"enabled\": false");
    EXPECT_NE(text.back(), '\n');
    auto order = { "\"enabled\"", "\"port\"", "\"address\"", "\"address_manual\"", "\"awake\"", "\"phones\"", "\"id\"", "\"name\"",
        "\"key_hash\"", "\"level\"", "\"created_ms\"", "\"seen_ms\"", "\"push\"", "\"endpoint\"", "\"p256dh\"", "\"auth\"",
        "\"notify\"", "\"needs\"", "\"done\"", "\"text\"", "\"tail_ip\"", "\"told_done\"" };
    // Each search starts where the previous key was found, so a key written too early is missed
    // and fails. The quotes in the keys keep "address" from matching "address_manual".
    size_t at = 0;
    for (auto const* key : order) {
        auto found = text.find(key, at);
        ASSERT_NE(found, std::string::npos) << key;
        at = found;
    }
    struct stat st;
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    // The mask drops the file type bits; 0600 leaves reading and writing to the owner and nothing
    // to group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto round = phone_record_parse(text);
    ASSERT_FALSE(round.is_error());
    EXPECT_EQ(round.value().phones.at(0).tail_ip, "100.64.0.9");
}

TEST_F(StoreTest, CookieCheck)
{
    // 30 days of 86,400,000 ms each. NOW is ten times that, so subtracting an idle time in the
    // table cannot go below zero.
    constexpr uint64_t DAY30 = 2592000000ULL;
    constexpr uint64_t NOW = 10 * DAY30;
    struct Case {
        char const* name;
        std::vector<HeaderLine> headers;
        uint64_t seen;
        char const* answer; // phone id, or the refusal's log form
        bool written;
        bool kept;
    };
    // The cookie value is split at the dot into id and key. The time rows come in pairs around a
    // limit: 60000 ms since the last visit writes nothing and 60001 does; exactly 30 days is
    // accepted and one millisecond more is refused.
    Case const cases[] = {
        { "no cookie", { { "Accept", "*/*" } }, NOW, "Unknown", false, true },
        { "cookie without a dot", { { "Cookie", "btp=akey-a" } }, NOW, "Unknown", false, true },
        { "wrong key", { { "Cookie", "btp=a.key-b" } }, NOW, "Unknown", false, true },
        { "second Cookie header", { { "Cookie", "x=1" }, { "cookie", "theme=dark; btp=a.key-a" } }, NOW, "a", false, true },
        { "header with a control byte is passed over", { { "Cookie", "btp=a.key-a\x01" } }, NOW, "Unknown", false, true },
        { "seen a minute ago", { { "Cookie", "btp=a.key-a" } }, NOW - 60000, "a", false, true },
        { "seen a minute and a millisecond ago", { { "Cookie", "btp=a.key-a" } }, NOW - 60001, "a", true, true },
        { "idle exactly 30 days", { { "Cookie", "btp=a.key-a" } }, NOW - DAY30, "a", true, true },
        { "idle 30 days and a millisecond", { { "Cookie", "btp=a.key-a" } }, NOW - DAY30 - 1, "TooOld", true, false },
        { "seen in the future", { { "Cookie", "btp=a.key-a" } }, NOW + 5000, "a", false, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(file());
        auto store = phone_store_load(dir.path());
        (void)phone_store_update(*store, [&](PhoneRecord& record) {
            // Seeded in memory only, so the file check at the end of the loop sees just what
            // phone_by_key wrote.
            record.phones = { make_phone("a", c.seen) };
            return false;
        });
        auto found = phone_by_key(*store, c.headers, NOW);
        if (auto const* p = std::get_if<Phone>(&found)) {
            EXPECT_EQ(p->id, c.answer);
            // A write moves seen_ms up to NOW. The phone seen in the future keeps NOW + 5000; a
            // plain unsigned NOW - seen would wrap to a huge idle time and refuse it.
            EXPECT_EQ(p->seen_ms, c.written ? NOW : c.seen);
        } else {
            EXPECT_EQ(std::get<PairError>(found).log_form(), c.answer);
        }
        // A TooOld refusal also writes, because the expired phone is dropped from the record; a
        // wrong key leaves both record and file alone.
        EXPECT_EQ(fs::exists(file()), c.written);
        EXPECT_EQ(phone_find(*store, "a").has_value(), c.kept);
    }
}

TEST_F(StoreTest, RemoveAndSubscriptionWrites)
{
    auto store = phone_store_load(dir.path());
    (void)phone_store_update(*store, [](PhoneRecord& record) {
        // Kept off the disk, so the first check below can tell that removing an unknown id wrote
        // nothing.
        record.phones = { make_phone("a", 1), make_phone("b", 1) };
        return false;
    });
    phone_store_remove(*store, "nobody");
    EXPECT_FALSE(fs::exists(file())) << "removing an unknown id writes nothing";
    phone_push_clear(*store, "a");
    EXPECT_TRUE(fs::exists(file())) << "clearing a subscription writes even when there was none";
    phone_push_set(*store, "b", Sub { "https://fcm.googleapis.com/x", "k", "s" });
    EXPECT_TRUE(phone_find(*store, "b")->push.has_value());
    phone_store_remove(*store, "a");
    // Reading the file back shows that the removal reached the disk and that b's subscription, set
    // before it, survived.
    auto saved = phone_record_parse(read_text(file()));
    ASSERT_FALSE(saved.is_error());
    ASSERT_EQ(saved.value().phones.size(), 1u);
    EXPECT_EQ(saved.value().phones[0].id, "b");
    EXPECT_EQ(saved.value().phones[0].push->endpoint, "https://fcm.googleapis.com/x");
}

TEST(PairErrorResponse, StatusAndBody)
{
    using K = PairError::Kind;
    for (auto kind : { K::WrongCode, K::Expired, K::Blocked, K::Unknown, K::TooOld, K::TooMany }) {
        // The number goes into every kind, but the checks expect it to matter only in the log form
        // of Blocked, as in Blocked(1234) below.
        PairError e { kind, 99 };
        SCOPED_TRACE(e.log_form());
        auto answer = pair_error_response(e);
        EXPECT_EQ(answer.status, kind == K::Blocked ? 429 : 403);
        auto body = json_parse(answer.body);
        ASSERT_TRUE(body && body->is_object());
        // One member means the body carries the error text and nothing else.
        EXPECT_EQ(body->size(), 1u);
        EXPECT_EQ((*body)["error"], e.text());
    }
    EXPECT_EQ((PairError { K::Blocked, 1234 }).log_form(), "Blocked(1234)");
}
