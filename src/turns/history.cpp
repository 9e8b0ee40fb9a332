/*
 * Snapshots of working folders are kept as commits in bare shadow git repositories, reached by
 * running git with its directory set to the shadow and its work tree set to the folder. A snapshot
 * takes two steps: history_stage turns the folder's files into a tree, then history_commit wraps
 * that tree in a commit, names it with a ref and drops refs that are too old or too far down the
 * list. Listing, comparing, restoring and deleting start from those refs, whose names carry time
 * and kind. Stage and commit take the repository's non-recursive lock themselves, so a caller must
 * not already hold it. A separate pass removes repositories whose working folder is gone.
 */
#include "turns/history.h"

#include "base/applog.h"
#include "base/files.h"
#include "base/text.h"
#include "base/threads.h"

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;

namespace {

constexpr uint64_t DAY_MS = 86'400'000;
// A position in the newest-first list, not a count of automatic snapshots: manual ones take up
// places too, though history_commit never drops them.
constexpr size_t SNAPSHOTS_KEPT = 400;
constexpr size_t FIRST_SNAPSHOT_FILE_LIMIT = 30000;

// Uses lstat, so a symbolic link counts as present even when its target is missing.
bool exists_no_follow(fs::path const& p)
{
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

// With both variables set, a git command run inside the working folder uses the shadow's index,
// refs and objects instead of the folder's own.
GitEnv shadow_env(fs::path const& repo, fs::path const& folder)
{
    return { { "GIT_DIR", display_form(repo.string()) }, { "GIT_WORK_TREE", display_form(folder.string()) } };
}

std::string ref_name(uint64_t time_ms, std::string const& kind)
{
    // The zero padding makes name order equal time order, which the refname sort in history_refs
    // depends on. Time 1700000000000 with kind "manual" gives refs/snap/001700000000000-manual.
    return fmt::format("refs/snap/{:015}-{}", time_ms, kind);
}

// Matches the full id against the listed snapshots, so an id that no ref points at ends here with
// an error and is not handed on to git. The result also carries the refname, which history_delete
// needs.
Result<SnapshotRef> history_find(HistoryStore& store, fs::path const& folder, fs::path const& repo, std::string const& id)
{
    for (auto& r : history_refs(store, folder, repo))
        if (r.id == id)
            return r;
    return Error(SNAPSHOT_GONE_SENTENCE);
}

// The newest modification time in ms among the paths that can be read.
std::optional<uint64_t> newest_mtime_ms(std::vector<fs::path> const& paths)
{
    std::optional<uint64_t> newest;
    for (auto const& p : paths) {
        struct stat st;
        if (::stat(p.c_str(), &st) != 0)
            continue;
        // Nanoseconds are cut down to whole milliseconds: 5 s and 7,900,000 ns give 5007.
        int64_t ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
        // A time before 1970 becomes 0; casting the negative value directly would turn it into a
        // huge one that wins every comparison.
        uint64_t value = ms < 0 ? 0 : static_cast<uint64_t>(ms);
        if (!newest || value > *newest)
            newest = value;
    }
    return newest;
}

// Runs on its own thread without the repository's lock, so a snapshot may be in progress
// meanwhile. The one-hour prune age spares objects just written that no ref reaches yet, such as a
// tree between history_stage and history_commit.
void history_gc_start(fs::path repo)
{
    (void)spawn_named_thread("history-gc", [repo = std::move(repo)] {
        (void)git_run(repo, { "gc", "-q", "--prune=1.hour.ago" }, { .env = { { "GIT_DIR", display_form(repo.string()) } } });
    });
}

}

Json snapshot_value(Snapshot const& s)
{
    return Json { { "id", s.id }, { "label", s.label }, { "kind", s.kind }, { "time_ms", s.time_ms } };
}

HistoryConfig HistoryStore::read_config(fs::path const& folder)
{
    HistoryConfig config;
    auto path = folder / "config.json";
    struct stat st {};
    // No file is the normal first-run case and gives the defaults without a warning.
    if (::lstat(path.c_str(), &st) != 0)
        return config;
    // A damaged file is set aside with a word in the log, never silently read as the defaults:
    // its settings may still be recovered by hand, and the next save does not overwrite it.
    auto json = read_json_file(path);
    if (!json || !json->is_object()) {
        (void)set_aside_with_warning(path, json ? "not an object" : "not JSON");
        return config;
    }
    // Both fields are checked before either is used, so a file with one bad field gives the
    // defaults for both. The upper bound protects the narrowing cast below: 4294967296 would
    // otherwise become 0 days.
    auto enabled = json->find("enabled");
    auto days = json->find("keep_days");
    if (enabled == json->end() || !enabled->is_boolean() || days == json->end() || !days->is_number_unsigned()
        || days->get<uint64_t>() > UINT32_MAX) {
        (void)set_aside_with_warning(path, "its settings are not in their written form");
        return config;
    }
    config.enabled = enabled->get<bool>();
    config.keep_days = static_cast<uint32_t>(days->get<uint64_t>());
    return config;
}

// Returns a copy made under the lock, so the two fields belong to the same save.
HistoryConfig HistoryStore::settings() const
{
    std::lock_guard lock(m_settings_mutex);
    return m_config;
}

Result<void> HistoryStore::set_config(bool enabled, uint64_t keep_days)
{
    // Out-of-range days are moved to the nearest limit, not refused: 0 becomes 1 and 1000 becomes
    // 365.
    HistoryConfig config { enabled, static_cast<uint32_t>(std::clamp<uint64_t>(keep_days, 1, 365)) };
    (void)make_dirs(m_folder);
    auto written = write_json_atomic(m_folder / "config.json", Json { { "enabled", config.enabled }, { "keep_days", config.keep_days } });
    if (written.is_error()) {
        app_log("WARN", fmt::format("hist  could not save config.json: {}", written.error().sentence()));
        return Error(fmt::format("could not save config.json: {}", written.error().sentence()), written.error().kind());
    }
    // The lock is taken after the file is written, so readers of the settings do not wait for the
    // disk.
    std::lock_guard lock(m_settings_mutex);
    m_config = config;
    return {};
}

// Two levels of locking: the map's mutex covers finding or creating the entry, and the
// repository's own mutex is locked after that one is released. Waiting for a busy repository
// therefore does not block callers that want another.
std::unique_lock<std::mutex> HistoryStore::lock_repo(fs::path const& repo)
{
    std::mutex* held;
    {
        std::lock_guard lock(m_repo_locks_mutex);
        // The normalised path is the key, so "a/./b" and "a/b" share one mutex. Entries are never
        // erased, which keeps the raw pointer valid after the map is unlocked.
        auto& slot = m_repo_locks[repo.lexically_normal()];
        if (!slot)
            slot = std::make_unique<std::mutex>();
        held = slot.get();
    }
    return std::unique_lock<std::mutex>(*held);
}

// The values are cached for the life of the store, so a later change to the folder's git
// configuration is not seen. Git runs without the cache lock; two threads may both ask, and
// emplace keeps the first answer stored.
std::pair<std::string, std::string> HistoryStore::line_ends(fs::path const& folder)
{
    auto key = folder.lexically_normal();
    {
        std::lock_guard lock(m_cache_mutex);
        if (auto it = m_line_ends.find(key); it != m_line_ends.end())
            return it->second;
    }
    // Git reports an unset key as a failure, so failure and empty output both lead to the
    // fallback.
    auto value = [&](char const* name, char const* fallback) {
        auto out = git_run(folder, { "config", "--get", name });
        auto text = out ? trim_text(out.value()) : std::string();
        return text.empty() ? std::string(fallback) : text;
    };
    std::pair<std::string, std::string> ends { value("core.autocrlf", "false"), value("core.eol", "native") };
    std::lock_guard lock(m_cache_mutex);
    m_line_ends.emplace(key, ends);
    return ends;
}

// The same folder text must give the same name in every run, since this is how an existing history
// is found again; changing the name part or the hash would leave earlier repositories unused. The
// name part is for people to read, the hash tells folders apart. "/home/me/my app/" has the last
// component "my app", so its name part is "myapp".
fs::path history_repo_dir(HistoryStore const& store, std::string const& folder)
{
    // The last ordinary component, "." pieces and trailing slashes ignored.
    std::string last;
    size_t start = 0;
    // The comparison includes the end position, so the piece after the last slash is visited too,
    // even when it is empty.
    while (start <= folder.size()) {
        auto end = folder.find('/', start);
        if (end == std::string::npos)
            end = folder.size();
        auto piece = folder.substr(start, end - start);
        if (!piece.empty() && piece != ".")
            last = piece;
        start = end + 1;
    }
    std::string name;
    // A path ending in ".." offers no usable name, so the name part stays empty and the hash alone
    // identifies it.
    if (last != "..") {
        for (char c : display_form(last)) {
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
            if (ok && name.size() < 40)
                name += c;
        }
    }
    uint64_t hash = 0xcbf29ce484222325ULL;
    // Bytes are taken as unsigned; a signed char above 127 would be sign-extended and change the
    // hash.
    for (unsigned char c : slash_path(folder)) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    return store.folder() / fmt::format("{}-{:016x}.git", name, hash);
}

Result<std::string> history_git(HistoryStore& store, fs::path const& folder, fs::path const& repo,
    std::vector<std::string> args)
{
    // With the shadow as git's directory, the folder's own repository configuration is not read,
    // so its line-end settings are passed explicitly to the commands that convert files. Without
    // them, adding and checking out could convert differently from the folder's own git.
    bool writes_files = std::any_of(args.begin(), args.end(), [](auto const& a) { return a == "add" || a == "checkout"; });
    if (writes_files) {
        auto [autocrlf, eol] = store.line_ends(folder);
        // These options must stand before the subcommand, hence the insertion at the front.
        // Turning safecrlf off keeps git from refusing a file whose line ends would not survive a
        // round trip.
        std::vector<std::string> prefix { "-c", "core.autocrlf=" + autocrlf, "-c", "core.eol=" + eol, "-c", "core.safecrlf=false" };
        args.insert(args.begin(), prefix.begin(), prefix.end());
    }
    return git_run(folder, args, { .env = shadow_env(repo, folder) });
}

std::vector<SnapshotRef> parse_snapshot_refs(std::string_view output)
{
    std::vector<SnapshotRef> refs;
    for (auto line : split_lines(output)) {
        auto fields = split_on(line, '\x1f', 3);
        if (fields.size() < 2)
            continue;
        std::string_view refname = fields[0];
        // Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole name is used.
        auto last = refname.substr(refname.rfind('/') + 1);
        // The first dash separates time from kind, so "001700000000000-manual" gives 1700000000000
        // and "manual", and a kind may itself contain dashes. Names that do not fit are skipped,
        // not treated as errors.
        auto dash = last.find('-');
        if (dash == std::string_view::npos)
            continue;
        auto time = parse_decimal(last.substr(0, dash), UINT64_MAX);
        if (!time)
            continue;
        refs.push_back(SnapshotRef { std::string(refname), std::string(fields[1]),
            fields.size() > 2 ? std::string(fields[2]) : std::string(), std::string(last.substr(dash + 1)), *time });
    }
    return refs;
}

std::vector<SnapshotRef> history_refs(HistoryStore& store, fs::path const& folder, fs::path const& repo)
{
    // Only the shadow repository is read, in its own folder: the snapshots of a folder that is
    // gone stay listed, as the way back to it.
    (void)store;
    (void)folder;
    // The descending name sort puts the newest first; history_commit relies on that when it takes
    // the front entry as the newest and counts positions.
    auto out = git_run(repo, { "for-each-ref", "--sort=-refname", "--format=%(refname)%1f%(objectname)%1f%(contents:subject)", "refs/snap" }, { .env = { { "GIT_DIR", display_form(repo.string()) } } });
    // A git failure looks the same to callers as a repository without snapshots.
    if (out.is_error())
        return {};
    return parse_snapshot_refs(out.value());
}

namespace {

// Removes the temporary object files git leaves when it cannot finish writing one (a full
// disk): under the repository's lock nothing else is writing there, so each is a leftover.
void remove_object_leftovers(fs::path const& repo)
{
    std::error_code ec;
    auto objects = repo / "objects";
    for (fs::recursive_directory_iterator it(objects, fs::directory_options::none, ec), end; !ec && it != end; it.increment(ec)) {
        // Entries directly under "objects" have depth 0 and files inside its subfolders depth 1,
        // so the walk goes no deeper than that.
        if (it.depth() >= 1)
            it.disable_recursion_pending();
        auto name = it->path().filename().string();
        if (name.starts_with("tmp_obj_") && it->is_regular_file(ec))
            fs::remove(it->path(), ec);
        // The loop stops on a set error, so a failed check or removal is cleared here to let the
        // walk continue; an error from the increment itself still ends it.
        ec.clear();
    }
}

}

// Brings the shadow's index in line with the folder, deletions included, and writes it as a tree.
// No ref is made, so history_changes and history_diff can call it to capture the present state
// without creating a snapshot.
Result<std::string> history_write_tree(HistoryStore& store, fs::path const& folder, fs::path const& repo)
{
    // Only this process writes shadow repositories, and only under the repository's lock the
    // caller holds: an index lock found now was left by a run that was killed, and would
    // refuse every later snapshot of the folder.
    std::error_code ec;
    fs::remove(repo / "index.lock", ec);
    // check-ignore succeeds when the path is ignored; the exclusion is added just when the
    // folder's ignore rules do not already cover it.
    bool ignored = !history_git(store, folder, repo, { "check-ignore", "-q", ".claude/worktrees" }).is_error();
    std::vector<std::string> add { "add", "-A", "--", "." };
    if (!ignored)
        add.push_back(":(exclude).claude/worktrees");
    auto added = history_git(store, folder, repo, add);
    // The tree is written only after a successful add, so a half-updated index never becomes a
    // snapshot.
    auto tree = added.is_error() ? Result<std::string>(added.release_error()) : history_git(store, folder, repo, { "write-tree" });
    if (tree.is_error()) {
        remove_object_leftovers(repo);
        return tree.release_error();
    }
    return trim_text(tree.value());
}

// An empty optional means the snapshot was deliberately skipped, which callers must tell apart
// from an error. That happens only for automatic snapshots: when history is switched off, or when
// a first one would cover too many files.
Result<std::optional<std::string>> history_stage(HistoryStore& store, std::string const& folder, Automatic automatic)
{
    if (automatic == Automatic::Yes && !store.settings().enabled)
        return std::optional<std::string>();
    // A shadow repository is made only for a folder that is there: a missing folder, a file,
    // a relative path or no path at all would leave an empty repository behind for nothing.
    if (!fs::path(folder).is_absolute() || !is_existing_folder(folder))
        return Error(FOLDER_GONE_SENTENCE, ErrorKind::FolderGone);
    auto repo = history_repo_dir(store, folder);
    auto lock = store.lock_repo(repo);
    bool exists = exists_no_follow(repo / "HEAD");
    // The size limit applies to the first automatic snapshot alone; once a repository exists, for
    // instance through a manual snapshot, later automatic ones go ahead. If the listing fails, as
    // in a folder without git, the count is unknown and the snapshot proceeds.
    if (automatic == Automatic::Yes && !exists) {
        if (auto listed = git_run(folder, { "ls-files", "-z" })) {
            // With -z each name ends in a NUL, so counting those is right even for names
            // containing newlines. 30000 files still pass, 30001 do not.
            auto count = std::count(listed.value().begin(), listed.value().end(), '\0');
            if (static_cast<size_t>(count) > FIRST_SNAPSHOT_FILE_LIMIT)
                return std::optional<std::string>();
        }
    }
    if (!exists) {
        // The repository's name holds just a hash of the path, so folder.txt records the path
        // itself for history_prune_pass. A failed write does not stop the snapshot; the pass then
        // leaves this repository alone.
        TRY(git_run(store.folder(), { "init", "-q", "--bare", repo.string() }));
        (void)write_file_atomic(repo / "folder.txt", folder);
    }
    return std::optional<std::string>(TRY(history_write_tree(store, folder, repo)));
}

std::string snapshot_label(std::string_view label)
{
    // Without a newline, find gives npos and the whole label is taken. "Fix login\r\nmore" becomes
    // "Fix login".
    auto line = label.substr(0, label.find('\n'));
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    auto text = cut_chars(trim_text(display_form(line)), LABEL_CHARS);
    return text.empty() ? "Snapshot" : text;
}

// The commit becomes a snapshot once its ref is written, and old refs are dropped after that, so a
// failure earlier on costs no existing snapshot.
Result<std::optional<Snapshot>> history_commit(HistoryStore& store, std::string const& folder, std::string const& tree,
    std::string const& label, std::string const& kind)
{
    auto repo = history_repo_dir(store, folder);
    auto lock = store.lock_repo(repo);
    auto refs = history_refs(store, folder, repo);
    // Compares with the newest snapshot only, so going back to an older state still makes a new
    // one. The ^{tree} suffix turns the commit id into its tree id, which can be compared with the
    // given tree.
    if (kind != "manual" && !refs.empty()) {
        auto newest = history_git(store, folder, repo, { "rev-parse", refs.front().id + "^{tree}" });
        if (newest && trim_text(newest.value()) == tree)
            return std::optional<Snapshot>();
    }
    auto text = snapshot_label(label);
    uint64_t time_ms = now_ms();
    // Times must strictly rise, or two snapshots in one millisecond could share a ref name and a
    // clock set back would sort the new one below older ones. With the newest at 5000 and the
    // clock at 4990, this one gets 5001.
    if (!refs.empty() && refs.front().time_ms >= time_ms)
        time_ms = refs.front().time_ms + 1;
    // Git dates hold whole seconds, so the millisecond time survives only in the ref name.
    auto date = fmt::format("{} +0000", time_ms / 1000);
    auto env = shadow_env(repo, folder);
    // Commit-tree needs an author and a committer; supplying them here makes snapshots work
    // without a configured git identity.
    env.insert(env.end(), {
        { "GIT_AUTHOR_NAME", "Brambletide" }, { "GIT_AUTHOR_EMAIL", SNAPSHOT_EMAIL },
        { "GIT_COMMITTER_NAME", "Brambletide" }, { "GIT_COMMITTER_EMAIL", SNAPSHOT_EMAIL },
        { "GIT_AUTHOR_DATE", date }, { "GIT_COMMITTER_DATE", date } });
    // No parent is passed, so snapshots do not keep one another alive and any one can be dropped
    // alone.
    auto made = git_run(folder, { "commit-tree", tree }, { .env = env, .input = text + "\n", .failure = GitFailure::ErrorOrOutput });
    if (made.is_error()) {
        remove_object_leftovers(repo);
        return made.release_error();
    }
    auto commit = trim_text(made.value());
    auto ref = ref_name(time_ms, kind);
    TRY(history_git(store, folder, repo, { "update-ref", ref, commit }));

    auto now = now_ms();
    // read_config accepts a 0 from the file, so the minimum of one day is applied here as well.
    uint64_t keep_days = std::max<uint32_t>(store.settings().keep_days, 1);
    uint64_t span = keep_days * DAY_MS;
    // Guards the unsigned subtraction: when the span exceeds the current time the cutoff is 0 and
    // nothing counts as too old.
    uint64_t cutoff = now > span ? now - span : 0;
    size_t removed = 0;
    // Read again so that the new ref is part of the list and positions count from it. The list
    // does not change while refs are deleted, so the indexes stay valid.
    auto all = history_refs(store, folder, repo);
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].kind == "manual")
            continue;
        if (i >= SNAPSHOTS_KEPT || all[i].time_ms < cutoff) {
            if (history_git(store, folder, repo, { "update-ref", "-d", all[i].refname }))
                ++removed;
        }
    }
    if (removed > 0) {
        // The marker's modification time records the last collection, limiting them to one a day.
        // A missing marker gives the largest age, so the first removal starts one, and a marker
        // dated in the future gives age 0. If the marker cannot be written, no collection starts,
        // since nothing would hold back the next.
        auto marker = repo / "brambletide-gc";
        auto last = newest_mtime_ms({ marker });
        uint64_t age = !last ? now : (now > *last ? now - *last : 0);
        if (age >= DAY_MS && write_file_atomic(marker, ""))
            history_gc_start(repo);
    }
    return std::optional<Snapshot>(Snapshot { commit, text, kind, time_ms });
}

std::vector<Snapshot> history_list(HistoryStore& store, std::string const& folder)
{
    auto repo = history_repo_dir(store, folder);
    std::vector<Snapshot> list;
    // A folder without a shadow repository simply has no snapshots, so git is not run.
    if (!exists_no_follow(repo / "HEAD"))
        return list;
    for (auto& r : history_refs(store, folder, repo))
        list.push_back(Snapshot { r.id, r.label, r.kind, r.time_ms });
    return list;
}

// Bytes of the files under a folder (links not followed); what cannot be read counts 0.
static uint64_t bytes_under(fs::path const& folder)
{
    uint64_t total = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // A separate error code per file, so one unreadable file does not end the walk.
        std::error_code size_ec;
        if (it->is_regular_file(size_ec)) {
            auto size = it->file_size(size_ec);
            if (!size_ec)
                total += size;
        }
    }
    return total;
}

Result<std::optional<ManualSnapshot>> history_snapshot(HistoryStore& store, std::string const& folder, std::string const& label)
{
    // The label becomes the commit message, which git cuts at a NUL.
    if (label.find('\0') != std::string::npos)
        return Error(LABEL_NUL_SENTENCE);
    auto repo = history_repo_dir(store, folder);
    // Measured before staging, because staging already writes the file contents into the
    // repository. For a first snapshot this is 0, so the reported size includes the new
    // repository's own files.
    auto before = bytes_under(repo);
    auto tree = TRY(history_stage(store, folder, Automatic::No));
    if (!tree)
        return std::optional<ManualSnapshot>();
    auto snap = TRY(history_commit(store, folder, *tree, label, "manual"));
    if (!snap)
        return std::optional<ManualSnapshot>();
    auto after = bytes_under(repo);
    // A collection running in between can shrink the repository; growth is then reported as 0
    // instead of wrapping around.
    auto grown = after > before ? after - before : 0;
    app_log("INFO", fmt::format("hist  manual snapshot of {}: {} bytes added to the history", folder, grown));
    return std::optional<ManualSnapshot>(ManualSnapshot { std::move(*snap), grown });
}

// Compares the snapshot with a tree of the files as they are now, in that order, so status "A"
// means a file that appeared after the snapshot. With renames off, a moved file shows as one
// removal and one addition, which history_restore can handle separately.
Result<std::vector<ChangedFile>> history_changes(HistoryStore& store, std::string const& folder, std::string const& id)
{
    auto repo = history_repo_dir(store, folder);
    auto lock = store.lock_repo(repo);
    auto snap = TRY(history_find(store, folder, repo, id));
    auto tree = TRY(history_write_tree(store, folder, repo));
    return git_diff_tree(folder, shadow_env(repo, folder), snap.id, tree, Renames::Off);
}

Result<DiffView> history_diff(HistoryStore& store, std::string const& folder, std::string const& id,
    std::string const& file, bool ignore_ws)
{
    auto repo = history_repo_dir(store, folder);
    auto lock = store.lock_repo(repo);
    auto snap = TRY(history_find(store, folder, repo, id));
    auto tree = TRY(history_write_tree(store, folder, repo));
    return git_diff_view(folder, shadow_env(repo, folder), snap.id, tree, file, file, ignore_ws, "snapshot");
}

// Puts back the changed files, or those among them named in paths, after saving the present state.
// Failures on single files are collected in the outcome and do not stop the rest.
Result<RevertOutcome> history_restore(HistoryStore& store, std::string const& folder, std::string const& id,
    std::optional<std::vector<std::string>> const& paths)
{
    // This call locks and unlocks the repository itself, so it must come before the lock taken
    // further down.
    auto changes = TRY(history_changes(store, folder, id));
    auto repo = history_repo_dir(store, folder);
    auto snap = TRY(history_find(store, folder, repo, id));
    std::vector<ChangedFile> selected;
    // No paths means all changed files. A requested path that has not changed is in neither list
    // of the outcome.
    for (auto& c : changes)
        if (!paths || std::find(paths->begin(), paths->end(), c.path) != paths->end())
            selected.push_back(std::move(c));
    RevertOutcome outcome;
    if (!selected.empty()) {
        // The safety snapshot comes before any file is touched, and an error in either step ends
        // the restore with the folder unchanged. If the newest snapshot already holds this state,
        // history_commit makes no new one.
        if (auto tree = TRY(history_stage(store, folder, Automatic::No)))
            TRY(history_commit(store, folder, *tree, "Before restoring: " + snap.label, "safety"));
        // Taken only now because history_stage and history_commit lock the same mutex; holding it
        // earlier would deadlock.
        auto lock = store.lock_repo(repo);
        for (auto const& c : selected) {
            // The file did not exist in the snapshot, so restoring means removing it. One that has
            // vanished meanwhile gives no error and counts as reverted.
            if (c.status == "A") {
                std::error_code ec;
                fs::remove(fs::path(folder) / c.path, ec);
                if (ec)
                    outcome.skipped.emplace_back(c.path, first_line(ec.message()));
                else
                    outcome.reverted.push_back(c.path);
                continue;
            }
            // Literal pathspecs keep names containing characters such as "*" or a leading ":" from
            // matching other files.
            auto done = history_git(store, folder, repo, { "--literal-pathspecs", "checkout", snap.id, "--", c.path });
            if (done) {
                outcome.reverted.push_back(c.path);
            } else {
                auto reason = first_line(done.error().sentence());
                outcome.skipped.emplace_back(c.path, reason.empty() ? "could not be restored" : reason);
            }
        }
    }
    app_log("INFO", fmt::format("hist  restore: {} file(s) put back, {} skipped", outcome.reverted.size(), outcome.skipped.size()));
    return outcome;
}

Result<void> history_delete(HistoryStore& store, std::string const& folder, std::string const& id)
{
    auto repo = history_repo_dir(store, folder);
    auto lock = store.lock_repo(repo);
    auto snap = TRY(history_find(store, folder, repo, id));
    // The snapshot is gone from the list once its ref is deleted; the collection after it only
    // frees space, so its failure is ignored.
    TRY(history_git(store, folder, repo, { "update-ref", "-d", snap.refname }));
    (void)history_git(store, folder, repo, { "gc", "-q", "--prune=now" });
    return {};
}

size_t history_prune_pass(HistoryStore& store, uint64_t now)
{
    uint64_t keep_days = std::max<uint32_t>(store.settings().keep_days, 1);
    uint64_t limit = keep_days * DAY_MS;
    std::error_code ec;
    fs::directory_iterator it(store.folder(), ec);
    if (ec)
        return 0;
    size_t removed = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        auto repo = it->path();
        auto name = repo.filename().string();
        auto dot = name.rfind('.');
        // Accepts names such as "app-0123456789abcdef.git"; a bare ".git" is passed over because
        // its dot is at position 0.
        if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "git")
            continue;
        struct stat st;
        if (::stat(repo.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        // Without a readable folder.txt there is no telling which folder the repository belongs
        // to, so it is kept.
        auto text = read_whole_file(repo / "folder.txt");
        if (text.is_error() || !is_valid_utf8(text.value()))
            continue;
        auto folder = trim(text.value());
        if (folder.empty())
            continue;
        // Only a folder that is positively gone loses its history: an unmounted disk or a
        // folder we may not look into keeps it.
        if (::stat(folder.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR))
            continue;
        // A directory's time changes when entries are added or removed in it, so the newest of
        // these four stands for the last change to the history.
        auto newest = newest_mtime_ms({ repo / "refs", repo / "packed-refs", repo / "objects", repo });
        // If none of the times can be read, the repository counts as old; a time in the future
        // counts as age 0 and keeps it.
        uint64_t age = !newest ? now : (now > *newest ? now - *newest : 0);
        if (age < limit)
            continue;
        // Held through the removal, so staging, committing or restoring in this repository cannot
        // run while its files disappear.
        auto lock = store.lock_repo(repo);
        std::error_code rm;
        fs::remove_all(repo, rm);
        // A removal that ended in an error is not counted, even if part of the repository is
        // already gone.
        if (!rm)
            ++removed;
    }
    if (removed > 0)
        app_log("INFO", fmt::format("hist  removed the history of {} folder(s) that are gone", removed));
    return removed;
}

void history_prune(std::shared_ptr<HistoryStore> store, std::chrono::milliseconds wait)
{
    auto until = std::chrono::steady_clock::now() + wait;
    // The clock is checked again after each sleep, so the pass cannot start before the wait is
    // over. Holding the store by shared pointer keeps it alive for as long as the thread runs.
    while (std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_until(until);
    history_prune_pass(*store, now_ms());
}
