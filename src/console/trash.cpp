#include "console/trash.h"

#include "base/applog.h"
#include "base/text.h"
#include "claude/paths.h"
#include "console/pty.h"
#include "platform/desktop_trash.h"
#include "transcripts/transcripts.h"

#include <fmt/format.h>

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
        auto folder = fs::path(*transcript).replace_extension();
        std::error_code ec;
        if (fs::is_directory(folder, ec))
            items.push_back(folder);
    }
    if (!items.empty()) {
        auto trashed = desktop_trash(items);
        if (trashed.is_error())
            return Error("could not move the files to the trash: " + trashed.error().sentence());
    }
    std::string stem;
    for (char c : session_id)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')
            stem.push_back(c);
    std::error_code ec;
    fs::remove(state.data_dir / "turns" / (stem + ".json"), ec);
    app_log("INFO", fmt::format("session {} deleted: {} item(s) to the trash", short_id(session_id), items.size()));
    return static_cast<int>(items.size());
}
