#pragma once

// The command gate and dispatcher: every page request, from every window, passes the gate,
// is matched by exact name against the command table, and is answered exactly once.

#include "base/json.h"
#include "base/result.h"
#include "app/command_table.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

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

struct App;

// One command request as the body sees it. The window label comes from the shell, never
// from anything the page sent.
struct Call {
    std::string cmd;
    std::string label;
    Json args;
    App* app { nullptr };

    // The managed states; an error sentence while setup has not stored them yet.
    Result<std::shared_ptr<AppState>> state() const;
    Result<std::shared_ptr<Screens>> screens() const;
    WindowShell& shell() const;

    // Argument decoding: keys are the parameter names in lower camel case.
    template<typename T>
    Result<T> need(std::string_view key) const;
    template<typename T>
    Result<std::optional<T>> opt(std::string_view key) const;
    // Any JSON value; a missing key is an error, null is a value.
    Result<Json> need_value(std::string_view key) const;

private:
    Error missing(std::string_view key) const;
    Error wrong_type(std::string_view key, std::string_view what) const;
};

using SyncBody = std::function<Reply(Call const&)>;
using AsyncBody = std::function<void(Call const&, Responder)>;

class CommandRegistry {
public:
    // Binds the body of a command of the table. Binding a name the table lacks is a
    // programmer error.
    void bind(std::string_view name, SyncBody body);
    // For task commands that answer later (long polls, waits on other threads).
    void bind_async(std::string_view name, AsyncBody body);

    struct Entry {
        CommandRow const* row { nullptr };
        SyncBody sync;
        AsyncBody async;
    };
    Entry const* find(std::string_view name) const;

private:
    std::map<std::string, Entry, std::less<>> m_entries;
};

struct Request {
    std::string cmd;
    std::string label;
    Json args;
    Responder respond;
};

// Answers true when the request was answered (a refusal) or handed to its body; false when
// the name is not a command, and then the shell answers command_not_found_sentence.
bool invoke_gate(App& app, Request request);
bool invoke_dispatch(App& app, Request request);

// --- decoding, header-only so each body's types instantiate here ---

template<typename T>
Result<T> Call::need(std::string_view key) const
{
    if (!args.is_object() || !args.contains(key))
        return missing(key);
    try {
        return args.at(std::string(key)).get<T>();
    } catch (std::exception const& e) {
        return wrong_type(key, e.what());
    }
}

template<typename T>
Result<std::optional<T>> Call::opt(std::string_view key) const
{
    if (!args.is_object())
        return std::optional<T> {};
    auto it = args.find(key);
    if (it == args.end() || it->is_null())
        return std::optional<T> {};
    try {
        return std::optional<T>(it->template get<T>());
    } catch (std::exception const& e) {
        return wrong_type(key, e.what());
    }
}
