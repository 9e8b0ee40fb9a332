#pragma once

// The --browser mode: an MCP server on standard input and output for one Claude Code session.
// Lean: libc, libstdc++ and header-only JSON only.

void browser_mcp_main();
