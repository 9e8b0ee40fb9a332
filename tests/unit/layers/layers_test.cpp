// The layers of src/, read from the include lines: which folder may include which, and where
// the desktop's libraries (GTK, GLib, GIO, WebKit, libsoup, fontconfig), Asio/Beast and libcurl may
// appear.

#include "test_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The folders below the subsystems, and what each may include. Every other folder of src/ is
// a subsystem, which may include these and other subsystems, but never src/shell/.
std::map<std::string, std::set<std::string>> const LOWER_LAYERS {
    { "base", {} },
    { "platform", { "base" } },
    { "net", { "base" } },
    { "app", { "base" } },
};
// The top: setup, the binding of all commands and the window shell may include anything.
std::string const TOP = "shell";

// Headers of the desktop's libraries, and the files that may include them.
std::vector<std::string> const DESKTOP_HEADERS { "gtk/", "gdk/", "gdk-pixbuf/", "glib.h", "glib/", "glib-object.h",
    "glib-unix.h", "gio/", "gobject/", "webkit2/", "webkit/", "jsc/", "JavaScriptCore/", "libsoup/", "fontconfig/" };
// An entry matches as the head of a path relative to src/: with its closing slash "shell/gtk/"
// covers the whole folder, while the second entry names one file. The rest of shell/ is not
// covered, so shell/setup.cpp may not include gtk/gtk.h although the folder rules let the shell
// reach everything.
std::vector<std::string> const DESKTOP_PLACES { "shell/gtk/", "platform/desktop_trash.cpp" };
// Headers of the network library, and the files that may include them.
std::vector<std::string> const ASIO_HEADERS { "boost/asio", "boost/beast", "asio.hpp", "asio/" };
// All of net/, but a single file of base/: the same Asio include in base/threads.cpp is a
// violation.
std::vector<std::string> const ASIO_PLACES { "net/", "base/runtime.cpp" };
// libcurl is loaded at its first use, not linked: its header only where it is loaded.
std::vector<std::string> const CURL_HEADERS { "curl/" };
// The closing dot takes in platform/curl_lib with any ending, such as .h or .cpp, without matching
// a longer name such as platform/curl_library.h.
std::vector<std::string> const CURL_PLACES { "platform/curl_lib." };

// compare stops at the end of `text`, so a text shorter than `head` is simply unequal, not out of
// range.
bool starts_with(std::string const& text, std::string const& head)
{
    return text.compare(0, head.size(), head) == 0;
}

bool in_places(std::string const& file, std::vector<std::string> const& places)
{
    return std::any_of(places.begin(), places.end(), [&](auto const& p) { return starts_with(file, p); });
}

// The folder of src/ a path relative to src/ lies in ("" for files at the top, as main.cpp).
std::string layer_of(std::string const& file)
{
    // Only the first part counts: shell/gtk/gtk_shell.h lies in "shell". include_violation uses
    // the empty result for two things, a source at the top of src/ and a quoted header named
    // without a folder.
    auto slash = file.find('/');
    return slash == std::string::npos ? "" : file.substr(0, slash);
}

// What is wrong with one line of `file` (a path relative to src/), if anything. `folders` are
// the folders of src/, so that a quoted include names a layer only when it starts with one.
std::optional<std::string> include_violation(std::string const& file, std::string const& line,
    std::set<std::string> const& folders)
{
    // Anchored at the start of the line, so an include named in a // comment does not match, while
    // blanks around the # are allowed. Group 1 is the opening bracket or quote, group 2 the path.
    // Static, so that it is compiled once and not for each line of the tree.
    static std::regex const include(R"(^\s*#\s*include\s*([<"])([^>"]+)[>"])");
    std::smatch m;
    if (!std::regex_search(line, m, include))
        return std::nullopt;
    std::string header = m[2];
    bool angled = m[1] == "<";
    // Angled includes are held only against the library lists, quoted ones only against the folder
    // rules. List entries are heads of the path between the brackets: "gtk/" catches gtk/gtk.h,
    // and "boost/asio" catches both boost/asio.hpp and boost/asio/post.hpp.
    if (angled) {
        for (auto const& h : DESKTOP_HEADERS)
            if (starts_with(header, h) && !in_places(file, DESKTOP_PLACES))
                return file + " includes the desktop library header <" + header + ">";
        for (auto const& h : ASIO_HEADERS)
            if (starts_with(header, h) && !in_places(file, ASIO_PLACES))
                return file + " includes the network library header <" + header + ">";
        for (auto const& h : CURL_HEADERS)
            if (starts_with(header, h) && !in_places(file, CURL_PLACES))
                return file + " includes libcurl's header <" + header + ">: use platform/curl_lib.h";
        return std::nullopt;
    }
    auto target = layer_of(header);
    if (target.empty() || !folders.count(target))
        return std::nullopt; // a header beside the file, or a generated one
    // An empty folder, as for main.cpp, may include anything, like the shell. A folder may also
    // include itself, which is why the sets in LOWER_LAYERS do not name their own layer.
    auto from = layer_of(file);
    if (from.empty() || from == target || from == TOP)
        return std::nullopt;
    // Tested before the lower layers, so that base or net reaching for the shell gets this message
    // rather than the general one below.
    if (target == TOP)
        return file + " includes " + header + ": nothing below the shell includes it";
    // A lower layer may include just what its own set holds; the order of the map is no ranking.
    // For app/app.h including net/http.h, `from` is "app", its set holds only "base", and the line
    // is wrong though net is a lower layer as well.
    if (auto lower = LOWER_LAYERS.find(from); lower != LOWER_LAYERS.end()) {
        if (!lower->second.count(target))
            return file + " includes " + header + ": " + from + " may include only what lies below it";
        return std::nullopt;
    }
    return std::nullopt; // a subsystem may include the lower layers and other subsystems
}

// Files are opened only through base/files.h (which opens without waiting, reads only regular
// files, caps what it reads and writes through a fresh temporary name). The few places that
// open files by their own means, and why.
std::map<std::string, std::string> const OWN_OPENERS {
    { "claude/hook.cpp", "part of the lean executable (--hook), which links none of base/files; it opens its "
                         "endpoint without waiting and reads only a regular file" },
    { "browser/tools.cpp", "a screenshot is written through the descriptor of its folder, checked to lie inside the "
                           "allowed folder as it is open, which a path-based writer cannot do" },
};

// The call or type on a line that opens a file by its own means, if any (comments and text
// after "//" ignored; a member named open, as a pipe's, is not a file).
std::optional<std::string> own_opener(std::string const& line)
{
    // Without a // find gives npos, and substr then takes the whole line.
    auto code = line.substr(0, line.find("//"));
    // The plain open needs the most care. The character before it may not belong to a name or be a
    // dot or >, so acceptor.open(...) and p->open(...) are passed over, and an argument must
    // follow the bracket, so a member declared as open() is too. The stream types match by name
    // alone, which means that even #include <fstream> counts.
    static std::regex const opener(
        R"((std::[io]?fstream|\b[io]?fstream\b|\bfopen\s*\(|\bfdopen\s*\(|(^|[^_A-Za-z0-9.>])(::)?open\s*\(\s*[^)\s]|\bopenat2?\s*\(|\bcreat\s*\(|\bopendir\s*\())");
    std::smatch m;
    if (!std::regex_search(code, m, opener))
        return std::nullopt;
    // Shown in the failure message. For a plain open it can include the character before the call
    // and the first one of its argument, since the pattern consumes both.
    return m[0].str();
}

// The one way to do each thing (CONTRIBUTING's table) beyond opening files: what a line of code
// outside src/base must not do by its own means, and the few files that do it anyway, and why.
struct OneWay {
    // A verb phrase, because the messages put it after a file name, as in "starts a thread by its
    // own means". The tests also use it to tell the rules apart, so it has to be unique.
    char const* name;
    std::regex pattern;
    char const* instead;
    // Keyed by the exact path relative to src/, not by a head as in the place lists above. The
    // value is a reason for the reader; the tests look at the key alone.
    std::map<std::string, std::string> exceptions;
};

// Built on the first call and not changed after it, so the pointers into it that one_way_broken
// hands out stay valid until the program ends.
std::vector<OneWay> const& one_ways()
{
    // The patterns are narrow, to let similar names through. (?!::) passes std::thread::id and
    // std::thread::hardware_concurrency(). The bracket required after parse passes
    // Json::parse_event_t. system counts when bare, with :: or with std::, but not after a name
    // character, a dot, > or another namespace, so file_system(path) passes. sentence() is looked
    // for on either side of == or !=, so merely storing the sentence is allowed.
    static std::vector<OneWay> const rules {
        { "starts a thread", std::regex(R"(\bstd::j?thread\b(?!::)|\bpthread_create\s*\()"),
            "spawn_named_thread (base/threads.h), or parallel_for (base/pool.h) for work over many items", {} },
        { "starts a program", std::regex(R"(\b(v?fork|posix_spawnp?|exec[lv]p?e?|popen)\s*\(|(^|[^_A-Za-z0-9.>:])(std)?(::)?system\s*\()"),
            "spawn_process or run_process (base/process.h), with SpawnOptions::keep for a long-lived child",
            { { "shell/gtk/desktop_main.cpp",
                "update and restart replaces the running program by its new version (execv of hook_program_path()); "
                "nothing is started beside it" } } },
        { "parses JSON", std::regex(R"(\b(Json|McpJson|json|ordered_json)::parse\s*\()"),
            "json_parse, json_parse_unique (base/json.h) or their _why forms (base/json_read.h): they measure the depth first and never throw",
            { { "claude/hook_lean.cpp",
                    "the endpoint file's own rule, after its depth is measured: a member named twice at its top level "
                    "makes it unusable, one named twice inside a nested value does not" } } },
        { "reads YAML", std::regex(R"(\bYAML::(Load|LoadFile|LoadAll|Parser)\b)"),
            "YamlTree (docs/yaml_tree.h), which counts what its aliases make a reader walk",
            { { "docs/yaml_tree.cpp", "the one reader itself" } } },
        { "names the program's own path", std::regex(R"(/proc/self/exe)"),
            "running_program_path() or hook_program_path() (base/program_path.h)",
            { { "main.cpp",
                "the lean executable's mode choice looks for the desktop module beside itself before anything of "
                "base is loaded" } } },
        { "branches on an error's words", std::regex(R"(\.sentence\(\)\s*[!=]=|[!=]=\s*[A-Za-z_.>()-]*\.sentence\(\))"),
            "an ErrorKind (base/result.h) given where the error is made, and error().kind() where it is read",
            { { "phone/push.cpp",
                "says a reason once: the new sentence is held against the last one logged, not read for its kind" } } },
    };
    return rules;
}

// The first rule a line breaks (comments after "//" ignored), and what it matched.
std::optional<std::pair<OneWay const*, std::string>> one_way_broken(std::string const& line)
{
    auto code = line.substr(0, line.find("//"));
    // When a line breaks several rules their order decides: the first match ends the search, so a
    // line is reported once.
    for (auto const& rule : one_ways()) {
        std::smatch m;
        if (std::regex_search(code, m, rule.pattern))
            return std::make_pair(&rule, m[0].str());
    }
    return std::nullopt;
}

// Every line of the sources of src/ outside src/base, with its file (relative to src/) and number.
void for_each_line_outside_base(std::function<void(std::string const& file, int n, std::string const& line)> const& visit)
{
    fs::path src = test_source_dir() / "src";
    for (auto const& entry : fs::recursive_directory_iterator(src)) {
        auto ext = entry.path().extension();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".hpp"))
            continue;
        // generic_string gives forward slashes on every platform, which is how the keys of the
        // exception lists are written.
        auto file = fs::relative(entry.path(), src).generic_string();
        // The shared helpers that the rules point to live in base/, and they need the raw calls
        // themselves.
        if (starts_with(file, "base/"))
            continue;
        std::ifstream in(entry.path());
        std::string line;
        for (int n = 1; std::getline(in, line); ++n)
            visit(file, n, line);
    }
}

// Fixed here so that the fixtures give the same answer whatever folders src/ has. The set matters:
// without "shell" in it, a quoted shell/setup.h would be taken for a header beside the file and
// pass.
std::set<std::string> const FIXTURE_FOLDERS { "base", "platform", "net", "app", "shell", "console", "web", "claude" };

}

TEST(Layers, TheRuleOnFixtures)
{
    struct Case {
        char const* file;
        char const* line;
        bool wrong;
    };
    // Nothing is read from disk, as include_violation judges path and line as text. The same
    // include is tried from different places: gio/gio.h is fine in platform/desktop_trash.cpp and
    // wrong in console/trash.cpp.
    for (auto const& c : std::initializer_list<Case> {
             { "shell/gtk/gtk_shell.cpp", "#include <gtk/gtk.h>", false },
             { "shell/gtk/gtk_pages.cpp", "#include <libsoup/soup.h>", false },
             { "platform/desktop_trash.cpp", "#include <gio/gio.h>", false },
             { "console/trash.cpp", "#include <gio/gio.h>", true },
             { "console/trash.cpp", "  #  include <glib.h>", true },
             { "web/pages.cpp", "#include <webkit2/webkit2.h>", true },
             { "shell/setup.cpp", "#include <gtk/gtk.h>", true },
             { "platform/other.cpp", "#include <glib-unix.h>", true },
             { "app/dispatcher.cpp", "#include <jsc/jsc.h>", true },
             { "net/http_server.cpp", "#include <boost/beast/http.hpp>", false },
             { "base/runtime.cpp", "#include <boost/asio/post.hpp>", false },
             { "base/threads.cpp", "#include <boost/asio/post.hpp>", true },
             { "claude/hookserver.cpp", "#include <boost/asio.hpp>", true },
             { "platform/curl_lib.h", "#include <curl/curl.h>", false },
             { "web/updater.cpp", "#include <curl/curl.h>", true },
             { "models/provider.cpp", "#include <curl/easy.h>", true },
             { "web/updater.cpp", "#include \"platform/curl_lib.h\"", false },
             { "console/start.cpp", "#include \"shell/setup.h\"", true },
             { "web/updater.cpp", "#include \"shell/gtk/gtk_shell.h\"", true },
             { "app/app.h", "#include \"console/outbox.h\"", true },
             { "app/app.h", "#include \"base/json.h\"", false },
             { "app/app.h", "#include \"net/http.h\"", true },
             { "base/files.cpp", "#include \"app/app.h\"", true },
             { "base/files.cpp", "#include \"platform/desktop_trash.h\"", true },
             { "base/files.cpp", "#include \"base/text.h\"", false },
             { "platform/desktop_trash.cpp", "#include \"console/trash.h\"", true },
             { "net/http_server.cpp", "#include \"claude/hook.h\"", true },
             { "console/trash.cpp", "#include \"platform/desktop_trash.h\"", false },
             { "console/start.cpp", "#include \"claude/paths.h\"", false },
             { "shell/setup.cpp", "#include \"console/start.h\"", false },
             { "shell/gtk/gtk_bridge.cpp", "#include \"shell/lifecycle.h\"", false },
             { "main.cpp", "#include \"shell/mode.h\"", false },
             { "console/start.cpp", "#include \"pages_data.h\"", false },
             { "console/start.cpp", "// #include <gtk/gtk.h> is not an include", false },
         }) {
        EXPECT_EQ(include_violation(c.file, c.line, FIXTURE_FOLDERS).has_value(), c.wrong) << c.file << ": " << c.line;
    }
}

TEST(Layers, TheOpenRuleOnFixtures)
{
    struct Case {
        char const* line;
        bool opens;
    };
    // The lines expected not to open are near misses, held off by the dot before open, the empty
    // brackets after it, the underscore in zip_fopen_index, or the cut at //.
    for (auto const& c : std::initializer_list<Case> {
             { "    std::ifstream in(path, std::ios::binary);", true },
             { "    std::ofstream out(path);", true },
             { "#include <fstream>", true },
             { "    int fd = ::open(path.c_str(), O_RDONLY);", true },
             { "    int fd = open(path, O_RDONLY);", true },
             { "    int fd = ::openat(dir, name, O_RDONLY);", true },
             { "    FILE* f = std::fopen(p, \"rb\");", true },
             { "    FILE* f = fdopen(fd, \"r\");", true },
             { "    DIR* d = ::opendir(\"/proc\");", true },
             { "    int fd = creat(p, 0600);", true },
             { "    if (!to_browser.open() || !from_browser.open())", false },
             { "    impl->acceptor.open(endpoint.protocol(), ec);", false },
             { "    bool open() const { return !after.has_value(); }", false },
             { "    zip_file_t* entry = zip_fopen_index(zip, i, 0);", false },
             { "    auto opened = open_regular_file(path);", false },
             { "    // ::open(path) is what this replaced", false },
         }) {
        EXPECT_EQ(own_opener(c.line).has_value(), c.opens) << c.line;
    }
}

// Fails in both directions: for an unlisted file that opens something, and for a listed one that
// no longer does, so that an entry cannot outlive its reason.
TEST(Layers, FilesAreOpenedThroughBase)
{
    std::vector<std::string> wrong;
    std::set<std::string> listed_and_seen;
    for_each_line_outside_base([&](std::string const& file, int n, std::string const& line) {
        auto found = own_opener(line);
        if (!found)
            return;
        // Being listed frees all lines of the file, and a single hit is enough to keep its entry.
        if (OWN_OPENERS.count(file)) {
            listed_and_seen.insert(file);
            return;
        }
        wrong.push_back(file + ":" + std::to_string(n) + " opens a file by its own means (" + *found
            + "): use base/files.h (open_regular_file, read_whole_file, LineReader, write_file_atomic, open_output_file)");
    });
    // Collected first and reported with ADD_FAILURE, which does not stop the test, so one run
    // shows the whole list.
    for (auto const& w : wrong)
        ADD_FAILURE() << w;
    for (auto const& [file, why] : OWN_OPENERS)
        EXPECT_TRUE(listed_and_seen.count(file)) << file << " no longer opens files itself: take it off the list";
}

TEST(Layers, SourcesIncludeOnlyDownward)
{
    fs::path src = test_source_dir() / "src";
    // Read from the tree, so a new folder in src/ takes part at once, as a subsystem unless
    // LOWER_LAYERS names it.
    std::set<std::string> folders;
    for (auto const& entry : fs::directory_iterator(src))
        if (entry.is_directory())
            folders.insert(entry.path().filename().string());
    // Fatal, because in a wrong directory the walk below would have little or nothing to object
    // to.
    ASSERT_TRUE(folders.count("base") && folders.count("shell")) << "not the source tree: " << src;

    std::vector<std::string> wrong;
    size_t files = 0;
    for (auto const& entry : fs::recursive_directory_iterator(src)) {
        auto ext = entry.path().extension();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".hpp"))
            continue;
        // Unlike for_each_line_outside_base, this walk takes in base/, whose includes are the most
        // restricted: its set in LOWER_LAYERS is empty.
        ++files;
        auto file = fs::relative(entry.path(), src).generic_string();
        std::ifstream in(entry.path());
        std::string line;
        while (std::getline(in, line))
            if (auto why = include_violation(file, line, folders))
                wrong.push_back(*why);
    }
    // Keeps the test from passing because next to nothing was read. It is not fatal, so the
    // violations already found are still reported.
    EXPECT_GT(files, 50u);
    for (auto const& w : wrong)
        ADD_FAILURE() << w;
}

TEST(Layers, TheOneWayRulesOnFixtures)
{
    struct Case {
        char const* line;
        char const* broken; // the rule's name, or "" for none
    };
    // Lines with an empty name look like a breach without being one: json_parse(text) has no ::,
    // std::this_thread has more between std:: and thread, and an ErrorKind is compared through
    // kind(), not sentence().
    for (auto const& c : std::initializer_list<Case> {
             { "    std::thread t([] {});", "starts a thread" },
             { "    std::vector<std::jthread> threads;", "starts a thread" },
             { "    threads.emplace_back(std::thread(work));", "starts a thread" },
             { "    pthread_create(&t, &attr, run, nullptr);", "starts a thread" },
             { "    std::thread::id m_main_thread;", "" },
             { "    auto cpus = std::thread::hardware_concurrency();", "" },
             { "    std::this_thread::sleep_for(1ms);", "" },
             { "    pid_t pid = fork();", "starts a program" },
             { "    ::execvp(argv[0], argv);", "starts a program" },
             { "    FILE* p = popen(\"ls\", \"r\");", "starts a program" },
             { "    std::system(\"ls\");", "starts a program" },
             { "    auto r = run_process(argv, options);", "" },
             { "    auto s = file_system(path);", "" },
             { "    auto v = Json::parse(text, nullptr, false);", "parses JSON" },
             { "    McpJson m = McpJson::parse(line, nullptr, false);", "parses JSON" },
             { "    auto v = nlohmann::ordered_json::parse(text);", "parses JSON" },
             { "    auto v = json_parse(text);", "" },
             { "    Json::parse_event_t event;", "" },
             { "    auto doc = YAML::Load(text);", "reads YAML" },
             { "    YAML::Parser parser(in);", "reads YAML" },
             { "    auto tree = YamlTree::parse(text);", "" },
             { "    ::readlink(\"/proc/self/exe\", buf, n);", "names the program's own path" },
             { "    auto path = hook_program_path();", "" },
             { "    if (head.error().sentence() == FOLDER_GONE_SENTENCE)", "branches on an error's words" },
             { "    if (FOLDER_GONE_SENTENCE != r.error().sentence())", "branches on an error's words" },
             { "    if (head.error().kind() == ErrorKind::FolderGone)", "" },
             { "    auto text = r.error().sentence();", "" },
             { "    // std::thread by hand is what this replaced", "" },
         }) {
        // The rule's name is compared, not just whether some rule matched, so a line caught by the
        // wrong rule fails as well.
        auto broken = one_way_broken(c.line);
        EXPECT_EQ(broken ? std::string(broken->first->name) : std::string(), c.broken) << c.line;
    }
}

TEST(Layers, EachThingIsDoneOneWay)
{
    std::vector<std::string> wrong;
    // The pair is needed because an exception holds for one rule only: claude/hook_lean.cpp may
    // parse JSON itself, but is reported if it starts a thread.
    std::set<std::pair<std::string, std::string>> listed_and_seen; // rule, file
    for_each_line_outside_base([&](std::string const& file, int n, std::string const& line) {
        auto broken = one_way_broken(line);
        if (!broken)
            return;
        auto const& rule = *broken->first;
        if (rule.exceptions.count(file)) {
            listed_and_seen.emplace(rule.name, file);
            return;
        }
        // A message is put together from the rule's parts: file and line number, "starts a thread
        // by its own means", the matched text in brackets, then "use spawn_named_thread" and the
        // rest of `instead`.
        wrong.push_back(file + ":" + std::to_string(n) + " " + rule.name + " by its own means (" + broken->second + "): use "
            + rule.instead);
    });
    for (auto const& w : wrong)
        ADD_FAILURE() << w;
    // A rule without exceptions asks for nothing here. For "reads YAML" at least one matching line
    // must have been seen in docs/yaml_tree.cpp, or its entry counts as outdated.
    for (auto const& rule : one_ways())
        for (auto const& [file, why] : rule.exceptions)
            EXPECT_TRUE(listed_and_seen.count({ rule.name, file })) << file << " no longer " << rule.name
                                                                     << " itself: take it off the list";
}
