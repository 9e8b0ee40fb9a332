#pragma once

// The five other-model tools a Claude Code session reaches through the tool bridge:
// model_list, model_ask, worker_start, worker_result and worker_stop.
// Thread: the bridge's thread of the request (may block: model_ask, worker_result).

#include "base/json.h"
#include "models/worker_tool_list.h"
#include "models/workers.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

struct ToolAnswer {
    std::string text;
    bool error { false };
};

ToolAnswer worker_tool_call(std::shared_ptr<WorkersState> workers, std::string const& session_id,
    std::optional<std::filesystem::path> const& folder, std::string const& tool, Json const& args);

// The attached files of a question as one text, or the sentence that refuses them.
Result<std::string> model_ask_files(std::optional<std::filesystem::path> const& folder, std::vector<std::string> const& files);
