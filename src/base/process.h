#pragma once

// Outside programs, started from an argument vector (never a shell string), by one recipe for
// plain children and for a child on a pseudo-terminal. Every descriptor of ours is
// close-on-exec and the child closes any other past 2 before the exec; the child gets
// default signal handlers and mask and the descriptor limit the program started with.

#include "base/fd.h"
#include "base/result.h"

#include <chrono>
#include <cstdint>
#include <functional>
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
    // The whole environment ("NAME=value" entries) in place of ours; `env` is then unused.
    std::optional<std::vector<std::string>> environment;
    bool new_process_group { false };
    // The child side of a pseudo-terminal: the child starts a session of its own, makes the
    // terminal its controlling terminal with IUTF8 set and takes it as 0, 1 and 2; the
    // three Stdio choices are then unused.
    std::optional<std::string> terminal;
    // When set, the child's stderr is this descriptor of ours (`err` is then unused).
    int err_to_fd { -1 };
    // When set, the child's stdout is this descriptor of ours (`out` is then unused).
    int out_to_fd { -1 };
    // Descriptors of ours handed to the child as its 3, 4, ... in this order.
    std::vector<int> pass_fds;
    // The child is sent SIGKILL when the program ends (PR_SET_PDEATHSIG). Such children are
    // started from one thread that lives as long as the program, since the signal follows the
    // thread that started the child.
    bool kill_with_parent_thread { false };
    // The child runs under a keeper (base/keeper.h) that ends it and everything it started
    // when the child ends, when the program ends, or on `end_kept`. The pid of the `Child` is
    // then the keeper's, which ends the way the child did (`program_pid` is the child's own);
    // `new_process_group` puts the keeper at the head of a group the child shares. With a
    // `terminal`, the child takes it as above and the keeper stays outside its session.
    // Started from the same long-lived thread.
    bool keep { false };
};

// Thread: whichever thread holds it. Move-only: it owns its pipe ends.
struct Child {
    pid_t pid { -1 };
    // The program's own pid: the kept program's under a keeper, else `pid`.
    pid_t program_pid { -1 };
    UniqueFd in_fd;  // write end of the child's stdin, when piped
    UniqueFd out_fd; // read end of the child's stdout, when piped
    UniqueFd err_fd; // read end of the child's stderr, when piped
};

// The error is "{program} did not start ({system text})"-ready: the system's text only.
Result<Child> spawn_process(std::vector<std::string> const& argv, SpawnOptions const& options = {});

struct Finished {
    int status { -1 };       // exit code, or -1 after a signal
    int signal { 0 };        // the signal that ended it, or 0
    std::string out;
    std::string err;
    uint64_t out_size { 0 }; // every byte of standard output read, held or not
    bool timed_out { false };
    bool stopped { false }; // ended because the caller had enough of its output
};

// Asks the keeper of a child started with `keep` to end it and all its descendants (SIGTERM
// to the keeper, never a signal to its group, which would end the keeper first). The caller
// still reaps the keeper.
void end_kept(pid_t keeper);

// The program that keeps children: the program's own executable, which runs the keeper when
// started with `--keep`. Found beside the running executable unless set first (the tests run
// from another executable).
void set_keeper_program(std::filesystem::path const& path);
std::filesystem::path keeper_program();

// Runs a program to its end, reading its output while it runs. With a limit, the child is
// killed (its process group when it has one) once the limit has passed. With `enough`, which
// is shown each piece of standard output as it is read, the child is killed the same way as
// soon as it answers true (`stopped`), keeping the output read so far. With `keep_out`, at
// most that many bytes of standard output (and 1 MiB of standard error) are held; the rest is
// read to the end and only counted.
Result<Finished> run_process(std::vector<std::string> const& argv, SpawnOptions options = {},
    std::optional<std::chrono::milliseconds> limit = std::nullopt, std::string const& input = {},
    std::function<bool(std::string_view piece)> const& enough = {},
    std::optional<size_t> keep_out = std::nullopt);

// Closes a descriptor, ignoring errors.
void close_fd(UniqueFd& fd);

// Raises the soft limit on open descriptors to the hard limit, so that many consoles and
// connections fit; children still get the soft limit found here (programs that use select()
// break above 1024). Called once at the start of the program.
void raise_descriptor_limit();
