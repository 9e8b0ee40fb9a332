/*
 * Runs one browser tool for a session, from the first checks to the final answer. browser_tool_run
 * gets the session's browser from browser_ready, holds its tool lock while browser_tool works,
 * then judges where the page ended up. File addresses must lie inside the session's folder; other
 * sites go through site_permission, which may wait for a person. The slot's lock guards which
 * browser a session has, and the tool lock keeps that browser's tools one at a time. Separately,
 * browser_idle_main ends browsers left unused.
 */
#include "browser/browser.h"

#include "base/applog.h"
#include "base/text.h"
#include "browser/hub.h"
#include "browser/launch.h"
#include "browser/page.h"
#include "browser/site.h"
#include "browser/slots.h"
#include "browser/tools.h"

#include <fmt/format.h>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr char const* STOP_SENTENCE = "The person stopped this session's browser with Stop. Ask them before you open it again.";
constexpr char const* ENDED_SENTENCE = "The browser ended. The next browser tool starts a new one.";

ToolAnswer fail(std::string text)
{
    return { false, std::move(text), std::nullopt };
}

// Looks at where the page is, not at what was asked for, since a page can move by itself. A file
// outside the folder is replaced by a blank page and the refusal returned; none means the page may
// be used.
std::optional<std::string> session_file_guard(SessionBrowser& browser, std::optional<std::string> const& folder)
{
    auto url = browser.page->url();
    if (starts_with_file_scheme(url) && !file_url_inside(url, folder)) {
        (void)browser.page_call("Page.navigate", Json { { "url", "about:blank" } });
        page_wait_ready(browser);
        return std::string(FOLDER_ONLY_SENTENCE);
    }
    return std::nullopt;
}

void emit_done(BrowserHub& hub, std::string const& session_id, bool ok)
{
    Json done = Json::object();
    done["id"] = session_id;
    done["what"] = "";
    done["done"] = true;
    done["ok"] = ok;
    hub.emitter().emit("browser-act", done);
}

Json state_event(std::string const& session_id, bool open)
{
    Json p = Json::object();
    p["id"] = session_id;
    p["open"] = open;
    return p;
}

// Finds the session's usable browser or starts one; the slot's lock is held meanwhile.
std::variant<std::shared_ptr<SessionBrowser>, std::string> browser_ready(BrowserHub& hub, std::string const& session_id)
{
    auto slot = hub.slot_for(session_id);
    // Held through the whole launch, so two calls for one session cannot start two browsers: the
    // second waits and finds the first one's.
    std::lock_guard lock(slot->lock);
    if (slot->browser) {
        if (slot->browser->alive())
            return slot->browser;
        // Emptied before the shutdown, so if every launch below fails the slot holds no dead
        // browser.
        auto dead = std::exchange(slot->browser, nullptr);
        browser_shutdown(*dead);
    }
    auto candidates = browser_candidates(hub.data_dir());
    if (candidates.empty())
        return std::string(NO_BROWSER_SENTENCE);
    // Says open before anything runs. A later event settles it: the real page on success, or open
    // false with the error.
    auto starting = state_event(session_id, true);
    starting["starting"] = true;
    starting["url"] = "";
    starting["title"] = "";
    hub.emitter().emit("browser-state", starting);
    auto short_id = browser_short_id(session_id);
    app_log("INFO", fmt::format("browser start {} with {}", short_id, candidates.front().string()));
    auto frames = hub.frames_for(session_id);
    // Judges the addresses a page requests: none lets one through, a sentence refuses it. The hub
    // is captured by reference, so it must outlive every browser given this judge.
    NavigationJudge judge = [&hub, session_id](std::string const& url, RequestKind kind) -> std::optional<std::string> {
        // The folder is read at each request: it is the session's, whatever the page is.
        if (starts_with_file_scheme(url)) {
            if (file_url_inside(url, hub.session_folder(session_id)))
                return std::nullopt;
            return std::string(FOLDER_ONLY_SENTENCE);
        }
        // What a page loads into itself is never asked about (the page's own site was), but
        // the addresses that hand out keys stay closed to it too.
        if (kind == RequestKind::Resource) {
            auto site = address_site(url);
            if (site_kind(site) == SiteKind::Never)
                return site_never_sentence(*site);
            return std::nullopt;
        }
        return site_permission(hub, session_id, url);
    };
    std::string last_error;
    for (auto const& candidate : candidates) {
        // Each candidate gets two tries, with a pause after each failure, the last one included.
        // Two candidates that both fail cost four launches and two seconds of pauses, all under
        // the slot's lock. Only the last error reaches the caller; each one is in the log.
        for (int attempt = 1; attempt <= 2; ++attempt) {
            auto launched = browser_launch(session_id, candidate, hub.data_dir(), hub.emitter(), frames, judge);
            if (!launched.is_error()) {
                if (attempt == 2)
                    app_log("INFO", fmt::format("browser start {}: it came up at the second try", short_id));
                slot->browser = launched.value();
                hub.emitter().emit("browser-state", browser_state_json(slot->browser->page->snapshot(), session_id));
                return slot->browser;
            }
            last_error = launched.error().sentence();
            app_log("WARN", fmt::format("browser start {} try {} with {}: {}", short_id, attempt, display_form(candidate.filename().string()), last_error));
            std::this_thread::sleep_for(500ms);
        }
    }
    app_log("WARN", fmt::format("browser start {} failed: {}", short_id, last_error));
    auto failed = state_event(session_id, false);
    failed["error"] = last_error;
    hub.emitter().emit("browser-state", failed);
    return "The browser could not start: " + last_error;
}

}

// A missing key, a value that is not a string and a string of blanks all give none, so callers
// need one test only.
std::optional<std::string> arg_text(Json const& args, char const* name)
{
    if (!args.is_object())
        return std::nullopt;
    auto it = args.find(name);
    if (it == args.end() || !it->is_string())
        return std::nullopt;
    auto text = trim(it->get<std::string>());
    if (text.empty())
        return std::nullopt;
    return text;
}

// None means the address may be visited; a sentence is the refusal to pass on. When a person must
// be asked, the calling thread blocks until the answer or until hub.question_wait runs out.
std::optional<std::string> site_permission(BrowserHub& hub, std::string const& session_id, std::string const& address)
{
    auto site = address_site(address);
    switch (site_kind(site)) {
    case SiteKind::Never:
        return site_never_sentence(*site);
    case SiteKind::Local:
        return std::nullopt;
    case SiteKind::Internet:
        break;
    }
    // No question is put when asking is off or this session already has leave for the site.
    if (!hub.ask() || hub.site_allowed(session_id, *site))
        return std::nullopt;
    auto [number, question] = hub.question_open();
    Json ask = Json::object();
    ask["id"] = session_id;
    ask["site"] = *site;
    ask["ask"] = number;
    hub.emitter().emit("browser-ask", ask);
    auto answer = question->wait(hub.question_wait);
    hub.question_close(number);
    // Sent whatever the outcome, with the same "ask" number, so a listener that shows the question
    // can take it away.
    ask["gone"] = true;
    hub.emitter().emit("browser-ask", ask);
    if (answer && *answer) {
        app_log("INFO", fmt::format("browser {}: a site was allowed", browser_short_id(session_id)));
        // Remembered for the session, so the site's next request passes without a question. A
        // refusal is not recorded here.
        hub.site_allow(session_id, *site);
        return std::nullopt;
    }
    if (answer)
        return site_refused_sentence(*site);
    // No answer in time also refuses, but with its own sentence, so it is not taken for a person's
    // no.
    return site_unanswered_sentence(*site);
}

ToolAnswer browser_tool_run(BrowserHub& hub, std::string const& session_id, std::string const& tool, Json const& args)
{
    if (hub.stopped(session_id))
        return fail(STOP_SENTENCE);
    // Handled before browser_ready, which would otherwise start a browser only to close it.
    if (tool == "browser_close") {
        bool closed = browser_end_now(hub, session_id, "Claude closed it");
        return { true, closed ? "Closed." : "There was no browser open.", std::nullopt };
    }
    auto folder = hub.session_folder(session_id);
    std::optional<std::string> url_arg;
    if (args.is_object() && args.contains("url") && args["url"].is_string())
        url_arg = args["url"].get<std::string>();
    // Tested on the argument alone, so a refused file address never costs a browser start.
    if (tool == "browser_open" && file_address_outside(url_arg, folder))
        return fail(FOLDER_ONLY_SENTENCE);

    auto ready = browser_ready(hub, session_id);
    if (auto* sentence = std::get_if<std::string>(&ready))
        return fail(*sentence);
    auto browser = std::get<std::shared_ptr<SessionBrowser>>(ready);

    std::lock_guard tool_lock(browser->tool_lock);
    // Touched after the wait for the lock, so idle time counts from when this tool begins, not
    // from when it was queued.
    browser->touch();
    if (auto guard = session_file_guard(*browser, folder))
        return fail(*guard);
    if (tool == "browser_open") {
        // Asked before the tool navigates. An address that normalize_open_url gives nothing for is
        // not judged here and goes on to the tool.
        if (auto address = normalize_open_url(url_arg))
            if (auto refusal = site_permission(hub, session_id, *address))
                return fail(*refusal);
    }
    (void)browser->page->take_refusal();
    // Any refusal left from earlier was taken off just above, so one found after this call arose
    // while the tool ran.
    auto result = browser_tool(*browser, hub, session_id, folder, tool, args);
    // A browser that ended during the tool (a message too large for the link ends it too)
    // never answers as if the tool had done its work: what the tool saw may be stale.
    if (!browser->alive()) {
        emit_done(hub, session_id, false);
        (void)browser_end_now(hub, session_id, "it ended");
        // Asks the hub again, because a Stop pressed during the tool must be told apart from a
        // browser that ended by itself.
        return fail(hub.stopped(session_id) ? STOP_SENTENCE : ENDED_SENTENCE);
    }
    // A click or script may have led to a file outside the folder; replacing the result also drops
    // whatever the tool read there.
    if (auto guard = session_file_guard(*browser, folder))
        result = fail(*guard);
    // A navigation the site rules refused on its way (a click, a script, a redirect) answers
    // with the refusal; otherwise the page where the tool left off is judged.
    std::optional<std::string> refusal = browser->page->take_refusal();
    if (!refusal)
        refusal = site_permission(hub, session_id, browser->page->url());
    if (refusal) {
        (void)browser->page_call("Page.navigate", Json { { "url", "about:blank" } });
        page_wait_ready(*browser);
        // Written down as well as navigated to, so the page's record no longer names the refused
        // address.
        browser->page->set_location(std::string("about:blank"), std::string());
        result = fail(*refusal);
    }
    result.text += dialog_note(browser->page->dialogs_take());
    browser->touch();
    emit_done(hub, session_id, result.ok);
    // A failure may really come from a Stop or an ended browser, and then that sentence replaces
    // the tool's own. A success is returned without this second look.
    if (!result.ok) {
        if (hub.stopped(session_id))
            return fail(STOP_SENTENCE);
        if (!browser->alive()) {
            (void)browser_end_now(hub, session_id, "it ended");
            return fail(ENDED_SENTENCE);
        }
    }
    return result;
}

std::shared_ptr<SessionBrowser> browser_peek(BrowserHub& hub, std::string const& session_id)
{
    auto slot = hub.slot_find(session_id);
    // Only tries the lock, since a launch can hold it for seconds. Null can therefore mean no
    // slot, a busy slot or an empty one; the copied pointer keeps the browser alive after the
    // unlock.
    if (!slot || !slot->lock.try_lock())
        return nullptr;
    auto browser = slot->browser;
    slot->lock.unlock();
    return browser;
}

void browser_idle_check(BrowserHub& hub)
{
    for (auto const& id : hub.slot_ids()) {
        auto browser = browser_peek(hub, id);
        if (!browser)
            continue;
        auto now = std::chrono::steady_clock::now();
        auto last = browser->last_use();
        // `last` is read after `now`, so a tool that touches the browser in between can make it
        // the later one; that counts as no idle time.
        auto idle = last > now ? std::chrono::steady_clock::duration::zero() : now - last;
        if (idle > hub.idle_limit)
            (void)browser_end_now(hub, id, "not used for 15 minutes");
    }
}

void browser_idle_main(std::shared_ptr<BrowserHub> hub)
{
    // Never returns, so the shared pointer keeps the hub for as long as the thread runs. The pace
    // is read anew on each round.
    for (;;) {
        std::this_thread::sleep_for(hub->idle_check);
        browser_idle_check(*hub);
    }
}
