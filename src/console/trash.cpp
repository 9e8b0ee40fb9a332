/*
 * Deletes a session by moving its transcript, and the folder beside it if there is one, to the
 * desktop trash. session_delete refuses while the console runs, collects the items, checks them
 * all and then moves them one at a time. The result is the number of items moved, 0 when no
 * transcript was found.
 */
#include "console/trash.h"

#include "base/applog.h"
#include "base/text.h"
#include "claude/paths.h"
#include "console/pty.h"
#include "platform/desktop_trash.h"
#include "transcripts/transcripts.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

Result<int> session_delete(AppState const& state, std::string const& session_id)
{
    if (state.sessions) {
        for (auto const& id : session_ids(*state.sessions))
            if (id == session_id)
                return Error("the session is still running here - it has to be closed first");
    }
    auto projects = claude_projects_dir();
    std::vector<fs::path> items;
    if (auto transcript = transcript_path(projects, session_id); transcript && is_transcript_file(*transcript, projects)) {
        items.push_back(*transcript);
        // The folder has the transcript's name without its extension: abc.jsonl goes with abc.
        auto folder = fs::path(*transcript).replace_extension();
        std::error_code ec;
        if (fs::is_directory(folder, ec))
            items.push_back(folder);
    }
    // Every item is checked before the first one moves, so that a refusal leaves the
    // transcript whole; a move that still fails later says what went already.
    for (auto const& item : items) {
        struct stat st;
        // lstat accepts a link whose target is gone, and moving an item out needs write and search
        // rights on its parent folder.
        if (::lstat(item.c_str(), &st) != 0 || ::access(item.parent_path().c_str(), W_OK | X_OK) != 0)
            return Error("could not move the files to the trash: " + item.filename().string() + ": " + errno_text(errno));
    }
    for (size_t i = 0; i < items.size(); ++i) {
        // One item per call, so a failure at the second can name the first as already gone.
        auto trashed = desktop_trash({ items[i] });
        if (trashed.is_error()) {
            std::string sentence = "could not move the files to the trash: " + trashed.error().sentence();
            if (i > 0)
                sentence += fmt::format(" ({} is in the trash already, {} is not)", items[0].filename().string(), items[i].filename().string());
            return Error(sentence);
        }
    }
    std::error_code ec;
    // Removed outright rather than trashed, and only once every move succeeded; a missing file is
    // no error.
    fs::remove(state.data_dir / "turns" / (session_file_stem(session_id) + ".json"), ec);
    app_log("INFO", fmt::format("session {} deleted: {} item(s) to the trash", short_id(session_id), items.size()));
    return static_cast<int>(items.size());
}
