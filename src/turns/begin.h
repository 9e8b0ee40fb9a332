#pragma once

// Opening a turn: the repository's working tree written as the turn's before-state, an open
// record appended, and beside it a local-history snapshot "Before: <prompt>".
// Thread: the session's edits thread (blocking git calls).

#include "turns/turns.h"

#include <functional>
#include <string>
#include <vector>

class HistoryStore;

enum class Lazy { No, Yes };

// True when the record was appended, or a turn that could not be recorded was noted. `on_safe` (may be empty) is called once, after the
// before-snapshot and the history stage are done and before the history commit.
bool turn_begin(TurnStore& turns, HistoryStore& history, std::string const& key, std::string const& folder,
    std::string const& label, Lazy lazy, std::function<void()> on_safe);

bool has_open_turn(TurnStore const& turns, std::string const& key, std::string const& folder);

// Up to `limit` repositories the session changed files in lately, newest first (of its
// newest 40 records, existing folders only).
std::vector<std::string> session_repos(TurnStore const& turns, std::string const& key, size_t limit);
