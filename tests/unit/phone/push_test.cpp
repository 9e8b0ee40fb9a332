/*
 * Tests browser push from text encoding up to delivery: base64url, the accepted endpoints,
 * encryption, the message JSON, the stored sender key, and who is told what. The plain tests run
 * tables through single functions, while the delivery tests share a fixture that starts a push
 * service on loopback and puts its own curl first on PATH. A payload travels from push_message
 * through web_push_send and that curl to the service, which appends what it received to a record
 * file that the tests read back. A test picks the service's reply by writing the status file, so
 * that write has to come before the send. Log text is checked as well, because it is the only
 * trace of a skipped or refused notice.
 */
#include "base/applog.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "phone/gateway.h"
#include "phone/mod.h"
#include "phone/notice.h"
#include "phone/push.h"
#include "test_env.h"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Seals by putting "sealed:" in front and opens only text that has that prefix, so a test can read
// the key file by eye and write damaged ones by hand. No key_ready is given here; the tests that
// need one add it.
PushSealing reversible_sealing()
{
    // The initialisers go by position, seal first and open second, so a reordering of
    // PushSealing's members would swap them without a compile error.
    return PushSealing {
        [](std::string const& plain) -> Result<std::string> { return "sealed:" + plain; },
        [](std::string const& sealed) -> Result<std::string> {
            if (!sealed.starts_with("sealed:"))
                return Error("bad secret: it was sealed elsewhere");
            // The prefix "sealed:" is 7 characters long, so "sealed:abc" opens to "abc".
            return sealed.substr(7);
        },
    };
}

// Waits for `check` to hold, polling the content it reads.
template<typename F>
bool eventually(F check)
{
    // 1500 rounds of 20 ms give about 30 seconds before giving up. A check that holds early
    // returns at once, so the long limit costs time only when a test fails.
    for (int i = 0; i < 1500; ++i) {
        if (check())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look after the final sleep, so a change that came during it still counts.
    return check();
}

}

TEST(Base64Url, RoundTripAndRefusals)
{
    // Lengths 0 to 6 cover each remainder modulo 3, which decides how many characters the last
    // group has. The final sample needs the explicit length 3 to keep its zero byte, and it
    // encodes to "__4A", which uses a character that plain base64 lacks.
    for (std::string s : std::vector<std::string> { "", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\xff\xfe\x00", 3) }) {
        auto back = base64url_decode(base64url_encode(s));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, s);
    }
    // Padding is optional on input: "Zm9vYg" and "Zm9vYg==" both mean "foob".
    EXPECT_EQ(base64url_decode("Zm9vYg=="), "foob");
    // "+" and "/" belong to the plain base64 alphabet; here "-" and "_" take their place, and
    // mixing the two is refused.
    EXPECT_FALSE(base64url_decode("ab+c"));
    EXPECT_FALSE(base64url_decode("ab/c"));
    // One character carries 6 bits, too few for a byte, so a length that leaves a single character
    // over cannot be valid.
    EXPECT_FALSE(base64url_decode("a"));
}

TEST(PushEndpoint, Check)
{
    // An empty origin means that the endpoint must be refused; otherwise it is the scheme and host
    // that the check has to return.
    struct Case {
        char const* endpoint;
        char const* origin;
    };
    // The accepted rows show that a host may be a subdomain of a known one and that the origin
    // ends before "/", "?" or "#". The refused rows cover an upper-case scheme, a port, a user
    // part, characters that do not belong in a URL, plain http, and hosts that merely contain a
    // known name: "evilfcm" lacks the dot in front, and ".evil.example" comes after it.
    Case const cases[] = {
        { "https://fcm.googleapis.com/fcm/send/abc", "https://fcm.googleapis.com" },
        { "https://updates.push.services.mozilla.com/wpush/v2/x", "https://updates.push.services.mozilla.com" },
        { "https://web.push.apple.com/QH?x", "https://web.push.apple.com" },
        { "https://wns2-db5p.notify.windows.com/w/?token=1", "https://wns2-db5p.notify.windows.com" },
        { "https://eu.fcm.googleapis.com#x", "https://eu.fcm.googleapis.com" },
        { "HTTPS://fcm.googleapis.com/x", "" },
        { "https://fcm.googleapis.com:443/x", "" },
        { "https://user@fcm.googleapis.com/x", "" },
        { "https://fcm.googleapis.com/a b", "" },
        { "https://fcm.googleapis.com/{x}", "" },
        { "https://evilfcm.googleapis.com/x", "" },
        { "https://fcm.googleapis.com.evil.example/x", "" },
        { "https://", "" },
        { "http://fcm.googleapis.com/x", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.endpoint);
        EXPECT_EQ(push_endpoint_check(c.endpoint).value_or(""), c.origin);
    }
}

// The worked example of RFC 8291, section 5.
TEST(PushEncrypt, KnownAnswer)
{
    // Encryption normally depends on a random salt and sender key. Both are fixed here, so the
    // whole output can be compared with the published one.
    auto sender = PushKey::from_scalar(*base64url_decode("yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw"));
    ASSERT_FALSE(sender.is_error());
    EXPECT_EQ(sender.value()->public_text(),
        "BP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl7A8");
    // The arguments are the browser's public key, its auth secret, the plain text, the salt and
    // the sender key. The tests below leave out the last two.
    auto body = web_push_encrypt("BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4",
        "BTBZMqHH6r4Tts7J_aSIgg", "When I grow up, I want to be a watermelon", *base64url_decode("DGv6ra1nlYgDCS1FRnbzlw"),
        sender.value());
    ASSERT_FALSE(body.is_error()) << body.error().sentence();
    // The body opens with its own header: 16 bytes of salt, 4 of record size, 1 of key length and
    // the 65-byte sender key, 86 bytes in all before the ciphertext. That is why the expected text
    // starts with the salt passed above.
    EXPECT_EQ(base64url_encode(body.value()),
        "DGv6ra1nlYgDCS1FRnbzlwAAEABBBP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl7A_"
        "yl95bQpu6cVPTpK4Mqgkf1CXztLVBSt2Ks3oZwbuwXPXLWyouBWLVWGNWQexSgSxsj_Qulcy4a-fN");
}

TEST(PushEncrypt, BrowserKeyErrors)
{
    struct Case {
        char const* p256dh;
        char const* auth;
        char const* error;
    };
    // The rows fix the order of the checks. In the second row the key decodes to just 6 bytes, yet
    // the error names the secret, so both texts are decoded before the key itself is judged. An
    // empty key decodes without trouble and is caught by that later step.
    Case const cases[] = {
        { "ab+c", "BTBZMqHH6r4Tts7J_aSIgg", "the phone's key" },
        { "BCVxsr7N", "BTBZ/qHH", "the phone's secret" },
        { "", "BTBZMqHH6r4Tts7J_aSIgg", "the phone's key is not a key" },
        { "BCVxsr7N_eNgVRqvHtD0zTZsEc6", "BTBZMqHH6r4Tts7J_aSIgg", "the phone's key is not a key" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.p256dh);
        auto r = web_push_encrypt(c.p256dh, c.auth, "x");
        ASSERT_TRUE(r.is_error());
        EXPECT_EQ(r.error().sentence(), c.error);
    }
    // Padding is ignored.
    EXPECT_FALSE(web_push_encrypt("BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4=",
        "BTBZMqHH6r4Tts7J_aSIgg==", "x").is_error());
}

TEST(PushMessage, Payload)
{
    struct Case {
        char const* kind;
        std::string name;
        std::string place;
        std::optional<std::string> text;
        std::string expected;
    };
    // Ten characters over the 60 that a title keeps of the name; the last row expects exactly 60.
    std::string seventy(70, 'n');
    // The expected values are raw JSON text, so the order t, b, s, k matters too. A line break
    // inside the text is removed without a space, while the one before the place is added by
    // push_message. With no text the body is just the place, and with neither it is empty. An
    // unknown kind is worded as done.
    Case const cases[] = {
        { "needs", "Fix tests", "app / src", std::string("Which file?\nThe first."), R"({"t":"Fix tests needs you","b":"Which file?The first.\napp / src","s":"s1","k":"needs"})" },
        { "done", "Fix", "", std::nullopt, R"({"t":"Fix is done","b":"","s":"s1","k":"done"})" },
        // A turn ended on a model error is never told as done.
        { "failed", "Fix", "app", std::string("failed: Credit balance is too low"), R"({"t":"Fix failed","b":"failed: Credit balance is too low\napp","s":"s1","k":"failed"})" },
        { "job", "Nightly", "", std::string("All green"), R"({"t":"Nightly has a report","b":"All green","s":"s1","k":"job"})" },
        { "other", "X", "app", std::nullopt, R"({"t":"X is done","b":"app","s":"s1","k":"other"})" },
        { "test", seventy, "", std::nullopt, "{\"t\":\"" + std::string(60, 'n') + " can reach this phone\",\"b\":\"\",\"s\":\"s1\",\"k\":\"test\"}" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.kind);
        EXPECT_EQ(push_message(c.kind, c.name, c.place, c.text, "s1"), c.expected);
    }
}

// Follows one key file through its life: made on first use, read back unchanged, replaced when
// damaged, and left alone while the sealing key is out of reach. The steps share one folder, so
// each depends on the file the step before left.
TEST(PushKeyLoad, MakesKeepsAndReplacesOnlyADamagedKey)
{
    TempDir dir;
    // The "data" folder does not exist yet; the load has to create it as well as the key.
    auto first = push_key_load(dir / "data", reversible_sealing());
    ASSERT_FALSE(first.is_error()) << first.error().sentence();
    // A P-256 public key is 65 bytes uncompressed. That is 520 bits, which at 6 bits a character
    // needs 87 characters without padding.
    EXPECT_EQ(first.value()->public_text().size(), 87u);
    auto stored = read_text(dir / "data" / "push-key.json");
    EXPECT_TRUE(stored.starts_with("{\"sealed\":\"sealed:"));
    auto again = push_key_load(dir / "data", reversible_sealing());
    ASSERT_FALSE(again.is_error());
    // An equal public key shows that the second load read the file and did not make a new key.
    EXPECT_EQ(again.value()->public_text(), first.value()->public_text());

    struct Case {
        char const* name;
        std::string text;
    };
    // Each row spoils the file at a different stage: the JSON does not parse, the field has the
    // wrong type, the text will not open, or the opened bytes are no usable key. All of them must
    // end in a new key.
    Case const cases[] = {
        { "sealed is a number", R"({"sealed":5})" },
        { "sealed elsewhere", R"({"sealed":"other-install"})" },
        { "not JSON", "garbage" },
        { "zero key", "{\"sealed\":\"sealed:" + base64url_encode(std::string(32, '\0')) + "\"}" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(dir / "data" / "push-key.json", c.text);
        // While the sealing key cannot be had, the stored key is left for it.
        auto sealing = reversible_sealing();
        sealing.key_ready = []() -> Result<void> { return Error("The keyring is locked"); };
        // Starts false for each case, so the checks below tell a load that left the file alone
        // from one that replaced it.
        bool replaced = false;
        // This part runs for one row only, picked by its name, so renaming that row would silently
        // skip it. Its file is well formed but will not open, and while key_ready reports an error
        // that may be the keyring's doing. The load must then return the error and not overwrite a
        // key that could open later.
        if (std::string(c.name) == "sealed elsewhere") {
            auto waiting = push_key_load(dir / "data", sealing, &replaced);
            ASSERT_TRUE(waiting.is_error());
            EXPECT_EQ(waiting.error().sentence(), "The keyring is locked");
            EXPECT_EQ(read_text(dir / "data" / "push-key.json"), c.text) << "the file is left as it was";
            EXPECT_FALSE(replaced);
        }
        // A damaged key is replaced at once, and the caller is told.
        auto loaded = push_key_load(dir / "data", reversible_sealing(), &replaced);
        ASSERT_FALSE(loaded.is_error()) << loaded.error().sentence();
        EXPECT_TRUE(replaced);
        EXPECT_NE(loaded.value()->public_text(), first.value()->public_text());
        EXPECT_TRUE(read_text(dir / "data" / "push-key.json").starts_with("{\"sealed\":\"sealed:"));
        // Loading once more shows that the replacement reached the disk and was not just returned.
        // The flag argument may be left out.
        auto kept = push_key_load(dir / "data", reversible_sealing());
        ASSERT_FALSE(kept.is_error());
        EXPECT_EQ(kept.value()->public_text(), loaded.value()->public_text());
    }

    // The run's key cell asks again after a failure, and says when it replaced a key.
    write_text(dir / "data" / "push-key.json", "garbage");
    // Captured by reference below, so changing it later also changes how the sealing held by the
    // cell behaves.
    bool locked = true;
    auto gated = reversible_sealing();
    gated.seal = [&](std::string const& plain) -> Result<std::string> {
        if (locked)
            return Error("The keyring is locked");
        return "sealed:" + plain;
    };
    PushKeyCell cell(dir / "data", gated);
    // The damaged file calls for a new key, but sealing it fails. The cell must not remember that
    // failure, and as nothing was replaced there is no notice.
    ASSERT_TRUE(cell.get().is_error());
    EXPECT_FALSE(cell.notice().has_value());
    locked = false;
    ASSERT_FALSE(cell.get().is_error());
    EXPECT_EQ(cell.notice(), std::optional<std::string>(PUSH_KEY_REPLACED_NOTICE));

    // With the file gone the load has to make a key, and this time the seal function refuses. The
    // error comes back as it is and no file is written, so a key never reaches the disk unsealed.
    fs::remove(dir / "data" / "push-key.json");
    auto refused = push_key_load(dir / "data",
        PushSealing { [](std::string const&) -> Result<std::string> { return Error("the keyring is locked"); }, reversible_sealing().open });
    ASSERT_TRUE(refused.is_error());
    EXPECT_EQ(refused.error().sentence(), "the keyring is locked");
    EXPECT_FALSE(fs::exists(dir / "data" / "push-key.json"));

    // A regular file stands where a parent folder is needed, so creating "data" fails whoever runs
    // the test. Taking away permissions would not stop root.
    write_text(dir / "blocked", "a file where the data folder should be");
    auto unwritable = push_key_load(dir / "blocked" / "data", reversible_sealing());
    ASSERT_TRUE(unwritable.is_error());
}

// A loopback push service behind a curl that reaches it for the push service's host name.
struct PushServiceTest : ::testing::Test {
    // Declared first and so destroyed last, after the members that point into the folder.
    TempDir dir;
    std::optional<Child> service;
    // Held by pointer because their values depend on the temporary folder and can be set only
    // during SetUp.
    std::unique_ptr<ScopedEnv> path_env, tmp_env;
    std::shared_ptr<PushKey> key;
    Sub sub;

    // The order matters: the certificate and the browser's key must exist before the service
    // starts, and the curl script needs the port that the service prints. If an ASSERT fails here,
    // the test body is skipped but TearDown still runs.
    void SetUp() override
    {
        ASSERT_FALSE(log_open(dir / "logs" / "brambletide.log").is_error());
        // A self-signed certificate for the push service's host name, since curl compares that
        // name with the certificate even when the connection goes to loopback. "-nodes" leaves the
        // key file without a passphrase, so the service can load it unattended.
        auto cert = run_process({ "openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", (dir / "key.pem").string(), "-out", (dir / "cert.pem").string(), "-days", "1", "-subj",
            "/CN=fcm.googleapis.com", "-addext", "subjectAltName=DNS:fcm.googleapis.com" });
        ASSERT_FALSE(cert.is_error());
        ASSERT_EQ(cert.value().status, 0) << cert.value().err;

        // The browser's side of the exchange. The private half goes to the service so that it can
        // decrypt, and the public half goes into the subscription as a real browser would hand it
        // out.
        auto browser = PushKey::from_scalar(p256_secret_new());
        ASSERT_FALSE(browser.is_error());
        // These 16 characters are used as 16 raw bytes, the size of a Web Push auth secret; they
        // are not read as hex.
        std::string auth = "0123456789abcdef";
        write_text(dir / "browser.json", R"({"private":")" + base64url_encode(browser.value()->scalar()) + R"(","auth":")"
                + base64url_encode(auth) + "\"}");
        sub = Sub { "https://fcm.googleapis.com/fcm/send/phone-1", browser.value()->public_text(), base64url_encode(auth) };

        SpawnOptions options;
        options.out = Stdio::Pipe;
        // Its own process group lets TearDown end the service together with any children.
        options.new_process_group = true;
        auto started = spawn_process({ test_source_dir() / "tests/stubs/push-service", "--cert", (dir / "cert.pem").string(),
            "--key", (dir / "key.pem").string(), "--record", (dir / "record").string(), "--browser", (dir / "browser.json").string(),
            "--status", (dir / "status").string() }, options);
        ASSERT_FALSE(started.is_error());
        service = started.release_value();
        std::string line;
        char c;
        // Waits for the service's first line, byte by byte so that nothing after it is swallowed.
        // If the service exits early, the read returns 0, the loop ends and the assertion shows
        // what came.
        while (::read(service->out_fd.get(), &c, 1) == 1 && c != '\n')
            line += c;
        ASSERT_TRUE(line.starts_with("port ")) << line;
        fs::create_directories(dir / "bin");
        // Passes everything on to the real curl, named by its full path so that the script does
        // not find itself. "port 40123" without its first 5 characters gives the port that the
        // first host is sent to. The second host goes to loopback port 9, where no answer is
        // expected.
        write_text(dir / "bin" / "curl", "#!/bin/sh\nexec /usr/bin/curl \"$@\" --connect-to fcm.googleapis.com:443:127.0.0.1:" + line.substr(5)
                + " --connect-to updates.push.services.mozilla.com:443:127.0.0.1:9 --cacert " + (dir / "cert.pem").string() + "\n");
        fs::permissions(dir / "bin" / "curl", fs::perms::owner_all);
        path_env = std::make_unique<ScopedEnv>("PATH", ((dir / "bin").string() + ":/usr/bin:/bin").c_str());
        fs::create_directories(dir / "tmp");
        // A temporary folder of its own, so a test can check that sending left no file behind.
        tmp_env = std::make_unique<ScopedEnv>("TMPDIR", (dir / "tmp").c_str());
        key = PushKey::from_scalar(p256_secret_new()).release_value();
    }
    void TearDown() override
    {
        // The negative pid addresses the whole process group. The service is unset when SetUp
        // stopped before starting it.
        if (service)
            ::kill(-service->pid, SIGKILL);
        log_close_for_tests();
    }
    // Returns the messages received so far, oldest first. A missing file means none has arrived,
    // which lets callers poll this from the start.
    std::vector<Json> records()
    {
        std::vector<Json> out;
        if (!fs::exists(dir / "record"))
            return out;
        for (auto line : split_lines_of(read_text(dir / "record")))
            if (auto j = json_parse(line))
                out.push_back(*j);
        return out;
    }
    static std::vector<std::string> split_lines_of(std::string const& text)
    {
        std::vector<std::string> lines;
        size_t start = 0;
        // Keeps only lines that end in a newline, so a record still being written is left for the
        // next read.
        for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
            lines.push_back(text.substr(start, nl - start));
        return lines;
    }
    std::string log() { return read_text(dir / "logs" / "brambletide.log"); }
};

TEST_F(PushServiceTest, MessageArrivesSignedAndReadable)
{
    auto payload = push_message("needs", "Fix tests", "app", std::string("Which file?"), "s1");
    // Read once and passed in, so the expiry can be compared exactly: 43200 seconds, or 12 hours,
    // after this value.
    auto now = now_seconds();
    auto sent = web_push_send(*key, sub, payload, now);
    ASSERT_FALSE(sent.is_error()) << sent.error().sentence();
    EXPECT_EQ(sent.value(), 201);
    auto got = records();
    ASSERT_EQ(got.size(), 1u);
    auto const& r = got[0];
    EXPECT_EQ(r["path"], "/fcm/send/phone-1");
    // The service decrypted this with the browser's private key, so equality proves the encryption
    // and the key agreement together.
    EXPECT_EQ(r["plaintext"], payload) << r.dump();
    EXPECT_EQ(r["rs"], 4096);
    EXPECT_EQ(r["idlen"], 65);
    EXPECT_TRUE(r["jwt_ok"].get<bool>()) << r.dump();
    EXPECT_EQ(r["jwt_header"].dump(), R"({"typ":"JWT","alg":"ES256"})");
    EXPECT_EQ(r["claims"]["aud"], "https://fcm.googleapis.com");
    EXPECT_EQ(r["claims"]["exp"], now + 43200);
    // The public key sent along must belong to the key that signed the token, or a push service
    // could not verify it.
    EXPECT_EQ(r["k"], key->public_text());
    EXPECT_EQ(r["headers"]["content-encoding"], "aes128gcm");
    EXPECT_EQ(r["headers"]["content-type"], "application/octet-stream");
    EXPECT_EQ(r["headers"]["ttl"], "600");
    EXPECT_EQ(r["headers"]["urgency"], "high");
    EXPECT_TRUE(fs::is_empty(dir / "tmp")) << "the note for curl is gone";
}

TEST_F(PushServiceTest, StatusesAndFailures)
{
    write_text(dir / "status", "410");
    // A refusal by the service is a successful call whose value is the HTTP status; errors are
    // kept for messages that could not be sent at all.
    EXPECT_EQ(web_push_send(*key, sub, "x", 1).value(), 410);

    Sub unreachable = sub;
    // This host passes the endpoint check, so the send really is tried and fails at the
    // connection.
    unreachable.endpoint = "https://updates.push.services.mozilla.com/wpush/x";
    auto none = web_push_send(*key, unreachable, "x", 1);
    ASSERT_FALSE(none.is_error()) << none.error().sentence();
    EXPECT_EQ(none.value(), 0) << "no answer is status 0, not an error";

    Sub foreign = sub;
    foreign.endpoint = "https://push.example.com/x";
    EXPECT_EQ(web_push_send(*key, foreign, "x", 1).error().sentence(), "That is not the address of a browser's push service.");

    // Hides curl by pointing PATH at a folder that does not exist. The subscription itself is
    // good, so the missing program is the only reason left to fail.
    ScopedEnv no_curl("PATH", (dir / "nothing").c_str());
    EXPECT_EQ(web_push_send(*key, sub, "x", 1).error().sentence(), "curl was not found on this computer; it is what sends the notification");
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

TEST_F(PushServiceTest, NoticesAndTheTest)
{
    auto phone = std::make_shared<PhoneService>();
    phone->gateway->store_set(phone_store_load(dir.path()));
    phone->control->push_key_set(std::make_shared<PushKeyCell>(dir / "data", reversible_sealing()));
    auto& store = phone->gateway->store();
    // Three phones for three outcomes: one that takes notices, one subscribed with its switches
    // off, and one that never subscribed.
    Phone taker { "p1", "Pixel" };
    taker.push = sub;
    Phone quiet { "p2", "Quiet" };
    quiet.push = sub;
    quiet.notify.needs = false;
    quiet.notify.done = false;
    Phone bare { "p3", "Bare" };
    (void)phone_store_update(store, [&](PhoneRecord& record) {
        record.phones = { taker, quiet, bare };
        return false;
    });

    // The test ignores the switches.
    auto tested = phone_push_test_run(phone, "p2");
    ASSERT_FALSE(tested.is_error()) << tested.error().sentence();
    EXPECT_TRUE(tested.value().starts_with("Sent. It should arrive"));
    // Polls the record, so the test holds whether or not the message has landed by the time the
    // call returns.
    ASSERT_TRUE(eventually([&] { return records().size() == 1; }));
    EXPECT_EQ(records()[0]["plaintext"], R"({"t":"Brambletide can reach this phone","b":"This is the test you asked for.","s":"","k":"test"})");
    EXPECT_EQ(phone_push_test_run(phone, "p3").error().sentence(),
        "Notifications are not switched on for this phone. That is done on the phone, in its app under More.");
    EXPECT_EQ(phone_push_test_run(phone, "zz").error().sentence(), "This phone is not paired any more.");

    // With the gateway stopped nothing is sent, but the skip is still said, once.
    Notice needs { "needs", "s1", "Fix", "app", std::string("Which?") };
    // Only p1 is chosen: p2 has this kind switched off and p3 has no subscription.
    EXPECT_EQ(phone_notify_decide(phone, needs), std::vector<std::string> { "p1" });
    // Repeated only for the log: the reason for skipping p2 must still be there a single time.
    phone_notify_decide(phone, needs);
    auto said = log();
    std::string line = "phone: no notification (needs) for \"Quiet\": it switched needs-you off - said once";
    auto first = said.find(line);
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(said.find(line, first + 1), std::string::npos);

    // A refused notice is a warning, not a notice sent.
    write_text(dir / "status", "500");
    phone_push_fanout(phone, { taker }, needs);
    EXPECT_NE(log().find("WARN"), std::string::npos);
    EXPECT_NE(log().find("phone: a notification (needs) to \"Pixel\" was refused (500)"), std::string::npos);
    EXPECT_EQ(log().find("went to \"Pixel\" (500)"), std::string::npos);

    // A gone subscription is switched off.
    write_text(dir / "status", "410");
    phone_push_fanout(phone, { taker }, needs);
    // The subscription is dropped in the store; the local taker keeps its copy. A 500 did not do
    // this, as it may pass, whereas 410 means the subscription is gone for good.
    EXPECT_FALSE(phone_find(store, "p1")->push);
    EXPECT_NE(log().find("phone: \"Pixel\" no longer takes notifications (410); switched off"), std::string::npos);
    EXPECT_EQ(records().back()["plaintext"], R"({"t":"Fix needs you","b":"app","s":"s1","k":"needs"})") << "text off: the place only";
}

TEST(PushOnline, TailscaleStatus)
{
    struct Case {
        char const* name;
        char const* status;
        bool offline;
    };
    // A phone counts as offline when the network is stopped or when its own entry is listed
    // without Online being true; a missing Online is enough. Output that cannot be read, has no
    // state or does not list the address proves nothing, so the answer is false. In the last row a
    // different peer is offline, which must not count.
    Case const cases[] = {
        { "not JSON", "tailscaled not running", false },
        { "stopped", R"({"BackendState":"Stopped"})", true },
        { "no state", R"({"Peer":{}})", false },
        { "peer online", R"({"BackendState":"Running","Peer":{"k":{"TailscaleIPs":["100.64.0.9"],"Online":true}}})", false },
        { "peer offline", R"({"BackendState":"Running","Peer":{"k":{"TailscaleIPs":["100.64.0.9"],"Online":false}}})", true },
        { "peer unsure", R"({"BackendState":"Running","Peer":{"k":{"TailscaleIPs":["100.64.0.9"]}}})", true },
        { "not listed", R"({"BackendState":"Running","Peer":{"k":{"TailscaleIPs":["100.64.0.7"],"Online":false}}})", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tailscale_says_offline(c.status, "100.64.0.9"), c.offline);
    }
}
