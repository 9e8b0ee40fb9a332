// The small HTTP/1 server over real sockets: requests reach receive() whole, each is answered
// once, a dropped one gets 500, and closing ends receive().

#include "net/http_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

int connect_to(uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit { 5, 0 };
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string read_answer(int fd)
{
    std::string out;
    char buf[4096];
    while (true) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
        auto head_end = out.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            auto cl = out.find("Content-Length: ");
            size_t length = cl == std::string::npos ? 0 : std::stoul(out.substr(cl + 16));
            if (out.size() >= head_end + 4 + length)
                break;
        }
    }
    return out;
}

void send_text(int fd, std::string const& text)
{
    ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

}

TEST(HttpServer, RequestsAndAnswers)
{
    auto bound = HttpServer::bind("127.0.0.1", 0);
    ASSERT_FALSE(bound.is_error());
    auto server = bound.release_value();
    EXPECT_EQ(server->address(), "127.0.0.1");
    ASSERT_NE(server->port(), 0);

    int fd = connect_to(server->port());
    ASSERT_GE(fd, 0);
    // Two requests on one kept-alive connection, the second after the first is answered.
    send_text(fd, "POST /a?x=1 HTTP/1.1\r\nHost: h\r\nX-One: 1\r\nx-one: 2\r\nContent-Length: 5\r\n\r\nhello");
    auto first = server->receive();
    ASSERT_FALSE(first.is_error());
    auto& r1 = *first.value();
    EXPECT_EQ(r1.method(), "POST");
    EXPECT_EQ(r1.url(), "/a?x=1");
    ASSERT_EQ(r1.headers().size(), 4u);
    EXPECT_EQ(r1.headers()[1].name, "X-One");
    EXPECT_EQ(r1.headers()[2].value, "2");
    EXPECT_EQ(r1.read_body(100), "hello");
    EXPECT_EQ(r1.read_body(3), "hel");
    r1.respond(201, { { "X-Answer", "yes" } }, "made");
    r1.respond(500); // only the first answer counts
    auto answer = read_answer(fd);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 201 Created\r\n")) << answer;
    EXPECT_NE(answer.find("X-Answer: yes\r\n"), std::string::npos);
    EXPECT_TRUE(answer.ends_with("\r\n\r\nmade"));

    send_text(fd, "GET /b HTTP/1.1\r\nHost: h\r\n\r\n");
    auto second = server->receive();
    ASSERT_FALSE(second.is_error());
    EXPECT_EQ(second.value()->url(), "/b");
    second = Error("dropped"); // dropped without an answer
    EXPECT_TRUE(read_answer(fd).starts_with("HTTP/1.1 500 "));
    ::close(fd);

    // A body over the limit is refused before it reaches receive().
    HttpServer::Options small;
    small.body_limit = 4;
    auto limited = HttpServer::bind("127.0.0.1", 0, small).release_value();
    fd = connect_to(limited->port());
    send_text(fd, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123456789");
    EXPECT_TRUE(read_answer(fd).starts_with("HTTP/1.1 413 "));
    ::close(fd);

    // Closing wakes a waiting receive() with an error.
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        server->close();
    });
    EXPECT_TRUE(server->receive().is_error());
    closer.join();
}

TEST(HttpServer, BindFailures)
{
    auto bad = HttpServer::bind("not an address", 0);
    ASSERT_TRUE(bad.is_error());
    EXPECT_TRUE(bad.error().sentence().starts_with("bind: "));
    auto first = HttpServer::bind("127.0.0.1", 0).release_value();
    auto taken = HttpServer::bind("127.0.0.1", first->port());
    ASSERT_TRUE(taken.is_error());
    EXPECT_EQ(taken.error().sentence(), "bind: Address already in use");
}

namespace {

size_t rss_bytes()
{
    FILE* f = std::fopen("/proc/self/status", "r");
    size_t kb = 0;
    char line[256];
    while (f && std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmRSS: %zu kB", &kb) == 1)
            break;
    if (f)
        std::fclose(f);
    return kb * 1024;
}

size_t open_fds()
{
    size_t n = 0;
    for ([[maybe_unused]] auto const& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

HttpServer::Options screened()
{
    HttpServer::Options options;
    options.body_limit = 2 * 1024 * 1024;
    options.max_connections = 32;
    options.max_strangers = 32;
    options.screen = [](HttpHead const& head) {
        for (auto const& h : head.headers)
            if (h.name == "X-Key" && h.value == "right")
                return 0;
        return 403;
    };
    return options;
}

}

TEST(HttpServer, ScreenAnswersFromTheHead)
{
    auto server = HttpServer::bind("127.0.0.1", 0, screened()).release_value();
    // The head announces a body far over the limit and none of it is sent: the refusal comes
    // from the head alone.
    int fd = connect_to(server->port());
    send_text(fd, "POST /hook HTTP/1.1\r\nHost: h\r\nContent-Length: 100000000\r\n\r\n");
    EXPECT_TRUE(read_answer(fd).starts_with("HTTP/1.1 403 ")) << "refused only after the body";
    char byte;
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0) << "the connection is closed after the refusal";
    ::close(fd);

    // A head that passes goes on to its body and reaches receive().
    fd = connect_to(server->port());
    send_text(fd, "POST /hook HTTP/1.1\r\nHost: h\r\nX-Key: right\r\nContent-Length: 2\r\n\r\n{}");
    auto request = server->receive().release_value();
    EXPECT_EQ(request->read_body(10), "{}");
    request->respond(204);
    EXPECT_TRUE(read_answer(fd).starts_with("HTTP/1.1 204 "));
    ::close(fd);
}

// Requests that start and never finish: each is cut at its deadline, and while they are open
// they hold no place that a new client needs.
TEST(HttpServer, UnfinishedRequestsAreCutAndGiveWay)
{
    struct Case {
        char const* name;
        std::string sent;
    };
    Case const cases[] = {
        { "a head that never ends", "POST /hook HTTP/1.1\r\nHost: h\r\n" },
        { "a body that never ends", "POST /hook HTTP/1.1\r\nHost: h\r\nX-Key: right\r\nContent-Length: 60000\r\n\r\nx" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = screened();
        options.head_seconds = 1;
        options.body_seconds = 1;
        auto server = HttpServer::bind("127.0.0.1", 0, options).release_value();
        int fd = connect_to(server->port());
        send_text(fd, c.sent);
        char byte;
        EXPECT_EQ(::recv(fd, &byte, 1, 0), 0) << "closed at its deadline";
        ::close(fd);

        // Three times the cap of such requests, then a client that sends its request whole.
        options.head_seconds = 60;
        options.body_seconds = 60;
        options.max_connections = 4;
        server = HttpServer::bind("127.0.0.1", 0, options).release_value();
        std::vector<int> stuck;
        for (int i = 0; i < 12; ++i) {
            int s = connect_to(server->port());
            ASSERT_GE(s, 0);
            send_text(s, c.sent);
            stuck.push_back(s);
        }
        fd = connect_to(server->port());
        ASSERT_GE(fd, 0);
        send_text(fd, "POST /hook HTTP/1.1\r\nHost: h\r\nX-Key: right\r\nContent-Length: 2\r\n\r\n{}");
        auto request = server->receive();
        ASSERT_FALSE(request.is_error());
        request.value()->respond(204);
        EXPECT_TRUE(read_answer(fd).starts_with("HTTP/1.1 204 ")) << "the whole request is served";
        ::close(fd);
        for (int s : stuck)
            ::close(s);
    }
}

// Fifty clients without the key each pushing a 14 MiB body and 150 that connect and say
// nothing: the server's memory and descriptors stay near idle, and a client with the key is
// still answered.
TEST(HttpServer, HostileClientsCostLittle)
{
    auto server = HttpServer::bind("127.0.0.1", 0, screened()).release_value();
    auto rss_before = rss_bytes();

    std::string const chunk(256 * 1024, 'x');
    size_t const body = 14 * 1024 * 1024;
    std::string const head = "POST /hook HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body) + "\r\n\r\n";
    struct Pusher {
        int fd;
        size_t sent;
        bool done;
    };
    std::vector<Pusher> pushers;
    for (int i = 0; i < 50; ++i) {
        int fd = connect_to(server->port());
        ASSERT_GE(fd, 0);
        send_text(fd, head);
        pushers.push_back({ fd, 0, false });
    }
    // Each pushes until the server cuts it off (or, against a server that reads everything,
    // until its whole body is sent).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    size_t left = pushers.size();
    while (left > 0 && std::chrono::steady_clock::now() < deadline) {
        bool progress = false;
        for (auto& p : pushers) {
            if (p.done)
                continue;
            ssize_t n = ::send(p.fd, chunk.data(), std::min(chunk.size(), body - p.sent), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                p.sent += static_cast<size_t>(n);
                progress = true;
            }
            if ((n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) || p.sent >= body) {
                p.done = true;
                --left;
            }
        }
        if (!progress)
            std::this_thread::yield();
    }
    EXPECT_EQ(left, 0u) << "every refused client is cut off";
    size_t most_sent = 0;
    for (auto& p : pushers)
        most_sent = std::max(most_sent, p.sent);
    EXPECT_LT(most_sent, body) << "a refused body was read to its end";

    auto fds_before_idle = open_fds();
    std::vector<int> idle;
    for (int i = 0; i < 150; ++i) {
        int fd = connect_to(server->port());
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    // Accepted after all the idle ones, so once it is answered the server has met them all.
    int fd = connect_to(server->port());
    ASSERT_GE(fd, 0);
    send_text(fd, "POST /hook HTTP/1.1\r\nHost: h\r\nX-Key: right\r\nContent-Length: 2\r\n\r\n{}");
    auto request = server->receive();
    ASSERT_FALSE(request.is_error());
    request.value()->respond(204);
    EXPECT_TRUE(read_answer(fd).starts_with("HTTP/1.1 204 "));

    // Our own 151 client ends, plus at most the server's cap (and a little slack).
    EXPECT_LT(open_fds() - fds_before_idle, 151u + 32u + 8u) << "idle connections held without a cap";
    EXPECT_LT(rss_bytes() - std::min(rss_bytes(), rss_before), 40u * 1024 * 1024) << "memory grew with refused bodies";

    ::close(fd);
    for (int i : idle)
        ::close(i);
    for (auto& p : pushers)
        ::close(p.fd);
}

namespace {

// A server whose known peers carry "X-Key: right"; everyone else is a stranger.
HttpServer::Options with_strangers(size_t strangers, size_t known)
{
    HttpServer::Options options;
    options.max_strangers = strangers;
    options.max_connections = known;
    options.head_seconds = 60;
    options.screen = [](HttpHead const& head) { return head.url == "/refused" ? 421 : 0; };
    options.known = [](HttpHead const& head) {
        for (auto const& h : head.headers)
            if (h.name == "X-Key" && h.value == "right")
                return true;
        return false;
    };
    return options;
}

// Waits until the server has closed its end (recv answers 0 or an error), reading what came first.
std::string until_closed(int fd)
{
    std::string out;
    char buf[4096];
    while (true) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return out + "<still open>";
        if (n <= 0)
            return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

}

// Refused connections, silent ones and anonymous ones share the strangers' bound, oldest out
// first; a known peer's connection is never given up for them, and a refused one ends at once.
TEST(HttpServer, StrangersGiveWayOldestFirstAndNeverToKnownPeers)
{
    auto server = HttpServer::bind("127.0.0.1", 0, with_strangers(3, 4)).release_value();

    // A known peer's request, held unanswered while strangers pour in.
    int known = connect_to(server->port());
    send_text(known, "GET /held HTTP/1.1\r\nHost: h\r\nX-Key: right\r\n\r\n");
    auto held = server->receive().release_value();

    // Refused heads whose clients never read nor close: each is answered and closed at once,
    // so they hold no place.
    std::vector<int> refused;
    for (int i = 0; i < 6; ++i) {
        int fd = connect_to(server->port());
        ASSERT_GE(fd, 0);
        send_text(fd, "GET /refused HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n");
        refused.push_back(fd);
    }
    for (int fd : refused) {
        auto answer = until_closed(fd);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 421 ")) << answer;
        EXPECT_FALSE(answer.ends_with("<still open>"));
    }

    // Three silent strangers fill the bound; a fourth takes the place of the oldest only.
    std::vector<int> silent;
    for (int i = 0; i < 3; ++i)
        silent.push_back(connect_to(server->port()));
    // An anonymous request answered: its connection stays a stranger while kept alive.
    int anonymous = connect_to(server->port());
    send_text(anonymous, "GET /page HTTP/1.1\r\nHost: h\r\n\r\n");
    server->receive().release_value()->respond(200, {}, "page");
    EXPECT_TRUE(read_answer(anonymous).ends_with("page"));
    EXPECT_EQ(until_closed(silent[0]), "") << "the oldest stranger gives way";
    timeval brief { 0, 200000 };
    ::setsockopt(silent[2], SOL_SOCKET, SO_RCVTIMEO, &brief, sizeof brief);
    EXPECT_EQ(until_closed(silent[2]), "<still open>") << "a newer stranger is kept";

    // The known peer is answered on its connection after all of that.
    held->respond(200, {}, "yours");
    EXPECT_TRUE(read_answer(known).ends_with("yours"));

    for (int fd : refused)
        ::close(fd);
    for (int fd : silent)
        ::close(fd);
    ::close(anonymous);
    ::close(known);
}

// On a busy computer a real client can be held between its connect and its request for longer
// than a storm of new connections takes to make it the oldest stranger: one that has spoken and
// stopped gives way before it, however much newer.
TEST(HttpServer, StrangersThatSpokeAndStoppedGiveWayBeforeSilentOnes)
{
    auto server = HttpServer::bind("127.0.0.1", 0, with_strangers(3, 4)).release_value();
    int silent = connect_to(server->port());
    int spoke = connect_to(server->port());
    send_text(spoke, "GET /page HTTP/1.1\r\nHost: h\r\n\r\n");
    server->receive().release_value()->respond(200, {}, "page");
    EXPECT_TRUE(read_answer(spoke).ends_with("page"));
    int newer = connect_to(server->port());

    int newcomer = connect_to(server->port());
    EXPECT_EQ(until_closed(spoke), "") << "the one that spoke and stopped gives way";
    timeval brief { 0, 200000 };
    for (int fd : { silent, newer }) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &brief, sizeof brief);
        EXPECT_EQ(until_closed(fd), "<still open>") << "a silent stranger is kept";
    }
    // The oldest silent one is still heard once it speaks (when it was wrongly given up, there
    // is nothing to wait for).
    if (HasFailure()) {
        for (int fd : { silent, spoke, newer, newcomer })
            ::close(fd);
        return;
    }
    timeval usual { 5, 0 };
    ::setsockopt(silent, SOL_SOCKET, SO_RCVTIMEO, &usual, sizeof usual);
    send_text(silent, "GET /late HTTP/1.1\r\nHost: h\r\n\r\n");
    auto late = server->receive().release_value();
    EXPECT_EQ(late->url(), "/late");
    late->respond(200, {}, "late");
    EXPECT_TRUE(read_answer(silent).ends_with("late"));

    for (int fd : { silent, spoke, newer, newcomer })
        ::close(fd);
}

// A client that asks and never reads: its answer is cut once it makes no progress for the
// stall time, and the place it held is free again.
TEST(HttpServer, AnswersThatMakeNoProgressEndTheirConnection)
{
    auto options = with_strangers(8, 1);
    options.stall_seconds = 1;
    options.idle_seconds = 600;
    auto server = HttpServer::bind("127.0.0.1", 0, options).release_value();

    int reader = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 1024;
    ::setsockopt(reader, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server->port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(reader, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    send_text(reader, "GET /big HTTP/1.1\r\nHost: h\r\nX-Key: right\r\n\r\n");
    server->receive().release_value()->respond(200, {}, std::string(16 * 1024 * 1024, 'x'));

    // The only known place is the reader's while its answer is written: another known peer is
    // turned away until the stalled answer is cut, then served.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string answer;
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = connect_to(server->port());
        ASSERT_GE(fd, 0);
        send_text(fd, "GET /next HTTP/1.1\r\nHost: h\r\nX-Key: right\r\nConnection: close\r\n\r\n");
        std::thread answerer([&] {
            auto next = server->receive();
            if (!next.is_error())
                next.value()->respond(200, {}, "next");
        });
        answer = until_closed(fd);
        ::close(fd);
        if (answer.starts_with("HTTP/1.1 200 ")) {
            answerer.join();
            break;
        }
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << answer;
        // No request reached receive(): wake the answerer with one that did.
        int wake = connect_to(server->port());
        send_text(wake, "GET /wake HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
        answerer.join();
        ::close(wake);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(answer.ends_with("next")) << answer;
    ::close(reader);
}
