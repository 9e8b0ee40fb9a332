// The small HTTP/1 server over real sockets: requests reach receive() whole, each is answered
// once, a dropped one gets 500, and closing ends receive().

#include "net/http_server.h"

#include <arpa/inet.h>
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
