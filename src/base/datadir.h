#pragma once

#include <filesystem>

// The folder that holds all of the application's own files, computed afresh from the
// environment on each call. Never fails and never creates anything.
std::filesystem::path app_data_dir();

// The person's home folder: HOME when set and not empty, else the account's entry; empty when none.
std::filesystem::path home_dir();
