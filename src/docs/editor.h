#pragma once

// Opening a file in the person's editor: VS Code, PyCharm or IntelliJ IDEA found on PATH or
// where their Linux packages install them, a command of the person's own with {file}, {line}
// and {col} filled in, or the desktop's default program (never for a program or a script,
// which that program would run).
// Thread: any (blocking look-ups); each started editor is reaped by the caller's waiter.

#include "base/process.h"
#include "base/result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct EditorRequest {
    std::string editor;
    std::string custom;
    std::string file;
    std::optional<uint32_t> line;
    std::optional<uint32_t> col;
};

// What the editor needs of the desktop: its default program, and a waiter that reaps a
// started child on a thread of its own.
struct EditorHost {
    std::function<Result<void>(std::string const&)> open_with_system;
    std::function<void(Child)> wait_detached;
};

// The name of what was started ("VS Code", "PyCharm", "IntelliJ IDEA", "custom command",
// "the default app"), or the sentence for the person.
Result<std::string> open_in_editor(EditorRequest const& request, EditorHost const& host);

std::optional<std::filesystem::path> editor_find(std::string const& key);
std::optional<std::filesystem::path> install_glob(std::string const& pattern);
bool opens_as_program(std::filesystem::path const& file);
std::vector<std::string> custom_command_split(std::string_view text);
std::string editor_command_fill(std::string_view word, std::string_view file, std::optional<uint32_t> line,
    std::optional<uint32_t> col);
