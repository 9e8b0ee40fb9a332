#pragma once

// What the phone gateway may ask of the application: the phone page's files, the push key,
// signals to the main window and this computer's name. One host per running gateway; it
// keeps no state that changes.
// Thread: any.

#include "base/events.h"
#include "base/json.h"
#include "base/result.h"
#include "phone/chat.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

class PhoneService;
struct App;

struct PhoneAsset {
    std::string bytes;
    std::string mime;
};

class PhoneHost {
public:
    // `app` is the application handle (none in tests: writes and actions then fail).
    PhoneHost(std::shared_ptr<PhoneService> phone, EventEmitter events, App* app = nullptr);
    virtual ~PhoneHost() = default;

    // Only "phone.html", "phone-sw.js" and paths under "assets/" or "phone/", each by its
    // exact stored name.
    virtual std::optional<PhoneAsset> asset(std::string const& path) const;
    // The chat view of a session's transcript; no transcript gives an empty chat.
    virtual PhoneChat chat(std::string const& session, size_t limit) const;
    // Input for a running console.
    virtual Result<void> write(std::string const& session, std::string_view bytes) const;
    // The pending operation of a phone action: nothing runs until it is called.
    virtual std::function<void(std::function<void(Result<Json>)>)> start_action(std::string const& name, Json args) const;
    // The public key (base64url of the uncompressed point) or the load's error.
    virtual Result<std::string> push_key() const;
    virtual void fit(std::string const& session, std::optional<std::pair<uint16_t, uint16_t>> size) const;
    virtual void changed() const;
    virtual void did(std::string const& phone, std::string const& what, Json const& detail) const;
    virtual std::string pc_name() const;

    PhoneService& phone() const { return *m_phone; }

private:
    std::shared_ptr<PhoneService> m_phone;
    EventEmitter m_events;
    App* m_app { nullptr };
};

// Whether a path may be asked of the stored pages by a phone.
bool phone_asset_path_allowed(std::string const& path);
