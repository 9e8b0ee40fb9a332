#pragma once

// A small threaded HTTP/1 server: it binds a TCP address, accepts connections and parses
// requests on threads of its own, and hands complete requests one at a time to a blocking
// receive call. Each request is answered once; a request dropped without an answer is
// answered 500 with an empty body. Requests may be answered from any thread, but must not
// outlive their server.
// A server open to every local user holds its ground: an optional screen sees each request's
// head before any of its body is read and may answer it at once, after which the connection is
// closed; bodies, heads and the number of connections are capped, slow heads, slow bodies and
// answers that make no progress time out, and when the process runs out of descriptors the
// server waits a moment before it accepts again.
// Connections are of two kinds. A stranger is every connection until one of its requests has
// come whole and proved itself known (the owner's `known` test); strangers are refused,
// stalled, silent or anonymous peers, and they share a bound of their own: at that bound a new
// connection takes the place of the oldest stranger that began a request and stopped, else of
// the oldest that has sent nothing yet, else of the oldest. A known connection (a paired phone,
// a real hook) never gives way to a stranger.
// Thread: any; receive() blocks the calling thread.

#include "base/result.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct HttpHeader {
    std::string name;
    std::string value;
};

// What a request's head says: enough to refuse it before its body is read.
struct HttpHead {
    std::string method;
    std::string url;
    std::vector<HttpHeader> headers;
};

// A WebSocket taken over from an upgrade request. Messages are sent in order through a bounded
// queue: a socket whose queue is over its limit, or whose send does not complete in time, is
// ended rather than buffered without end. Every handler runs on the socket's own strand, one
// at a time, on_open first, and `post` puts more work on that strand, so one connection's work
// never runs twice at once.
// Thread: any.
class WebSocket {
public:
    virtual ~WebSocket() = default;
    // Queue a text message, a binary message, or an empty ping; false once the socket has
    // ended (now or earlier).
    virtual bool send_text(std::string text) = 0;
    virtual bool send_binary(std::string bytes) = 0;
    virtual bool send_ping() = 0;
    // Bytes queued and not yet written.
    virtual size_t queued_bytes() const = 0;
    // Runs `work` on the socket's strand (dropped once the socket has ended).
    virtual void post(std::function<void()> work) = 0;
    // Ends the socket without a close frame; on_close follows (with "closed here", unless the
    // socket had ended for a reason of its own first).
    virtual void close() = 0;
};

struct WebSocketHandlers {
    // Once the handshake is done, before any other handler: the owner starts here, with the
    // socket accept_websocket returned. Nothing is read from the other side before it returns,
    // so a message sent the moment the handshake is answered finds the owner ready, however
    // late the thread that accepted the socket gets to run again. A socket that ends during
    // the handshake calls on_close alone.
    std::function<void(std::shared_ptr<WebSocket> const&)> on_open;
    // Each text message received, on the socket's own strand, one at a time.
    std::function<void(std::string)> on_text;
    // A binary message, a ping or a pong from the other side: a sign of life.
    std::function<void()> on_alive;
    // After each queued message has been written.
    std::function<void()> on_sent;
    // Once, when the socket has ended for any reason, with that reason in a few words for the
    // log (the first cause, when several come at once).
    std::function<void(std::string const& why)> on_close;
    size_t queue_limit { 4 * 1024 * 1024 }; // bytes waiting to be sent
    size_t message_limit { 1024 * 1024 };   // a larger incoming message ends the socket
    size_t frame_limit { 1024 };            // ... and so does one split into more frames
    int send_seconds { 30 };                // a send that makes no progress this long ends the socket
    // What the system may hold unsent beyond the queue (0: as much as it likes). Held small, a
    // message counts as written once the other side is taking it, so the queue's bounds and
    // queued_bytes cover what a peer that reads nothing leaves behind.
    size_t unsent_limit { 128 * 1024 };
};

class HttpRequest {
public:
    ~HttpRequest();
    HttpRequest(HttpRequest const&) = delete;
    HttpRequest& operator=(HttpRequest const&) = delete;

    std::string const& method() const { return m_method; }
    std::string const& url() const { return m_url; } // the target as sent
    std::vector<HttpHeader> const& headers() const { return m_headers; }

    // The body's first `limit` bytes (the rest is left unread).
    std::string read_body(size_t limit) const;

    // Answers the request; later calls do nothing.
    void respond(int status, std::vector<HttpHeader> const& headers = {}, std::string body = {});

    // For a request held unanswered: `gone` runs once (on an I/O thread) if the client closes
    // the connection before the answer. Anything the client sends meanwhile ends the watch
    // and is kept for the connection's next request.
    void when_gone(std::function<void()> gone);

    // Whether the request asks to become a WebSocket.
    bool is_websocket_upgrade() const { return m_upgrade; }
    // Answers the upgrade and hands the connection to a WebSocket; none when the request
    // asked for no upgrade or was answered already.
    std::shared_ptr<WebSocket> accept_websocket(WebSocketHandlers handlers);

    struct Connection;

private:
    friend class HttpServer;
    HttpRequest() = default;
    std::string m_method;
    std::string m_url;
    std::vector<HttpHeader> m_headers;
    std::string m_body;
    // The server's insides, kept while the request is out: a request answered or dropped from
    // another thread after its server ended must still find the connection's I/O there.
    // Declared first, so it goes after the connection.
    std::shared_ptr<void> m_server;
    std::shared_ptr<Connection> m_connection;
    bool m_answered { false };
    bool m_upgrade { false };
};

class HttpServer {
public:
    struct Options {
        size_t body_limit { 16 * 1024 * 1024 }; // larger bodies are answered 413
        int io_threads { 2 };
        int idle_seconds { 30 };                // an answer not written in this time closes the connection
        int stall_seconds { 5 };                // ... as does an answer that makes no progress this long
        int head_seconds { 10 };                // ... or a head that has not come whole by then
        int body_seconds { 10 };                // ... or a body not whole this long after its head
        // Known connections open at once; a request that would become one more is answered 503.
        size_t max_connections { 64 };
        // Strangers open at once; at the bound one is closed for a new connection (see above).
        size_t max_strangers { 128 };
        // Sees each head before any body is read: 0 lets the request go on; any other status
        // is answered at once with an empty body, and the connection is closed.
        std::function<int(HttpHead const&)> screen;
        // Whether a request that passed the screen comes from a known peer; none: every such
        // request does.
        std::function<bool(HttpHead const&)> known;
    };

    // Binds host:port (port 0: the system chooses) and starts the accepting threads.
    // The error is "bind: " followed by the system's text.
    static Result<std::unique_ptr<HttpServer>> bind(std::string const& host, uint16_t port, Options options);
    static Result<std::unique_ptr<HttpServer>> bind(std::string const& host, uint16_t port)
    {
        return bind(host, port, Options {});
    }
    ~HttpServer();

    uint16_t port() const;
    std::string address() const; // the bound IP address as text

    // The next complete request; an error once the server is closed.
    Result<std::unique_ptr<HttpRequest>> receive();

    // Stops accepting and wakes receive(); requests already received may still be answered.
    // On return the listening port is free.
    void close();

    struct Impl;

private:
    explicit HttpServer(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> m_impl;
};
