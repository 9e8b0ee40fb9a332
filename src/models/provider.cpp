/*
 * Sends one blocking HTTP request to a model endpoint and turns the answer into a chat reply or a
 * list of model ids. model_chat and model_list_fetch take the same path: check that the key may
 * travel, build the request for the entry's kind, run http_exchange, refuse a status outside 200
 * to 299, then parse the body. The kind "openai" selects one format and every other kind gets the
 * Anthropic one. Failures come back as one sentence in the Result, and each call owns its curl
 * handle, headers and buffer.
 */
#include "models/provider.h"

#include "base/text.h"
#include "platform/curl_lib.h"

#include <fmt/format.h>

namespace {

// An answer is read into memory whole before it is parsed: past this size the transfer is
// stopped, so an endpoint cannot make the program hold what it sends without end.
constexpr size_t ANSWER_LIMIT = 8 * 1024 * 1024;

// What collect gathers during one transfer. `over` lets http_exchange name the size limit as the
// cause, since curl itself reports the stop only as a write error.
struct Sink {
    std::string body;
    bool over { false };
};

// libcurl calls this for each piece of the body, with `to` being the Sink set as
// CURLOPT_WRITEDATA. Returning any number other than the bytes offered makes curl abort.
size_t collect(char* data, size_t size, size_t count, void* to)
{
    auto& sink = *static_cast<Sink*>(to);
    size_t n = size * count;
    // Checked before the append, so the body never grows past the limit: a total of exactly
    // 8388608 bytes still passes, one byte more does not.
    if (sink.body.size() + n > ANSWER_LIMIT) {
        sink.over = true;
        return 0; // stops the transfer
    }
    sink.body.append(data, n);
    return n;
}

std::string reason_phrase(long status)
{
    // Filled once on the first call and only read after that, so requests on several threads can
    // share it.
    static std::map<long, char const*> const phrases = {
        { 100, "Continue" }, { 101, "Switching Protocols" }, { 102, "Processing" }, { 103, "Early Hints" },
        { 200, "OK" }, { 201, "Created" }, { 202, "Accepted" }, { 203, "Non Authoritative Information" },
        { 204, "No Content" }, { 205, "Reset Content" }, { 206, "Partial Content" }, { 207, "Multi-Status" },
        { 208, "Already Reported" }, { 226, "IM Used" }, { 300, "Multiple Choices" }, { 301, "Moved Permanently" },
        { 302, "Found" }, { 303, "See Other" }, { 304, "Not Modified" }, { 305, "Use Proxy" },
        { 307, "Temporary Redirect" }, { 308, "Permanent Redirect" }, { 400, "Bad Request" },
        { 401, "Unauthorized" }, { 402, "Payment Required" }, { 403, "Forbidden" }, { 404, "Not Found" },
        { 405, "Method Not Allowed" }, { 406, "Not Acceptable" }, { 407, "Proxy Authentication Required" },
        { 408, "Request Timeout" }, { 409, "Conflict" }, { 410, "Gone" }, { 411, "Length Required" },
        { 412, "Precondition Failed" }, { 413, "Payload Too Large" }, { 414, "URI Too Long" },
        { 415, "Unsupported Media Type" }, { 416, "Range Not Satisfiable" }, { 417, "Expectation Failed" },
        { 418, "I'm a teapot" }, { 421, "Misdirected Request" }, { 422, "Unprocessable Entity" }, { 423, "Locked" },
        { 424, "Failed Dependency" }, { 426, "Upgrade Required" }, { 428, "Precondition Required" },
        { 429, "Too Many Requests" }, { 431, "Request Header Fields Too Large" },
        { 451, "Unavailable For Legal Reasons" }, { 500, "Internal Server Error" }, { 501, "Not Implemented" },
        { 502, "Bad Gateway" }, { 503, "Service Unavailable" }, { 504, "Gateway Timeout" },
        { 505, "HTTP Version Not Supported" }, { 506, "Variant Also Negotiates" }, { 507, "Insufficient Storage" },
        { 508, "Loop Detected" }, { 510, "Not Extended" }, { 511, "Network Authentication Required" },
    };
    auto it = phrases.find(status);
    return it == phrases.end() ? "<unknown status code>" : it->second;
}

std::string first_chars(std::string const& text, size_t n)
{
    // The cut comes after display_form, so n counts characters of the form that is shown and not
    // of the raw answer.
    return cut_chars(display_form(text), n);
}

// The `message` of an `error` object, or the JSON text of the `error` value.
std::optional<std::string> error_member(Json const& value)
{
    if (!value.is_object())
        return std::nullopt;
    auto it = value.find("error");
    if (it == value.end())
        return std::nullopt;
    if (it->is_object())
        if (auto m = it->find("message"); m != it->end() && m->is_string())
            return m->get<std::string>();
    // Reached when `error` is not an object or has no text `message`. A plain text error therefore
    // keeps its JSON quotation marks.
    return json_compact(*it);
}

// A token count from a usage object. Anything missing, negative, fractional or not a number counts
// as 0, so odd usage data never fails a reply that is otherwise good.
uint64_t count_of(Json const& object, char const* key)
{
    if (!object.is_object())
        return 0;
    auto it = object.find(key);
    if (it == object.end())
        return 0;
    if (it->is_number_unsigned())
        return it->get<uint64_t>();
    if (it->is_number_integer() && it->get<int64_t>() >= 0)
        return static_cast<uint64_t>(it->get<int64_t>());
    return 0;
}

// The headers for either format; a key travels as a bearer token in both. A blank key adds no
// header, which matches key_may_go, where a blank key needs no transport check.
std::vector<std::string> request_headers(Entry const& entry, std::optional<std::string> const& key, bool with_body)
{
    std::vector<std::string> headers;
    if (entry.kind != "openai")
        headers.push_back("anthropic-version: 2023-06-01");
    if (key && !key->empty())
        headers.push_back("authorization: Bearer " + *key);
    if (with_body)
        headers.push_back("content-type: application/json");
    return headers;
}

// A key goes only where the transport keeps it private; checked before anything is sent.
Result<void> key_may_go(Entry const& entry, std::optional<std::string> const& key)
{
    // Must treat a key as present under the same condition as request_headers, or a key could be
    // sent without its check.
    if (key && !key->empty())
        return key_transport_check(entry.address);
    return {};
}

}

Result<HttpAnswer> http_exchange(HttpAsk const& ask)
{
    auto lib = curl_lib();
    if (lib.is_error())
        return Error("The request failed: " + lib.error().sentence());
    auto const* curl_fn = lib.value();
    CURL* curl = curl_fn->easy_init();
    if (!curl)
        return Error("The request failed: the HTTP client could not be made");
    Sink sink;
    // curl writes its detailed message here during the transfer, so the buffer has to live until
    // the handle is cleaned up. Zeroed so that an empty first character means no message was
    // given.
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_slist* headers = nullptr;
    for (auto const& h : ask.headers)
        headers = curl_fn->slist_append(headers, h.c_str());
    curl_fn->easy_setopt(curl, CURLOPT_URL, ask.url.c_str());
    curl_fn->easy_setopt(curl, CURLOPT_USERAGENT, "Brambletide/" BT_VERSION);
    curl_fn->easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // A 3xx status comes back as the answer itself, so the headers, and the key among them, go
    // only to the address that was checked.
    curl_fn->easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_fn->easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
    // Limits the whole exchange, connecting included; the 10 seconds above limit the connecting
    // alone.
    curl_fn->easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(ask.timeout.count()));
    // Keeps curl from using signals for its timeouts, which would be unsafe in a program with
    // several threads.
    curl_fn->easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_fn->easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_fn->easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_fn->easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_fn->easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (ask.method == "POST") {
        curl_fn->easy_setopt(curl, CURLOPT_POST, 1L);
        // curl keeps only the pointer and does not copy the body, so ask.body must stay unchanged
        // until easy_perform returns.
        curl_fn->easy_setopt(curl, CURLOPT_POSTFIELDS, ask.body.c_str());
        // The size is given outright so that curl does not measure the body by looking for a zero
        // byte.
        curl_fn->easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ask.body.size()));
    }
    CURLcode code = curl_fn->easy_perform(curl);
    long status = 0;
    curl_fn->easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_fn->easy_cleanup(curl);
    // Freed only after the handle is gone, because the handle refers to the list without copying
    // it.
    curl_fn->slist_free_all(headers);
    // Looked at before the curl code: the stopped transfer also ends with an error code, and the
    // default case would hide the real reason.
    if (sink.over)
        return Error("The answer was too large (more than 8 MB).");
    switch (code) {
    case CURLE_OK:
        return HttpAnswer { status, std::move(sink.body) };
    case CURLE_OPERATION_TIMEDOUT:
        return Error("No answer in time.");
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
        return Error("Nothing answers at that address. Is the server running?");
    default: {
        // The error buffer usually says more than the fixed text for the code, so it is preferred
        // when curl filled it.
        std::string cause = errbuf[0] ? errbuf : curl_fn->easy_strerror(code);
        return Error(fmt::format("The request failed: {}", cause.empty() ? "no answer" : cause));
    }
    }
}

std::string status_words(long status)
{
    return fmt::format("{} {}", status, reason_phrase(status));
}

// Makes one line for the person out of a failed answer. With status 404 and an error message of
// "model", a line break and "  missing", the result is "404 Not Found: model missing".
std::string status_error_text(long status, std::string const& body)
{
    std::string message;
    auto value = json_parse_bounded(body);
    // The first 200 characters of the body stand in both when it is not JSON, such as a proxy's
    // HTML page, and when it is JSON without an `error`.
    if (auto err = value ? error_member(*value) : std::nullopt)
        message = *err;
    else
        message = first_chars(body, 200);
    // Lines are trimmed and joined by single spaces, with blank ones dropped, before the cut to
    // 300, so layout does not use up the room.
    std::string joined;
    for (auto line : split_lines(message)) {
        auto t = unicode_trim(line);
        if (t.empty())
            continue;
        if (!joined.empty())
            joined += ' ';
        joined += t;
    }
    return fmt::format("{} {}: {}", status, reason_phrase(status), cut_chars(joined, 300));
}

// Takes the ids from the `data` array, a shape both formats share. Elements without a text `id`
// are skipped, and a value of another shape gives an empty list and no error.
std::vector<std::string> model_ids_from_list(Json const& value)
{
    std::vector<std::string> ids;
    if (!value.is_object())
        return ids;
    auto data = value.find("data");
    if (data == value.end() || !data->is_array())
        return ids;
    for (auto const& e : *data) {
        if (!e.is_object())
            continue;
        auto id = e.find("id");
        if (id == e.end() || !id->is_string())
            continue;
        auto text = id->get<std::string>();
        // Only neighbouring repeats are dropped and the endpoint's order is kept: a, a, b, a
        // becomes a, b, a.
        if (!ids.empty() && ids.back() == text)
            continue;
        ids.push_back(std::move(text));
    }
    return ids;
}

Result<ChatReply> model_chat(Entry const& entry, std::string const& model, std::optional<std::string> const& key,
    std::string const& system, std::string const& prompt, uint32_t max_tokens, std::chrono::seconds timeout)
{
    // Has to stay ahead of the request, since after http_exchange the key has already left.
    TRY(key_may_go(entry, key));
    bool openai = entry.kind == "openai";
    Json body = Json::object();
    body["model"] = model;
    body["max_tokens"] = max_tokens;
    Json messages = Json::array();
    // The system text is the first message in the OpenAI format but a member of its own in the
    // Anthropic one, further down. An empty text is left out of both.
    if (openai && !system.empty())
        messages.push_back(Json { { "role", "system" }, { "content", system } });
    messages.push_back(Json { { "role", "user" }, { "content", prompt } });
    body["messages"] = messages;
    if (!openai && !system.empty())
        body["system"] = system;

    auto start = std::chrono::steady_clock::now();
    HttpAsk ask;
    ask.method = "POST";
    // An OpenAI entry's address must already hold any version part such as "/v1", while for the
    // other format it is added here.
    ask.url = entry.address + (openai ? "/chat/completions" : "/v1/messages");
    ask.headers = request_headers(entry, key, true);
    ask.body = json_compact(body);
    ask.timeout = timeout;
    auto answer = TRY(http_exchange(ask));
    if (answer.status < 200 || answer.status > 299)
        return Error(status_error_text(answer.status, answer.body));
    auto value = json_parse_bounded(answer.body);
    if (!value)
        return Error("The answer was not JSON.");
    // Some endpoints report a failure inside an answer with a 2xx status, so the body is checked
    // for an `error` as well.
    if (auto err = error_member(*value))
        return Error(*err);
    ChatReply reply;
    if (!openai) {
        auto content = value->is_object() ? value->find("content") : value->end();
        if (!value->is_object() || content == value->end() || !content->is_array())
            return Error("The reply has no content.");
        std::string text;
        bool first = true;
        for (auto const& block : *content) {
            // Blocks of other types are passed over, and the text blocks are joined by line
            // breaks. If there are none, the reply succeeds with an empty text.
            if (!block.is_object() || json_text(block, "type") != "text")
                continue;
            auto t = block.find("text");
            if (t == block.end() || !t->is_string())
                continue;
            if (!first)
                text += '\n';
            text += t->get<std::string>();
            first = false;
        }
        reply.text = unicode_trim(text);
        Json usage = value->contains("usage") ? (*value)["usage"] : Json();
        // Input read from the cache is reported apart from the rest, so it is added: 200 and 1800
        // give 2000.
        reply.tokens_in = count_of(usage, "input_tokens") + count_of(usage, "cache_read_input_tokens");
        reply.tokens_out = count_of(usage, "output_tokens");
        // `cut` means that the answer ended at the token limit; the OpenAI branch reads the same
        // fact from "length".
        reply.cut = json_text(*value, "stop_reason") == "max_tokens";
    } else {
        auto choices = value->is_object() ? value->find("choices") : value->end();
        if (!value->is_object() || choices == value->end() || !choices->is_array() || choices->empty())
            return Error("The reply has no answer.");
        // Only the first choice is used. One without a `message` object leaves the text empty but
        // still counts as a reply.
        auto const& first = (*choices)[0];
        if (first.is_object())
            if (auto m = first.find("message"); m != first.end() && m->is_object())
                reply.text = unicode_trim(json_text(*m, "content"));
        Json usage = value->contains("usage") ? (*value)["usage"] : Json();
        reply.tokens_in = count_of(usage, "prompt_tokens");
        reply.tokens_out = count_of(usage, "completion_tokens");
        reply.cut = json_text(first, "finish_reason") == "length";
    }
    reply.ms = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    return reply;
}

Result<std::vector<std::string>> model_list_fetch(Entry const& entry, std::optional<std::string> const& key)
{
    TRY(key_may_go(entry, key));
    HttpAsk ask;
    // Follows the same address rule as model_chat: only the Anthropic path gets "/v1" added.
    ask.url = entry.address + (entry.kind == "openai" ? "/models" : "/v1/models");
    ask.headers = request_headers(entry, key, false);
    ask.timeout = std::chrono::seconds(20);
    auto answer = TRY(http_exchange(ask));
    if (answer.status < 200 || answer.status > 299)
        return Error(status_error_text(answer.status, answer.body));
    auto value = json_parse_bounded(answer.body);
    if (!value)
        return Error("The list was not JSON.");
    return model_ids_from_list(*value);
}
