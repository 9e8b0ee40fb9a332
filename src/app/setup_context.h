#pragma once

// What the steps of the setup sequence share while they run, and the shape of a step.
//
// Adding a subsystem to the start:
//   1. In the subsystem's folder, write its step: Result<void> setup_<name>(SetupContext&).
//      It builds the subsystem's state (handing it app.events() when it reports to the pages),
//      starts its threads, and stores the state with ctx.app.provide(state); where the
//      application state has a field for it, it sets ctx.state-><field> too.
//   2. Add one row { "<name>", setup_<name> } to the step list in src/shell/setup.cpp, at its
//      place in the order.
// A step answers an error only when the whole start must fail; everything else is logged, or
// added to ctx.startup_errors as one sentence, and the step goes on with its default.
// Thread: the window thread, once, before any page command is answered.

#include "base/result.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct App;
struct AppState;

struct StartInputs {
    std::optional<std::string> path_note;
    bool minimized { false };
};

struct SetupContext {
    App& app;
    StartInputs inputs;
    std::filesystem::path data_dir;
    // Sentences for app_info and diagnostics; joined with "; " into the startup error.
    std::vector<std::string> startup_errors;
    // Built before the first step and filled step by step; registered with the application
    // only by its own step, after every state it holds exists.
    std::shared_ptr<AppState> state;
    // Facts one step establishes for a later one.
    std::optional<std::string> log_problem;
    std::optional<std::string> answer_address;
    std::optional<std::string> photo_rule;
};

using SetupStep = Result<void> (*)(SetupContext&);

struct NamedSetupStep {
    std::string_view name;
    SetupStep run;
};

// Runs the steps in order; the first error ends the start.
Result<void> run_setup_steps(SetupContext& ctx, std::span<NamedSetupStep const> steps);
