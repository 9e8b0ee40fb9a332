#include "git/gitops.h"

#include "base/display_path.h"
#include "base/process.h"
#include "base/text.h"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <csignal>
#include <cstring>
#include <mutex>
#include <set>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

thread_local int t_repository_programs = 0;

SpawnOptions git_options(fs::path const& folder, GitEnv const& env)
{
    auto options = git_spawn_options(folder);
    for (auto const& [name, value] : env)
        options.env[name] = value;
    return options;
}

// --- the repository's own programs ---

enum class ProgramKey { None, FilterCommand, FilterRequired, Textconv, ExternalDiff, Gpg };

ProgramKey program_key(std::string_view key)
{
    // git lists section and variable names in lower case; a subsection keeps its case.
    auto last = key.rfind('.');
    if (last == std::string_view::npos)
        return ProgramKey::None;
    auto section = key.substr(0, key.find('.'));
    auto name = key.substr(last + 1);
    bool sub = key.find('.') != last;
    if (section == "filter" && sub)
        return name == "required" ? ProgramKey::FilterRequired
            : (name == "clean" || name == "smudge" || name == "process") ? ProgramKey::FilterCommand
                                                                           : ProgramKey::None;
    if (section == "diff")
        return sub && name == "textconv" ? ProgramKey::Textconv
            : (sub && name == "command") || key == "diff.external" ? ProgramKey::ExternalDiff
                                                                    : ProgramKey::None;
    if (section == "gpg" && name == "program")
        return ProgramKey::Gpg;
    return ProgramKey::None;
}

std::string gpg_default(std::string_view key)
{
    if (key == "gpg.x509.program")
        return "gpgsm";
    if (key == "gpg.ssh.program")
        return "ssh-keygen";
    return "gpg";
}

struct ConfigFile {
    std::string path;
    bool present { false }; // a file that is not there yet is watched for its arrival
    struct timespec modified {};
    off_t size { 0 };
    ino_t inode { 0 };
};

ConfigFile config_file_now(std::string const& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return ConfigFile { path };
    return ConfigFile { path, true, st.st_mtim, st.st_size, st.st_ino };
}

bool unchanged(ConfigFile const& was)
{
    auto now = config_file_now(was.path);
    return now.present == was.present && now.modified.tv_sec == was.modified.tv_sec
        && now.modified.tv_nsec == was.modified.tv_nsec && now.size == was.size && now.inode == was.inode;
}

struct Guard {
    std::vector<std::string> config; // "key=value" for -c
    bool no_textconv { false };
    bool no_ext_diff { false };
    bool short_submodules { false }; // a submodule's own diff program is kept out of diffs
    std::vector<ConfigFile> files;   // what the answer was read from
    bool repository { false };       // a repository's own configuration was among them
};

// One configuration listing (`git config --list --show-scope --show-origin -z`) read: the
// files it came from join the guard's, the program keys the repository's own files (local
// and work-tree, with what they include) set join `own`, the person's values join `person`.
void read_listing(fs::path const& folder, std::string_view listing, Guard& guard, std::vector<std::string>& own,
    std::map<std::string, std::string, std::less<>>& person)
{
    auto watch = [&](std::string const& path) {
        if (std::none_of(guard.files.begin(), guard.files.end(), [&](ConfigFile const& f) { return f.path == path; }))
            guard.files.push_back(config_file_now(path));
    };
    for (size_t at = 0; at < listing.size();) {
        auto next = [&]() -> std::optional<std::string_view> {
            auto end = listing.find('\0', at);
            if (end == std::string_view::npos)
                return std::nullopt;
            auto piece = listing.substr(at, end - at);
            at = end + 1;
            return piece;
        };
        auto scope = next();
        auto origin = next();
        auto item = next();
        if (!scope || !origin || !item)
            break;
        auto key = *item;
        std::optional<std::string_view> value;
        if (auto nl = item->find('\n'); nl != std::string_view::npos) {
            key = item->substr(0, nl);
            value = item->substr(nl + 1);
        }
        // The repository's own file is named relative to the folder git ran in.
        if (origin->starts_with("file:"))
            watch((folder / std::string(origin->substr(5))).lexically_normal().string());
        if (*scope == "local" || *scope == "worktree") {
            guard.repository = true;
            if (program_key(key) != ProgramKey::None && std::find(own.begin(), own.end(), key) == own.end())
                own.emplace_back(key);
        } else if (value) {
            person[std::string(key)] = std::string(*value);
        }
    }
}

// What a reading command sets so that it runs nothing a repository's own configuration (the
// folder's, or a submodule's that git steps into) names: each such key takes the value the
// person's own (system, global, command-line) configuration gives it, or the value that runs
// nothing; a diff driver's program without one of the person's is turned off by flag. Git
// hands `-c` values on to the git it runs in each submodule; its flags it does not, so a
// submodule's own diff program is kept out by showing submodules in the short form.
// Hooks come from the person's own hooks folder or from none.
void add_overrides(Guard& guard, std::vector<std::string> const& own, std::vector<std::string> const& submodules_own,
    std::map<std::string, std::string, std::less<>> const& person)
{
    auto persons = [&](std::string const& key) -> std::optional<std::string> {
        auto it = person.find(key);
        return it == person.end() ? std::nullopt : std::optional(it->second);
    };
    std::vector<std::string> keys = own;
    for (auto const& key : submodules_own)
        if (std::find(keys.begin(), keys.end(), key) == keys.end())
            keys.push_back(key);
    for (auto const& key : keys) {
        auto mine = persons(key);
        bool submodule = std::find(submodules_own.begin(), submodules_own.end(), key) != submodules_own.end();
        switch (program_key(key)) {
        case ProgramKey::FilterCommand:
            guard.config.push_back(key + "=" + mine.value_or("")); // an empty command is no filter
            break;
        case ProgramKey::FilterRequired:
            guard.config.push_back(key + "=" + mine.value_or("false"));
            break;
        case ProgramKey::Textconv:
        case ProgramKey::ExternalDiff:
            if (mine)
                guard.config.push_back(key + "=" + *mine);
            else if (program_key(key) == ProgramKey::Textconv)
                guard.no_textconv = true;
            else
                guard.no_ext_diff = true;
            guard.short_submodules |= submodule && !mine;
            break;
        case ProgramKey::Gpg:
            guard.config.push_back(key + "=" + mine.value_or(gpg_default(key)));
            break;
        case ProgramKey::None:
            break;
        }
    }
    guard.config.push_back("core.hooksPath=" + persons("core.hookspath").value_or("/dev/null"));
}

std::vector<std::string> const LISTING_ARGS { "git", "-c", "core.fsmonitor=false", "config", "--list", "--show-scope",
    "--show-origin", "--includes", "-z" };

// How git is run in a submodule: a repository of its own, with none of the outer
// repository's places in its environment.
SpawnOptions submodule_options(fs::path const& sub)
{
    auto options = git_spawn_options(sub);
    for (auto name : { "GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY",
             "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_NAMESPACE" })
        options.env[name] = std::nullopt;
    return options;
}

// The submodules git steps into when it reads `folder` (status asks each for its own state,
// a diff may show their changes): the gitlinks of the folder's index whose folder holds a
// ".git" of its own, and theirs in turn. Each one's own program keys join `own`; its
// configuration files and its index join what the guard watches, so that a submodule added
// or configured later is seen. Each folder is visited once, so the work is bounded by the
// repository's own size.
void add_submodules(fs::path const& folder, SpawnOptions options, Guard& guard, std::vector<std::string>& own,
    std::map<std::string, std::string, std::less<>>& person, std::set<std::string>& seen)
{
    options.env["GIT_INDEX_FILE"] = std::nullopt; // the repository's own index, not a temporary one
    auto index = run_process({ "git", "-c", "core.fsmonitor=false", "rev-parse", "--git-path", "index" }, options);
    if (index.is_error() || index.value().status != 0)
        return;
    guard.files.push_back(config_file_now((folder / trim_end_text(index.value().out)).lexically_normal().string()));
    auto listed = run_process({ "git", "-c", "core.fsmonitor=false", "ls-files", "--stage", "-z", "--", ":/" }, options);
    if (listed.is_error() || listed.value().status != 0)
        return;
    std::string_view entries = listed.value().out;
    for (size_t at = 0; at < entries.size();) {
        auto end = entries.find('\0', at);
        if (end == std::string_view::npos)
            break;
        auto entry = entries.substr(at, end - at);
        at = end + 1;
        auto tab = entry.find('\t');
        if (!entry.starts_with("160000 ") || tab == std::string_view::npos)
            continue;
        auto sub = folder / std::string(entry.substr(tab + 1));
        std::error_code ec;
        auto real = fs::canonical(sub, ec);
        if (ec || !fs::exists(sub / ".git", ec) || !seen.insert(real.string()).second)
            continue;
        auto sub_options = submodule_options(sub);
        auto ran = run_process(LISTING_ARGS, sub_options);
        if (!ran.is_error() && ran.value().status == 0)
            read_listing(sub, ran.value().out, guard, own, person);
        add_submodules(sub, sub_options, guard, own, person, seen);
    }
}

// The environment that decides which configuration files git reads.
std::string config_place(fs::path const& folder, GitEnv const& env)
{
    std::string key = folder.string();
    for (auto const& [name, value] : env)
        if (name == "GIT_DIR" || name == "GIT_COMMON_DIR" || name == "GIT_WORK_TREE" || name.starts_with("GIT_CONFIG"))
            key += '\0' + name + '=' + value;
    return key;
}

// Guards by folder, each kept while the files it was read from are unchanged: a list of many
// repositories asks git for each one's configuration once, not once a command.
class GuardCache {
public:
    std::optional<Guard> find(std::string const& place)
    {
        Guard copy;
        {
            std::lock_guard lock(m_mutex);
            auto it = m_guards.find(place);
            if (it == m_guards.end())
                return std::nullopt;
            copy = it->second;
        }
        if (!std::all_of(copy.files.begin(), copy.files.end(), unchanged))
            return std::nullopt;
        return copy;
    }

    void keep(std::string const& place, Guard const& guard)
    {
        std::lock_guard lock(m_mutex);
        if (m_guards.size() >= 4096)
            m_guards.clear();
        m_guards[place] = guard;
    }

private:
    std::mutex m_mutex;
    std::map<std::string, Guard> m_guards;
};

GuardCache& guard_cache()
{
    static GuardCache* cache = new GuardCache;
    return *cache;
}

Guard reading_guard(fs::path const& folder, GitEnv const& env)
{
    auto place = config_place(folder, env);
    if (auto known = guard_cache().find(place))
        return std::move(*known);
    // Listing the configuration runs none of the programs it names.
    auto options = git_options(folder, env);
    auto ran = run_process(LISTING_ARGS, options);
    std::string listing = ran.is_error() ? std::string() : std::move(ran.value().out);
    Guard guard;
    std::vector<std::string> own;
    std::vector<std::string> submodules_own;
    std::map<std::string, std::string, std::less<>> person;
    read_listing(folder, listing, guard, own, person);
    if (guard.repository) {
        std::set<std::string> seen;
        std::error_code ec;
        if (auto real = fs::canonical(folder, ec); !ec)
            seen.insert(real.string());
        add_submodules(folder, options, guard, submodules_own, person, seen);
    }
    add_overrides(guard, own, submodules_own, person);
    // A folder that is no repository yet is asked again next time: one unpacked over it later
    // brings a configuration of its own.
    if (!ran.is_error() && guard.repository)
        guard_cache().keep(place, guard);
    return guard;
}

// Where the subcommand stands: after git's own options ("--literal-pathspecs", "-c x=y").
size_t subcommand_at(std::vector<std::string> const& args)
{
    size_t i = 0;
    while (i < args.size() && args[i].starts_with("-"))
        i += args[i] == "-c" || args[i] == "-C" ? 2 : 1;
    return i;
}

std::vector<std::string> command_line(fs::path const& folder, std::vector<std::string> const& args, GitEnv const& env)
{
    std::vector<std::string> argv { "git", "-c", "core.fsmonitor=false", "-c", "protocol.ext.allow=never" };
    if (t_repository_programs > 0) {
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    auto guard = reading_guard(folder, env);
    for (auto& c : guard.config) {
        argv.push_back("-c");
        argv.push_back(std::move(c));
    }
    auto at = subcommand_at(args);
    argv.insert(argv.end(), args.begin(), args.begin() + static_cast<ptrdiff_t>(std::min(at + 1, args.size())));
    if (at < args.size()) {
        auto const& sub = args[at];
        bool diffs = sub == "diff" || sub == "log" || sub == "show" || sub == "whatchanged" || sub == "format-patch";
        if (guard.no_textconv && (diffs || sub == "blame" || sub == "annotate"))
            argv.push_back("--no-textconv");
        if (guard.no_ext_diff && diffs)
            argv.push_back("--no-ext-diff");
        if (guard.short_submodules && diffs)
            argv.push_back("--submodule=short");
        argv.insert(argv.end(), args.begin() + static_cast<ptrdiff_t>(at + 1), args.end());
    }
    return argv;
}

std::string joined(std::vector<std::string> const& args)
{
    std::string out;
    for (auto const& a : args)
        out += (out.empty() ? "" : " ") + a;
    return out;
}

std::string status_words(Finished const& done)
{
    if (done.signal != 0) {
        char const* name = sigabbrev_np(done.signal);
        return "signal: " + std::to_string(done.signal) + " (SIG" + (name ? name : "?") + ")";
    }
    return "exit status: " + std::to_string(done.status);
}

// The system refuses to start a program with one argument over 128 KiB, or with too many
// bytes of them all; such a call is answered before git is tried.
bool args_fit(std::vector<std::string> const& args)
{
    size_t total = 0;
    for (auto const& a : args) {
        if (a.size() >= (128u << 10))
            return false;
        total += a.size() + 1;
    }
    return total < (1u << 20);
}

Result<Finished> start(fs::path const& folder, std::vector<std::string> const& args, GitOptions const& given)
{
    if (folder.empty())
        return Error(FOLDER_GONE_SENTENCE, ErrorKind::FolderGone);
    if (!args_fit(args))
        return Error(GIT_ARGS_TOO_LONG);
    auto options = git_options(folder, given.env);
    if (given.input)
        options.in = Stdio::Pipe;
    std::optional<std::chrono::milliseconds> limit;
    if (given.time_limit_s)
        limit = std::chrono::seconds(*given.time_limit_s);
    auto ran = run_process(command_line(folder, args, given.env), options, limit, given.input.value_or(std::string {}),
        {}, given.keep);
    if (ran.is_error())
        return git_start_failure(folder, ran.error().sentence());
    auto done = ran.release_value();
    if (done.timed_out)
        return Error("git " + (args.empty() ? std::string() : args.front()) + " took longer than "
            + std::to_string(*given.time_limit_s) + " s and was ended");
    return done;
}

int32_t exit_code(Finished const& done)
{
    return done.signal != 0 ? -1 : done.status;
}

// Decodes one code point at text[i] (U+FFFD for a broken sequence); answers its length.
size_t code_point_at(std::string_view text, size_t i, uint32_t& cp)
{
    auto step = utf8_decode_at(text, i);
    cp = step.cp;
    return step.len;
}

// The character type git inherits, as the C library picks it: LC_ALL, else LC_CTYPE, else LANG.
std::string inherited_ctype()
{
    for (char const* name : { "LC_ALL", "LC_CTYPE", "LANG" })
        if (char const* value = std::getenv(name); value && *value)
            return value;
    return "C";
}

bool names_utf8(std::string_view locale)
{
    auto dot = locale.find('.');
    if (dot == std::string_view::npos)
        return false;
    auto codeset = locale.substr(dot + 1);
    codeset = codeset.substr(0, codeset.find('@'));
    return ascii_iequal(codeset, "UTF-8") || ascii_iequal(codeset, "utf8");
}

// git folds case (grep -i) and measures text by the character type: without a UTF-8 one it
// folds only ASCII. Its messages keep the inherited language: LC_ALL, which would override
// LC_CTYPE, moves to LANG, where it still rules every other category.
void add_utf8_ctype(std::map<std::string, std::optional<std::string>>& env)
{
    auto ctype = inherited_ctype();
    if (names_utf8(ctype))
        return;
    if (char const* all = std::getenv("LC_ALL"); all && *all) {
        env["LC_ALL"] = std::nullopt;
        env["LANG"] = std::string(all);
        for (char const* name : { "LC_MESSAGES", "LC_COLLATE", "LC_NUMERIC", "LC_TIME", "LC_MONETARY" })
            if (std::getenv(name))
                env[name] = std::string(all);
    }
    env["LC_CTYPE"] = "C.UTF-8";
}

bool is_control(uint32_t cp)
{
    return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
}

}

Result<GitOutput> git_output(fs::path const& folder, std::vector<std::string> const& args, GitOptions const& options)
{
    auto done = TRY(start(folder, args, options));
    auto out_size = done.out_size;
    return GitOutput { std::move(done.out), trim_text(display_form(done.err)), exit_code(done), out_size };
}

Result<std::string> git_run(fs::path const& folder, std::vector<std::string> const& args, GitOptions const& options)
{
    auto done = TRY(start(folder, args, options));
    if (done.status == 0 && done.signal == 0)
        return display_form(done.out);
    auto err = trim_text(display_form(done.err));
    switch (options.failure) {
    case GitFailure::Status:
        if (!err.empty())
            return Error(err);
        return Error("git " + joined(args) + " failed (" + status_words(done) + ")");
    case GitFailure::ErrorOrOutput: {
        if (!err.empty())
            return Error(err);
        auto text = trim_text(display_form(done.out));
        if (!text.empty())
            return Error(text);
        return Error("git " + joined(args) + " failed (exit " + std::to_string(exit_code(done)) + ")");
    }
    case GitFailure::ErrorOnly:
        break;
    }
    return Error(err);
}

std::vector<std::string> pathspec_args(std::vector<std::string> const& command, std::vector<std::string> const& paths)
{
    std::vector<std::string> args { "--literal-pathspecs" };
    args.insert(args.end(), command.begin(), command.end());
    args.push_back("--");
    args.insert(args.end(), paths.begin(), paths.end());
    return args;
}

Result<void> git_check_rev(std::string_view rev)
{
    // No name of a commit or branch comes near this length; a longer text names none.
    if (rev.empty() || rev.front() == '-' || rev.size() > 4096)
        return Error(NOT_A_REV_SENTENCE);
    for (size_t i = 0; i < rev.size();) {
        uint32_t cp = 0;
        i += code_point_at(rev, i, cp);
        if (is_unicode_space(cp) || is_control(cp))
            return Error(NOT_A_REV_SENTENCE);
    }
    return {};
}

std::optional<fs::path> repo_root(fs::path const& folder)
{
    struct stat st;
    if (folder.empty() || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::nullopt;
    auto out = git_run(folder, { "rev-parse", "--show-toplevel" });
    if (out.is_error())
        return std::nullopt;
    auto top = trim_text(out.value());
    if (top.empty())
        return std::nullopt;
    return fs::path(top);
}

std::string trim_text(std::string_view text)
{
    size_t begin = 0;
    while (begin < text.size()) {
        uint32_t cp = 0;
        size_t len = code_point_at(text, begin, cp);
        if (!is_unicode_space(cp))
            break;
        begin += len;
    }
    size_t end = begin;
    for (size_t i = begin; i < text.size();) {
        uint32_t cp = 0;
        size_t len = code_point_at(text, i, cp);
        i += len;
        if (!is_unicode_space(cp))
            end = i;
    }
    return std::string(text.substr(begin, end - begin));
}

std::string first_line(std::string_view text)
{
    auto nl = text.find('\n');
    if (nl == std::string_view::npos)
        return std::string(text);
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return std::string(line);
}

std::string hide_credentials(std::string_view text)
{
    std::string out(text);
    size_t from = 0;
    while (true) {
        auto scheme = out.find("://", from);
        if (scheme == std::string::npos)
            break;
        size_t host = scheme + 3;
        size_t end = out.find_first_of("/ \t\r\n'\"<>", host);
        if (end == std::string::npos)
            end = out.size();
        auto at = out.rfind('@', end == 0 ? 0 : end - 1);
        if (at != std::string::npos && at >= host && at < end)
            out.erase(host, at + 1 - host);
        from = host;
    }
    return out;
}

std::vector<std::string> split_white(std::string_view text)
{
    std::vector<std::string> pieces;
    std::string current;
    for (size_t i = 0; i < text.size();) {
        uint32_t cp = 0;
        size_t len = code_point_at(text, i, cp);
        if (is_unicode_space(cp)) {
            if (!current.empty())
                pieces.push_back(std::move(current));
            current.clear();
        } else {
            current.append(text.substr(i, len));
        }
        i += len;
    }
    if (!current.empty())
        pieces.push_back(std::move(current));
    return pieces;
}

std::vector<std::string> git_command_line(fs::path const& folder, std::vector<std::string> const& args)
{
    return command_line(folder, args, {});
}

RepositoryPrograms::RepositoryPrograms()
{
    ++t_repository_programs;
}

RepositoryPrograms::~RepositoryPrograms()
{
    --t_repository_programs;
}

SpawnOptions git_spawn_options(fs::path const& folder)
{
    SpawnOptions options;
    options.in = Stdio::Null;
    options.out = Stdio::Pipe;
    options.err = Stdio::Pipe;
    options.cwd = folder;
    options.env["GIT_TERMINAL_PROMPT"] = "0";
    // Reading commands (status above all) would otherwise refresh the index as they go, and
    // take its lock: listing many repositories would then rewrite every index and collide
    // with the person's own git commands.
    options.env["GIT_OPTIONAL_LOCKS"] = "0";
    add_utf8_ctype(options.env);
    return options;
}

bool is_existing_folder(fs::path const& folder)
{
    struct stat st;
    return !folder.empty() && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Error git_start_failure(fs::path const& folder, std::string const& reason)
{
    // git starts in the folder, so a folder that is gone fails the start with the same
    // "No such file or directory" as a missing git: tell the two apart.
    if (!is_existing_folder(folder))
        return Error(FOLDER_GONE_SENTENCE, ErrorKind::FolderGone);
    return Error("git not found: " + reason);
}

std::string trim_end_text(std::string_view text)
{
    size_t end = 0;
    for (size_t i = 0; i < text.size();) {
        uint32_t cp = 0;
        size_t len = code_point_at(text, i, cp);
        i += len;
        if (!is_unicode_space(cp))
            end = i;
    }
    return std::string(text.substr(0, end));
}

Result<std::string> git_path_from_display(fs::path const& repo, std::string const& path)
{
    if (path == display_form(path) && path.find("\xEF\xBF\xBD") == std::string::npos)
        return path;
    auto on_disk = TRY(path_from_display(repo, path));
    if (on_disk != path)
        return on_disk;
    auto listed = git_output(repo, { "status", "--porcelain=v1", "-z", "--untracked-files=all" });
    if (listed.is_error() || listed.value().code != 0)
        return path;
    std::optional<std::string> found;
    std::string_view out = listed.value().out;
    bool next_is_source = false; // a rename's record is followed by its old path
    for (size_t at = 0; at < out.size();) {
        auto end = out.find('\0', at);
        if (end == std::string_view::npos)
            end = out.size();
        auto record = out.substr(at, end - at);
        at = end + 1;
        std::string_view name;
        if (next_is_source) {
            name = record;
            next_is_source = false;
        } else {
            if (record.size() < 4)
                continue;
            next_is_source = record[0] == 'R' || record[0] == 'C';
            name = record.substr(3);
        }
        if (name == path || display_form(name) != path)
            continue;
        if (found && *found != name)
            return Error(AMBIGUOUS_NAME_SENTENCE);
        found = std::string(name);
    }
    return found.value_or(path);
}
