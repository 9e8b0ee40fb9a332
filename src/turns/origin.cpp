/*
 * Works out which session and turn a commit came from, and renders the answer as JSON.
 * commit_origin compares the commit's time with the stored turns of the same folder, and a single
 * match settles it without opening a transcript. Otherwise transcript_session searches
 * transcripts, where a line holding git's own report of the commit beats a commit command whose
 * running time merely fits. The session found there picks among several matching turns, or stands
 * alone when none of them belongs to it.
 */
#include "turns/owners.h"

#include "base/files.h"
#include "base/text.h"
#include "claude/inventory.h"
#include "git/gitops.h"
#include "transcripts/transcripts.h"
#include "turns/turns.h"

#include <algorithm>
#include <cerrno>
#include <functional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {


// Reads a file line by line, never past `limit` bytes; `visit` answers false to stop.
void for_each_file_line(fs::path const& path, uint64_t limit, std::function<bool(std::string_view)> const& visit)
{
    auto opened = open_regular_file(path);
    if (opened.is_error())
        return;
    // The descriptor leaves its owner here, so this function has to close it itself. The loop
    // below therefore ends with break and not with return.
    int fd = opened.value().fd.release();
    std::string pending;
    char buf[65536];
    uint64_t read_so_far = 0;
    bool go_on = true;
    while (go_on && read_so_far < limit) {
        // The last read shrinks to what the limit still allows. With a limit of 100000, a full
        // first read of 65536 bytes leaves at most 34464 for the next.
        auto want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, limit - read_so_far));
        auto n = ::read(fd, buf, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        read_so_far += static_cast<uint64_t>(n);
        // pending carries an unfinished line over to the next read. The view given to visit points
        // into it and is dead once the erase below shifts the bytes, so a visitor must copy what
        // it keeps.
        pending.append(buf, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t nl; go_on && (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
            go_on = visit(std::string_view(pending).substr(start, nl - start));
        pending.erase(0, start);
    }
    // A tail without a newline is still visited. It is either the file's last line or a line cut
    // short by the limit, so visitors must cope with partial text.
    if (go_on && !pending.empty())
        visit(pending);
    ::close(fd);
}

// Looks for the bracketed report git prints after a commit, such as "[main 1a2b3c4d] Fix". Seven
// characters of the hash find a spot, then the match grows as far as the hash agrees and must end
// at ']'. For a hash starting 1a2b3c4d the example matches eight characters and passes; "[main
// 1a2b3c4e]" stops after seven, meets 'e' and is refused.
bool line_reports_commit(std::string_view line, std::string const& hash)
{
    if (hash.size() < 7)
        return false;
    auto head = std::string_view(hash).substr(0, 7);
    for (size_t p = line.find(head); p != std::string_view::npos; p = line.find(head, p + 1)) {
        size_t m = 7;
        while (m < hash.size() && p + m < line.size() && line[p + m] == hash[m])
            ++m;
        if (p + m >= line.size() || line[p + m] != ']' || p == 0 || line[p - 1] != ' ')
            continue;
        // The opening bracket must lie within the 160 bytes before the hash, with no ']' in
        // between. For p = 200 the scan covers 199 down to 40; for p = 160 or less it goes back to
        // the start of the line.
        size_t lowest = p > 160 ? p - 160 : 0;
        for (size_t q = p; q-- > lowest;) {
            if (line[q] == ']' || line[q] == '\n')
                break;
            if (line[q] == '[')
                return true;
        }
    }
    return false;
}

// Pairs each git commit command with its result by tool id, and asks whether the commit's time
// falls between the two timestamps. The command line must come before its result line, since only
// ids already seen are looked for.
bool in_time_window(fs::path const& path, uint64_t budget, uint64_t commit_ms)
{
    struct Pending {
        std::string id;
        uint64_t time;
    };
    std::vector<Pending> pending;
    bool passed = false;
    for_each_file_line(path, budget, [&](std::string_view line) {
        if (!pending.empty() && line.find("tool_result") != std::string_view::npos) {
            auto it = std::find_if(pending.begin(), pending.end(), [&](Pending const& p) { return line.find(p.id) != std::string_view::npos; });
            if (it != pending.end()) {
                auto started = it->time;
                // The id is dropped whether or not the times fit, so a command is weighed against
                // one result only.
                pending.erase(it);
                if (auto json = json_parse_bounded(line)) {
                    if (auto ts = json_string(*json, "timestamp")) {
                        // The slack covers a commit time known only to the second. For commit_ms
                        // 5000 the command may have started as late as 5999 and ended as early as
                        // 4000.
                        if (auto ended = rfc3339_ms(*ts); ended && started <= commit_ms + 999 && *ended + 1000 >= commit_ms) {
                            passed = true;
                            return false;
                        }
                    }
                }
                return true;
            }
        }
        // Plain text searches come first because they are far cheaper than parsing, and most of a
        // transcript's lines need not be parsed at all.
        if (line.find("commit") == std::string_view::npos || line.find("tool_use") == std::string_view::npos
            || line.find("git") == std::string_view::npos)
            return true;
        auto json = json_parse_bounded(line);
        if (!json || !json->is_object() || json_text(*json, "type") != "assistant")
            return true;
        auto ts = json_string(*json, "timestamp");
        auto time = ts ? rfc3339_ms(*ts) : std::nullopt;
        if (!time)
            return true;
        auto message = json->find("message");
        if (message == json->end() || !message->is_object())
            return true;
        auto content = message->find("content");
        if (content == message->end() || !content->is_array())
            return true;
        for (auto const& block : *content) {
            if (!block.is_object() || json_text(block, "type") != "tool_use")
                continue;
            std::string command;
            if (auto input = block.find("input"); input != block.end() && input->is_object())
                command = json_text(*input, "command");
            auto id = block.find("id");
            if (command_runs_git_commit(command) && id != block.end() && id->is_string())
                pending.push_back(Pending { id->get<std::string>(), *time });
        }
        return true;
    });
    return passed;
}

std::optional<uint64_t> birth_ms(fs::path const& p)
{
    struct statx sx;
    // statx can succeed on a file system that keeps no birth time, so the returned mask has to be
    // checked as well. Without a birth time the caller keeps the file as a candidate.
    if (::statx(AT_FDCWD, p.c_str(), 0, STATX_BTIME, &sx) != 0 || !(sx.stx_mask & STATX_BTIME))
        return std::nullopt;
    return static_cast<uint64_t>(sx.stx_btime.tv_sec) * 1000 + sx.stx_btime.tv_nsec / 1'000'000;
}

std::optional<std::string> transcript_session(fs::path const& projects, std::string const& repo, std::string const& hash,
    uint64_t commit_ms)
{
    std::vector<std::string> keys;
    // Collects the key of the repository and of each folder above it, since a session may have
    // been started higher up. For /home/u/app that means /home/u/app, /home/u, /home and /.
    for (fs::path p = repo;; p = p.parent_path()) {
        keys.push_back(ascii_lower(claude_project_key(p)));
        if (p == p.parent_path() || p.empty())
            break;
    }
    // Only the repository's own key also counts as a prefix; the keys of the folders above it must
    // match a name in full.
    auto own = keys.front() + "-";
    struct Candidate {
        uint64_t mtime;
        fs::path path;
    };
    std::vector<Candidate> candidates;
    std::error_code ec;
    for (fs::directory_iterator it(projects, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        auto name = ascii_lower(it->path().filename().string());
        if (std::find(keys.begin(), keys.end(), name) == keys.end() && !name.starts_with(own))
            continue;
        std::error_code inner;
        for (fs::directory_iterator f(it->path(), inner); !inner && f != fs::directory_iterator(); f.increment(inner)) {
            if (f->path().extension() != ".jsonl")
                continue;
            struct stat st;
            if (::stat(f->path().c_str(), &st) != 0)
                continue;
            uint64_t mtime = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
            // A transcript last written well before the commit cannot report it. For commit_ms
            // 10000 an mtime of 7999 is dropped and 8000 is kept.
            if (mtime + 2000 < commit_ms)
                continue;
            if (auto born = birth_ms(f->path()); born && *born > commit_ms + 60000)
                continue;
            candidates.push_back(Candidate { mtime, f->path() });
        }
    }
    // The files last written soonest after the commit are searched first. The path breaks ties,
    // because directory order is not defined and the result should not depend on it.
    std::sort(candidates.begin(), candidates.end(), [](auto const& a, auto const& b) {
        return a.mtime != b.mtime ? a.mtime < b.mtime : a.path < b.path;
    });
    if (candidates.size() > 60)
        candidates.resize(60);
    uint64_t budget = ORIGIN_READ_BUDGET;
    std::optional<std::string> fallback;
    for (auto const& c : candidates) {
        std::error_code size_ec;
        auto size = fs::file_size(c.path, size_ec);
        // A file whose size cannot be read is charged 0, which also makes its read limit 0, so it
        // is passed over. The first file that exceeds the remaining budget ends the search, even
        // if smaller ones follow.
        uint64_t charged = size_ec ? 0 : size;
        if (charged > budget)
            break;
        budget -= charged;
        // Read no further than what was charged, so a transcript that grows meanwhile cannot
        // take the search past its budget.
        bool exact = false;
        for_each_file_line(c.path, charged, [&](std::string_view line) {
            exact = line_reports_commit(line, hash);
            return !exact;
        });
        auto session = c.path.stem().string();
        if (exact)
            return session;
        // The first transcript that fits by time is only remembered. The loop goes on, because a
        // later one may hold the exact report.
        if (!fallback && in_time_window(c.path, charged, commit_ms))
            fallback = session;
    }
    return fallback;
}

}

bool command_runs_git_commit(std::string_view command)
{
    auto words = split_white(command);
    for (size_t i = 0; i < words.size(); ++i) {
        std::string_view w = words[i];
        // The min matters for a word made only of separators, such as "&&": find_first_not_of
        // gives npos there, and substr would throw on it.
        auto stripped = w.substr(std::min(w.find_first_not_of("&(;|"), w.size()));
        bool git = stripped == "git" || w.ends_with("/git") || ascii_lower(stripped) == "git.exe";
        if (!git)
            continue;
        // Walks from git to its subcommand. In "git -C ../y commit" the value after -C is skipped
        // too, so "commit" is reached; in "git log commit" the word "log" ends the walk, and the
        // outer loop looks for a later git.
        for (size_t j = i + 1; j < words.size(); ++j) {
            if (words[j].starts_with("-")) {
                if (words[j] == "-C" || words[j] == "-c")
                    ++j;
                continue;
            }
            if (words[j] == "commit")
                return true;
            break;
        }
    }
    return false;
}

Json commit_origin_value(std::optional<CommitOrigin> const& origin)
{
    if (!origin)
        return nullptr;
    return Json { { "session", origin->session }, { "turn", origin->turn ? Json(*origin->turn) : Json(nullptr) },
        { "label", origin->label }, { "how", origin->how } };
}

Result<std::optional<CommitOrigin>> commit_origin(TurnStore const& turns, fs::path const& projects, std::string const& repo,
    std::string const& hash)
{
    TRY(git_check_rev(hash));
    // Asks for the full hash, so that a transcript line may show an abbreviation of any length
    // from seven up, and for the committer time in seconds.
    auto shown = trim_text(TRY(git_run(repo, { "show", "-s", "--format=%H%x1f%ct", hash })));
    auto sep = shown.find('\x1f');
    if (sep == std::string::npos)
        return Error("could not read that commit");
    auto full = shown.substr(0, sep);
    // The bound keeps the multiplication by 1000 within 64 bits. A time that cannot be read counts
    // as 0.
    uint64_t commit_ms = parse_decimal(shown.substr(sep + 1), UINT64_MAX / 1000).value_or(0) * 1000;

    auto key = folder_key(repo);
    auto worktrees = key + "/.claude/worktrees/";
    std::vector<Turn> matches;
    for (auto& list : turns_load_all(turns.folder())) {
        for (auto& t : list) {
            // Git's time has lost its milliseconds: a commit made at 12.7 s reads as 12000, and a
            // turn begun at 12400 must still count. A turn without an end has no upper bound.
            if (t.kind != "turn" || t.started_ms > commit_ms + 999)
                continue;
            if (t.ended_ms && *t.ended_ms + 2000 < commit_ms)
                continue;
            auto k = folder_key(t.repo);
            if (k != key && !k.starts_with(worktrees))
                continue;
            matches.push_back(std::move(t));
        }
    }
    // Turns that changed files come first, then the latest start, so that front() is the best
    // guess wherever no transcript decides.
    std::stable_sort(matches.begin(), matches.end(), [](Turn const& a, Turn const& b) {
        if (a.files.empty() != b.files.empty())
            return !a.files.empty();
        return a.started_ms > b.started_ms;
    });
    auto from_turn = [](Turn const& t) { return CommitOrigin { t.session, t.id, t.label, "turn" }; };
    if (matches.size() == 1)
        return std::optional<CommitOrigin>(from_turn(matches.front()));
    auto session = transcript_session(projects, repo, full, commit_ms);
    // Reads session unconditionally, so call it only once session is known to be set.
    auto from_transcript = [&] { return CommitOrigin { *session, std::nullopt, "", "transcript" }; };
    if (matches.empty())
        return session ? std::optional<CommitOrigin>(from_transcript()) : std::nullopt;
    if (!session)
        return std::optional<CommitOrigin>(from_turn(matches.front()));
    // The sort order still holds here, so the first turn of that session is its best match.
    for (auto const& t : matches)
        if (t.session == *session)
            return std::optional<CommitOrigin>(from_turn(t));
    return std::optional<CommitOrigin>(from_transcript());
}
