#include "claude/sessionfiles.h"

#include "base/files.h"
#include "base/text.h"
#include "claude/globalhooks.h"

#include <cctype>

namespace fs = std::filesystem;

std::optional<std::string> photos_read_rule(fs::path const& folder)
{
    auto text = replace_all(display_form(folder.string()), "\\", "/");
    if (text.starts_with("//?/"))
        text.erase(0, 4);
    while (!text.empty() && text.back() == '/')
        text.pop_back();
    if (text.find_first_of("()?[]{}*") != std::string::npos)
        return std::nullopt;
    if (text.size() >= 3 && text[1] == ':' && std::isalpha(static_cast<unsigned char>(text[0])) && static_cast<unsigned char>(text[0]) < 0x80) {
        text = "/" + std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])))) + text.substr(2);
    } else if (!text.starts_with("/") || text.starts_with("//")) {
        return std::nullopt;
    }
    return "Read(/" + text + "/**)";
}

Json session_permissions(std::optional<std::string> const& photo_rule)
{
    Json allow = Json::array();
    if (photo_rule)
        allow.push_back(*photo_rule);
    allow.push_back("mcp__brambletide");
    return Json {
        { "allow", allow },
        { "deny",
            { "mcp__claude-in-chrome", "mcp__playwright", "mcp__plugin_playwright_playwright", "mcp__puppeteer",
                "mcp__chrome-devtools", "mcp__plugin_chrome-devtools-mcp_chrome-devtools", "mcp__browsermcp",
                "mcp__browserbase" } },
    };
}

namespace {

// The HTTP hook that posts permission requests to the answer server.
Json answer_hook(std::string const& answer_address)
{
    return Json {
        { "type", "http" },
        { "url", answer_address },
        { "timeout", 600 },
        { "headers", { { "X-Brambletide-Tab", "$BRAMBLETIDE_TAB" } } },
        { "allowedEnvVars", { "BRAMBLETIDE_TAB" } },
    };
}

}

Json session_hooks_value(std::string const& command, std::optional<std::string> const& answer_address,
    std::optional<std::string> const& photo_rule)
{
    Json hooks = Json::object();
    for (auto const& kind : HOOK_EVENTS) {
        auto group = hook_group(command, kind.matcher);
        if (answer_address && std::string_view(kind.name) == "PermissionRequest")
            group["hooks"].push_back(answer_hook(*answer_address));
        hooks[kind.name] = Json::array({ group });
    }
    Json value = Json::object();
    value["hooks"] = std::move(hooks);
    value["permissions"] = session_permissions(photo_rule);
    return value;
}

Result<fs::path> session_files_write(fs::path const& data_dir, std::string const& command,
    std::optional<std::string> const& answer_address, std::optional<std::string> const& photo_rule)
{
    TRY(make_dirs(data_dir));
    auto hooks_path = data_dir / "session-hooks.json";
    // The answer address carries the answer server's token: an owner-only file, created
    // fresh and renamed over the old one.
    auto written = write_private_file_atomic(hooks_path, json_pretty(session_hooks_value(command, answer_address, photo_rule)));
    if (written.is_error())
        return Error("write " + hooks_path.string() + ": " + written.error().sentence());
    auto plain_path = data_dir / "session-plain.json";
    Json plain = Json::object();
    // A console gets this file when the global hooks are installed: the global hooks bring
    // its events, but the permission requests must still reach the answer server, or a
    // phone or the board could never answer them.
    if (answer_address) {
        Json hooks = Json::object();
        hooks["PermissionRequest"] = Json::array({ Json { { "hooks", Json::array({ answer_hook(*answer_address) }) }, { "matcher", "*" } } });
        plain["hooks"] = std::move(hooks);
    }
    plain["permissions"] = session_permissions(photo_rule);
    // With the answer address inside, the file carries the token too: owner only.
    written = answer_address ? write_private_file_atomic(plain_path, json_pretty(plain)) : write_file_atomic(plain_path, json_pretty(plain));
    if (written.is_error())
        return Error("write " + plain_path.string() + ": " + written.error().sentence());
    return hooks_path;
}
