#include "console/trash.h"

#include "base/applog.h"
#include "base/text.h"
#include "claude/paths.h"
#include "console/pty.h"
#include "transcripts/transcripts.h"

#include <fmt/format.h>
#include <gio/gio.h>

namespace fs = std::filesystem;

Result<void> desktop_trash(std::vector<fs::path> const& paths)
{
    for (auto const& path : paths) {
        GFile* file = g_file_new_for_path(path.c_str());
        GError* error = nullptr;
        bool moved = g_file_trash(file, nullptr, &error);
        g_object_unref(file);
        if (!moved) {
            std::string text = error ? error->message : "the trash refused it";
            if (error)
                g_error_free(error);
            return Error(text);
        }
    }
    return {};
}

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
    std::error_code ec;
    fs::remove(state.data_dir / "turns" / (session_file_stem(session_id) + ".json"), ec);
    app_log("INFO", fmt::format("session {} deleted: {} item(s) to the trash", short_id(session_id), items.size()));
    return static_cast<int>(items.size());
}
