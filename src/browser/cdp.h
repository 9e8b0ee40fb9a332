#pragma once

// One browser's DevTools connection over the two pipes of --remote-debugging-pipe: each
// message is one JSON text ended by a NUL byte. Any number of callers on any thread send
// commands and wait for the reply with their id; a writer thread sends the queued texts in
// order, a reader thread hands replies to their callers and every other message to the
// event handler.
// Thread: any, internally locked.

#include "base/fd.h"
#include "base/json.h"
#include "base/result.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

inline constexpr char const* BROWSER_CLOSED_SENTENCE = "The browser closed.";

// What one command gave: its result value, or an error text.
struct CdpReply {
    bool ok { false };
    Json result;
    std::string error;
};

// A reply message's outcome (the error's message text, else "the browser refused").
CdpReply cdp_reply_outcome(Json const& message);
// The id of a reply message: a whole number written as plain digits; none for an event.
std::optional<uint64_t> cdp_reply_id(Json const& message);
// "The browser did not answer ({method}) within {seconds} s."
std::string cdp_no_answer_text(std::string const& method, std::chrono::milliseconds limit);
// The command message text: {"id","method","params","sessionId"?} compact.
std::string cdp_command_text(uint64_t id, std::string const& method, Json const& params, std::optional<std::string> const& session);

class CdpLink {
public:
    // Handles an event on the reader thread; an answer is a command (without id) to send
    // 80 ms later.
    using EventHandler = std::function<std::optional<Json>(Json const&)>;

    // Takes our ends of the two pipes and starts the writer and reader threads.
    static Result<std::shared_ptr<CdpLink>> start(UniqueFd to_browser, UniqueFd from_browser, EventHandler on_event);
    ~CdpLink();

    // Sends a command and waits for its reply at most `limit`.
    CdpReply call(std::string const& method, Json params = Json::object(), std::optional<std::string> const& session = std::nullopt,
        std::chrono::milliseconds limit = std::chrono::seconds(30));

    // A command whose reply is waited for step by step (the launch polls the process meanwhile).
    class Pending {
    public:
        // The reply once it has come.
        std::optional<CdpReply> wait_for(std::chrono::milliseconds span);
        struct Slot;
        std::shared_ptr<Slot> slot;
    };
    Pending begin(std::string const& method, Json params, std::optional<std::string> const& session);
    // Stops waiting for a command begun with `begin`: its reply is dropped when it comes.
    void abandon(Pending const& pending);

    // Sends a command without waiting for its reply, which is dropped when it comes.
    void send(std::string const& method, Json const& params, std::optional<std::string> const& session);

    bool closed() const;

    struct Shared;

private:
    explicit CdpLink(std::shared_ptr<Shared> shared);
    std::shared_ptr<Shared> m_shared;
};
