/*
 * Tests pairing through api_pair without a server: the fixture puts a code with a chosen end time
 * into the store, submits a JSON body at a chosen moment and reads the outcome. Time is passed in
 * as milliseconds counted from NOW, so expiry and blocking are checked to the millisecond without
 * waiting. The store lives in a temporary directory, where phones.json shows what was saved. Name
 * cleaning, code drawing and the QR picture are tested on their own.
 */
#include "base/applog.h"
#include "base/json.h"
#include "base/process.h"
#include "phone/qr.h"
#include "phone/store.h"
#include "test_env.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

constexpr uint64_t NOW = 1700000000000ULL;

struct PairTest : ::testing::Test {
    TempDir dir;
    std::unique_ptr<PhoneStore> store;
    void SetUp() override
    {
        ASSERT_FALSE(log_open(dir / "logs" / "brambletide.log").is_error());
        store = phone_store_load(dir.path());
    }
    void TearDown() override { log_close_for_tests(); }
    std::string log() { return read_text(dir / "logs" / "brambletide.log"); }

    // Sets a known code in place of a drawn one, valid for two minutes unless told otherwise. A
    // code works once, so tests call this again before each new attempt that should succeed.
    void show(std::string code, uint64_t until = NOW + 120000) { pairing_code_put(*store, PendingPairing { std::move(code), until }); }
    PairOutcome pair(Json body, uint64_t now = NOW, std::vector<HeaderLine> headers = {})
    {
        return api_pair(*store, body, headers, "desk", now);
    }
    static Json code(std::string c, std::string name = "Pixel 8")
    {
        Json j = Json::object();
        j["code"] = c;
        j["name"] = name;
        return j;
    }
    // Gives an empty string when the answer is no JSON or has no error, so comparing it with an
    // expected error text fails instead of throwing.
    static std::string error_of(PairOutcome const& o)
    {
        auto body = json_parse(o.answer.body);
        return body && body->contains("error") ? (*body)["error"].get<std::string>() : "";
    }
};

}

TEST_F(PairTest, TypedFormsOfTheCode)
{
    struct Case {
        char const* typed;
        bool accepted;
    };
    Case const cases[] = {
        { "ABCDE23456", true },
        { "abcde23456", true },
        { "ABCDE-23456", true },
        { "A B C D E 2 3 4 5 6", true },
        { "  abcde-23456 \t\n", true },
        { "ABCDE\t23456", false },
        { "ABCDE2345", false },
        { "", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.typed);
        show("ABCDE23456");
        auto o = pair(code(c.typed));
        EXPECT_EQ(o.paired, c.accepted);
        EXPECT_EQ(o.answer.status, c.accepted ? 200 : 403);
        store = phone_store_load(dir.path()); // no wrong codes counted for the next case
    }
}

TEST_F(PairTest, SuccessStoresThePhoneAndGivesItsCookie)
{
    show("ABCDE23456");
    // The name carries outer blanks and two control characters; the answer must hold the cleaned
    // "Pixel 8".
    auto o = pair(code("ABCDE23456", "  \x01Pixel\x7f 8 "), NOW, { { "X-Forwarded-Proto", "https" } });
    ASSERT_TRUE(o.paired);
    EXPECT_EQ(o.answer.body, R"({"name":"Pixel 8","level":"reply","pc":"desk"})");
    std::string cookie;
    for (auto const& [name, value] : o.answer.headers)
        if (name == "set-cookie")
            cookie = value;
    ASSERT_TRUE(cookie.starts_with("btp="));
    // "Secure" is there because the forwarded protocol header says https. The Max-Age is 400 days
    // in seconds.
    EXPECT_TRUE(cookie.ends_with("; HttpOnly; SameSite=Strict; Path=/; Max-Age=34560000; Secure"));
    // Drops the four characters of "btp=". Of the 77 left, the key is the part from index 13 on,
    // 64 characters, and that part is what the log is searched for.
    auto value = cookie.substr(4, cookie.find(';') - 4);
    EXPECT_EQ(value.size(), 77u);

    auto saved = phone_record_parse(read_text(dir / "phones.json"));
    ASSERT_FALSE(saved.is_error());
    ASSERT_EQ(saved.value().phones.size(), 1u);
    auto const& p = saved.value().phones[0];
    EXPECT_EQ(p.level, PhoneLevel::Reply);
    EXPECT_EQ(p.created_ms, NOW);
    EXPECT_FALSE(p.push);
    EXPECT_EQ(p.key_hash.size(), 64u);
    EXPECT_EQ(log().find(value.substr(13)), std::string::npos) << "the key never reaches the log";
    EXPECT_NE(log().find("phone: paired \"Pixel 8\" (" + p.id + "), level Reply"), std::string::npos);

    // The cookie now names the phone; the code worked once.
    auto found = phone_by_key(*store, { { "Cookie", "btp=" + value } }, NOW);
    ASSERT_TRUE(std::holds_alternative<Phone>(found));
    EXPECT_EQ(std::get<Phone>(found).id, p.id);
    EXPECT_EQ(error_of(pair(code("ABCDE23456"))), PairError { PairError::Kind::WrongCode }.text());
}

TEST_F(PairTest, ExpiryAndBlocking)
{
    show("ABCDE23456", NOW);
    EXPECT_TRUE(pair(code("ABCDE23456"), NOW).paired) << "accepted at exactly until_ms";

    show("ABCDE23456", NOW);
    auto late = pair(code("ABCDE23456"), NOW + 1);
    EXPECT_EQ(error_of(late), PairError { PairError::Kind::Expired }.text());
    // The late attempt used the code up, so the same code is now simply wrong and no longer
    // expired.
    EXPECT_EQ(error_of(pair(code("ABCDE23456"), NOW + 2)), PairError { PairError::Kind::WrongCode }.text());

    // Wrong codes with no live code are never counted.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(pair(code("ZZZZZ22222"), NOW + 10).answer.status, 403);

    // The code has to outlive the block: it ends at NOW + 1000000, well after the block lifts at
    // NOW + 600100.
    show("ABCDE23456", NOW + 1000000);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(pair(code("ZZZZZ22222"), NOW + 100 + i).answer.status, 403);
    // The five wrong codes came at NOW + 100 to NOW + 104. The block runs for 600000 ms from the
    // oldest, so it still holds at NOW + 600099 and is gone at NOW + 600100.
    auto blocked = pair(code("ABCDE23456"), NOW + 200);
    EXPECT_EQ(blocked.answer.status, 429) << "even the right code is blocked";
    EXPECT_NE(log().find("phone: pairing refused (Blocked(" + std::to_string(NOW + 100 + 600000) + "))"), std::string::npos);
    EXPECT_EQ(pair(code("ABCDE23456"), NOW + 100 + 599999).answer.status, 429);
    EXPECT_TRUE(pair(code("ABCDE23456"), NOW + 100 + 600000).paired) << "the block lifts ten minutes after the oldest";
}

TEST_F(PairTest, BodiesAndFullStore)
{
    show("ABCDE23456");
    Json number = Json::object();
    // A code that is a number, or a body that is an array, must be answered as a wrong code and
    // not throw. These two attempts stay below the five that block.
    number["code"] = 12345;
    EXPECT_EQ(error_of(pair(number)), PairError { PairError::Kind::WrongCode }.text());
    EXPECT_EQ(error_of(pair(Json::array({ "ABCDE23456" }))), PairError { PairError::Kind::WrongCode }.text());

    (void)phone_store_update(*store, [](PhoneRecord& record) {
        // Twelve phones fill the store, so the next pairing is refused even with the right code.
        for (int i = 0; i < 12; ++i)
            record.phones.push_back(Phone { "p" + std::to_string(i) });
        return false;
    });
    show("ABCDE23456");
    EXPECT_EQ(error_of(pair(code("ABCDE23456"))), PairError { PairError::Kind::TooMany }.text());
    EXPECT_EQ(error_of(pair(code("ABCDE23456"))), PairError { PairError::Kind::WrongCode }.text()) << "TooMany uses the code up";
}

TEST(PhoneName, Cleaning)
{
    struct Case {
        std::string in;
        std::string out;
    };
    std::string fifty;
    for (int i = 0; i < 50; ++i)
        fifty += "\xc3\xa9"; // é
    std::string forty;
    for (int i = 0; i < 40; ++i)
        forty += "\xc3\xa9";
    // The limit is 40 characters, not bytes: fifty two-byte letters are cut to forty, which is 80
    // bytes, and none is split. A name with nothing left after cleaning becomes "Phone".
    Case const cases[] = {
        { "Pixel", "Pixel" },
        { " \x01\x02 \t ", "Phone" },
        { "", "Phone" },
        { "a\xc2\x85" "b", "ab" }, // U+0085 dropped
        { fifty, forty },
        { "  Mia's phone  ", "Mia's phone" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(phone_name_clean(c.in), c.out);
    }
}

TEST(PairCode, DrawUsesTheAlphabet)
{
    // Codes are random, so 200 draws check 2000 characters against the alphabet.
    for (int i = 0; i < 200; ++i) {
        auto c = pair_code_draw();
        ASSERT_EQ(c.size(), 10u);
        for (char ch : c)
            ASSERT_NE(PAIR_CODE_ALPHABET.find(ch), std::string_view::npos) << c;
    }
}

// Checks the picture by reading it back: the SVG is turned into a PNG and decoded by a separate
// program. Both rsvg-convert and zbarimg must be installed.
TEST(PairQr, PictureDecodesToTheAddress)
{
    TempDir dir;
    std::string url = "https://desk.example-tail.ts.net/#pair=ABCDE23456";
    auto svg = qr_svg(url);
    ASSERT_FALSE(svg.is_error()) << svg.error().sentence();
    EXPECT_NE(svg.value().find("fill=\"#ffffff\""), std::string::npos);
    EXPECT_NE(svg.value().find("crispEdges"), std::string::npos);
    write_text(dir / "code.svg", svg.value());
    auto png = run_process({ "rsvg-convert", "-o", (dir / "code.png").string(), (dir / "code.svg").string() });
    ASSERT_FALSE(png.is_error());
    ASSERT_EQ(png.value().status, 0) << png.value().err;
    auto read = run_process({ "zbarimg", "--quiet", "--raw", (dir / "code.png").string() });
    ASSERT_FALSE(read.is_error());
    // zbarimg ends its output with a newline, which is not part of the address.
    EXPECT_EQ(read.value().out, url + "\n");

    // The largest QR code holds 2953 bytes, so 8000 cannot fit and must come back as an error.
    auto too_long = qr_svg(std::string(8000, 'x'));
    ASSERT_TRUE(too_long.is_error());
    EXPECT_EQ(too_long.error().sentence(), "QR code: data too long");
}
