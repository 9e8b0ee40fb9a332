/*
 * Builds the descriptions of the five tools as a JSON array, each from a name, a text for the
 * calling model, its properties and the names of the required ones. It only describes: the limits
 * and defaults it mentions are plain text here, so a change to them must be matched where the
 * calls are carried out.
 */
#include "models/worker_tool_list.h"

#include "base/mcp_schema.h"

McpJson worker_tool_list()
{
    // Shared by model_ask and worker_start, so both explain the choice of a model in the same
    // words. It is in neither list of required names, as leaving it out picks the first model.
    McpJson model = mcp_prop("string", "entry/model as model_list names it; the first one when left out");
    McpJson tools = McpJson::array();
    tools.push_back(mcp_tool("model_list",
        "The other models (not Claude) the person allows this session to hand work to: a model on this computer or elsewhere, what each is good for, and where what you send it goes. Use them for bulk reading, summaries, first drafts and second opinions, to save the person's Claude usage; not for what needs your own judgement. Only works when the person switched it on for this session.",
        McpJson::object()));
    // McpJson keeps members in the order they are added, so the order of these assignments is the
    // order in which the properties are listed.
    McpJson ask = McpJson::object();
    ask["model"] = model;
    ask["question"] = mcp_prop("string", "The question, self-contained: the other model sees nothing of this conversation");
    // Put together by hand because an array property also needs `items`, which gives the type of
    // its elements.
    McpJson files = McpJson::object();
    files["type"] = "array";
    files["items"] = { { "type", "string" } };
    files["description"] = "Paths of files in this session's folder to attach (text, at most 10, 200 KB each)";
    ask["files"] = files;
    ask["system"] = mcp_prop("string", "Optional instructions for how to answer");
    ask["max_tokens"] = mcp_prop("integer", "Longest answer, default 2000, at most 8000");
    // Only `question` is required; the other four may be left out.
    tools.push_back(mcp_tool("model_ask",
        "Ask another model one question and get its answer (no tools on its side). Files of this session's folder can be attached; Brambletide reads them. Its answer can be wrong: check what matters. Never send secrets (keys, passwords, .env files). Smaller local models answer slower and less well than you: give them a narrow, self-contained question.",
        ask, McpJson::array({ "question" })));
    McpJson start = McpJson::object();
    start["model"] = model;
    start["task"] = mcp_prop("string", "What to do and what to report, self-contained");
    start["max_minutes"] = mcp_prop("integer", "Stop it after this many minutes, default 15, at most 30");
    tools.push_back(mcp_tool("worker_start",
        "Start a worker: Claude Code itself running on another model in this session's folder, by itself, able to READ files (Read, Glob, Grep) but not to edit them or run commands. It reports back when done. Answers at once with the worker's id; then call worker_result. Good for: finding where something is done across many files, reviewing a part of the code, collecting facts. Give it a self-contained task: it sees nothing of this conversation.",
        start, McpJson::array({ "task" })));
    // The id is the one that worker_start answered with, and worker_stop takes the same one.
    McpJson result = McpJson::object();
    result["id"] = mcp_prop("string");
    result["wait_seconds"] = mcp_prop("integer");
    tools.push_back(mcp_tool("worker_result",
        "A worker's state and, when it is done, its report. Waits up to wait_seconds (default 60, at most 90) for it to finish. Call again while it is still running.",
        result, McpJson::array({ "id" })));
    McpJson stop = McpJson::object();
    stop["id"] = mcp_prop("string");
    tools.push_back(mcp_tool("worker_stop", "Stop a worker that is still running.", stop, McpJson::array({ "id" })));
    return tools;
}
