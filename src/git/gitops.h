#pragma once

// The one road to git: fixed configuration in front of every command line, no terminal
// prompts, and one form of success and failure for every caller. Blocking calls; callers run
// them on the blocking pool. The runners never log.
// Thread: any; no state, no locks.

#include "base/result.h"
#include "base/text.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct SpawnOptions;

// Extra environment for git, added in order to the inherited one (a later name wins).
using GitEnv = std::vector<std::pair<std::string, std::string>>;

// What git did, for callers that need its bytes or its exit code.
struct GitOutput {
    std::string out;  // standard output, raw bytes (at most `keep` of them under a cap)
    std::string err;  // standard error, decoded (U+FFFD for invalid UTF-8) and trimmed
    int32_t code { 0 }; // exit code; -1 after a signal
    uint64_t out_size { 0 }; // the whole size git wrote on standard output
};

// What a non-zero exit answers (git_run; git_output reports it as no failure).
enum class GitFailure {
    Status,         // git's trimmed error text, or "git {args} failed ({status})" when that is empty
    ErrorOrOutput,  // the trimmed error text, else the trimmed output, else "git {args} failed (exit {code})"
    ErrorOnly,      // the trimmed error text, even when empty
};

inline constexpr int GIT_TIMED_LIMIT_S = 180;

// How one git call runs, beside the fixed command line every call has.
struct GitOptions {
    GitEnv env;                      // added in order to the inherited environment
    std::optional<std::string> input; // written to a pipe on standard input; else it is empty
    // Killed once it has run this long: "git {subcommand} took longer than {n} s and was ended".
    std::optional<int> time_limit_s;
    // At most this many bytes of standard output are kept; the rest is read and counted, never
    // held, so a huge diff cannot exhaust memory.
    std::optional<size_t> keep;
    GitFailure failure { GitFailure::Status };
};

// The one runner: git in `folder` with the fixed options and `args`. Fails only when git
// cannot be started ("git not found: {reason}", or the folder sentence), when the arguments
// are too long, or when the time limit passed; a non-zero exit is no failure.
Result<GitOutput> git_output(std::filesystem::path const& folder, std::vector<std::string> const& args,
    GitOptions const& options = {});

// git_output read as text: the output on exit 0 (untrimmed, U+FFFD for invalid UTF-8), else
// what `options.failure` says.
Result<std::string> git_run(std::filesystem::path const& folder, std::vector<std::string> const& args,
    GitOptions const& options = {});

// "--literal-pathspecs", the command's arguments, "--", the paths: every path a file name,
// never a pattern or an option.
std::vector<std::string> pathspec_args(std::vector<std::string> const& command, std::vector<std::string> const& paths);

// Refuses a commit or branch text that git could read as an option or that holds white
// space or control characters: "that is not a commit or branch".
inline constexpr char const* NOT_A_REV_SENTENCE = "that is not a commit or branch";
Result<void> git_check_rev(std::string_view rev);

// The top folder of the work tree that holds `folder`, or none.
std::optional<std::filesystem::path> repo_root(std::filesystem::path const& folder);

// White space removed at both ends, Unicode white space included (valid UTF-8 expected).
std::string trim_text(std::string_view text);

// The text up to its first line feed, a carriage return before it removed.
std::string first_line(std::string_view text);

// Removes the "user:password@" (or "user@") part of every URL in the text, so that git's
// error text can be logged and shown without a credential in it.
std::string hide_credentials(std::string_view text);


// The text cut at runs of white space (Unicode white space), empty pieces dropped.
std::vector<std::string> split_white(std::string_view text);


// The whole argument vector of a git call in `folder`: the program, the fixed options, then
// `args`.
std::vector<std::string> git_command_line(std::filesystem::path const& folder, std::vector<std::string> const& args);

// A folder unpacked from an archive or found on a shared drive may carry a configuration that
// names programs (a clean filter for every file, a diff driver's textconv, hooks). Listing,
// reading, diffing and snapshotting it must never run them: every git call runs with those
// keys set to what the person's own configuration (system, global) says, or to nothing, so
// git-lfs set up by the person still works, and a file under a filter of the repository's
// alone is read, stored and restored as its bytes on disk.
// The person's own actions that need the repository's programs (a commit with its hooks,
// staging through its filters, a fetch, a pull, a push, a checkout) hold one of these: while
// it lives, the git calls of its thread take the repository's configuration as it is.
class RepositoryPrograms {
public:
    RepositoryPrograms();
    ~RepositoryPrograms();
    RepositoryPrograms(RepositoryPrograms const&) = delete;
    RepositoryPrograms& operator=(RepositoryPrograms const&) = delete;
};

// How every git starts: in `folder`, standard input empty, both outputs piped, no terminal
// prompt and no optional locks (a reading command never rewrites the index).
SpawnOptions git_spawn_options(std::filesystem::path const& folder);

// Arguments the system would refuse to hand to any program (E2BIG).
inline constexpr char const* GIT_ARGS_TOO_LONG = "That is too long to hand to git.";

// The folder git was to run in is missing, is a file or is no path at all.
inline constexpr char const* FOLDER_GONE_SENTENCE = "That folder no longer exists.";

// True when `folder` names an existing directory (symbolic links followed).
bool is_existing_folder(std::filesystem::path const& folder);

// The answer for a git that did not start in `folder`: the folder sentence (of the kind
// FolderGone) when the folder is not there, else "git not found: {reason}".
Error git_start_failure(std::filesystem::path const& folder, std::string const& reason);

// A path of the repository as the page sent it back (names that are not valid UTF-8 in
// display form) with its real bytes: found on disk (base/display_path.h), else among the
// paths git status lists (a deleted file). Unchanged when nothing matches; the ambiguous-name
// sentence when two names show the same.
Result<std::string> git_path_from_display(std::filesystem::path const& repo, std::string const& path);

// White space removed at the end only.
std::string trim_end_text(std::string_view text);
