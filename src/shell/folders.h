#pragma once

// Folder queries for the pages: the subfolders of a folder with their repository marks, a
// path's folder, work-tree and trust status, and the existing files that paths printed in a
// console name. Read only; nothing is kept between calls.
// Thread: the blocking pool.

#include "base/json.h"

#include <filesystem>
#include <string>
#include <vector>


Json list_dirs(std::string const& path);
Json folder_status(std::string const& path);
Json paths_resolve(std::string const& cwd, std::vector<std::string> const& candidates);

// Hidden folders and the usual tool and build folders are not offered as session folders.
bool folder_skip(std::string const& name);

// Lower-cases the whole of Unicode, for sorting names.
std::string unicode_lower(std::string const& text);
