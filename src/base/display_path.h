#pragma once

// File names that are not valid UTF-8 reach the pages in display form (U+FFFD in place of each
// broken sequence), and come back in that form. This finds the name on disk again, so that
// git and the file system get the real bytes.
// Thread: any; no state.

#include "base/result.h"

#include <filesystem>
#include <string>

inline constexpr char const* AMBIGUOUS_NAME_SENTENCE
    = "Two files here show under that name (their names are not valid UTF-8): rename one of them.";

// `relative` (a path below `root`, '/'-separated) with each component that holds U+FFFD and
// does not exist as written replaced by the one entry of its folder whose display form it is.
// Unchanged when it holds no U+FFFD, or when no entry matches (the caller then answers as for
// a missing file); AMBIGUOUS_NAME_SENTENCE when two entries match.
Result<std::string> path_from_display(std::filesystem::path const& root, std::string const& relative);
