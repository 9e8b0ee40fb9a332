#include "test_env.h"

#include "base/process.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The program ignores SIGPIPE from its first line (a child or peer that goes away mid-write
// must never end it); the tests run the same code, so they start the same way.
[[maybe_unused]] bool const g_sigpipe_ignored = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}();

// Children that must not outlive the program run under the program's executable as keeper;
// the tests run from their own executables, so they name it.
[[maybe_unused]] bool const g_keeper_named = [] {
    set_keeper_program(test_build_dir() / "brambletide");
    return true;
}();

}

TempDir::TempDir()
{
    std::string tmpl = (fs::temp_directory_path() / "bt-test-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    m_path = made ? fs::path(made) : fs::path(tmpl);
}

TempDir::~TempDir()
{
    std::error_code ec;
    fs::permissions(m_path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(m_path, ec);
}

void write_text(fs::path const& path, std::string const& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::string read_text(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

ScopedEnv::ScopedEnv(std::string name, char const* value)
    : m_name(std::move(name))
{
    if (char const* old = std::getenv(m_name.c_str())) {
        m_had = true;
        m_old = old;
    }
    if (value)
        ::setenv(m_name.c_str(), value, 1);
    else
        ::unsetenv(m_name.c_str());
}

ScopedEnv::~ScopedEnv()
{
    if (m_had)
        ::setenv(m_name.c_str(), m_old.c_str(), 1);
    else
        ::unsetenv(m_name.c_str());
}

namespace {

// Points the whole test process at temporary folders before any test runs.
class IsolatedHome : public ::testing::Environment {
public:
    void SetUp() override
    {
        m_root = std::make_unique<TempDir>();
        fs::create_directories(m_root->path() / "home");
        ::setenv("HOME", (m_root->path() / "home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (m_root->path() / "config").c_str(), 1);
        // The desktop trash and other per-user data live here, never in the person's own.
        ::setenv("XDG_DATA_HOME", (m_root->path() / "share").c_str(), 1);
        ::setenv("BRAMBLETIDE_DATA_DIR", (m_root->path() / "data").c_str(), 1);
    }
    void TearDown() override { m_root.reset(); }

private:
    std::unique_ptr<TempDir> m_root;
};

[[maybe_unused]] auto* const g_isolated = ::testing::AddGlobalTestEnvironment(new IsolatedHome);

}
