#pragma once

// The two shapes every MCP tool list is written in: a property and a tool with its input
// schema. Header-only, so the lean helper executable can use it without the core.

#include <nlohmann/json.hpp>

using McpJson = nlohmann::ordered_json;

inline McpJson mcp_prop(char const* type, char const* description = nullptr)
{
    McpJson p = McpJson::object();
    p["type"] = type;
    if (description)
        p["description"] = description;
    return p;
}

inline McpJson mcp_tool(char const* name, char const* description, McpJson properties, McpJson required = McpJson())
{
    McpJson schema = McpJson::object();
    schema["type"] = "object";
    if (!required.is_null())
        schema["required"] = std::move(required);
    schema["properties"] = std::move(properties);
    McpJson t = McpJson::object();
    t["name"] = name;
    t["description"] = description;
    t["inputSchema"] = std::move(schema);
    return t;
}
