#pragma once

// The hook command: Claude Code runs the program with --hook for each hook event; the event
// is read from standard input, given its console tab and posted to the running application's
// hook intake server. It never fails a hook: every path ends quietly.
// Lean: libc, libstdc++ and header-only JSON only.

#include <optional>
#include <string>
#include <string_view>

inline constexpr size_t HOOK_INPUT_LIMIT = 2 * 1024 * 1024;

void hook_main();

// The request body for an event read from standard input: the event as compact JSON with
// "bt_tab" set when it is an object and there is a tab; input that is not one JSON value
// (or not UTF-8) counts as an empty object.
std::string hook_event_body(std::string_view input, std::optional<std::string> const& tab);

// The request head the hook command sends, CR LF line ends, ending with the empty line.
std::string hook_request_head(std::string_view token, size_t body_length);
