#include "net/http_server.h"

#include "base/threads.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <array>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <list>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct HttpRequest::Connection : std::enable_shared_from_this<HttpRequest::Connection> {
    Connection(tcp::socket socket, HttpServer::Impl& server);
    ~Connection();

    beast::tcp_stream stream;
    // The connection's strand, kept apart from the stream, which a WebSocket may take over.
    asio::any_io_executor strand;
    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::string_body>> parser;
    http::response<http::string_body> response;
    std::optional<http::response_serializer<http::string_body>> serializer;
    std::chrono::steady_clock::time_point write_started;
    HttpServer::Impl& server;
    HttpServer::Options const& options;
    bool keep_alive { false };
    // Answered before its request was read: closed as soon as the answer is written.
    bool refusing { false };
    // The request being read proves the connection known once it is whole.
    bool head_known { false };
    bool known { false };
    // The stream went to a WebSocket: nothing here touches it any more.
    bool handed_over { false };
    // A read of the request is under way (on the strand). Its bytes may already have left the
    // system's buffer for ours with the completion still waiting its turn: a stranger given up
    // meanwhile has its read cancelled instead of its socket closed, and what had come is
    // judged when the read completes.
    bool reading { false };
    bool given_up { false };
    std::array<char, 4096> scratch {};
    // The head of a request that asks to become a WebSocket, kept for the handshake.
    std::optional<http::request<http::string_body>> upgrade;
    // Place in the server's list of strangers, oldest first (guarded by its strangers mutex).
    bool listed { false };
    std::list<std::weak_ptr<Connection>>::iterator listed_at;
    // Some of a request has been read on this connection, asked from other threads. Set only
    // once the bytes are parsed: a request whose bytes the system has handed over but whose
    // reading has not had its turn yet still counts as not having spoken.
    std::atomic<bool> spoke { false };
    // The socket's descriptor as accepted, asked from other threads only how many bytes wait
    // unread (a question the kernel answers for any thread).
    int descriptor { -1 };
    bool bytes_waiting() const
    {
        int count = 0;
        return descriptor >= 0 && ::ioctl(descriptor, FIONREAD, &count) == 0 && count > 0;
    }
    void list();
    void unlist();

    void do_read();
    void read_head();
    void on_header(beast::error_code ec);
    void on_read(beast::error_code ec);
    // The request has proved itself known: the connection leaves the strangers. False when the
    // known peers' bound is full (the request is refused then).
    bool become_known();
    void answer(int status, std::vector<HttpHeader> headers, std::string body);
    void refuse(int status);
    void do_write();
    void write_some();
    void on_write(beast::error_code ec);
    void end_refused();
    // A held request's watch for its client going away.
    std::function<void()> gone;
    bool watching { false };
    void watch_gone();
    // The strangers' bound took this connection's place: ended now, or at the end of its read.
    void give_up();
    void close()
    {
        if (handed_over)
            return;
        beast::error_code ec;
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        stream.socket().close(ec);
    }
};

namespace {
// The context whose run() the calling thread is inside, if any.
thread_local asio::io_context* t_server_io = nullptr;
}

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
    // Declared before the I/O context: connections still held by its pending work when it is
    // destroyed count themselves out here.
    std::atomic<size_t> known_live { 0 };
    std::mutex strangers_mutex;
    std::list<std::weak_ptr<HttpRequest::Connection>> strangers; // oldest first

    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    tcp::acceptor acceptor { io };
    asio::steady_timer accept_pause { io };
    Options options;
    // The I/O threads still running, counted down as each leaves the context; shared with them
    // so that the last one may end after the insides are gone.
    struct Running {
        std::mutex mutex;
        std::condition_variable ended;
        int count { 0 };
    };
    std::shared_ptr<Running> running = std::make_shared<Running>();

    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::unique_ptr<HttpRequest>> queue;
    bool closed { false };

    void do_accept()
    {
        acceptor.async_accept(asio::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
            if (ec) {
                if (ec == asio::error::operation_aborted || !acceptor.is_open())
                    return;
                // Out of descriptors (or memory): accepting again at once would spin. Wait a
                // moment for connections to end.
                accept_pause.expires_after(std::chrono::milliseconds(100));
                accept_pause.async_wait([this](beast::error_code wait_ec) {
                    if (!wait_ec && acceptor.is_open())
                        do_accept();
                });
                return;
            }
            if (stranger_count() >= std::max<size_t>(1, options.max_strangers))
                evict_oldest_stranger();
            auto connection = std::make_shared<HttpRequest::Connection>(std::move(socket), *this);
            connection->list();
            // On the connection's own strand, where a give_up that chose it meanwhile runs too.
            asio::dispatch(connection->strand, [connection] { connection->do_read(); });
            do_accept();
        });
    }

    size_t stranger_count()
    {
        std::lock_guard lock(strangers_mutex);
        return strangers.size();
    }

    // Closes one stranger to make room for a new connection, the oldest of the first kind
    // there is of: one whose peer has sent part of a request and stopped (a head or body coming
    // slowly, the way a peer holds places on purpose); one whose peer has sent nothing yet (on
    // a busy computer a real client can be held between its connect and its request for longer
    // than a storm takes to make a stranger old); one whose bytes have come but are not read yet
    // (the client that sent a whole request at once, whose turn comes within moments).
    void evict_oldest_stranger()
    {
        std::shared_ptr<HttpRequest::Connection> victim;
        // Every connection looked at is held until the lock is let go: one that ends meanwhile
        // must not end here, where its destructor would wait for this same lock.
        std::vector<std::shared_ptr<HttpRequest::Connection>> looked_at;
        {
            std::lock_guard lock(strangers_mutex);
            std::shared_ptr<HttpRequest::Connection> oldest, oldest_silent;
            for (auto at = strangers.begin(); at != strangers.end() && !victim; ++at) {
                // One on its way out is left in place: its destructor takes its own entry out.
                auto live = at->lock();
                if (!live)
                    continue;
                looked_at.push_back(live);
                if (!oldest)
                    oldest = live;
                if (!live->bytes_waiting()) {
                    if (live->spoke.load(std::memory_order_relaxed))
                        victim = live;
                    else if (!oldest_silent)
                        oldest_silent = live;
                }
            }
            if (!victim)
                victim = oldest_silent ? oldest_silent : oldest;
            if (victim) {
                strangers.erase(victim->listed_at);
                victim->listed = false;
            }
        }
        if (victim)
            asio::post(victim->strand, [victim] { victim->give_up(); });
    }

    void deliver(std::unique_ptr<HttpRequest> request)
    {
        std::unique_lock lock(mutex);
        if (closed) {
            lock.unlock();
            return; // dropped: the destructor answers 500
        }
        queue.push_back(std::move(request));
        lock.unlock();
        ready.notify_one();
    }
};

HttpRequest::Connection::Connection(tcp::socket socket, HttpServer::Impl& server)
    : stream(std::move(socket))
    , strand(stream.get_executor())
    , server(server)
    , options(server.options)
    , descriptor(stream.socket().native_handle())
{
}

HttpRequest::Connection::~Connection()
{
    unlist();
    if (known)
        --server.known_live;
}

void HttpRequest::Connection::do_read()
{
    parser.emplace();
    // The body limit is applied once the head has passed the screen, so a refused request is
    // refused for what it is, whatever length it announces.
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    stream.expires_after(std::chrono::seconds(options.head_seconds));
    read_head();
}

// The head is read a piece at a time, so that the strangers' bound can tell a peer that has
// begun a request from one that has not spoken yet.
void HttpRequest::Connection::read_head()
{
    reading = true;
    http::async_read_some(stream, buffer, *parser, [self = shared_from_this()](beast::error_code ec, size_t) {
        self->reading = false;
        self->spoke.store(true, std::memory_order_relaxed);
        if (!ec && !self->parser->is_header_done())
            return self->given_up ? self->close() : self->read_head();
        self->on_header(ec);
    });
}

// One whose request came whole while it was being chosen has left the strangers by now. One
// whose read is under way may have its request already read, its completion queued behind the
// storm that chose it: closing it here would end a paired phone's request unanswered, so its read
// is cancelled, and a head that had come is still screened and, from a known peer, served.
void HttpRequest::Connection::give_up()
{
    if (known)
        return;
    if (!reading)
        return close();
    given_up = true;
    beast::error_code ignored;
    stream.socket().cancel(ignored);
}

void HttpRequest::Connection::list()
{
    std::lock_guard lock(server.strangers_mutex);
    if (!listed)
        listed_at = server.strangers.insert(server.strangers.end(), weak_from_this());
    listed = true;
}

void HttpRequest::Connection::unlist()
{
    std::lock_guard lock(server.strangers_mutex);
    if (listed)
        server.strangers.erase(listed_at);
    listed = false;
}

void HttpRequest::Connection::on_header(beast::error_code ec)
{
    if (ec == http::error::body_limit)
        return refuse(413);
    if (ec)
        return close();
    head_known = false;
    if (options.screen || options.known) {
        auto const& message = parser->get();
        HttpHead head;
        head.method = std::string(message.method_string());
        head.url = std::string(message.target());
        for (auto const& field : message)
            head.headers.push_back({ std::string(field.name_string()), std::string(field.value()) });
        if (options.screen)
            if (int status = options.screen(head); status != 0)
                return refuse(status);
        head_known = !options.known || options.known(head);
    }
    if (given_up && !head_known)
        return close();
    if (auto length = parser->content_length(); length && *length > options.body_limit)
        return refuse(413);
    // A known request with no body to come waits for us from here on, not for its peer: it
    // leaves the strangers now, so that a storm of new ones cannot take its place while the
    // rest of its reading waits its turn.
    if (head_known && !known && !parser->chunked() && parser->content_length().value_or(0) == 0 && !become_known())
        return;
    parser->body_limit(options.body_limit);
    // The body has its own deadline, and until it is whole the connection is still a stranger:
    // a client that announces a body and sends it slowly, or never, holds no place.
    stream.expires_after(std::chrono::seconds(options.body_seconds));
    reading = true;
    http::async_read(stream, buffer, *parser, [self = shared_from_this()](beast::error_code ec, size_t) {
        self->reading = false;
        self->on_read(ec);
    });
}

bool HttpRequest::Connection::become_known()
{
    if (server.known_live.load() >= std::max<size_t>(1, options.max_connections)) {
        refuse(503);
        return false;
    }
    ++server.known_live;
    known = true;
    given_up = false;
    unlist();
    return true;
}

void HttpRequest::Connection::refuse(int status)
{
    keep_alive = false;
    refusing = true;
    answer(status, {}, {});
}

void HttpRequest::Connection::on_read(beast::error_code ec)
{
    if (ec == http::error::body_limit)
        return refuse(413);
    if (ec)
        return close();
    if (given_up && !head_known)
        return close();
    if (head_known && !known && !become_known())
        return;
    stream.expires_never();
    auto message = parser->release();
    keep_alive = message.keep_alive();
    std::unique_ptr<HttpRequest> request(new HttpRequest());
    request->m_method = std::string(message.method_string());
    request->m_url = std::string(message.target());
    for (auto const& field : message)
        request->m_headers.push_back({ std::string(field.name_string()), std::string(field.value()) });
    request->m_body = std::move(message.body());
    request->m_server = server.shared_from_this();
    request->m_connection = shared_from_this();
    if (websocket::is_upgrade(message)) {
        request->m_upgrade = true;
        upgrade = std::move(message);
    }
    server.deliver(std::move(request));
}

void HttpRequest::Connection::answer(int status, std::vector<HttpHeader> headers, std::string body)
{
    // Called from any thread: the work moves onto the connection's strand.
    asio::dispatch(strand,
        [self = shared_from_this(), status, headers = std::move(headers), body = std::move(body)]() mutable {
            if (self->watching) {
                // The watching read must end before the answer's write and the next read.
                self->watching = false;
                self->gone = nullptr;
                beast::error_code ignored;
                self->stream.socket().cancel(ignored);
            }
            auto& r = self->response;
            r = {};
            r.version(11);
            r.result(static_cast<unsigned>(status));
            for (auto const& h : headers)
                r.insert(h.name, h.value);
            r.body() = std::move(body);
            r.keep_alive(self->keep_alive);
            r.prepare_payload();
            self->do_write();
        });
}

void HttpRequest::Connection::do_write()
{
    if (handed_over)
        return;
    serializer.emplace(response);
    write_started = std::chrono::steady_clock::now();
    write_some();
}

// The answer goes piece by piece, each piece with its own deadline: a client that stops
// reading is cut after the stall time, one that reads slowly after the idle time in all.
void HttpRequest::Connection::write_some()
{
    auto spent = std::chrono::steady_clock::now() - write_started;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(options.idle_seconds) - spent);
    auto stall = std::chrono::milliseconds(std::chrono::seconds(options.stall_seconds));
    stream.expires_after(std::max(std::chrono::milliseconds(1), std::min(left, stall)));
    http::async_write_some(stream, *serializer, [self = shared_from_this()](beast::error_code ec, size_t) {
        if (!ec && !self->serializer->is_done())
            return self->write_some();
        self->serializer.reset();
        self->on_write(ec);
    });
}

void HttpRequest::Connection::on_write(beast::error_code ec)
{
    if (!ec && refusing)
        return end_refused();
    if (ec || !keep_alive)
        return close();
    do_read();
}

// A refused connection holds no place while its client takes its time: it ends as soon as
// the answer is out. What the client had already sent is read and dropped first, as far as it
// is there, so the close does not turn into a reset that overtakes the answer.
void HttpRequest::Connection::end_refused()
{
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    size_t dropped = 0;
    while (!ec && dropped < 256 * 1024) {
        auto available = stream.socket().available(ec);
        if (ec || available == 0)
            break;
        dropped += stream.socket().read_some(asio::buffer(scratch), ec);
    }
    close();
}

void HttpRequest::Connection::watch_gone()
{
    auto room = buffer.prepare(scratch.size());
    stream.async_read_some(room, [self = shared_from_this()](beast::error_code ec, size_t n) {
        self->buffer.commit(n);
        if (!self->watching || ec == asio::error::operation_aborted)
            return;
        self->watching = false;
        auto gone = std::move(self->gone);
        self->gone = nullptr;
        if (ec && gone)
            gone();
    });
}

namespace {

// Counts the frames of each message coming from the other side as their bytes pass by, below
// the WebSocket layer: a message split into more frames than the limit fails the read, so the
// socket ends. Control frames are not counted.
class FrameCounter {
public:
    explicit FrameCounter(size_t limit)
        : m_limit(limit)
    {
    }

    // False once a message has had more frames than the limit.
    bool feed(unsigned char const* data, size_t n)
    {
        for (size_t i = 0; i < n && m_ok;) {
            if (m_skip > 0) {
                size_t step = static_cast<size_t>(std::min<uint64_t>(m_skip, n - i));
                m_skip -= step;
                i += step;
                continue;
            }
            unsigned char b = data[i++];
            switch (m_state) {
            case State::First:
                if ((b & 0x0F) < 0x8) { // a data frame: text, binary or continuation
                    if (++m_frames > m_limit)
                        m_ok = false;
                    if (b & 0x80)
                        m_frames = 0; // the message's last frame
                }
                m_state = State::Second;
                break;
            case State::Second:
                m_masked = (b & 0x80) != 0;
                m_length = b & 0x7F;
                m_need = m_length == 126 ? 2 : m_length == 127 ? 8 : 0;
                if (m_need > 0)
                    m_length = 0;
                m_state = m_need > 0 ? State::Length : State::Mask;
                if (m_need == 0)
                    start_mask();
                break;
            case State::Length:
                m_length = (m_length << 8) | b;
                if (--m_need == 0)
                    start_mask();
                break;
            case State::Mask:
                if (--m_need == 0)
                    start_payload();
                break;
            }
        }
        return m_ok;
    }

private:
    enum class State { First, Second, Length, Mask };

    void start_mask()
    {
        m_state = State::Mask;
        m_need = m_masked ? 4 : 0;
        if (m_need == 0)
            start_payload();
    }

    void start_payload()
    {
        m_skip = m_length;
        m_state = State::First;
    }

    size_t m_limit;
    size_t m_frames { 0 };
    State m_state { State::First };
    bool m_masked { false };
    uint64_t m_length { 0 };
    int m_need { 0 };
    uint64_t m_skip { 0 };
    bool m_ok { true };
};

// The TCP stream under a server's WebSocket, with the frame counter on what it reads.
class CountedStream {
public:
    using executor_type = beast::tcp_stream::executor_type;

    CountedStream(beast::tcp_stream stream, size_t frame_limit)
        : m_next(std::move(stream))
        , m_counter(frame_limit)
    {
    }

    executor_type get_executor() noexcept { return m_next.get_executor(); }
    beast::tcp_stream& next_layer() noexcept { return m_next; }
    beast::tcp_stream const& next_layer() const noexcept { return m_next; }

    template<class Buffers, class Handler>
    auto async_read_some(Buffers const& buffers, Handler&& handler)
    {
        return asio::async_compose<Handler, void(beast::error_code, size_t)>(
            [this, buffers, started = false](auto& self, beast::error_code ec = {}, size_t n = 0) mutable {
                if (!started) {
                    started = true;
                    m_next.async_read_some(buffers, std::move(self));
                    return;
                }
                size_t left = n;
                for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && left > 0 && !ec; ++it) {
                    asio::const_buffer piece(*it);
                    size_t take = std::min(left, piece.size());
                    if (!m_counter.feed(static_cast<unsigned char const*>(piece.data()), take))
                        ec = asio::error::message_size;
                    left -= take;
                }
                self.complete(ec, n);
            },
            handler, m_next);
    }

    // Notes when the system last took bytes to send, which a reading peer makes room for.
    template<class Buffers, class Handler>
    auto async_write_some(Buffers const& buffers, Handler&& handler)
    {
        return asio::async_compose<Handler, void(beast::error_code, size_t)>(
            [this, buffers, started = false](auto& self, beast::error_code ec = {}, size_t n = 0) mutable {
                if (!started) {
                    started = true;
                    m_next.async_write_some(buffers, std::move(self));
                    return;
                }
                if (n > 0)
                    m_wrote_at = std::chrono::steady_clock::now();
                self.complete(ec, n);
            },
            handler, m_next);
    }

    std::chrono::steady_clock::time_point wrote_at() const { return m_wrote_at; }

private:
    beast::tcp_stream m_next;
    FrameCounter m_counter;
    std::chrono::steady_clock::time_point m_wrote_at {};
};

template<class Handler>
void async_teardown(beast::role_type role, CountedStream& stream, Handler&& handler)
{
    using beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

// Thread: its connection's strand; the senders, post and close may be called from any thread.
class WsSession final : public WebSocket, public std::enable_shared_from_this<WsSession> {
public:
    WsSession(asio::any_io_executor executor, WebSocketHandlers handlers)
        : m_executor(executor)
        , m_timer(executor)
        , m_handlers(std::move(handlers))
    {
    }

    // A socket whose server went away before it ended still reports its end.
    ~WsSession() override
    {
        if (!m_notified && m_handlers.on_close) {
            m_notified = true;
            m_end_reason = "the server ended";
            auto on_close = std::move(m_handlers.on_close);
            on_close(m_end_reason);
        }
    }

    void start(beast::tcp_stream stream, beast::flat_buffer buffer, http::request<http::string_body> head)
    {
        m_ws.emplace(std::move(stream), m_handlers.frame_limit);
        m_buffer = std::move(buffer);
        beast::get_lowest_layer(*m_ws).expires_never();
        if (m_handlers.unsent_limit > 0) {
            // Left to itself the system grows a socket's send buffer to megabytes and takes
            // whatever is written, read by the other side or not; held to a little unsent, a
            // write completes only as the other side takes it, and the rest waits in the queue,
            // where queued_bytes counts it. An older system without the option keeps its own.
            int limit = static_cast<int>(std::min<size_t>(m_handlers.unsent_limit, std::numeric_limits<int>::max()));
            ::setsockopt(beast::get_lowest_layer(*m_ws).socket().native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &limit,
                sizeof limit);
        }
        auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
        timeouts.idle_timeout = websocket::stream_base::none(); // the owner pings and judges silence
        m_ws->set_option(timeouts);
        m_ws->read_message_max(m_handlers.message_limit);
        // Each message goes as one frame.
        m_ws->auto_fragment(false);
        m_ws->control_callback([weak = weak_from_this()](websocket::frame_type kind, beast::string_view) {
            auto self = weak.lock();
            if (self && kind != websocket::frame_type::close && self->m_handlers.on_alive && !self->m_notified)
                self->m_handlers.on_alive();
        });
        m_ws->async_accept(head, [self = shared_from_this()](beast::error_code ec) {
            if (ec)
                return self->end("the handshake failed: " + ec.message());
            self->m_accepted = true;
            if (auto on_open = std::move(self->m_handlers.on_open))
                on_open(self);
            self->do_read();
            self->pump();
        });
    }

    bool send_text(std::string text) override { return enqueue(Kind::Text, std::move(text)); }
    bool send_binary(std::string bytes) override { return enqueue(Kind::Binary, std::move(bytes)); }
    bool send_ping() override { return enqueue(Kind::Ping, {}); }

    size_t queued_bytes() const override
    {
        std::lock_guard lock(m_mutex);
        return m_queued;
    }

    void post(std::function<void()> work) override
    {
        asio::post(m_executor, [self = shared_from_this(), work = std::move(work)] {
            if (!self->m_notified)
                work();
        });
    }

    void close() override
    {
        asio::post(m_executor, [self = shared_from_this()] { self->end("closed here"); });
    }

private:
    enum class Kind { Text, Binary, Ping };
    struct Item {
        Kind kind;
        std::string data;
    };

    bool enqueue(Kind kind, std::string data)
    {
        bool over = false;
        size_t queued = 0;
        {
            std::lock_guard lock(m_mutex);
            if (m_ended)
                return false;
            if (m_queued + data.size() > m_handlers.queue_limit) {
                m_ended = true;
                over = true;
                queued = m_queued;
            } else {
                m_queued += data.size();
                m_queue.push_back(Item { kind, std::move(data) });
            }
        }
        if (over) {
            auto why = "the send queue went over its limit (" + std::to_string(queued) + " bytes waiting, "
                + std::to_string(data.size()) + " more)";
            asio::post(m_executor, [self = shared_from_this(), why = std::move(why)] { self->end(why); });
            return false;
        }
        asio::dispatch(m_executor, [self = shared_from_this()] { self->pump(); });
        return true;
    }

    void do_read()
    {
        m_ws->async_read(m_buffer, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec)
                return self->end(self->read_ended(ec));
            bool binary = self->m_ws->got_binary();
            auto text = beast::buffers_to_string(self->m_buffer.data());
            self->m_buffer.consume(self->m_buffer.size());
            if (!self->m_notified) {
                if (binary) {
                    if (self->m_handlers.on_alive)
                        self->m_handlers.on_alive();
                } else if (self->m_handlers.on_text) {
                    self->m_handlers.on_text(std::move(text));
                }
            }
            if (!self->m_notified)
                self->do_read();
        });
    }

    // One write at a time, in queue order; a write that makes no progress for the send time
    // ends the socket. A large message to a peer that reads slowly may take far longer in all.
    void pump()
    {
        if (!m_accepted || m_writing || m_notified)
            return;
        Item const* next = nullptr;
        {
            std::lock_guard lock(m_mutex);
            if (m_ended || m_queue.empty())
                return;
            next = &m_queue.front(); // deque elements stay put while others are added
        }
        m_writing = true;
        m_write_started = std::chrono::steady_clock::now();
        watch_write(std::chrono::seconds(m_handlers.send_seconds));
        auto done = [self = shared_from_this()](beast::error_code ec, size_t = 0) {
            self->m_timer.cancel();
            self->m_writing = false;
            {
                std::lock_guard lock(self->m_mutex);
                if (!self->m_queue.empty()) {
                    self->m_queued -= self->m_queue.front().data.size();
                    self->m_queue.pop_front();
                }
            }
            if (ec)
                return self->end("the write failed: " + ec.message());
            if (self->m_handlers.on_sent && !self->m_notified)
                self->m_handlers.on_sent();
            self->pump();
        };
        if (next->kind == Kind::Ping) {
            m_ws->async_ping({}, [done](beast::error_code ec) mutable { done(ec); });
            return;
        }
        m_ws->binary(next->kind == Kind::Binary);
        m_ws->async_write(asio::buffer(next->data), std::move(done));
    }

    // Wakes after `wait`; ends the socket when the write has taken nothing since it began or
    // since the system last took some of it, for the whole send time, and waits again if not.
    void watch_write(std::chrono::steady_clock::duration wait)
    {
        m_timer.expires_after(wait);
        m_timer.async_wait([weak = weak_from_this()](beast::error_code ec) {
            auto self = weak.lock();
            if (ec || !self || !self->m_writing)
                return;
            auto moved = std::max(self->m_write_started, self->m_ws->next_layer().wrote_at());
            auto quiet = std::chrono::steady_clock::now() - moved;
            auto limit = std::chrono::steady_clock::duration(std::chrono::seconds(self->m_handlers.send_seconds));
            if (quiet >= limit)
                return self->end("a send made no progress for " + std::to_string(self->m_handlers.send_seconds) + " s");
            self->watch_write(limit - quiet);
        });
    }

    // Why a read ended the socket.
    std::string read_ended(beast::error_code ec) const
    {
        if (ec == websocket::error::closed)
            return "the other side sent a close";
        if (ec == asio::error::eof)
            return "the other side closed the connection";
        if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow)
            return "a message over " + std::to_string(m_handlers.message_limit) + " bytes came";
        if (ec == asio::error::message_size)
            return "a message came in more than " + std::to_string(m_handlers.frame_limit) + " frames";
        return "the read failed: " + ec.message();
    }

    // Ends the socket once; the first cause is the one kept and told.
    void end(std::string why)
    {
        if (m_notified)
            return;
        m_notified = true;
        m_end_reason = std::move(why);
        {
            std::lock_guard lock(m_mutex);
            m_ended = true;
        }
        m_timer.cancel();
        if (m_ws) {
            beast::error_code ignored;
            beast::get_lowest_layer(*m_ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
            beast::get_lowest_layer(*m_ws).socket().close(ignored);
        }
        auto on_close = std::move(m_handlers.on_close);
        // The handlers may hold the owner of this socket: let them go once it has ended.
        m_handlers.on_open = nullptr;
        m_handlers.on_text = nullptr;
        m_handlers.on_alive = nullptr;
        m_handlers.on_sent = nullptr;
        if (on_close)
            on_close(m_end_reason);
    }

    asio::any_io_executor m_executor;
    asio::steady_timer m_timer;
    WebSocketHandlers m_handlers;
    std::optional<websocket::stream<CountedStream>> m_ws;
    beast::flat_buffer m_buffer;
    bool m_accepted { false };
    bool m_writing { false };
    std::chrono::steady_clock::time_point m_write_started {};
    bool m_notified { false };
    std::string m_end_reason;

    mutable std::mutex m_mutex;
    std::deque<Item> m_queue;
    size_t m_queued { 0 };
    bool m_ended { false };
};

}

std::shared_ptr<WebSocket> HttpRequest::accept_websocket(WebSocketHandlers handlers)
{
    if (m_answered || !m_connection || !m_upgrade)
        return nullptr;
    m_answered = true;
    auto connection = m_connection;
    auto session = std::make_shared<WsSession>(connection->strand, std::move(handlers));
    asio::dispatch(connection->strand, [connection, session] {
        if (!connection->upgrade || connection->handed_over)
            return;
        auto head = std::move(*connection->upgrade);
        connection->upgrade.reset();
        // A socket has bounds of its own: it is no longer among the connections here.
        connection->unlist();
        connection->handed_over = true;
        session->start(std::move(connection->stream), std::move(connection->buffer), std::move(head));
    });
    return session;
}

HttpRequest::~HttpRequest()
{
    if (!m_answered && m_connection)
        m_connection->answer(500, {}, {});
}

std::string HttpRequest::read_body(size_t limit) const
{
    return m_body.size() <= limit ? m_body : m_body.substr(0, limit);
}

void HttpRequest::respond(int status, std::vector<HttpHeader> const& headers, std::string body)
{
    if (m_answered || !m_connection)
        return;
    m_answered = true;
    m_connection->answer(status, headers, std::move(body));
}

void HttpRequest::when_gone(std::function<void()> gone)
{
    if (m_answered || !m_connection || m_upgrade)
        return;
    auto connection = m_connection;
    asio::dispatch(connection->strand, [connection, gone = std::move(gone)]() mutable {
        if (connection->watching)
            return;
        connection->gone = std::move(gone);
        connection->watching = true;
        connection->watch_gone();
    });
}

HttpServer::HttpServer(std::shared_ptr<Impl> impl)
    : m_impl(std::move(impl))
{
}

Result<std::unique_ptr<HttpServer>> HttpServer::bind(std::string const& host, uint16_t port, Options options)
{
    auto impl = std::make_shared<Impl>();
    impl->options = options;
    beast::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec)
        return Error("bind: " + ec.message());
    tcp::endpoint endpoint(address, port);
    impl->acceptor.open(endpoint.protocol(), ec);
    if (!ec)
        impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec)
        impl->acceptor.bind(endpoint, ec);
    if (!ec)
        impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return Error("bind: " + ec.message());
    impl->work.emplace(impl->io.get_executor());
    impl->do_accept();
    for (int i = 0; i < std::max(1, options.io_threads); ++i) {
        {
            std::lock_guard lock(impl->running->mutex);
            ++impl->running->count;
        }
        auto started = spawn_named_thread("http-io", [io = &impl->io, running = impl->running] {
            t_server_io = io;
            io->run();
            t_server_io = nullptr;
            std::lock_guard lock(running->mutex);
            if (--running->count == 0)
                running->ended.notify_all();
        });
        if (started.is_error()) {
            std::lock_guard lock(impl->running->mutex);
            --impl->running->count;
            if (i == 0) {
                impl->work.reset();
                impl->io.stop();
                return Error("the server's threads could not be started: " + started.error().sentence());
            }
        }
    }
    return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::~HttpServer()
{
    close();
    m_impl->work.reset();
    m_impl->io.stop();
    {
        // Closed from one of its own threads, that thread is still inside the context: the
        // others are waited for, it leaves after the current handler.
        int self = t_server_io == &m_impl->io ? 1 : 0;
        std::unique_lock lock(m_impl->running->mutex);
        m_impl->running->ended.wait(lock, [&] { return m_impl->running->count <= self; });
    }
    // Requests never taken hold the insides too: they go now, so that the insides end with
    // the last request the application still holds, or here.
    std::deque<std::unique_ptr<HttpRequest>> untaken;
    {
        std::lock_guard lock(m_impl->mutex);
        untaken.swap(m_impl->queue);
    }
}

uint16_t HttpServer::port() const
{
    beast::error_code ec;
    auto endpoint = m_impl->acceptor.local_endpoint(ec);
    return ec ? 0 : endpoint.port();
}

std::string HttpServer::address() const
{
    beast::error_code ec;
    auto endpoint = m_impl->acceptor.local_endpoint(ec);
    return ec ? std::string() : endpoint.address().to_string();
}

Result<std::unique_ptr<HttpRequest>> HttpServer::receive()
{
    std::unique_lock lock(m_impl->mutex);
    m_impl->ready.wait(lock, [&] { return m_impl->closed || !m_impl->queue.empty(); });
    if (!m_impl->queue.empty()) {
        auto request = std::move(m_impl->queue.front());
        m_impl->queue.pop_front();
        return request;
    }
    return Error("the server is closed");
}

void HttpServer::close()
{
    {
        std::lock_guard lock(m_impl->mutex);
        if (m_impl->closed)
            return;
        m_impl->closed = true;
    }
    m_impl->ready.notify_all();
    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future();
    asio::post(m_impl->io, [impl = m_impl.get(), closed] {
        beast::error_code ec;
        impl->acceptor.close(ec);
        impl->accept_pause.cancel();
        closed->set_value();
    });
    // The port is free once close() returns, so the same port can be bound again at once.
    // (From one of the server's own threads the close happens after the current handler.)
    if (!m_impl->io.get_executor().running_in_this_thread())
        done.wait();
}
