#pragma once

// Outside programs, started from an argument vector (never a shell string). Every
// descriptor of ours is close-on-exec; the child gets default signal handlers and mask.

#include "base/result.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

enum class Stdio {
    Null,
    Inherit,
    Pipe,
};

struct SpawnOptions {
    Stdio in { Stdio::Null };
    Stdio out { Stdio::Pipe };
    Stdio err { Stdio::Null };
    bool err_to_out { false };                 // stderr joins the stdout pipe
    std::optional<std::filesystem::path> cwd;
    std::map<std::string, std::optional<std::string>> env; // set (value) or unset (nullopt)
    bool new_process_group { false };
};

struct Child {
    pid_t pid { -1 };
    int in_fd { -1 };  // write end of the child's stdin, when piped
    int out_fd { -1 }; // read end of the child's stdout, when piped
    int err_fd { -1 }; // read end of the child's stderr, when piped
};

// The error is "{program} did not start ({system text})"-ready: the system's text only.
Result<Child> spawn_process(std::vector<std::string> const& argv, SpawnOptions const& options = {});

struct Finished {
    int status { -1 };       // exit code, or -1 after a signal
    int signal { 0 };        // the signal that ended it, or 0
    std::string out;
    std::string err;
    bool timed_out { false };
};

// Runs a program to its end, reading its output while it runs. With a limit, the child is
// killed (its process group when it has one) once the limit has passed.
Result<Finished> run_process(std::vector<std::string> const& argv, SpawnOptions options = {},
    std::optional<std::chrono::milliseconds> limit = std::nullopt, std::string const& input = {});

// Closes a descriptor, ignoring errors.
void close_fd(int& fd);
