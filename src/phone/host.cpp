/*
 * Carries out on the computer what a phone asks for: reading a chat, writing into a console,
 * running an action, fetching a page or the push key. It also reports phone activity through the
 * event emitter. The methods are const and hold no lock here; they pass each call on to the app,
 * the phone service or the emitter given at construction.
 */
#include "phone/host.h"

#include "app/app.h"
#include "app/app_state.h"
#include "claude/paths.h"
#include "console/pty.h"
#include "phone/actions.h"
#include "phone/mod.h"
#include "transcripts/transcripts.h"
#include "web/pages.h"

PhoneHost::PhoneHost(std::shared_ptr<PhoneService> phone, EventEmitter events, App* app)
    : m_phone(std::move(phone))
    , m_events(std::move(events))
    , m_app(app)
{
}

PhoneChat PhoneHost::chat(std::string const& session, size_t limit) const
{
    auto path = transcript_path(claude_projects_dir(), session);
    // A session without a transcript gives an empty chat, not an error.
    if (!path)
        return {};
    return phone_chat_read(*path, limit);
}

Result<void> PhoneHost::write(std::string const& session, std::string_view bytes) const
{
    // A missing app, state or session table is answered like a session that has ended.
    auto state = m_app ? m_app->get<AppState>() : nullptr;
    if (!state || !state->sessions)
        return Error("This session is not running on the computer.");
    auto written = session_input(*state->sessions, session, bytes);
    // Full input gets its own sentence because the session still exists; every other failure is
    // told as not running.
    if (written.is_error())
        return Error(written.error().kind() == ErrorKind::InputFull ? INPUT_FULL_SENTENCE : "This session is not running on the computer.");
    return {};
}

// Nothing runs until the returned function is called. It owns copies of the name and arguments,
// but holds the app as a plain pointer, so the app must outlive it.
std::function<void(std::function<void(Result<Json>)>)> PhoneHost::start_action(std::string const& name, Json args) const
{
    return [app = m_app, name, args = std::move(args)](std::function<void(Result<Json>)> done) {
        phone_action_run(app, name, args, std::move(done));
    };
}

bool phone_asset_path_allowed(std::string const& path)
{
    // Paths come without a leading slash: "phone/x.js" passes, while "/phone/x.js" and
    // "index.html" do not.
    return path == "phone.html" || path == "phone-sw.js" || path.starts_with("assets/") || path.starts_with("phone/");
}

std::optional<PhoneAsset> PhoneHost::asset(std::string const& path) const
{
    if (!phone_asset_path_allowed(path))
        return std::nullopt;
    // The exact stored file only: none of the window's fallbacks (another extension, a
    // folder's index, the main page) ever answers a phone.
    auto const* page = page_find("/" + path);
    if (!page)
        return std::nullopt;
    auto bytes = page_unpack(*page);
    // A page that fails to unpack looks to the caller like one that does not exist.
    if (bytes.is_error())
        return std::nullopt;
    return PhoneAsset { bytes.release_value(), page_mime(path) };
}

Result<std::string> PhoneHost::push_key() const
{
    // The key holder may be absent, which is a separate case from its key failing to load below.
    // Only the public text is returned.
    if (!m_phone->control->push_key())
        return Error("this install's key could not be read");
    auto key = TRY(m_phone->control->push_key()->get());
    return key->public_text();
}

void PhoneHost::fit(std::string const& session, std::optional<std::pair<uint16_t, uint16_t>> size) const
{
    Json payload = Json::object();
    payload["id"] = session;
    // No size sends null for both, distinct from any real size; 80 by 24 sends those two numbers.
    payload["cols"] = size ? Json(size->first) : Json(nullptr);
    payload["rows"] = size ? Json(size->second) : Json(nullptr);
    m_events.emit("phone-fit", payload);
}

void PhoneHost::changed() const
{
    m_events.emit("phone-changed", nullptr);
}

void PhoneHost::did(std::string const& phone, std::string const& what, Json const& detail) const
{
    Json payload = Json::object();
    payload["phone"] = phone;
    payload["what"] = what;
    payload["detail"] = detail;
    m_events.emit("phone-did", payload);
}

std::string PhoneHost::pc_name() const
{
    return computer_name();
}
