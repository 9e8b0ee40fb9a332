#pragma once

// The pages' own state, kept in the data folder without looking inside: the UI state in
// state.json (with state.json.bak) and small named values, one file each.

#include "base/json.h"
#include "base/result.h"

#include <filesystem>
#include <optional>
#include <string_view>


// The JSON value in the file; missing, unreadable, unparsable or null gives nothing.
std::optional<Json> state_file_read(std::filesystem::path const& data_dir, std::string const& file_name);

// True for the names of the program's own files in the data folder: a page may neither read
// nor replace those through the named values.
bool kv_name_owned(std::string_view name);

// `<name>.json` in the data folder, or the sentence: bad store name "Foo" (also for the
// program's own files).
Result<std::filesystem::path> kv_file(std::filesystem::path const& data_dir, std::string const& name);

Json store_load(std::filesystem::path const& data_dir);
// True when the page has saved its state in this data folder before (its copy or the backup).
bool store_saved_before(std::filesystem::path const& data_dir);
Result<void> store_save(std::filesystem::path const& data_dir, Json const& value);
Result<Json> kv_load(std::filesystem::path const& data_dir, std::string const& name);
inline constexpr size_t KV_NAME_LIMIT = 200;
inline constexpr char const* KV_NAME_TOO_LONG = "That store name is too long (more than 200 letters).";
Result<void> kv_save(std::filesystem::path const& data_dir, std::string const& name, Json const& value);
