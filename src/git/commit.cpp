/*
 * Reads the state of a work tree, shows its diffs, stages files or single hunks, and commits and
 * pushes. Status text from git is parsed into `WorkStatus`, diffs into `DiffView` or `FileHunks`,
 * and the `_value` functions turn these into JSON. Names and texts are converted to a display form
 * for the page, while git gets the real path and the raw bytes of a patch. Staging hunks takes two
 * calls: `work_hunks` hands out positions and headers, then `work_apply_hunks` makes the same diff
 * again and refuses if they no longer match. `work_commit` keeps the commit even when the push
 * after it fails.
 */
#include "git/commit.h"

#include "base/files.h"
#include "base/applog.h"
#include "base/pool.h"
#include "base/process.h"
#include "base/text.h"
#include "docs/folderpath.h"
#include "git/gitops.h"
#include "git/repos.h"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// A dot is how porcelain v2 writes "unchanged on this side".
std::optional<std::string> nonempty_letter(char c)
{
    if (c == '.')
        return std::nullopt;
    return std::string(1, c);
}

// Splits at single blanks into at most n fields; the last keeps the remainder.
std::vector<std::string_view> fields_at_most(std::string_view text, size_t n)
{
    std::vector<std::string_view> fields;
    // Stops one field short of n, so the rest stays whole and a path with blanks survives. With n
    // = 3, "a b my file" gives "a", "b" and "my file".
    while (fields.size() + 1 < n) {
        auto blank = text.find(' ');
        if (blank == std::string_view::npos)
            break;
        fields.push_back(text.substr(0, blank));
        text.remove_prefix(blank + 1);
    }
    fields.push_back(text);
    return fields;
}

// The first letter is the index, the second the work tree: ".M" leaves `staged` empty and sets
// `unstaged` to "M".
void set_letters(StatusEntry& entry, std::string_view xy)
{
    if (xy.size() >= 1)
        entry.staged = nonempty_letter(xy[0]).value_or("");
    if (xy.size() >= 2)
        entry.unstaged = nonempty_letter(xy[1]).value_or("");
}

// Reads at most `limit` + 1 bytes of a file, so a file that grew past the limit after its size
// was tested is still caught without holding more than that.
Result<std::string> read_at_most(fs::path const& path, size_t limit)
{
    auto opened = open_regular_file(path, { .follow_links = true });
    if (opened.is_error())
        return opened.release_error();
    // From here the descriptor is closed by hand, so every way out of the function has to close
    // it.
    int fd = opened.value().fd.release();
    std::string data;
    char buf[65536];
    while (data.size() <= limit) {
        // Asks for no more than is left up to `limit` + 1, so the data never passes that. A result
        // longer than `limit` tells the caller that the file is too large.
        ssize_t r = ::read(fd, buf, std::min(sizeof buf, limit + 1 - data.size()));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            // Kept before `close`, which may overwrite `errno`.
            int err = errno;
            ::close(fd);
            return Error(errno_text(err));
        }
        if (r == 0)
            break;
        data.append(buf, static_cast<size_t>(r));
    }
    ::close(fd);
    return data;
}

Json optional_text(std::optional<std::string> const& text)
{
    return text ? Json(*text) : Json(nullptr);
}

Json optional_number(std::optional<uint32_t> const& n)
{
    return n ? Json(*n) : Json(nullptr);
}

}

// `parse_work_status` depends on these flags: v2 sets the record layout, and `-z` ends records
// with NUL and leaves paths unquoted, so blanks, newlines and quotes in names arrive as they are.
std::vector<std::string> work_status_args()
{
    return { "status", "--porcelain=v2", "-z", "--branch", "--untracked-files=all" };
}

// Adds to `st` what the output holds and leaves the other fields alone. Records that are too short
// or of an unknown kind are skipped without an error.
void parse_work_status(std::string_view output, WorkStatus& st)
{
    std::vector<std::string_view> records;
    while (!output.empty()) {
        auto nul = output.find('\0');
        records.push_back(output.substr(0, nul));
        if (nul == std::string_view::npos)
            break;
        output.remove_prefix(nul + 1);
    }
    for (size_t i = 0; i < records.size(); ++i) {
        auto rec = records[i];
        if (rec.size() < 2)
            continue;
        if (rec.starts_with("# branch.head ")) {
            st.branch = rec.substr(14);
            st.detached = st.branch == "(detached)";
        } else if (rec.starts_with("# branch.upstream ")) {
            st.upstream = std::string(rec.substr(18));
        } else if (rec.starts_with("# branch.ab ")) {
            std::tie(st.ahead, st.behind) = parse_branch_ab(rec.substr(12));
        } else if (rec.starts_with("1 ")) {
            // The path is the eighth and last field after the "1 " mark, so its blanks are not
            // split.
            auto f = fields_at_most(rec.substr(2), 8);
            if (f.size() < 8)
                continue;
            StatusEntry e;
            e.path = f[7];
            set_letters(e, f[0]);
            st.files.push_back(std::move(e));
        } else if (rec.starts_with("2 ")) {
            // A rename or copy has one field more than a plain change, and its old path is the
            // next NUL record. That record is stepped over even when this one is malformed, or the
            // old path would be read as a record of its own.
            auto f = fields_at_most(rec.substr(2), 9);
            std::string old_path = i + 1 < records.size() ? std::string(records[i + 1]) : std::string();
            ++i;
            if (f.size() < 9)
                continue;
            StatusEntry e;
            e.path = f[8];
            e.old_path = std::move(old_path);
            set_letters(e, f[0]);
            st.files.push_back(std::move(e));
        } else if (rec.starts_with("u ")) {
            // Unmerged paths have ten fields. Their two letters are not stored; `conflict` marks
            // the entry instead.
            auto f = fields_at_most(rec.substr(2), 10);
            if (f.size() < 10)
                continue;
            StatusEntry e;
            e.path = f[9];
            e.conflict = true;
            st.files.push_back(std::move(e));
        } else if (rec.starts_with("? ")) {
            // Untracked files have no letters of their own, so "?" is put on the work tree side.
            StatusEntry e;
            e.path = rec.substr(2);
            e.unstaged = "?";
            st.files.push_back(std::move(e));
        }
    }
}

Result<WorkStatus> read_work_status(std::string const& repo)
{
    // The remote and operation lookups are small reads that do not depend on the status, so
    // they run beside it rather than after it; the answer is the same, the wait shorter.
    struct Side {
        bool has_remote { false };
        std::optional<std::string> operation;
    } side;
    // `Result` needs some value to start with; the first task replaces this one.
    Result<std::string> out = Error("");
    // Task 0 writes only `out` and task 1 only `side`, so the two need no lock.
    parallel_for(2, [&](size_t i) {
        if (i == 0) {
            out = git_run(repo, work_status_args());
            return;
        }
        auto remote = git_run(repo, { "remote" });
        // When `git remote` fails, the repository counts as having no remote and the status is
        // still answered.
        side.has_remote = !remote.is_error() && !trim_text(remote.value()).empty();
        side.operation = git_operation(repo);
    });
    if (out.is_error())
        return out.release_error();
    WorkStatus st;
    st.repo = repo;
    parse_work_status(out.value(), st);
    st.has_remote = side.has_remote;
    st.operation = std::move(side.operation);
    return st;
}

// Tells which operation is under way from the marker files git keeps in its directory. Empty both
// when there is none and when the git directory cannot be found.
std::optional<std::string> git_operation(fs::path const& repo)
{
    auto out = git_run(repo, { "rev-parse", "--git-dir" });
    if (out.is_error())
        return std::nullopt;
    auto dir_text = trim_text(out.value());
    // git may print a relative path such as ".git", which is joined to the repository, or an
    // absolute one, as in a linked work tree.
    fs::path dir = dir_text.starts_with("/") ? fs::path(dir_text) : (dir_text.empty() ? repo : repo / dir_text);
    // The first marker found wins. The rebase markers come first because a rebase that stops on a
    // conflict can leave CHERRY_PICK_HEAD as well, and would otherwise be named a cherry-pick.
    static constexpr std::pair<char const*, char const*> markers[] = {
        { "rebase-merge", "rebase" },
        { "rebase-apply", "rebase" },
        { "MERGE_HEAD", "merge" },
        { "CHERRY_PICK_HEAD", "cherry-pick" },
        { "REVERT_HEAD", "revert" },
    };
    for (auto const& [marker, name] : markers) {
        struct stat st;
        if (::lstat((dir / marker).c_str(), &st) == 0)
            return std::string(name);
    }
    return std::nullopt;
}

// Absent optionals become null, but an unchanged side is an empty string, so the page can tell "no
// old path" from "no letter".
Json work_status_value(WorkStatus const& st)
{
    Json v = Json::object();
    v["repo"] = st.repo;
    v["branch"] = st.branch;
    v["detached"] = st.detached;
    v["upstream"] = optional_text(st.upstream);
    v["ahead"] = st.ahead;
    v["behind"] = st.behind;
    v["has_remote"] = st.has_remote;
    v["operation"] = optional_text(st.operation);
    Json files = Json::array();
    for (auto const& f : st.files) {
        Json e = Json::object();
        e["path"] = f.path;
        e["old_path"] = optional_text(f.old_path);
        e["staged"] = f.staged;
        e["unstaged"] = f.unstaged;
        e["conflict"] = f.conflict;
        files.push_back(std::move(e));
    }
    v["files"] = std::move(files);
    return v;
}

Result<void> work_stage(std::string const& repo, std::vector<std::string> const& shown, bool staged)
{
    RepositoryPrograms programs; // the person's own action
    // Without paths, `git add -A` would stage the whole tree.
    if (shown.empty())
        return {};
    std::vector<std::string> paths;
    // All names are resolved before git changes anything, so one bad name leaves the index as it
    // was.
    for (auto const& p : shown)
        paths.push_back(TRY(git_path_from_display(repo, p)));
    if (staged) {
        // `-A` also stages the deletion of a listed file that is gone from disk.
        TRY(git_run(repo, pathspec_args({ "add", "-A" }, paths)));
        return {};
    }
    // Before the first commit there is no HEAD to restore from, so the paths are taken out of the
    // index instead; `--cached` keeps the files on disk.
    auto head = git_run(repo, { "rev-parse", "--verify", "-q", "HEAD" });
    if (!head.is_error())
        TRY(git_run(repo, pathspec_args({ "restore", "--staged" }, paths)));
    else
        TRY(git_run(repo, pathspec_args({ "rm", "--cached", "-q" }, paths)));
    return {};
}

// Tracked files go through `git diff`. An untracked one, which a plain diff leaves out, is read
// from disk and shown as all added lines.
Result<DiffView> work_diff(std::string const& repo, std::string const& shown, bool staged, bool ignore_ws)
{
    if (!is_existing_folder(repo))
        return Error(FOLDER_GONE_SENTENCE, ErrorKind::FolderGone);
    auto file = TRY(git_path_from_display(repo, shown));
    // Used as a yes or no question: `--error-unmatch` makes git fail for a path the index does not
    // know. A staged diff goes to git either way, since a staged deletion is no longer in the
    // index.
    auto tracked = git_run(repo, pathspec_args({ "ls-files", "--error-unmatch" }, { file }));
    if (!tracked.is_error() || staged) {
        // The huge context puts the unchanged lines in the output too, not only those near a
        // change. External diff and textconv programs are off so that the rows are parsed from
        // git's own format, and literal pathspecs keep a "*" in a name from matching other files.
        std::vector<std::string> args { "--literal-pathspecs", "diff", "--no-color", "--no-ext-diff", "--no-textconv",
            "--unified=1000000" };
        if (staged)
            args.push_back("--cached");
        if (ignore_ws)
            args.push_back("-w");
        args.push_back("--");
        args.push_back(file);
        auto out = TRY(git_run(repo, args));
        // The last argument names what is compared against: HEAD for the staged diff, the index
        // for the other.
        return parse_diff_rows(out, shown, shown, staged ? "HEAD" : "staged");
    }
    auto resolved = resolve_in_folder(repo, file);
    if (resolved.is_error())
        return Error(fmt::format("read {}: {}", shown, resolved.error().sentence()));
    DiffView view { shown, shown, "", false, {}, std::nullopt };
    // The size is tested before anything is read, so a huge untracked file never fills memory.
    struct stat st;
    if (::stat(resolved.value().c_str(), &st) != 0)
        return Error(fmt::format("read {}: {}", shown, errno_text(errno)));
    auto too_large = [&](uint64_t size) {
        view.note = fmt::format("file too large to show ({} KB)", size / 1024);
        return view;
    };
    if (static_cast<uint64_t>(st.st_size) > DIFF_SHOW_LIMIT)
        return too_large(static_cast<uint64_t>(st.st_size));
    auto bytes = read_at_most(resolved.value(), DIFF_SHOW_LIMIT);
    if (bytes.is_error())
        return Error(fmt::format("read {}: {}", shown, bytes.error().sentence()));
    auto const& data = bytes.value();
    // Reached when the file grew after `stat`. At most one byte past the limit was read, so the
    // size in the note is about the limit and not the file's full size.
    if (data.size() > DIFF_SHOW_LIMIT)
        return too_large(data.size());
    // One NUL byte anywhere makes the file binary; the test runs on the raw bytes, before they are
    // converted for display.
    if (data.find('\0') != std::string::npos) {
        view.binary = true;
        view.note = "binary file";
        return view;
    }
    auto text = display_form(data);
    uint32_t no = 0;
    // Only the new side exists, numbered from 1.
    for (auto line : split_lines(text))
        view.rows.push_back(DiffRow { "add", std::nullopt, DiffSide { ++no, std::string(line) } });
    return view;
}

// `work_hunks` and `work_apply_hunks` both build their diff from these arguments. Hunk positions
// and headers agree between the two only while the arguments stay shared; another context size,
// for one, would merge or split hunks.
std::vector<std::string> file_diff_args(std::string const& file, bool staged)
{
    std::vector<std::string> args { "--literal-pathspecs", "diff", "--no-color", "--no-ext-diff", "--no-textconv", "-U3" };
    if (staged)
        args.push_back("--cached");
    args.push_back("--");
    args.push_back(file);
    return args;
}

Result<std::string> git_file_diff(std::string const& repo, std::string const& file, bool staged)
{
    auto out = TRY(git_output(repo, file_diff_args(file, staged)));
    // Without `--exit-code`, `git diff` ends with 0 whether or not there are differences, so any
    // other code is a failure.
    if (out.code != 0)
        return Error(out.err.empty() ? std::string("git diff failed") : out.err);
    return std::move(out.out);
}

// Cuts a diff into the part before the first hunk and the hunks, each line with its newline, so
// that head and hunks put together give the input byte for byte.
SplitDiff split_hunks(std::string_view diff)
{
    SplitDiff split;
    while (!diff.empty()) {
        auto nl = diff.find('\n');
        auto len = nl == std::string_view::npos ? diff.size() : nl + 1;
        auto line = diff.substr(0, len);
        diff.remove_prefix(len);
        // A content line carries a blank, "+" or "-" in front, so file text that itself begins
        // with "@@ " does not open a hunk.
        if (line.size() >= 3 && line.starts_with("@@ "))
            split.hunks.emplace_back(line);
        else if (split.hunks.empty())
            split.head.append(line);
        else
            split.hunks.back().append(line);
    }
    return split;
}

// The first line number of a range: "-12,7" loses its sign and the part from the comma, which
// leaves 12. A missing or unreadable token gives 1.
uint32_t hunk_range_start(std::optional<std::string_view> token)
{
    if (!token)
        return 1;
    auto t = *token;
    while (!t.empty() && (t.front() == '+' || t.front() == '-'))
        t.remove_prefix(1);
    t = t.substr(0, t.find(','));
    return static_cast<uint32_t>(parse_decimal(t, std::numeric_limits<uint32_t>::max()).value_or(1));
}

// Rebuilds the line numbers of both sides from the hunk headers, as the diff does not write them
// on each line. `file` is used only as the name in the reply.
FileHunks parse_file_hunks(std::string const& file, bool staged, std::string_view diff)
{
    FileHunks reply { file, staged, {}, std::nullopt };
    auto split = split_hunks(diff);
    auto head = display_form(split.head);
    for (auto line : split_lines(head)) {
        // Only the head is searched, so the same words inside a changed line do not make the file
        // binary.
        if (line.starts_with("Binary files ") || line.starts_with("GIT binary patch")) {
            reply.note = "binary file - stage or unstage it as a whole";
            break;
        }
    }
    // An empty diff means no change at all; a head without hunks means that git reported a change
    // outside the lines.
    if (!reply.note && split.hunks.empty())
        reply.note = diff.empty() ? "nothing here" : "no line changes (mode or rename only)";
    for (size_t index = 0; index < split.hunks.size(); ++index) {
        auto text = display_form(split.hunks[index]);
        std::string_view rest = text;
        auto nl = rest.find('\n');
        std::string_view header = rest.substr(0, nl);
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        if (!header.empty() && header.back() == '\r')
            header.remove_suffix(1);
        Hunk hunk;
        hunk.index = index;
        hunk.header = header;
        // "@@ -12,7 +12,8 @@ name" becomes "-12,7 +12,8 @@ name", so the first two words are the
        // old and the new range.
        std::string_view tokens_text = header;
        while (tokens_text.starts_with("@@ "))
            tokens_text.remove_prefix(3);
        auto tokens = split_white(tokens_text);
        uint32_t old_no = hunk_range_start(tokens.size() > 0 ? std::optional<std::string_view>(tokens[0]) : std::nullopt);
        uint32_t new_no = hunk_range_start(tokens.size() > 1 ? std::optional<std::string_view>(tokens[1]) : std::nullopt);
        // A context line moves both counters, an added line only the new one, a deleted line only
        // the old one. Starting from 12 and 12: context 12/12, deleted 13 on the old side, added
        // 13 on the new side, then context 14/14.
        for (auto line : split_lines(rest)) {
            // A line without even the leading blank still counts as an empty context line;
            // skipping it would shift the numbers after it.
            if (line.empty()) {
                hunk.lines.push_back({ "ctx", old_no++, new_no++, "" });
                continue;
            }
            switch (line.front()) {
            case '+':
                hunk.lines.push_back({ "add", std::nullopt, new_no++, std::string(line.substr(1)) });
                ++hunk.adds;
                break;
            case '-':
                hunk.lines.push_back({ "del", old_no++, std::nullopt, std::string(line.substr(1)) });
                ++hunk.dels;
                break;
            case '\\':
                break;
            default: {
                // A first byte of 0x80 or above is part of a longer UTF-8 character, and cutting
                // one byte would leave broken text. Such a line keeps its numbers but has no text.
                bool single = static_cast<unsigned char>(line.front()) < 0x80;
                hunk.lines.push_back({ "ctx", old_no++, new_no++, single ? std::string(line.substr(1)) : std::string() });
            }
            }
        }
        reply.hunks.push_back(std::move(hunk));
    }
    return reply;
}

Result<FileHunks> work_hunks(std::string const& repo, std::string const& file, bool staged)
{
    auto real = TRY(git_path_from_display(repo, file));
    // Only the show limit plus one byte is held: a larger diff is counted, never kept.
    auto ran = TRY(git_output(repo, file_diff_args(real, staged), { .keep = DIFF_SHOW_LIMIT + 1 }));
    if (ran.code != 0)
        return Error(ran.err.empty() ? std::string("git diff failed") : ran.err);
    // `out_size` is the full length, also of what was not kept, so the note gives the real size.
    // The test has to come before parsing, since a cut diff would end in a partial hunk.
    if (ran.out_size > DIFF_SHOW_LIMIT) {
        FileHunks reply { file, staged, {}, fmt::format("diff too large to show ({} KB)", ran.out_size / 1024) };
        return reply;
    }
    return parse_file_hunks(file, staged, ran.out);
}

// `index` and `header` are what the page returns as `picks` and `headers` when it stages or
// unstages a hunk.
Json file_hunks_value(FileHunks const& fh)
{
    Json v = Json::object();
    v["path"] = fh.path;
    v["staged"] = fh.staged;
    Json hunks = Json::array();
    for (auto const& h : fh.hunks) {
        Json hv = Json::object();
        hv["index"] = h.index;
        hv["header"] = h.header;
        hv["adds"] = h.adds;
        hv["dels"] = h.dels;
        Json lines = Json::array();
        for (auto const& l : h.lines) {
            Json lv = Json::object();
            lv["kind"] = l.kind;
            lv["old_no"] = optional_number(l.old_no);
            lv["new_no"] = optional_number(l.new_no);
            lv["text"] = l.text;
            lines.push_back(std::move(lv));
        }
        hv["lines"] = std::move(lines);
        hunks.push_back(std::move(hv));
    }
    v["hunks"] = std::move(hunks);
    v["note"] = optional_text(fh.note);
    return v;
}

// Builds a patch from the chosen hunks of a fresh diff and applies it to the index. Every pick is
// checked before `git apply` runs, so a refusal leaves the index untouched.
Result<void> work_apply_hunks(std::string const& repo, std::string const& file, bool staged,
    std::vector<uint64_t> const& picks, std::vector<std::string> const& headers)
{
    RepositoryPrograms programs; // the person's own action
    if (picks.empty())
        return {};
    auto real = TRY(git_path_from_display(repo, file));
    auto diff = TRY(git_file_diff(repo, real, staged));
    auto split = split_hunks(diff);
    // `git apply` needs the file header in front of the hunks to know which file they belong to.
    std::string patch = split.head;
    for (size_t k = 0; k < picks.size(); ++k) {
        // `headers` is indexed by the place in `picks`, not by the hunk's position. A position
        // past the end or a missing header counts as a diff that has changed.
        if (picks[k] >= split.hunks.size() || k >= headers.size())
            return Error(HUNKS_MOVED_SENTENCE);
        auto const& hunk = split.hunks[picks[k]];
        // The page was given the header in display form and without a trailing carriage return, so
        // this side is brought to the same form before comparing. The patch itself takes the raw
        // hunk.
        auto now = trim_end_text(display_form(std::string_view(hunk).substr(0, hunk.find('\n'))));
        if (now != trim_end_text(headers[k]))
            return Error(HUNKS_MOVED_SENTENCE);
        patch += hunk;
    }
    // `--cached` changes only the index; the file on disk stays as it is.
    std::vector<std::string> args { "apply", "--cached", "--whitespace=nowarn" };
    // The staged diff runs from HEAD to the index, so applying it in reverse takes the hunk out of
    // the index.
    if (staged)
        args.push_back("-R");
    args.push_back("-");
    TRY(git_run(repo, args, { .input = patch, .failure = GitFailure::ErrorOrOutput }));
    return {};
}

Result<std::string> git_push(fs::path const& repo)
{
    RepositoryPrograms programs; // the person's own action
    if (!is_existing_folder(repo))
        return Error(FOLDER_GONE_SENTENCE, ErrorKind::FolderGone);
    auto summary = repo_summary(repo);
    if (summary.detached)
        return Error("HEAD is detached - check out a branch before pushing");
    std::vector<std::string> args { "push" };
    // A branch without an upstream is pushed to the remote named exactly "origin", under its own
    // name. `-u` records the upstream, so the next push takes the plain form.
    if (!summary.upstream) {
        auto remotes = git_run(repo, { "remote" });
        bool origin = false;
        if (!remotes.is_error())
            for (auto line : split_lines(remotes.value()))
                origin = origin || line == "origin";
        if (!origin)
            return Error("no remote to push to");
        args = { "push", "-u", "origin", "HEAD" };
    }
    // Run directly and not through `git_run` because the text for the person is joined from both
    // streams: `git push` reports its progress on stderr even when it succeeds.
    auto ran = run_process(git_command_line(repo, args), git_spawn_options(repo));
    if (ran.is_error())
        return git_start_failure(repo, ran.error().sentence());
    auto const& done = ran.value();
    // git names the remote's address in its output; a credential written into it stays out.
    auto text = hide_credentials(trim_text(display_form(done.out) + display_form(done.err)));
    // A process ended by a signal counts as failed too.
    if (done.status == 0 && done.signal == 0)
        return text.empty() ? std::string("pushed") : text;
    return Error(text);
}

Result<CommitOutcome> work_commit(std::string const& repo, std::string const& message, bool push)
{
    RepositoryPrograms programs; // the person's own action
    auto committed = [&]() -> Result<std::string> {
        auto text = trim_text(message);
        if (text.empty())
            return Error("write a commit message first");
        auto quiet = TRY(git_output(repo, { "diff", "--cached", "--quiet" }));
        // `--quiet` ends with 0 when nothing is staged. That is still allowed during a merge or a
        // similar operation, where a commit can be needed to conclude it without any staged
        // change.
        if (quiet.code == 0 && !git_operation(repo))
            return Error("nothing is staged - tick the files or hunks to commit");
        // The message goes through stdin, so its length and a leading dash do not matter to the
        // command line.
        TRY(git_run(repo, { "commit", "-q", "-F", "-" }, { .input = text + "\n", .failure = GitFailure::ErrorOrOutput }));
        return trim_text(TRY(git_run(repo, { "log", "-1", "--format=%h %s" })));
    }();
    if (committed.is_error()) {
        app_log("WARN", fmt::format("git   commit {} failed: {}", repo, first_line(committed.error().sentence())));
        return committed.release_error();
    }
    auto summary = committed.release_value();
    CommitOutcome outcome;
    // "a1b2c3d Fix parser" splits at the first blank into hash and subject. With an empty subject
    // there is no blank left after trimming, so the whole text is the hash.
    auto space = summary.find(' ');
    outcome.hash = summary.substr(0, space);
    outcome.subject = space == std::string::npos ? std::string() : summary.substr(space + 1);
    app_log("INFO", fmt::format("git   commit {} ok: {}", repo, outcome.hash));
    if (!push)
        return outcome;
    // The commit already exists at this point, so a failed push is noted in the outcome and not
    // returned as an error, which would read as if nothing had been committed.
    auto pushed = git_push(repo);
    if (pushed.is_error()) {
        app_log("WARN", fmt::format("git   push {} failed: {}", repo, first_line(pushed.error().sentence())));
        outcome.push_error = pushed.error().sentence();
        return outcome;
    }
    app_log("INFO", fmt::format("git   push {} ok", repo));
    outcome.pushed = true;
    return outcome;
}

// `committed` is always an object here, since an outcome exists only after a successful commit;
// `push_error` is null both when the push worked and when none was asked for.
Json commit_outcome_value(CommitOutcome const& outcome)
{
    Json out = Json::object();
    out["committed"] = Json { { "hash", outcome.hash }, { "subject", outcome.subject } };
    out["pushed"] = outcome.pushed;
    out["push_error"] = outcome.push_error ? Json(*outcome.push_error) : Json(nullptr);
    return out;
}

// The outcome as one sentence, such as "Committed and pushed a1b2c3d Fix parser". A failed push
// makes it an error, but the sentence names the commit first, so the reader knows that it was
// made.
Result<std::string> commit_outcome_said(CommitOutcome const& outcome)
{
    auto summary = outcome.subject.empty() ? outcome.hash : outcome.hash + " " + outcome.subject;
    if (outcome.push_error)
        return Error(fmt::format("Committed {}, but the push failed: {}", outcome.hash, *outcome.push_error));
    return (outcome.pushed ? "Committed and pushed " : "Committed ") + summary;
}
