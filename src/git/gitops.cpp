#include "git/gitops.h"

#include "base/process.h"
#include "base/text.h"

#include <csignal>
#include <cstring>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

std::vector<std::string> command_line(std::vector<std::string> const& args)
{
    std::vector<std::string> argv { "git", "-c", "core.fsmonitor=false", "-c", "protocol.ext.allow=never" };
    argv.insert(argv.end(), args.begin(), args.end());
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

}

Result<std::string> git_run(fs::path const& folder, std::vector<std::string> const& args)
{
    SpawnOptions options;
    options.in = Stdio::Null;
    options.out = Stdio::Pipe;
    options.err = Stdio::Pipe;
    options.cwd = folder;
    options.env["GIT_TERMINAL_PROMPT"] = "0";
    auto ran = run_process(command_line(args), options);
    if (ran.is_error())
        return Error("git not found: " + ran.error().sentence());
    auto const& done = ran.value();
    if (done.status == 0 && done.signal == 0)
        return display_form(done.out);
    auto err = trim(display_form(done.err));
    if (!err.empty())
        return Error(err);
    return Error("git " + joined(args) + " failed (" + status_words(done) + ")");
}

std::optional<fs::path> repo_root(fs::path const& folder)
{
    struct stat st;
    if (folder.empty() || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::nullopt;
    auto out = git_run(folder, { "rev-parse", "--show-toplevel" });
    if (out.is_error())
        return std::nullopt;
    auto top = trim(out.value());
    if (top.empty())
        return std::nullopt;
    return fs::path(top);
}
