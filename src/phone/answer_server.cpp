#include "phone/answer_server.h"

#include "base/applog.h"
#include "base/random.h"
#include "base/runtime.h"
#include "base/text.h"
#include "base/threads.h"
#include "claude/hookevent.h"
#include "net/http_server.h"
#include "phone/gateway.h"
#include "phone/store.h"

#include <openssl/crypto.h>

namespace {

constexpr std::string_view ASK_PREFIX = "/ask/";

// Names match without regard to case and the first match wins. A missing header and an empty one
// both come back as the empty text.
std::string header_value(std::vector<HttpHeader> const& headers, std::string_view name)
{
    for (auto const& h : headers)
        if (ascii_iequal(h.name, name))
            return h.value;
    return {};
}

std::string path_of(std::string const& url)
{
    // Without "?" or "#" the search gives npos and `substr` keeps the whole text; "/ask/ab?x=1"
    // becomes "/ask/ab".
    return url.substr(0, url.find_first_of("?#"));
}

// The path must already start with `ASK_PREFIX`, as `substr` throws when the path is shorter than
// that. The lengths are compared first because CRYPTO_memcmp reads the same number of bytes from
// both sides.
bool token_matches(std::string const& path, std::string const& token)
{
    auto given = std::string_view(path).substr(ASK_PREFIX.size());
    return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

// The screen sees each head before its body: the token is compared (in constant time) before
// a byte of the body is read or parsed.
int screen_head(HttpHead const& head, std::string const& token)
{
    auto path = path_of(head.url);
    // Just one segment may follow the prefix: in "/ask/a/b" the search from index 5 finds the
    // second slash, so the result is 404.
    if (!path.starts_with(ASK_PREFIX) || path.find('/', ASK_PREFIX.size()) != std::string::npos)
        return 404;
    if (head.method != "POST")
        return 405;
    if (!token_matches(path, token))
        return 403;
    return 0;
}

// One waiting request: answered once, by its ask's reply, its time limit or an error.
struct Waiter {
    // Guards the fields that `finish` and `ask_hook` share. An `ask_id` or `timer` of 0 means none
    // is set yet; the store's ids start at 1.
    std::mutex mutex;
    std::unique_ptr<HttpRequest> request;
    uint64_t ask_id { 0 };
    uint64_t timer { 0 };
    bool done { false };
    // Weak, because the store reached through the gateway holds the ask, whose reply holds this
    // waiter; a strong pointer would add a link back.
    std::weak_ptr<GatewayState> gateway;

    // Everything needed is taken out under the lock and used after it. Removing the ask destroys
    // its unsent reply, which calls `finish` again on the same thread: that call must be able to
    // lock the mutex, and it then returns because `done` is set.
    void finish(std::optional<Json> value)
    {
        std::unique_ptr<HttpRequest> taken;
        uint64_t id = 0;
        uint64_t timer_id = 0;
        {
            std::lock_guard lock(mutex);
            if (done)
                return;
            done = true;
            taken = std::move(request);
            id = ask_id;
            timer_id = timer;
        }
        if (timer_id)
            Runtime::instance().cancel(timer_id);
        // `remove` is true just when the ask was still pending, as after a timeout. When an answer
        // or a hook event took it out first, announcing the change is left to that caller.
        if (auto held = gateway.lock(); held && id && held->asks().remove(id))
            phone_asks_changed(*held);
        if (taken)
            taken->respond(200, { { "content-type", "application/json" } }, json_compact(value ? *value : Json::object()));
    }
};

// Every early return answers the request itself. Past those, ownership moves into the waiter and
// the function returns while the request still waits.
void ask_hook(std::unique_ptr<HttpRequest> request, std::shared_ptr<GatewayState> const& gateway, std::chrono::milliseconds limit)
{
    auto type = ascii_lower(header_value(request->headers(), "content-type"));
    if (!type.starts_with("application/json")) {
        request->respond(415);
        return;
    }
    auto body = json_parse_bounded(request->read_body(SIZE_MAX));
    if (!body) {
        request->respond(400);
        return;
    }
    auto answer_now = [&](Json const& value) {
        request->respond(200, { { "content-type", "application/json" } }, json_compact(value));
    };
    std::string session;
    auto tab = header_value(request->headers(), "x-brambletide-tab");
    // The tab header names the session unless it is empty, starts with "$" or has a character
    // outside printable ASCII and tab; then the body's `session_id` serves.
    bool tab_ok = !tab.empty() && tab[0] != '$';
    for (unsigned char c : tab)
        if (c != '\t' && (c < 32 || c > 126))
            tab_ok = false;
    if (tab_ok)
        session = tab;
    else
        session = json_text(*body, "session_id");
    if (json_text(*body, "hook_event_name") != "PermissionRequest")
        return answer_now(Json::object());
    auto tool = json_text(*body, "tool_name");
    if (!ask_wanted(*gateway, session, tool))
        return answer_now(Json::object());

    auto waiter = std::make_shared<Waiter>();
    waiter->request = std::move(request);
    waiter->gateway = gateway;
    AskReply reply([waiter](std::optional<Json> value) { waiter->finish(std::move(value)); });
    // Called without the waiter's lock, since a full store drops the reply, and that runs `finish`
    // on this thread.
    auto id = gateway->asks().build(session, *body, std::move(reply));
    if (!id)
        return; // the reply went unsent: answered {} already
    {
        std::lock_guard lock(waiter->mutex);
        waiter->ask_id = *id;
        // The ask may have been answered between `build` and this lock; then neither timer nor
        // handler is set. Otherwise `finish` cannot get in before the timer's id is stored, so it
        // can cancel it.
        if (!waiter->done) {
            waiter->timer = Runtime::instance().after(limit, [weak = std::weak_ptr<Waiter>(waiter)] {
                if (auto w = weak.lock())
                    w->finish(std::nullopt);
            });
            // Claude Code gives up on a request when the person answers in the console or
            // the session ends: the ask goes at once, so no phone answers a question gone.
            waiter->request->when_gone([weak = std::weak_ptr<Waiter>(waiter)] {
                if (auto w = weak.lock())
                    w->finish(std::nullopt);
            });
        }
    }
    phone_asks_changed(*gateway);
}

class GatewayHookAsks final : public HookAsks {
public:
    explicit GatewayHookAsks(std::shared_ptr<GatewayState> gateway)
        : m_gateway(std::move(gateway))
    {
    }
    void hook_event(std::string const& tab, std::string const& event_name, std::string const& tool_name,
        std::string const& tool_use_id) override
    {
        if (m_gateway->asks().hook_event(tab, event_name, tool_name, tool_use_id))
            phone_asks_changed(*m_gateway);
    }

private:
    std::shared_ptr<GatewayState> m_gateway;
};

}

// One connected phone at level Reply or above is enough, whatever the session or tool. Without
// one, a watched session qualifies, except for the two tools that need a question or plan
// answered.
bool ask_wanted(GatewayState& gateway, std::string const& session, std::string const& tool)
{
    for (auto const& id : phone_connected_ids(gateway)) {
        auto phone = phone_find(gateway.store(), id);
        if (phone && phone->level >= PhoneLevel::Reply)
            return true;
    }
    if (tool == "AskUserQuestion" || tool == "ExitPlanMode")
        return false;
    return gateway.asks().watched(session);
}

Result<AnswerServer> ask_server_start(std::shared_ptr<GatewayState> gateway, std::chrono::milliseconds wait_limit)
{
    auto token = uuid4_hex();
    HttpServer::Options options;
    options.body_limit = 16 * 1024 * 1024;
    // Claude Code holds one connection per waiting request; at most 32 asks wait, and every
    // other request is answered at once.
    options.max_connections = 256;
    // This is 90 seconds more than the default wait of 570; keep the two in step when changing
    // either.
    options.idle_seconds = 660;
    options.screen = [token](HttpHead const& head) { return screen_head(head, token); };
    auto bound = HttpServer::bind("127.0.0.1", 0, options);
    if (bound.is_error()) {
        app_log("WARN", "phone: the hook for answers is not listening: " + bound.error().sentence());
        return bound.release_error();
    }
    std::shared_ptr<HttpServer> server(bound.release_value());
    auto port = server->port();
    // The thread shares ownership of the server and the gateway, so both live until `receive`
    // gives an error and the loop ends.
    auto started = spawn_named_thread("phone-answers", [server, gateway, wait_limit] {
        while (true) {
            auto next = server->receive();
            if (next.is_error())
                break;
            ask_hook(next.release_value(), gateway, wait_limit);
        }
    });
    if (started.is_error()) {
        app_log("WARN", "phone: the hook for answers is not listening: " + started.error().sentence());
        return started.release_error();
    }
    return AnswerServer { server, token, "http://127.0.0.1:" + std::to_string(port) + "/ask/" + token };
}

std::shared_ptr<HookAsks> phone_hook_asks(std::shared_ptr<GatewayState> gateway)
{
    return std::make_shared<GatewayHookAsks>(std::move(gateway));
}
