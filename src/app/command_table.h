#pragma once

// The complete vocabulary of page commands: each name with its owner, who may ask for it,
// and how it runs. A name outside this table is not a command.

#include <span>
#include <string_view>

enum class CommandClass {
    Now,  // answered at once on the thread that delivers requests
    Task, // a task of the asynchronous runtime
    Pool, // a task whose work runs on the blocking pool
};

enum class Gate {
    Any,
    MainOnly,
};

// What a pool command answers when its work ends without a value.
enum class LostWorker {
    CutOff,      // "the work was cut off: {}"
    ThreadEnded, // "a command's thread ended"
};

struct CommandRow {
    std::string_view name;
    int owner;
    CommandClass cls;
    Gate gate;
    LostWorker lost_worker;
    bool in_dispatcher;
    bool raw_answer;
};

std::span<CommandRow const> command_rows();
CommandRow const* command_find(std::string_view name);
