/*
 * Finds which session and turn last changed each requested path. Turn records come first, the
 * latest turn winning for a path; the edit map then replaces that owner unless the turn began
 * after the edit. Paths known to neither source are missing from the answer, so it cannot be
 * matched to the request by index.
 */
#include "turns/owners.h"

#include "turns/edits.h"
#include "turns/turns.h"

#include <algorithm>
#include <map>

namespace fs = std::filesystem;

Json file_owner_value(FileOwner const& o)
{
    return Json { { "path", o.path }, { "session", o.session }, { "turn", o.turn }, { "label", o.label },
        { "ms", o.ms }, { "started_ms", o.started_ms } };
}

std::vector<FileOwner> work_owners(TurnStore const& turns, EditStore const& edits, std::string const& repo,
    std::vector<std::string> const& paths)
{
    std::vector<FileOwner> answer;
    if (paths.empty())
        return answer;
    auto key = folder_key(repo);
    std::map<std::string, FileOwner> table; // byte order, as std::string compares
    for (auto const& list : turns_load_all(turns.folder())) {
        for (auto const& t : list) {
            if (t.kind != "turn" || t.files.empty() || folder_key(t.repo) != key)
                continue;
            // A turn still running has no end yet, so its start stands in.
            uint64_t time = t.ended_ms.value_or(t.started_ms);
            for (auto const& f : t.files) {
                if (std::find(paths.begin(), paths.end(), f.path) == paths.end())
                    continue;
                auto it = table.find(f.path);
                if (it == table.end() || it->second.ms < time)
                    table[f.path] = FileOwner { f.path, t.session, t.id, t.label, time, t.started_ms };
            }
        }
    }
    for (auto& [_, owner] : table)
        answer.push_back(std::move(owner));
    // Only this leading part, one entry per path from the turns, is searched below. Paths added
    // later come from edits alone, and seen keeps them from repeating.
    size_t from_turns = answer.size();
    std::vector<std::string> seen;
    for (auto const& path : paths) {
        if (std::find(seen.begin(), seen.end(), path) != seen.end())
            continue;
        seen.push_back(path);
        auto edit = edits.find(slash_path((fs::path(repo) / path).string()));
        if (!edit)
            continue;
        FileOwner from_edit { path, edit->session, "", "", edit->ms, edit->ms };
        auto it = std::find_if(answer.begin(), answer.begin() + static_cast<ptrdiff_t>(from_turns),
            [&](FileOwner const& o) { return o.path == path; });
        // An edit at 500 takes over from a turn that ran from 400 to 900, but not from one that
        // started at 600.
        if (it == answer.begin() + static_cast<ptrdiff_t>(from_turns))
            answer.push_back(std::move(from_edit));
        else if (!(it->started_ms > edit->ms))
            *it = std::move(from_edit);
    }
    return answer;
}
