#pragma once

// The configured model endpoints of models.json as a console start reads them, and the
// environment that points Claude Code at one of their models.

#include "base/json.h"
#include "base/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct Model {
    std::string id;
    std::optional<uint32_t> context;
};

struct Entry {
    std::string id;
    std::string name;
    std::string kind { "anthropic" };
    std::string address;
    std::optional<std::string> key; // sealed
    std::vector<Model> models;
};

// The first entry with that id, or "That model entry is not there any more.".
Result<Entry> model_entry_find(std::filesystem::path const& data_dir, std::string const& entry_id);

struct ModelEnv {
    Json settings; // an object of texts, in a fixed order
    std::vector<std::pair<std::string, std::string>> secret;
};

ModelEnv model_env_unchecked(Entry const& entry, std::string const& model_id, std::optional<std::string> const& opened_key);
Result<ModelEnv> model_env(Entry const& entry, std::string const& model_id, std::optional<std::string> const& opened_key);
