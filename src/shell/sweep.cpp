#include "shell/sweep.h"

#include "base/clock.h"
#include "base/files.h"
#include "base/json.h"

#include <dirent.h>
#include <set>

namespace fs = std::filesystem;

namespace {

// Enough for every saved session and project; a state file naming more is not read further.
constexpr size_t FOLDER_LIMIT = 4000;

int64_t const START_MS = static_cast<int64_t>(now_ms());

void add_subfolders(std::vector<fs::path>& out, fs::path const& folder)
{
    auto entries = folder_entries(folder);
    if (!entries)
        return;
    for (auto const& e : *entries) {
        std::error_code ec;
        if (e.type == DT_DIR || (e.type == DT_UNKNOWN && fs::is_directory(fs::symlink_status(folder / e.name, ec))))
            out.push_back(folder / e.name);
    }
}

// A folder the program writes into, its own folders inside it (Claude Code's per-project
// settings, a vorn project's record) and the parent a vorn project was created in.
void add_project(std::vector<fs::path>& out, std::string const& text)
{
    if (text.empty() || text.front() != '/' || text.find('\0') != std::string::npos)
        return;
    fs::path folder = fs::path(text).lexically_normal();
    out.push_back(folder);
    out.push_back(folder / ".claude");
    out.push_back(folder / ".vorn");
    if (folder.has_parent_path() && folder.parent_path() != folder)
        out.push_back(folder.parent_path());
}

}

int64_t process_start_ms()
{
    return START_MS;
}

std::vector<fs::path> stale_temp_folders(fs::path const& data_dir, fs::path const& home)
{
    std::vector<fs::path> out { data_dir };
    add_subfolders(out, data_dir);
    add_subfolders(out, data_dir / "job-runs");
    if (!home.empty()) {
        out.push_back(home);
        out.push_back(home / ".claude");
    }
    // The page's saved sessions: `sessions` of its state, each with its folder as `cwd`.
    if (auto state = read_json_file(data_dir / "state.json"); state && state->is_object()) {
        if (auto sessions = state->find("sessions"); sessions != state->end() && sessions->is_array()) {
            for (auto const& s : *sessions) {
                if (out.size() >= FOLDER_LIMIT)
                    break;
                if (s.is_object())
                    if (auto cwd = s.find("cwd"); cwd != s.end() && cwd->is_string())
                        add_project(out, cwd->get<std::string>());
            }
        }
    }
    if (auto projects = read_json_file(data_dir / "vorn-projects.json"); projects && projects->is_array())
        for (auto const& p : *projects)
            if (p.is_string() && out.size() < FOLDER_LIMIT)
                add_project(out, p.get<std::string>());
    std::set<fs::path> seen;
    std::vector<fs::path> unique;
    for (auto& f : out)
        if (seen.insert(f).second)
            unique.push_back(std::move(f));
    return unique;
}

size_t stale_temps_sweep(fs::path const& data_dir, fs::path const& home, int64_t run_start_ms)
{
    size_t removed = 0;
    for (auto const& folder : stale_temp_folders(data_dir, home))
        removed += remove_stale_temps(folder, run_start_ms);
    return removed;
}
