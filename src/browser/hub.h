#pragma once

// The session browsers' shared state as the console start uses it: the bridge tokens that
// name a session to the tool bridge, and each session's folder.
// Thread: any. The token table's lock is taken before the folder table's when both are held.

#include "base/events.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

class BrowserHub {
public:
    BrowserHub(std::filesystem::path data_dir, EventEmitter emitter);

    std::filesystem::path const& data_dir() const { return m_data_dir; }

    // Gives the session a new bridge token (its earlier one stops naming it) and records its
    // console's folder.
    void session_bind(std::string const& session_id, std::string const& token, std::string const& folder);
    // The bridge tokens, token -> session id.
    std::map<std::string, std::string> tokens() const;
    std::optional<std::string> session_folder(std::string const& session_id) const;

private:
    mutable std::mutex m_tokens_mutex;
    std::map<std::string, std::string> m_tokens; // bridge token -> session id
    mutable std::mutex m_folders_mutex;
    std::map<std::string, std::string> m_folders; // session id -> the console's folder

    std::filesystem::path m_data_dir;
    EventEmitter m_emitter;
};

// The id's ASCII letters, digits, "-" and "_", at most 64 characters; "session" when none.
std::string session_stem(std::string_view session_id);

// Ends the session's browser, if it has one, on the runtime; `done` runs when it is over.
void browser_end(std::shared_ptr<BrowserHub> hub, std::string session_id, std::string reason, std::function<void()> done);
