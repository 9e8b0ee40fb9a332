// WebSockets taken over from upgrade requests, against a small hand-written client that speaks
// the protocol's handshake and frames itself: messages both ways in order, a socket that
// would be buffered without end (a message over the queue's limit, a client that stops
// reading) is ended instead, and one that reads slowly is not.

#include "net/http_server.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Gives a connected socket, or -1 with the descriptor already closed. The receive timeout makes a
// read fail after read_seconds, so a server that never answers fails the test instead of hanging
// it. A receive_buffer of 0 leaves the system's own size.
int connect_to(uint16_t port, int read_seconds = 10, int receive_buffer = 0)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) // before the connect, so the window is offered to match
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit { read_seconds, 0 };
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Gives up silently on an error: the caller notices only through its next read. Without
// MSG_NOSIGNAL, writing to a connection the server has ended would raise SIGPIPE and kill the
// whole test program.
void send_all(int fd, std::string const& data)
{
    size_t at = 0;
    while (at < data.size()) {
        ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        at += static_cast<size_t>(n);
    }
}

// False on a timeout, an error or the end of the connection, with out holding whatever came before
// it. It never asks for more than is still missing, so the bytes of a following frame stay in the
// socket for the next call.
bool read_exact(int fd, std::string& out, size_t n)
{
    out.clear();
    char buf[4096];
    while (out.size() < n) {
        ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (got <= 0)
            return false;
        out.append(buf, static_cast<size_t>(got));
    }
    return true;
}

// The proof the server must send back: SHA-1 over the key and the protocol's fixed GUID, in
// base64. The 20 digest bytes become 28 characters, so 64 bytes leave room for them and the
// terminator EVP_EncodeBlock adds.
std::string accept_key(std::string const& key)
{
    std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<unsigned char const*>(text.data()), text.size(), digest);
    unsigned char out[64];
    int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

// The handshake: answers the server's response head.
std::string handshake(int fd)
{
    // The first test passes this same key to accept_key, so the two literals must change together.
    send_all(fd, "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    std::string head;
    char c;
    // One byte at a time, so reading stops right after the blank line. A larger read could swallow
    // the first frames, which server_frame would then miss.
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1)
        head += c;
    return head;
}

// A masked text frame, as a client sends it.
std::string client_frame(std::string const& text)
{
    std::string f;
    // 0x80 marks the final frame, 1 is the opcode for text.
    f += static_cast<char>(0x81);
    unsigned char const mask[4] = { 0x11, 0x22, 0x33, 0x44 };
    if (text.size() < 126) {
        f += static_cast<char>(0x80 | text.size());
    } else {
        // From 126 up, the marker 126 is followed by the length in two bytes, high byte first: 300
        // goes out as 0xFE 0x01 0x2C. The eight-byte form is not written, so text must stay below
        // 65536 bytes.
        f += static_cast<char>(0x80 | 126);
        f += static_cast<char>(text.size() >> 8);
        f += static_cast<char>(text.size() & 0xFF);
    }
    f.append(reinterpret_cast<char const*>(mask), 4);
    for (size_t i = 0; i < text.size(); ++i)
        f += static_cast<char>(text[i] ^ mask[i % 4]);
    return f;
}

// The next text frame from the server, or none when the connection ended.
std::optional<std::string> server_frame(int fd)
{
    std::string head;
    if (!read_exact(fd, head, 2))
        return std::nullopt;
    // The low seven bits are the length or a marker for a longer form. A server's frames are
    // unmasked, so no mask key is read after it.
    uint64_t len = static_cast<unsigned char>(head[1]) & 0x7F;
    std::string ext;
    if (len == 126) {
        if (!read_exact(fd, ext, 2))
            return std::nullopt;
        // 900 arrives as 126, 0x03, 0x84: 3 * 256 + 132.
        len = (static_cast<unsigned char>(ext[0]) << 8) | static_cast<unsigned char>(ext[1]);
    } else if (len == 127) {
        if (!read_exact(fd, ext, 8))
            return std::nullopt;
        // Eight bytes, most significant first. 70000 ends in 0x01 0x11 0x70, and each step shifts
        // what is there up by one byte.
        len = 0;
        for (char b : ext)
            len = (len << 8) | static_cast<unsigned char>(b);
    }
    std::string body;
    if (!read_exact(fd, body, len))
        return std::nullopt;
    // Checked only after the body is read, so a close frame is consumed whole and then counts as
    // none, just like a lost connection.
    if ((static_cast<unsigned char>(head[0]) & 0x0F) != 1)
        return std::nullopt;
    return body;
}

// What the test's thread and the socket's handlers share. The handlers keep a reference to it, so
// it has to outlive their last call.
struct Served {
    std::unique_ptr<HttpServer> server;
    std::shared_ptr<WebSocket> socket;
    std::atomic<bool> closed { false };
    std::mutex mutex;
    std::vector<std::string> received;
    std::string why; // the socket's end, as told
};

// Takes the next request over as a WebSocket that echoes what it receives.
void take_socket(Served& s, WebSocketHandlers handlers)
{
    // Runs on a thread of its own in the tests, because the request it takes is sent by the test's
    // thread in handshake.
    auto request = s.server->receive();
    ASSERT_FALSE(request.is_error());
    ASSERT_TRUE(request.value()->is_websocket_upgrade());
    // Replaces on_text and on_close whatever the caller set; limits and other handlers, such as
    // on_sent, are kept as passed.
    handlers.on_text = [&s](std::string text) {
        {
            std::lock_guard lock(s.mutex);
            s.received.push_back(text);
        }
        // Sent outside the lock, since on_close takes the same mutex.
        s.socket->send_text("echo:" + text);
    };
    handlers.on_close = [&s](std::string const& why) {
        {
            std::lock_guard lock(s.mutex);
            s.why = why;
        }
        // Set after why is stored, so a test that has seen closed as true can read why without the
        // mutex.
        s.closed = true;
    };
    // on_text replies through s.socket, which is set only here. The tests using this helper
    // therefore join its thread before they send a frame.
    s.socket = request.value()->accept_websocket(handlers);
    ASSERT_TRUE(s.socket);
}

// Polls every 20 ms for about 30 s (1500 rounds), with one last check after the final sleep. It
// returns as soon as the check holds, so the long limit costs time only on failure.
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

}

TEST(WebSocket, MessagesBothWaysInOrder)
{
    Served s;
    s.server = HttpServer::bind("127.0.0.1", 0).release_value();
    int fd = connect_to(s.server->port());
    ASSERT_GE(fd, 0);
    std::thread server_side([&] { take_socket(s, {}); });
    auto head = handshake(fd);
    server_side.join();
    EXPECT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
    EXPECT_NE(head.find(accept_key("dGhlIHNhbXBsZSBub25jZQ==")), std::string::npos) << head;

    // All twenty are sent before any reply is read, so several can be under way at once and the
    // replies still have to come in order.
    for (int i = 0; i < 20; ++i)
        send_all(fd, client_frame("m" + std::to_string(i)));
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(server_frame(fd), "echo:m" + std::to_string(i));
    // Over 65535 bytes, so the length needs the eight-byte form in server_frame.
    std::string big(70000, 'b');
    ASSERT_TRUE(s.socket->send_text(big));
    auto got = server_frame(fd);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), big.size());
    // Compared as a bool so that a mismatch does not print both 70000-byte texts.
    EXPECT_TRUE(*got == big);

    ::close(fd);
    EXPECT_TRUE(eventually([&] { return s.closed.load(); }));
    EXPECT_EQ(s.why, "the other side closed the connection");
    EXPECT_FALSE(s.socket->send_text("late")) << "an ended socket takes nothing more";
}

TEST(WebSocket, TheOwnerIsReadyBeforeTheFirstMessageHoweverSoonTheClientSpeaks)
{
    // The client speaks the moment the handshake is answered, and the owner's setup is held up
    // until it has: the messages still wait for it, and none is lost.
    Served s;
    s.server = HttpServer::bind("127.0.0.1", 0).release_value();
    int fd = connect_to(s.server->port());
    ASSERT_GE(fd, 0);
    std::atomic<bool> spoke { false };
    std::atomic<bool> ready { false };
    std::atomic<int> early { 0 };
    WebSocketHandlers h;
    h.on_open = [&](std::shared_ptr<WebSocket> const& socket) {
        // Holds on_open until the client has sent everything. The wait is bounded, so a failed
        // handshake cannot block it for good.
        eventually([&] { return spoke.load(); });
        s.socket = socket;
        ready = true;
    };
    h.on_text = [&](std::string text) {
        // An early message is counted and not echoed, so it would show both in early and as a
        // missing reply below.
        if (!ready)
            ++early;
        else
            s.socket->send_text("echo:" + text);
    };
    std::shared_ptr<WebSocket> accepted;
    std::thread server_side([&] {
        auto request = s.server->receive();
        ASSERT_FALSE(request.is_error());
        accepted = request.value()->accept_websocket(h);
    });
    auto head = handshake(fd);
    ASSERT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
    // Joined into one string so that all forty messages can already be waiting while on_open is
    // held up.
    std::string frames;
    for (int i = 0; i < 40; ++i)
        frames += client_frame("m" + std::to_string(i));
    send_all(fd, frames);
    spoke = true;
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(server_frame(fd), "echo:m" + std::to_string(i));
    // The join comes before the comparison below because accepted is written on that thread.
    server_side.join();
    ASSERT_TRUE(ready.load());
    EXPECT_EQ(early.load(), 0) << "messages were handled before the owner was ready";
    EXPECT_EQ(accepted, s.socket) << "on_open is given the socket accept_websocket returned";
    ::close(fd);
}

TEST(WebSocket, PlainRequestsAreNoUpgrade)
{
    auto server = HttpServer::bind("127.0.0.1", 0).release_value();
    int fd = connect_to(server->port());
    send_all(fd, "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    auto request = server->receive();
    ASSERT_FALSE(request.is_error());
    EXPECT_FALSE(request.value()->is_websocket_upgrade());
    // A refused takeover gives an empty pointer and leaves the request usable: the 404 below still
    // answers it.
    EXPECT_FALSE(request.value()->accept_websocket({}));
    request.value()->respond(404);
    ::close(fd);
}

TEST(WebSocket, AMessageOverTheQueueLimitEndsTheSocket)
{
    Served s;
    s.server = HttpServer::bind("127.0.0.1", 0).release_value();
    int fd = connect_to(s.server->port());
    WebSocketHandlers h;
    // 900 bytes fit and 2000 do not, even with an empty queue. The first message is read before
    // the second is sent, so it is not what fills the queue.
    h.queue_limit = 1000;
    std::thread server_side([&] { take_socket(s, h); });
    handshake(fd);
    server_side.join();
    ASSERT_TRUE(s.socket->send_text(std::string(900, 'a')));
    EXPECT_EQ(server_frame(fd), std::string(900, 'a'));
    EXPECT_FALSE(s.socket->send_text(std::string(2000, 'x')));
    EXPECT_TRUE(eventually([&] { return s.closed.load(); }));
    // Only the start is compared; the figures that follow the parenthesis are left open.
    EXPECT_TRUE(s.why.starts_with("the send queue went over its limit (")) << s.why;
    EXPECT_FALSE(server_frame(fd)) << "the client sees the end, not the message";
    ::close(fd);
}

TEST(WebSocket, AClientThatStopsReadingIsEnded)
{
    Served s;
    s.server = HttpServer::bind("127.0.0.1", 0).release_value();
    int fd = connect_to(s.server->port());
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    WebSocketHandlers h;
    // Well above the 50 MiB the loop can queue (800 chunks of 64 KiB), so the queue limit cannot
    // be what ends the socket, only the stalled send.
    h.queue_limit = 256 * 1024 * 1024;
    h.send_seconds = 1;
    std::thread server_side([&] { take_socket(s, h); });
    handshake(fd);
    server_side.join();
    std::string chunk(64 * 1024, 'f');
    // Far more than the kernel's buffers hold: a send stalls, and the socket is ended.
    for (int i = 0; i < 800 && !s.closed.load(); ++i)
        s.socket->send_text(chunk);
    EXPECT_TRUE(eventually([&] { return s.closed.load(); }));
    EXPECT_EQ(s.why, "a send made no progress for 1 s");
    ::close(fd);
}

TEST(WebSocket, AClientThatReadsSlowlyGetsALongMessageWhole)
{
    // The client's buffer is fixed (the system would grow it) and its reads are paced: the
    // message takes several times the send time to go, and is read all along.
    Served s;
    s.server = HttpServer::bind("127.0.0.1", 0).release_value();
    int fd = connect_to(s.server->port(), 10, 64 * 1024);
    ASSERT_GE(fd, 0);
    WebSocketHandlers h;
    h.queue_limit = 16 * 1024 * 1024;
    h.send_seconds = 1;
    std::atomic<bool> sent { false };
    h.on_sent = [&] { sent = true; };
    std::thread server_side([&] { take_socket(s, h); });
    handshake(fd);
    server_side.join();
    size_t const size = 3 * 1024 * 1024;
    ASSERT_TRUE(s.socket->send_text(std::string(size, 'r')));

    std::string head;
    // Taking the header off first lets got count message bytes alone.
    ASSERT_TRUE(read_exact(fd, head, 10)); // 0x81, 127 and the length in eight bytes
    size_t got = 0;
    size_t got_when_sent = 0;
    char buf[16 * 1024];
    auto started = std::chrono::steady_clock::now();
    // 3 MiB in reads of at most 16 KiB takes at least 192 rounds; at 12 ms each that is about 2.3
    // s, more than twice send_seconds. A limit on the whole send, rather than on a lack of
    // progress, would end the socket here.
    while (got < size) {
        // Notes how far the client had read when on_sent was first seen. At least 1 is stored,
        // because 0 means it has not been seen yet.
        if (sent && got_when_sent == 0)
            got_when_sent = std::max<size_t>(got, 1);
        ssize_t n = ::recv(fd, buf, std::min(sizeof buf, size - got), 0);
        ASSERT_GT(n, 0) << "the socket ended after " << got << " bytes";
        got += static_cast<size_t>(n);
        std::this_thread::sleep_for(std::chrono::milliseconds(12)); // the client's pace
    }
    EXPECT_GT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << "the client was not slow";
    EXPECT_FALSE(s.closed.load());
    // Written means taken by the client, not parked in the system's buffers for a client that
    // may never read them.
    EXPECT_TRUE(eventually([&] { return sent.load(); }));
    // 0 means on_sent came only after the loop's last look, late enough that there is nothing to
    // compare.
    if (got_when_sent != 0) {
        EXPECT_GT(got_when_sent, size / 2) << "written before the client had read half of it";
    }
    ::close(fd);
}

namespace {

// One message of `frames` masked frames of one byte each: a text frame, then continuations,
// the last one final.
std::string fragmented(size_t frames)
{
    std::string out;
    for (size_t i = 0; i < frames; ++i) {
        // Opcode 1 on the first frame, 0 on continuations, 0x80 on the last. Three frames start
        // with 0x01, 0x00, 0x80; a single one with 0x81.
        unsigned char first = (i == 0 ? 0x01 : 0x00) | (i + 1 == frames ? 0x80 : 0x00);
        out += static_cast<char>(first);
        out += static_cast<char>(0x80 | 1);
        out += std::string("\x11\x22\x33\x44", 4);
        // The mask starts over in each frame, so a one-byte payload always meets its first byte,
        // 0x11.
        out += static_cast<char>('f' ^ 0x11);
    }
    return out;
}

}

TEST(WebSocket, FramesPerMessageAreCapped)
{
    struct Case {
        size_t frames;
        bool ends;
    };
    // 1024 and 1025 sit on either side of the cap. With 20000 the client goes on sending long past
    // it, and the reason told must be the same.
    Case const cases[] = { { 1, false }, { 1024, false }, { 1025, true }, { 20000, true } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.frames);
        Served s;
        s.server = HttpServer::bind("127.0.0.1", 0).release_value();
        int fd = connect_to(s.server->port());
        std::thread server_side([&] { take_socket(s, {}); });
        handshake(fd);
        server_side.join();
        // The extra message shows that an allowed one leaves the socket working, and that after a
        // refused one nothing more is delivered.
        send_all(fd, fragmented(c.frames) + client_frame("after"));
        if (c.ends) {
            EXPECT_TRUE(eventually([&] { return s.closed.load(); }));
            std::lock_guard lock(s.mutex);
            EXPECT_TRUE(s.received.empty());
            EXPECT_EQ(s.why, "a message came in more than 1024 frames");
        } else {
            EXPECT_EQ(server_frame(fd), "echo:" + std::string(c.frames, 'f'));
            EXPECT_EQ(server_frame(fd), "echo:after");
        }
        ::close(fd);
    }
}
