/*
 * Keeps the model entries in models.json and derives from them a page row, a sentence on where an
 * address leads, and the environment for a Claude Code child. Stored records and submitted values
 * pass through the same strict JSON reader, and a file that fails it is set aside before a new one
 * takes its place. Saving normalises an entry, settles its id, address and key, then writes the
 * whole list; the editing functions share one mutex from the read to the write. For a child,
 * model_entry_open yields the opened key, and model_env checks it against the address before
 * placing it among the secret variables.
 */
#include "models/models.h"

#include "base/applog.h"
#include "base/files.h"
#include "base/json_depth.h"
#include "base/text.h"
#include "jobs/secrets.h"
#include "platform/curl_lib.h"

#include <arpa/inet.h>
#include <chrono>
#include <cmath>
#include <fmt/format.h>
#include <mutex>
#include <set>

namespace fs = std::filesystem;

namespace {

// Held in local_run_update, models_save and models_remove from reading models.json until it is
// written again, so that two edits at once cannot lose one another's change. It is not recursive:
// nothing that takes it may be called while it is held.
std::mutex g_models_lock;

constexpr char const* GONE_SENTENCE = "That model entry is not there any more.";

// --- Unicode scalar values of valid UTF-8 ---


std::string code_points_text(std::vector<uint32_t> const& cps, size_t from = 0, size_t to = SIZE_MAX)
{
    // Both bounds count code points, not bytes, so a cut such as the 60 of an entry's name cannot
    // split a UTF-8 sequence. `to` may lie past the end.
    std::string out;
    for (size_t i = from; i < cps.size() && i < to; ++i)
        utf8_append(out, cps[i]);
    return out;
}

// The C0 controls, DEL (0x7F) and the C1 controls up to 0x9F. The C1 range matters because these
// are code points, not bytes.
bool is_control(uint32_t cp)
{
    return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
}

// --- the strict reader of the file's records ---

// Reasons name the member, for the argument sentence of a page's entry.
Result<std::string> read_text(Json const& object, char const* key, std::string fallback)
{
    // Only a missing member takes the fallback. An explicit null is an error here, unlike in
    // read_text_or_null.
    auto it = object.find(key);
    if (it == object.end())
        return fallback;
    if (!it->is_string())
        return Error(fmt::format("{} must be a string, but is {}", key, it->type_name()));
    return it->get<std::string>();
}

// Missing and null both give nullopt, while "" stays a value of its own. A local run's template
// depends on that difference: models_save carries the stored one over only when none was given.
Result<std::optional<std::string>> read_text_or_null(Json const& object, char const* key)
{
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::optional<std::string> {};
    if (!it->is_string())
        return Error(fmt::format("{} must be a string or null, but is {}", key, it->type_name()));
    return std::optional<std::string>(it->get<std::string>());
}

// The range is checked on the full 64-bit value before it is narrowed, so a port of 70000 is
// refused and does not wrap to 4464. Negative and fractional numbers are refused too. Missing and
// null give nullopt, which leaves the default to the caller.
template<typename T>
Result<std::optional<T>> read_whole(Json const& object, char const* key)
{
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::optional<T> {};
    // The unary + promotes a narrow T to int, so the limit is printed as a number even for a
    // character-sized type.
    if (!it->is_number_unsigned() || it->get<uint64_t>() > std::numeric_limits<T>::max())
        return Error(fmt::format("{} must be a whole number from 0 to {}", key, +std::numeric_limits<T>::max()));
    return std::optional<T>(static_cast<T>(it->get<uint64_t>()));
}

// Checks the type alone. A negative or non-finite price gets through here and is cleared by
// models_save.
Result<std::optional<double>> read_price(Json const& object, char const* key)
{
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::optional<double> {};
    if (!it->is_number())
        return Error(fmt::format("{} must be a number or null, but is {}", key, it->type_name()));
    return std::optional<double>(it->get<double>());
}

// A missing id or label becomes "" and is no error at this stage; models_save drops a model whose
// id is blank.
Result<Model> model_from_json(Json const& value)
{
    if (!value.is_object())
        return Error(fmt::format("a model must be an object, but is {}", value.type_name()));
    Model model;
    model.id = TRY(read_text(value, "id", ""));
    model.label = TRY(read_text(value, "label", ""));
    model.context = TRY(read_whole<uint32_t>(value, "context"));
    model.input = TRY(read_price(value, "input"));
    model.output = TRY(read_price(value, "output"));
    return model;
}

// Null counts as missing for the numbers, so both take the defaults 65536, 8091 and 99. The
// narrower limits on context, port and layers are applied by models_save, not here.
Result<LocalRun> local_from_json(Json const& value)
{
    if (!value.is_object())
        return Error(fmt::format("local must be an object or null, but is {}", value.type_name()));
    LocalRun run;
    run.file = TRY(read_text(value, "file", ""));
    run.context = TRY(read_whole<uint32_t>(value, "context")).value_or(65536);
    run.port = TRY(read_whole<uint16_t>(value, "port")).value_or(8091);
    run.gpu_layers = TRY(read_whole<uint32_t>(value, "gpu_layers")).value_or(99);
    run.template_ = TRY(read_text_or_null(value, "template"));
    run.source = TRY(read_text_or_null(value, "source"));
    return run;
}

// Reads the records of models.json and, through model_entry_from_value, values handed in by a
// caller. A rule made stricter here therefore also turns existing files that break it into
// unreadable ones. Members it does not know are ignored, and so are gone after the next write of
// the store.
Result<Entry> entry_from_json(Json const& value)
{
    if (!value.is_object())
        return Error(fmt::format("an entry must be an object, but is {}", value.type_name()));
    Entry entry;
    entry.id = TRY(read_text(value, "id", ""));
    entry.name = TRY(read_text(value, "name", ""));
    entry.kind = TRY(read_text(value, "kind", "anthropic"));
    if (entry.kind != "anthropic" && entry.kind != "openai")
        return Error(fmt::format("kind must be \"anthropic\" or \"openai\", but is {}", json_quote(entry.kind)));
    entry.address = TRY(read_text(value, "address", ""));
    entry.key = TRY(read_text_or_null(value, "key"));
    if (auto it = value.find("models"); it != value.end()) {
        if (!it->is_array())
            return Error(fmt::format("models must be an array, but is {}", it->type_name()));
        for (auto const& m : *it)
            entry.models.push_back(TRY(model_from_json(m)));
    }
    if (auto it = value.find("local"); it != value.end() && !it->is_null())
        entry.local = TRY(local_from_json(*it));
    return entry;
}


// Absent and Unreadable both come with an empty store. The state is what tells a writer whether
// there is a damaged file to preserve first.
enum class FileState { Absent, Clean, Unreadable };

struct ReadOutcome {
    FileState state { FileState::Absent };
    Store store;
};

// Tells a missing file from one that exists but cannot be used; a failed read, invalid UTF-8, bad
// JSON and a wrongly typed member all count as Unreadable. The store is handed over only at the
// very end, so a damaged file never yields half a list.
ReadOutcome read_store(fs::path const& data_dir)
{
    ReadOutcome outcome;
    auto text = read_file_if_exists(data_dir / "models.json");
    if (text.is_error()) {
        outcome.state = FileState::Unreadable;
        return outcome;
    }
    if (!text.value()) {
        outcome.state = FileState::Absent;
        return outcome;
    }
    std::string_view body = *text.value();
    // Set ahead of the checks, so that each early return below reports damage. Only the last step
    // turns it into Clean.
    outcome.state = FileState::Unreadable;
    if (!is_valid_utf8(body))
        return outcome;
    // A byte order mark is not JSON text, so leading ones are removed before parsing.
    while (body.starts_with("\xEF\xBB\xBF"))
        body.remove_prefix(3);
    auto value = json_parse_unique(body);
    if (!value || !value->is_object())
        return outcome;
    // Only the type is checked: a missing or null version passes, as does any number that fits,
    // and the value is not used further.
    if (auto version = read_whole<uint32_t>(*value, "version"); version.is_error())
        return outcome;
    Store store;
    if (auto it = value->find("entries"); it != value->end()) {
        if (!it->is_array())
            return outcome;
        // One bad entry rejects the whole file. Skipping it would let the next save write the list
        // back without it.
        for (auto const& e : *it) {
            auto entry = entry_from_json(e);
            if (entry.is_error())
                return outcome;
            store.entries.push_back(entry.release_value());
        }
    }
    outcome.state = FileState::Clean;
    outcome.store = std::move(store);
    return outcome;
}

Json optional_json(std::optional<std::string> const& v)
{
    return v ? Json(*v) : Json(nullptr);
}

Json model_json(Model const& model)
{
    Json m = Json::object();
    m["id"] = model.id;
    m["label"] = model.label;
    m["context"] = model.context ? Json(*model.context) : Json(nullptr);
    m["input"] = model.input ? Json(*model.input) : Json(nullptr);
    m["output"] = model.output ? Json(*model.output) : Json(nullptr);
    return m;
}

// Absent optionals are written as null, which the readers above take as absent again, so an entry
// survives a write and a read unchanged. A new member has to be added both here and in
// entry_from_json, or it is lost on the next write.
Json entry_json(Entry const& entry)
{
    Json e = Json::object();
    e["id"] = entry.id;
    e["name"] = entry.name;
    e["kind"] = entry.kind;
    e["address"] = entry.address;
    e["key"] = optional_json(entry.key);
    Json models = Json::array();
    for (auto const& m : entry.models)
        models.push_back(model_json(m));
    e["models"] = models;
    if (entry.local) {
        Json l = Json::object();
        l["file"] = entry.local->file;
        l["context"] = entry.local->context;
        l["port"] = entry.local->port;
        l["gpu_layers"] = entry.local->gpu_layers;
        l["template"] = optional_json(entry.local->template_);
        l["source"] = optional_json(entry.local->source);
        e["local"] = l;
    } else {
        e["local"] = nullptr;
    }
    return e;
}

}

// Does nothing for an absent or readable file. When the move fails, the file stays where it is and
// the failure is only logged; write_store_unlocked finds that out by reading again.
void models_store_set_aside_damaged(fs::path const& data_dir)
{
    if (read_store(data_dir).state != FileState::Unreadable)
        return;
    auto to = set_aside_unreadable(data_dir / "models.json");
    if (to.is_error())
        app_log("WARN", fmt::format("models: models.json could not be read and could not be set aside ({}); it is left as it is", to.error().sentence()));
    else
        app_log("WARN", fmt::format("models: models.json could not be read; it was set aside as {}", to.value().filename().string()));
}

namespace {

// Takes no lock itself; the three editing functions call it with g_models_lock already held, and
// locking here would make them lock it twice.
Result<void> write_store_unlocked(fs::path const& data_dir, Store const& store)
{
    models_store_set_aside_damaged(data_dir);
    // After a successful move the file is absent and the write goes ahead. If it is still
    // unreadable, the move failed, and writing now would destroy the only copy of the person's
    // entries.
    if (read_store(data_dir).state == FileState::Unreadable)
        return Error("models.json could not be read and could not be set aside, so it was not overwritten.");
    auto path = data_dir / "models.json";
    auto written = write_file_atomic(path, models_store_text(store), Durability::Flush);
    if (written.is_error())
        return written.release_error();
    return {};
}

bool ascii_alnum(uint32_t cp)
{
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
}

// The c < 0x80 test keeps out bytes of non-ASCII letters that isalnum may accept under some
// locales. An empty id is not plain, which is how a new entry comes to be given one in
// models_save.
bool id_is_plain(std::string const& id)
{
    if (id.empty())
        return false;
    for (unsigned char c : id)
        if (!(std::isalnum(c) && c < 0x80) && c != '-')
            return false;
    return true;
}

// Letters are lowered, everything else but digits becomes a hyphen, runs of hyphens shrink to one
// and the ends are trimmed. "My GPU (home)" turns into "my-gpu--home-" and then "my-gpu-home". A
// name with no ASCII letter or digit, such as one all in Cyrillic, ends up empty and gives
// "models".
std::string id_from_name(std::string const& name)
{
    std::string base;
    for (uint32_t cp : code_points(name)) {
        // The few upper-case letters whose lower case is an ASCII letter.
        if (cp == 0x212A)
            cp = 'k';
        else if (cp == 0x0130) {
            // The lower case of U+0130 is an i followed by a combining dot. The dot is not ASCII
            // alphanumeric, so it becomes a hyphen like any other such character.
            base += 'i';
            base += '-';
            continue;
        } else if (cp >= 'A' && cp <= 'Z')
            cp = cp - 'A' + 'a';
        base += ascii_alnum(cp) ? static_cast<char>(cp) : '-';
    }
    while (base.find("--") != std::string::npos)
        base = replace_all(base, "--", "-");
    while (!base.empty() && base.front() == '-')
        base.erase(base.begin());
    while (!base.empty() && base.back() == '-')
        base.pop_back();
    // By now the text is pure ASCII, so cutting at 30 bytes cannot split a character.
    if (base.size() > 30)
        base.resize(30);
    if (base.empty())
        base = "models";
    return base;
}

char const* kind_display(std::string const& kind)
{
    return kind == "openai" ? "Openai" : "Anthropic";
}


// Accepts just the plain form of four decimal numbers from 0 to 255. Anything else, such as
// "127.1" or a name that begins with "127.", gives nullopt and is then judged as a name by
// endpoint_locality.
std::optional<std::array<int, 4>> dotted_ipv4(std::string const& host)
{
    if (host.size() > 15)
        return std::nullopt;
    auto parts = split_on(host, '.');
    if (parts.size() != 4)
        return std::nullopt;
    std::array<int, 4> out {};
    for (size_t i = 0; i < 4; ++i) {
        auto p = parts[i];
        // A leading zero is refused because some parsers read "010" as octal 8 and others as 10.
        // The limit of three digits keeps v at 999 or less, so it cannot overflow.
        if (p.empty() || p.size() > 3 || (p.size() > 1 && p[0] == '0'))
            return std::nullopt;
        int v = 0;
        for (char c : p) {
            if (c < '0' || c > '9')
                return std::nullopt;
            v = v * 10 + (c - '0');
        }
        if (v > 255)
            return std::nullopt;
        out[i] = v;
    }
    return out;
}

struct CurlUrlParts {
    std::string scheme, host, port;
    bool has_user { false };
};

// Nothing when the address does not parse, or when the network library is missing (the
// callers that must say so ask curl_lib() first).
std::optional<CurlUrlParts> curl_url_parts(std::string const& address)
{
    auto lib = curl_lib();
    if (lib.is_error())
        return std::nullopt;
    auto const* curl_fn = lib.value();
    CURLU* url = curl_fn->url();
    if (!url)
        return std::nullopt;
    std::optional<CurlUrlParts> out;
    // With no flags set, curl does not guess a missing scheme: "example.org/v1" fails here and the
    // result stays empty.
    if (curl_fn->url_set(url, CURLUPART_URL, address.c_str(), 0) == CURLUE_OK) {
        CurlUrlParts parts;
        // Each value curl returns is allocated by curl, so it is copied and then released with
        // curl's own free. A missing part leaves `into` empty and returns false.
        auto take = [&](CURLUPart part, std::string& into, unsigned flags) {
            char* value = nullptr;
            if (curl_fn->url_get(url, part, &value, flags) == CURLUE_OK && value) {
                into = value;
                curl_fn->free(value);
                return true;
            }
            return false;
        };
        std::string user, password;
        take(CURLUPART_SCHEME, parts.scheme, 0);
        take(CURLUPART_HOST, parts.host, 0);
        take(CURLUPART_PORT, parts.port, CURLU_DEFAULT_PORT);
        parts.has_user = take(CURLUPART_USER, user, 0) || take(CURLUPART_PASSWORD, password, 0);
        parts.scheme = ascii_lower(parts.scheme);
        parts.host = ascii_lower(parts.host);
        out = parts;
    }
    curl_fn->url_cleanup(url);
    return out;
}

// Expects the host as curl_url_parts returns it, in lower case and with an IPv6 address still in
// brackets.
bool host_is_loopback(std::string const& host)
{
    if (host == "localhost" || host == "[::1]")
        return true;
    in_addr v4 {};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    return false;
}

}

// --- text helpers ---

// --- the store ---

std::string models_store_text(Store const& store)
{
    Json root = Json::object();
    root["version"] = 1;
    Json entries = Json::array();
    for (auto const& e : store.entries)
        entries.push_back(entry_json(e));
    root["entries"] = entries;
    return json_pretty(root);
}

// An absent and an unreadable file both look like an empty list to the caller; the difference
// shows only when the store is written.
Store models_store_read(fs::path const& data_dir)
{
    return read_store(data_dir).store;
}

Result<void> models_store_write(fs::path const& data_dir, Store const& store)
{
    return write_store_unlocked(data_dir, store);
}

// Returns a copy, so changing it does not touch the store. An unreadable file gives the same
// sentence as a removed entry, since it reads as an empty list.
Result<Entry> model_entry_find(fs::path const& data_dir, std::string const& entry_id)
{
    for (auto const& entry : models_store_read(data_dir).entries)
        if (entry.id == entry_id)
            return entry;
    return Error(GONE_SENTENCE);
}

// Replaces only `local`, without the checks of models_save. The address and the model context that
// models_save derives from a run keep their earlier values.
Result<void> local_run_update(fs::path const& data_dir, std::string const& entry_id, LocalRun const& run)
{
    std::lock_guard lock(g_models_lock);
    auto store = models_store_read(data_dir);
    for (auto& entry : store.entries) {
        if (entry.id == entry_id) {
            entry.local = run;
            return write_store_unlocked(data_dir, store);
        }
    }
    return Error(GONE_SENTENCE);
}

Result<Entry> model_entry_from_value(Json const& value)
{
    return entry_from_json(value);
}

// --- addresses ---

Result<std::string> model_address_check(std::string const& kind, std::string const& address)
{
    // Returns the base address to store, not merely a verdict, so callers must go on with the
    // result. Trailing slashes go first, so that the suffix tests further down match "/v1/" as
    // well as "/v1".
    auto text = unicode_trim(address);
    while (!text.empty() && text.back() == '/')
        text.pop_back();
    if (text.size() < 7 || !(text.starts_with("http://") || text.starts_with("https://")))
        return Error("The address starts with http:// or https://.");
    auto rest = std::string_view(text).substr(text.starts_with("https://") ? 8 : 7);
    if (rest.empty() || rest.front() == '/')
        return Error("That is not an address.");
    for (uint32_t cp : code_points(text))
        if (is_unicode_space(cp))
            return Error("That is not an address.");
    // A user part makes readers and the HTTP client disagree about which host is asked.
    auto authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos)
        return Error("Leave the user name out of the address; the key has a field of its own.");
    // Asked separately because curl_url_parts gives the same empty answer for a missing library
    // and a bad address; without this, a missing library would be reported as the person's typing
    // error.
    if (auto lib = curl_lib(); lib.is_error())
        return lib.release_error();
    if (!curl_url_parts(text))
        return Error("That is not an address.");
    if (kind == "openai") {
        if (rest.find('/') == std::string_view::npos)
            return text + "/v1";
        if (text.ends_with("/chat/completions"))
            return text.substr(0, text.size() - std::string_view("/chat/completions").size());
        return text;
    }
    if (text.ends_with("/v1/messages"))
        return text.substr(0, text.size() - std::string_view("/v1/messages").size());
    if (text.ends_with("/v1"))
        return text.substr(0, text.size() - 3);
    return text;
}

// Scheme, host and port, with the port spelled out even when it is the default one. models_save
// compares these to decide whether a stored key may stay with an entry; a changed path does not
// alter the result.
std::optional<std::string> address_origin(std::string const& address)
{
    auto parts = curl_url_parts(address);
    if (!parts)
        return std::nullopt;
    return fmt::format("{}://{}:{}", parts->scheme, parts->host, parts->port);
}

// Decides on the parts curl itself parsed, so the host judged here is the one the HTTP client
// would ask. Over https any host passes; over plain http only a loopback host does, because the
// key would otherwise cross the network in the clear.
Result<void> key_transport_check(std::string const& address)
{
    if (auto lib = curl_lib(); lib.is_error())
        return lib.release_error();
    auto parts = curl_url_parts(address);
    if (!parts || parts->has_user)
        return Error("That is not an address.");
    if (parts->scheme == "https")
        return {};
    if (parts->scheme == "http" && host_is_loopback(parts->host))
        return {};
    return Error("A key is sent only over https://, or over http:// to this computer. Use the https:// address, or leave the key empty.");
}

Locality endpoint_locality(std::string const& address)
{
    std::string_view rest = address;
    if (auto at = rest.find("://"); at != std::string_view::npos) {
        rest = rest.substr(at + 3);
        if (auto second = rest.find("://"); second != std::string_view::npos)
            rest = rest.substr(0, second);
    }
    rest = rest.substr(0, rest.find_first_of("/?"));
    std::string host;
    if (rest.starts_with("[")) {
        // Inside brackets the colons belong to the address, so the host ends at the bracket and
        // not at the first colon. "[::1]:8091" gives "::1", without the brackets that
        // host_is_loopback expects.
        auto close = rest.find(']');
        auto inner = rest.substr(0, close);
        while (inner.starts_with("["))
            inner.remove_prefix(1);
        host = inner;
    } else {
        host = rest.substr(0, rest.find(':'));
    }
    host = ascii_lower(host);
    auto leaving = [](std::string const& name) {
        return Locality { false, fmt::format("Goes to {} - what you send there leaves this computer.", name) };
    };
    // Only a host the HTTP client would really reach on this computer counts: a user part
    // ("127.0.0.1@elsewhere") or a name that merely starts with "127." goes elsewhere.
    bool has_user = host.find('@') != std::string::npos;
    auto v4 = dotted_ipv4(host);
    if (!has_user && (host == "localhost" || host == "::1" || (v4 && (*v4)[0] == 127) || host.ends_with(".localhost")))
        return { true, "Stays on this computer." };
    bool own = false;
    if (v4) {
        auto [a, b, c, d] = *v4;
        (void)c;
        (void)d;
        own = a == 10 || (a == 100 && b >= 64 && b <= 127) || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
    }
    if (!has_user && (host.ends_with(".local") || host.ends_with(".ts.net")))
        own = true;
    if (own)
        return { false, fmt::format("Goes to another computer on your own network ({}).", host) };
    static std::pair<char const*, char const*> const providers[] = {
        { "googleapis.com", "Google" }, { "openai.com", "OpenAI" }, { "openrouter.ai", "OpenRouter" },
        { "anthropic.com", "Anthropic" }, { "deepseek.com", "DeepSeek" }, { "mistral.ai", "Mistral" },
        { "groq.com", "Groq" },
    };
    // The dot put before the domain makes this match whole labels: "api.openai.com" is recognised,
    // "notopenai.com" is not and is shown under its own name.
    for (auto const& [domain, name] : providers) {
        std::string d = domain;
        if (host == d || host.ends_with("." + d))
            return leaving(name);
    }
    return leaving(host);
}

// --- saving and removing ---

Result<Entry> models_save(fs::path const& data_dir, Entry entry, std::optional<std::string> const& key, Sealer const& seal)
{
    // No `key` keeps the stored one, a blank one clears it, and any other text replaces it. The
    // page row carries only hasKey, so a form that leaves the key alone has to be able to say so.
    enum class KeyChange { Keep, None, New } change = KeyChange::Keep;
    std::string new_key;
    if (key) {
        new_key = unicode_trim(*key);
        change = new_key.empty() ? KeyChange::None : KeyChange::New;
    }
    Entry saved;
    {
        // The lock covers everything from the read to the write, including the call to `seal`,
        // which must therefore not call back into a function that takes this lock. Each error
        // return below comes before the new list is written.
        std::lock_guard lock(g_models_lock);
        auto store = models_store_read(data_dir);
        std::optional<Entry> old;
        if (!entry.id.empty())
            for (auto const& e : store.entries)
                if (e.id == entry.id) {
                    old = e;
                    break;
                }

        auto name_cps = code_points(unicode_trim(entry.name));
        entry.name = code_points_text(name_cps, 0, 60);
        if (entry.name.empty())
            return Error("Give it a name.");

        // For a local entry, kind, address and model list follow from the run; whatever kind or
        // address the caller sent is overwritten.
        if (entry.local) {
            auto& run = *entry.local;
            run.file = unicode_trim(run.file);
            if (!ascii_lower(run.file).ends_with(".gguf"))
                return Error("Choose a .gguf file, or download one.");
            if (run.context < 8192 || run.context > 1048576)
                return Error("The context is between 8k and 1m tokens; Claude Code wants 64k or more.");
            std::set<uint16_t> taken;
            for (auto const& e : store.entries)
                if (e.id != entry.id && e.local)
                    taken.insert(e.local->port);
            // Ports below 1024 need extra rights on many systems, and two entries cannot share one
            // port. With 8091 and 8092 held by other local entries, the search settles on 8093.
            // The entry's own earlier port is not in `taken`, so saving it again keeps the port.
            if (run.port < 1024 || taken.count(run.port)) {
                uint16_t chosen = 8091;
                for (uint16_t p = 8091; p <= 8999; ++p)
                    if (!taken.count(p)) {
                        chosen = p;
                        break;
                    }
                run.port = chosen;
            }
            run.gpu_layers = std::min<uint32_t>(run.gpu_layers, 999);
            entry.kind = "anthropic";
            entry.address = fmt::format("http://127.0.0.1:{}", run.port);
            Model only;
            // A local entry keeps a single model, the first one given. Its label and prices
            // survive, and its id is derived from the file name only when it is blank.
            if (!entry.models.empty()) {
                only = entry.models.front();
                if (unicode_trim(only.id).empty())
                    only.id = model_alias_from_file(run.file);
            } else {
                only.id = model_alias_from_file(run.file);
            }
            // Keeps the model's context equal to the one the run asks for; model_env_unchecked
            // passes this number on to Claude Code as its token limit.
            only.context = run.context;
            entry.models = { only };
        }

        // Runs after the local branch, so the address built from the port passes through the same
        // check as a typed one.
        entry.address = TRY(model_address_check(entry.kind, entry.address));

        std::vector<Model> kept;
        // Looks at the first 50 models given, and those dropped count towards the 50. Of two
        // models with the same id the first wins, because the comparison is against those already
        // kept.
        for (size_t i = 0; i < entry.models.size() && i < 50; ++i) {
            Model m = entry.models[i];
            m.id = unicode_trim(m.id);
            m.label = unicode_trim(m.label);
            bool bad = m.id.empty();
            for (uint32_t cp : code_points(m.id))
                bad = bad || is_unicode_space(cp) || is_control(cp);
            for (auto const& k : kept)
                bad = bad || k.id == m.id;
            if (bad)
                continue;
            // A senseless price is cleared and the model stays; only a bad id costs the model its
            // place. The isfinite test is needed because NaN < 0 is false.
            if (m.input && (!std::isfinite(*m.input) || *m.input < 0))
                m.input.reset();
            if (m.output && (!std::isfinite(*m.output) || *m.output < 0))
                m.output.reset();
            if (m.context && *m.context < 1024)
                m.context.reset();
            kept.push_back(std::move(m));
        }
        if (kept.empty())
            return Error("Name at least one model it serves.");
        entry.models = std::move(kept);

        std::string const given_id = entry.id;
        // A plain id is kept even if no stored entry has it. Otherwise one is made from the name,
        // with a number added on a clash: if "home-gpu" is taken, the next is "home-gpu-2". The
        // loop ends because `taken` is finite.
        if (!id_is_plain(given_id)) {
            std::set<std::string> taken;
            for (auto const& e : store.entries)
                if (e.id != given_id)
                    taken.insert(e.id);
            auto base = id_from_name(entry.name);
            std::string id = base;
            for (int n = 2; taken.count(id); ++n)
                id = fmt::format("{}-{}", base, n);
            entry.id = id;
        }

        // The page row shows only whether a template is fixed, not its text, so a save from there
        // cannot send it back. It is restored from the stored entry as long as the file is the
        // same, since a template belongs to its model file. An empty template counts as given and
        // is not replaced.
        if (old && old->local && entry.local && old->local->file == entry.local->file && !entry.local->template_)
            entry.local->template_ = old->local->template_;

        // Whatever key the caller put into the entry is discarded. From here on it can come only
        // from the stored entry or from `seal`.
        entry.key.reset();
        if (change == KeyChange::Keep && old && old->key) {
            // A stored key follows its address: sending it to another scheme, host or port
            // needs the person to type it again.
            if (address_origin(old->address) != address_origin(entry.address))
                return Error("The address changed, so the stored key is not sent there. Type the key again, or clear it.");
            entry.key = old->key;
        }
        // Applies to a kept key as well as a new one, and comes before sealing, so a key that may
        // not be sent to this address is not stored with it.
        if (change == KeyChange::New || entry.key) {
            if (auto transport = key_transport_check(entry.address); transport.is_error())
                return transport.release_error();
        }
        if (change == KeyChange::New) {
            if (!seal)
                return Error("Keys cannot be sealed in this build.");
            entry.key = TRY(seal(new_key));
        }

        // Replacing in place keeps the entry's position in the list; an entry whose id is not
        // there yet goes to the end.
        bool placed = false;
        for (auto& e : store.entries)
            if (e.id == entry.id) {
                e = entry;
                placed = true;
                break;
            }
        if (!placed)
            store.entries.push_back(entry);
        TRY(write_store_unlocked(data_dir, store));
        saved = entry;
    }
    app_log("INFO", fmt::format("models: {} kept ({}, {} model(s), {})", saved.id, kind_display(saved.kind), saved.models.size(),
                        saved.key ? "with a key" : "no key"));
    return saved;
}

// An unknown id is not an error: the list is written back as it was and the call succeeds, so
// removing twice does no harm.
Result<void> models_remove(fs::path const& data_dir, std::string const& id)
{
    {
        std::lock_guard lock(g_models_lock);
        auto store = models_store_read(data_dir);
        std::erase_if(store.entries, [&](Entry const& e) { return e.id == id; });
        TRY(write_store_unlocked(data_dir, store));
    }
    app_log("INFO", fmt::format("models: {} removed", id));
    return {};
}

// --- the row ---

Json models_view_json(Entry const& entry, std::string const& state)
{
    // The row for the page. It tells only whether there is a key, never the key itself, even in
    // its sealed form.
    Json row = Json::object();
    row["id"] = entry.id;
    row["name"] = entry.name;
    row["kind"] = entry.kind == "openai" ? "openai" : "anthropic";
    row["address"] = entry.address;
    row["hasKey"] = entry.key.has_value();
    Json models = Json::array();
    for (auto const& m : entry.models)
        models.push_back(model_json(m));
    row["models"] = models;
    auto reach = endpoint_locality(entry.address);
    row["reach"] = Json { { "local", reach.local }, { "says", reach.says } };
    row["claudeCode"] = entry.kind != "openai";
    if (entry.local) {
        Json l = Json::object();
        l["file"] = entry.local->file;
        l["context"] = entry.local->context;
        l["port"] = entry.local->port;
        l["gpuLayers"] = entry.local->gpu_layers;
        // An empty template counts as not fixed, though it is stored as a value distinct from
        // null.
        l["fixedTemplate"] = entry.local->template_ && !entry.local->template_->empty();
        l["source"] = optional_json(entry.local->source);
        row["local"] = l;
    } else {
        row["local"] = nullptr;
    }
    row["state"] = state;
    return row;
}

// Makes a model id from a file name: "Tiny-7B.Q4_K_M.gguf" loses ".gguf", then ".Q4_K_M", and
// becomes "tiny-7b". Only a part after the last dot is taken for a quantisation tag, so
// "Tiny-7B-Q4_K_M.gguf" keeps it and gives "tiny-7b-q4-k-m". The result has no spaces or control
// characters, so models_save accepts it as an id.
std::string model_alias_from_file(std::string const& file)
{
    std::string name = fs::path(file).filename().string();
    if (ascii_lower(name).ends_with(".gguf"))
        name.resize(name.size() - 5);
    // The first letters decide, which leaves version numbers alone: in "tiny-1.5" the tail is "5"
    // and stays.
    if (auto dot = name.rfind('.'); dot != std::string::npos && dot + 1 < name.size()) {
        auto tail = ascii_lower(name.substr(dot + 1));
        if (tail.starts_with("q") || tail.starts_with("iq") || tail == "f16")
            name.resize(dot);
    }
    while (!name.empty() && (name.back() == '-' || name.back() == '_'))
        name.pop_back();
    std::string out;
    for (uint32_t cp : code_points(name)) {
        if (cp >= 'A' && cp <= 'Z')
            cp = cp - 'A' + 'a';
        out += (ascii_alnum(cp) || cp == '-' || cp == '.') ? static_cast<char>(cp) : '-';
    }
    while (!out.empty() && out.front() == '-')
        out.erase(out.begin());
    while (!out.empty() && out.back() == '-')
        out.pop_back();
    // The text is ASCII here, so 60 bytes are 60 characters. When nothing is left, "local" stands
    // in, because models_save drops a model with an empty id.
    if (out.size() > 60)
        out.resize(60);
    return out.empty() ? "local" : out;
}

// --- the environment of a Claude Code child ---

ModelEnv model_env_unchecked(Entry const& entry, std::string const& model_id, std::optional<std::string> const& opened_key)
{
    // Makes none of the checks of model_env; a caller that comes here directly has to answer for
    // the entry's format, the model id and the key's transport itself.
    ModelEnv env;
    env.settings = Json::object();
    env.settings["ANTHROPIC_BASE_URL"] = entry.address;
    // Every role gets the same model. One left unset would fall back to a default name of Claude
    // Code's own, which this server need not know.
    for (auto const* name : { "ANTHROPIC_MODEL", "ANTHROPIC_DEFAULT_OPUS_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL",
             "ANTHROPIC_DEFAULT_HAIKU_MODEL", "CLAUDE_CODE_SUBAGENT_MODEL" })
        env.settings[name] = model_id;
    env.settings["ANTHROPIC_API_KEY"] = "";
    env.settings["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"] = "1";
    env.settings["API_TIMEOUT_MS"] = "900000";
    for (auto const& model : entry.models)
        if (model.id == model_id) {
            // Left unset when the model has no known context or is not in the list.
            if (model.context)
                env.settings["CLAUDE_CODE_MAX_CONTEXT_TOKENS"] = std::to_string(*model.context);
            break;
        }
    // The key goes into `secret`, apart from the settings, so that a caller can handle the two
    // differently. The variable is set even without a key, with "none" as its value.
    env.secret.emplace_back("ANTHROPIC_AUTH_TOKEN", opened_key && !opened_key->empty() ? *opened_key : "none");
    return env;
}

// Refuses before anything is built: an OpenAI-format entry, a model the entry does not list, and a
// key that may not travel to this address. Without a key the transport is not checked, so a plain
// http server elsewhere can still be used.
Result<ModelEnv> model_env(Entry const& entry, std::string const& model_id, std::optional<std::string> const& opened_key)
{
    if (entry.kind == "openai")
        return Error(fmt::format("{} answers in the OpenAI format: Claude Code needs the Anthropic one. A gateway such as LiteLLM gives it.", entry.name));
    bool listed = false;
    for (auto const& model : entry.models)
        listed = listed || model.id == model_id;
    if (!listed)
        return Error(fmt::format("{} does not list {}.", entry.name, model_id));
    // Claude Code sends the key wherever the address says; plain http leaves this computer
    // readable by anyone on the way.
    if (opened_key && !opened_key->empty())
        TRY(key_transport_check(entry.address));
    return model_env_unchecked(entry, model_id, opened_key);
}

// --- checks ---

Result<OpenedEntry> model_entry_open(fs::path const& data_dir, std::string const& entry_id)
{
    // The opened key is returned beside the entry, whose own `key` stays sealed. Callers must
    // therefore pass on `opened.key`, not `opened.entry.key`. An entry without a key gives nullopt
    // there, while a key that cannot be opened is an error and not treated as none.
    OpenedEntry opened { TRY(model_entry_find(data_dir, entry_id)), std::nullopt };
    if (opened.entry.key) {
        auto key = secret_open(*opened.entry.key);
        if (key.is_error())
            return Error(fmt::format("The key of {} could not be read ({}). Enter it again.", opened.entry.name, key.error().sentence()));
        opened.key = key.release_value();
    }
    return opened;
}

// A requested model the entry does not list falls back to the first one without an error; nullopt
// means the entry has no models at all.
std::optional<std::string> model_check_pick(Entry const& entry, std::optional<std::string> const& requested)
{
    if (entry.models.empty())
        return std::nullopt;
    if (requested)
        for (auto const& m : entry.models)
            if (m.id == *requested)
                return m.id;
    return entry.models.front().id;
}

// Turns the output of a Claude Code run into an answer or a single sentence of error. Success
// needs a JSON object with is_error present and false and a result that is not blank; a result
// without that flag is treated as the text of an error.
Result<ClaudeResult> claude_result_parse(std::string_view out, std::string_view err)
{
    auto trimmed_out = unicode_trim(out);
    std::optional<Json> value = json_parse_bounded(trimmed_out);
    std::string answer;
    std::optional<bool> is_error_false;
    uint64_t turns = 0;
    if (value && value->is_object()) {
        if (auto r = value->find("result"); r != value->end() && r->is_string())
            answer = unicode_trim(r->get<std::string>());
        // A missing or wrongly typed is_error leaves this unset, so it does not pass for success.
        // The optional only ever holds true, and the test below asks whether it is set.
        if (auto e = value->find("is_error"); e != value->end() && e->is_boolean() && !e->get<bool>())
            is_error_false = true;
        // A count may be held as a signed or an unsigned integer, so both are read; a negative or
        // missing one leaves 0.
        if (auto t = value->find("num_turns"); t != value->end() && t->is_number_unsigned())
            turns = t->get<uint64_t>();
        else if (auto t2 = value->find("num_turns"); t2 != value->end() && t2->is_number_integer() && t2->get<int64_t>() >= 0)
            turns = static_cast<uint64_t>(t2->get<int64_t>());
    }
    if (is_error_false && !answer.empty()) {
        auto cps = code_points(answer);
        return ClaudeResult { code_points_text(cps, 0, 300), turns };
    }
    std::string chosen = answer;
    if (chosen.empty()) {
        // Each matching line overwrites the one before, so the last useful line of the error
        // output wins. Output that was not JSON is not quoted.
        for (auto line : split_lines(err)) {
            auto t = unicode_trim(line);
            if (!t.empty() && t.find("unrecognized_model") == std::string::npos && !t.starts_with("Warning: no stdin"))
                chosen = t;
        }
    }
    if (chosen.empty())
        chosen = "Claude Code ended without an answer.";
    std::string sentence;
    // Joins the lines with single spaces and leaves out blank ones and rules of dashes, so a
    // message of several lines reads as one sentence. It is then cut to 400 code points.
    for (auto line : split_lines(chosen)) {
        auto t = unicode_trim(line);
        if (t.empty() || t.starts_with("---"))
            continue;
        if (!sentence.empty())
            sentence += ' ';
        sentence += t;
    }
    auto cps = code_points(sentence);
    return Error(code_points_text(cps, 0, 400));
}
