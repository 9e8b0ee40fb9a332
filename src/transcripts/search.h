#pragma once

// Search over every conversation: the prompts and replies of all transcripts that contain a
// text, newest transcript first, with up to three snippets per session. Only lines whose raw
// text holds the query are parsed.
// Thread: any; nothing is shared between calls.

#include "base/json.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

Json transcript_search(std::filesystem::path const& projects_dir, std::string const& query, size_t limit);

// The context around the first case-insensitive match of an already lower-cased query.
std::optional<std::string> match_snippet(std::string_view text, std::string_view lowered_query);

// The same context around the first match of a case-folded query (base/casefold.h) in the
// text folded alike; the window is cut from the text's own characters.
std::optional<std::string> match_snippet_folded(std::string_view text, std::string_view folded_query);
