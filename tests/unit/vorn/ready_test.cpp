/*
 * Runs the readiness checks against small shell scripts that stand in for claude, git and node, so
 * the results do not depend on what the machine has installed. The scripts' paths go in as probes,
 * and the items that come back are compared in a short text form while the log is searched for the
 * matching line.
 */
#include "vorn_fixture.h"

#include "vorn/ready.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// A stand-in program: prints its --version line and answers "auth status --json".
fs::path program(fs::path const& dir, std::string const& name, std::string const& version, std::string const& auth = "")
{
    auto path = dir / name;
    // Both texts are spliced in as shell code, so a case can pass exit 1 or exec sleep 60 as well
    // as an echo. An empty version would leave nothing between then and fi, which sh rejects.
    write_text(path, "#!/bin/sh\nif [ \"$1\" = --version ]; then " + version + "; fi\nif [ \"$1\" = auth ]; then " + (auth.empty() ? "exit 1" : auth) + "; fi\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

std::string summary(Json const& items)
{
    std::string out;
    for (auto const& i : items)
        out += i["id"].get<std::string>() + (i["ok"].get<bool>() ? "+" : "-") + " ";
    return out;
}

}

TEST(VornReady, VersionTexts)
{
    // Only the first line counts: without a digit in it the whole line comes back, and the v1
    // below it is ignored.
    EXPECT_EQ(tool_version("2.1.348 (Claude Code)\n"), "2.1.348");
    EXPECT_EQ(tool_version("git version 2.39.5\r\n"), "2.39.5");
    EXPECT_EQ(tool_version("v20.11.1\n"), "v20.11.1");
    EXPECT_EQ(tool_version("no digits here\nv1"), "no digits here");
    EXPECT_EQ(node_major("v18.19.0"), 18u);
    EXPECT_EQ(node_major(" +20 "), 20u);
    EXPECT_FALSE(node_major("vx.1"));
}

TEST(VornReady, ItemsForWhatIsThere)
{
    VornRig rig; // the log
    auto bin = rig.tmp.path();
    struct Case {
        char const* name;
        ReadyProbes probes;
        std::string summary;
        std::string log;
    };
    // The scripts of all cases are written to one folder before the first check runs, so the
    // numbered names keep them from overwriting each other. In the last case git3 exists but fails
    // its version call, which counts as missing, and without claude there is no login item at all.
    Case const cases[] = {
        { "all here", { program(bin, "claude", "echo '2.1.0 (Claude Code)'", "echo '{\"loggedIn\":true}'"), program(bin, "git", "echo 'git version 2.39.5'"),
                          program(bin, "node", "echo v20.1.0") },
            "claude+ login+ git+ node+ ", "get ready: all here" },
        { "logged out, old node", { program(bin, "claude2", "echo 2.1.0", "echo '{\"loggedIn\":false}'"), program(bin, "git2", "echo 'git version 2.39.5'"),
                                     program(bin, "node2", "echo v18.19.0") },
            "claude+ login- git+ node- ", "get ready: missing login, node" },
        { "no claude, login undetermined never asked", { std::nullopt, program(bin, "git3", "exit 1"), std::nullopt },
            "claude- git- node- ", "get ready: missing claude, git, node" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto items = vorn_ready(c.probes);
        EXPECT_EQ(summary(items), c.summary);
        EXPECT_NE(rig.log().find(c.log), std::string::npos);
    }
    // The items come as claude, login, git, node, and a missing git keeps its place, so node is at
    // index 3.
    auto items = vorn_ready({ program(bin, "claude4", "echo 2.1.0", "echo not json"), std::nullopt, program(bin, "node4", "echo v18.19.0") });
    EXPECT_EQ(items[1]["plain"], "Could not tell if Claude Code is logged in; if it is not, it asks you in the console.");
    EXPECT_EQ(items[0]["plain"], "Claude Code 2.1.0 is here.");
    auto node = items[3];
    EXPECT_TRUE(node["plain"].get<std::string>().starts_with(
        "Node v18.19.0 is here, but version 20 or newer is needed. Node runs the app Claude builds for you. On Linux"));
    EXPECT_EQ(node["link"], "https://nodejs.org/en/download");
    EXPECT_EQ(node["fix"], "");
}

TEST(VornReady, AHangingProgramCountsAsMissing)
{
    TempDir tmp;
    // With exec the sleep replaces the shell, so the process that was started is itself the one
    // that hangs.
    auto hang = program(tmp.path(), "node", "exec sleep 60");
    EXPECT_FALSE(run_with_timeout(hang.string(), { "--version" }, 1));
    EXPECT_EQ(run_with_timeout(program(tmp.path(), "ok", "echo fine").string(), { "--version" }, 5), "fine\n");
}

TEST(VornReady, LoginAndInstallOnlyTellWhatToDo)
{
    VornRig rig;
    EXPECT_EQ(vorn_login_sentence(true), "Open Terminal and type claude auth login.");
    EXPECT_EQ(vorn_login_sentence(false), "Claude Code is not on this computer yet.");
    EXPECT_EQ(vorn_install("node"), "Install it from its page, then press Check again.");
    EXPECT_EQ(vorn_install("python"), "That cannot be installed from here.");
    // A name that cannot be installed is logged as a question mark, not as it was given.
    EXPECT_NE(rig.log().find("get ready: installing ?"), std::string::npos);
    EXPECT_NE(rig.log().find("get ready: the install did not finish"), std::string::npos);
}
