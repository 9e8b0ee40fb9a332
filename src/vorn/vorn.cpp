/*
 * Keeps the list of created projects in a JSON file, holds the link to the pending asks and wires
 * both into the app at startup. Writing and looking up a project go through folder_text, so both
 * compare the same key. setup_vorn connects the asks before it provides the state, so whoever
 * fetches the state finds them in place.
 */
#include "vorn/vorn.h"

#include "app/app.h"
#include "app/setup_context.h"
#include "base/applog.h"
#include "base/files.h"
#include "claude/paths.h"
#include "claude/trust.h"
#include "vorn/boardasks.h"
#include "vorn/vornapp.h"

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace {

// Resolves links and dots so that two spellings of a folder give one key; the folder need not
// exist. If resolving fails, the path is used as given.
std::string folder_text(fs::path const& folder)
{
    std::error_code ec;
    auto canonical = fs::weakly_canonical(folder, ec);
    return slash_path((ec ? folder : canonical).string());
}

}

VornState::VornState(fs::path data_dir, fs::path claude_json, EventEmitter events)
    : m_data_dir(std::move(data_dir))
    , m_claude_json(std::move(claude_json))
    , m_events(std::move(events))
{
}

// Reads the file on each call; a missing or malformed list means no.
bool VornState::created_here(fs::path const& folder) const
{
    auto list = read_json_file(m_data_dir / "vorn-projects.json");
    if (!list || !list->is_array())
        return false;
    auto key = folder_text(folder);
    for (auto const& item : *list)
        if (item.is_string() && item.get<std::string>() == key)
            return true;
    return false;
}

void VornState::record_created(fs::path const& folder)
{
    // Held from read to write, so two projects recorded at once do not overwrite each other's
    // entry.
    std::lock_guard lock(m_mutex);
    auto path = m_data_dir / "vorn-projects.json";
    auto list = read_json_file(path).value_or(Json::array());
    if (!list.is_array())
        list = Json::array();
    auto key = folder_text(folder);
    for (auto const& item : list)
        if (item.is_string() && item.get<std::string>() == key)
            return;
    list.push_back(key);
    if (auto made = make_dirs(m_data_dir); made.is_error())
        return;
    auto written = write_json_atomic(path, list, Durability::Flush);
    if (written.is_error())
        app_log("WARN", fmt::format("vorn mode: could not note the new project ({})", written.error().sentence()));
}

void VornState::asks_connect(std::shared_ptr<BoardAsks> asks)
{
    if (asks) {
        // The watcher captures its own copy of the emitter, not `this`, so it does not depend on
        // this object's lifetime.
        auto events = m_events;
        asks->set_watcher([events] { events.emit("vorn-asks", Json::object()); });
    }
    std::lock_guard lock(m_mutex);
    m_asks = std::move(asks);
}

std::shared_ptr<BoardAsks> VornState::asks() const
{
    std::lock_guard lock(m_mutex);
    return m_asks;
}

Result<void> setup_vorn(SetupContext& ctx)
{
    auto state = std::make_shared<VornState>(ctx.data_dir, claude_user_file(), ctx.app.events());
    // Only processes whose owning run is gone are ended; a second running instance keeps its apps.
    if (auto ended = vorn_app_sweep_orphans(); ended > 0)
        app_log("INFO", fmt::format("vorn mode: {} app process(es) left by an earlier run were ended", ended));
    ctx.app.hooks.on_exit.push_back([] { vorn_app_stop_all(); });
    // The gateway's setup step, which runs earlier, provides its ask store's door to the
    // board; without it the board lists no asks and answers none.
    if (auto asks = ctx.app.get<BoardAsks>())
        state->asks_connect(asks);
    ctx.app.provide(state);
    return {};
}
