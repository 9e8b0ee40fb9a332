/*
 * Runs the phone gateway on a real loopback port and checks its life cycle, the state its panel
 * shows and pairing through HTTP. The fixture writes a phones.json with a free port, loads the
 * store from it and hands out hosts whose events it collects under a mutex. Tests change the store
 * directly, start the gateway, send requests with curl and compare status, headers and JSON. The
 * gateway must stop before the log closes and the fixture goes, as the hosts point back into it.
 * The computer name and the asset paths are tested without a running gateway.
 */
#include "base/applog.h"
#include "base/json.h"
#include "base/process.h"
#include "net/http_server.h"
#include "phone/host.h"
#include "phone/mod.h"
#include "phone/serve.h"
#include "phone/setup_phone.h"
#include "phone/store.h"
#include "test_env.h"

#include <arpa/inet.h>
#include <chrono>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Polls for up to about 30 seconds (1500 times 20 ms), then checks one last time. It is for
// changes that serving threads make some time after a call has returned.
template<typename F>
bool eventually(F check)
{
    for (int i = 0; i < 1500; ++i) {
        if (check())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return check();
}

// Finds a port by binding to port 0, which lets the system choose a free one, and reading the
// choice back with getsockname. The socket is closed again so that the gateway can bind the port
// itself.
uint16_t free_port()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// One response taken apart. The status stays 0 if curl could not run or gave no full status line.
struct Http {
    int status { 0 };
    std::string headers;
    std::string body;
};

// One request with curl: the status, the response head and the body.
Http http(std::vector<std::string> args)
{
    // "-D -" writes the response head to standard output ahead of the body, so one text holds both
    // and the first blank line divides them.
    std::vector<std::string> argv { "curl", "-q", "-s", "-D", "-", "-m", "10" };
    argv.insert(argv.end(), args.begin(), args.end());
    auto ran = run_process(argv);
    Http out;
    if (ran.is_error())
        return out;
    auto const& text = ran.value().out;
    auto split = text.find("\r\n\r\n");
    out.headers = text.substr(0, split);
    out.body = split == std::string::npos ? "" : text.substr(split + 4);
    // The code follows the nine characters of "HTTP/1.1 ", so "HTTP/1.1 200 OK" gives 200. The
    // length check keeps std::stoi, which throws on text without digits, away from empty output.
    if (out.headers.size() > 12)
        out.status = std::stoi(out.headers.substr(9, 3));
    return out;
}

struct GatewayTest : ::testing::Test {
    TempDir dir;
    std::shared_ptr<PhoneService> phone;
    std::vector<std::pair<std::string, Json>> events;
    std::mutex events_mutex;
    uint16_t port { 0 };

    void SetUp() override
    {
        ASSERT_FALSE(log_open(dir / "logs" / "brambletide.log").is_error());
        port = free_port();
        // Written before the store is loaded below, so that the gateway takes its port from the
        // record.
        write_text(dir / "phones.json", R"({"told_done":true,"port":)" + std::to_string(port) + "}");
        phone = std::make_shared<PhoneService>();
        phone->gateway->store_set(phone_store_load(dir.path()));
    }
    void TearDown() override
    {
        // Runs after each test, including those that never started the gateway or have already
        // stopped it; stopping twice is allowed.
        phone_gateway_stop(*phone);
        log_close_for_tests();
    }
    // Makes a new host for each start. Its emitter captures the fixture's address, so the gateway
    // has to be stopped while the fixture still exists.
    std::shared_ptr<PhoneHost> host()
    {
        return std::make_shared<PhoneHost>(phone, EventEmitter([this](std::string const& name, Json const& payload) {
            std::lock_guard lock(events_mutex);
            events.emplace_back(name, payload);
        }));
    }
    std::string log() { return read_text(dir / "logs" / "brambletide.log"); }
    std::string base() { return "http://127.0.0.1:" + std::to_string(port); }
};

}

TEST_F(GatewayTest, StartStopAndTheRunningSlot)
{
    auto first = phone_gateway_start(*phone, host());
    ASSERT_FALSE(first.is_error()) << first.error().sentence();
    EXPECT_EQ(first.value(), port);
    // Starting while the gateway runs is no error: it returns the port in use and leaves the
    // running server alone.
    EXPECT_EQ(phone_gateway_start(*phone, host()).value(), port);
    auto text = log();
    auto line = "phone: gateway listening on 127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(text.find(line, text.find(line) + 1), std::string::npos) << "a second start logs nothing";
    EXPECT_EQ(phone_gateway_port(*phone), port);
    EXPECT_EQ(phone_diagnostics_line(*phone), "phone access: on (127.0.0.1:" + std::to_string(port) + "), 0 paired, 0 connected");

    // The second stop finds nothing running and must not log again, which the search after the
    // first "stopped" line checks.
    phone_gateway_stop(*phone);
    phone_gateway_stop(*phone);
    EXPECT_FALSE(phone_gateway_port(*phone));
    text = log();
    auto stopped = text.find("phone: gateway stopped");
    ASSERT_NE(stopped, std::string::npos);
    EXPECT_EQ(text.find("phone: gateway stopped", stopped + 1), std::string::npos);
    EXPECT_EQ(phone_diagnostics_line(*phone), "phone access: off");

    // Switching off and on again at once finds the port free.
    for (int i = 0; i < 5; ++i) {
        ASSERT_FALSE(phone_gateway_start(*phone, host()).is_error()) << i;
        phone_gateway_stop(*phone);
    }
}

TEST_F(GatewayTest, ThePanelSaysStoppedOnceServingEnds)
{
    ASSERT_FALSE(phone_gateway_start(*phone, host()).is_error());
    auto server = phone->control->running_server();
    ASSERT_TRUE(server);
    // Closes the server behind the control's back, without phone_gateway_stop. The running slot
    // must still be cleared when serving ends, or the panel would go on saying "running" and a
    // later start would bind nothing.
    server->close();
    EXPECT_TRUE(eventually([&] { return !phone_gateway_port(*phone); }));
    EXPECT_EQ(phone_state_json(*phone, "desk")["running"], false);
    EXPECT_FALSE(phone_gateway_start(*phone, host()).is_error()) << "a later start binds again";
    EXPECT_EQ(http({ "-H", "Host: 127.0.0.1:" + std::to_string(port), base() + "/api/hello" }).status, 200);
}

TEST_F(GatewayTest, PortInUse)
{
    // Holds the port so that the gateway's own bind fails.
    auto holder = HttpServer::bind("127.0.0.1", port);
    ASSERT_FALSE(holder.is_error());
    auto failed = phone_gateway_start(*phone, host());
    ASSERT_TRUE(failed.is_error());
    // The text between the parentheses is the reason for the failure, which can differ between
    // systems, so only the sentence's start and end are compared.
    auto expected_start = "Port " + std::to_string(port) + " on this computer cannot be used (";
    EXPECT_TRUE(failed.error().sentence().starts_with(expected_start)) << failed.error().sentence();
    EXPECT_TRUE(failed.error().sentence().ends_with("). Choose another port."));
    auto state = phone_state_json(*phone, "desk");
    EXPECT_EQ(state["running"], false);
    EXPECT_EQ(state["error"], failed.error().sentence());
    EXPECT_NE(log().find("phone: gateway not started: 127.0.0.1:" + std::to_string(port) + ": "), std::string::npos);
    holder.value()->close();
    // Overwriting the result drops the server it held. The start is then retried, as the port may
    // take a moment to become free.
    holder = Error("released");
    ASSERT_TRUE(eventually([&] { return !phone_gateway_start(*phone, host()).is_error(); }));
    EXPECT_TRUE(phone_state_json(*phone, "desk")["error"].is_null());
}

TEST_F(GatewayTest, PanelState)
{
    Phone a { "aaa", "Pixel", "h" };
    // With a push subscription the phone counts as notified, even though each of its notify
    // choices is off on the next line.
    a.push = Sub { "e", "p", "s" };
    a.notify = Notify { false, false, false };
    (void)phone_store_update(phone->gateway->store(), [&](PhoneRecord& record) {
        record.phones = { a, Phone { "bbb", "Tab", "h", PhoneLevel::Full, 3, 4 } };
        return false;
    });
    auto& gateway = *phone->gateway;
    // Two sockets belong to the same phone; the panel shows one "connected" flag per phone, not a
    // count.
    EXPECT_TRUE(gateway.socket_add(1, "bbb", {}, 4).empty());
    EXPECT_TRUE(gateway.socket_add(2, "bbb", {}, 4).empty());
    // Four viewers give three entries: 1 and 2 look at "s2" under the same name and merge into
    // one. The list is sorted by session and then by name, so "s1" comes first although it was
    // added third.
    EXPECT_TRUE(gateway.look_set(1, "s2", "Tab"));
    EXPECT_TRUE(gateway.look_set(2, "s2", "Tab"));
    EXPECT_TRUE(gateway.look_set(3, "s1", "Pixel"));
    EXPECT_TRUE(gateway.look_set(4, "s2", "Pixel"));
    auto state = phone_state_json(*phone, "desk");
    // Keys are compared in order, so adding, dropping or moving one in the panel's state fails
    // here.
    std::vector<std::string> keys;
    for (auto const& [k, v] : state.items())
        keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string> { "enabled", "port", "address", "address_manual", "running", "error", "push_key_notice", "pairing_until", "pc",
                        "phones", "awake", "awake_held", "looking" }));
    EXPECT_EQ(state["phones"][0].dump(),
        R"({"id":"aaa","name":"Pixel","level":"reply","created_ms":0,"seen_ms":0,"connected":false,"notified":true,"notify":{"needs":false,"done":false,"text":false}})");
    EXPECT_EQ(state["phones"][1]["connected"], true);
    EXPECT_EQ(state["looking"].dump(), R"([{"session":"s1","name":"Pixel"},{"session":"s2","name":"Pixel"},{"session":"s2","name":"Tab"}])");
    EXPECT_EQ(state["port"], port);

    EXPECT_TRUE(state["pairing_until"].is_null());
    auto shown = pairing_code_show(phone->gateway->store(), now_ms());
    EXPECT_EQ(phone_state_json(*phone, "desk")["pairing_until"], shown.until_ms);
    // Puts the same code back with a time 1 ms in the past; the state must then give null and not
    // the old time.
    pairing_code_put(phone->gateway->store(), PendingPairing { shown.code, now_ms() - 1 });
    EXPECT_TRUE(phone_state_json(*phone, "desk")["pairing_until"].is_null()) << "a code past its time is not shown";
}

TEST(ComputerName, Rule)
{
    // These two lambdas replace the program that is asked for the name: one finds nothing, the
    // other returns text with blanks and a newline that must be trimmed.
    auto none = []() -> std::optional<std::string> { return std::nullopt; };
    auto program = []() -> std::optional<std::string> { return std::string("  box-7\n"); };
    std::string seventy(70, 'x');
    struct Case {
        char const* name;
        std::optional<std::string> computername, hostname;
        bool has_program;
        std::string expected;
    };
    // The order is COMPUTERNAME, HOSTNAME, the program, then "this computer". A variable that is
    // set but blank skips the remaining variable and goes to the program, while one with invalid
    // UTF-8 counts as not set. Names from variables keep their blanks; only the program's output
    // is trimmed.
    Case const cases[] = {
        { "COMPUTERNAME first", "Desk", "other", true, "Desk" },
        { "HOSTNAME next", std::nullopt, "laptop", true, "laptop" },
        { "blank COMPUTERNAME goes to the program", "   ", "laptop", true, "box-7" },
        { "nothing at all", std::nullopt, std::nullopt, false, "this computer" },
        { "kept untrimmed", " Desk ", std::nullopt, false, " Desk " },
        { "invalid UTF-8 is passed over", std::string("\xff"), "laptop", true, "laptop" },
        { "cut to 60", seventy, std::nullopt, false, std::string(60, 'x') },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(computer_name_from(c.computername, c.hostname, c.has_program ? std::function(program) : std::function(none)), c.expected);
    }
}

TEST_F(GatewayTest, PairingOverHttp)
{
    (void)phone_store_update(phone->gateway->store(), [](PhoneRecord& record) {
        // The stored address makes its host name acceptable in the Host and Origin headers of the
        // requests below.
        record.address = "https://desk.tail1234.ts.net";
        return false;
    });
    ASSERT_FALSE(phone_gateway_start(*phone, host()).is_error());
    auto loop = "127.0.0.1:" + std::to_string(port);
    auto shown = pairing_code_show(phone->gateway->store(), now_ms());

    struct Case {
        char const* name;
        std::vector<std::string> args;
        int status;
    };
    // Each row fails at a different point: Host gives 421, Origin 403, the body 400 and the path
    // 404. The body row therefore needs a valid Host and Origin. None of these uses up the code,
    // which still pairs afterwards.
    Case const refusals[] = {
        { "a name that is not this computer's", { "-H", "Host: evil.example", base() + "/api/hello" }, 421 },
        { "no Origin", { "-H", "Host: " + loop, "-X", "POST", "--data", "{}", base() + "/api/pair" }, 403 },
        { "a foreign Origin", { "-H", "Host: " + loop, "-H", "Origin: https://evil.example", "--data", "{}", base() + "/api/pair" }, 403 },
        { "a body that is not JSON", { "-H", "Host: " + loop, "-H", "Origin: https://desk.tail1234.ts.net", "--data", "code=1", base() + "/api/pair" }, 400 },
        { "the main page is not a phone's", { "-H", "Host: " + loop, base() + "/index.html" }, 404 },
    };
    for (auto const& c : refusals) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(http(c.args).status, c.status);
    }

    // The Origin has its host in another case than the stored address and must still match.
    auto paired = http({ "-H", "Host: desk.tail1234.ts.net", "-H", "Origin: https://DESK.tail1234.ts.net", "-H", "X-Forwarded-Proto: https",
        "-H", "Content-Type: application/json", "--data", R"({"code":")" + shown.code + R"(","name":"Pixel 8"})", base() + "/api/pair" });
    ASSERT_EQ(paired.status, 200) << paired.body;
    EXPECT_EQ(paired.body, R"({"name":"Pixel 8","level":"reply","pc":")" + computer_name() + "\"}");
    auto at = paired.headers.find("set-cookie: btp=");
    ASSERT_NE(at, std::string::npos) << paired.headers;
    // Skips the 12 characters of "set-cookie: " and stops before the first semicolon, leaving
    // "btp=" and its value, ready to send back as a Cookie header.
    auto cookie = paired.headers.substr(at + 12, paired.headers.find(';', at) - at - 12);
    // The event may arrive after curl has its answer, so it is waited for, under the lock that the
    // emitter takes.
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(events_mutex);
        return !events.empty() && events.back().first == "phone-changed";
    }));

    auto hello = http({ "-H", "Host: " + loop, "-H", "Cookie: " + cookie, base() + "/api/hello" });
    auto body = json_parse(hello.body);
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["paired"], true);
    EXPECT_EQ((*body)["phone"].dump(), R"({"name":"Pixel 8","level":"reply"})");
    EXPECT_EQ((*body)["version"], BT_VERSION);
    auto stranger = json_parse(http({ "-H", "Host: " + loop, base() + "/api/hello" }).body);
    EXPECT_EQ((*stranger)["paired"], false);
    EXPECT_TRUE((*stranger)["phone"].is_null());

    // Leaving removes the phone from the store and clears the cookie with Max-Age=0. The loopback
    // origin is accepted here as well as the stored address.
    auto left = http({ "-H", "Host: " + loop, "-H", "Origin: http://" + loop, "-H", "Cookie: " + cookie, "-X", "POST", base() + "/api/leave" });
    EXPECT_EQ(left.status, 200);
    EXPECT_NE(left.headers.find("set-cookie: btp=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0"), std::string::npos);
    EXPECT_TRUE(phone_store_snapshot(phone->gateway->store()).phones.empty());
}

TEST(PhoneHostAsset, OnlyThePhonePagesFiles)
{
    auto phone = std::make_shared<PhoneService>();
    PhoneHost host(phone, EventEmitter());
    struct Case {
        char const* path;
        bool allowed;
    };
    // The two pages must match by full name, so "phone.html.bak" fails, while files under
    // "assets/" and "phone/" pass by their folder.
    Case const cases[] = {
        { "phone.html", true }, { "phone-sw.js", true }, { "assets/x.js", true }, { "phone/icon.png", true },
        { "index.html", false }, { "phone.html.bak", false }, { "../phone.html", false }, { "", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(phone_asset_path_allowed(c.path), c.allowed);
    }
    EXPECT_FALSE(host.asset("index.html"));
    // This path passes the rule above, so the refusal comes from the lookup itself.
    EXPECT_FALSE(host.asset("assets/not-stored.js")) << "the main page's fallback is never served for a missing file";
    EXPECT_FALSE(host.asset("assets/not-stored.html")) << "nor for a missing page";
    EXPECT_FALSE(host.asset("phone")) << "nor with an extension added";
    auto page = host.asset("phone.html");
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->mime.starts_with("text/html"));
}
