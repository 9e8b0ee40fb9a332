// The answer server over real loopback HTTP (curl as the client): the token is checked before
// the body is read, requests nobody may answer are answered at once with no decision, and a
// held request is woken by an answer, by a hook event or by its time limit, and goes when its
// client does.

#include "base/applog.h"
#include "base/json.h"
#include "base/process.h"
#include "net/http_server.h"
#include "phone/answer_server.h"
#include "phone/gateway.h"
#include "phone/store.h"
#include "test_env.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Waits for a change made on another thread. It polls 1500 times with 10 ms between, about 15
// seconds, returns at the first success and checks once more at the end.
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

// What curl got back. The status stays 0 when curl could not be run, which matches no expected
// status.
struct Posted {
    int status { 0 };
    std::string body;
};

// Sends one POST and blocks until the answer comes, so a held request must be posted from a second
// thread. The -q must stay curl's first argument, or the user's own curl settings would apply; -m
// ends the wait after 20 seconds.
Posted post(std::string const& url, std::string const& body, std::vector<std::string> headers = { "Content-Type: application/json" })
{
    std::vector<std::string> argv { "curl", "-q", "-s", "-m", "20", "-w", "\n%{http_code}", "--data-binary", body };
    for (auto const& h : headers) {
        argv.push_back("-H");
        argv.push_back(h);
    }
    argv.push_back(url);
    auto ran = run_process(argv);
    Posted out;
    if (ran.is_error())
        return out;
    auto text = ran.value().out;
    // The -w format puts a newline and the status after the body, so the last newline is the
    // border even if the body has newlines itself: "{}\n200" splits into "{}" and 200.
    auto nl = text.rfind('\n');
    out.body = text.substr(0, nl);
    out.status = std::stoi(text.substr(nl + 1));
    return out;
}

// Builds the hook body for a permission request. Its session is used only when the tab header
// gives none, so tests that send the header can leave the default.
std::string permission(std::string const& tool, std::string const& session = "cc-1")
{
    return json_compact(Json { { "session_id", session }, { "hook_event_name", "PermissionRequest" }, { "tool_name", tool },
        { "tool_input", { { "command", "ls" } } } });
}

struct AnswerServerTest : ::testing::Test {
    TempDir dir;
    std::shared_ptr<GatewayState> gateway = std::make_shared<GatewayState>();
    AnswerServer server;
    // Counted on the server's threads and read on the test's; held asks can also end after
    // their test (a time limit), so the watcher owns its count instead of pointing here.
    std::shared_ptr<std::atomic<int>> told = std::make_shared<std::atomic<int>>(0);

    void SetUp() override
    {
        ASSERT_FALSE(log_open(dir / "logs" / "brambletide.log").is_error());
        gateway->store_set(std::make_shared<PhoneStore>());
        gateway->asks().watcher_set([told = told] { ++*told; });
        // The 400 ms limit keeps the timeout case short, but it also bounds the other cases: an
        // answer or hook event must arrive within it, or the ask ends without a decision.
        auto started = ask_server_start(gateway, std::chrono::milliseconds(400));
        ASSERT_FALSE(started.is_error()) << started.error().sentence();
        server = started.release_value();
    }
    void TearDown() override
    {
        server.server->close();
        log_close_for_tests();
    }
};

}

TEST_F(AnswerServerTest, RefusalsAndRequestsAnsweredAtOnce)
{
    ASSERT_TRUE(server.address.starts_with("http://127.0.0.1:"));
    // The address ends with the token, so cutting off the token's length leaves the part to which
    // a wrong one can be added.
    auto base = server.address.substr(0, server.address.size() - server.token.size());
    struct Case {
        char const* name;
        std::string url;
        std::string body;
        int status;
        std::string answer;
    };
    // No session is watched in this test, so even the valid permission request in the last row
    // comes back at once with "{}", which carries no decision.
    Case const cases[] = {
        { "a wrong token, even with a body that is no JSON", base + std::string(32, '0'), "not json", 403, "" },
        { "a token one character short", server.address.substr(0, server.address.size() - 1), permission("Bash"), 403, "" },
        { "another path", base.substr(0, base.size() - 4) + "hook", permission("Bash"), 404, "" },
        { "a body that is no JSON", server.address, "not json", 400, "" },
        { "another hook event", server.address, R"({"hook_event_name":"PreToolUse"})", 200, "{}" },
        { "nobody may answer", server.address, permission("Bash"), 200, "{}" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = post(c.url, c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.answer);
    }
    EXPECT_TRUE(gateway->asks().list_json().empty());
    // None of the rows reached the board, so the watcher was not called either.
    EXPECT_EQ(told->load(), 0);
}

TEST_F(AnswerServerTest, HeldUntilAnsweredEndedOrTimedOut)
{
    // Only requests of a watched session are held; the tab header below is what ties a request to
    // it.
    gateway->asks().watch_set({ "tab-1" });
    auto tab = std::vector<std::string> { "Content-Type: application/json", "X-Brambletide-Tab: tab-1" };
    // A question of a watched session is never put to the board.
    EXPECT_EQ(post(server.address, permission("AskUserQuestion"), tab).body, "{}");
    // The unfilled header counts as none: the body's session is used, which nobody watches.
    EXPECT_EQ(post(server.address, permission("Bash", "tab-1x"), { "Content-Type: application/json", "X-Brambletide-Tab: $BRAMBLETIDE_TAB" }).body, "{}");

    // The post returns only when its ask ends, so it runs on its own thread while this one finds
    // the ask and answers it.
    auto answered = std::async(std::launch::async, [&] { return post(server.address, permission("Bash"), tab); });
    ASSERT_TRUE(eventually([&] { return gateway->asks().list_json().size() == 1; }));
    auto shown = gateway->asks().list_json()[0];
    // The header wins over the body, whose session is "cc-1".
    EXPECT_EQ(shown["session"], "tab-1");
    EXPECT_EQ(shown["title"], "Claude wants to run");
    ASSERT_FALSE(gateway->asks().answer(shown["id"].get<uint64_t>(), Json { { "how", "allow" } }).is_error());
    EXPECT_EQ(answered.get().body, R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow"}}})");

    auto ended = std::async(std::launch::async, [&] { return post(server.address, permission("Bash"), tab); });
    ASSERT_TRUE(eventually([&] { return gateway->asks().list_json().size() == 1; }));
    // A Stop event for the session ends its ask; the client gets "{}" and not an allow or a deny.
    EXPECT_TRUE(gateway->asks().hook_event("tab-1", "Stop", "", ""));
    EXPECT_EQ(ended.get().body, "{}");

    // Nobody acts on this one, so the call blocks until the server's time limit ends it.
    auto timed_out = post(server.address, permission("Bash"), tab);
    EXPECT_EQ(timed_out.body, "{}");
    EXPECT_TRUE(gateway->asks().list_json().empty()) << "the ask went with its request";
    // Three asks were held, so at least three calls are due; how many each ask causes is left
    // open.
    EXPECT_GE(told->load(), 3);
}

TEST_F(AnswerServerTest, AnAskGoesWhenClaudeCodeHangsUp)
{
    // A limit far beyond the test's patience: only the closed connection can end the ask.
    auto started = ask_server_start(gateway, std::chrono::minutes(10));
    ASSERT_FALSE(started.is_error());
    // This second server shares the gateway with the fixture's, so its asks show up on the same
    // board.
    auto patient = started.release_value();
    gateway->asks().watch_set({ "tab-1" });
    // std::stoi stops at the first character that is no digit, so the path behind the port does no
    // harm.
    auto port = static_cast<uint16_t>(std::stoi(patient.address.substr(std::string("http://127.0.0.1:").size())));
    auto path = patient.address.substr(patient.address.find('/', 7));

    // A raw socket lets the test hang up while the request is held, which post() cannot do as it
    // waits for the answer.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    auto body = permission("Bash");
    auto request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nX-Brambletide-Tab: tab-1\r\n"
        + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    ASSERT_TRUE(eventually([&] { return gateway->asks().list_json().size() == 1; }));
    // Taken before the hang-up, so the check below shows that the watcher also hears of an ask
    // that goes.
    int before = told->load();
    ::close(fd);
    EXPECT_TRUE(eventually([&] { return gateway->asks().list_json().empty(); })) << "the ask outlived its request";
    EXPECT_GT(told->load(), before);

    // Asks still held after that are answered as before.
    auto answered = std::async(std::launch::async, [&] {
        return post(patient.address, permission("Bash"), { "Content-Type: application/json", "X-Brambletide-Tab: tab-1" });
    });
    ASSERT_TRUE(eventually([&] { return gateway->asks().list_json().size() == 1; }));
    auto id = gateway->asks().list_json()[0]["id"].get<uint64_t>();
    ASSERT_FALSE(gateway->asks().answer(id, Json { { "how", "allow" } }).is_error());
    EXPECT_EQ(answered.get().body, R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow"}}})");
    // TearDown closes only the fixture's server, so this one has to be closed here.
    patient.server->close();
}
