#pragma once

// The Claude Code child of a job run: its command line, its environment, and the run itself in
// a process group of its own within a time limit, output collected.
// Thread: the run's own thread; the child list is process-wide and locked inside.

#include "base/result.h"
#include "jobs/jobs.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The fixed instruction that tells Claude Code nobody is watching.
std::string unattended_system_prompt(std::string const& job_name);

// "Read,Glob,Grep,...,Bash(git log *)"; empty when nothing is allowed.
std::vector<std::string> allowed_tools(Permissions const& p);

// The arguments after the program, up to and including the prompt, which follows "--" so that
// no instruction can be read as an option. A model entry's route replaces the model and adds
// its settings.
std::vector<std::string> job_command_line(Job const& job, std::string const& prompt, std::optional<ModelRoute> const& route);

// Names a job's secret may not take: they would replace what the child needs to run.
bool secret_name_reserved(std::string const& name);
// A model text that could be read as an option.
bool model_text_refused(std::string const& model);

struct ChildOutcome {
    std::string out;
    std::string err;
    std::optional<int32_t> exit_code;
    bool timed_out { false };
};

// Runs `claude` in `folder` with the job environment plus `pairs` (a later name wins), in a
// new process group; at the limit the whole group is killed. Errors: "start {}: {}", or the
// system's text when waiting fails (the group is killed first). A run with a `job_id` ends
// early when that job's run is ended (job_run_end), even when that came before the start.
Result<ChildOutcome> claude_child_run(std::filesystem::path const& claude, std::filesystem::path const& folder,
    std::vector<std::string> const& args, EnvPairs const& pairs, uint64_t limit_seconds, std::string const& job_id = {});

// The keepers of running job (and worker) children, each with the job it runs for.
// job_child_add answers false when that job's run was already ended: the caller ends it.
bool job_child_add(int pid, std::string const& job_id = {});
void job_child_remove(int pid);
// Ends the run of a job (a deleted job's), now and for a child it has yet to start, until
// job_run_forget at the run's end.
void job_run_end(std::string const& job_id);
void job_run_forget(std::string const& job_id);
bool job_run_ended(std::string const& job_id);
// Empties the list and answers what it held.
std::vector<int> job_child_take_all();
// At the application's exit: every running job's process group is ended, and a child added
// after it is refused (its caller ends it).
void job_children_kill_all();
// True once the program's exit has ended the job children.
bool job_children_ending();
