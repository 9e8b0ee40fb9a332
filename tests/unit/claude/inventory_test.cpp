// What Claude Code loads for a folder: instruction, rule and memory files, MCP servers, skills,
// commands and agents, each from a small tree built in a temporary home.

#include "claude/inventory.h"
#include "test_env.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// Joins group and label in the order the files were returned, so one comparison checks grouping,
// naming and sorting together. Line and byte counts are left out and have to be checked by index.
std::vector<std::string> labels(std::vector<RuleFile> const& files)
{
    std::vector<std::string> out;
    for (auto const& f : files)
        out.push_back(f.group + ":" + f.label);
    return out;
}

}

TEST(Instructions, WalkUpRulesAndMemory)
{
    TempDir tmp;
    auto home = tmp / "home";
    auto project = home / "work" / "web";
    write_text(home / ".claude/CLAUDE.md", "user\n");
    write_text(home / "CLAUDE.md", "h");
    write_text(home / ".claude/rules/style.md", "");
    write_text(project / "CLAUDE.local.md", "a\nb");
    write_text(project / ".claude/CLAUDE.md", "x\n\n");
    write_text(project / ".claude/rules/b.md", "");
    write_text(project / ".claude/rules/A.md", "");
    write_text(project / ".claude/rules/c.txt", "");
    // A folder whose name ends in .md must not be listed as a rule, and neither must c.txt above.
    // The link e.md leads to a regular file, so it is listed, under the link's own name.
    fs::create_directories(project / ".claude/rules/d.md");
    write_text(tmp / "target.md", "");
    fs::create_symlink(tmp / "target.md", project / ".claude/rules/e.md");
    auto memory = home / ".claude/projects" / claude_project_key(project) / "memory";
    // notes.md is written first but must come last, after MEMORY.md and memory.md. Those two
    // differ only in case, so the test needs a file system that tells them apart; elsewhere the
    // second write would replace the first.
    write_text(memory / "notes.md", "n");
    write_text(memory / "memory.md", "m");
    write_text(memory / "MEMORY.md", "M");
    write_text(home / ".claude/projects" / claude_project_key(home / "work") / "memory/parent.md", "");

    auto files = instruction_files(project, home);
    // The user file comes first, then the walk goes upwards from web, each folder giving its own
    // files before its rules, and memory closes the list. The walk also reaches home, yet
    // home/.claude/CLAUDE.md appears once, as the user entry. The parent's memory file is absent
    // because web has memory files of its own.
    std::vector<std::string> expected = {
        "user:CLAUDE.md (all projects)",
        "project:CLAUDE.local.md (web)",
        "project:.claude/CLAUDE.md (web)",
        "rules:A.md (web)",
        "rules:b.md (web)",
        "rules:e.md (web)",
        "project:CLAUDE.md (home)",
        "rules:style.md (home)",
        "memory:MEMORY.md",
        "memory:memory.md",
        "memory:notes.md",
    };
    EXPECT_EQ(labels(files), expected);
    // The indexes follow the expected list, so a new entry there shifts them. Entry 1 holds
    // "a\nb", two lines though the last is unfinished; entry 2 holds "x\n\n", two lines in 3
    // bytes; entry 3 is the empty A.md.
    EXPECT_EQ(files[1].lines, 2u);
    EXPECT_EQ(files[2].lines, 2u);
    EXPECT_EQ(files[2].bytes, 3u);
    EXPECT_EQ(files[6].lines, 1u);
    EXPECT_EQ(files[3].lines, 0u);

    // Without files of its own, the parent's memory is used.
    auto other = home / "work" / "api";
    fs::create_directories(other);
    auto other_files = instruction_files(other, home);
    // Only the last entry is compared, since the user and home files still come before the memory.
    EXPECT_EQ(labels(other_files).back(), "memory:parent.md");
}

TEST(Instructions, LineCountsAndLimit)
{
    TempDir tmp;
    struct Case {
        std::string content;
        uint32_t lines;
    };
    // An unfinished last line counts as a line, so "a\nb" and "a\nb\n" both give 2. The last two
    // cases sit on either side of the limit: exactly 2 MiB of newlines is still counted, while one
    // byte more gives 0 lines, although the byte size is reported in full.
    Case const cases[] = { { "", 0 }, { "a", 1 }, { "a\nb", 2 }, { "a\nb\n", 2 }, { "\n", 1 },
        { std::string(2 * 1024 * 1024, '\n'), 2 * 1024 * 1024 }, { std::string(2 * 1024 * 1024 + 1, '\n'), 0 } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.content.size());
        write_text(tmp / "f.md", c.content);
        auto entry = instruction_entry("project", "x", tmp / "f.md");
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->lines, c.lines);
        EXPECT_EQ(entry->bytes, c.content.size());
    }
    // A folder gives no entry at all, unlike an empty file, which gives one with 0 lines.
    EXPECT_FALSE(instruction_entry("project", "x", tmp.path()));
}

TEST(Instructions, ProjectKey)
{
    // Trailing slashes go first, then the other characters that are not letters or digits become
    // one dash each. The é gives a single dash although UTF-8 stores it in two bytes, and for "/"
    // nothing is left, so the key is empty.
    EXPECT_EQ(claude_project_key("/home/user/my.app/"), "-home-user-my-app");
    EXPECT_EQ(claude_project_key("/srv/x_y z"), "-srv-x-y-z");
    EXPECT_EQ(claude_project_key("/home/user/proj//"), "-home-user-proj");
    EXPECT_EQ(claude_project_key("/home/é"), "-home--");
    EXPECT_EQ(claude_project_key("/"), "");
}

TEST(Mcp, GroupsStatesAndTargets)
{
    TempDir tmp;
    auto home = tmp / "home";
    auto project = tmp / "code" / "app";
    // The target is a short form for display: a command keeps only its file name, and a URL only
    // its host and port, so the login part, path and query never show. Without a type, a URL
    // counts as http.
    write_text(project / ".mcp.json", R"({"mcpServers":{
        "both":{"command":"/usr/local/bin/tool"},
        "on":{"type":"sse","url":"https://user:pw@host.example:8443/path?q#f"},
        "neither":{"url":"http://plain/x"}}})");
    // Two byte order marks in a row must not make the file unreadable. The command is a single
    // backslash, which has to survive as the target rather than be cut away as a path separator.
    write_text(tmp / "code" / ".mcp.json", "\xEF\xBB\xBF\xEF\xBB\xBF" R"({"mcpServers":{"up":{"command":"\\"}}})");
    // The entry that applies is keyed by the parent folder with extra slashes, and must still be
    // found for code/app. "both" is in the disabled and the enabled list, and disabled wins; the
    // number 5 is passed over. The plain name "p1" does not switch off the plugin's p1, because
    // plugin servers are matched as plugin:kit:name, which is how p2 goes off.
    write_text(home / ".claude.json", R"({
        "mcpServers":{"u1":{"command":"node"},"u2":{"command":"x"}},
        "projects":{"C:\\other":{},"/never":{},
            ")" + (tmp / "code").string() + R"(//":{
                "disabledMcpjsonServers":["both"],"enabledMcpjsonServers":["both","on",5],
                "disabledMcpServers":["u2","f1","plugin:kit:p2","p1"],
                "mcpServers":{"f1":{"command":"a"},"f2":"odd"}}}})");
    auto plugin = tmp / "plugins/kit";
    // A plugin's file may name its servers at the top level, without the mcpServers wrapper.
    write_text(plugin / ".mcp.json", R"({"p1":{"command":"p"},"p2":{"url":"ws://h"}})");
    fs::create_directories(tmp / "plugins/off");
    write_text(home / ".claude/settings.json", R"({"enabledPlugins":{"kit@market":true,"off@m":"true"}})");
    write_text(home / ".claude/plugins/installed_plugins.json", R"({"plugins":{
        "kit@market":[{"installPath":")" + plugin.string() + R"("}],
        "off@m":{"installPath":")" + (tmp / "plugins/off").string() + R"("}}})");

    std::vector<std::string> got;
    // An empty target still leaves its separators, hence the two spaces in the line for f2, whose
    // value is a string and not an object.
    for (auto const& s : mcp_inventory(project, home))
        got.push_back(s.group + " " + s.name + " " + s.transport + " " + s.target + " " + s.state);
    std::vector<std::string> expected = {
        "project both stdio tool off",
        "project on sse host.example:8443 on",
        "project neither http plain asks on first use",
        "project up stdio \\ asks on first use",
        "folder f1 stdio a off",
        "folder f2 stdio  on",
        "user u1 stdio node on",
        "user u2 stdio x off",
        "plugin p1 stdio p on",
        "plugin p2 http h off",
    };
    EXPECT_EQ(got, expected);

    // Without a project entry: .mcp.json servers ask, user servers are on.
    write_text(home / ".claude.json", R"({"mcpServers":{"u1":{"command":"node"}}})");
    // With the folder entry gone, f1 and f2 vanish and so do the lists of disabled servers. The
    // four .mcp.json servers take places 0 to 3, which puts u1 at 4.
    got.clear();
    for (auto const& s : mcp_inventory(project, home))
        got.push_back(s.name + " " + s.state);
    EXPECT_EQ(got[0], "both asks on first use");
    EXPECT_EQ(got[4], "u1 on");
    // Text after the value makes a file unreadable.
    write_text(project / ".mcp.json", R"({"mcpServers":{"a":{}}} x)");
    // The broken file is skipped whole, so server "a" is not listed and the parent folder's "up"
    // moves to the front.
    EXPECT_EQ(mcp_inventory(project, home)[0].name, "up");
}

TEST(Skills, FrontMatter)
{
    TempDir tmp;
    struct Case {
        std::string content;
        std::string name;
        std::string description;
    };
    // A byte order mark and CRLF line ends are accepted. An empty quoted name falls back to the
    // default, folded lines are joined by spaces, and indented keys do not count. A line that
    // merely begins with three dashes closes the block, but a block never closed is ignored.
    // Descriptions are cut to 300 characters, and a name behind 8200 characters of filler is not
    // found.
    Case const cases[] = {
        { "---\nname: deploy\ndescription: Ships it\n---\nbody", "deploy", "Ships it" },
        { "\xEF\xBB\xBF---\r\nname: \"quoted\"\r\n---", "quoted", "" },
        { "---\nname: ''\ndescription: 'ends in a quote\"'\n---", "default", "ends in a quote" },
        { "---\ndescription: >-\n  first line\n  second line\nname: after\n---", "after", "first line second line" },
        { "---\ndescription: |\nname: n\n---", "n", "" },
        { "---\n  name: indented\nno colon here\nname: later\n---x", "later", "" },
        { "no front matter\nname: x", "default", "" },
        { "---\nname: unclosed\n", "default", "" },
        { "---\ndescription: " + std::string(500, 'd') + "\n---", "default", std::string(300, 'd') },
        { "---\n" + std::string(8200, '#') + "\nname: late\n---", "default", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.content.substr(0, 40));
        write_text(tmp / "f.md", c.content);
        auto item = skill_item_read("skill", "default", tmp / "f.md", "user", "all projects");
        EXPECT_EQ(item.name, c.name);
        EXPECT_EQ(item.description, c.description);
    }
}

TEST(Skills, InventoryOrderAndPlaces)
{
    TempDir tmp;
    auto home = tmp / "home";
    auto project = home / "proj";
    write_text(home / ".claude/skills/hs/SKILL.md", "");
    write_text(home / ".claude/agents/helper.md", "");
    write_text(project / ".claude/skills/zeta/SKILL.md", "");
    // The file name must be SKILL.md in capitals, so this skill is not listed.
    write_text(project / ".claude/skills/lower/skill.md", "");
    write_text(project / ".claude/skills/alpha/SKILL.md", "---\nname: Alpha Skill\n---");
    write_text(project / ".claude/commands/a.md", "");
    write_text(project / ".claude/commands/b.md", "");
    write_text(project / ".claude/commands/b/x.md", "");
    write_text(project / ".claude/commands/a/b/c/run.md", "");
    // One folder deeper than run.md, which is the deepest command still listed.
    write_text(project / ".claude/commands/a/b/c/d/deep.md", "");
    // For agents a folder named like an agent file is listed, but subfolders are not searched, so
    // notes appears and inner does not.
    fs::create_directories(project / ".claude/agents/notes.md");
    write_text(project / ".claude/agents/sub/inner.md", "");
    write_text(project / "src/.claude/commands/a.md", "");

    std::vector<std::string> got;
    // The search starts in src and climbs, so src's command a comes before proj's; both stay in
    // the list despite the shared name. Home lies above proj, yet its items appear once, as user
    // items.
    for (auto const& s : skills_inventory(project / "src", home))
        got.push_back(s.kind + " " + s.group + " " + s.name + " " + s.source);
    std::vector<std::string> expected = {
        "command project a src",
        "skill project Alpha Skill proj",
        "skill project zeta proj",
        "command project run proj", // commands/a/b/c/run.md: the folder a sorts before a.md
        "command project a proj",
        "command project x proj",
        "command project b proj",
        "agent project notes proj",
        "skill user hs all projects",
        "agent user helper all projects",
    };
    EXPECT_EQ(got, expected);
}
