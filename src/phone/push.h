#pragma once

// Web Push: the install's VAPID key (kept sealed in push-key.json), the rule for which
// subscription endpoints belong to a browser's push service, and one message to one
// subscription, encrypted as aes128gcm for that browser and posted by curl.
// Thread: any; a PushKey is read only once made.

#include "base/result.h"
#include "phone/store.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

std::string base64url_encode(std::string_view bytes);
// Trailing "=" ignored; anything outside the URL-safe alphabet is refused.
std::optional<std::string> base64url_decode(std::string_view text);

// One P-256 key pair.
class PushKey {
public:
    // The key of a 32-byte big-endian scalar (1 to the group order less one).
    static Result<std::shared_ptr<PushKey>> from_scalar(std::string_view scalar);
    ~PushKey();
    PushKey(PushKey const&) = delete;
    PushKey& operator=(PushKey const&) = delete;

    std::string const& scalar() const { return m_scalar; }
    // The uncompressed point: 0x04, X, Y.
    std::string const& public_point() const { return m_public; }
    std::string public_text() const { return base64url_encode(m_public); }
    void* evp() const { return m_pkey; }

private:
    PushKey() = default;
    std::string m_scalar;
    std::string m_public;
    void* m_pkey { nullptr };
};

// A new random private key: 32 bytes drawn again while zero or not below the group order.
std::string p256_secret_new();

// Sealing of the stored key, lent by the jobs' secret store. `key_ready` answers whether the
// sealing key itself can be had now (no: the keyring is locked or away).
struct PushSealing {
    std::function<Result<std::string>(std::string const&)> seal;
    std::function<Result<std::string>(std::string const&)> open;
    std::function<Result<void>()> key_ready {};
};

inline constexpr char const* PUSH_KEY_REPLACED_NOTICE
    = "This install's notification key was damaged and has been replaced: paired phones must allow notifications again.";

// Reads or makes the install key. A missing push-key.json makes a new key, and so does a
// damaged one (set aside with a WARN line; `replaced` is then set), since it can never
// sign again. A key that cannot be opened only because the sealing key cannot be had now (a
// locked or absent keyring) is reported and never replaced: it opens again later.
Result<std::shared_ptr<PushKey>> push_key_load(std::filesystem::path const& data_dir, PushSealing const& sealing,
    bool* replaced = nullptr);

// The install key for the run: filled by the first caller that gets it, the others wait and
// read the same key. A failure is not kept, so a keyring that comes back brings the key back.
class PushKeyCell {
public:
    PushKeyCell(std::filesystem::path data_dir, PushSealing sealing);
    Result<std::shared_ptr<PushKey>> get();
    // The word for the phone panel once a damaged key was replaced in this run.
    std::optional<std::string> notice();

private:
    std::filesystem::path m_data_dir;
    PushSealing m_sealing;
    std::mutex m_mutex;
    std::shared_ptr<PushKey> m_key;
    std::string m_error;
    bool m_replaced { false };
};

// The origin ("https://" + host) of an endpoint of a known push service, or none.
std::optional<std::string> push_endpoint_check(std::string_view endpoint);

// The Authorization value "vapid t=<JWT>, k=<public key>".
Result<std::string> vapid_authorization(PushKey const& key, std::string const& audience, uint64_t now_s, std::string const& contact);

// The aes128gcm body for a browser key and secret. The salt and one-time key are drawn
// fresh unless given (fixed values serve known-answer checks).
Result<std::string> web_push_encrypt(std::string const& p256dh, std::string const& auth, std::string_view payload,
    std::optional<std::string> salt = std::nullopt, std::shared_ptr<PushKey> sender = nullptr);

// The operator's contact that VAPID signs for.
inline constexpr char const* VAPID_CONTACT = "mailto:brambletide@localhost";

// Posts one message; answers the HTTP status (0: no answer) or an error sentence.
Result<int> web_push_send(PushKey const& key, Sub const& sub, std::string_view payload, uint64_t now_s);

// The notice's payload {t, b, s, k}.
std::string push_message(std::string const& kind, std::string const& name, std::string const& place,
    std::optional<std::string> const& text, std::string const& session);

uint64_t now_seconds();
