#pragma once

// A long Claude Code history for the benches: transcripts in Claude Code's shape (a prompt, an
// assistant reply with a tool call, its result, a second reply; usage on every reply), spread
// over many projects and a year of days, each session tens to hundreds of KB, some with
// subagents. The same count gives the same files.

#include "base/json.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace bench_history {

inline std::string words(size_t i, size_t count)
{
    static char const* const WORDS[] = { "parser", "build", "the", "function", "returns", "error", "file", "test", "value", "module" };
    std::string text;
    for (size_t k = 0; k < count; ++k) {
        text += WORDS[(i * 7 + k * 3) % 10];
        text += ' ';
    }
    return text;
}

// A day of 2026 as its date ("2026-03-07"), from a day number (0 is the first of January).
inline std::string day_of_year(size_t day)
{
    static int const LENGTHS[] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    day %= 365;
    int month = 0;
    while (day >= static_cast<size_t>(LENGTHS[month]))
        day -= static_cast<size_t>(LENGTHS[month++]);
    char text[32];
    std::snprintf(text, sizeof text, "2026-%02d-%02zu", month + 1, day + 1);
    return text;
}

// One turn of session `session` on `date`; `i` counts turns over the whole history.
inline std::string turn(size_t i, std::string const& session, std::string const& date, std::string const& cwd)
{
    char clock[48];
    std::snprintf(clock, sizeof clock, "T%02zu:%02zu:00Z", 8 + i % 12, i % 60);
    auto ts = date + clock;
    Json usage = { { "input_tokens", 4 + i % 50 }, { "cache_creation_input_tokens", 1200 },
        { "cache_read_input_tokens", 40000 + i }, { "output_tokens", 300 + i % 700 },
        { "cache_creation", { { "ephemeral_5m_input_tokens", 1200 }, { "ephemeral_1h_input_tokens", 0 } } },
        { "service_tier", "standard" } };
    auto assistant = [&](std::string const& id, Json content) {
        return Json { { "parentUuid", "a1b2c3d4-0000-4000-8000-000000000000" }, { "isSidechain", false }, { "userType", "external" },
            { "cwd", cwd }, { "sessionId", session }, { "version", "2.1.0" }, { "type", "assistant" },
            { "message", { { "id", id }, { "type", "message" }, { "role", "assistant" }, { "model", i % 5 == 0 ? "claude-opus-4-6" : "claude-sonnet-4-6" },
                             { "content", std::move(content) }, { "stop_reason", nullptr }, { "usage", usage } } },
            { "uuid", "e5f6a7b8-0000-4000-8000-000000000000" }, { "timestamp", ts } };
    };
    std::string out;
    out += Json { { "type", "user" }, { "cwd", cwd }, { "sessionId", session }, { "timestamp", ts },
        { "message", { { "role", "user" }, { "content", words(i, 80) } } } }
               .dump()
        + "\n";
    out += assistant("msg_" + std::to_string(i) + "a",
        Json::array({ { { "type", "text" }, { "text", words(i + 1, 200) } },
            { { "type", "tool_use" }, { "id", "toolu_1" }, { "name", "Bash" }, { "input", { { "command", "make test" } } } } }))
               .dump()
        + "\n";
    out += Json { { "type", "user" }, { "cwd", cwd }, { "sessionId", session }, { "timestamp", ts },
        { "toolUseResult", { { "stdout", words(i + 2, 500) } } },
        { "message", { { "role", "user" }, { "content", Json::array({ { { "type", "tool_result" }, { "tool_use_id", "toolu_1" }, { "content", words(i + 2, 500) } } }) } } } }
               .dump()
        + "\n";
    out += assistant("msg_" + std::to_string(i) + "b", Json::array({ { { "type", "text" }, { "text", words(i + 3, 150) } } })).dump() + "\n";
    return out;
}

struct Totals {
    size_t bytes { 0 };
    size_t files { 0 };
};

// `count` transcripts under `projects` (a ~/.claude/projects folder), about `average_kb` each
// (from a tenth to almost twice it), forty to a project, one in eight with a subagent. A
// session's turns fall on one day or two, the sessions over the year.
inline Totals write_history(std::filesystem::path const& projects, size_t count, size_t average_kb = 220)
{
    namespace fs = std::filesystem;
    Totals totals;
    size_t turn_counter = 0;
    for (size_t s = 0; s < count; ++s) {
        auto cwd = "/home/person/work/project-" + std::to_string(s / 40);
        std::string folder_name = cwd;
        std::replace(folder_name.begin(), folder_name.end(), '/', '-');
        auto folder = projects / folder_name;
        char id[48];
        std::snprintf(id, sizeof id, "%08zx-0000-4000-8000-%012zx", s * 2654435761u % 0xffffffffu, s);
        size_t target = (average_kb << 10) / 10 + ((s * 7919) % 19) * (average_kb << 10) / 10;
        auto first_day = day_of_year(s * 365 / std::max<size_t>(count, 1));
        auto second_day = day_of_year(s * 365 / std::max<size_t>(count, 1) + 1);
        auto write = [&](fs::path const& path, size_t bytes) {
            fs::create_directories(path.parent_path());
            std::ofstream out(path, std::ios::binary);
            size_t written = 0;
            while (written < bytes) {
                auto t = turn(turn_counter++, id, written * 3 < bytes * 2 ? first_day : second_day, cwd);
                out << t;
                written += t.size();
            }
            totals.bytes += written;
            totals.files += 1;
        };
        write(folder / (std::string(id) + ".jsonl"), target);
        if (s % 8 == 7)
            write(folder / id / "subagents" / "agent-a1.jsonl", target / 4);
    }
    return totals;
}

// A fresh folder under the temporary folder (TMPDIR when set), or an empty path.
inline std::filesystem::path fresh_folder(char const* name)
{
    char const* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + "-XXXXXX";
    if (!mkdtemp(pattern.data()))
        return {};
    return pattern;
}

}
