#include "phone/serve.h"

#include "base/applog.h"
#include "base/json.h"
#include "base/threads.h"
#include "net/http_server.h"
#include "phone/gateway.h"
#include "phone/host.h"
#include "phone/phone_text.h"
#include "phone/store.h"

#include <fmt/format.h>

namespace {

constexpr size_t PAIR_BODY_LIMIT = 16 * 1024;

std::string header_text(std::vector<HeaderLine> const& headers, std::string_view name)
{
    for (auto const& h : headers) {
        if (!equal_ascii_nocase(h.name, name))
            continue;
        for (unsigned char c : h.value)
            if (c != '\t' && (c < 32 || c > 126))
                return {};
        return h.value;
    }
    return {};
}

std::string after_scheme(std::string const& text)
{
    auto sep = text.find("://");
    if (sep == std::string::npos)
        return {};
    auto rest = text.substr(sep + 3);
    auto again = rest.find("://");
    return again == std::string::npos ? rest : rest.substr(0, again);
}

void answer(HttpRequest& request, HttpAnswer const& a)
{
    std::vector<HttpHeader> headers;
    for (auto const& [name, value] : a.headers)
        headers.push_back({ name, value });
    request.respond(a.status, headers, a.body);
}

void answer_json(HttpRequest& request, int status, Json const& body, std::vector<HttpHeader> extra = {})
{
    extra.push_back({ "content-type", "application/json" });
    extra.push_back({ "cache-control", "no-store" });
    request.respond(status, extra, json_compact(body));
}

void serve_one(HttpRequest& request, GatewayState& gateway, PhoneHost const& host, uint16_t port)
{
    std::vector<HeaderLine> headers;
    for (auto const& h : request.headers())
        headers.push_back({ h.name, h.value });
    auto const record = phone_store_snapshot(*gateway.store);
    if (!host_name_of(header_text(headers, "host"), port, record.address)) {
        app_log("WARN", "phone: refused a request made for a name that is not this computer's");
        request.respond(421);
        return;
    }
    std::string path = request.url().substr(0, request.url().find_first_of("?#"));
    auto const& method = request.method();

    if (path == "/api/hello" && method == "GET") {
        auto phone = phone_by_key(*gateway.store, headers, now_ms());
        Json body = Json::object();
        body["pc"] = host.pc_name();
        body["version"] = BT_VERSION;
        if (auto const* p = std::get_if<Phone>(&phone)) {
            body["paired"] = true;
            Json who = Json::object();
            who["name"] = p->name;
            who["level"] = phone_level_name(p->level);
            body["phone"] = who;
        } else {
            body["paired"] = false;
            body["phone"] = nullptr;
        }
        answer_json(request, 200, body);
        return;
    }
    if (path == "/api/pair" && method == "POST") {
        if (!origin_check(headers, port, record.address)) {
            request.respond(403);
            return;
        }
        auto json = json_parse_bounded(request.read_body(PAIR_BODY_LIMIT));
        if (!json) {
            request.respond(400);
            return;
        }
        auto outcome = api_pair(*gateway.store, *json, headers, host.pc_name(), now_ms());
        if (outcome.paired)
            host.changed();
        answer(request, outcome.answer);
        return;
    }
    if (path == "/api/leave" && method == "POST") {
        if (!origin_check(headers, port, record.address)) {
            request.respond(403);
            return;
        }
        auto phone = phone_by_key(*gateway.store, headers, now_ms());
        if (auto const* refused = std::get_if<PairError>(&phone)) {
            answer(request, pair_error_response(*refused));
            return;
        }
        phone_store_remove(*gateway.store, std::get<Phone>(phone).id);
        host.changed();
        std::vector<HttpHeader> extra;
        auto cookie = phone_cookie(headers, "", 0);
        if (!cookie.empty())
            extra.push_back({ "set-cookie", cookie });
        answer_json(request, 200, Json::object(), extra);
        return;
    }
    if (method == "GET" && !path.starts_with("/api/") && path != "/ws") {
        auto file = path.size() > 1 ? path.substr(1) : std::string("phone.html");
        if (auto asset = host.asset(file)) {
            request.respond(200, { { "content-type", asset->mime } }, std::move(asset->bytes));
            return;
        }
    }
    request.respond(404);
}

}

bool host_name_of(std::string const& text, uint16_t port, std::string const& address)
{
    auto name = ascii_lower(trim_space(text));
    if (name.empty())
        return false;
    for (auto const* loop : { "127.0.0.1:", "localhost:", "[::1]:" })
        if (name == loop + std::to_string(port))
            return true;
    auto lowered = ascii_lower(address);
    if (lowered.find("://") == std::string::npos)
        return false;
    return after_scheme(lowered) == name;
}

bool origin_check(std::vector<HeaderLine> const& headers, uint16_t port, std::string const& address)
{
    return host_name_of(after_scheme(header_text(headers, "origin")), port, address);
}

Result<void> phone_gateway_serve(std::shared_ptr<HttpServer> server, std::shared_ptr<GatewayState> gateway,
    std::shared_ptr<PhoneHost> host, std::function<void()> ended)
{
    return spawn_named_thread("phone-gateway", [server, gateway, host, ended = std::move(ended)] {
        uint16_t port = server->port();
        while (true) {
            auto next = server->receive();
            if (next.is_error())
                break;
            serve_one(*next.value(), *gateway, *host, port);
        }
        if (ended)
            ended();
    });
}
