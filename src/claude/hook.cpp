#include "claude/hook.h"

#include "base/json.h"
#include "base/utf8.h"

#include "claude/hook_lean.h"

#include <arpa/inet.h>
#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

constexpr int CONNECT_LIMIT_MS = 300;
constexpr int IO_LIMIT_MS = 700;

std::string read_stdin_limited()
{
    // Grown as the event arrives: most events are small, and touching a 2 MiB buffer up
    // front would cost the command more than the whole request.
    std::string input;
    char chunk[65536];
    while (input.size() < HOOK_INPUT_LIMIT) {
        size_t want = std::min(sizeof chunk, HOOK_INPUT_LIMIT - input.size());
        ssize_t n = ::read(0, chunk, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // end, closed or a read error: keep what came before it
        input.append(chunk, static_cast<size_t>(n));
    }
    return input;
}

struct Socket {
    int fd { -1 };
    ~Socket()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

bool connect_limited(int fd, uint16_t port)
{
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS)
            return false;
        pollfd p { fd, POLLOUT, 0 };
        int r;
        do {
            r = ::poll(&p, 1, CONNECT_LIMIT_MS);
        } while (r < 0 && errno == EINTR);
        if (r <= 0)
            return false;
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
            return false;
    }
    return ::fcntl(fd, F_SETFL, flags) == 0;
}

bool send_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Sends the event once; true when the server ended the connection, or refused it, before any
// byte of an answer came (so it never took the request in) and it may be sent again. A silence
// past the limit is not: the event may be in hand.
bool send_event(uint16_t port, std::string const& token, std::string const& body)
{
    Socket sock;
    sock.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock.fd < 0)
        return false;
    if (!connect_limited(sock.fd, port))
        return errno == ECONNRESET;
    timeval limit { IO_LIMIT_MS / 1000, (IO_LIMIT_MS % 1000) * 1000 };
    if (::setsockopt(sock.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0
        || ::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0)
        return false;
    // The head and the body go as two writes: without this the body would wait for the
    // server's delayed acknowledgement of the head.
    int one = 1;
    (void)::setsockopt(sock.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!send_all(sock.fd, hook_request_head(token, body.size())) || !send_all(sock.fd, body))
        return errno == ECONNRESET || errno == EPIPE;
    char answer[64];
    ssize_t n;
    do {
        n = ::recv(sock.fd, answer, sizeof answer, 0);
    } while (n < 0 && errno == EINTR);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

}

std::string hook_event_body(std::string_view input, std::optional<std::string> const& tab)
{
    using Json = nlohmann::ordered_json;
    Json event = Json::object();
    // Text nested too deeply counts as not JSON: writing it out again would recurse per level.
    if (is_valid_utf8(input))
        if (auto parsed = json_parse_bounded(input))
            event = std::move(*parsed);
    if (event.is_object() && tab)
        event["bt_tab"] = *tab;
    return event.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string hook_request_head(std::string_view token, size_t body_length)
{
    std::string head = "POST /hook HTTP/1.1\r\n"
                       "Host: 127.0.0.1\r\n"
                       "Content-Type: application/json\r\n"
                       "X-Brambletide-Token: ";
    head += token;
    head += "\r\nContent-Length: ";
    head += std::to_string(body_length);
    head += "\r\nConnection: close\r\n\r\n";
    return head;
}

void hook_main()
{
    std::string input = read_stdin_limited();
    if (std::getenv("BRAMBLETIDE_JOB"))
        return;
    std::optional<std::string> tab;
    if (char const* t = std::getenv("BRAMBLETIDE_TAB"); t && is_valid_utf8(t))
        tab = t;

    std::string body;
    try {
        body = hook_event_body(input, tab);
    } catch (...) {
        return;
    }
    input.clear();
    input.shrink_to_fit();

    // Only a regular file is read: opened without waiting (a named pipe in its place would
    // otherwise hold the command, and Claude Code with it, until its hook time-out).
    auto path = endpoint_path();
    int efd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (efd < 0)
        return;
    struct stat st {};
    if (::fstat(efd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(efd);
        return;
    }
    std::string text;
    char buf[4096];
    while (text.size() < 65536) {
        ssize_t n = ::read(efd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(efd);
    if (!is_valid_utf8(text))
        return;
    auto endpoint = endpoint_parse(text);
    if (!endpoint)
        return;

    // A flooded server gives up its oldest strangers' places for newer ones: a request it
    // ended before taking it in, with no byte of an answer, is sent again, a few times and
    // only early on, so the command stays quick.
    auto started = std::chrono::steady_clock::now();
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!send_event(endpoint->port, endpoint->token, body))
            return;
        if (std::chrono::steady_clock::now() - started > std::chrono::milliseconds(400))
            return;
    }
}
