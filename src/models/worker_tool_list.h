#pragma once

// The five other-model tools (model_list, model_ask, worker_start, worker_result, worker_stop)
// as Claude Code is shown them. One list for the --browser helper, which offers them beside
// the browser tools, and for the core.
// Lean: libc, libstdc++ and header-only JSON only, so the lean executable links it too.

#include <nlohmann/json.hpp>

nlohmann::ordered_json worker_tool_list();
