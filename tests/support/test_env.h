#pragma once

// Every test runs with HOME, BRAMBLETIDE_DATA_DIR, XDG_CONFIG_HOME and XDG_DATA_HOME in
// temporary folders: no test reads or writes the real home folder.

#include "test_paths.h"

#include <filesystem>
#include <string>

// A fresh temporary folder, removed when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;
    std::filesystem::path const& path() const { return m_path; }
    std::filesystem::path operator/(std::string const& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

// Writes a file (creating its folder), for fixtures.
void write_text(std::filesystem::path const& path, std::string const& text);
std::string read_text(std::filesystem::path const& path);

// Sets an environment variable for the life of the object, then puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(std::string name, char const* value);
    ~ScopedEnv();

private:
    std::string m_name;
    bool m_had { false };
    std::string m_old;
};
