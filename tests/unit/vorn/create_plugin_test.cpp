/*
 * Tests how a project folder is made and how it is set up for Claude Code. vorn_create turns a
 * name into a folder with a record, a git repository, settings and an entry among the trusted
 * folders. vorn_flags then reads the record's model to choose between two plugin variants and
 * their command-line flags, and leaves both variants on disk. The tests work in temporary folders
 * and compare the written files with exact texts. The last two change an existing record, one of
 * them from several threads at once.
 */
#include "vorn_fixture.h"

#include "claude/trust.h"
#include "vorn/answers.h"
#include "vorn/create.h"
#include "vorn/plugin.h"

#include <gtest/gtest.h>
#include <thread>

namespace fs = std::filesystem;

// The pairs show the rule: letters and numbers are kept in lower case, a run of anything else
// becomes one hyphen, and no hyphen stays at either end. A name with nothing to keep gets a fixed
// fallback.
TEST(VornCreate, FolderNames)
{
    struct Case {
        std::string name;
        std::string folder;
    };
    // Names are UTF-8 bytes. Some literals are split because a hex escape takes in every hex digit
    // after it, so the c of "code" would join the byte before it. In the length case 59 letters
    // and the hyphen fill the 60 characters, and dropping that hyphen leaves 59.
    Case const cases[] = {
        { "Recipe Box!", "recipe-box" },
        { "\xC3\x9Cn\xC3\xAF" "code \xC3\x89T\xC3\x89 2025", "\xC3\xBCn\xC3\xAF" "code-\xC3\xA9t\xC3\xA9-2025" },
        { "!!! ???", "my-project" },
        // Cut at 60 characters, then the hyphen the cut leaves at the end goes too.
        { std::string(59, 'a') + " bbbb", std::string(59, 'a') },
        // Accents typed as their own characters are composed with their letters first.
        { "Cre\xCC\x80me Bru\xCC\x82le\xCC\x81" "e", "cr\xC3\xA8me-br\xC3\xBBl\xC3\xA9" "e" },
        { "a--b__c", "a-b-c" },
        // A capital I with a dot keeps its dot as a combining mark.
        { "\xC4\xB0stanbul Guide", "i\xCC\x87stanbul-guide" },
        // Sigma at a word's end is final sigma, inside a word it is not.
        { "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 \xCE\xA3\xCE\x91\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82-\xCF\x83\xCE\xB1\xCF\x82" },
        // Fractions and superscripts are numbers.
        { "Plan \xC2\xBD x\xC2\xB2", "plan-\xC2\xBD-x\xC2\xB2" },
        // Devanagari vowel signs and the nasal mark belong to their letters (hindi kitab).
        { "\xE0\xA4\xB9\xE0\xA4\xBF\xE0\xA4\x82\xE0\xA4\xA6\xE0\xA5\x80 \xE0\xA4\x95\xE0\xA4\xBF\xE0\xA4\xA4\xE0\xA4\xBE\xE0\xA4\xAC",
            "\xE0\xA4\xB9\xE0\xA4\xBF\xE0\xA4\x82\xE0\xA4\xA6\xE0\xA5\x80-\xE0\xA4\x95\xE0\xA4\xBF\xE0\xA4\xA4\xE0\xA4\xBE\xE0\xA4\xAC" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vorn_folder_name(c.name), c.folder);
    }
}

TEST(VornCreate, MakesTheProjectOrRefuses)
{
    TempDir tmp;
    (void)log_open(tmp / "log.txt");
    fs::create_directories(tmp / "home");
    auto claude_json = tmp / "home" / ".claude.json";
    fs::create_directories(tmp / "parent");
    write_text(tmp / "a-file", "x");
    fs::create_directories(tmp / "parent" / "taken");
    // A hidden file alone must make the folder count as not empty.
    write_text(tmp / "parent" / "taken" / ".hidden", "x");
    fs::create_directories(tmp / "parent" / "empty");
    std::vector<fs::path> recorded;
    auto record = [&](fs::path const& f) { recorded.push_back(f); };

    struct Case {
        char const* name;
        std::string parent;
        std::string project;
        std::optional<std::string> model;
        std::string error;
        // Looked at only when the case succeeds, since a refused case leaves no record to read.
        std::string stored_model;
    };
    auto parent = (tmp / "parent").string();
    // "Taken" becomes the folder "taken" and so meets the one prepared above. The model "Opus",
    // with a capital, is not an error here: it is stored as auto, while vorn_set_model refuses
    // "Sonnet".
    Case const cases[] = {
        { "a name of blanks", parent, "   ", std::nullopt, "Give the project a name.", "" },
        { "a file as parent", (tmp / "a-file").string(), "x", std::nullopt, (tmp / "a-file").string() + " is not a folder.", "" },
        { "a folder with a hidden file", parent, "Taken", std::nullopt, (tmp / "parent" / "taken").string() + " already exists and is not empty.", "" },
        { "an empty folder is used, Opus becomes auto", parent, "Empty", "Opus", "", "auto" },
        { "haiku kept", parent, "  Recipe Box!  ", "haiku", "", "haiku" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = vorn_create({ c.parent, c.project, c.model }, claude_json, record);
        EXPECT_EQ(r.is_error() ? r.error().sentence() : "", c.error);
        if (r.is_error())
            continue;
        fs::path made = r.value();
        auto project = vorn_project_read(made);
        ASSERT_FALSE(project.is_error());
        EXPECT_EQ(project.value()["model"], c.stored_model);
        EXPECT_EQ(read_text(made / ".gitignore"), ".env\n.env.*\nnode_modules/\n*.log\n");
        EXPECT_TRUE(fs::is_directory(made / ".git"));
        // Compared as whole text, so key order, indentation and the final newline are all part of
        // what is promised.
        EXPECT_EQ(read_text(made / ".claude/settings.json"),
            "{\n  \"includeCoAuthoredBy\": false,\n  \"attribution\": {\n    \"commit\": \"\",\n    \"pr\": \"\"\n  }\n}\n");
        EXPECT_TRUE(claude_trusted_folders(claude_json, made));
        EXPECT_EQ(recorded.back(), made);
    }
    // The folder name is reduced, but the record keeps the name as typed, with only the blanks
    // around it removed.
    auto record_text = read_text(tmp / "parent" / "recipe-box" / ".vorn/project.json");
    EXPECT_NE(record_text.find("\"name\": \"Recipe Box!\""), std::string::npos);
    // Without the exclamation mark the name still gives recipe-box, which the last case has just
    // filled, so two different names can collide on one folder.
    auto second = vorn_create({ parent, "Recipe Box", std::nullopt }, claude_json, record);
    EXPECT_EQ(second.error().sentence(), (tmp / "parent" / "recipe-box").string() + " already exists and is not empty.");
    log_close_for_tests();
}

TEST(VornCreate, ClaudeSettingsKeepOtherKeys)
{
    struct Case {
        char const* name;
        std::string before;
        std::string after; // empty: unchanged
        std::string error;
    };
    // A file that already says the right thing keeps its bytes, even in compact form and another
    // key order. Otherwise a wrong value is replaced where it stands, between model and env here,
    // and a missing key goes to the end. A file that cannot be understood gives an error and is
    // not touched.
    Case const cases[] = {
        { "already right, any order", R"({"attribution":{"pr":"","commit":""},"includeCoAuthoredBy":false})", "", "" },
        { "other keys kept, owned keys in place", R"({"model":"x","includeCoAuthoredBy":true,"env":{}})",
            "{\n  \"model\": \"x\",\n  \"includeCoAuthoredBy\": false,\n  \"env\": {},\n  \"attribution\": {\n    \"commit\": \"\",\n    \"pr\": \"\"\n  }\n}\n", "" },
        { "an array is left alone", "[]", "", " is not what was expected; left alone" },
        { "not JSON is left alone", "{", "", " does not read as JSON; left alone" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        auto path = tmp / ".claude" / "settings.json";
        write_text(path, c.before);
        auto r = vorn_claude_settings_write(tmp.path());
        // The sentence begins with the file's path, which differs for each temporary folder, so
        // the table holds only the rest.
        EXPECT_EQ(r.is_error() ? r.error().sentence() : "", c.error.empty() ? "" : path.string() + c.error);
        EXPECT_EQ(read_text(path), c.after.empty() ? c.before : c.after);
    }
}

TEST(VornPlugin, VariantsAndModels)
{
    // The second argument picks the auto variant, whose skills name their own model. In the plain
    // variant the ship skill has no model line, and the rules are the same in both.
    auto ship_auto = vorn_plugin_text("skills/ship/SKILL.md", true);
    auto check_auto = vorn_plugin_text("skills/check/SKILL.md", true);
    EXPECT_NE(ship_auto.find("disable-model-invocation: true\nmodel: opus\n"), std::string::npos);
    EXPECT_NE(check_auto.find("disable-model-invocation: true\nmodel: sonnet\n"), std::string::npos);
    EXPECT_EQ(vorn_plugin_text("skills/ship/SKILL.md", false).find("model:"), std::string::npos);
    EXPECT_EQ(vorn_plugin_text("rules.md", true), vorn_plugin_text("rules.md", false));
    EXPECT_TRUE(json_parse(vorn_plugin_text(".claude-plugin/plugin.json", false)).has_value());

    struct Case {
        char const* record;
        std::vector<std::string> tail; // after the four flags
        char const* variant;
    };
    // A known model gives the plain variant plus a --model flag, and "default" gives the plain
    // variant with no flag. Everything else falls back to the auto variant: "auto" itself, a
    // miswritten name, a missing key, and even a record that does not parse, which is no error
    // here.
    Case const cases[] = {
        { R"({"model":"haiku"})", { "--model", "haiku" }, "vorn-plugin" },
        { R"({"model":"default"})", {}, "vorn-plugin" },
        { R"({"model":"auto"})", {}, "vorn-plugin-auto" },
        { R"({"model":"Sonnet"})", {}, "vorn-plugin-auto" },
        { R"({})", {}, "vorn-plugin-auto" },
        { "{ damaged", {}, "vorn-plugin-auto" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.record);
        VornRig rig(c.record);
        auto data = rig.tmp / "data";
        auto flags = vorn_flags(rig.dir, { data, rig.tmp / ".claude.json", false });
        ASSERT_FALSE(flags.is_error());
        auto expected = vorn_rules_flag(data / c.variant);
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(flags.value(), expected);
        // Both variants must be there whichever one the flags point to.
        EXPECT_TRUE(fs::is_regular_file(data / "vorn-plugin" / "skills" / "change" / "SKILL.md"));
        EXPECT_TRUE(fs::is_regular_file(data / "vorn-plugin-auto" / "rules.md"));
    }
}

TEST(VornPlugin, RewritesOnlyWhatChangedAndPrunesOldSkills)
{
    TempDir tmp;
    auto plugin = tmp / "vorn-plugin";
    ASSERT_FALSE(vorn_plugin_write(plugin, false).is_error());
    auto rules = plugin / "rules.md";
    auto skill = plugin / "skills" / "idea" / "SKILL.md";
    // Set back an hour so that a rewrite would show; two writes in quick succession could carry
    // the same time.
    auto old_time = fs::last_write_time(skill) - std::chrono::hours(1);
    fs::last_write_time(skill, old_time);
    write_text(rules, "changed by hand");
    // A folder under skills that the plugin does not have is removed with its contents, while a
    // loose file beside the skill folders stays.
    fs::create_directories(plugin / "skills" / "old" / "deep");
    write_text(plugin / "skills" / "notes.txt", "stays");
    ASSERT_FALSE(vorn_plugin_write(plugin, false).is_error());
    EXPECT_EQ(fs::last_write_time(skill), old_time);
    EXPECT_EQ(read_text(rules), vorn_plugin_text("rules.md", false));
    EXPECT_FALSE(fs::exists(plugin / "skills" / "old"));
    EXPECT_TRUE(fs::exists(plugin / "skills" / "notes.txt"));
}

TEST(VornPlugin, TrustsOnlyFoldersItMade)
{
    // Whether the folder was made here is told by the caller, not read from the folder: a record
    // inside it travels along with any copy and so proves nothing.
    struct Case {
        char const* name;
        bool created_here;
        bool trusted_after;
    };
    Case const cases[] = {
        { "made by this program", true, true },
        { "a copied folder with a record", false, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        VornRig rig;
        auto claude_json = rig.tmp / ".claude.json";
        ASSERT_FALSE(vorn_flags(rig.dir, { rig.tmp / "data", claude_json, c.created_here }).is_error());
        EXPECT_EQ(claude_trusted_folders(claude_json, rig.dir), c.trusted_after);
        // The project's Claude Code settings are set either way.
        EXPECT_TRUE(fs::is_regular_file(rig / ".claude/settings.json"));
    }
}

TEST(VornPlugin, ModelAndBuildAll)
{
    VornRig rig;
    // Model names are matched with their case, so the capital makes this one unknown.
    EXPECT_EQ(vorn_set_model(rig.dir, "Sonnet").error().sentence(), "That is not one of the models.");
    ASSERT_FALSE(vorn_set_model(rig.dir, "sonnet").is_error());
    ASSERT_FALSE(vorn_auto(rig.dir, false).is_error());
    // The second change rewrites the whole record, so the model set by the first must still be
    // there.
    EXPECT_EQ(rig.record()["model"], "sonnet");
    EXPECT_EQ(rig.record()["autoBuild"], false);
    EXPECT_NE(rig.log().find("vorn mode: build all is off"), std::string::npos);
    TempDir none;
    EXPECT_EQ(vorn_set_model(none.path(), "default").error().sentence(), NOT_A_PROJECT);
}

TEST(VornProject, ConcurrentRewritesLoseNothing)
{
    VornRig rig;
    std::vector<std::thread> threads;
    // Each acknowledgement reads the record, adds an id and writes it all back. If two threads did
    // this at the same time, the later write would drop the other's id. The loop counter is
    // captured by value because it moves on while the threads run.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            for (int k = 0; k < 5; ++k)
                EXPECT_FALSE(vorn_acknowledge(rig.dir, "id-" + std::to_string(i) + "-" + std::to_string(k)).is_error());
        });
    for (auto& t : threads)
        t.join();
    // 8 threads with 5 different ids each make 40, so a single lost write shows in the count.
    EXPECT_EQ(rig.record()["acknowledged"].size(), 40u);
}
