/*
 * Turns phone requests that need the main window into events and waits for the replies. An action
 * checks and trims its arguments, then phone_window_ask files a slot under a fresh id, emits the
 * request and blocks on that slot. window_asks_answer, called with the same id, takes the slot out
 * of the table, fills it and wakes the waiter. The table and each slot have their own mutex, and
 * neither is held while the other is taken. A silent window costs the caller the whole time limit.
 */
#include "phone/action_window.h"

#include "base/applog.h"
#include "base/text.h"
#include "phone/action_helpers.h"
#include "phone/actions.h"
#include "phone/phone_text.h"

#include <atomic>
#include <condition_variable>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace {

// The one-shot place where the window's answer lands.
struct AskSlot {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Result<Json>> reply;
};

// The open requests by id. Slots are shared because a waiter may give up and return while an
// answer is still being written into its slot.
struct WindowAsks {
    std::mutex mutex;
    std::map<uint64_t, std::shared_ptr<AskSlot>> waiting;
};

WindowAsks& window_asks()
{
    static WindowAsks asks;
    return asks;
}

// Atomic, so requests started at the same moment on different threads get different ids.
std::atomic<uint64_t> g_next_ask_id { 1 };

Result<Json> ask(ActionContext const& ctx, std::string const& cmd, Json args)
{
    return phone_window_ask(ctx.events, cmd, std::move(args));
}

// An initializer list gives only const access to its members, so the values are copied into the
// object.
Json object_of(std::initializer_list<std::pair<char const*, Json>> members)
{
    Json o = Json::object();
    for (auto const& [k, v] : members)
        o[k] = v;
    return o;
}

// Blanks and '-' removed from the front, so a name can never read as an option.
std::string name_without_dashes(std::string const& name)
{
    // Only the front is touched: " --a-b" becomes "a-b", and a name made of nothing but blanks and
    // dashes becomes empty.
    size_t i = 0;
    while (i < name.size() && (name[i] == ' ' || name[i] == '-'))
        ++i;
    return name.substr(i);
}

}

Result<Json> phone_window_ask(EventEmitter const& events, std::string const& cmd, Json args,
    std::chrono::milliseconds limit)
{
    auto id = g_next_ask_id.fetch_add(1);
    auto slot = std::make_shared<AskSlot>();
    auto& asks = window_asks();
    {
        // Filed before the event goes out: an answer arriving sooner would find no entry and be
        // dropped, and this call would wait out its limit for nothing.
        std::lock_guard lock(asks.mutex);
        asks.waiting[id] = slot;
    }
    Json payload = Json::object();
    payload["id"] = id;
    payload["cmd"] = cmd;
    payload["args"] = std::move(args);
    events.emit("phone-do", payload);

    std::optional<Result<Json>> reply;
    {
        std::unique_lock lock(slot->mutex);
        // The predicate is also tested before sleeping, so an answer that came before this line is
        // not missed, and a spurious wake-up goes back to waiting.
        slot->cv.wait_for(lock, limit, [&] { return slot->reply.has_value(); });
        reply = std::move(slot->reply);
    }
    if (reply)
        return std::move(*reply);
    // Only the time-out removes the entry here; for an answered request window_asks_answer has
    // done so. If an answer takes the slot at the very moment of giving up, the erase finds
    // nothing and that late answer goes unread.
    std::lock_guard lock(asks.mutex);
    asks.waiting.erase(id);
    return Error(WINDOW_SILENT_SENTENCE);
}

void window_asks_answer(uint64_t id, bool ok, Json result)
{
    std::shared_ptr<AskSlot> slot;
    {
        auto& asks = window_asks();
        std::lock_guard lock(asks.mutex);
        // Finding and erasing under one lock lets only the first answer for an id through; a
        // second one finds no entry.
        auto it = asks.waiting.find(id);
        if (it == asks.waiting.end())
            return;
        slot = std::move(it->second);
        asks.waiting.erase(it);
    }
    // For a refusal, a text result becomes the error sentence; any other JSON value is replaced by
    // the general one.
    Result<Json> reply = ok ? Result<Json>(std::move(result))
                            : Result<Json>(Error(result.is_string() ? result.get<std::string>() : std::string("The computer could not do that.")));
    {
        std::lock_guard lock(slot->mutex);
        slot->reply.emplace(std::move(reply));
    }
    // Woken after the mutex is released, so the waiter can take it at once. The local shared_ptr
    // keeps the slot alive even if the waiter has already left.
    slot->cv.notify_all();
}

size_t window_asks_waiting()
{
    auto& asks = window_asks();
    std::lock_guard lock(asks.mutex);
    return asks.waiting.size();
}

Result<Json> action_templates(ActionContext const& ctx, Json const&)
{
    auto answer = TRY(ask(ctx, "templates", Json::object()));
    return phone_templates_filter(ctx.roots, answer);
}

Result<Json> action_start(ActionContext const& ctx, Json const& args)
{
    auto template_id = arg_text(args, "template");
    if (!template_id.empty()) {
        // The list is fetched anew, so a template deleted since the phone last saw it is refused.
        // This path asks the window twice and can therefore block for two limits, 50 seconds in
        // all.
        auto list = TRY(ask(ctx, "templates", Json::object()));
        auto const* found = template_find(list, template_id);
        if (!found)
            return Error("That template is not on the computer any more.");
        (void)TRY(template_folder_refusal(workspace_folder_check(ctx.roots, arg_text(*found, "folder"))));
        auto prompt = cut_chars(arg_text(args, "prompt"), 20000);
        app_log("INFO", "phone: a session is started from a phone, by a template");
        // Only the id and the prompt go on; a cwd, name, mode or model sent along with a template
        // is ignored.
        return ask(ctx, "start", object_of({ { "template", template_id }, { "prompt", prompt } }));
    }
    auto cwd = TRY(workspace_folder_check(ctx.roots, arg_text(args, "cwd")));
    auto mode = arg_text(args, "mode");
    // An empty mode is accepted and handed on as empty; anything else outside the list is refused
    // before the window is asked.
    if (mode != "" && mode != "plan" && mode != "auto" && mode != "default" && mode != "acceptEdits")
        return Error("That mode cannot be chosen from a phone.");
    auto model = arg_text(args, "model");
    if (model.size() > 40 || model.starts_with('-') || !is_model_name(model))
        return Error("That is not a model's name.");
    auto name = text_drop_controls(name_without_dashes(arg_text(args, "name")), 80);
    auto prompt = cut_chars(arg_text(args, "prompt"), 20000);
    app_log("INFO", "phone: a session is started from a phone");
    return ask(ctx, "start",
        object_of({ { "cwd", cwd }, { "name", name }, { "prompt", prompt }, { "mode", mode }, { "model", model } }));
}

Result<Json> action_resume(ActionContext const& ctx, Json const& args)
{
    auto session = arg_text(args, "session");
    if (session.empty() || !is_session_id(session))
        return Error(NOT_A_SESSION_SENTENCE);
    app_log("INFO", "phone: an earlier session is brought back from a phone");
    return ask(ctx, "resume", object_of({ { "session", session } }));
}

// Serves two requests with one body: the request's name is passed on as the window's command, and
// the session and the shown name travel with both.
Result<Json> action_rename_or_end(ActionContext const& ctx, std::string const& name, Json const& args)
{
    auto session = arg_text(args, "session");
    if (session.empty() || !is_session_id(session))
        return Error(NOT_A_SESSION_SENTENCE);
    // Trimmed last, because dropping control characters or cutting at 80 can leave blanks at the
    // ends.
    auto shown = unicode_trim(text_drop_controls(arg_text(args, "name"), 80));
    app_log("INFO", fmt::format("phone: a session is {} from a phone", name == "end" ? "ended" : "renamed"));
    return ask(ctx, name, object_of({ { "session", session }, { "name", shown } }));
}

Result<Json> action_activity(ActionContext const& ctx, Json const&)
{
    return ask(ctx, "activity", Json::object());
}

Result<Json> action_reminders(ActionContext const& ctx, Json const&)
{
    return ask(ctx, "reminders", Json::object());
}

Result<Json> action_remind(ActionContext const& ctx, Json const& args)
{
    auto action = arg_text(args, "action");
    auto id = arg_text(args, "id");
    auto text = phone_text_clean(arg_text(args, "text"));
    char const* word;
    // Adding needs a text and ticking needs a valid id, yet both fields are sent in either case.
    if (action == "add") {
        if (text.empty())
            return Error("Type what to remember.");
        word = "added";
    } else if (action == "done" || action == "undone") {
        if (!is_item_id(id))
            return Error("That is not a reminder.");
        word = "ticked";
    } else {
        return Error("A phone can add a reminder or tick one off.");
    }
    app_log("INFO", fmt::format("phone: a reminder is {} from a phone", word));
    return ask(ctx, "remind", object_of({ { "action", action }, { "id", id }, { "text", text } }));
}

Result<Json> action_vorn(ActionContext const& ctx, Json const& args)
{
    auto session = arg_text(args, "session");
    if (!is_item_id(session))
        return Error(NOT_A_SESSION_SENTENCE);
    return ask(ctx, "vorn", object_of({ { "session", session } }));
}

Result<Json> action_vorn_do(ActionContext const& ctx, Json const& args)
{
    auto session = arg_text(args, "session");
    if (!is_item_id(session))
        return Error(NOT_A_SESSION_SENTENCE);
    auto act = arg_text(args, "act");
    // Checked before the act is logged or sent, so an unknown one reaches neither the log nor the
    // window.
    if (!board_act_valid(split_at_colon(act)))
        return Error("That is not a button of the board.");
    auto words = phone_text_clean(arg_text(args, "words"));
    // Answers that yield nothing after cleaning become an empty object, so the button press itself
    // still goes through.
    auto answers = board_answers_clean(arg_value(args, "answers")).value_or(Json::object());
    app_log("INFO", fmt::format("phone: a board button ({}) was pressed from a phone", act));
    auto seen = text_keep_id_chars(arg_text(args, "seen"), 60);
    return ask(ctx, "vorn_do",
        object_of({ { "session", session }, { "act", act }, { "words", words }, { "answers", answers }, { "seen", seen } }));
}

Result<Json> action_vorn_new(ActionContext const& ctx, Json const& args)
{
    auto parent = arg_text(args, "parent");
    if (!folder_in_list(parent, ctx.roots))
        return Error("Choose one of the workspaces.");
    auto what = phone_text_clean(arg_text(args, "what"));
    auto name = unicode_trim(text_drop_controls(arg_text(args, "name"), 80));
    auto model = arg_text(args, "model");
    if (what.empty())
        return Error("Say in a sentence or two what you want to make.");
    // The name was trimmed above, so one of blanks only is refused here too.
    if (name.empty())
        return Error("Give it a name.");
    // Unlike the mode in action_start, an empty model is refused; the phone has to send "default"
    // or "auto" in so many letters.
    if (model != "auto" && model != "opus" && model != "haiku" && model != "sonnet" && model != "default")
        return Error("That is not one of the models.");
    app_log("INFO", "phone: a vorn-mode project is started from a phone");
    return ask(ctx, "vorn_new", object_of({ { "parent", parent }, { "name", name }, { "what", what }, { "model", model } }));
}
