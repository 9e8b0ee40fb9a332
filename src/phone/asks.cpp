/*
 * Keeps the pending asks, turns hook input into the object that phones and the board show, and
 * turns an answer into the hook's reply. `build` stores an ask with its one-shot reply; `answer`,
 * `remove` and `hook_event` each take it out of the map under the lock, so just one of them gets
 * it. The reply is fired after the lock is let go, because waking a request can lead back into
 * `remove`, which locks the same mutex. What `ask_shown` marks as cut also limits what `answer`
 * accepts.
 */
#include "phone/asks.h"

#include "base/text.h"
#include "docs/markdown.h"
#include "phone/phone_text.h"

#include <algorithm>

namespace {

// Gives the empty text for a non-object, a missing key or a value that is not a string, so callers
// can pass unchecked JSON.
std::string input_text(Json const& object, char const* key)
{
    if (!object.is_object())
        return {};
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Counts code points, not bytes: "é" takes two bytes in UTF-8 and counts as one. The limits
// compared with it use the same unit as `cut_text`.
size_t char_count(std::string_view text)
{
    return code_points(text).size();
}

// The offered rule: the first suggestion, when it is an "addRules" of "allow".
std::optional<Json> allow_suggestion(Json const& input)
{
    if (!input.is_object())
        return std::nullopt;
    auto it = input.find("permission_suggestions");
    if (it == input.end() || !it->is_array() || it->empty())
        return std::nullopt;
    // Later suggestions are not looked at: when the first is of another type, no rule is offered
    // even if the second would fit.
    auto const& first = (*it)[0];
    if (!first.is_object())
        return std::nullopt;
    if (input_text(first, "behavior") != "allow" || input_text(first, "type") != "addRules")
        return std::nullopt;
    return first;
}

std::string destination_text(Json const& rule)
{
    auto where = input_text(rule, "destination");
    if (where == "session")
        return "for this session only";
    if (where == "userSettings")
        return "kept in your own settings, for every project";
    if (where == "localSettings")
        return "kept in this project's local settings";
    if (where == "projectSettings")
        return "kept in this project's settings";
    return "kept in Claude's settings";
}

// A rule for "Bash" with content "npm test" reads "Bash(npm test)"; several are joined with
// commas. None is returned when no entry yields any text.
std::optional<std::string> rule_texts(Json const& rule)
{
    auto it = rule.find("rules");
    if (it == rule.end() || !it->is_array())
        return std::nullopt;
    std::string joined;
    for (auto const& r : *it) {
        if (!r.is_object())
            continue;
        auto name = input_text(r, "toolName");
        auto content = input_text(r, "ruleContent");
        auto text = content.empty() ? name : name + "(" + content + ")";
        if (text.empty())
            continue;
        joined += (joined.empty() ? "" : ", ") + text;
    }
    if (joined.empty())
        return std::nullopt;
    // The destination is added after the cut, so it stays readable however long the list of rules
    // is.
    return cut_text(joined, 600) + ", " + destination_text(rule);
}

// Builds the file name followed by one "- old / + new" block per edit. `cut` is set when a text is
// shortened and is otherwise left as the caller had it.
std::string edit_text(Json const& tool_input, bool& cut)
{
    std::string file = input_text(tool_input, "file_path");
    if (file.empty())
        file = input_text(tool_input, "notebook_path");
    std::vector<std::pair<std::string, std::string>> edits;
    auto it = tool_input.is_object() ? tool_input.find("edits") : tool_input.end();
    // An `edits` array takes precedence; without one, the input itself is read as a single edit,
    // with `new_source` preferred to `new_string`.
    if (tool_input.is_object() && it != tool_input.end() && it->is_array()) {
        for (auto const& e : *it)
            edits.emplace_back(input_text(e, "old_string"), input_text(e, "new_string"));
    } else {
        auto fresh = tool_input.is_object() && tool_input.contains("new_source") && tool_input["new_source"].is_string()
            ? input_text(tool_input, "new_source")
            : input_text(tool_input, "new_string");
        edits.emplace_back(input_text(tool_input, "old_string"), fresh);
    }
    // Old texts and new texts each have 10000 characters in total, split evenly: 4 edits get 2500
    // per side. The `max` keeps an empty array from dividing by zero, and with more than 10000
    // edits the share is 0, so any text at all counts as cut.
    size_t share = edits.size() > 10000 ? 0 : 10000 / std::max<size_t>(1, edits.size());
    std::string text = file;
    for (auto const& [old_text, new_text] : edits) {
        if (old_text.empty() && new_text.empty())
            continue;
        if (char_count(old_text) > share || char_count(new_text) > share)
            cut = true;
        text += "\n\n- " + cut_text(old_text, share) + "\n+ " + cut_text(new_text, share);
    }
    return text;
}

// Control characters dropped (a line feed stays), at most 2000 characters kept, trimmed.
std::string refusal_words(std::string const& message)
{
    std::vector<uint32_t> kept;
    for (auto cp : code_points(message)) {
        // Tabs and carriage returns fall in the dropped range too. Dropped characters do not count
        // towards the 2000, but spaces trimmed at the end do.
        if (cp != '\n' && (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)))
            continue;
        kept.push_back(cp);
        if (kept.size() == 2000)
            break;
    }
    return unicode_trim(from_code_points(kept));
}

}

// Works on code points so that a multi-byte character is never split. The mark comes on top of the
// limit: "abcdef" cut to 3 gives "abc…", four characters.
std::string cut_text(std::string_view text, size_t n)
{
    auto cps = code_points(text);
    if (cps.size() <= n)
        return std::string(text);
    cps.resize(n);
    return from_code_points(cps) + "\u2026";
}

Json permission_reply(Json const& extra)
{
    Json decision = Json::object();
    decision["behavior"] = "allow";
    // Copied after `behavior` is set, so a key of that name in `extra` would replace "allow". An
    // empty or non-object `extra` gives a plain allow.
    if (extra.is_object())
        for (auto it = extra.begin(); it != extra.end(); ++it)
            decision[it.key()] = it.value();
    Json out = Json::object();
    out["hookEventName"] = "PermissionRequest";
    out["decision"] = std::move(decision);
    Json reply = Json::object();
    reply["hookSpecificOutput"] = std::move(out);
    return reply;
}

// The tool picks the title, the kind and the field that is shown, and each kind has its own size
// limit. A text of exactly the limit is not cut; one character more sets `cut`, and `answer` then
// refuses to allow the ask.
Json ask_shown(uint64_t id, std::string const& session, Json const& input)
{
    auto tool = input_text(input, "tool_name");
    // An empty name stays empty; just a missing or non-string one becomes "a tool".
    bool had_name = input.is_object() && input.contains("tool_name") && input["tool_name"].is_string();
    if (!had_name)
        tool = "a tool";
    Json tool_input = input.is_object() && input.contains("tool_input") ? input["tool_input"] : Json(nullptr);
    Json shown = Json::object();
    shown["id"] = id;
    shown["session"] = session;
    shown["tool"] = tool;
    shown["kind"] = "permission";
    bool cut = false;
    if (tool == "Bash" || tool == "PowerShell") {
        auto command = input_text(tool_input, "command");
        shown["title"] = "Claude wants to run";
        shown["detail"] = cut_text(command, 20000);
        cut = char_count(command) > 20000;
    } else if (tool == "Write") {
        auto content = input_text(tool_input, "content");
        shown["title"] = "Claude wants to write";
        shown["detail"] = input_text(tool_input, "file_path") + "\n\n" + cut_text(content, 20000);
        cut = char_count(content) > 20000;
    } else if (tool == "Edit" || tool == "MultiEdit" || tool == "NotebookEdit") {
        shown["title"] = "Claude wants to edit";
        shown["detail"] = edit_text(tool_input, cut);
    } else if (tool == "ExitPlanMode") {
        auto plan = input_text(tool_input, "plan");
        shown["kind"] = "plan";
        shown["title"] = "Claude has a plan for you to review";
        // The Markdown is cut before it is converted, so the cut cannot fall inside an HTML tag.
        shown["html"] = markdown_to_html(cut_text(plan, 40000));
        cut = char_count(plan) > 40000;
    } else if (tool == "AskUserQuestion") {
        Json questions = tool_input.is_object() && tool_input.contains("questions") ? tool_input["questions"] : Json(nullptr);
        shown["kind"] = "question";
        shown["title"] = "Claude asks";
        // This limit is in bytes of compact JSON, not characters. Questions over it are left out
        // altogether, since half a JSON value could not be shown.
        cut = json_compact(questions).size() > 20000;
        if (!cut)
            shown["questions"] = questions;
    } else {
        auto text = json_pretty(tool_input);
        shown["title"] = "Claude wants to use " + cut_text(tool, 80);
        shown["detail"] = cut_text(text, 10000);
        cut = char_count(text) > 10000;
    }
    if (cut)
        shown["cut"] = true;
    auto rule = allow_suggestion(input);
    // A cut ask still carries the `rule` text, but `always` is false, matching the refusal in
    // `answer`.
    shown["always"] = !cut && rule.has_value();
    if (rule)
        if (auto texts = rule_texts(*rule))
            shown["rule"] = *texts;
    return shown;
}

// Events that end a turn or session, or bring a new prompt, end all asks of that session. A
// finished tool ends just the ask with its own id; an empty id matches nothing, else an event
// without an id would end each ask that was stored without one.
bool hook_ends_asks(std::string const& ask_session, std::string const& ask_tool_use_id, std::string const& session,
    std::string const& event, std::string const& tool_use_id)
{
    if (ask_session != session)
        return false;
    if (event == "Stop" || event == "StopFailure" || event == "SessionEnd" || event == "UserPromptSubmit")
        return true;
    if (event == "PostToolUse" || event == "PostToolUseFailure")
        return !tool_use_id.empty() && tool_use_id == ask_tool_use_id;
    return false;
}

// The reply is owned from the call on: returning none destroys it unsent, which wakes the request
// with no value.
std::optional<uint64_t> AskStore::build(std::string const& session, Json const& input, AskReply reply)
{
    {
        std::lock_guard lock(m_pending_mutex);
        if (m_pending.size() >= PENDING_LIMIT)
            return std::nullopt; // the reply goes unsent as it leaves
    }
    // The first id is 1, which leaves 0 free to mean "no ask" in the code that waits.
    uint64_t id = m_next_id.fetch_add(1) + 1;
    std::string tool_use_id;
    {
        auto name = input_text(input, "tool_name");
        std::lock_guard lock(m_tools_mutex);
        auto it = m_tools.find(session);
        // The hook input is tied to the last tool the session announced, and just when the names
        // agree. Otherwise the id stays empty and the ask can be ended by session-wide events but
        // not by a finished tool.
        if (it != m_tools.end() && it->second.tool_name == name)
            tool_use_id = it->second.tool_use_id;
    }
    PendingAsk ask;
    ask.id = id;
    ask.session = session;
    ask.tool_use_id = tool_use_id;
    // The shown object is made with no lock held, so converting a long plan does not hold up other
    // users of the store.
    ask.shown = ask_shown(id, session, input);
    ask.input = input;
    ask.reply = std::move(reply);
    std::lock_guard lock(m_pending_mutex);
    m_pending.emplace(id, std::move(ask));
    return id;
}

bool AskStore::remove(uint64_t id)
{
    std::optional<PendingAsk> taken;
    {
        std::lock_guard lock(m_pending_mutex);
        auto it = m_pending.find(id);
        if (it == m_pending.end())
            return false;
        taken.emplace(std::move(it->second));
        m_pending.erase(it);
    }
    taken.reset(); // wakes the request outside the lock
    return true;
}

Json AskStore::list_json()
{
    Json list = Json::array();
    std::lock_guard lock(m_pending_mutex);
    for (auto const& [id, ask] : m_pending) // a map keeps its ids in ascending order
        list.push_back(ask.shown);
    return list;
}

// A refusal returns before the ask is taken out, so it stays pending and can still be answered
// another way. Once taken out it is gone for everyone else, and its request is woken whatever
// `how` says.
Result<std::string> AskStore::answer(uint64_t id, Json const& answer)
{
    auto how = input_text(answer, "how");
    std::optional<PendingAsk> taken;
    {
        std::lock_guard lock(m_pending_mutex);
        auto it = m_pending.find(id);
        if (it == m_pending.end())
            return Error("This was answered already, on the computer or by another phone.");
        auto const& shown = it->second.shown;
        bool cut = shown.contains("cut") && shown["cut"] == true;
        // Just the allowing answers are refused for a cut ask: nobody may allow what they could
        // not read in full, while "deny" still goes through.
        if ((how == "allow" || how == "always" || how == "pick") && cut)
            return Error("This is too long to show on a phone, so it cannot be allowed from here. Allow it in the console, or say no.");
        if (how == "always" && !(shown.contains("always") && shown["always"] == true))
            return Error("Claude offered no rule to keep for this one. Allow it once, or say no.");
        taken.emplace(std::move(it->second));
        m_pending.erase(it);
    }
    // The empty object means no decision. It stays that way for an unknown `how`, and for a "pick"
    // whose `answers` is not an object or whose tool is not "AskUserQuestion".
    Json reply = Json::object();
    if (how == "always") {
        // The rule is read again from the stored hook input, not from the answer, so a phone
        // cannot supply a rule of its own.
        if (auto rule = allow_suggestion(taken->input))
            reply = permission_reply(Json { { "updatedPermissions", Json::array({ *rule }) } });
        else
            reply = permission_reply(Json::object());
    } else if (how == "allow") {
        reply = permission_reply(Json::object());
    } else if (how == "pick") {
        auto answers = answer.is_object() && answer.contains("answers") ? answer["answers"] : Json(nullptr);
        if (answers.is_object() && input_text(taken->input, "tool_name") == "AskUserQuestion") {
            Json tool_input = taken->input.contains("tool_input") ? taken->input["tool_input"] : Json(nullptr);
            Json questions = tool_input.is_object() && tool_input.contains("questions") ? tool_input["questions"] : Json(nullptr);
            Json updated = Json::object();
            // The questions come from the stored input and just the answers from the caller.
            updated["questions"] = questions;
            updated["answers"] = answers;
            reply = permission_reply(Json { { "updatedInput", updated } });
        }
    } else if (how == "deny") {
        auto words = refusal_words(input_text(answer, "message"));
        std::string where = input_text(answer, "from") == "board" ? "on the board" : "from the phone";
        auto message = words.empty() ? "Refused " + where + "." : "Refused " + where + ": " + words;
        Json decision = Json::object();
        decision["behavior"] = "deny";
        decision["message"] = message;
        Json out = Json::object();
        out["hookEventName"] = "PermissionRequest";
        out["decision"] = decision;
        reply = Json::object();
        reply["hookSpecificOutput"] = out;
    }
    auto session = taken->session;
    taken->reply.send(std::move(reply));
    return session;
}

// "PreToolUse" records the session's current tool, replacing the one before, and ends nothing.
// Other events are matched against each pending ask, and the matching ones are collected first and
// answered after the lock is released.
bool AskStore::hook_event(std::string const& session, std::string const& event, std::string const& tool_name,
    std::string const& tool_use_id)
{
    if (event == "PreToolUse") {
        if (!tool_use_id.empty()) {
            std::lock_guard lock(m_tools_mutex);
            m_tools[session] = CurrentTool { tool_name, tool_use_id };
        }
        return false;
    }
    std::vector<PendingAsk> ended;
    {
        std::lock_guard lock(m_pending_mutex);
        for (auto it = m_pending.begin(); it != m_pending.end();) {
            if (hook_ends_asks(it->second.session, it->second.tool_use_id, session, event, tool_use_id)) {
                ended.push_back(std::move(it->second));
                it = m_pending.erase(it);
            } else {
                ++it;
            }
        }
        if (event == "Stop" || event == "StopFailure" || event == "SessionEnd") {
            // The tools lock is taken inside the pending lock here; code that needs both must keep
            // this order, or two threads could block each other. "UserPromptSubmit" ends asks too
            // but keeps the current tool.
            std::lock_guard tools(m_tools_mutex);
            m_tools.erase(session);
        }
    }
    for (auto& ask : ended)
        ask.reply.send(Json::object());
    return !ended.empty();
}

// Replaces the whole set; an empty one means no session is watched.
void AskStore::watch_set(std::set<std::string> sessions)
{
    std::lock_guard lock(m_watched_mutex);
    m_watched = std::move(sessions);
}

bool AskStore::watched(std::string const& session)
{
    std::lock_guard lock(m_watched_mutex);
    return m_watched.contains(session);
}

void AskStore::watcher_set(std::function<void()> watcher)
{
    std::lock_guard lock(m_watcher_mutex);
    m_watcher = watcher ? std::make_shared<std::function<void()>>(std::move(watcher)) : nullptr;
}

// The shared pointer keeps the function alive while it runs outside the lock, so it may call
// `watcher_set` itself. A watcher replaced at that moment can still run once more.
void AskStore::call_watcher()
{
    std::shared_ptr<std::function<void()>> watcher;
    {
        std::lock_guard lock(m_watcher_mutex);
        watcher = m_watcher;
    }
    if (watcher)
        (*watcher)();
}

std::optional<CurrentTool> AskStore::current_tool(std::string const& session)
{
    std::lock_guard lock(m_tools_mutex);
    auto it = m_tools.find(session);
    if (it == m_tools.end())
        return std::nullopt;
    return it->second;
}
