#pragma once

// The phone actions that only read: repositories, diffs, turns, transcript search, usage,
// jobs, roadmaps, places and the Docs panel.
// Thread: a blocking pool thread (git, folder walks and scans run inline).

#include "base/json.h"
#include "base/result.h"

#include <string>

struct ActionContext;

inline constexpr char const* DOCS_ROOT_SENTENCE = "That folder is not in the computer's Docs panel.";
inline constexpr char const* DOCS_FILE_SENTENCE = "That file is not in the computer's Docs panel.";

Result<Json> action_repos(ActionContext const& ctx, Json const& args);
Result<Json> action_repo(ActionContext const& ctx, Json const& args);
Result<Json> action_diff(ActionContext const& ctx, Json const& args);
Result<Json> action_turns(ActionContext const& ctx, Json const& args);
Result<Json> action_turn_diff(ActionContext const& ctx, Json const& args);
Result<Json> action_search(ActionContext const& ctx, Json const& args);
Result<Json> action_usage(ActionContext const& ctx, Json const& args);
Result<Json> action_jobs(ActionContext const& ctx, Json const& args);
Result<Json> action_job_runs(ActionContext const& ctx, Json const& args);
Result<Json> action_roadmaps(ActionContext const& ctx, Json const& args);
Result<Json> action_places(ActionContext const& ctx, Json const& args);
// docs, doc_search, doc and doc_image: the window is asked for the Docs panel's scope first.
Result<Json> action_docs(ActionContext const& ctx, std::string const& name, Json const& args);

// The span of the usage report a phone asked for: 1 to 31 days, 7 unless a whole number.
uint32_t usage_days_of(Json const& args);
