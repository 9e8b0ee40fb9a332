#pragma once

// The pages' own state, kept in the data folder without looking inside: the UI state in
// state.json (with state.json.bak) and small named values, one file each.

#include "base/json.h"
#include "base/result.h"

#include <filesystem>
#include <optional>

class CommandRegistry;

// The JSON value in the file; missing, unreadable, unparsable or null gives nothing.
std::optional<Json> state_file_read(std::filesystem::path const& data_dir, std::string const& file_name);

// `<name>.json` in the data folder, or the sentence: bad store name "Foo".
Result<std::filesystem::path> kv_file(std::filesystem::path const& data_dir, std::string const& name);

Json store_load(std::filesystem::path const& data_dir);
Result<void> store_save(std::filesystem::path const& data_dir, Json const& value);
Result<Json> kv_load(std::filesystem::path const& data_dir, std::string const& name);
Result<void> kv_save(std::filesystem::path const& data_dir, std::string const& name, Json const& value);

void bind_store_commands(CommandRegistry& registry);
