#pragma once

// The vorn board's view of Claude Code's pending permission asks. The asks themselves live in
// the phone gateway's ask store; the board reaches it only through this narrow door, which
// the gateway side implements (and tests replace with a fake).
// Thread: any; implementations lock inside.

#include "base/json.h"
#include "base/result.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

class BoardAsks {
public:
    virtual ~BoardAsks() = default;
    // Replaces the set of sessions shown on a board: the given one, or none.
    virtual void watch(std::optional<std::string> session) = 0;
    // Every pending ask as shown to phones and the board, in id order.
    virtual Json asks_list() = 0;
    // Answers a pending ask and removes it: the ask's session, or none when it is no longer
    // pending or cannot be answered so (an ask shown cut cannot be allowed).
    virtual std::optional<std::string> answer(uint64_t id, Json const& answer) = 0;
    // Tells every phone and the window that the pending asks changed.
    virtual void changed() = 0;
    // The callback run after every change of the pending asks (replacing an earlier one).
    virtual void set_watcher(std::function<void()> watcher) = 0;
};

inline constexpr char const* ASK_GONE = "Claude is not waiting for that any more.";

// The board's asks of one session: its permission asks, in list order.
Json vorn_asks_of(BoardAsks& asks, std::string const& session);
// Allows or refuses one ask from the board.
Result<void> vorn_reply(BoardAsks& asks, uint64_t id, bool allow, std::optional<std::string> const& words);
