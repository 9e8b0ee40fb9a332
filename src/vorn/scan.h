#pragma once

// The safety scan: secrets in the project's files and its recent history, secret files, and
// an ignore list that lets .env into git. Only reads; paths come from git NUL-separated, so
// names with ":" or any letters are scanned like the others.
// Thread: the blocking pool; scans share nothing.

#include "base/json.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct SecretPattern {
    char const* kind;
    char const* regex; // POSIX extended, as git grep -E reads it
};
std::vector<SecretPattern> const& secret_patterns();

bool is_secret_file_name(std::string_view path);
// The lines of .gitignore that keep a .env file out (".env.*" and ".env/" do not).
bool gitignore_rule_for_env(std::string_view text);

struct GrepHit {
    std::string path;
    uint32_t line { 0 };
};
// Hits of `git grep -n -z` output: records of path NUL number NUL text LF; a record whose
// number does not read is no hit.
std::vector<GrepHit> parse_grep_output(std::string_view out);
// One item of `git grep -l -z <commits>` output ("commit:path"): the commit's first 7
// characters and the path.
std::optional<std::pair<std::string, std::string>> parse_rev_grep_line(std::string_view item);

Json safety_scan(std::filesystem::path const& folder);
Json vorn_scan(std::filesystem::path const& folder);
