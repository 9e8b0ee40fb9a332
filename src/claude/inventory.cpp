/*
 * Collects what applies to a project folder from disk: instruction files, MCP servers, and skills,
 * commands and agents, each as a list of plain records that to_json turns into an array. The three
 * collectors walk from the folder up to the root, nearest first, and add what the home folder
 * holds; the server and skill lists also take in the enabled plugins found by plugin_dirs. A
 * missing or malformed file adds nothing or leaves default values instead of failing the whole
 * list. Nothing is kept between calls, so each call reads the disk again.
 */
#include "claude/inventory.h"

#include "base/datadir.h"
#include "base/files.h"
#include "base/text.h"
#include "claude/trust.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// A file above this size is still listed, but with a line count of 0, so that it is never read
// whole just to be counted.
constexpr uint64_t LINE_COUNT_LIMIT = 2 * 1024 * 1024;
// Only this much of a skill, command or agent file is read. Front matter that closes later than
// this counts as absent, and the default name is used.
constexpr size_t FRONT_MATTER_LIMIT = 8192;

// Follows links, so the two tests below describe the target, and a dangling link is neither a file
// nor a folder.
bool stat_follow(fs::path const& path, struct stat& st)
{
    return ::stat(path.c_str(), &st) == 0;
}

bool is_regular(fs::path const& path)
{
    struct stat st;
    return stat_follow(path, st) && S_ISREG(st.st_mode);
}

bool is_dir(fs::path const& path)
{
    struct stat st;
    return stat_follow(path, st) && S_ISDIR(st.st_mode);
}

// The names of the entries directly inside a folder; none when it cannot be opened.
std::vector<std::string> entry_names(fs::path const& folder)
{
    std::vector<std::string> names;
    if (auto listed = folder_entries(folder))
        for (auto& e : *listed)
            names.push_back(std::move(e.name));
    return names;
}

// Accepts any case, such as notes.MD, but not a file named just .md, whose only dot is the first
// character.
bool has_md_extension(std::string const& name)
{
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return false;
    auto ext = name.substr(dot + 1);
    return ext.size() == 2 && (ext[0] == 'm' || ext[0] == 'M') && (ext[1] == 'd' || ext[1] == 'D');
}

// Only the last extension goes: a.b.md gives a.b, while .md stays as it is.
std::string without_extension(std::string const& name)
{
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return name;
    return name.substr(0, dot);
}

// Components without empty and "." ones, so that a/b, a//b/ and a/./b compare equal.
std::vector<std::string> components(fs::path const& path)
{
    std::vector<std::string> parts;
    for (auto const& part : path) {
        // A ".." is kept and no link is followed, so this compares spelling and not the place on
        // disk.
        auto s = part.string();
        if (s.empty() || s == ".")
            continue;
        parts.push_back(s);
    }
    return parts;
}

// Makes the order independent of the folder listing. Paths compare by component, so a/x.md comes
// before a-b/x.md, although as plain strings '-' sorts before '/'.
void sort_paths(std::vector<fs::path>& paths)
{
    std::sort(paths.begin(), paths.end(), [](fs::path const& a, fs::path const& b) { return a.compare(b) < 0; });
}

// The folder and every folder above it, nearest first.
std::vector<fs::path> folder_walk(fs::path const& folder)
{
    std::vector<fs::path> out;
    fs::path f = folder;
    while (true) {
        out.push_back(f);
        // The root is its own parent and a relative path ends in an empty one; either stops the
        // walk. /w/a gives /w/a, /w and /.
        auto parent = f.parent_path();
        if (parent.empty() || parent == f)
            break;
        f = parent;
    }
    return out;
}

// The root, or a path with a trailing separator, has no last component, so the whole path is shown
// instead.
std::string folder_name(fs::path const& folder)
{
    auto name = folder.filename().string();
    if (name.empty() || name == "." || name == "..")
        return display_form(folder.string());
    return display_form(name);
}

// A missing key or a value of the wrong type counts as not listed, and elements that are not
// strings are passed over, so callers can hand in settings unchecked.
bool array_holds(Json const& object, char const* key, std::string const& text)
{
    if (!object.is_object())
        return false;
    auto it = object.find(key);
    if (it == object.end() || !it->is_array())
        return false;
    return std::any_of(it->begin(), it->end(), [&](Json const& v) { return v.is_string() && v.get<std::string>() == text; });
}

}

// --- instruction files ---

std::optional<RuleFile> instruction_entry(std::string const& group, std::string const& label, fs::path const& path)
{
    struct stat st;
    if (!stat_follow(path, st) || !S_ISREG(st.st_mode))
        return std::nullopt;
    RuleFile file { group, label, display_form(path.string()), static_cast<uint64_t>(st.st_size), 0 };
    if (file.bytes <= LINE_COUNT_LIMIT) {
        // A failed read keeps the entry, with its size from stat and a line count of 0.
        auto text = read_whole_file(path, { .follow_links = true });
        if (!text.is_error()) {
            auto const& t = text.value();
            // A last line without a line feed counts too: "a\nb" and "a\nb\n" both give 2, and an
            // empty file gives 0.
            auto count = std::count(t.begin(), t.end(), '\n');
            if (!t.empty() && t.back() != '\n')
                ++count;
            file.lines = static_cast<uint32_t>(count);
        }
    }
    return file;
}

// Looks at the folder itself, not at subfolders; a missing folder gives an empty list.
std::vector<fs::path> markdown_files_in(fs::path const& folder)
{
    std::vector<fs::path> out;
    for (auto const& name : entry_names(folder)) {
        auto path = folder / name;
        if (has_md_extension(name) && is_regular(path))
            out.push_back(path);
    }
    sort_paths(out);
    return out;
}

std::string claude_project_key(fs::path const& path)
{
    auto text = display_form(path.string());
    // Trailing separators go first, so /w/a and /w/a/ give the same key.
    while (!text.empty() && (text.back() == '/' || text.back() == '\\'))
        text.pop_back();
    std::string out;
    for (size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        // The lead byte tells how many bytes the character takes, so each character outside ASCII
        // becomes one dash, not one per byte: /w/é1 gives -w--1.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
        if (len == 1 && std::isalnum(c))
            out += static_cast<char>(c);
        else
            out += '-';
        i += len;
    }
    return out;
}

std::vector<RuleFile> instruction_files(fs::path const& folder, fs::path const& home)
{
    std::vector<RuleFile> list;
    // Holds the places already listed. When the walk reaches the home folder, its
    // .claude/CLAUDE.md is the user file added first, and this keeps it from appearing again as a
    // project file.
    std::vector<std::vector<std::string>> seen;
    auto add = [&](std::optional<RuleFile> entry, fs::path const& path) {
        if (!entry)
            return;
        // A place is remembered only when its file exists, so list and seen grow together here.
        list.push_back(std::move(*entry));
        seen.push_back(components(path));
    };
    auto user = home / ".claude" / "CLAUDE.md";
    add(instruction_entry("user", "CLAUDE.md (all projects)", user), user);

    auto walk = folder_walk(folder);
    for (auto const& f : walk) {
        auto n = folder_name(f);
        for (char const* name : { "CLAUDE.md", "CLAUDE.local.md", ".claude/CLAUDE.md" }) {
            auto candidate = f / name;
            auto key = components(candidate);
            if (std::find(seen.begin(), seen.end(), key) != seen.end())
                continue;
            add(instruction_entry("project", std::string(name) + " (" + n + ")", candidate), candidate);
        }
        for (auto const& rule : markdown_files_in(f / ".claude" / "rules")) {
            if (auto entry = instruction_entry("rules", display_form(rule.filename().string()) + " (" + n + ")", rule))
                list.push_back(std::move(*entry));
        }
    }

    // Memory comes from one folder only, the nearest on the walk whose memory folder holds a
    // Markdown file; the break below ends the search there.
    for (auto const& f : walk) {
        auto files = markdown_files_in(home / ".claude" / "projects" / claude_project_key(f) / "memory");
        if (files.empty())
            continue;
        // Brings memory.md, in any case, to the front; the stable form leaves the other files in
        // their sorted order.
        std::stable_partition(files.begin(), files.end(), [](fs::path const& p) {
            auto name = p.filename().string();
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            return name == "memory.md";
        });
        for (auto const& file : files)
            if (auto entry = instruction_entry("memory", display_form(file.filename().string()), file))
                list.push_back(std::move(*entry));
        break;
    }
    return list;
}

// --- MCP servers ---

std::vector<Plugin> plugin_dirs(fs::path const& home)
{
    // A plugin is returned only if settings.json sets its key to true and its install record names
    // a folder that exists. Without a usable install record file the list is empty.
    std::vector<Plugin> out;
    auto settings = read_json_file(home / ".claude" / "settings.json", { .follow_links = true });
    Json enabled = Json::object();
    if (settings && settings->is_object() && settings->contains("enabledPlugins"))
        enabled = (*settings)["enabledPlugins"];
    auto installed = read_json_file(home / ".claude" / "plugins" / "installed_plugins.json", { .follow_links = true });
    if (!installed || !installed->is_object())
        return out;
    auto plugins = installed->find("plugins");
    if (plugins == installed->end() || !plugins->is_object())
        return out;
    for (auto const& [key, value] : plugins->items()) {
        if (!enabled.is_object())
            continue;
        auto on = enabled.find(key);
        if (on == enabled.end() || !on->is_boolean() || !on->get<bool>())
            continue;
        // The record may be an object or an array of them; of an array only the first element is
        // considered.
        Json const* record = nullptr;
        if (value.is_object())
            record = &value;
        else if (value.is_array() && !value.empty() && value[0].is_object())
            record = &value[0];
        if (!record)
            continue;
        auto install = record->find("installPath");
        if (install == record->end() || !install->is_string() || !is_dir(install->get<std::string>()))
            continue;
        // The name is the part of the key before the '@': tool@shop gives tool. Without an '@',
        // find returns npos and the whole key is kept.
        out.push_back({ key.substr(0, key.find('@')), fs::path(install->get<std::string>()) });
    }
    // The folder breaks ties between plugins whose keys differ only after the '@', so the order
    // stays fixed.
    std::sort(out.begin(), out.end(), [](Plugin const& a, Plugin const& b) {
        if (a.name != b.name)
            return a.name < b.name;
        return a.folder.compare(b.folder) < 0;
    });
    return out;
}

McpServer mcp_server_entry(std::string const& name, Json const& entry, std::string const& group, std::string const& state,
    fs::path const& file)
{
    // These defaults stand when the entry is not an object, so a malformed server is still listed,
    // with an empty target.
    McpServer server { name, group, "stdio", "", state, display_form(file.string()) };
    if (!entry.is_object())
        return server;
    auto type = entry.find("type");
    auto url = entry.find("url");
    auto command = entry.find("command");
    bool has_url = url != entry.end() && url->is_string();
    // A stated type wins; a url only decides the transport when no type string is given.
    if (type != entry.end() && type->is_string())
        server.transport = type->get<std::string>();
    else if (has_url)
        server.transport = "http";
    if (has_url) {
        // Only host and port are kept, so credentials, path and query do not reach the target:
        // after the scheme, user:pw@host:8080/mcp?k=1 becomes host:8080. The path is cut before
        // the '@' is looked for, because an '@' in the path or query would otherwise be taken for
        // the end of the user part.
        std::string_view rest = url->get_ref<std::string const&>();
        if (auto scheme = rest.find("://"); scheme != std::string_view::npos)
            rest.remove_prefix(scheme + 3);
        rest = rest.substr(0, rest.find_first_of("/?#"));
        if (auto at = rest.rfind('@'); at != std::string_view::npos)
            rest.remove_prefix(at + 1);
        server.target = std::string(rest);
    } else if (command != entry.end() && command->is_string()) {
        // The target is the last non-empty piece of the command: /usr/bin/npx gives npx. The added
        // "/" flushes the final piece, and a command made only of separators is shown unchanged.
        auto const& text = command->get_ref<std::string const&>();
        std::string last, piece;
        for (char c : text + "/") {
            if (c == '/' || c == '\\') {
                if (!piece.empty())
                    last = piece;
                piece.clear();
            } else {
                piece += c;
            }
        }
        server.target = last.empty() ? text : last;
    }
    return server;
}

std::vector<McpServer> mcp_inventory(fs::path const& folder, fs::path const& home)
{
    std::vector<McpServer> out;
    auto settings_path = home / ".claude.json";
    auto settings = read_json_file(settings_path, { .follow_links = true }).value_or(Json());
    auto walk = folder_walk(folder);

    // The settings entry of the nearest folder that has one. Both sides go through slash_path, so
    // the kind of separator does not prevent a match. It stays empty when no folder on the walk is
    // listed, and the on and off lists then have no effect.
    std::optional<Json> project;
    if (settings.is_object() && settings.contains("projects") && settings["projects"].is_object()) {
        auto const& projects = settings["projects"];
        for (auto const& f : walk) {
            auto wanted = slash_path(display_form(f.string()));
            for (auto const& [key, entry] : projects.items()) {
                if (slash_path(key) == wanted) {
                    project = entry;
                    break;
                }
            }
            if (project)
                break;
        }
    }

    // Every folder on the walk contributes, so a name defined in two of them gives two entries,
    // the nearer first.
    for (auto const& f : walk) {
        auto file = f / ".mcp.json";
        auto value = read_json_file(file, { .follow_links = true });
        if (!value || !value->is_object())
            continue;
        auto servers = value->find("mcpServers");
        if (servers == value->end() || !servers->is_object())
            continue;
        for (auto const& [name, entry] : servers->items()) {
            std::string state = "asks on first use";
            if (project) {
                // Being disabled is tested first and wins when a name stands in both lists; a name
                // in neither keeps the "asks on first use" state.
                if (array_holds(*project, "disabledMcpjsonServers", name))
                    state = "off";
                else if (array_holds(*project, "enabledMcpjsonServers", name))
                    state = "on";
            }
            out.push_back(mcp_server_entry(name, entry, "project", state, file));
        }
    }

    // Servers kept in the project's own settings entry use disabledMcpServers, a different list
    // from the one for .mcp.json files, and are on unless named there.
    if (project && project->is_object()) {
        auto servers = project->find("mcpServers");
        if (servers != project->end() && servers->is_object())
            for (auto const& [name, entry] : servers->items())
                out.push_back(mcp_server_entry(name, entry, "folder",
                    array_holds(*project, "disabledMcpServers", name) ? "off" : "on", settings_path));
    }

    // User servers apply everywhere, but the project entry can still turn one off for its folder.
    if (settings.is_object()) {
        auto servers = settings.find("mcpServers");
        if (servers != settings.end() && servers->is_object())
            for (auto const& [name, entry] : servers->items())
                out.push_back(mcp_server_entry(name, entry, "user",
                    project && array_holds(*project, "disabledMcpServers", name) ? "off" : "on", settings_path));
    }

    for (auto const& plugin : plugin_dirs(home)) {
        auto file = plugin.folder / ".mcp.json";
        auto value = read_json_file(file, { .follow_links = true });
        if (!value || !value->is_object())
            continue;
        // The file may hold the servers under mcpServers or be the table itself; without an inner
        // object the whole file is read as name and entry pairs.
        Json const* servers = &*value;
        if (auto inner = value->find("mcpServers"); inner != value->end() && inner->is_object())
            servers = &*inner;
        for (auto const& [name, entry] : servers->items()) {
            // Plugin servers are disabled under a compound name: server db of plugin tool is
            // looked up as plugin:tool:db, so a plain db in the list does not affect it.
            bool off = project && array_holds(*project, "disabledMcpServers", "plugin:" + plugin.name + ":" + name);
            out.push_back(mcp_server_entry(name, entry, "plugin", off ? "off" : "on", file));
        }
    }
    return out;
}

// --- skills, commands and agents ---

namespace {

// Strips every quote of either kind from both ends without checking that they pair. A value made
// only of quotes becomes empty, since the second loop stops where the first one ended.
std::string unquote(std::string value)
{
    size_t a = 0, b = value.size();
    while (a < b && (value[a] == '"' || value[a] == '\''))
        ++a;
    while (b > a && (value[b - 1] == '"' || value[b - 1] == '\''))
        --b;
    return value.substr(a, b - a);
}

// A skill is a folder with SKILL.md directly inside it; deeper folders are not searched.
std::vector<fs::path> skill_files(fs::path const& skills)
{
    std::vector<fs::path> out;
    for (auto const& name : entry_names(skills)) {
        auto file = skills / name / "SKILL.md";
        if (is_regular(file))
            out.push_back(file);
    }
    sort_paths(out);
    return out;
}

// depth is the number of folder levels still to enter. Since is_dir follows links, this limit is
// also what ends the descent when a link points back to a folder above.
void markdown_files_deep(fs::path const& folder, int depth, std::vector<fs::path>& list)
{
    for (auto const& name : entry_names(folder)) {
        auto path = folder / name;
        if (depth > 0 && is_dir(path)) {
            markdown_files_deep(path, depth - 1, list);
            continue;
        }
        if (has_md_extension(name))
            list.push_back(path);
    }
}

// Expects the folder that directly holds skills, commands and agents, which is a .claude folder or
// a plugin's root. Commands are searched three subfolders deep, agents not below their own folder.
// A command's default name is its file name alone, without the subfolders.
void inventory_scan(fs::path const& scanned, std::string const& group, std::string const& source, std::vector<SkillItem>& list)
{
    for (auto const& file : skill_files(scanned / "skills"))
        list.push_back(skill_item_read("skill", file.parent_path().filename().string(), file, group, source));
    std::vector<fs::path> commands;
    markdown_files_deep(scanned / "commands", 3, commands);
    sort_paths(commands);
    for (auto const& file : commands)
        list.push_back(skill_item_read("command", without_extension(file.filename().string()), file, group, source));
    std::vector<fs::path> agents;
    markdown_files_deep(scanned / "agents", 0, agents);
    sort_paths(agents);
    for (auto const& file : agents)
        list.push_back(skill_item_read("agent", without_extension(file.filename().string()), file, group, source));
}

}

SkillItem skill_item_read(std::string const& kind, std::string const& default_name, fs::path const& file,
    std::string const& group, std::string const& source)
{
    // Stays empty when the file cannot be opened or read; the item is then still returned, with
    // its default name and no description.
    std::string bytes;
    if (auto opened = open_regular_file(file, { .follow_links = true }); !opened.is_error()) {
        if (auto prefix = read_prefix(opened.value(), FRONT_MATTER_LIMIT); !prefix.is_error())
            bytes = prefix.release_value();
    }
    auto text = display_form(bytes);
    // A byte order mark in front would keep the "---" test below from matching.
    while (text.starts_with("\xEF\xBB\xBF"))
        text.erase(0, 3);

    std::string name, description;
    if (text.starts_with("---")) {
        auto after = text.substr(3);
        // The closing mark must start a line. Without one inside the bytes that were read, neither
        // name nor description is taken.
        auto close = after.find("\n---");
        if (close != std::string::npos) {
            auto front = after.substr(0, close);
            std::vector<std::string> lines;
            size_t start = 0;
            // The piece after the last line feed is added before the loop ends, so a final key
            // with no line feed after it is not lost.
            while (true) {
                auto nl = front.find('\n', start);
                auto line = front.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                lines.push_back(line);
                if (nl == std::string::npos)
                    break;
                start = nl + 1;
            }
            for (size_t i = 0; i < lines.size(); ++i) {
                // Splits at the first colon only, so "description: use: x" keeps "use: x" as its
                // value.
                auto colon = lines[i].find(':');
                if (colon == std::string::npos)
                    continue;
                auto key = unicode_trim(lines[i].substr(0, colon));
                auto value = unquote(unicode_trim(lines[i].substr(colon + 1)));
                // A block marker takes the indented lines after it, joined with single spaces: ">"
                // followed by "  one" and "  two" gives "one two". An empty or unindented line
                // ends the block. Advancing i here keeps the outer loop from reading block lines
                // that contain a colon as keys.
                if (value == "|" || value == ">" || value == "|-" || value == ">-") {
                    std::string block;
                    while (i + 1 < lines.size() && !lines[i + 1].empty() && (lines[i + 1][0] == ' ' || lines[i + 1][0] == '\t')) {
                        ++i;
                        auto part = unicode_trim(lines[i]);
                        block += (block.empty() ? "" : " ") + part;
                    }
                    value = block;
                }
                // When a key is repeated, the last value wins.
                if (key == "name")
                    name = value;
                else if (key == "description")
                    description = value;
            }
        }
    }
    // An empty name counts as none, so the default takes its place.
    return SkillItem { kind, group, name.empty() ? default_name : name, cut_chars(description, 300), source,
        display_form(file.string()) };
}

std::vector<SkillItem> skills_inventory(fs::path const& folder, fs::path const& home)
{
    std::vector<SkillItem> list;
    // The home folder is left out of the walk because its .claude is scanned below as the user
    // group; a project under home would otherwise list those items twice.
    auto home_key = components(home);
    for (auto const& f : folder_walk(folder)) {
        if (components(f) == home_key)
            continue;
        inventory_scan(f / ".claude", "project", folder_name(f), list);
    }
    inventory_scan(home / ".claude", "user", "all projects", list);
    for (auto const& plugin : plugin_dirs(home))
        inventory_scan(plugin.folder, "plugin", plugin.name, list);
    return list;
}

// --- answers ---

Json to_json(std::vector<RuleFile> const& files)
{
    // Starting from an array makes an empty list come out as [] and not as null.
    Json out = Json::array();
    for (auto const& f : files)
        out.push_back(Json { { "group", f.group }, { "label", f.label }, { "path", f.path }, { "bytes", f.bytes }, { "lines", f.lines } });
    return out;
}

Json to_json(std::vector<McpServer> const& servers)
{
    Json out = Json::array();
    for (auto const& s : servers)
        out.push_back(Json { { "name", s.name }, { "group", s.group }, { "transport", s.transport }, { "target", s.target },
            { "state", s.state }, { "path", s.path } });
    return out;
}

// Descriptions were already cut to 300 characters by skill_item_read, so nothing is shortened
// here.
Json to_json(std::vector<SkillItem> const& items)
{
    Json out = Json::array();
    for (auto const& s : items)
        out.push_back(Json { { "kind", s.kind }, { "group", s.group }, { "name", s.name }, { "description", s.description },
            { "source", s.source }, { "path", s.path } });
    return out;
}

