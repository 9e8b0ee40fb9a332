#pragma once

// The code viewer's listing of a root: git's own list of tracked and not-ignored files with a
// state letter for each changed one, or outside git a bounded walk that leaves out
// dependency, build, cache and tool folders. A listing is reused for a few seconds per root,
// so the burst of calls that fills the viewer's tree shares one. Also the viewer's places for
// a session's folder and one folder of a root cut from the listing.
// Thread: any; the cache locks inside itself and is never held across git or the walk.

#include "base/json.h"
#include "base/result.h"

#include <chrono>
#include <map>
#include <string>
#include <vector>

struct CodeWalk {
    std::vector<std::string> files;
    std::chrono::steady_clock::time_point made;
    std::map<std::string, char> status;
    bool git { false };
    bool truncated { false };
};

Result<CodeWalk> code_walk(std::string const& root, bool fresh);
// Whether code_walk lists the root in git mode, without listing it when no listing is fresh.
Result<bool> code_walk_is_git(std::string const& root);
// The state letter of one git status record (its two status characters).
char status_letter(char x, char y);
std::map<std::string, char> status_map_parse(std::string_view porcelain_z, std::string_view prefix);

std::string place_name(std::string const& path);
Json code_places(std::string const& cwd);
Result<Json> code_dir(std::string const& root, std::string const& dir, bool fresh);

struct CodeGrep {
    std::string text;
    bool regex { false };
    bool match_case { false };
    bool word { false };
};

// How long git grep may run before it is ended.
inline constexpr int CODE_GREP_LIMIT_S = 20;
inline constexpr char const* CODE_GREP_TOO_LONG = "The search took too long: make the pattern simpler.";
// The hits a search keeps; git is ended as soon as one more has come.
inline constexpr size_t CODE_GREP_HITS = 1000;

// Matching lines of a root's files, by git grep in a work tree or in a plain folder, in
// git's order.
Result<Json> code_grep(std::string const& root, CodeGrep const& query, int limit_s = CODE_GREP_LIMIT_S);
// git grep -n -z output as hits, at most CODE_GREP_HITS ({"hits", "more"}).
Json grep_hits_parse(std::string_view out);
