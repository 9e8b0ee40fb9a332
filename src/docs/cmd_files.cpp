/*
 * Turns page commands into calls on the documents, code viewer, roadmap and editor functions and
 * wraps what they give back as JSON answers. A handler takes its typed arguments from the Call,
 * runs the matching function and hands the result to Answer. TRY leaves the handler with the error
 * at the first argument or step that fails, so the steps after it do not run. The handlers keep no
 * state between calls, and the page can reach them only once bind_docs_commands has given them
 * their names in the registry.
 */
#include "docs/cmd_files.h"

#include "app/dispatcher.h"
#include "docs/code.h"
#include "docs/codewalk.h"
#include "docs/dashboard.h"
#include "docs/docs.h"
#include "docs/docsearch.h"
#include "docs/roadmaps.h"

#include <chrono>
#include <fmt/format.h>

#include "base/applog.h"

namespace {

// The repositories a session's turns changed files in belong to the turn records, which
// this build does not hold yet: a session outside a repository then lists its own folder.
SessionRepos session_repos_source()
{
    return {};
}

Reply docs_list_cmd(Call const& call)
{
    auto sessions = TRY(call.need<std::vector<DocSession>>("sessions"));
    auto added = TRY(call.need<std::vector<std::string>>("added"));
    return Answer(docs_list_json(docs_list_run(sessions, added, session_repos_source())));
}

Reply docs_search_cmd(Call const& call)
{
    auto sessions = TRY(call.need<std::vector<DocSession>>("sessions"));
    auto added = TRY(call.need<std::vector<std::string>>("added"));
    auto query = TRY(call.need<std::string>("query"));
    // A missing limit arrives here as an empty optional, and docs_search_limit turns it into the
    // number the search runs with.
    auto limit = docs_search_limit(TRY(call.opt<uint64_t>("limit")));
    auto folders = docs_scan(sessions, added, session_repos_source());
    // The clock starts after docs_scan has returned, so the logged time covers the search alone
    // and not the scan of the folders.
    auto started = std::chrono::steady_clock::now();
    auto result = docs_search_run(folders, query, limit);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    app_log("INFO", fmt::format("docs  searched {} files, {} match, in {} ms", result.searched, result.files.size(), ms));
    return Answer(docs_search_json(result));
}

// Answers with the file's Markdown text itself, moved out of the document that was read;
// docs_render_cmd takes the same two arguments and answers with the rendered form.
Reply docs_source_cmd(Call const& call)
{
    auto root = TRY(call.need_folder("root"));
    auto path = TRY(call.need_path("path"));
    auto doc = TRY(markdown_file_read(root, path));
    return Answer(Json(std::move(doc.text)));
}

Reply docs_render_cmd(Call const& call)
{
    auto root = TRY(call.need_folder("root"));
    auto path = TRY(call.need_path("path"));
    return Answer(docs_render_json(TRY(docs_render_file(root, path))));
}

Reply docs_image_cmd(Call const& call)
{
    auto root = TRY(call.need_folder("root"));
    auto path = TRY(call.need_path("path"));
    return Answer(Json(TRY(docs_image_data(root, path))));
}

// Takes root and path as plain strings, where its neighbours use need_folder and need_path: text
// that path_text_usable turns down then answers null, the same as a place outside any repository,
// instead of failing the call. The check has to stay ahead of code_git, which passes both on to
// the path lookup and to git.
Reply code_in_repo_cmd(Call const& call)
{
    auto root = TRY(call.need<std::string>("root"));
    auto path = TRY(call.need<std::string>("path"));
    if (!path_text_usable(root) || !path_text_usable(path))
        return Answer(Json(nullptr));
    auto loc = code_git(root, path);
    if (!loc)
        return Answer(Json(nullptr));
    Json j = Json::object();
    j["repo"] = loc->repo;
    j["path"] = loc->path;
    return Answer(j);
}

Reply code_annotate_cmd(Call const& call)
{
    auto root = TRY(call.need_folder("root"));
    auto path = TRY(call.need_path("path"));
    return Answer(blame_runs_json(TRY(code_annotate(root, path))));
}

Reply code_read_cmd(Call const& call)
{
    auto root = TRY(call.need_folder("root"));
    auto path = TRY(call.need_path("path"));
    return Answer(code_file_json(TRY(code_read(root, path))));
}

Reply code_stat_cmd(Call const& call)
{
    auto root = TRY(call.need_folder("root"));
    auto path = TRY(call.need_path("path"));
    auto [modified, size] = TRY(code_stat(root, path));
    // The page reads these two by position, so the order is fixed: modification time in
    // milliseconds first, size in bytes second.
    return Answer(Json::array({ modified, size }));
}

Reply code_changes_cmd(Call const& call)
{
    auto root = TRY(call.need_folder("root"));
    auto path = TRY(call.need_path("path"));
    return Answer(code_changes_json(TRY(code_changes(root, path))));
}

Reply code_places_cmd(Call const& call)
{
    return Answer(code_places(TRY(call.need<std::string>("cwd"))));
}

Reply code_dir_cmd(Call const& call)
{
    auto root = TRY(call.need_folder("root"));
    auto dir = TRY(call.need<std::string>("dir"));
    // Left out, this means false, and the folder may be answered from a listing up to eight
    // seconds old; true forces a new walk.
    auto fresh = TRY(call.opt<bool>("fresh")).value_or(false);
    return Answer(TRY(code_dir(root, dir, fresh)));
}

Reply code_files_cmd(Call const& call)
{
    auto root = TRY(call.need_folder("root"));
    // Passing false accepts a kept listing, so a file made a moment ago may not be in it yet. Only
    // the paths are answered: the walk's git letters and its truncated mark do not reach the page
    // here.
    return Answer(Json(TRY(code_walk(root, false)).files));
}

Reply code_grep_cmd(Call const& call)
{
    auto root = TRY(call.need_folder("root"));
    // All four fields are required, so a page that leaves one out gets an error and not a silent
    // default.
    CodeGrep q;
    q.text = TRY(call.need<std::string>("text"));
    q.regex = TRY(call.need<bool>("regex"));
    q.match_case = TRY(call.need<bool>("case"));
    q.word = TRY(call.need<bool>("word"));
    return Answer(TRY(code_grep(root, q)));
}

Reply roadmaps_cmd(Call const& call)
{
    auto roots = TRY(call.need<std::vector<std::string>>("roots"));
    // Starting from an array keeps the answer a list, [], when no roadmap is collected.
    Json out = Json::array();
    for (auto const& s : roadmaps_collect(roots))
        out.push_back(roadmap_summary_json(s));
    return Answer(out);
}

Reply belvane_ensure_cmd(Call const& call)
{
    auto repo = TRY(call.need_folder("repo"));
    auto port = TRY(call.need<uint16_t>("port"));
    return Answer(Json(TRY(belvane_ensure(repo, port))));
}

} // namespace

void bind_docs_commands(CommandRegistry& registry, EditorHost host)
{
    registry.bind("docs_list", docs_list_cmd);
    registry.bind("docs_search", docs_search_cmd);
    registry.bind("docs_source", docs_source_cmd);
    registry.bind("docs_render", docs_render_cmd);
    registry.bind("docs_image", docs_image_cmd);
    registry.bind("code_in_repo", code_in_repo_cmd);
    registry.bind("code_annotate", code_annotate_cmd);
    registry.bind("code_places", code_places_cmd);
    registry.bind("code_dir", code_dir_cmd);
    registry.bind("code_files", code_files_cmd);
    registry.bind("code_grep", code_grep_cmd);
    registry.bind("code_read", code_read_cmd);
    registry.bind("code_stat", code_stat_cmd);
    registry.bind("code_changes", code_changes_cmd);
    registry.bind("roadmaps", roadmaps_cmd);
    registry.bind("belvane_ensure", belvane_ensure_cmd);
    // Bound in two steps: the first function takes the roots out of the Call, the second does the
    // work from those roots alone. Whatever else the work should need has to be read in the first
    // step and carried over in its result.
    registry.bind_blocking<std::vector<std::string>>("repos_without_roadmap",
        [](Call const& call) -> Result<std::vector<std::string>> { return call.need<std::vector<std::string>>("roots"); },
        [](std::vector<std::string>& roots) -> Reply {
            // Lost work answers as no repository rather than as a failure.
            try {
                return Answer(Json(repos_without_roadmap(roots)));
            } catch (...) {
                return Answer(Json::array());
            }
        });
    // The host is captured by value because the handler runs long after bind_docs_commands has
    // returned and its parameter is gone.
    registry.bind("open_in_editor", [host](Call const& call) -> Reply {
        EditorRequest r;
        r.editor = TRY(call.need<std::string>("editor"));
        r.custom = TRY(call.need<std::string>("custom"));
        r.file = TRY(call.need_path("file"));
        r.line = TRY(call.opt<uint32_t>("line"));
        r.col = TRY(call.opt<uint32_t>("col"));
        return Answer(Json(TRY(open_in_editor(r, host))));
    });
}
