/*
 * Turns one notice into an encrypted, signed POST to a browser's push service, and looks after the
 * P-256 key that signs it. web_push_send checks the endpoint, encrypts the payload under a
 * one-time key, signs a token for the endpoint's origin with the install key, and hands both to
 * curl. The install key comes from PushKeyCell, which loads it through push_key_load under a mutex
 * and then keeps it for the run. On disk the key is the base64url text of its scalar, sealed,
 * inside a small JSON object. Failures come back as an Error or, from some of the OpenSSL steps,
 * as a thrown std::runtime_error, so a caller must be ready for both.
 */
#include "phone/push.h"

#include "base/applog.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/random.h"
#include "base/text.h"
#include "phone/phone_text.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <stdexcept>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Makes a C free function part of the pointer's type, so the OpenSSL objects below are released on
// early returns and throws as well.
template<typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using GroupPtr = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using PointPtr = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;

// The hosts of the known push services: Google's Firebase Cloud Messaging, Mozilla's push
// service (two forms), Apple's web push and Microsoft's Windows Push Notification Services.
constexpr std::string_view PUSH_HOSTS[] = {
    "fcm.googleapis.com",
    "updates.push.services.mozilla.com",
    "push.services.mozilla.com",
    "web.push.apple.com",
    "notify.windows.com",
};

GroupPtr p256()
{
    return GroupPtr(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
}

std::string hmac_sha256(std::string_view key, std::string_view data)
{
    unsigned char out[32];
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<unsigned char const*>(data.data()),
            data.size(), out, &len)
        || len != 32)
        throw std::runtime_error("HMAC-SHA-256 failed");
    return std::string(reinterpret_cast<char*>(out), 32);
}

// HKDF-Expand for at most one block of output.
std::string hkdf_expand(std::string_view prk, std::string_view info, size_t length)
{
    // The first HKDF block is the HMAC of the info followed by a counter byte of 1. A `length`
    // above 32 would quietly give just 32 bytes; the callers here ask for 32, 16 and 12.
    std::string block(info);
    block += '\x01';
    return hmac_sha256(prk, block).substr(0, length);
}

// A public key from SEC1 octets (uncompressed or compressed), with the uncompressed form.
std::optional<std::pair<PkeyPtr, std::string>> public_key_of(std::string_view octets)
{
    auto group = p256();
    PointPtr point(EC_POINT_new(group.get()));
    // EC_POINT_oct2point also fails for coordinates that are not on the curve, so a phone's key is
    // checked here before it meets a private key in ecdh.
    if (!group || !point || octets.empty()
        || EC_POINT_oct2point(group.get(), point.get(), reinterpret_cast<unsigned char const*>(octets.data()), octets.size(), nullptr) != 1
        || EC_POINT_is_at_infinity(group.get(), point.get()))
        return std::nullopt;
    unsigned char buf[65];
    // The uncompressed form is 65 bytes: the 0x04 mark and two coordinates of 32. A compressed key
    // is widened to it here.
    if (EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, buf, sizeof buf, nullptr) != 65)
        return std::nullopt;
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0)
        || !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, buf, sizeof buf))
        return std::nullopt;
    ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1
        || EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return std::nullopt;
    return std::make_pair(PkeyPtr(raw), std::string(reinterpret_cast<char*>(buf), sizeof buf));
}

std::string ecdh(EVP_PKEY* mine, EVP_PKEY* theirs)
{
    // Both keys must be on the same curve. The derive call with a null buffer just asks for the
    // size, and the second one writes the secret.
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(mine, nullptr));
    size_t len = 0;
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), theirs) != 1
        || EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1)
        throw std::runtime_error("ECDH failed");
    std::string out(len, '\0');
    if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1)
        throw std::runtime_error("ECDH failed");
    out.resize(len);
    return out;
}

// Answers the ciphertext with its 16-byte tag behind it, the layout that the aes128gcm body needs.
// The lengths are not checked: `key` must hold 16 bytes and `nonce` 12. GCM adds no padding, so 50
// bytes in give 66 out.
std::string aes128gcm_seal(std::string_view key, std::string_view nonce, std::string_view plain)
{
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    std::string out(plain.size() + 16, '\0');
    int len = 0, fin = 0;
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    // The order matters: the cipher is chosen first, then the nonce length, and then the key and
    // nonce are loaded. The tag can be fetched once the final step has run.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1
        || EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<unsigned char const*>(key.data()),
               reinterpret_cast<unsigned char const*>(nonce.data()))
            != 1
        || EVP_EncryptUpdate(ctx.get(), o, &len, reinterpret_cast<unsigned char const*>(plain.data()), static_cast<int>(plain.size())) != 1
        || EVP_EncryptFinal_ex(ctx.get(), o + len, &fin) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, o + len + fin) != 1)
        throw std::runtime_error("AES-128-GCM failed");
    out.resize(static_cast<size_t>(len + fin) + 16);
    return out;
}

// Enclosed in double quotes, backslashes doubled and quotes escaped: curl's config form.
std::string curl_quoted(std::string_view text)
{
    // A text such as a"b comes out as "a\"b". Line breaks pass through unchanged, so the caller
    // must refuse them first, as web_push_send does.
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

}

std::string base64url_encode(std::string_view bytes)
{
    static constexpr char A[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    size_t i = 0;
    // Written as `i + 2 < size` because `size - 2` would wrap round for an input shorter than two
    // bytes. Five bytes make one full group of four characters, and the two bytes left make three
    // more: seven in all, without "=".
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8)
            | static_cast<unsigned char>(bytes[i + 2]);
        out += A[(v >> 18) & 63];
        out += A[(v >> 12) & 63];
        out += A[(v >> 6) & 63];
        out += A[v & 63];
    }
    if (bytes.size() - i == 1) {
        uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        out += A[(v >> 18) & 63];
        out += A[(v >> 12) & 63];
    } else if (bytes.size() - i == 2) {
        uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += A[(v >> 18) & 63];
        out += A[(v >> 12) & 63];
        out += A[(v >> 6) & 63];
    }
    return out;
}

std::optional<std::string> base64url_decode(std::string_view text)
{
    while (!text.empty() && text.back() == '=')
        text.remove_suffix(1);
    // Each character carries 6 bits, so a single one left over from the groups of four cannot fill
    // a byte.
    if (text.size() % 4 == 1)
        return std::nullopt;
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '-')
            v = 62;
        else if (c == '_')
            v = 63;
        else
            return std::nullopt;
        // Older bits run off the top of `acc` harmlessly, since at most the lowest 12 are still
        // needed. For "QUI" the values are 16, 20 and 8: after two characters 1044 >> 4 gives 65,
        // "A"; after the third 66824 >> 2, cut to a byte, gives 66, "B", and the two bits left
        // over are dropped.
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

Result<std::shared_ptr<PushKey>> PushKey::from_scalar(std::string_view scalar)
{
    if (scalar.size() < 24 || scalar.size() > 32)
        return Error("the key is not 24 to 32 bytes long");
    // The scalar is big-endian, so zeros in front leave its value as it was: a 24-byte scalar gets
    // eight of them. From here on the key has a fixed 32 bytes.
    std::string padded = std::string(32 - scalar.size(), '\0') + std::string(scalar);
    auto group = p256();
    BnPtr d(BN_bin2bn(reinterpret_cast<unsigned char const*>(padded.data()), 32, nullptr));
    if (!group || !d)
        return Error("the key could not be read");
    // A private key must lie between 1 and the group order less one; zero would give the point at
    // infinity, which is no public key.
    if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group.get())) >= 0)
        return Error("the key is not a P-256 key");
    PointPtr point(EC_POINT_new(group.get()));
    unsigned char pub[65];
    // With the scalar in the third place and no other point, this multiplies the curve's
    // generator, which gives the public point that belongs to `d`.
    if (!point || EC_POINT_mul(group.get(), point.get(), d.get(), nullptr, nullptr, nullptr) != 1
        || EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, pub, sizeof pub, nullptr) != 65)
        return Error("the key's public point could not be made");
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0)
        || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get())
        || !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub))
        return Error("the key could not be built");
    ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 || EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1)
        return Error("the key could not be built");
    // The constructor is private, so std::make_shared cannot be used here.
    auto key = std::shared_ptr<PushKey>(new PushKey());
    key->m_scalar = padded;
    key->m_public.assign(reinterpret_cast<char*>(pub), sizeof pub);
    // The PushKey now owns the raw pointer and its destructor frees it. Copying is deleted, so no
    // second object can free it again.
    key->m_pkey = raw;
    return key;
}

PushKey::~PushKey()
{
    EVP_PKEY_free(static_cast<EVP_PKEY*>(m_pkey));
    // A plain memset just before the string dies could be optimised away; OPENSSL_cleanse is not.
    OPENSSL_cleanse(m_scalar.data(), m_scalar.size());
}

std::string p256_secret_new()
{
    auto group = p256();
    // Drawing again keeps the valid keys equally likely, where reducing a too large number by the
    // order would favour small ones. The P-256 order lies close below 2^256, so about one draw in
    // 2^32 is refused.
    while (true) {
        unsigned char bytes[32];
        if (RAND_bytes(bytes, sizeof bytes) != 1)
            throw std::runtime_error("the system's random numbers");
        BnPtr d(BN_bin2bn(bytes, 32, nullptr));
        if (d && !BN_is_zero(d.get()) && BN_cmp(d.get(), EC_GROUP_get0_order(group.get())) < 0)
            return std::string(reinterpret_cast<char*>(bytes), 32);
    }
}

namespace {

// Makes a key and stores it before handing it out. Phones subscribe with its public half, so a key
// that failed to reach the disk must not be used: after a restart nothing could sign for those
// subscriptions. Sealing comes before the directory and file are touched, so a failed seal leaves
// what is there as it was.
Result<std::shared_ptr<PushKey>> push_key_make(fs::path const& data_dir, PushSealing const& sealing)
{
    auto path = data_dir / "push-key.json";
    auto scalar = p256_secret_new();
    auto key = TRY(PushKey::from_scalar(scalar));
    auto sealed = TRY(sealing.seal(base64url_encode(scalar)));
    auto made = make_dirs(data_dir, 0700);
    if (made.is_error())
        return Error(made.error().sentence());
    Json j = Json::object();
    j["sealed"] = sealed;
    auto written = write_private_file_atomic(path, json_compact(j), Durability::Flush);
    if (written.is_error())
        return Error(fmt::format("{}: {}", path.string(), written.error().sentence()));
    return key;
}

}

Result<std::shared_ptr<PushKey>> push_key_load(fs::path const& data_dir, PushSealing const& sealing, bool* replaced)
{
    auto path = data_dir / "push-key.json";
    auto text = read_file_if_exists(path);
    // A failed read is reported and makes no new key, because the stored one may still be good.
    // Only a read that succeeds without a text, meaning there is no file, leads to a new key.
    if (text.is_error())
        return Error(fmt::format("{} could not be read: {}", path.string(), text.error().sentence()));
    if (!text.value())
        return push_key_make(data_dir, sealing);

    // Why the stored key can never sign again, or none when it is good.
    std::optional<std::string> damage;
    // The chain below stops at the first step that fails. Past it, either `key` is set or `damage`
    // holds the reason, which is why `*damage` can be read further down without a check.
    std::shared_ptr<PushKey> key;
    auto json = json_parse(*text.value());
    if (!json || !json->is_object() || !json->contains("sealed") || !(*json)["sealed"].is_string()) {
        damage = "it does not hold a sealed key";
    } else if (auto opened = sealing.open((*json)["sealed"].get<std::string>()); opened.is_error()) {
        // Only a key that the install's sealing key itself cannot open is damaged; while the
        // sealing key cannot be had, the stored key waits for it.
        if (sealing.key_ready)
            if (auto ready = sealing.key_ready(); ready.is_error())
                return ready.release_error();
        // Reached when the sealing key can be had, or when no `key_ready` was given to ask; in
        // both cases the failure to open is put down to the stored text.
        damage = opened.error().sentence();
    } else if (auto scalar = base64url_decode(opened.value()); !scalar) {
        damage = "the key is not in its written form";
    } else if (auto made = PushKey::from_scalar(*scalar); made.is_error()) {
        damage = made.error().sentence();
    } else {
        key = made.release_value();
    }
    if (key)
        return key;
    // Every paired phone subscribed with the old key; a new one means they allow notifications
    // again, which the phone panel says.
    auto fresh = TRY(push_key_make(data_dir, sealing));
    app_log("WARN", fmt::format("phone: this install's push key in {} could not be read ({}); a new key took its place, "
                                "and paired phones must allow notifications again",
                        path.string(), *damage));
    // Set after the new key has been stored; if push_key_make fails, TRY has already returned and
    // the flag stays as it was.
    if (replaced)
        *replaced = true;
    return fresh;
}

PushKeyCell::PushKeyCell(fs::path data_dir, PushSealing sealing)
    : m_data_dir(std::move(data_dir))
    , m_sealing(std::move(sealing))
{
}

Result<std::shared_ptr<PushKey>> PushKeyCell::get()
{
    // Held through the whole load, file access included. Otherwise two first callers could each
    // make a key, and the one stored last would win while the other was already in use.
    std::lock_guard lock(m_mutex);
    if (m_key)
        return m_key;
    // push_key_load sets the flag but never clears it, so a replacement stays on record in this
    // cell for later calls to notice().
    auto loaded = push_key_load(m_data_dir, m_sealing, &m_replaced);
    if (loaded.is_error()) {
        // Said once per distinct reason, not on every notice that cannot be sent.
        if (loaded.error().sentence() != m_error)
            app_log("WARN", "phone: " + loaded.error().sentence());
        m_error = loaded.error().sentence();
        return loaded.release_error();
    }
    m_key = loaded.release_value();
    m_error.clear();
    return m_key;
}

// Speaks of a replacement made by an earlier get() on this cell. It loads nothing itself, so
// before the first get() the answer is none.
std::optional<std::string> PushKeyCell::notice()
{
    std::lock_guard lock(m_mutex);
    if (!m_replaced)
        return std::nullopt;
    return std::string(PUSH_KEY_REPLACED_NOTICE);
}

std::optional<std::string> push_endpoint_check(std::string_view endpoint)
{
    for (auto cp : code_points(endpoint)) {
        if (is_unicode_space(cp) || is_control(cp) || cp == '[' || cp == ']' || cp == '\\' || cp == '{' || cp == '}')
            return std::nullopt;
    }
    if (!endpoint.starts_with("https://"))
        return std::nullopt;
    auto rest = endpoint.substr(8);
    auto host = rest.substr(0, rest.find_first_of("/?#"));
    // User info before "@" and a port are both refused, even the standard port 443, so the
    // compared text is the bare host.
    if (host.empty() || host.find('@') != std::string_view::npos || host.find(':') != std::string_view::npos)
        return std::nullopt;
    for (auto known : PUSH_HOSTS) {
        // Either the host itself or a subdomain of it. The character before the known name must be
        // a dot: "a.notify.windows.com" passes, while "mynotify.windows.com" has a "y" there and
        // does not. The comparison is case-sensitive.
        if (host == known || (host.size() > known.size() + 1 && host.ends_with(known) && host[host.size() - known.size() - 1] == '.'))
            return "https://" + std::string(host);
    }
    return std::nullopt;
}

// Builds a signed JWT: header and claims as base64url JSON joined by a dot, then the signature
// over exactly that text. The token holds for one origin, so it cannot be shared between push
// services.
Result<std::string> vapid_authorization(PushKey const& key, std::string const& audience, uint64_t now_s, std::string const& contact)
{
    Json header = Json::object();
    header["typ"] = "JWT";
    header["alg"] = "ES256";
    Json claims = Json::object();
    claims["aud"] = audience;
    // The token expires 12 hours after `now_s`, within the 24 hours that VAPID allows: 1000000
    // becomes 1043200. `now_s` must be in seconds.
    claims["exp"] = now_s + 43200;
    claims["sub"] = contact;
    auto input = base64url_encode(json_compact(header)) + "." + base64url_encode(json_compact(claims));
    MdCtxPtr md(EVP_MD_CTX_new());
    size_t len = 0;
    if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, static_cast<EVP_PKEY*>(key.evp())) != 1
        || EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<unsigned char const*>(input.data()), input.size()) != 1)
        return Error("the push message could not be signed");
    // The first signing call gives the largest size the signature may take. The second sets `len`
    // to the real size, which can be smaller, so the parsing below goes by `len` and not by the
    // string's size.
    std::string der(len, '\0');
    if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &len, reinterpret_cast<unsigned char const*>(input.data()), input.size()) != 1)
        return Error("the push message could not be signed");
    auto const* p = reinterpret_cast<unsigned char const*>(der.data());
    SigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
    if (!sig)
        return Error("the push message could not be signed");
    // OpenSSL answers a DER structure of varying length, but ES256 wants r and s side by side, 32
    // bytes each. BN_bn2binpad fills a short number with zeros in front, so s starts at byte 32
    // even when r is small.
    unsigned char rs[64];
    if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), rs, 32) != 32 || BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), rs + 32, 32) != 32)
        return Error("the push message could not be signed");
    auto jwt = input + "." + base64url_encode(std::string_view(reinterpret_cast<char*>(rs), 64));
    return "vapid t=" + jwt + ", k=" + key.public_text();
}

// Encrypts for one browser in steps it can repeat with its own private key: a shared secret from
// ECDH, an intermediate key bound to the browser's secret and both public keys, then a content key
// and nonce bound to the salt. A change to the order or bytes of any input makes the message
// unreadable to the phone.
Result<std::string> web_push_encrypt(std::string const& p256dh, std::string const& auth, std::string_view payload,
    std::optional<std::string> salt, std::shared_ptr<PushKey> sender)
{
    auto ua_key = base64url_decode(p256dh);
    if (!ua_key)
        return Error("the phone's key");
    auto secret = base64url_decode(auth);
    if (!secret)
        return Error("the phone's secret");
    auto peer = public_key_of(*ua_key);
    if (!peer)
        return Error("the phone's key is not a key");
    // This is a key pair for a single message, not the install key, which only signs the
    // Authorization value.
    if (!sender)
        sender = TRY(PushKey::from_scalar(p256_secret_new()));
    if (!salt) {
        std::string drawn(16, '\0');
        if (RAND_bytes(reinterpret_cast<unsigned char*>(drawn.data()), 16) != 1)
            throw std::runtime_error("the system's random numbers");
        salt = drawn;
    }
    auto shared = ecdh(static_cast<EVP_PKEY*>(sender->evp()), peer->first.get());
    auto prk_key = hmac_sha256(*secret, shared);
    std::string key_info = "WebPush: info";
    // The zero byte is part of the label and is added as a character, since a zero inside a C
    // string literal would end the append there. The phone's key comes first, then the sender's.
    key_info += '\0';
    key_info += *ua_key;
    key_info += sender->public_point();
    auto ikm = hkdf_expand(prk_key, key_info, 32);
    auto prk = hmac_sha256(*salt, ikm);
    // The explicit lengths take in the closing zero byte: 27 characters and the zero make 28, and
    // for the nonce 23 and the zero make 24. Without a length the view would stop before it.
    auto cek = hkdf_expand(prk, std::string_view("Content-Encoding: aes128gcm\0", 28), 16);
    auto nonce = hkdf_expand(prk, std::string_view("Content-Encoding: nonce\0", 24), 12);
    std::string plain(payload);
    // The byte 2 marks the last record, and there is just one. With this byte and the 16-byte tag,
    // a payload may have at most 4079 bytes to fit the record size of 4096 given below.
    plain += '\x02';
    std::string body = *salt;
    // The header is the 16-byte salt, the record size as a big-endian 4096, the key length 65 and
    // the sender's public point, 86 bytes together. A payload of 100 bytes therefore makes a body
    // of 86 + 100 + 1 + 16 = 203.
    body += std::string("\x00\x00\x10\x00", 4);
    body += static_cast<char>(65);
    body += sender->public_point();
    body += aes128gcm_seal(cek, nonce, plain);
    return body;
}

uint64_t now_seconds()
{
    auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A clock set before 1970 gives a negative count, which would turn into a huge number as
    // unsigned.
    return s < 0 ? 0 : static_cast<uint64_t>(s);
}

Result<int> web_push_send(PushKey const& key, Sub const& sub, std::string_view payload, uint64_t now_s)
{
    // Comes first, so that nothing is encrypted, signed or sent for an address outside the known
    // hosts.
    auto origin = push_endpoint_check(sub.endpoint);
    if (!origin)
        return Error("That is not the address of a browser's push service.");
    auto body = TRY(web_push_encrypt(sub.p256dh, sub.auth, payload));
    auto authorization = TRY(vapid_authorization(key, *origin, now_s, VAPID_CONTACT));
    // curl reads its config line by line, so a line break in either value would start a new
    // option.
    if (authorization.find_first_of("\r\n") != std::string::npos || sub.endpoint.find_first_of("\r\n") != std::string::npos)
        return Error("the push address is not one line");

    char const* tmpdir = std::getenv("TMPDIR");
    // The token and address go through a file readable by its owner alone, because a process's
    // arguments can be seen by other users of the computer. The random name keeps sends that run
    // at the same time apart.
    auto note = fs::path(tmpdir && *tmpdir ? tmpdir : "/tmp") / fmt::format("bt-push-{}.curl", uuid4_hex());
    std::string lines = "header = " + curl_quoted("Authorization: " + authorization) + "\nurl = " + curl_quoted(sub.endpoint) + "\n";
    auto wrote = write_file_if_missing(note, lines, 0600);
    if (wrote.is_error())
        return Error("the note for curl: " + wrote.error().sentence());
    // A file already at this path is not used, since its contents would not be the lines made
    // above.
    if (!wrote.value())
        return Error("the note for curl: " + errno_text(EEXIST));
    // "-q" must be the first argument for curl to skip the user's own config. The answer's body is
    // thrown away and "-w" prints the status, so standard output holds nothing but the number.
    // "-m" ends the try after 20 seconds, and the TTL lets the service hold the message for ten
    // minutes while the phone is away.
    std::vector<std::string> argv {
        "curl", "-q", "-g", "-s", "-m", "20", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST",
        "-H", "Content-Encoding: aes128gcm", "-H", "Content-Type: application/octet-stream", "-H", "TTL: 600",
        "-H", "Urgency: high", "--data-binary", "@-", "--config", note.string(),
    };
    SpawnOptions options;
    options.in = Stdio::Pipe;
    options.out = Stdio::Pipe;
    options.err = Stdio::Null;
    // The encrypted body goes in through standard input, which "@-" reads. The note is removed
    // after curl has ended, as curl must still be able to read it, and before the result is looked
    // at, so a failed run leaves none behind.
    auto done = run_process(argv, options, std::nullopt, body);
    ::unlink(note.c_str());
    if (done.is_error())
        return Error("curl was not found on this computer; it is what sends the notification");
    auto out = trim(done.value().out);
    std::string_view digits = out;
    if (!digits.empty() && digits.front() == '+')
        digits.remove_prefix(1);
    // At most five digits keep std::stoul from overflowing; 99999 still gets through and is
    // stopped by the limit below.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return Error("the push service did not answer");
    auto status = std::stoul(std::string(digits));
    if (status > 65535)
        return Error("the push service did not answer");
    // curl prints 000 when no HTTP answer came, which gives 0 here and not an error.
    return static_cast<int>(status);
}

std::string push_message(std::string const& kind, std::string const& name, std::string const& place,
    std::optional<std::string> const& text, std::string const& session)
{
    // Name, place and text are cleaned and cut one by one, before they are joined, so a long text
    // cannot push out the place, and the line break added below is kept.
    auto clean_name = notify_text_clean(name, 60);
    auto clean_place = notify_text_clean(place, 60);
    auto clean_text = text ? notify_text_clean(*text, 140) : std::string();
    // A kind not listed here reads as "is done". The name "Build" with the kind "failed" gives the
    // title "Build failed".
    char const* verb = kind == "needs" ? "needs you"
        : kind == "failed"             ? "failed"
        : kind == "job"                ? "has a report"
        : kind == "test"               ? "can reach this phone"
                                       : "is done";
    std::string body;
    // The line break goes in only between two non-empty parts; with one part empty the other
    // stands alone, and with both empty the body is empty.
    if (!clean_text.empty() && !clean_place.empty())
        body = clean_text + "\n" + clean_place;
    else
        body = clean_text.empty() ? clean_place : clean_text;
    Json j = Json::object();
    j["t"] = clean_name + " " + verb;
    j["b"] = body;
    j["s"] = session;
    j["k"] = kind;
    return json_compact(j);
}
