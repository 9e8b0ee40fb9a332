#pragma once

// A vorn project in a temporary folder (a real git repository), and the application log kept
// in the temporary folder so tests can read its lines.

#include "../git/git_fixture.h"

#include "base/applog.h"
#include "base/json.h"
#include "vorn/project.h"

#include <filesystem>
#include <string>

struct VornRig {
    TempDir tmp;
    std::filesystem::path dir;

    explicit VornRig(std::string const& record = R"({"version":1,"name":"Recipe Box","model":"auto","approved":{}})")
        : dir(tmp.path() / "project")
    {
        (void)log_open(tmp.path() / "logs" / "brambletide.log");
        std::filesystem::create_directories(dir / ".vorn");
        git(dir, { "init", "-q" });
        git(dir, { "config", "user.name", "Test Person" });
        git(dir, { "config", "user.email", "test@example.com" });
        git(dir, { "config", "commit.gpgsign", "false" });
        write_text(dir / ".vorn" / "project.json", record);
    }
    ~VornRig() { log_close_for_tests(); }

    std::string log() const { return read_text(tmp.path() / "logs" / "brambletide.log"); }
    std::filesystem::path operator/(std::string const& name) const { return dir / name; }
    void commit(std::string const& message)
    {
        git(dir, { "add", "-A" });
        git(dir, { "commit", "-q", "--allow-empty", "-m", message });
    }
    Json record() const { return json_parse(read_text(dir / ".vorn" / "project.json")).value_or(Json(nullptr)); }
};
