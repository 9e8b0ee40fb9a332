#pragma once

// Bounded readers of one transcript: the last reply, a pending plan and its questions, the
// pictures tool results carried, and the sessions whose file tool calls touched a path.
// Thread: any; no state is shared between calls.

#include "base/json.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

// The whole of the newest main-conversation assistant reply, or none.
std::optional<std::string> session_reply(std::filesystem::path const& projects_dir, std::string const& session);
// The one-line summary of a transcript's newest assistant text, or none (with a WARN line).
std::optional<std::string> last_reply(std::filesystem::path const& projects_dir, std::string const& path);

// {plan, questions}: the newest proposed plan and the questions still waiting for an answer.
Json session_plan(std::filesystem::path const& projects_dir, std::string const& session);

// The newest pictures of tool results as data addresses, newest first, at most `cap`.
Json session_media(std::filesystem::path const& projects_dir, std::string const& session, size_t cap);
// A picture reaches the page only as a raster type with well-formed base64 data.
bool picture_media_type_allowed(std::string_view media_type);
bool is_strict_base64(std::string_view data);

// The sessions whose Read and edit calls name a path containing the query.
Json sessions_touching(std::filesystem::path const& projects_dir, std::string const& query, size_t limit);
