#pragma once

// Finding a file named relative to a folder without leaving that folder.
// Thread: any (reads file system metadata only).

#include "base/result.h"

#include <filesystem>
#include <string_view>

// The canonical path of `relative` inside `root`: "that path is not inside the folder" for an
// empty or absolute path, a component that is not a plain name, or a path that resolves (links
// followed) outside the resolved root; "the folder is gone" when the root cannot be resolved;
// "the file is gone" when the joined path does not exist.
Result<std::filesystem::path> resolve_in_folder(std::filesystem::path const& root, std::string_view relative);
