#include "browser/hub.h"

#include "base/runtime.h"
#include "base/text.h"

BrowserHub::BrowserHub(std::filesystem::path data_dir, EventEmitter emitter)
    : m_data_dir(std::move(data_dir))
    , m_emitter(std::move(emitter))
{
}

void BrowserHub::session_bind(std::string const& session_id, std::string const& token, std::string const& folder)
{
    {
        std::lock_guard lock(m_tokens_mutex);
        std::erase_if(m_tokens, [&](auto const& kv) { return kv.second == session_id; });
        m_tokens[token] = session_id;
    }
    std::lock_guard lock(m_folders_mutex);
    m_folders[session_id] = folder;
}

std::map<std::string, std::string> BrowserHub::tokens() const
{
    std::lock_guard lock(m_tokens_mutex);
    return m_tokens;
}

std::optional<std::string> BrowserHub::session_folder(std::string const& session_id) const
{
    std::lock_guard lock(m_folders_mutex);
    auto it = m_folders.find(session_id);
    if (it == m_folders.end())
        return std::nullopt;
    return it->second;
}

std::string session_stem(std::string_view session_id)
{
    auto stem = session_file_stem(session_id, Underscore::Keep, 64);
    return stem.empty() ? "session" : stem;
}

void browser_end(std::shared_ptr<BrowserHub>, std::string, std::string, std::function<void()> done)
{
    // No session browser runs in this build, so there is nothing to close.
    Runtime::instance().spawn([done = std::move(done)] {
        if (done)
            done();
    });
}
