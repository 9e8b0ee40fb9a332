#pragma once

// What the phone gateway may ask of the application: the phone page's files, the push key,
// signals to the main window and this computer's name. One host per running gateway; it
// keeps no state that changes.
// Thread: any.

#include "base/events.h"
#include "base/json.h"
#include "base/result.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

class PhoneService;

struct PhoneAsset {
    std::string bytes;
    std::string mime;
};

class PhoneHost {
public:
    PhoneHost(std::shared_ptr<PhoneService> phone, EventEmitter events);

    // Only "phone.html", "phone-sw.js" and paths under "assets/" or "phone/", each by its
    // exact stored name.
    std::optional<PhoneAsset> asset(std::string const& path) const;
    // The public key (base64url of the uncompressed point) or the load's error.
    Result<std::string> push_key() const;
    void fit(std::string const& session, std::optional<std::pair<uint16_t, uint16_t>> size) const;
    void changed() const;
    void did(std::string const& phone, std::string const& what, Json const& detail) const;
    std::string pc_name() const;

    PhoneService& phone() const { return *m_phone; }

private:
    std::shared_ptr<PhoneService> m_phone;
    EventEmitter m_events;
};

// Whether a path may be asked of the stored pages by a phone.
bool phone_asset_path_allowed(std::string const& path);
