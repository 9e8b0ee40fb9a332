#pragma once

// Whether the computer is ready for vorn mode: Claude Code and its login, git, and Node 20
// or newer, each with a plain sentence, the steps to fix it and a link.
// Thread: the blocking pool; every check runs afresh.

#include "base/json.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The program's standard output when it ends with status 0 within the limit; else none.
std::optional<std::string> run_with_timeout(std::string const& program, std::vector<std::string> const& args, unsigned limit_s);
std::string tool_version(std::string_view output);
// The major number of a version text ("v20.1.0" gives 20), or none.
std::optional<uint32_t> node_major(std::string_view version);

struct ReadyProbes {
    std::optional<std::filesystem::path> claude;
    std::optional<std::filesystem::path> git;
    std::optional<std::filesystem::path> node;
};
ReadyProbes ready_probes();

Json vorn_ready(ReadyProbes const& probes);
std::string vorn_login_sentence(bool claude_found);
std::string vorn_install(std::string const& what);
