#pragma once

// The program's own temporary files that a write cut off by a crash or a kill left behind
// (".<name>.<hex>.tmp" beside each file it writes), and the hidden folder of a project
// creation cut off, are removed at start once they are older than the run: in the data
// folder, in the home folder and Claude Code's folder, and in the folders of the saved
// sessions and vorn projects the program knows.
// Thread: the sweep runs on a thread of its own, off the start path.

#include <cstdint>
#include <filesystem>
#include <vector>

// When this process started (taken as the program's module is loaded): what is older is of
// an earlier run.
int64_t process_start_ms();

// The folders the sweep looks into (each one level deep only), without duplicates.
std::vector<std::filesystem::path> stale_temp_folders(std::filesystem::path const& data_dir, std::filesystem::path const& home);

// Removes what is older than `run_start_ms` in those folders; answers how many went.
size_t stale_temps_sweep(std::filesystem::path const& data_dir, std::filesystem::path const& home, int64_t run_start_ms);
