/*
 * Stops background shells of a session and reads their output files. For a stop, the console's pid
 * bounds the search: its descendants in one process table are compared with the command recorded
 * for each task, and a tree is ended only when exactly one topmost process fits. For a read, the
 * recorded output path is checked first, then a bounded piece is returned with the position it
 * starts at, so a caller can go on from there. Both paths begin with the task id check and the
 * session's record of that task.
 */
#include "console/shellcmds.h"

#include "base/files.h"
#include "base/applog.h"
#include "base/fd.h"
#include "base/text.h"
#include "console/pty.h"
#include "transcripts/shells.h"
#include "transcripts/transcripts.h"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

// A command line fits when it names the marker, or when the text inside its eval quotes equals the
// command. The command must come in already trimmed, since only the inner text is trimmed here.
bool shell_matches(std::string_view command_line, std::string_view marker, std::string_view command)
{
    if (command_line.find(marker) != std::string_view::npos)
        return true;
    // Without this an empty command would equal an empty eval.
    if (command.empty())
        return false;
    auto eval = command_line.find("eval '");
    if (eval == std::string_view::npos)
        return false;
    // The 6 is the length of "eval '". The closing quote is searched from the end, so quotes
    // inside the command do not cut it short.
    auto inner_start = eval + 6;
    auto close = command_line.rfind("' < /dev/null");
    if (close == std::string_view::npos || close < inner_start)
        return false;
    // Undoes the two shell spellings of a single quote within single quotes: echo '"'"'hi'"'"' and
    // echo '\''hi'\'' both become echo 'hi'.
    auto inner = replace_all(command_line.substr(inner_start, close - inner_start), "'\"'\"'", "'");
    inner = replace_all(inner, "'\\''", "'");
    return trim_unicode(inner) == command;
}

Result<uint32_t> shell_console_pid(PtySessions& sessions, std::string const& session_id)
{
    auto pid = session_pid(sessions, session_id);
    if (!pid)
        return Error("this session's console is not open in Brambletide, so its commands cannot be stopped from here");
    return *pid;
}

Result<Json> shell_stop_tasks(std::string const& session_id, uint32_t console_pid, std::vector<std::string> const& tasks)
{
    auto table = TRY(procs_list());
    // Only what runs below the console is considered, so the same command started elsewhere is
    // left alone.
    auto candidates = procs_descendants(table, console_pid);
    Json results = Json::array();
    for (auto const& task : tasks) {
        std::string message;
        // A task that is refused gets its own message and does not keep the others from being
        // handled.
        if (!is_task_id(task)) {
            message = "not a background shell";
        } else if (auto record = session_shell(session_id, task); !record) {
            message = "this session has no such background shell";
        } else {
            auto marker = task + ".output";
            auto command = trim_unicode(record->command);
            std::vector<ProcEntry> matches;
            for (auto const& c : candidates)
                if (shell_matches(c.command, marker, command))
                    matches.push_back(c);
            // A shell and its child may both fit. If 10 and its child 11 match, only 10 is kept,
            // as killing its tree covers 11; if an unrelated 20 matches too, there are two tops
            // and nothing is killed.
            std::vector<ProcEntry> tops;
            for (auto const& m : matches) {
                bool parent_matches = false;
                for (auto const& other : matches)
                    parent_matches = parent_matches || other.pid == m.ppid;
                if (!parent_matches)
                    tops.push_back(m);
            }
            if (matches.empty() || tops.empty())
                message = "this command is not running any more";
            else if (tops.size() > 1)
                message = "Claude is running this same command more than once; stop it in the console";
            else
                procs_kill_tree(tops.front().pid, table);
        }
        // The message stays empty only on the branch that calls procs_kill_tree.
        bool ok = message.empty();
        app_log(ok ? "INFO" : "WARN", fmt::format("shell stop {} {}: {}", short_id(session_id), task, ok ? "ended" : "not ended"));
        Json result = Json::object();
        result["task"] = task;
        result["ok"] = ok;
        result["message"] = message;
        results.push_back(result);
    }
    return results;
}


Result<Json> shell_log_read(std::string const& session_id, std::string const& task, std::optional<uint64_t> from)
{
    if (!is_task_id(task))
        return Error("not a background shell");
    auto record = session_shell(session_id, task);
    if (!record)
        return Error("this session has no such background shell");
    fs::path output(record->output);
    // The path comes from the session's record, so it is accepted only in the form
    // tasks/<task>.output for this very task.
    if (record->output.empty() || !output.has_filename() || display_form(output.filename().string()) != task + ".output"
        || output.parent_path().filename() != "tasks")
        return Error("Claude did not say where this command writes its output");

    auto result = [](std::string const& data, uint64_t start, uint64_t size, bool cut, bool missing) {
        Json out = Json::object();
        out["data"] = base64_encode(data);
        out["from"] = start;
        out["size"] = size;
        out["cut"] = cut;
        out["missing"] = missing;
        return out;
    };
    // Opened without waiting, so that a named pipe or a device in its place cannot hang the
    // read; only a regular file is read.
    auto opened = open_regular_file_if_exists(output, { .follow_links = true });
    if (opened.is_error()) {
        // Tells a pipe, device or folder, which is an error, from other failures to open, which
        // are reported as missing output.
        struct stat st;
        if (::stat(output.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            return Error("the output of this command is not a regular file, so it is not read");
        return result("", 0, 0, false, true);
    }
    if (!opened.value())
        return result("", 0, 0, false, true);
    UniqueFd fd = std::move(opened.value()->fd);
    uint64_t size = opened.value()->size;
    uint64_t start, limit;
    // A caller following the log gets up to 1 MiB from its position. Without a position, or with
    // one past the end because the file shrank, it gets the last 256 KiB: for 1000000 bytes the
    // start is 737856.
    if (from && *from <= size) {
        start = *from;
        limit = 1048576;
    } else {
        start = size > 262144 ? size - 262144 : 0;
        limit = 262144;
    }
    std::string data;
    if (::lseek(fd.get(), static_cast<off_t>(start), SEEK_SET) < 0)
        return Error(errno_text(errno));
    char buffer[65536];
    // The limit also holds while the command keeps writing. The size was taken at the open, so the
    // data may reach beyond it.
    while (data.size() < limit) {
        ssize_t n = ::read(fd.get(), buffer, std::min<size_t>(sizeof buffer, limit - data.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Error(errno_text(errno));
        if (n == 0)
            break;
        data.append(buffer, static_cast<size_t>(n));
    }
    // The cut flag is set only for a call without a position whose start was moved forward.
    return result(data, start, size, !from && start > 0, false);
}
