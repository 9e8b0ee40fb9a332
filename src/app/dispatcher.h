#pragma once

// The command gate and dispatcher: every page request, from every window, passes the gate,
// is matched by exact name against the command table, and is answered exactly once.

#include "base/json.h"
#include "base/json_depth.h"
#include "base/result.h"
#include "app/command_table.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <cassert>
#include <fmt/format.h>
#include <limits>
#include <type_traits>
#include <variant>
#include <vector>

class WindowShell;
struct AppState;
struct Screens;

// Raw bytes, answered to the page as an ArrayBuffer.
struct Bytes {
    std::string data;
};

using Answer = std::variant<Json, Bytes>;
using Reply = Result<Answer>;
using Responder = std::function<void(Reply)>;

inline constexpr char const* MAIN_ONLY_SENTENCE = "this is the main window's to do";
inline constexpr char const* THREAD_ENDED_SENTENCE = "a command's thread ended";

// The shell's answer to a name that is not a command (or not built yet).
std::string command_not_found_sentence(std::string_view name);
// The answer of a command whose state setup has not stored yet.
std::string not_there_yet_sentence(std::string_view cmd);

struct App;

// The argument-decoding sentences, the same for every command. `reason` is the JSON reader's
// own description of the fault (without the library's "[json.exception...]" code) or, for
// values of the right type that still do not fit, ours.
std::string missing_key_sentence(std::string_view cmd, std::string_view key);
std::string invalid_arg_sentence(std::string_view key, std::string_view cmd, std::string_view reason);
// The JSON library's message with its leading "[json.exception.<kind>.<n>] " removed.
std::string json_reader_reason(std::string_view what);

// Whether a page-supplied path can name a file at all: a NUL byte would cut it short at the
// system call and name another path.
bool path_text_usable(std::string_view path);

inline constexpr char const* RELATIVE_FOLDER_SENTENCE = "That folder is not a full path (one that starts with /).";

// One command request as the body sees it. The window label comes from the shell, never
// from anything the page sent.
struct Call {
    std::string cmd;
    std::string label;
    Json args;
    App* app { nullptr };
    // The answer goes out as row lines (web/row_lines.h): a command with a long answer of rows
    // may write them itself, as Bytes, rather than build them as one JSON value first.
    bool row_lines { false };

    // The managed states; an error sentence while setup has not stored them yet.
    Result<std::shared_ptr<AppState>> state() const;
    Result<std::shared_ptr<Screens>> screens() const;
    // Any state a subsystem provided to App (App::provide), or the not-there-yet sentence.
    // Defined in app/app.h.
    template<typename T>
    Result<std::shared_ptr<T>> need_state() const;
    WindowShell& shell() const;

    // Argument decoding: keys are the parameter names in lower camel case. Text, bool,
    // lists and records read as the JSON reader reads them; whole-number types (signed or
    // unsigned, any width) take only whole JSON numbers within the type's range, so -1 never
    // wraps and 1.5 is never cut.
    //   missing key (or arguments that are not an object): "command {} missing required key {}"
    //   wrong type, null for a required key, out of range: "invalid args `{}` for command `{}`: {}"
    template<typename T>
    Result<T> need(std::string_view key) const;
    // Absent or null reads as none.
    template<typename T>
    Result<std::optional<T>> opt(std::string_view key) const;
    // Any JSON value; a missing key is an error, null is a value.
    Result<Json> need_value(std::string_view key) const;
    // A path for a command that may fail: text holding a NUL byte is refused with the
    // invalid-args sentence. Commands that never fail read text with need<std::string> and
    // answer as for a missing path when path_text_usable says no.
    Result<std::string> need_path(std::string_view key) const;
    // A list of paths, each refused as need_path refuses one: every path goes to its tool as
    // an argument of its own, and a NUL byte would cut it short.
    Result<std::vector<std::string>> need_paths(std::string_view key) const;
    // A folder: as need_path, and a relative one (which would be taken from the program's own
    // working folder) is refused with RELATIVE_FOLDER_SENTENCE. Empty text passes, for the
    // command's own answer to no folder.
    Result<std::string> need_folder(std::string_view key) const;

private:
    Error missing(std::string_view key) const;
    Error wrong_type(std::string_view key, std::string_view reason) const;
    template<typename T>
    Result<T> decode(std::string_view key, Json const& value) const;
};

using SyncBody = std::function<Reply(Call const&)>;
using AsyncBody = std::function<void(Call const&, Responder)>;

// The binding kit. Each subsystem binds its commands in its own cmd_<subsystem>.cpp with a
// function bind_<subsystem>_commands(CommandRegistry&), called from the shell's list. Where
// each body runs, as the dispatcher does it:
//
//   class  bound with      the body runs on
//   now    bind            the thread that calls invoke_gate, before it returns: in the
//                          desktop the window thread (the bridge's message handler); in
//                          bt-harness its input-reading thread. Keep it short.
//   task   bind            a worker thread of the runtime (Runtime::spawn).
//   pool   bind            a thread of the blocking pool, decoding included.
//   task/  bind_async      a worker thread of the runtime; the body answers through the
//   pool                   responder later, from any thread (long polls, waits).
//   task/  bind_blocking   `prepare` on a worker thread of the runtime (decode arguments, take
//   pool                   the state or the facts the work needs, fail early); `work` on a
//                          thread of the blocking pool with what prepare gave it.
//
// A body that throws answers "the work was cut off: {}", or "a command's thread ended" for
// the pool commands the table marks so.
class CommandRegistry {
public:
    // Binding a name the table lacks, or binding it twice, is a programmer error.
    void bind(std::string_view name, SyncBody body);
    void bind_async(std::string_view name, AsyncBody body);
    template<typename Prepared>
    void bind_blocking(std::string_view name, std::function<Result<Prepared>(Call const&)> prepare,
        std::function<Reply(Prepared&)> work);

    struct Entry {
        CommandRow const* row { nullptr };
        SyncBody sync;
        AsyncBody async;
    };
    Entry const* find(std::string_view name) const;

private:
    void add(std::string_view name, Entry entry);
    std::map<std::string, Entry, std::less<>> m_entries;
};

// Hands `work` to the blocking pool from inside a task and answers its reply; a throw answers
// the row's lost-worker sentence.
void answer_from_pool(CommandRow const& row, std::function<Reply()> work, Responder respond);

// How deep a page's request may nest; deeper text is refused before it is parsed, since its
// value would later be walked recursively.
inline constexpr size_t PAGE_JSON_DEPTH_LIMIT = JSON_DEPTH_LIMIT;
inline constexpr char const* PAGE_TOO_DEEP_SENTENCE = "the request nests deeper than 256 levels";
inline constexpr char const* PAGE_UNREADABLE_SENTENCE = "the window shell could not read that request";

// Reads the text of one request from a page (the window shell's bridge, bt-harness): a JSON
// object, or the sentence for text nested too deeply or not a JSON object.
Result<Json> page_request_parse(std::string_view text);

struct Request {
    std::string cmd;
    std::string label;
    Json args;
    Responder respond;
    bool row_lines { false }; // see Call
};

// Answers true when the request was answered (a refusal) or handed to its body; false when
// the name is not a command, and then the shell answers command_not_found_sentence.
bool invoke_gate(App& app, Request request);
bool invoke_dispatch(App& app, Request request);

// --- decoding, header-only so each body's types instantiate here ---

template<typename T>
Result<T> Call::decode(std::string_view key, Json const& value) const
{
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
        bool fits = false;
        if (value.is_number_unsigned())
            fits = value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<T>::max());
        else if (value.is_number_integer()) {
            auto v = value.get<int64_t>();
            fits = v < 0 ? std::is_signed_v<T> && v >= static_cast<int64_t>(std::numeric_limits<T>::min())
                         : static_cast<uint64_t>(v) <= static_cast<uint64_t>(std::numeric_limits<T>::max());
        }
        if (!fits) {
            if (!value.is_number())
                return wrong_type(key, fmt::format("type must be number, but is {}", value.type_name()));
            return wrong_type(key, fmt::format("a whole number from {} to {} is expected",
                                       +std::numeric_limits<T>::min(), +std::numeric_limits<T>::max()));
        }
        return value.is_number_unsigned() ? static_cast<T>(value.get<uint64_t>()) : static_cast<T>(value.get<int64_t>());
    } else {
        try {
            return value.get<T>();
        } catch (std::exception const& e) {
            return wrong_type(key, json_reader_reason(e.what()));
        }
    }
}

template<typename T>
Result<T> Call::need(std::string_view key) const
{
    if (!args.is_object())
        return missing(key);
    auto it = args.find(key);
    if (it == args.end())
        return missing(key);
    return decode<T>(key, *it);
}

template<typename T>
Result<std::optional<T>> Call::opt(std::string_view key) const
{
    if (!args.is_object())
        return std::optional<T> {};
    auto it = args.find(key);
    if (it == args.end() || it->is_null())
        return std::optional<T> {};
    return std::optional<T>(TRY(decode<T>(key, *it)));
}

template<typename Prepared>
void CommandRegistry::bind_blocking(std::string_view name, std::function<Result<Prepared>(Call const&)> prepare,
    std::function<Reply(Prepared&)> work)
{
    auto const* row = command_find(name);
    assert(row && "binding a command the table does not name");
    assert(row->cls != CommandClass::Now && "work for the pool needs a task or pool command");
    add(name, Entry { row, {}, [row, prepare = std::move(prepare), work = std::move(work)](Call const& call, Responder respond) {
        auto prepared = prepare(call);
        if (prepared.is_error()) {
            respond(prepared.release_error());
            return;
        }
        auto held = std::make_shared<Prepared>(prepared.release_value());
        answer_from_pool(*row, [held, work] { return work(*held); }, std::move(respond));
    } });
}
