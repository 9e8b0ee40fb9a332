#pragma once

// The tool bridge: the local HTTP endpoint through which each session's --browser helper
// hands over its tool calls. Only POST /call with a registered token gets through; each call
// runs on a thread of its own.
// Thread: "browser-server" accepts; one unnamed thread per call.

#include "base/json.h"
#include "base/result.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

class BrowserHub;
struct HttpHeader;
struct SetupContext;

inline constexpr size_t BRIDGE_BODY_LIMIT = 4 * 1024 * 1024;

// The first X-Brambletide-Browser header's value (name compared without letter case).
std::optional<std::string> bridge_token_header(std::vector<HttpHeader> const& headers);

// The reply object for one call's body (the browser tools run on the calling thread).
Json bridge_reply(BrowserHub& hub, std::string const& session_id, std::string const& body);

// The idle end's pace from BRAMBLETIDE_BROWSER_IDLE_MS ("check,limit" in milliseconds), which
// tests set to see the end without waiting a quarter of an hour; unset, the usual pace.
void browser_idle_pace_from_env(BrowserHub& hub);
// Setup: the idle end's thread, over the hub the session-browser step built.
Result<void> browser_idle_start(std::shared_ptr<BrowserHub> const& hub);
// Setup: the tool bridge server and its thread; sets AppState.bridge_port, at once or, when
// the port cannot be had, once a later try binds.
Result<void> setup_tool_bridge(SetupContext& ctx);
