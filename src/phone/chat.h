#pragma once

// A session's Claude Code transcript read as a conversation for a phone: what the person
// typed, Claude's answers rendered from Markdown with one line per tool it used, and short
// notes where the conversation was summarised, interrupted or fed from elsewhere. Only the
// end of the file is read.
// Thread: any (blocking file work).

#include "base/json.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ChatPart {
    bool tool { false };
    std::string text; // the tool line, or the HTML of a text block
};

struct ChatMessage {
    std::string who; // "you", "claude" or "note"
    uint64_t ms { 0 };
    std::string text;
    std::vector<ChatPart> parts;
};

struct PhoneChat {
    std::vector<ChatMessage> msgs;
    bool more { false };
};

inline constexpr uint64_t CHAT_WINDOW_BYTES = 6291456;

PhoneChat phone_chat_read(std::filesystem::path const& path, size_t limit);
// The chat as the socket sends it: {"msgs": [...], "more": flag}.
Json phone_chat_json(PhoneChat const& chat);

std::optional<std::string> text_between(std::string_view s, std::string_view open, std::string_view close);
// The first n characters and "…" when the text is longer (nothing trimmed).
std::string chat_clip(std::string_view s, size_t n);
std::string chat_first_line(std::string_view s, size_t n);
std::string short_path(std::string_view path, std::string_view folder);
// The line shown for one tool use; none for tools that get no line.
std::optional<std::string> chat_tool_line(std::string const& name, Json const& input, std::string const& folder);
