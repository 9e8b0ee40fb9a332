/*
 * Builds transcript lines and puts them into a temporary projects folder. The entry builders
 * return Json that a test may still alter, jl turns one into a line, and Projects writes or
 * extends the file.
 */
#pragma once

// Small transcript builders for the transcript readers' tests.

#include "base/json.h"
#include "test_env.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// dump escapes line breaks inside strings, so one entry is one line even if its text has several.
inline std::string jl(Json const& entry)
{
    return entry.dump() + "\n";
}

inline Json user_text(std::string const& text, std::string const& ts = "")
{
    Json e = { { "type", "user" }, { "cwd", "/work/p" }, { "message", { { "role", "user" }, { "content", text } } } };
    if (!ts.empty())
        e["timestamp"] = ts;
    return e;
}

// Content is an array of items or, for odd cases, a plain string.
inline Json assistant(Json content, std::string const& ts = "")
{
    Json e = { { "type", "assistant" }, { "message", { { "role", "assistant" }, { "content", std::move(content) } } } };
    if (!ts.empty())
        e["timestamp"] = ts;
    return e;
}

inline Json text_item(std::string const& text)
{
    return { { "type", "text" }, { "text", text } };
}

inline Json tool_use(std::string const& id, std::string const& name, Json input)
{
    return { { "type", "tool_use" }, { "id", id }, { "name", name }, { "input", std::move(input) } };
}

// The id has to repeat that of the tool_use it answers. A null result leaves toolUseResult out.
inline Json tool_result_entry(std::string const& id, Json content = "ok", bool error = false, Json result = nullptr, std::string const& ts = "")
{
    Json item = { { "type", "tool_result" }, { "tool_use_id", id }, { "content", std::move(content) }, { "is_error", error } };
    Json e = { { "type", "user" }, { "message", { { "role", "user" }, { "content", Json::array({ item }) } } } };
    if (!result.is_null())
        e["toolUseResult"] = std::move(result);
    if (!ts.empty())
        e["timestamp"] = ts;
    return e;
}

// A projects folder with one project holding transcripts.
struct Projects {
    TempDir home;
    // Initialised from the member above it, so the order of these three matters.
    std::filesystem::path dir = home.path() / ".claude" / "projects";
    std::filesystem::path project = dir / "-work-p";

    std::filesystem::path write(std::string const& id, std::string const& text, std::filesystem::path folder = {})
    {
        auto path = (folder.empty() ? project : folder) / (id + ".jsonl");
        write_text(path, text);
        return path;
    }
    std::filesystem::path append(std::string const& id, std::string const& text)
    {
        auto path = project / (id + ".jsonl");
        // The temporary stream closes at the end of the statement, so the text is in the file
        // before the next read.
        std::ofstream(path, std::ios::app | std::ios::binary) << text;
        return path;
    }
};

// Filler lines of about `bytes` bytes that no reader takes for anything.
inline std::string filler(size_t bytes, size_t line = 1000)
{
    // The 40 characters make room for the JSON around the data: a line of 1000 comes out at 990
    // bytes.
    std::string one = jl(Json { { "type", "progress" }, { "data", std::string(line > 40 ? line - 40 : 1, 'x') } });
    std::string out;
    out.reserve(bytes + one.size());
    // Adds whole lines, so it overshoots by less than one: 1 MiB takes 1060 lines, 824 bytes more
    // than asked.
    while (out.size() < bytes)
        out += one;
    return out;
}
