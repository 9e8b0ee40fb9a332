#pragma once

// What a job run needs of a configured model entry: whether its model text names one, and the
// settings, model and key that point its Claude Code child at it, with the local server made
// ready and leased for the run.
// Thread: any (blocking: may wait minutes for a local model to load).

#include "base/result.h"
#include "models/models.h"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct JobModelEntry {
    Entry entry;
    std::string model;
};

// The entry and model a job's model text ("entry/model") names, or none for a Claude model name.
std::optional<JobModelEntry> job_model_entry(std::filesystem::path const& data_dir, std::string const& model_text);

struct JobModelRun {
    std::string model;         // the value that replaces the one after "--model"
    std::string settings_text; // for "--settings": {"env":{...}} in compact JSON
    std::vector<std::pair<std::string, std::string>> secret_env; // appended after the job's secrets
};

// Makes the entry's local server ready, leases it under the run's lease key, opens the key and
// builds the environment. The error is the sentence that fails the run. Pair it with
// job_model_release when the run ends, whatever happened.
Result<JobModelRun> job_model_prepare(JobModelEntry const& found, std::string const& lease);
void job_model_release(std::string const& lease);
