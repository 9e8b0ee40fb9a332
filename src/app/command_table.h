#pragma once

// The complete vocabulary of page commands: each name with its owner, who may ask for it,
// and how it runs. A name outside this table is not a command.

#include <span>
#include <string_view>

// The subsystem whose folder serves a command; the numbers are the subsystems' order.
// The web subsystem (4) and the phone gateway (14) own no page command.
enum class Owner {
    Shell = 1,
    Claude = 2,
    Console = 3,
    Git = 5,
    Turns = 6,
    Transcripts = 7,
    Usage = 8,
    Jobs = 9,
    Models = 10,
    Browser = 11,
    Docs = 12,
    Phone = 13,
    Vorn = 15,
};

// The owner's folder name under src/ ("shell", "claude", "console", ...).
std::string_view owner_name(Owner owner);

// Which thread a body runs on is written beside CommandRegistry (app/dispatcher.h).
enum class CommandClass {
    Now,  // answered before the dispatcher returns, on the thread that delivers requests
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
    Owner owner;
    CommandClass cls;
    Gate gate;
    LostWorker lost_worker;
    bool in_dispatcher;
    bool raw_answer;
};

std::span<CommandRow const> command_rows();
CommandRow const* command_find(std::string_view name);
