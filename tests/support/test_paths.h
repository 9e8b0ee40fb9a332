#pragma once

// Where the tests' fixtures and stand-ins live (the source folder) and where the build puts the
// program (the build folder). They come from one small generated file, so that no other test
// object names a folder: a clone in another folder gets those objects from the compiler cache.

#include <filesystem>

std::filesystem::path test_source_dir();
std::filesystem::path test_build_dir();
