#pragma once

// The board's steps (the turns whose prompt begins with "/vorn:") with their cost at list
// price, taking the newest step back, and the project's saved versions.
// Thread: command tasks and the blocking pool; the turn records lock inside.

#include "base/json.h"
#include "base/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class TurnStore;
struct Turn;

struct StepWindow {
    uint64_t start { 0 };
    std::optional<uint64_t> end; // none while the step runs
};

bool step_is_undone(Turn const& turn, std::vector<Turn> const& all);
// One cost per window, in window order; empty when there is no transcript.
std::vector<double> step_costs(std::vector<StepWindow> const& windows, std::optional<std::filesystem::path> const& transcript);

Json vorn_steps(TurnStore const& turns, std::string const& session, std::filesystem::path const& projects_dir);
Result<std::string> vorn_undo(TurnStore& turns, std::string const& session, std::filesystem::path const& folder);

struct SavedVersion {
    std::string text;
    uint64_t at { 0 };
};
std::optional<SavedVersion> parse_version_line(std::string_view line);
Json vorn_history(std::filesystem::path const& folder);
