/*
 * Decides which requests may reach the phone gateway and answers those that do.
 * phone_gateway_screen judges a request by its head and returns a status, or 0 to let it on;
 * serve_one then routes by path, on the thread that phone_gateway_serve starts, without repeating
 * those checks. Both take the path from path_of, so a route's checks and its handler must change
 * together. Both also work from the phone store in GatewayState: the screen reads the stored
 * address there, and the handlers look phones up by the key in the request's headers.
 */
#include "phone/serve.h"

#include "base/applog.h"
#include "base/limited_log.h"
#include "base/json.h"
#include "base/threads.h"
#include "net/http_server.h"
#include "phone/gateway.h"
#include "phone/host.h"
#include "phone/phone_text.h"
#include "phone/socket.h"
#include "phone/store.h"

#include <arpa/inet.h>
#include <chrono>
#include <thread>
#include <fmt/format.h>

namespace {

// 16384 bytes, passed to read_body for pairing, the one route here whose body is read.
constexpr size_t PAIR_BODY_LIMIT = 16 * 1024;

// The first header of that name decides, whatever its case. If its value holds a byte outside tab
// and printable ASCII the result is empty, the same as for a missing header, and later duplicates
// are not tried.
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

// Takes the extra headers by value, so the two fixed ones are appended to a copy. no-store keeps
// pairing state out of caches.
void answer_json(HttpRequest& request, int status, Json const& body, std::vector<HttpHeader> extra = {})
{
    extra.push_back({ "content-type", "application/json" });
    extra.push_back({ "cache-control", "no-store" });
    request.respond(status, extra, json_compact(body));
}

std::string header_lower(std::vector<HeaderLine> const& headers, std::string_view name)
{
    return ascii_lower(header_text(headers, name));
}

// The list must already be in lower case, as header_lower leaves it, because the pieces are
// compared exactly: "keep-alive, Upgrade" is lowered, split and trimmed, and then matches
// "upgrade".
bool has_token(std::string const& list, std::string_view token)
{
    for (auto piece : split_on(list, ','))
        if (trim(piece) == token)
            return true;
    return false;
}

// Looser than header_text, since bytes above 127 pass. Control characters other than tab are
// refused because a line break would end the header early.
bool valid_header_value(std::string_view value)
{
    for (unsigned char c : value)
        if ((c < 32 && c != '\t') || c == 127)
            return false;
    return true;
}

std::vector<HeaderLine> header_lines(std::vector<HttpHeader> const& headers)
{
    std::vector<HeaderLine> out;
    out.reserve(headers.size());
    for (auto const& h : headers)
        out.push_back({ h.name, h.value });
    return out;
}

// The path as sent, without its query; never percent-decoded.
std::string path_of(std::string const& url)
{
    return url.substr(0, url.find_first_of("?#"));
}

// Answers ok and sends the emptied cookie even when the key matches no phone, so leaving twice
// gives the same reply.
void api_leave(HttpRequest& request, std::vector<HeaderLine> const& headers, GatewayState& gateway, PhoneHost const& host)
{
    auto phone = phone_by_key(gateway.store(), headers, now_ms());
    if (auto const* p = std::get_if<Phone>(&phone)) {
        // The record goes before the notice is sent: a socket that lagged and lost the notice
        // looks the phone up in the store, and must find it gone to end itself.
        phone_store_remove(gateway.store(), p->id);
        phone_notice(gateway, p->id, "removed");
        app_log("INFO", fmt::format("phone: \"{}\" disconnected itself", p->name));
        host.changed();
    }
    std::vector<HttpHeader> extra;
    extra.push_back({ "set-cookie", phone_cookie(headers, "", 0) });
    answer_json(request, 200, Json { { "ok", true } }, extra);
}

void socket_upgrade(HttpRequest& request, std::vector<HeaderLine> const& headers, std::shared_ptr<GatewayState> const& gateway,
    std::shared_ptr<PhoneHost> const& host)
{
    if (!request.is_websocket_upgrade()) {
        request.respond(426);
        return;
    }
    auto phone = phone_by_key(gateway->store(), headers, now_ms());
    if (auto const* refused = std::get_if<PairError>(&phone)) {
        answer(request, pair_error_response(*refused));
        return;
    }
    auto found = std::get<Phone>(std::move(phone));
    // Has to come before the start, which moves the phone into the socket.
    phone_tail_learn(gateway->store(), headers, found);
    phone_socket_start(request, gateway, host, std::move(found));
}

void page_files(HttpRequest& request, std::string const& path, PhoneHost const& host)
{
    // Leading slashes are dropped, so "/" and "//" both leave nothing and become the start page,
    // while "//assets/x" becomes "assets/x".
    size_t start = path.find_first_not_of('/');
    std::string rest = start == std::string::npos ? std::string() : path.substr(start);
    if (rest.empty())
        rest = "phone.html";
    // Two dots in a row are refused anywhere in the name, even inside "a..b", as is a backslash,
    // so neither reaches the asset lookup.
    if (rest.find("..") != std::string::npos || rest.find('\\') != std::string::npos) {
        request.respond(404);
        return;
    }
    auto file = host.asset(rest);
    if (!file) {
        request.respond(404);
        return;
    }
    std::vector<HttpHeader> headers;
    headers.push_back({ "content-type", valid_header_value(file->mime) ? file->mime : "application/octet-stream" });
    // Files under assets/ may be kept for 31536000 seconds, which is 365 days, without asking
    // again, so changed content there needs a new name. Other files are checked with the computer
    // before reuse.
    headers.push_back({ "cache-control", rest.starts_with("assets/") ? "public, max-age=31536000, immutable" : "no-cache" });
    headers.push_back({ "x-content-type-options", "nosniff" });
    headers.push_back({ "referrer-policy", "no-referrer" });
    // Compares only the first nine characters, so "text/html; charset=utf-8" gets the policy too.
    if (file->mime.size() > 8 && file->mime.compare(0, 9, "text/html") == 0)
        headers.push_back({ "content-security-policy",
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'; "
            "base-uri 'none'; form-action 'none'" });
    request.respond(200, headers, std::move(file->bytes));
}

// Host, Origin, the methods and the socket's handshake were checked by the screen, from the
// head alone (phone_gateway_screen).
void serve_one(HttpRequest& request, std::shared_ptr<GatewayState> const& gateway_ptr, std::shared_ptr<PhoneHost> const& host_ptr)
{
    auto& gateway = *gateway_ptr;
    auto const& host = *host_ptr;
    auto headers = header_lines(request.headers());
    auto path = path_of(request.url());

    // An unknown key is no error here: the page gets 200 with paired false and a null phone.
    if (path == "/api/hello") {
        auto phone = phone_by_key(gateway.store(), headers, now_ms());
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
    if (path == "/api/pair") {
        auto json = json_parse_bounded(request.read_body(PAIR_BODY_LIMIT));
        if (!json) {
            request.respond(400);
            return;
        }
        auto outcome = api_pair(gateway.store(), *json, headers, host.pc_name(), now_ms());
        // Only a pairing that succeeded changes what the host shows; a refused one is just
        // answered.
        if (outcome.paired)
            host.changed();
        answer(request, outcome.answer);
        return;
    }
    if (path == "/api/leave")
        return api_leave(request, headers, gateway, host);
    if (path == "/ws")
        return socket_upgrade(request, headers, gateway_ptr, host_ptr);
    page_files(request, path, host);
}

}

int phone_gateway_screen(HttpHead const& head, GatewayState& gateway, uint16_t port)
{
    auto headers = header_lines(head.headers);
    auto const address = phone_store_snapshot(gateway.store()).address;
    // Comes before any routing, so page files are covered as well as the four routes.
    if (!host_name_of(header_text(headers, "host"), port, address)) {
        static LimitedLogLine line("WARN", "phone: refused a request made for a name that is not this computer's");
        line.note();
        return 421;
    }
    auto path = path_of(head.url);
    auto const& method = head.method;
    if (path == "/api/hello")
        return method == "GET" ? 0 : 405;
    if (path == "/api/pair" || path == "/api/leave") {
        if (method != "POST")
            return 405;
        // Only the requests that change something, and the socket below, need a matching Origin;
        // the greeting does without.
        return origin_check(headers, port, address) ? 0 : 403;
    }
    if (path == "/ws") {
        if (method != "GET")
            return 405;
        // Connection and Upgrade are matched as lowered token lists, while the version must be
        // exactly "13" and the key merely present. This precedes the Origin check, so a request
        // failing both gets 400.
        bool handshake = has_token(header_lower(headers, "connection"), "upgrade") && has_token(header_lower(headers, "upgrade"), "websocket")
            && header_text(headers, "sec-websocket-version") == "13" && !header_text(headers, "sec-websocket-key").empty();
        if (!handshake)
            return 400;
        if (!origin_check(headers, port, address)) {
            static LimitedLogLine line("WARN", "phone: refused a socket that did not come from the phone app's page");
            line.note();
            return 403;
        }
    }
    return 0;
}

bool phone_gateway_known(HttpHead const& head, GatewayState& gateway)
{
    return phone_key_known(gateway.store(), header_lines(head.headers));
}

// A loopback name needs the gateway's port: with port 8080 "LOCALHOST:8080" passes and "localhost"
// does not. The stored address must carry a scheme, and all that follows it is compared, so a port
// or trailing slash there would have to be in the text too.
bool host_name_of(std::string const& text, uint16_t port, std::string const& address)
{
    auto name = ascii_lower(unicode_trim(text));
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

// A missing Origin, or the "null" a browser may send, has no "://" and is refused. The scheme
// itself is not compared.
bool origin_check(std::vector<HeaderLine> const& headers, uint16_t port, std::string const& address)
{
    return host_name_of(after_scheme(header_text(headers, "origin")), port, address);
}

Result<void> phone_gateway_serve(std::shared_ptr<HttpServer> server, std::shared_ptr<GatewayState> gateway,
    std::shared_ptr<PhoneHost> host, std::function<void()> ended)
{
    // The thread holds its own shared pointers to the server, gateway and host, so they last until
    // it has finished.
    return spawn_named_thread("phone-gateway", [server, gateway, host, ended = std::move(ended)] {
        while (true) {
            auto next = server->receive();
            // An error from receive is the only way out of this loop; requests that fail are
            // answered inside serve_one.
            if (next.is_error())
                break;
            serve_one(*next.value(), gateway, host);
        }
        // Stopped: every phone socket hears "off"; a lagging one sees the moved count.
        gateway->stopped();
        // With no phone named, the notice is meant for all of them; PhoneSocket passes the word on
        // as "bye" and closes.
        phone_notice(*gateway, std::nullopt, "off");
        // The sockets live on this server's connections: give them a moment to say "off" and
        // end before the server goes.
        for (int i = 0; i < 100; ++i) {
            // At most 100 rounds of 20 ms, about two seconds; after that the shutdown goes on even
            // if a socket is left.
            if (gateway->no_sockets())
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (ended)
            ended();
    });
}

void phone_tail_learn(PhoneStore& store, std::vector<HeaderLine> const& headers, Phone const& phone)
{
    // Tailscale Serve appends the address it saw to whatever the client sent: only the last
    // entry is its own.
    auto list = header_text(headers, "x-forwarded-for");
    auto comma = list.rfind(',');
    // "a, b" gives "b"; a list without a comma is taken whole.
    auto item = unicode_trim(comma == std::string::npos ? list : list.substr(comma + 1));
    std::string kept;
    unsigned char v4[4];
    unsigned char v6[16];
    char printed[INET6_ADDRSTRLEN] = {};
    if (::inet_pton(AF_INET, item.c_str(), v4) == 1) {
        // Tailscale's IPv4 range: a second byte of 64 to 127 after 100, so 100.127 passes and
        // 100.128 does not. The address is printed back from its bytes, so it is stored in one
        // spelling.
        if (v4[0] == 100 && v4[1] >= 64 && v4[1] <= 127 && ::inet_ntop(AF_INET, v4, printed, sizeof printed))
            kept = printed;
    } else if (::inet_pton(AF_INET6, item.c_str(), v6) == 1) {
        // The first six bytes are the prefix of Tailscale's IPv6 range. An address outside both
        // ranges leaves kept empty and nothing is learned.
        if (v6[0] == 0xfd && v6[1] == 0x7a && v6[2] == 0x11 && v6[3] == 0x5c && v6[4] == 0xa1 && v6[5] == 0xe0
            && ::inet_ntop(AF_INET6, v6, printed, sizeof printed))
            kept = printed;
    }
    // Spares a store write on reconnects from an unchanged address.
    if (kept.empty() || phone.tail_ip == kept)
        return;
    // Searches by id again, since the phone passed in is a copy and its record may have been
    // removed since; in that case the callback returns false.
    bool stored = phone_store_update(store, [&](PhoneRecord& record) {
        for (auto& p : record.phones) {
            if (p.id == phone.id) {
                p.tail_ip = kept;
                return true;
            }
        }
        return false;
    });
    if (stored)
        app_log("INFO", fmt::format("phone: \"{}\" is known on Tailscale now: its notifications stop while it is off it", phone.name));
}
