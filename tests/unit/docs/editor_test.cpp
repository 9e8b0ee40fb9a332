/*
 * Checks how an editor is picked, how its arguments are built and when opening a file is refused,
 * without starting a real editor. Scripts named like editors are put on a PATH of the test's own
 * and write down the arguments they get, which recorded then waits for and reads back. Files meant
 * for the default program go to Host, which only notes them. PATH and HOME must be replaced before
 * open_in_editor or editor_find runs, or editors installed on the machine could be found instead.
 */
#include "docs/editor.h"
#include "test_env.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

namespace fs = std::filesystem;

namespace {

// A stand-in editor: a script that writes its arguments, one per line, to a file.
void standin(fs::path const& path, fs::path const& record)
{
    write_text(path, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record.string() + ".tmp'\n/bin/mv '"
            + record.string() + ".tmp' '" + record.string() + "'\n");
    fs::permissions(path, fs::perms::owner_all);
}

// The arguments the stand-in wrote, once it has written them.
std::string recorded(fs::path const& record)
{
    // Waits up to 3000 times 10 ms, about 30 seconds. After that the read goes ahead anyway, and
    // the comparison in the test reports the failure.
    for (int i = 0; i < 3000 && !fs::exists(record); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto text = read_text(record);
    // The next case waits for the same path, so a record left behind would be taken for its own.
    fs::remove(record);
    return text;
}

// Takes the place of the desktop: opened lists, in order, the files that would have gone to the
// default program. The callbacks from host() hold a pointer to this object, so it must outlive
// them.
struct Host {
    std::vector<std::string> opened;
    EditorHost host()
    {
        return { [this](std::string const& f) -> Result<void> {
                    opened.push_back(f);
                    return {};
                },
            [](Child c) {
                int st;
                ::waitpid(c.pid, &st, 0);
            } };
    }
};

} // namespace

TEST(OpenInEditor, EditorsAndArguments)
{
    TempDir t;
    auto bin = t / "bin";
    auto rec = t / "args";
    fs::create_directories(bin);
    standin(bin / "code", rec);
    standin(bin / "pycharm", rec);
    auto file = (t / "src" / "main.cpp").string();
    write_text(file, "x");
    ScopedEnv path("PATH", bin.string().c_str());
    ScopedEnv home("HOME", (t / "home").string().c_str());
    Host h;
    struct Case {
        std::string name;
        EditorRequest req;
        std::string answer;
        std::string args;
    };
    Case const cases[] = {
        { "vscode line and column", { "vscode", "", file, 12, 5 }, "VS Code", "-g\n" + file + ":12:5\n" },
        { "vscode line", { "vscode", "", file, 12, std::nullopt }, "VS Code", "-g\n" + file + ":12\n" },
        { "vscode column only", { "vscode", "", file, std::nullopt, 5 }, "VS Code", "-g\n" + file + "\n" },
        { "auto finds vscode first", { "auto", "", file, std::nullopt, std::nullopt }, "VS Code", "-g\n" + file + "\n" },
        { "pycharm line and column", { "pycharm", "", file, 12, 5 }, "PyCharm", "--line\n12\n--column\n5\n" + file + "\n" },
        { "pycharm column only", { "pycharm", "", file, std::nullopt, 5 }, "PyCharm", file + "\n" },
        { "custom with quotes", { "custom", "\"" + (bin / "code").string() + "\" --goto {file}:{line}", file, 12, std::nullopt },
            "custom command", "--goto\n" + file + ":12\n" },
        { "custom without line", { "custom", (bin / "code").string() + "\u3000{file}:{line}:{col}", file, std::nullopt, std::nullopt },
            "custom command", file + ":1:1\n" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = open_in_editor(c.req, h.host());
        ASSERT_FALSE(r.is_error()) << r.error().sentence();
        EXPECT_EQ(r.value(), c.answer);
        EXPECT_EQ(recorded(rec), c.args);
    }
}

TEST(OpenInEditor, RefusalsAndTheDefaultProgram)
{
    TempDir t;
    fs::create_directories(t / "empty");
    // An empty folder as PATH and a HOME that does not exist, so that "auto" finds no editor and
    // falls back to the default program.
    ScopedEnv path("PATH", (t / "empty").string().c_str());
    ScopedEnv home("HOME", (t / "home").string().c_str());
    auto text = (t / "notes.txt").string();
    write_text(text, "x");
    write_text(t / "build.sh", "x");
    write_text(t / "run.EXE", "x");
    write_text(t / "archive.tar.gz", "x");
    write_text(t / "tool", "x");
    // The name has no extension, so the execute bit is the only sign that this is a program.
    fs::permissions(t / "tool", fs::perms::owner_all);
    write_text(t / ".bashrc", "x");
    Host h;
    std::string const PROGRAM = "that file is a program or a script: opening it would run it, not show it. Pick an editor in Settings to open it as text";
    struct Case {
        std::string name;
        EditorRequest req;
        std::string want;
    };
    // An unknown or empty editor name is treated like the default program, and names are
    // case-sensitive: "Code" is not an editor. The program check applies on that way, by extension
    // in either case or by execute bit. A named editor that is missing is an error, with no silent
    // fallback. In the folder row the file is checked before the command is tried, so the
    // complaint is about the file and not about "x". The empty custom command consists of a quoted
    // empty word, which does not count as a program.
    Case const cases[] = {
        { "auto without editors", { "auto", "", text, std::nullopt, std::nullopt }, "the default app" },
        { "unknown value", { "Code", "", text, std::nullopt, std::nullopt }, "the default app" },
        { "script", { "default", "", (t / "build.sh").string(), std::nullopt, std::nullopt }, PROGRAM },
        { "exe in capitals", { "", "", (t / "run.EXE").string(), std::nullopt, std::nullopt }, PROGRAM },
        { "execute bit", { "auto", "", (t / "tool").string(), std::nullopt, std::nullopt }, PROGRAM },
        { "gz is no program", { "auto", "", (t / "archive.tar.gz").string(), std::nullopt, std::nullopt }, "the default app" },
        { "dot file", { "auto", "", (t / ".bashrc").string(), std::nullopt, std::nullopt }, "the default app" },
        { "named editor missing", { "vscode", "", text, std::nullopt, std::nullopt },
            "vscode was not found on this computer - pick another editor in Settings" },
        { "folder", { "custom", "x {file}", t.path().string(), std::nullopt, std::nullopt }, "no such file: " + t.path().string() },
        { "nothing there", { "auto", "", (t / "gone").string(), std::nullopt, std::nullopt }, "no such file: " + (t / "gone").string() },
        { "empty custom", { "custom", "  \"\"  ", text, std::nullopt, std::nullopt }, "the custom editor command is empty" },
        { "custom program missing", { "custom", "/no/such/editor {file}", text, std::nullopt, std::nullopt },
            "/no/such/editor: No such file or directory" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = open_in_editor(c.req, h.host());
        EXPECT_EQ(r.is_error() ? r.error().sentence() : r.value(), c.want);
    }
    // The two rows with text that succeed, then the archive and the dot file. Refused files must
    // never reach the opener.
    EXPECT_EQ(h.opened, (std::vector<std::string> { text, text, (t / "archive.tar.gz").string(), (t / ".bashrc").string() }));
}

TEST(EditorCommand, SplitAndFill)
{
    // Only double quotes group words, and they may begin in the middle of one: d"e f"g becomes "de
    // fg". Single quotes and backslashes are ordinary characters, so 'h i' falls into two words.
    EXPECT_EQ(custom_command_split("a  \"b c\" d\"e f\"g 'h i' \\x"),
        (std::vector<std::string> { "a", "b c", "de fg", "'h", "i'", "\\x" }));
    // A quote that is never closed runs to the end of the command and is not an error.
    EXPECT_EQ(custom_command_split("\"unclosed rest"), (std::vector<std::string> { "unclosed rest" }));
    // The no-break space U+00A0 separates words too, so nothing is left here.
    EXPECT_TRUE(custom_command_split(" \t\u00a0 ").empty());
    // A path holding a placeholder keeps it: the template is filled in one pass.
    EXPECT_EQ(editor_command_fill("{file}:{line}", "/p/{line}/{col}.md", 7, std::nullopt), "/p/{line}/{col}.md:7");
    EXPECT_EQ(editor_command_fill("--x={col}{col}", "f", std::nullopt, 3), "--x=33");
}

TEST(EditorFind, InstallPlaces)
{
    TempDir t;
    fs::create_directories(t / "empty");
    ScopedEnv path("PATH", (t / "empty").string().c_str());
    ScopedEnv home("HOME", (t / "home").string().c_str());
    for (auto const* v : { "idea-IC-2023.1", "idea-IC-2024.2" })
        write_text(t / "opt" / v / "bin" / "idea.sh", "");
    // Matches idea* and sorts after both versions, but holds no bin/idea.sh. The whole pattern
    // must match, so this folder must not hide the real installs.
    fs::create_directories(t / "opt" / "idea-old");
    // Of several matches the last by name wins, here 2024.2 over 2023.1.
    EXPECT_EQ(install_glob((t / "opt").string() + "/idea*/bin/idea.sh"), t / "opt" / "idea-IC-2024.2" / "bin" / "idea.sh");
    EXPECT_FALSE(install_glob((t / "nowhere").string() + "/idea*/bin/idea.sh"));
    write_text(t / "home" / ".local" / "share" / "JetBrains" / "Toolbox" / "apps" / "pycharm-c" / "bin" / "pycharm.sh", "");
    // Nothing is on PATH, so the search has to go on to the Toolbox folder below HOME.
    EXPECT_EQ(editor_find("pycharm"), t / "home" / ".local" / "share" / "JetBrains" / "Toolbox" / "apps" / "pycharm-c" / "bin" / "pycharm.sh");
}
