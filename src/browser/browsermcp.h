#pragma once

// The --browser mode: an MCP server on standard input and output for one Claude Code session,
// which hands each tool call to the running application's tool bridge.
// Lean: libc, libstdc++ and header-only JSON only.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

void browser_mcp_main();

// What tools/list answers: the eleven browser tools, then the other-model tools.
nlohmann::ordered_json browser_tool_list();

// The bridge's reply split into its head (UTF-8, invalid bytes replaced) and its body
// (de-chunked when the head says so).
struct BridgeReply {
    std::string head;
    std::string body;
};
BridgeReply bridge_reply_read(std::string_view received);
