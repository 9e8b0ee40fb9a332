#include "git/snapshot.h"

#include "base/random.h"
#include "git/gitops.h"

#include <cstdlib>

namespace fs = std::filesystem;

fs::path temp_index_path()
{
    char const* tmp = std::getenv("TMPDIR");
    fs::path dir = (tmp && *tmp) ? fs::path(tmp) : fs::path("/tmp");
    return dir / ("bt-index-" + uuid4_hex());
}

void remove_temp_index(fs::path const& path)
{
    std::error_code ec;
    fs::remove(path, ec);
    fs::remove(fs::path(path.string() + ".lock"), ec);
}

Result<std::string> git_snapshot_tree(fs::path const& folder)
{
    auto index = temp_index_path();
    // Starting from a copy of the real index lets git reuse its cached file data, so only
    // files changed since the last refresh are hashed again.
    if (auto where = git_run(folder, { "rev-parse", "--git-path", "index" })) {
        fs::path real = trim_text(where.value());
        if (real.is_relative())
            real = folder / real;
        std::error_code ec;
        fs::copy_file(real, index, fs::copy_options::overwrite_existing, ec);
        // The copy keeps the index's own time: git takes a file as unchanged from its cached
        // size and time only when the file is older than the index, so a file written in the
        // same moment as the index, same size, is hashed again rather than missed.
        if (!ec)
            fs::last_write_time(index, fs::last_write_time(real, ec), ec);
    }
    GitEnv env { { "GIT_INDEX_FILE", index.string() } };
    bool ignored = git_run(folder, { "check-ignore", "-q", ".claude/worktrees" }, { .env = env }).is_error() == false;
    auto add = ignored ? std::vector<std::string> { "add", "-A", "--", "." }
                       : std::vector<std::string> { "add", "-A", "--", ".", ":(exclude).claude/worktrees" };
    auto pair = env.front();
    auto added = git_run(folder, add, { .env = { pair }, .time_limit_s = GIT_TIMED_LIMIT_S });
    if (added.is_error()) {
        remove_temp_index(index);
        return added.release_error();
    }
    auto tree = git_run(folder, { "write-tree" }, { .env = { pair }, .time_limit_s = GIT_TIMED_LIMIT_S });
    remove_temp_index(index);
    if (tree.is_error())
        return tree.release_error();
    return trim_text(tree.value());
}
