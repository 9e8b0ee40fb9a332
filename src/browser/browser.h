#pragma once

// One browser tool call of a session, start to end: the person's Stop, the close, the
// session's browser started on first use, the file and site rules before and after the tool,
// the tool itself, and the idle end.
// Thread: any; a call blocks its thread (a tool bridge request's own) until it is over.

#include "base/json.h"

#include <memory>
#include <optional>
#include <string>

class BrowserHub;
class SessionBrowser;

struct ToolAnswer {
    bool ok { false };
    std::string text;
    std::optional<std::string> image; // base64 PNG
};

inline constexpr char const* NO_BROWSER_SENTENCE = "No browser was found on this computer (Edge, Chrome or Chromium). "
                                                   "Brambletide has asked the person whether to download one; try again after they say yes.";

ToolAnswer browser_tool_run(BrowserHub& hub, std::string const& session_id, std::string const& tool, Json const& args);

// The session's open browser, without ever waiting for its slot.
std::shared_ptr<SessionBrowser> browser_peek(BrowserHub& hub, std::string const& session_id);

// None when the browser may open the address; else the sentence for Claude.
std::optional<std::string> site_permission(BrowserHub& hub, std::string const& session_id, std::string const& address);

// Ends every browser not used for the hub's idle limit; `browser_idle_main` calls it every
// check period, forever.
void browser_idle_check(BrowserHub& hub);
[[noreturn]] void browser_idle_main(std::shared_ptr<BrowserHub> hub);

// The text argument `name`: a JSON string that is not empty once trimmed, trimmed.
std::optional<std::string> arg_text(Json const& args, char const* name);
