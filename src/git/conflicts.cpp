/*
 * Rebuilds a conflicted file from the versions in git's index, cuts the merged text into clean and
 * conflict blocks for display, and later writes the chosen result and stages it. conflict_read
 * puts the stage bytes into a private folder, lets git merge them again there, and hands the
 * output to parse_conflict_blocks, so the working tree stays untouched. conflict_resolve and
 * conflict_take both go through conflicted_path first, which yields git's name for the path and a
 * checked target on disk. Each then changes the file before the index, so a step that fails early
 * leaves the path unmerged and open to another try.
 */
#include "git/conflicts.h"

#include "base/applog.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/random.h"
#include "base/text.h"
#include "git/gitops.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

fs::path temp_root()
{
    // An empty TMPDIR counts as unset: an empty path joined with a name would be relative to the
    // current directory.
    char const* tmp = std::getenv("TMPDIR");
    return fs::path(tmp && *tmp ? tmp : "/tmp");
}

// The merge folder holds whole versions of the person's file: it is made afresh (never an
// existing folder, which another account could have planted) and only its owner may enter.
class MergeFolder {
public:
    static Result<MergeFolder> create()
    {
        auto root = temp_root();
        TRY(make_dirs(root));
        auto dir = root / ("bt-merge-" + uuid4_hex());
        // mkdir fails with EEXIST on a name already taken, even by a dangling symbolic link, so
        // such a name ends in an error and not in reuse.
        if (::mkdir(dir.c_str(), 0700) != 0)
            return Error(errno_text(errno));
        return MergeFolder(dir);
    }
    // The source is left with an empty path, which its destructor skips. Otherwise the temporary
    // moved out of create() would delete the folder its new owner still uses.
    MergeFolder(MergeFolder&& other) noexcept
        : m_dir(std::exchange(other.m_dir, {}))
    {
    }
    MergeFolder(MergeFolder const&) = delete;
    MergeFolder& operator=(MergeFolder const&) = delete;
    MergeFolder& operator=(MergeFolder&&) = delete;
    ~MergeFolder()
    {
        if (m_dir.empty())
            return;
        // The error_code overload reports a failed removal instead of throwing a filesystem error
        // out of a destructor, which would end the program.
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    fs::path const& path() const { return m_dir; }

private:
    explicit MergeFolder(fs::path dir)
        : m_dir(std::move(dir))
    {
    }
    fs::path m_dir;
};

// A marker is exactly `size` times `c`, then the end of the line or, unless `alone_only`, a space.
// With size 24, 24 "<" followed by " ours" is a marker; 25 "<" are not, because the character
// after the 24th is neither.
bool is_marker(std::string_view line, char c, bool alone_only, size_t size)
{
    if (line.size() < size)
        return false;
    for (size_t i = 0; i < size; ++i)
        if (line[i] != c)
            return false;
    if (line.size() == size)
        return true;
    return !alone_only && line[size] == ' ';
}

bool has_nul(std::string_view bytes) { return bytes.find('\0') != std::string_view::npos; }

// Whether a file holds a CR LF pair, read piece by piece so a huge file is never held whole.
bool file_has_crlf(fs::path const& path)
{
    // A file that cannot be opened or read counts as having no pair, which leaves the stage 2
    // bytes to decide the line ending in conflict_resolve.
    auto opened = open_regular_file(path, { .follow_links = true });
    if (opened.is_error())
        return false;
    auto fd = std::move(opened.value().fd);
    char buf[65536];
    // Carries a pair cut by the buffer's edge: a CR as the last byte of one read and an LF as the
    // first byte of the next.
    bool last_cr = false;
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        std::string_view piece(buf, static_cast<size_t>(n));
        if (last_cr && piece.front() == '\n')
            return true;
        if (piece.find("\r\n") != std::string_view::npos)
            return true;
        last_cr = piece.back() == '\r';
    }
}

Json lines_value(std::vector<std::string> const& lines)
{
    Json list = Json::array();
    for (auto const& l : lines)
        list.push_back(l);
    return list;
}

}

// The caller cannot tell a missing stage from a git that would not run. With `keep` 0 the answer
// still says whether the stage exists, and that is how conflict_take uses it.
std::optional<StageBytes> git_show_stage(fs::path const& repo, int stage, std::string const& path, size_t keep)
{
    auto ran = git_output(repo, { "--literal-pathspecs", "show", fmt::format(":{}:{}", stage, path) }, { .keep = keep });
    if (ran.is_error() || ran.value().code != 0)
        return std::nullopt;
    return StageBytes { std::move(ran.value().out), ran.value().out_size };
}

// Refuses by text first, then by what is on disk. A path may name a file that does not exist yet,
// so its nearest existing ancestor is resolved instead: for "new/dir/f" in an otherwise empty
// repository that is the root itself, which passes. For "link/f" with `link` pointing to /etc, the
// real path leaves the root and is refused.
Result<fs::path> repo_path_guard(fs::path const& repo, std::string const& path)
{
    if (path.empty() || path.front() == '/')
        return Error(PATH_OUTSIDE_REPO);
    bool first = true;
    for (auto piece : split_on(path, '/')) {
        if (piece.empty())
            continue;
        if (piece == ".." || (first && piece == "."))
            return Error(PATH_OUTSIDE_REPO);
        first = false;
    }
    if (first) // only separators
        return Error(PATH_OUTSIDE_REPO);

    std::error_code ec;
    auto root = fs::canonical(repo, ec);
    if (ec)
        return Error(REPO_GONE);

    auto probe = root / path;
    for (;;) {
        // symlink_status looks at a final link itself, so a dangling link stops the climb here and
        // then fails in canonical below. Following it would report nothing there and climb past
        // it.
        auto st = fs::symlink_status(probe, ec);
        if (!ec && st.type() != fs::file_type::not_found)
            break;
        auto parent = probe.parent_path();
        if (parent == probe || parent.empty())
            return Error(PATH_OUTSIDE_REPO);
        probe = parent;
    }
    auto real = fs::canonical(probe, ec);
    if (ec)
        return Error(PATH_OUTSIDE_REPO);
    // Compared part by part, not as strings: /work/app2 starts with the text /work/app but does
    // not lie inside it.
    auto r = root.begin();
    auto p = real.begin();
    for (; r != root.end(); ++r, ++p)
        if (p == real.end() || *p != *r)
            return Error(PATH_OUTSIDE_REPO);
    return repo / path;
}

// Seven "<" at the start of a line give 8, which the minimum raises to 24; a line of 30 "=" gives
// 31.
size_t conflict_marker_size(std::initializer_list<std::string_view> versions)
{
    size_t longest = 0;
    for (auto text : versions) {
        for (size_t at = 0; at < text.size();) {
            char c = text[at];
            size_t run = 0;
            if (c == '<' || c == '|' || c == '=' || c == '>')
                while (at + run < text.size() && text[at + run] == c)
                    ++run;
            longest = std::max(longest, run);
            auto nl = text.find('\n', at);
            if (nl == std::string_view::npos)
                break;
            at = nl + 1;
        }
    }
    return std::max(CONFLICT_MARKER_SIZE, longest + 1);
}

// Walks the lines through Text, Ours, Base and Theirs. In each state just the markers that can
// come next are looked for; any other line belongs to the part being read.
std::vector<ConflictBlock> parse_conflict_blocks(std::string_view merged, size_t marker_size)
{
    auto marker = [marker_size](std::string_view line, char c, bool alone_only) {
        return is_marker(line, c, alone_only, marker_size);
    };
    enum class State { Text, Ours, Base, Theirs };
    std::vector<ConflictBlock> blocks;
    std::vector<std::string> text;
    ConflictBlock open { true, {}, {}, {}, {} };
    std::vector<std::string> raw; // the lines of the open conflict as they came, markers included
    State state = State::Text;
    bool text_before_open = false; // the open conflict cut a text block short

    auto flush_text = [&] {
        if (!text.empty())
            blocks.push_back(ConflictBlock { false, std::move(text), {}, {}, {} });
        text.clear();
    };

    for_each_line(merged, [&](std::string_view line) {
        switch (state) {
        case State::Text:
            if (marker(line, '<', false)) {
                text_before_open = !text.empty();
                flush_text();
                // `raw` repeats the open conflict in its original order with its markers, because
                // the split lists in `open` could not restore it if no closing marker comes.
                raw.assign(1, std::string(line));
                state = State::Ours;
            } else {
                text.emplace_back(line);
            }
            return;
        case State::Ours:
            raw.emplace_back(line);
            // The base part is optional: a "=" line straight after our lines moves on to theirs
            // with an empty base.
            if (marker(line, '|', false))
                state = State::Base;
            else if (marker(line, '=', true))
                state = State::Theirs;
            else
                open.ours.emplace_back(line);
            return;
        case State::Base:
            raw.emplace_back(line);
            if (marker(line, '=', true))
                state = State::Theirs;
            else
                open.base.emplace_back(line);
            return;
        case State::Theirs:
            if (marker(line, '>', false)) {
                blocks.push_back(std::move(open));
                // The moved-from block is in an unspecified state, so a fresh one is needed before
                // the next conflict appends to it.
                open = ConflictBlock { true, {}, {}, {}, {} };
                raw.clear();
                state = State::Text;
            } else {
                raw.emplace_back(line);
                open.theirs.emplace_back(line);
            }
            return;
        }
    });
    // A conflict left open is the file's own text after all: keep every line of it.
    if (state != State::Text) {
        // No block is added while a conflict is open, so the last one is the clean text flushed
        // when it began. Taking it back joins that text and the raw lines into one block instead
        // of two adjacent ones.
        if (text_before_open) {
            text = std::move(blocks.back().lines);
            blocks.pop_back();
        }
        for (auto& l : raw)
            text.push_back(std::move(l));
    }
    flush_text();
    return blocks;
}

Result<void> write_stage_file(fs::path const& folder, std::string const& name, std::string_view bytes)
{
    return write_private_file_atomic(folder / name, bytes);
}

Result<ConflictView> conflict_read(fs::path const& repo, std::string const& shown)
{
    if (!is_existing_folder(repo))
        return Error(FOLDER_GONE_SENTENCE, ErrorKind::FolderGone);
    auto file = TRY(git_path_from_display(repo, shown));
    // Sizes are known before anything is held whole: a version larger than the limit is
    // counted by git_show_stage, never kept.
    auto base = git_show_stage(repo, 1, file);
    auto ours = git_show_stage(repo, 2, file);
    auto theirs = git_show_stage(repo, 3, file);

    ConflictView view;
    view.path = shown;
    // A missing stage 2 or 3 means that side deleted the file. With neither there is nothing left
    // to settle.
    if (!ours) {
        if (!theirs)
            return Error(CONFLICT_GONE);
        view.kind = "deleted-by-us";
        return view;
    }
    if (!theirs) {
        view.kind = "deleted-by-them";
        return view;
    }
    // Without stage 1 both sides added the file, and it is merged against an empty base.
    std::string const empty;
    std::string const& base_bytes = base ? base->bytes : empty;
    uint64_t base_size = base ? base->size : 0;
    // A version over the limit was cut at `keep` bytes, so it must stop here: merging it would
    // show a file that ends early.
    if (has_nul(ours->bytes) || has_nul(theirs->bytes) || has_nul(base_bytes)
        || std::max(ours->size, theirs->size) > CONFLICT_TEXT_LIMIT || base_size > CONFLICT_TEXT_LIMIT) {
        view.kind = "binary";
        return view;
    }

    auto folder = TRY(MergeFolder::create());
    TRY(write_stage_file(folder.path(), "ours", ours->bytes));
    TRY(write_stage_file(folder.path(), "base", base_bytes));
    TRY(write_stage_file(folder.path(), "theirs", theirs->bytes));

    // Markers longer than any run of marker characters that starts a line of the file itself,
    // so no line of the person's text can pass for one.
    auto marker_size = conflict_marker_size({ ours->bytes, base_bytes, theirs->bytes });
    // -p sends the result to standard output instead of over the "ours" file. The marker size
    // passed here must be the one the parser gets below.
    auto ran = git_output(folder.path(), { "merge-file", "-p", "--zdiff3",
                                             fmt::format("--marker-size={}", marker_size), "ours", "base", "theirs" });
    if (ran.is_error())
        return ran.release_error();
    auto const& out = ran.value();
    // merge-file exits with the number of conflicts, at most 127, so a positive code below 128 is
    // a success; higher ones are failures.
    if (out.code < 0 || out.code >= 128)
        return Error(out.err.empty() ? "git merge-file failed" : out.err);

    std::string merged = display_form(out.out);
    // Must come before parsing: with a CR at its end a "=" separator would not stand alone on its
    // line, as is_marker demands. conflict_resolve puts CR LF back when it writes.
    std::erase(merged, '\r');
    view.blocks = parse_conflict_blocks(merged, marker_size);
    for (auto const& b : view.blocks)
        view.conflicts += b.conflict ? 1 : 0;
    return view;
}

namespace {

struct ConflictedPath {
    std::string file; // as git names it
    fs::path target;  // on disk, inside the repository
};

// The conflict commands write or remove only a path git holds as unmerged, in a repository that
// is there, with no part named .git: anything else is the person's work or git's own.
Result<ConflictedPath> conflicted_path(fs::path const& repo, std::string const& shown)
{
    if (!is_existing_folder(repo))
        return Error(FOLDER_GONE_SENTENCE, ErrorKind::FolderGone);
    auto inside = git_output(repo, { "rev-parse", "--is-inside-work-tree" });
    if (inside.is_error())
        return inside.release_error();
    // Both are tested because git exits with 0 and prints "false" when run inside the .git folder.
    if (inside.value().code != 0 || trim_text(inside.value().out) != "true")
        return Error(NOT_A_REPO_SENTENCE);
    auto file = TRY(git_path_from_display(repo, shown));
    // Compared without regard to case, since ".GIT" names the same folder on a file system that
    // ignores case.
    for (auto piece : split_on(file, '/'))
        if (ascii_iequal(piece, ".git"))
            return Error(GIT_OWN_FILE_SENTENCE);
    auto target = TRY(repo_path_guard(repo, file));
    auto unmerged = TRY(git_output(repo, pathspec_args({ "ls-files", "-u", "-z" }, { file })));
    // ls-files -u succeeds with no output for a path that is not in conflict. This test keeps
    // conflict_take from removing an ordinary file.
    if (unmerged.code != 0 || unmerged.out.empty())
        return Error(CONFLICT_GONE);
    return ConflictedPath { std::move(file), std::move(target) };
}

} // namespace

Result<void> conflict_resolve(fs::path const& repo, std::string const& shown, std::vector<std::string> const& lines)
{
    RepositoryPrograms programs; // the person's own action
    auto [file, target] = TRY(conflicted_path(repo, shown));

    struct stat st;
    // lstat does not follow a link, so a symbolic link at the target is refused instead of written
    // through. A missing file is fine and is created below.
    bool present = ::lstat(target.c_str(), &st) == 0;
    if (present && !S_ISREG(st.st_mode))
        return Error(NOT_REGULAR_CONFLICT_SENTENCE);

    auto ours = git_show_stage(repo, 2, file);
    // The resolution is built from a line-by-line view, which a version over the limit never has.
    if (ours && ours->size > CONFLICT_TEXT_LIMIT)
        return Error(CONFLICT_TOO_LARGE);

    // One CR LF in the working file or in our version gives every line of the result that ending.
    bool crlf = (present && file_has_crlf(target)) || (ours && ours->bytes.find("\r\n") != std::string::npos);
    std::string_view eol = crlf ? "\r\n" : "\n";
    std::string content;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i)
            content += eol;
        content += lines[i];
    }
    // The end of the file follows our version: lines a and b become "a\nb\n" if it ends in a
    // newline and "a\nb" if not. A missing or empty version counts as ending in one, and no lines
    // at all give an empty file.
    if (!lines.empty() && (!ours || ours->bytes.empty() || ours->bytes.back() == '\n'))
        content += eol;

    if (!present)
        TRY(make_dirs(target.parent_path()));
    if (auto written = write_file_atomic(target, content); written.is_error())
        return Error(fmt::format("write {}: {}", shown, written.error().sentence()));
    // A new file gets the usual mode; the file it replaces keeps its own (an executable stays one).
    if (present)
        (void)::chmod(target.c_str(), st.st_mode & 07777);

    // Has to follow the write, since add reads the file from disk. It replaces the unmerged stages
    // with one entry, which ends the conflict.
    TRY(git_run(repo, pathspec_args({ "add" }, { file })));
    app_log("INFO", fmt::format("git   conflict resolved in {}", repo.string()));
    return {};
}

Result<void> conflict_take(fs::path const& repo, std::string const& shown, std::string const& side)
{
    RepositoryPrograms programs; // the person's own action
    int stage = 0;
    if (side == "ours")
        stage = 2;
    else if (side == "theirs")
        stage = 3;
    else
        return Error(fmt::format("unknown side {}", side));
    // Taking a side that has no version removes the file: never one that is not in conflict.
    auto [file, target] = TRY(conflicted_path(repo, shown));

    // Only whether the side has a version matters here; its bytes are never held.
    if (git_show_stage(repo, stage, file, 0)) {
        // checkout puts the side's version into the working tree but leaves the path unmerged; the
        // add after it settles that.
        TRY(git_run(repo, pathspec_args({ "checkout", "--" + side }, { file })));
        TRY(git_run(repo, pathspec_args({ "add" }, { file })));
    } else {
        // A removal error is dropped, and a file already gone is not an error. --cached then
        // clears the path from the index without needing the file.
        std::error_code ec;
        fs::remove(target, ec);
        TRY(git_run(repo, pathspec_args({ "rm", "-q", "--cached", "--ignore-unmatch" }, { file })));
    }
    app_log("INFO", fmt::format("git   conflict settled ({}) in {}", side, repo.string()));
    return {};
}

// Binary and deleted views carry no blocks and zero conflicts, so a reader has to look at `kind`
// before taking zero conflicts for a clean merge.
Json conflict_view_value(ConflictView const& view)
{
    Json blocks = Json::array();
    for (auto const& b : view.blocks) {
        Json v = Json::object();
        if (b.conflict) {
            v["type"] = "conflict";
            v["ours"] = lines_value(b.ours);
            v["base"] = lines_value(b.base);
            v["theirs"] = lines_value(b.theirs);
        } else {
            v["type"] = "text";
            v["lines"] = lines_value(b.lines);
        }
        blocks.push_back(std::move(v));
    }
    Json v = Json::object();
    v["path"] = view.path;
    v["kind"] = view.kind;
    v["blocks"] = std::move(blocks);
    v["conflicts"] = view.conflicts;
    return v;
}
