/*
 * Holds the texts of the Claude Code plugin inside the program, writes them to disk and answers
 * the flags that point at them. vorn_flags is the main path: it sees to the folder's trust and
 * settings, reads the chosen model, has vorn_plugin_write refresh both variants and picks the
 * flags of the one that fits. vorn_plugin_write takes its list from plugin_paths and each text
 * from vorn_plugin_text, so the constants below decide what is written and which old skill folders
 * go. vorn_set_model and vorn_auto only change the project's record; a new model takes effect at
 * the next vorn_flags call.
 */
#include "vorn/plugin.h"

#include "base/applog.h"
#include "base/files.h"
#include "claude/trust.h"
#include "vorn/create.h"
#include "vorn/project.h"

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace {

// The plugin's name is the prefix of its commands: the skill "idea" is called as /vorn:idea. RULES
// tells Claude to expect that prefix, so the two have to change together. An edit here reaches the
// disk at the next vorn_plugin_write even when the version stays the same, because whole texts are
// compared.
char const* const PLUGIN_JSON = R"V({
  "name": "vorn",
  "version": "0.1.0",
  "description": "Brambletide's vorn mode: the steps of making software (idea, plan, build, check, ship) for someone who is not a developer. Each step reads and writes known files that Brambletide draws as a board.",
  "author": {
    "name": "Brambletide"
  }
}
)V";

// Reaches Claude through --append-system-prompt-file, so it holds for the whole session and not
// for one command. It is also a contract on file formats: the skill bodies use the same file
// names, fields and states, so a renamed field has to change here, in those bodies and in the code
// that reads it. Rule 3 reserves project.json for the program, where vorn_create and
// vorn_record_change write it. The secret's name in rule 5 has the form setting_name_ok tests,
// which also limits it to 64 characters.
char const* const RULES = R"V(# Vorn mode: how to work with this person

1. The person is not a developer. They see only a board with five steps (Idea, Plan, Build, Check, Ship), never this console. Each button on the board sends one `/vorn:` command. What you write into the project's files is all they see. They may want any kind of software; what is hard to reach in one go starts as the simplest version that works on this computer.

2. Talking: use plain words, no jargon, never show code. Never ask them to edit a file, run a command, open a terminal or install anything. Technical choices are yours; give each a one-line reason in `docs/plan.md`. Never ask in the chat and never use the AskUserQuestion tool: write `.vorn/questions.json`, set the state "asking" and stop.

3. The project's files hold the state, in UTF-8; the JSON files are valid JSON with nothing around them. A step can be undone from the board (its files go back, with a commit "Undo: ..."), so every step begins by reading those files again and trusts them over the conversation. Who writes what:
   - `.vorn/project.json`: only the program. Read it, never change it.
   - `.vorn/status.json`: you, at the end of every turn.
   - `.vorn/questions.json`: you ask; the program stores the answers.
   - `docs/idea.md`: the idea and change steps.
   - `docs/plan.md`: the plan and change steps.
   - `roadmap.yaml`: the plan, build and change steps.
   - `.vorn/check.json`: the check step.
   - `.vorn/ship.json`: the ship step.
   - `.vorn/app.json`: you, from task T1 on.

4. `.vorn/status.json`, every turn, also when the person typed into the console: `step` is one of "idea", "plan", "build", "check", "ship", "fix", "change", "chat"; `state` is "done", "asking" (questions wait), "stuck" (the step did not get done; `said` says why and what would help) or "failed" (the step could not start); `said` is one to three plain sentences; `task` only for build and fix; `see` (optional) says how to see the result; `todo` (optional) lists the steps only the person can do, in order. It holds no time: the program takes the file's modification time.

5. `.vorn/questions.json`: {"step": ..., "questions": [...]}, at most six questions, each one that changes what gets built. Each question has `id` ("q1", ...), `ask`, optional `why`, `options` (two to four short choices, the recommended one first with " (recommended)" added to it, or an empty list for a typed answer; the board always adds a box for the person's own words), `multi` (true when several may be chosen), and instead of options for a key, token or password `secret`: the name of the setting (capital letters, digits and underscores, starting with a letter). The board asks a secret in a hidden box and the program stores it in `.env`; the answer you read then only says where it was saved. `answer` is null when you write it. The program fills in `answer` (a text, or a list of texts when `multi`) and sends the same command again; delete the file once you have used the answers.

6. `roadmap.yaml`: `project`, `tagline`, and `phases`, each with `id`, `name` and `tasks`. Task ids are "T1", "T2" and so on, never reused; `status` is "pending", "in_progress" or "done"; `effort` is 1 to 3; `depends_on` lists task ids; every task ends in something the person can see or try, and `see` says how.

7. `.vorn/app.json`: `start` is one command run from the project folder that begins with one of npm, npx, node, python, py, deno, bun, dotnet, go, cargo, java, ruby or php and holds none of the characters & | ; < > quotes $ % ^; `check` is the command of its automatic tests, run after every task; `url` is the local address of a website or web app; `file`, instead of `start` and `url`, names a page, PDF or picture in the project that is opened directly. Without `url` or `file` the program starts the app and shows what it printed. The program writes a double-click file from `start` and `url`; make no other. What the project needs beyond Node.js and git goes into `docs/plan.md` under "What you need", and into a question when it blocks a task.

8. Building: one task per build step. Every step that changed files ends with a commit whose message a non-developer understands (for a task: its id, a colon and its title). Never rewrite or force history. No "Co-Authored-By" line and no "Generated with" note. The `check` command passes before a task is done. Use the simplest common tools, preferring what the computer has: plain HTML, CSS and JavaScript for a website; a small Node.js server and SQLite only when it must keep data; a phone app starts as a web app.

9. Safety: secrets never go into the code or git but into `.env`, which `.gitignore` lists. Nothing is put online, signed up for, bought or sent. Nothing outside the project folder is touched.
)V";

// Holds pointers to string literals, which stay valid for the whole run, so a Skill owns nothing
// and can be copied freely.
struct Skill {
    // Used as the folder under skills/, as the name in the front matter and, after the plugin's
    // prefix, as the command. After a rename the next vorn_plugin_write removes the folder of the
    // old name.
    char const* name;
    char const* description;
    // skill_text puts this between double quotes without escaping, so it must hold no double
    // quote, backslash or line break.
    char const* hint; // empty: no argument hint
    // Written to the file only in the auto variant; skill_text leaves it out.
    char const* model;
    // Where it holds $ARGUMENTS, Claude Code puts in the words that follow the command; the code
    // here writes the mark out unchanged.
    char const* body;
};

// The steps hand over through files, not through the conversation: idea writes docs/idea.md, plan
// turns it into docs/plan.md and roadmap.yaml, build takes its tasks from there, check writes
// .vorn/check.json and ship reads it. That is why each body has Claude read before it acts, and
// why plan and build have a "failed" answer for a missing input. One new entry is enough to add a
// skill, as the list of paths, the texts and the removal of old folders all go through this table.
Skill const SKILLS[] = {
    { "idea", "Step 1, the idea: turns the person's sentence into questions, then into docs/idea.md. Runs only when the person or the board asks for it.",
        "<what they want to make, in a sentence>", "opus",
        R"V(The person's words: $ARGUMENTS

Read `docs/idea.md` and `.vorn/questions.json` if they exist.

- When `.vorn/questions.json` has no answers for the step "idea": write three to six questions with `step` "idea" that decide what gets made, then write `.vorn/status.json` with `step` "idea" and `state` "asking", and stop.
- When it has answers for this step: write `docs/idea.md` with a title, one line on what it is, and the sections "Who it is for", "What it must do first" (three to seven lines), "Not now" and "How it should feel". Then delete `.vorn/questions.json`, commit, and write `.vorn/status.json` with `step` "idea" and `state` "done".
)V" },
    { "plan", "Step 2, the plan: writes docs/plan.md and roadmap.yaml from the approved idea. Runs only when the person or the board asks for it.",
        "", "opus",
        R"V(Read `docs/idea.md`. When it is missing, write `.vorn/status.json` with `step` "plan", `state` "failed" and `said` "There is no idea yet. Start with the Idea step." and stop.

Ask at most three questions, only about what the person must decide (`.vorn/questions.json`, `state` "asking"). Otherwise write `docs/plan.md` with the sections "Screens", "What it keeps", "Tools we use", "What you need", "How we check it works" and "Sharing it", and `roadmap.yaml` with four to twelve tasks in one phase "First version". T1 is always the skeleton: the project set up, `.vorn/app.json` with `start` and `check`, the check working, a first screen that opens. Commit, then write `.vorn/status.json` with `step` "plan" and `state` "done": the plan waits for the person's approval.
)V" },
    { "build", "Step 3, build: builds one task of the plan, checks it and commits it. Runs only when the person or the board asks for it.",
        "[task id]", "sonnet",
        R"V(The task asked for: $ARGUMENTS

Read `docs/idea.md`, `docs/plan.md` and `roadmap.yaml`. Without a plan, write `.vorn/status.json` with `step` "build", `state` "failed" and `said` "There is no plan yet. Make the plan first." and stop.

Pick the named task; else the one "in_progress"; else the first "pending" task whose `depends_on` are all "done". When no task is left, write `state` "done" with `said` "Everything in the plan is built. Next: check it." and stop.

Set the task "in_progress", build only it, run the `check` command of `.vorn/app.json`, set the task "done" and commit "<id>: <title>". Write `.vorn/status.json` with `step` "build", `state` "done", `task` and `see`. When you need the person, ask (the task stays "in_progress") with `state` "asking". When it does not work, commit nothing broken and write `state` "stuck".
)V" },
    { "check", "Step 4, check: tries what the app must do first and writes .vorn/check.json. Runs only when the person or the board asks for it.",
        "", "sonnet",
        R"V(Read the idea, the plan and the tasks. Run the `check` command and start the app (use the one already answering at `url`). Write `.vorn/check.json`: one item per line of "What it must do first" and one for the check command, each with `name`, `ok` (true only when seen working), `plain` and `needs_you` (true when only the person can unblock it); `open` with `how` ("url", "file" or "none") and `what`; and `said`. Change no code. Stop what you started. Write `.vorn/status.json` with `step` "check", `state` "done" and the same `said` as `check.json`.
)V" },
    { "ship", "Step 5, ship: looks for safety problems, fixes the safe ones and lists ways to share the result. Runs only when the person or the board asks for it.",
        "", "opus",
        R"V(Read the idea, the plan, the tasks and `.vorn/check.json`. Look for secrets in the code and in the git history, a `.env` missing from `.gitignore`, passwords kept in plain text, private data reachable without a login, unchecked input, error pages that show internals, and packages with known problems. Commit safe fixes as "Ship: safety fixes". A secret already in the git history is reported as one to be changed where it came from. Write `.vorn/ship.json` with `findings` (problems only: `level` "must" or "should", `plain`, `fixed`), `ok`, one to three ways to share it in `where` (`name`, `why`, `steps`) and `said`. Never publish anything. Write `.vorn/status.json` with `step` "ship" and `state` "done"; it is not ready while a "must" stays unfixed.
)V" },
    { "fix", "Any time: fixes what the person says is wrong. Runs only when the person or the board asks for it.",
        "<what is wrong, in their words>", "sonnet",
        R"V(What is wrong, in the person's words: $ARGUMENTS

Read the idea, the plan, the tasks and `.vorn/check.json`. When the words can mean very different things, ask at most two questions (`state` "asking"). Reproduce the fault, fix it, run `check` and commit "Fix: ...". When it is a missing feature rather than a fault, change nothing and say so. Write `.vorn/status.json` with `step` "fix" and `state` "done" with `see`, "asking" or "stuck".
)V" },
    { "change", "Any time after the idea: changes the idea and the plan. Runs only when the person or the board asks for it.",
        "<what to change, in their words>", "opus",
        R"V(What to change, in the person's words: $ARGUMENTS

Read the idea, the plan and the tasks. Ask at most three questions when needed (`state` "asking"). Rewrite `docs/idea.md` and `docs/plan.md`; edit or remove "pending" tasks and add tasks with new ids; never edit or remove a "done" task. Build nothing. Commit, then write `.vorn/status.json` with `step` "change" and `state` "done": the plan waits for approval again.
)V" },
};

// Gives the plain variant: front matter between two lines of dashes, then the body.
std::string skill_text(Skill const& s)
{
    std::string out = "---\n";
    out += fmt::format("name: {}\n", s.name);
    out += fmt::format("description: {}\n", s.description);
    // A skill with an empty hint, such as "plan", gets no such line. The quotes are needed for
    // "build": without them YAML would read [task id] as a list instead of a text.
    if (*s.hint)
        out += fmt::format("argument-hint: \"{}\"\n", s.hint);
    // Keeps Claude from starting a step by itself, so a step runs only when its command is sent.
    // vorn_plugin_text looks for exactly this line to place the model below it; if the two drift
    // apart, the auto variant loses its models without an error.
    out += "disable-model-invocation: true\n";
    out += "---\n\n";
    out += s.body;
    return out;
}

// Each path here must be one vorn_plugin_text knows. It answers an unknown path with an empty
// text, which vorn_plugin_write would store as an empty file.
std::vector<std::string> plugin_paths()
{
    std::vector<std::string> paths { ".claude-plugin/plugin.json", "rules.md" };
    for (auto const& s : SKILLS)
        paths.push_back(fmt::format("skills/{}/SKILL.md", s.name));
    return paths;
}

}

// Both variants share the manifest and the rules; auto_models changes the skill files only.
std::string vorn_plugin_text(std::string const& path, bool auto_models)
{
    if (path == ".claude-plugin/plugin.json")
        return PLUGIN_JSON;
    if (path == "rules.md")
        return RULES;
    for (auto const& s : SKILLS) {
        // Must build the path in the same form as plugin_paths, or the skill is not found.
        if (path != fmt::format("skills/{}/SKILL.md", s.name))
            continue;
        auto text = skill_text(s);
        // For "build" this adds "model: sonnet" directly below the line that turns off model
        // invocation, so it is still inside the front matter. The first match is the right one,
        // because the body comes after the front matter.
        if (auto_models) {
            std::string line = "disable-model-invocation: true\n";
            auto at = text.find(line);
            if (at != std::string::npos)
                text.insert(at + line.size(), fmt::format("model: {}\n", s.model));
        }
        return text;
    }
    return "";
}

// Each flag is followed by its value, so the order counts. The paths are given bare, one to an
// element and without shell quoting; a caller that joins them into one command line has to quote
// them itself.
std::vector<std::string> vorn_rules_flag(fs::path const& plugin)
{
    return { "--plugin-dir", plugin.string(), "--append-system-prompt-file", (plugin / "rules.md").string() };
}

// Works file by file, not as one unit: an error ends the call and leaves the files before it
// updated. The next call carries on from there, since files that already match are passed over.
Result<std::vector<std::string>> vorn_plugin_write(fs::path const& plugin, bool auto_models)
{
    for (auto const& rel : plugin_paths()) {
        auto text = vorn_plugin_text(rel, auto_models);
        auto path = plugin / rel;
        auto present = read_whole_file(path);
        // A file that is missing or cannot be read counts as different, so it goes on to the
        // write, and a lasting problem is reported from there.
        if (!present.is_error() && present.value() == text)
            continue;
        // Needed for each file and not once, as the manifest and every skill have a folder of
        // their own.
        TRY(make_dirs(path.parent_path()));
        TRY(write_file_atomic(path, text));
    }
    std::error_code ec;
    // Comes after the writes, so the current files are in place whatever happens here. A folder
    // that cannot be listed ends the clean-up without an error.
    fs::directory_iterator it(plugin / "skills", ec);
    if (!ec) {
        for (auto const& entry : it) {
            auto name = entry.path().filename().string();
            // Claude Code loads what it finds under skills/, so a skill dropped from the table
            // would still be offered if its folder stayed.
            bool known = std::any_of(std::begin(SKILLS), std::end(SKILLS), [&](Skill const& s) { return name == s.name; });
            if (known)
                continue;
            std::error_code type_ec, rm_ec;
            // The status is that of the entry itself: a link is removed as a link, and the folder
            // it points to keeps its content. Plain files match neither branch and stay. A removal
            // that fails is ignored and tried again at the next call.
            auto st = entry.symlink_status(type_ec);
            if (fs::is_symlink(st))
                fs::remove(entry.path(), rm_ec);
            else if (fs::is_directory(st))
                fs::remove_all(entry.path(), rm_ec);
        }
    }
    return vorn_rules_flag(plugin);
}

// Trouble with the trust or the settings is only logged and the flags are still given; an error
// comes back only when a plugin variant cannot be written. A folder that is no project gets flags
// too: its record cannot be read, so the model stays "auto".
Result<std::vector<std::string>> vorn_flags(fs::path const& folder, FlagsContext const& ctx)
{
    bool project = is_vorn_project(folder);
    // Tested from left to right, so the trusted folders are looked up only for a project this
    // program made. This is also the second chance for a folder that vorn_create could not mark,
    // since it goes on without the trust.
    if (project && ctx.created_here && !claude_trusted_folders(ctx.claude_json, folder)) {
        auto trusted = claude_trust_folder(ctx.claude_json, folder);
        if (trusted.is_error())
            app_log("WARN", fmt::format("vorn mode: the project's folder could not be marked trusted ({}); Claude will ask, and the board shows it",
                                trusted.error().sentence()));
        else
            app_log("INFO", "vorn mode: the project's folder is now trusted for Claude Code");
    }
    if (project) {
        // Done on every call for a project, because the file lies in the project and may have been
        // edited or deleted since it was written. When it is already right, nothing is written.
        auto settings = vorn_claude_settings_write(folder);
        if (settings.is_error())
            app_log("WARN", fmt::format("vorn mode: {}", settings.error().sentence()));
    }
    // Stays "auto" when the record cannot be read, names no model, or holds a value that is not
    // text or not one of the known words. So a word edited into the file by hand does not reach
    // the command line unless is_model_word accepts it.
    std::string model = "auto";
    if (auto record = vorn_project_read(folder); !record.is_error()) {
        auto it = record.value().find("model");
        if (it != record.value().end() && it->is_string() && is_model_word(it->get<std::string>()))
            model = it->get<std::string>();
    }
    // Both variants are refreshed whichever one is used, each in its own folder. In a shared
    // folder, two projects with different model choices would keep rewriting each other's skill
    // files. An error in either ends the call, even in the one this project does not need.
    auto auto_flags = vorn_plugin_write(ctx.data_dir / "vorn-plugin-auto", true);
    if (auto_flags.is_error())
        return Error(fmt::format("could not write the vorn-mode steps: {}", auto_flags.error().sentence()));
    auto plain_flags = vorn_plugin_write(ctx.data_dir / "vorn-plugin", false);
    if (plain_flags.is_error())
        return Error(fmt::format("could not write the vorn-mode steps: {}", plain_flags.error().sentence()));
    if (model == "auto")
        return auto_flags.release_value();
    auto flags = plain_flags.release_value();
    // There are three outcomes. "auto" has returned above with the four flags of the auto folder,
    // where each skill names its model. "default" gives the four flags of the plain folder and
    // leaves the model to Claude Code. A named model such as "opus" adds --model and opus to those
    // four, six elements in all.
    if (model != "default") {
        flags.push_back("--model");
        flags.push_back(model);
    }
    return flags;
}

Result<void> vorn_set_model(fs::path const& folder, std::string const& model)
{
    // Tested before the record is opened, so an unknown word leaves the file as it was. If one
    // were stored, vorn_flags would quietly treat it as "auto".
    if (!is_model_word(model))
        return Error("That is not one of the models.");
    return vorn_record_change(folder, [&](Json& record) { record["model"] = model; });
}

Result<void> vorn_auto(fs::path const& folder, bool on)
{
    // TRY returns on an error, so the log line below is written only once the record is on disk.
    TRY(vorn_record_change(folder, [&](Json& record) { record["autoBuild"] = on; }));
    app_log("INFO", fmt::format("vorn mode: build all is {}", on ? "on" : "off"));
    return {};
}
