/*
 * Serves the session's tools as an MCP server on standard input and output, one JSON message a
 * line, and carries tool calls over HTTP to the address the environment names. browser_mcp_main
 * reads the settings once and answers requests in turn; tool_call builds the request, call_bridge
 * sends it on a connection of its own, and bridge_reply_read takes the reply apart. No state but
 * the settings lasts from one message to the next. A line is answered in full before the next is
 * read, so a slow tool holds up those behind it.
 */
#include "browser/browsermcp.h"

#include "base/json.h"
#include "base/mcp_schema.h"

#include "base/utf8.h"
#include "models/worker_tool_list.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef BT_VERSION
// Stands in when the build does not define a version; it is reported in the answer to initialize.
#define BT_VERSION "0.0.0"
#endif

namespace {

constexpr char const* INSTRUCTIONS = "This is the browser Brambletide shows beside this session's console. The person sees every page you open and every click and keystroke, live, so use it whenever you look at or test a web page (a local dev server, a built site, a page you are asked about). Other browser tools (Playwright, Claude in Chrome and the like) are switched off in Brambletide's sessions, and a headless browser started from a shell is not seen by the person: use these tools. It is this session's own: it starts empty (no sign-ins, no cookies), downloads are blocked, and it closes with the session. Usual flow: browser_open, browser_read (the page's text and numbered elements), browser_click / browser_type with a ref number, browser_screenshot to see it, browser_console for errors. browser_size switches to a phone or tablet width. The model_* and worker_* tools hand work to another model than Claude (a local one, say), when the person switched that on for this session: model_list first.";
// The answer to a tool call when the environment lacks the settings.
constexpr char const* NOT_STARTED = "This browser works in sessions Brambletide starts.";
// The answer when the connection is refused or not made in time.
constexpr char const* NOT_RUNNING = "Brambletide is not running, so this session's browser is not there. Start Brambletide, then restart this session.";

// `address` includes the port, `token` travels in a request header, and `tab` goes into the body
// to name the session.
struct Settings {
    std::string address;
    std::string token;
    std::string tab;
};

// All three variables or nothing. Without them the server still answers initialize and tools/list;
// a tool call then says NOT_STARTED. A variable that is set but empty passes here, and an empty
// address fails later for want of a port.
std::optional<Settings> read_settings()
{
    char const* address = std::getenv("BRAMBLETIDE_BROWSER");
    char const* token = std::getenv("BRAMBLETIDE_BROWSER_TOKEN");
    char const* tab = std::getenv("BRAMBLETIDE_TAB");
    if (!address || !token || !tab || !is_valid_utf8(address) || !is_valid_utf8(token) || !is_valid_utf8(tab))
        return std::nullopt;
    return Settings { address, token, tab };
}

}

// Builds the list afresh on each call. Neither a tool's name nor its arguments are checked against
// it here; tool_call passes on whatever comes, so a new tool also needs its counterpart at the
// other end of the bridge.
McpJson browser_tool_list()
{
    // The element target: click, type and screenshot start from it and set their own
    // properties into it (a property of the same name keeps its place).
    McpJson ref = McpJson::object();
    ref["type"] = McpJson::array({ "integer", "string" });
    ref["description"] = "The element's number from browser_read";
    McpJson target = McpJson::object();
    target["ref"] = ref;
    target["selector"] = mcp_prop("string", "A CSS selector, instead of ref");
    target["text"] = mcp_prop("string", "The words on the element (a button's or link's text, a field's label), instead of ref");

    McpJson tools = McpJson::array();
    McpJson open = McpJson::object();
    open["url"] = mcp_prop("string",
        "http or https address, or a file:/// address of a file inside the session's folder. A site on the internet is opened after the person allowed it for this session (they are asked in Brambletide; pages on this computer need no asking)");
    McpJson action = McpJson::object();
    action["type"] = "string";
    action["enum"] = McpJson::array({ "back", "forward", "reload" });
    action["description"] = "Instead of url";
    open["action"] = action;
    tools.push_back(mcp_tool("browser_open",
        "Open a web address in this session's browser (the person watches it beside the console), or go back, forward or reload. Waits until the page has loaded. localhost:3000 is fine.",
        open));

    McpJson read = McpJson::object();
    read["selector"] = mcp_prop("string", "Read only this part of the page (CSS selector)");
    tools.push_back(mcp_tool("browser_read",
        "The page's text and a numbered list of what can be clicked or typed into. Use the numbers as ref in browser_click and browser_type. Numbers change when the page changes: read again after it does.",
        read));

    McpJson click = target;
    click["x"] = mcp_prop("number");
    click["y"] = mcp_prop("number");
    tools.push_back(mcp_tool("browser_click",
        "Click an element (by ref, selector or its text) or a point (x, y in the page's pixels), as a person would with the mouse.", click));

    McpJson type = target;
    // Replaces the `text` copied from the target: here it is what to type, not the words on the
    // element.
    type["text"] = mcp_prop("string");
    type["clear"] = mcp_prop("boolean", "Replace what is in the field (default true)");
    type["enter"] = mcp_prop("boolean", "Press Enter after typing");
    type["secret"] = mcp_prop("boolean", "Do not repeat the text in the answer (a test password)");
    tools.push_back(mcp_tool("browser_type",
        "Type text into a field (by ref, selector or label; without one, into the field that has the focus). Replaces what is in it unless clear is false.",
        type, McpJson::array({ "text" })));

    McpJson key = McpJson::object();
    key["key"] = mcp_prop("string");
    tools.push_back(mcp_tool("browser_key",
        "Press a key: Enter, Tab, Escape, Backspace, Delete, Space, ArrowUp/Down/Left/Right, PageUp, PageDown, Home, End.", key,
        McpJson::array({ "key" })));

    McpJson shot = target;
    shot["full_page"] = mcp_prop("boolean", "The whole page, not only what fits the window");
    // A relative path is made absolute in tool_call before it leaves this process.
    shot["save_to"] = mcp_prop("string", "A .png path to save it to (relative to the session's folder)");
    tools.push_back(mcp_tool("browser_screenshot",
        "A picture of the page as it looks now (what is visible, the whole page, or one element). Saved as a PNG; save_to puts it at a .png path inside the session's folder (for docs or a bug report).",
        shot));

    McpJson eval = McpJson::object();
    eval["script"] = mcp_prop("string", "An expression, e.g. document.querySelectorAll('li').length");
    tools.push_back(mcp_tool("browser_eval",
        "Run JavaScript in the page and get its result back as JSON (awaits a promise). For checks the other tools cannot do.", eval,
        McpJson::array({ "script" })));

    McpJson console = McpJson::object();
    console["all"] = mcp_prop("boolean", "Every message kept, not only the new ones");
    tools.push_back(mcp_tool("browser_console",
        "The page's console messages, errors, and failed or 4xx/5xx requests since the last time you asked.", console));

    McpJson size = McpJson::object();
    McpJson preset = McpJson::object();
    preset["type"] = "string";
    preset["enum"] = McpJson::array({ "desktop", "tablet", "phone" });
    size["preset"] = preset;
    size["width"] = mcp_prop("integer");
    size["height"] = mcp_prop("integer");
    size["mobile"] = mcp_prop("boolean");
    tools.push_back(mcp_tool("browser_size",
        "Change the page's size: desktop (1280x800), tablet (820x1180, touch) or phone (390x844, touch), or a width and height.", size));

    McpJson wait = McpJson::object();
    wait["text"] = mcp_prop("string");
    wait["selector"] = mcp_prop("string");
    wait["gone"] = mcp_prop("boolean");
    wait["timeout"] = mcp_prop("number", "Seconds, default 10, at most 60");
    wait["ms"] = mcp_prop("integer");
    tools.push_back(mcp_tool("browser_wait",
        "Wait until text or an element appears (or, with gone, disappears), up to timeout seconds; or simply wait ms milliseconds.", wait));

    tools.push_back(mcp_tool("browser_close",
        "Close this session's browser (it also closes by itself with the session, or after 15 idle minutes).", McpJson::object()));

    // These tools take the same road as the browser's own: tool_call makes no difference between
    // them.
    for (auto& t : worker_tool_list())
        tools.push_back(std::move(t));
    return tools;
}

namespace {

// One tool's answer as it came over the bridge. A false `ok` becomes the result's isError, and
// `image` goes into the result unchanged.
struct Outcome {
    bool ok { false };
    std::string text;
    std::optional<std::string> image;
};

// True as soon as poll reports anything, an error or hang-up included; the socket call that
// follows finds out which. An interrupting signal starts the wait again with the full time.
bool wait_fd(int fd, short events, int ms)
{
    pollfd p { fd, events, 0 };
    for (;;) {
        int r = ::poll(&p, 1, ms);
        if (r < 0 && errno == EINTR)
            continue;
        return r > 0;
    }
}

// Makes one POST and waits for the reply. Failures on the way come back as an Outcome with a
// sentence, so the model gets an answer it can read.
Outcome call_bridge(Settings const& s, std::string const& body)
{
    auto failed = [](std::string what) { return Outcome { false, "Brambletide did not answer: " + what, std::nullopt }; };
    // "127.0.0.1:port" or "[v6]:port".
    auto colon = s.address.rfind(':');
    // Splitting at the last colon keeps those of an IPv6 host: "[::1]:8080" gives "[::1]" and
    // "8080".
    if (colon == std::string::npos)
        return failed("the bridge address " + s.address + " has no port");
    std::string host = s.address.substr(0, colon);
    std::string port_text = s.address.substr(colon + 1);
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    long port = std::strtol(port_text.c_str(), &end, 10);
    // A character left over, as in "80x", or a number beyond 65535 is refused, not cut down to
    // fit.
    if (port_text.empty() || *end || errno || port < 0 || port > 65535)
        return failed("the bridge address " + s.address + " has no port");
    sockaddr_storage addr {};
    socklen_t len = 0;
    int family = AF_INET;
    // The brackets mark IPv6 and are taken off, as inet_pton does not accept them. Names are not
    // looked up: "localhost:80" is refused as no IP address.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        family = AF_INET6;
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(static_cast<uint16_t>(port));
        if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6->sin6_addr) != 1)
            return failed("the bridge address " + s.address + " is not an IP address");
        len = sizeof *a6;
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
        a4->sin_family = AF_INET;
        a4->sin_port = htons(static_cast<uint16_t>(port));
        if (::inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1)
            return failed("the bridge address " + s.address + " is not an IP address");
        len = sizeof *a4;
    }
    // Non-blocking, so that connecting, sending and receiving all wait in wait_fd with a time
    // limit.
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return failed(std::strerror(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer { fd };
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        // EINPROGRESS is the normal course for a non-blocking connect; other errors are final.
        if (errno != EINPROGRESS)
            return errno == ECONNREFUSED ? Outcome { false, NOT_RUNNING, std::nullopt } : failed(std::strerror(errno));
        // No connection within two seconds counts as the program not running.
        if (!wait_fd(fd, POLLOUT, 2000))
            return { false, NOT_RUNNING, std::nullopt };
        // Writable means the attempt has ended, not that it worked; SO_ERROR tells which.
        int err = 0;
        socklen_t el = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
        if (err)
            return err == ECONNREFUSED ? Outcome { false, NOT_RUNNING, std::nullopt } : failed(std::strerror(err));
    }
    // "Connection: close" matters below: the reply is read until the other side closes.
    // Content-Length counts bytes, as body.size() does.
    std::string request = "POST /call HTTP/1.1\r\nHost: " + s.address + "\r\nContent-Type: application/json\r\nX-Brambletide-Browser: "
        + s.token + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    std::string_view left = request;
    while (!left.empty()) {
        // The limit holds for each wait, not for the whole request.
        if (!wait_fd(fd, POLLOUT, 180000))
            return failed("the request could not be sent");
        // Without MSG_NOSIGNAL, a peer that has closed would end this process through SIGPIPE; now
        // it gives an error to report. A partial send shortens `left`, and the loop sends the
        // rest.
        ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n < 0)
            return failed(std::strerror(errno));
        left.remove_prefix(static_cast<size_t>(n));
    }
    std::string received;
    char chunk[65536];
    for (;;) {
        // Begins anew with each chunk, so it limits silence and not the length of the reply.
        if (!wait_fd(fd, POLLIN, 180000))
            return failed("no answer within 180 s");
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n < 0)
            return failed(std::strerror(errno));
        // The other side has closed: the reply is complete, or cut off, which the JSON parsing
        // then shows.
        if (n == 0)
            break;
        received.append(chunk, static_cast<size_t>(n));
    }
    auto reply = bridge_reply_read(received);
    if (!(reply.head.starts_with("HTTP/1.1 200") || reply.head.starts_with("HTTP/1.0 200"))) {
        auto line = reply.head.substr(0, reply.head.find('\n'));
        // Takes the carriage return off the status line, so that the sentence ends in, say,
        // "HTTP/1.1 403 Forbidden".
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        return failed(line);
    }
    auto read = json_parse_bounded(reply.body);
    if (!read)
        return failed("its answer was not JSON");
    McpJson parsed = std::move(*read);
    Outcome out;
    // Only the JSON value true counts; 1 or "true" is a failure, and so is a missing `ok`.
    out.ok = parsed.is_object() && parsed.value("ok", McpJson()) == McpJson(true);
    out.text = parsed.is_object() && parsed.value("text", McpJson()).is_string() ? parsed["text"].get<std::string>() : "";
    if (parsed.is_object() && parsed.value("image", McpJson()).is_string())
        out.image = parsed["image"].get<std::string>();
    return out;
}

// A failed tool is still a normal result, with isError set, and not a JSON-RPC error. A missing
// name or arguments become "" and an empty object and are sent on.
McpJson tool_call(std::optional<Settings> const& settings, McpJson const& params)
{
    std::string name = params.is_object() && params.value("name", McpJson()).is_string() ? params["name"].get<std::string>() : "";
    McpJson args = params.is_object() && params.value("arguments", McpJson()).is_object() ? params["arguments"] : McpJson::object();
    if (args.contains("save_to") && args["save_to"].is_string()) {
        auto v = args["save_to"].get<std::string>();
        char cwd[PATH_MAX];
        // The program at the other end has a working folder of its own, so the path is completed
        // with this one's: from /home/p/site, "shots/a.png" becomes /home/p/site/shots/a.png. If
        // getcwd fails, the path goes out as given.
        if ((v.empty() || v.front() != '/') && ::getcwd(cwd, sizeof cwd))
            args["save_to"] = std::string(cwd) + "/" + v;
    }
    Outcome outcome;
    if (!settings) {
        outcome = { false, NOT_STARTED, std::nullopt };
    } else {
        McpJson body = McpJson::object();
        body["tab"] = settings->tab;
        body["tool"] = name;
        body["args"] = args;
        // The working folder added above may hold bytes that are not UTF-8; `replace` swaps them
        // for a substitute character where dump would otherwise throw.
        outcome = call_bridge(*settings, body.dump(-1, ' ', false, McpJson::error_handler_t::replace));
    }
    McpJson content = McpJson::array();
    content.push_back({ { "type", "text" }, { "text", outcome.text } });
    if (outcome.image)
        content.push_back({ { "type", "image" }, { "data", *outcome.image }, { "mimeType", "image/png" } });
    McpJson result = McpJson::object();
    result["content"] = content;
    result["isError"] = !outcome.ok;
    return result;
}

}

// Never reports a failure: without an empty line all is head and the body is empty, and a broken
// chunk ends the body where it stands. The caller notices by status or JSON.
BridgeReply bridge_reply_read(std::string_view received)
{
    BridgeReply out;
    auto split = received.find("\r\n\r\n");
    std::string_view head = split == std::string_view::npos ? received : received.substr(0, split);
    std::string_view raw = split == std::string_view::npos ? std::string_view() : received.substr(split + 4);
    // The head may be quoted in an answer, so invalid bytes become U+FFFD. The body stays raw,
    // because chunk sizes count its original bytes.
    for (size_t i = 0; i < head.size();) {
        auto step = utf8_decode_at(head, i);
        if (step.valid)
            out.head.append(head.substr(i, step.len));
        else
            out.head += "\xEF\xBF\xBD";
        i += step.len;
    }
    bool chunked = false;
    size_t start = 0;
    // `<=` lets a head that ends in a line break have one last empty line, which ends the loop.
    while (start <= out.head.size()) {
        auto nl = out.head.find('\n', start);
        std::string line = out.head.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        // Header names ignore case, so the line is lowered, ASCII letters alone, before it is
        // compared.
        for (auto& c : line)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        // The first such header decides; later ones are not read.
        if (line.starts_with("transfer-encoding:")) {
            chunked = line.find("chunked") != std::string::npos;
            break;
        }
        if (nl == std::string::npos)
            break;
        start = nl + 1;
    }
    if (!chunked) {
        out.body = std::string(raw);
        return out;
    }
    // Undoes the chunking. For "5\r\nhello\r\n0\r\n\r\n" the size line is "5", "hello" is
    // appended, seven bytes go (five and the line end), and the size 0 ends the loop.
    while (raw.size() > 1) {
        auto crlf = raw.find("\r\n");
        if (crlf == std::string_view::npos)
            break;
        std::string size_line(raw.substr(0, crlf));
        if (!is_valid_utf8(size_line))
            break;
        // Drops a chunk extension: "1a;x=y" leaves "1a", which is 26.
        size_line = size_line.substr(0, size_line.find(';'));
        auto b = size_line.find_first_not_of(" \t\r\n");
        auto e = size_line.find_last_not_of(" \t\r\n");
        size_line = b == std::string::npos ? "" : size_line.substr(b, e - b + 1);
        if (!size_line.empty() && size_line.front() == '+')
            size_line.erase(0, 1);
        // Sixteen hex digits are the most that fit 64 bits, so strtoull cannot overflow; the digit
        // test keeps out a minus sign and "0x".
        if (size_line.empty() || size_line.size() > 16 || size_line.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            break;
        unsigned long long size = std::strtoull(size_line.c_str(), nullptr, 16);
        if (size == 0)
            break;
        raw.remove_prefix(crlf + 2);
        // The reply ended inside this chunk; what did arrive is kept.
        if (raw.size() < size) {
            out.body.append(raw);
            break;
        }
        out.body.append(raw.substr(0, size));
        // Skips the data and its line end. `size` is at most raw.size() here, so adding 2 does not
        // wrap, and min covers a missing line end.
        raw.remove_prefix(std::min<size_t>(raw.size(), size + 2));
    }
    return out;
}

// Runs until the input ends, a line is not UTF-8, or the output fails.
void browser_mcp_main()
{
    auto const settings = read_settings();
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!is_valid_utf8(line))
            break;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.find_first_not_of(" \t\r\n") == std::string::npos)
            continue;
        // A line nested past the limit is refused like any line that is not JSON: its id would
        // be copied into the answer, and copying recurses once a level.
        auto read = json_parse_bounded(line);
        // A message without an id is a notification, to which JSON-RPC allows no answer. Lines
        // that do not parse, or are no object, are passed over in silence as well.
        if (!read || !read->is_object() || !read->contains("id"))
            continue;
        McpJson message = std::move(*read);
        McpJson answer = McpJson::object();
        answer["jsonrpc"] = "2.0";
        // Returned just as it came, number or text, since the client matches answers by it.
        answer["id"] = message["id"];
        auto const& method = message.value("method", McpJson());
        // A method that is not a string becomes "" and ends as an unknown method.
        std::string name = method.is_string() ? method.get<std::string>() : "";
        McpJson const params = message.value("params", McpJson());
        if (name == "initialize") {
            McpJson result = McpJson::object();
            // Repeats the client's protocol version if it named one, whatever it is; the fixed one
            // is for a client that names none.
            result["protocolVersion"] = params.is_object() && params.value("protocolVersion", McpJson()).is_string()
                ? params["protocolVersion"].get<std::string>()
                : std::string("2025-06-18");
            result["capabilities"] = { { "tools", McpJson::object() } };
            result["serverInfo"] = { { "name", "brambletide" }, { "version", BT_VERSION } };
            result["instructions"] = INSTRUCTIONS;
            answer["result"] = result;
        } else if (name == "tools/list") {
            answer["result"] = { { "tools", browser_tool_list() } };
        } else if (name == "tools/call") {
            answer["result"] = tool_call(settings, params);
        } else if (name == "ping") {
            answer["result"] = McpJson::object();
        } else {
            // -32601 is JSON-RPC's code for a method that was not found.
            answer["error"] = { { "code", -32601 }, { "message", "unknown method " + name } };
        }
        // Without an indent, dump writes no line breaks and escapes those inside strings, so one
        // answer stays one line. The flush is needed because output to a pipe is buffered while
        // the client waits for it.
        std::cout << answer.dump(-1, ' ', false, McpJson::error_handler_t::replace) << '\n' << std::flush;
        // Nobody can read the answers any more, so there is no point in taking further requests.
        if (!std::cout)
            break;
    }
}
