#pragma once

// The board's small rewrites of a project: answers to Claude's questions, approvals, the last
// request, acknowledged safety findings, and the settings file (.env) that secret answers go
// into. Every rewrite holds the project's write lock and goes through a temporary file.
// Thread: the blocking pool.

#include "base/json.h"
#include "base/result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

std::string answer_text_clean(std::string_view text);

Result<void> vorn_answer(std::filesystem::path const& folder, Json const& answers);
Result<void> vorn_approve(std::filesystem::path const& folder, std::string const& what);
Result<void> vorn_remember(std::filesystem::path const& folder, std::string const& step, std::string const& text);
Result<void> vorn_acknowledge(std::filesystem::path const& folder, std::string const& id);

// What the person is told when .env had been saved with the project's history: it leaves git
// from now on, but what it held can still be read in the earlier versions.
inline constexpr char const* ENV_WAS_SAVED
    = "Your key is saved, and from now on it stays on this computer only. But an earlier version of the project's .env file was saved with the project's history, so the keys it held can still be read there. Those keys should be changed: make new ones where they came from and delete the old ones.";

// Writes NAME=value into the project's .env (created 0600, replaced through a private
// temporary file) and makes sure .gitignore keeps .env out of git. Answers ENV_WAS_SAVED when
// a .env that git kept in its history was taken out of the index, else nothing.
Result<std::optional<std::string>> vorn_secret(std::filesystem::path const& folder, std::string const& name, std::string const& value);

// The .gitignore lines that keep .env out, as the settings file counts them.
bool gitignore_keeps_env(std::string_view text);
