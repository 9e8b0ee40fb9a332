/*
 * Decides how a project's app can be opened or started, and refuses whatever its fixed lists do
 * not allow. The wishes come from the board's JSON and the project's package.json, read through
 * helpers that turn a missing or mistyped member into null or an empty text. vorn_app_how_open
 * picks an address, a file or a start; for a start, vorn_app_start_command gives the command line.
 * Both fall back on the same test of package.json's start script. Nothing is opened or run here:
 * callers get a value or a sentence to show.
 */
#include "vorn/rules.h"

#include "base/files.h"
#include "base/text.h"
#include "base/utf8.h"
#include "docs/folderpath.h"
#include "vorn/project.h"

namespace fs = std::filesystem;

namespace {

// Absent, not a text and blank all come back as the empty text, so callers need only test empty().
std::string trimmed_member(Json const& object, char const* key)
{
    if (!object.is_object())
        return "";
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? unicode_trim(it->get<std::string>()) : std::string();
}

// Null for anything absent, and null again when asked of null, so calls can be nested without
// checks between them. The result is a copy and outlives a temporary object passed in.
Json member(Json const& object, char const* key)
{
    if (!object.is_object())
        return nullptr;
    auto it = object.find(key);
    return it == object.end() ? Json(nullptr) : *it;
}

bool package_has_start(fs::path const& folder)
{
    auto scripts = member(package_json_read(folder), "scripts");
    return !trimmed_member(scripts, "start").empty();
}

// The scheme may be in any case, but each byte must be an ASCII letter, a digit or in the list.
// Blanks, quotes, "&" and all non-ASCII bytes are refused.
bool address_chars_ok(std::string_view address)
{
    auto lower = ascii_lower(address);
    if (!lower.starts_with("http://") && !lower.starts_with("https://"))
        return false;
    static std::string_view const extra = "#%+,-./:=?@_~";
    for (unsigned char c : address) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || extra.find(static_cast<char>(c)) != std::string_view::npos;
        if (!ok)
            return false;
    }
    return true;
}

Result<VornAppOpen> open_url(std::string const& address)
{
    if (!address_chars_ok(address))
        return Error("Its address is not a web address. Press Something is wrong and say so.");
    // This only describes the address; one that is not on this computer is still accepted, with
    // local unset.
    auto local = vorn_app_find_url(address);
    return VornAppOpen(OpenUrl { local.local, local.port, address });
}

Result<VornAppOpen> open_file(fs::path const& folder, std::string const& file)
{
    auto resolved = resolve_in_folder(folder, file);
    if (resolved.is_error())
        return Error("The file to open is not in the project.");
    auto name = resolved.value().filename().string();
    // The ending comes from the resolved name. "page.HTML" gives "html" and passes, "a.tar.gz"
    // gives "gz" and is refused, and ".pdf" counts as having no ending because its only dot comes
    // first.
    auto dot = name.rfind('.');
    std::string ext = (dot == std::string::npos || dot == 0 || name == "..") ? std::string() : ascii_lower(name.substr(dot + 1));
    static char const* const allowed[] = { "htm", "html", "pdf", "png", "jpg", "jpeg", "gif", "svg", "webp" };
    if (ext.empty() || std::none_of(std::begin(allowed), std::end(allowed), [&](char const* a) { return ext == a; }))
        return Error("That file is not a page or a picture, so it is not opened from here.");
    return VornAppOpen(OpenFile { resolved.release_value() });
}

}

// Splits on runs of Unicode blanks, so "npm  run dev" gives three words and no empty one. Quotes
// do not group words.
std::vector<std::string> command_words(std::string_view command)
{
    std::vector<std::string> words;
    std::vector<uint32_t> current;
    for (auto cp : code_points(command)) {
        if (is_unicode_space(cp)) {
            if (!current.empty())
                words.push_back(from_code_points(current));
            current.clear();
        } else {
            current.push_back(cp);
        }
    }
    if (!current.empty())
        words.push_back(from_code_points(current));
    return words;
}

// A file that is missing, unreadable, not UTF-8 or not JSON gives null, which member() treats like
// an object without keys. Valid JSON of another kind is passed on as it is.
Json package_json_read(fs::path const& folder)
{
    auto text = read_whole_file(folder / "package.json", vorn_file_rules(folder));
    if (text.is_error() || !is_valid_utf8(text.value()))
        return nullptr;
    return json_parse(text.value()).value_or(Json(nullptr));
}

Result<VornAppOpen> vorn_app_how_open(fs::path const& folder, Json const& board)
{
    auto app = member(board, "app");
    auto open = member(member(board, "check"), "open");
    auto url = trimmed_member(app, "url");
    auto file = trimmed_member(app, "file");
    auto what = trimmed_member(open, "what");
    // Unlike the other members, this word is compared exactly, blanks included.
    auto how_value = member(open, "how");
    std::string how = how_value.is_string() ? how_value.get<std::string>() : std::string();
    if (!url.empty())
        return open_url(url);
    if (how == "url" && !what.empty())
        return open_url(what);
    if (!file.empty())
        return open_file(folder, file);
    if (how == "file" && !what.empty())
        return open_file(folder, what);
    if (!trimmed_member(app, "start").empty() || package_has_start(folder))
        return VornAppOpen(OpenStart {});
    return Error("Claude has not said how to open it yet. Press Build next or Check it first.");
}

Result<std::string> vorn_app_start_command(fs::path const& folder, Json const& app)
{
    auto start = trimmed_member(app, "start");
    if (start.empty()) {
        if (package_has_start(folder))
            return std::string("npm start");
        return Error("There is nothing to start yet: the first task makes it. Press Build next.");
    }
    Error refused("Its start command is not one Brambletide runs. Press Something is wrong and say Open it does not work.");
    // The length is in bytes, and ".." is refused anywhere, even inside a word.
    if (start.size() > 200 || has_control(start) || start.find("..") != std::string::npos)
        return refused;
    // These characters can join, redirect, quote or expand commands in a shell, so "npm run build
    // && npm start" is refused.
    if (start.find_first_of("&|;<>\"'`$%^()!") != std::string::npos)
        return refused;
    auto words = command_words(start);
    auto first = words.empty() ? std::string() : ascii_lower(words[0]);
    // Only the copy used for the comparison is shortened: "NPM.CMD run dev" is checked as "npm"
    // but returned as written. A program given with a path, such as "./node", matches no entry.
    if (first.size() >= 4 && (first.ends_with(".exe") || first.ends_with(".cmd")))
        first.resize(first.size() - 4);
    static char const* const programs[] = { "py", "go", "npm", "npx", "bun", "php", "node", "deno", "java", "ruby",
        "cargo", "dotnet", "python", "python3" };
    if (std::none_of(std::begin(programs), std::end(programs), [&](char const* p) { return first == p; }))
        return refused;
    return start;
}

bool vorn_app_needs_install(fs::path const& folder)
{
    auto pkg = package_json_read(folder);
    auto has = [&](char const* key) {
        auto v = member(pkg, key);
        return v.is_object() && !v.empty();
    };
    if (!has("dependencies") && !has("devDependencies"))
        return false;
    // With the error code a failed lookup counts as no folder instead of throwing. The folder's
    // contents are not looked at.
    std::error_code ec;
    return !fs::is_directory(folder / "node_modules", ec);
}

LocalUrl vorn_app_find_url(std::string_view address)
{
    auto sep = address.find("://");
    if (sep == std::string_view::npos)
        return {};
    auto scheme = ascii_lower(address.substr(0, sep));
    uint16_t port = 0;
    if (scheme == "http")
        port = 80;
    else if (scheme == "https")
        port = 443;
    else
        return {};
    auto rest = address.substr(sep + 3);
    // Cutting here keeps a colon in the path or query from being taken for the port's.
    auto authority = rest.substr(0, rest.find_first_of("#/?"));
    if (authority.empty())
        return {};
    std::string_view host, port_text;
    bool has_port = false;
    // An IPv6 address has colons of its own, so the port is looked for only after the bracket:
    // "[::1]:3000" gives "::1" and "3000".
    if (authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos)
            return {};
        host = authority.substr(1, close - 1);
        if (close + 1 < authority.size() && authority[close + 1] == ':') {
            has_port = true;
            port_text = authority.substr(close + 2);
        }
    } else {
        auto colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            has_port = true;
            port_text = authority.substr(colon + 1);
        }
    }
    auto lower_host = ascii_lower(host);
    if (lower_host != "localhost" && lower_host != "127.0.0.1" && lower_host != "::1")
        return {};
    if (!has_port)
        return { true, port };
    if (!port_text.empty() && port_text.front() == '+')
        port_text.remove_prefix(1);
    // A colon with nothing after it is refused, not given the scheme's port. Ten digits at most
    // keep the sum within 64 bits.
    if (port_text.empty() || port_text.size() > 10)
        return {};
    uint64_t value = 0;
    for (char c : port_text) {
        if (c < '0' || c > '9')
            return {};
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    // Must come before the cast, which would turn 65536 into 0.
    if (value < 1 || value > 65535)
        return {};
    return { true, static_cast<uint16_t>(value) };
}
