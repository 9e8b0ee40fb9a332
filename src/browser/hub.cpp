/*
 * Keeps the session browsers' shared tables, each behind its own mutex that is held only for a
 * lookup, a copy or an edit. Callers get copies or shared pointers, so what they hold stays valid
 * after another thread drops the entry. Ending a browser runs in a fixed order: the slot leaves
 * the table, the browser leaves the slot, and only then is it shut down and the change announced.
 * When several threads end the same browser, one does the work and the others return false.
 */
#include "browser/hub.h"

#include "base/applog.h"
#include "base/runtime.h"
#include "base/text.h"
#include "browser/launch.h"
#include "browser/slots.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

BrowserHub::BrowserHub(std::filesystem::path data_dir, EventEmitter emitter)
    : m_data_dir(std::move(data_dir))
    , m_emitter(std::move(emitter))
{
}

void BrowserHub::session_bind(std::string const& session_id, std::string const& token, std::string const& folder)
{
    {
        std::lock_guard lock(m_tokens_mutex);
        // The table is keyed by token, so the session's earlier token has to be found by value.
        // With t1 -> s1 stored, binding s1 to t2 leaves only t2 -> s1, and t1 names nobody.
        std::erase_if(m_tokens, [&](auto const& kv) { return kv.second == session_id; });
        m_tokens[token] = session_id;
    }
    std::lock_guard lock(m_folders_mutex);
    m_folders[session_id] = folder;
}

bool BrowserHub::session_unbind(std::string const& session_id, std::string const& token)
{
    {
        std::lock_guard lock(m_tokens_mutex);
        auto it = m_tokens.find(token);
        // After s1 moves from t1 to t2, a late unbind of s1 with t1 stops here, before the folder
        // that the newer start recorded is touched.
        if (it == m_tokens.end() || it->second != session_id)
            return false;
        m_tokens.erase(it);
    }
    std::lock_guard lock(m_folders_mutex);
    m_folders.erase(session_id);
    return true;
}

std::map<std::string, std::string> BrowserHub::tokens() const
{
    std::lock_guard lock(m_tokens_mutex);
    return m_tokens;
}

std::optional<std::string> BrowserHub::token_session(std::string_view token) const
{
    std::lock_guard lock(m_tokens_mutex);
    std::optional<std::string> found;
    // Every token is compared whole, so the time taken tells nothing about how much matched.
    for (auto const& [known, session] : m_tokens) {
        // The sizes must be compared first, because CRYPTO_memcmp reads token.size() bytes from
        // both sides.
        if (known.size() == token.size() && CRYPTO_memcmp(known.data(), token.data(), token.size()) == 0)
            found = session;
    }
    return found;
}

std::optional<std::string> BrowserHub::session_folder(std::string const& session_id) const
{
    std::lock_guard lock(m_folders_mutex);
    auto it = m_folders.find(session_id);
    if (it == m_folders.end())
        return std::nullopt;
    return it->second;
}

void BrowserHub::set_worker_tools(WorkerToolEntry entry)
{
    std::lock_guard lock(m_worker_tools_mutex);
    m_worker_tools = std::move(entry);
}

WorkerToolEntry BrowserHub::worker_tools() const
{
    std::lock_guard lock(m_worker_tools_mutex);
    // The caller runs its own copy after the lock is released, so a long tool run does not hold up
    // set_worker_tools.
    return m_worker_tools;
}

std::shared_ptr<BrowserSlot> BrowserHub::slot_for(std::string const& session_id)
{
    std::lock_guard lock(m_slots_mutex);
    // A new id gets a null pointer here, which is filled under the same lock, so two simultaneous
    // callers share one slot.
    auto& slot = m_slots[session_id];
    if (!slot)
        slot = std::make_shared<BrowserSlot>();
    return slot;
}

std::shared_ptr<BrowserSlot> BrowserHub::slot_take(std::string const& session_id)
{
    std::lock_guard lock(m_slots_mutex);
    auto it = m_slots.find(session_id);
    if (it == m_slots.end())
        return nullptr;
    // Earlier holders keep this slot alive, while the next slot_for makes a fresh one.
    auto slot = std::move(it->second);
    m_slots.erase(it);
    return slot;
}

std::shared_ptr<BrowserSlot> BrowserHub::slot_find(std::string const& session_id) const
{
    std::lock_guard lock(m_slots_mutex);
    auto it = m_slots.find(session_id);
    return it == m_slots.end() ? nullptr : it->second;
}

std::vector<std::string> BrowserHub::slot_ids() const
{
    std::lock_guard lock(m_slots_mutex);
    std::vector<std::string> ids;
    for (auto const& [id, slot] : m_slots)
        ids.push_back(id);
    // This is a snapshot: a listed slot may be gone by the time it is looked up, and slot_find
    // then gives null.
    return ids;
}

void BrowserHub::stop_mark(std::string const& session_id)
{
    std::lock_guard lock(m_stopped_mutex);
    m_stopped.insert(session_id);
}

bool BrowserHub::stopped(std::string const& session_id) const
{
    std::lock_guard lock(m_stopped_mutex);
    return m_stopped.contains(session_id);
}

bool BrowserHub::stop_lift(std::string const& session_id)
{
    std::lock_guard lock(m_stopped_mutex);
    return m_stopped.erase(session_id) > 0;
}

std::vector<std::string> BrowserHub::stopped_ids() const
{
    std::lock_guard lock(m_stopped_mutex);
    return { m_stopped.begin(), m_stopped.end() };
}

std::shared_ptr<FrameSlot> BrowserHub::frames_for(std::string const& session_id)
{
    std::lock_guard lock(m_frames_mutex);
    // Entries are not removed when a browser ends, so later calls for the session get the same
    // FrameSlot.
    auto& slot = m_frames[session_id];
    if (!slot)
        slot = std::make_shared<FrameSlot>();
    return slot;
}

std::shared_ptr<FrameSlot> BrowserHub::frames_find(std::string const& session_id) const
{
    std::lock_guard lock(m_frames_mutex);
    auto it = m_frames.find(session_id);
    return it == m_frames.end() ? nullptr : it->second;
}

std::pair<uint64_t, std::shared_ptr<SiteQuestion>> BrowserHub::question_open()
{
    uint64_t number = m_next_question.fetch_add(1);
    auto question = std::make_shared<SiteQuestion>();
    std::lock_guard lock(m_questions_mutex);
    // The question is stored before its number is handed out, so an answer cannot arrive ahead of
    // it.
    m_questions[number] = question;
    return { number, question };
}

bool BrowserHub::question_answer(uint64_t number, bool allow)
{
    std::shared_ptr<SiteQuestion> question;
    {
        std::lock_guard lock(m_questions_mutex);
        auto it = m_questions.find(number);
        if (it == m_questions.end())
            return false;
        question = std::move(it->second);
        // Removal under the lock lets one answer through; a second one for the same number gets
        // false. Delivery then happens outside the lock.
        m_questions.erase(it);
    }
    return question->deliver(allow);
}

void BrowserHub::question_close(uint64_t number)
{
    std::lock_guard lock(m_questions_mutex);
    // Closing a number that was already answered changes nothing.
    m_questions.erase(number);
}

bool BrowserHub::site_allowed(std::string const& session_id, std::string const& site) const
{
    std::lock_guard lock(m_allowed_mutex);
    auto it = m_allowed.find(session_id);
    // Uses find instead of [], so asking about an unknown session adds no empty set.
    return it != m_allowed.end() && it->second.contains(site);
}

void BrowserHub::site_allow(std::string const& session_id, std::string const& site)
{
    std::lock_guard lock(m_allowed_mutex);
    m_allowed[session_id].insert(site);
}

std::string session_stem(std::string_view session_id)
{
    auto stem = session_file_stem(session_id, Underscore::Keep, 64);
    // An id such as "///" keeps no characters, and an empty stem would make the session's
    // screenshot folder the shared parent itself.
    return stem.empty() ? "session" : stem;
}

bool browser_end_now(BrowserHub& hub, std::string const& session_id, std::string const& reason)
{
    auto slot = hub.slot_take(session_id);
    if (!slot)
        return false;
    std::shared_ptr<SessionBrowser> browser;
    {
        std::lock_guard lock(slot->lock);
        // Emptying the slot under its lock means that a thread which fetched the slot earlier
        // finds no browser in it.
        browser = std::exchange(slot->browser, nullptr);
    }
    if (!browser)
        return false;
    // Runs with no lock held, since it can wait 2 s for the browser's reply and another 300 ms
    // before killing it.
    browser_shutdown(*browser);
    app_log("INFO", fmt::format("browser close {} ({})", browser_short_id(session_id), reason));
    Json payload = Json::object();
    payload["id"] = session_id;
    payload["open"] = false;
    payload["why"] = reason;
    hub.emitter().emit("browser-state", payload);
    return true;
}

void browser_end(std::shared_ptr<BrowserHub> hub, std::string session_id, std::string reason, std::function<void()> done)
{
    Runtime::instance().spawn_blocking([hub = std::move(hub), session_id = std::move(session_id), reason = std::move(reason),
                                           done = std::move(done)] {
        if (hub)
            (void)browser_end_now(*hub, session_id, reason);
        // Runs even when the hub is null or no browser was open, so a caller waiting on it is not
        // left hanging.
        if (done)
            done();
    });
}
