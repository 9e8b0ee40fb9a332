#pragma once

// Session templates: named presets for starting a console, one JSON file each in the folder
// "templates" of the data folder, the id being the file's name.
// Thread: any; no locks (a file is only ever put in place by a rename).

#include "base/json.h"
#include "base/result.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct Template {
    std::string id;
    std::string name;
    std::string folder;
    std::string prompt;
    std::string model;
    std::string mode;
    bool worktree { false };
    uint64_t tries { 1 };
};

Json template_json(Template const& t);
// The id made from a name: "Daily review: API (part 2)" gives "daily-review-api-part-2".
std::string template_id_from_name(std::string const& name);

std::vector<Template> templates_list(std::filesystem::path const& data_dir);
// A name whose id another template's different name holds is refused.
Result<std::string> template_save(std::filesystem::path const& data_dir, Template t);
inline constexpr char const* TEMPLATE_GONE_SENTENCE = "That template no longer exists.";
Result<void> template_delete(std::filesystem::path const& data_dir, std::string const& id);
