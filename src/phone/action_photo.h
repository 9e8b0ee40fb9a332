#pragma once

// Photos sent from a phone for the sessions to read: checked by their first bytes, kept in
// the folder "phone-photos" of the data folder (at most 200, none older than seven days).
// Thread: any (blocking file work).

#include "base/json.h"
#include "base/result.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

struct ActionContext;

inline constexpr size_t PHOTO_MAX_BYTES = 6291456;
inline constexpr size_t PHOTO_MAX_TEXT = 8388624;

// Stores one photo; answers the new file's full path. The file is private to this user and
// never replaces another photo, even one saved in the same millisecond.
Result<std::string> phone_photo_save(std::filesystem::path const& folder, std::string_view bytes, uint64_t now_ms);

Result<Json> action_photo(ActionContext const& ctx, Json const& args);
