/*
 * Binds the application's browser commands to the shared hub. Short commands answer by returning a
 * value, while those that may block hand their work to a worker thread and answer later through
 * the responder. Stopping and resuming a session are a pair: a stop marks the session in the hub
 * and ends its browser, and a resume lifts that mark. Both announce the change as a browser-state
 * event, and the states command rebuilds the same picture for a page that missed the events.
 */
#include "browser/cmd_browser.h"

#include "app/app.h"
#include "app/dispatcher.h"
#include "base/applog.h"
#include "base/runtime.h"
#include "browser/browser.h"
#include "browser/browserget.h"
#include "browser/hub.h"
#include "browser/launch.h"
#include "browser/page.h"

#include <algorithm>
#include <chrono>

namespace {

// The state of a session the person stopped (or let run again): closed, and whether the
// browser tools are held back until the person lets it run.
Json stopped_state(std::string const& id, bool stopped)
{
    Json p = Json::object();
    p["id"] = id;
    p["open"] = false;
    p["why"] = "Stopped";
    p["stopped"] = stopped;
    return p;
}

}

void bind_browser_commands(CommandRegistry& registry)
{
    registry.bind("browser_allow", [](Call const& call) -> Reply {
        // TRY leaves the handler with the error as its reply, so a missing argument changes
        // nothing in the hub.
        auto ask = TRY(call.need<uint64_t>("ask"));
        auto allow = TRY(call.need<bool>("allow"));
        auto hub = TRY(call.need_state<BrowserHub>());
        return Answer(Json(hub->question_answer(ask, allow)));
    });
    registry.bind("browser_ask_sites", [](Call const& call) -> Reply {
        auto on = TRY(call.need<bool>("on"));
        auto hub = TRY(call.need_state<BrowserHub>());
        hub->set_ask(on);
        app_log("INFO", std::string("browser: sites on the internet are ") + (on ? "asked about" : "opened without asking"));
        return Answer(Json());
    });
    registry.bind("browser_resume", [](Call const& call) -> Reply {
        auto id = TRY(call.need<std::string>("id"));
        auto hub = TRY(call.need_state<BrowserHub>());
        bool was = hub->stop_lift(id);
        // Only a real change is logged and announced. Resuming a session that wasn't stopped
        // answers false and emits nothing.
        if (was) {
            app_log("INFO", "browser: " + browser_short_id(id) + " may run again");
            hub->emitter().emit("browser-state", stopped_state(id, false));
        }
        return Answer(Json(was));
    });
    registry.bind("browser_states", [](Call const& call) -> Reply {
        auto hub = TRY(call.need_state<BrowserHub>());
        // A session both in a slot and marked stopped is listed twice, with the stopped entry
        // later. Ids whose browser is gone by the time of the look-up are left out.
        Json list = Json::array();
        for (auto const& id : hub->slot_ids())
            if (auto browser = browser_peek(*hub, id))
                list.push_back(browser_state_json(browser->page->snapshot(), id));
        // A page that starts again learns which sessions wait for the person's "Let it run".
        for (auto const& id : hub->stopped_ids())
            list.push_back(stopped_state(id, true));
        return Answer(list);
    });
    registry.bind_async("browser_stop", [](Call const& call, Responder respond) {
        // The inner function gives TRY something to return from, since the handler itself returns
        // nothing. An early error is answered once at the end; on success only the worker answers.
        auto reply = [&]() -> Result<void> {
            auto id = TRY(call.need<std::string>("id"));
            auto hub = TRY(call.need_state<BrowserHub>());
            // Marked before the work is queued, so the hold is already in place while the browser
            // is being ended.
            hub->stop_mark(id);
            Runtime::instance().spawn_blocking([hub, id, respond] {
                bool ended = browser_end_now(*hub, id, "Stopped");
                // Sent whether or not a browser was there to end, because the session is now held
                // back either way. The reply tells the two cases apart.
                hub->emitter().emit("browser-state", stopped_state(id, true));
                respond(Answer(Json(ended)));
            });
            return {};
        }();
        if (reply.is_error())
            respond(reply.release_error());
    });
    registry.bind_async("browser_offer", [](Call const&, Responder respond) {
        Runtime::instance().spawn_blocking([respond] {
            auto offer = cft_offer(cft_source());
            if (offer.is_error()) {
                respond(offer.release_error());
                return;
            }
            Json out = Json::object();
            out["version"] = offer.value().version;
            out["url"] = offer.value().url;
            // An unknown size is sent as null, so the page can tell it from a number.
            out["size"] = offer.value().size ? Json(*offer.value().size) : Json();
            respond(Answer(out));
        });
    });
    registry.bind_async("browser_get", [](Call const& call, Responder respond) {
        auto hub = call.need_state<BrowserHub>();
        if (hub.is_error()) {
            respond(hub.release_error());
            return;
        }
        // The worker takes over the hub pointer, as it may still be running after this handler has
        // returned.
        Runtime::instance().spawn_blocking([hub = hub.release_value(), respond] {
            auto got = browser_get(hub->data_dir(), hub->emitter(), cft_source());
            if (got.is_error())
                respond(got.release_error());
            else
                respond(Answer(Json(got.value())));
        });
    });
    registry.bind_async("browser_frame", [](Call const& call, Responder respond) {
        auto reply = [&]() -> Result<void> {
            auto id = TRY(call.need<std::string>("id"));
            auto have = TRY(call.need<uint32_t>("have"));
            // Each waiting request occupies a worker, so the wait is capped: 45000 becomes 30000,
            // while 0 asks only for what is there now.
            auto wait_ms = std::min<uint32_t>(TRY(call.need<uint32_t>("waitMs")), 30000);
            auto hub = TRY(call.need_state<BrowserHub>());
            auto slot = hub->frames_find(id);
            if (!slot) {
                // No frames for this session gives empty bytes, the same answer as a wait that
                // ends without a newer frame.
                respond(Answer(Bytes {}));
                return {};
            }
            // Fixed before the work is queued, so time spent waiting for a free worker counts
            // against the caller's wait.
            auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
            Runtime::instance().spawn_blocking([slot, have, deadline, respond] {
                auto frame = slot->wait_newer(have, deadline);
                respond(Answer(Bytes { frame ? frame_answer(*frame) : std::string() }));
            });
            return {};
        }();
        if (reply.is_error())
            respond(reply.release_error());
    });
}
