/*
 * Reads, checks and writes the record of paired phones, recognises a phone by its cookie, and
 * pairs new ones by a short code. Loading turns the file's JSON into a record; later changes run
 * under the record's lock and are written through one shared write function. Pairing passes
 * through the recent wrong tries, the code on show and the record in turn, letting go of each lock
 * before it takes the next. A new phone gets its key in a cookie while the record keeps just the
 * hash, so later requests are matched by hashing the key they bring.
 */
#include "phone/store.h"

#include "base/clock.h"

#include "base/applog.h"
#include "base/files.h"
#include "base/json_depth.h"
#include "base/random.h"
#include "base/text.h"
#include "phone/phone_text.h"

#include <chrono>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <set>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

// 30 days: 30 * 86,400,000 ms. The number is above the signed 32-bit range, hence the unsigned
// 64-bit type.
constexpr uint64_t IDLE_LIMIT_MS = 2592000000ULL;
// The least age of seen_ms before it is refreshed, so that a busy phone does not cause a file
// write with every request.
constexpr uint64_t SEEN_EVERY_MS = 60000;

// Parses text as JSON, refusing any object that names a member twice.

struct Bad : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Null means the member is absent; a member holding JSON null is found and gives a pointer. The
// pointer reaches into `object`, so it holds only while that object lives unchanged.
Json const* member(Json const& object, char const* key)
{
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The fallback stands in for an absent member only. A present member of another type, null
// included, throws and so fails the whole record.
bool read_bool(Json const& object, char const* key, bool fallback)
{
    auto const* v = member(object, key);
    if (!v)
        return fallback;
    if (!v->is_boolean())
        throw Bad(fmt::format("{} is not true or false", key));
    return v->get<bool>();
}

// Passing nullopt as the fallback makes the member required. An empty text that is present is
// accepted as it is.
std::string read_text(Json const& object, char const* key, std::optional<std::string> fallback)
{
    auto const* v = member(object, key);
    if (!v) {
        if (!fallback)
            throw Bad(fmt::format("{} is missing", key));
        return *fallback;
    }
    if (!v->is_string())
        throw Bad(fmt::format("{} is not a text", key));
    return v->get<std::string>();
}

// Required, with no fallback. A number with a fraction part, even 5.0, is held as floating point
// and refused.
uint64_t read_u64(Json const& object, char const* key)
{
    auto const* v = member(object, key);
    if (!v)
        throw Bad(fmt::format("{} is missing", key));
    if (v->is_number_unsigned())
        return v->get<uint64_t>();
    // A whole number can also be held as signed; it is taken when not negative, so the cast keeps
    // its value.
    if (v->is_number_integer() && v->get<int64_t>() >= 0)
        return static_cast<uint64_t>(v->get<int64_t>());
    throw Bad(fmt::format("{} is not a whole number of 0 or more", key));
}

// Throws Bad at the first member that does not fit, so no half-read phone gets out. Id, name,
// key_hash, level and both times are required; push, notify and tail_ip may be missing.
Phone read_phone(Json const& v)
{
    if (!v.is_object())
        throw Bad("a phone is not an object");
    Phone p;
    p.id = read_text(v, "id", std::nullopt);
    p.name = read_text(v, "name", std::nullopt);
    p.key_hash = read_text(v, "key_hash", std::nullopt);
    auto const* level = member(v, "level");
    if (!level)
        throw Bad("level is missing");
    auto parsed = phone_level_from_value(*level);
    if (!parsed)
        throw Bad("level is not view, reply or full");
    p.level = *parsed;
    p.created_ms = read_u64(v, "created_ms");
    p.seen_ms = read_u64(v, "seen_ms");
    // Absent and null both mean no push subscription. Once there is an object, all three of its
    // texts are required.
    if (auto const* push = member(v, "push"); push && !push->is_null()) {
        if (!push->is_object())
            throw Bad("push is not an object");
        p.push = Sub { read_text(*push, "endpoint", std::nullopt), read_text(*push, "p256dh", std::nullopt),
            read_text(*push, "auth", std::nullopt) };
    }
    // Without this member the defaults of Notify stay. The fallbacks below repeat those defaults,
    // so a partly filled object gives the same result for what it leaves out; keep the two in
    // step.
    if (auto const* notify = member(v, "notify")) {
        if (!notify->is_object())
            throw Bad("notify is not an object");
        p.notify.needs = read_bool(*notify, "needs", true);
        p.notify.done = read_bool(*notify, "done", true);
        p.notify.text = read_bool(*notify, "text", false);
    }
    if (auto const* tail = member(v, "tail_ip"); tail && !tail->is_null()) {
        if (!tail->is_string())
            throw Bad("tail_ip is not a text");
        p.tail_ip = tail->get<std::string>();
    }
    return p;
}

// The counterpart of read_phone: a member added to one needs the other too, or it is lost at the
// next load. Push and tail_ip are left out when unset, which read_phone takes as unset.
Json phone_json(Phone const& p)
{
    Json j = Json::object();
    j["id"] = p.id;
    j["name"] = p.name;
    j["key_hash"] = p.key_hash;
    j["level"] = phone_level_name(p.level);
    j["created_ms"] = p.created_ms;
    j["seen_ms"] = p.seen_ms;
    if (p.push) {
        Json s = Json::object();
        s["endpoint"] = p.push->endpoint;
        s["p256dh"] = p.push->p256dh;
        s["auth"] = p.push->auth;
        j["push"] = std::move(s);
    }
    j["notify"] = phone_notify_json(p.notify);
    if (p.tail_ip)
        j["tail_ip"] = *p.tail_ip;
    return j;
}

// Visible ASCII or tab only.
bool header_text_usable(std::string_view v)
{
    for (unsigned char c : v)
        if (c != '\t' && (c < 32 || c > 126))
            return false;
    return true;
}

// CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not tell
// how much of a hash matched. It needs equal lengths, hence the size check; a stored hash of
// another length simply does not match.
bool same_in_constant_time(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}

// These names go into phones.json and the answers, and phone_level_from_value reads them back, so
// the two must agree letter for letter.
char const* phone_level_name(PhoneLevel level)
{
    switch (level) {
    case PhoneLevel::View: return "view";
    case PhoneLevel::Reply: return "reply";
    case PhoneLevel::Full: return "full";
    }
    // Reached only by a value outside the enum; it gets the name of the lowest level.
    return "view";
}

char const* phone_level_log_name(PhoneLevel level)
{
    switch (level) {
    case PhoneLevel::View: return "View";
    case PhoneLevel::Reply: return "Reply";
    case PhoneLevel::Full: return "Full";
    }
    return "View";
}

// Matches exact lower-case names only: "Full", a number or null gives nullopt, which read_phone
// turns into a refusal.
std::optional<PhoneLevel> phone_level_from_value(Json const& value)
{
    if (!value.is_string())
        return std::nullopt;
    auto const& s = value.get_ref<std::string const&>();
    if (s == "view")
        return PhoneLevel::View;
    if (s == "reply")
        return PhoneLevel::Reply;
    if (s == "full")
        return PhoneLevel::Full;
    return std::nullopt;
}

Json phone_notify_json(Notify const& notify)
{
    Json j = Json::object();
    j["needs"] = notify.needs;
    j["done"] = notify.done;
    j["text"] = notify.text;
    return j;
}

std::string phone_record_text(PhoneRecord const& record)
{
    Json j = Json::object();
    j["enabled"] = record.enabled;
    j["port"] = record.port;
    j["address"] = record.address;
    j["address_manual"] = record.address_manual;
    j["awake"] = record.awake;
    Json phones = Json::array();
    for (auto const& p : record.phones)
        phones.push_back(phone_json(p));
    j["phones"] = std::move(phones);
    j["told_done"] = record.told_done;
    return json_pretty(j);
}

// One bad member anywhere, even in a single phone, refuses the whole record, so the caller never
// saves a list with phones silently dropped. Absent top-level members take defaults. The readers
// report through Bad, which is caught here and becomes the Error.
Result<PhoneRecord> phone_record_parse(std::string_view text)
{
    auto json = json_parse_unique(text);
    if (!json)
        return Error("it is not JSON, or it names a member twice");
    if (!json->is_object())
        return Error("it is not a JSON object");
    try {
        PhoneRecord r;
        r.enabled = read_bool(*json, "enabled", false);
        if (auto const* port = member(*json, "port")) {
            // An unsigned value is compared as unsigned, since one beyond the int64 range could
            // turn negative when read as signed. 0 and 65535 pass, 65536 and -1 do not.
            if (!port->is_number_integer() || (port->is_number_unsigned() ? port->get<uint64_t>() > 65535 : port->get<int64_t>() < 0 || port->get<int64_t>() > 65535))
                throw Bad("port is not a number from 0 to 65535");
            r.port = static_cast<uint16_t>(port->get<int64_t>());
        }
        r.address = read_text(*json, "address", std::string());
        r.address_manual = read_bool(*json, "address_manual", false);
        r.awake = read_bool(*json, "awake", true);
        if (auto const* phones = member(*json, "phones")) {
            if (!phones->is_array())
                throw Bad("phones is not a list");
            for (auto const& p : *phones)
                r.phones.push_back(read_phone(p));
        }
        // A file without this member gives false, which makes phone_store_load switch the done
        // notices on once.
        r.told_done = read_bool(*json, "told_done", false);
        return r;
    } catch (Bad const& e) {
        return Error(e.what());
    }
}

// The sentences shown to the user. "Ten minutes" and "30 days" are written out by hand and must
// follow PAIR_FAILURE_WINDOW_MS and IDLE_LIMIT_MS when those change.
std::string PairError::text() const
{
    switch (kind) {
    case Kind::WrongCode: return "That code is not right. Show a new one on the computer: the Phone panel, Pair a phone.";
    case Kind::Expired: return "This code has expired. Show a new one on the computer: the Phone panel, Pair a phone.";
    case Kind::Blocked: return "Too many wrong tries. Wait ten minutes, then pair again.";
    case Kind::Unknown: return "This phone is not connected to this computer.";
    case Kind::TooOld: return "This phone has not been used for 30 days. Pair it again.";
    case Kind::TooMany: return "Too many phones are paired. Remove one on the computer first.";
    }
    return {};
}

// 429 (too many requests) tells a block that passes with time from the other refusals, which are
// 403.
int PairError::status() const
{
    return kind == Kind::Blocked ? 429 : 403;
}

// Only Blocked carries a time, in milliseconds, so the log shows when pairing opens again.
std::string PairError::log_form() const
{
    switch (kind) {
    case Kind::WrongCode: return "WrongCode";
    case Kind::Expired: return "Expired";
    case Kind::Blocked: return fmt::format("Blocked({})", blocked_until_ms);
    case Kind::Unknown: return "Unknown";
    case Kind::TooOld: return "TooOld";
    case Kind::TooMany: return "TooMany";
    }
    return {};
}

HttpAnswer pair_error_response(PairError const& error)
{
    Json body = Json::object();
    body["error"] = error.text();
    return HttpAnswer { error.status(), { { "content-type", "application/json" } }, json_compact(body) };
}

static void phone_store_save(PhoneStore const& store, PhoneRecord const& record);

// Takes no lock, because nobody else can hold the store before it is returned. It always answers a
// usable store: when the file is missing or unreadable, that is the default record.
std::unique_ptr<PhoneStore> phone_store_load(fs::path const& data_dir)
{
    auto store = std::make_unique<PhoneStore>(data_dir / "phones.json");
    auto text = read_file_if_exists(store->m_path);
    if (text.is_error() || !text.value()) {
        // Paired phones and their push secrets would be lost at the next save: keep the file.
        std::error_code ec;
        // symlink_status looks at the path itself, so a link whose target is gone still counts as
        // something to set aside. If nothing is found there, the read error is only logged.
        if (text.is_error() && fs::exists(fs::symlink_status(store->m_path, ec)))
            (void)set_aside_with_warning(store->m_path, text.error().sentence());
        else if (text.is_error())
            app_log("WARN", fmt::format("phone: could not read {}: {}", store->m_path.string(), text.error().sentence()));
        store->m_record.told_done = true;
        return store;
    }
    auto parsed = phone_record_parse(*text.value());
    if (parsed.is_error()) {
        // Paired phones and their push secrets would be lost at the next save: keep the file.
        auto aside = set_aside_unreadable(store->m_path);
        app_log("WARN", fmt::format("phone: {} could not be read ({}); {}", store->m_path.string(), parsed.error().sentence(),
                            aside.is_error() ? "it is left in place: " + aside.error().sentence() : "it is kept as " + aside.value().filename().string()));
        store->m_record.told_done = true;
        return store;
    }
    store->m_record = parsed.release_value();
    // Runs once per file: phones with done notices off get them switched on. After that a phone's
    // own choice to switch them off is kept.
    if (!store->m_record.told_done) {
        size_t changed = 0;
        for (auto& p : store->m_record.phones) {
            if (!p.notify.done) {
                p.notify.done = true;
                ++changed;
            }
        }
        // Must be set before the save. With false in the file, the next start would switch the
        // notices on again for phones that had turned them off. The save happens even when no
        // phone changed, to record the mark.
        store->m_record.told_done = true;
        phone_store_save(*store, store->m_record);
        if (changed > 0)
            app_log("INFO", fmt::format("phone: {} paired phone(s) are told when a session is done from now on (it was off "
                                        "unless switched on); the switch is in the phone app, under More",
                                changed));
    }
    store->m_record.told_done = true;
    return store;
}

// Takes no lock itself: callers hold m_mutex, except during loading. A failure to make the folder
// is not reported on its own, as the write after it then fails and is logged.
static Result<void> phone_store_write(PhoneStore const& store, PhoneRecord const& record)
{
    (void)make_dirs(store.path().parent_path(), 0700);
    auto written = write_private_file_atomic(store.path(), phone_record_text(record), Durability::Flush);
    if (written.is_error())
        app_log("WARN", fmt::format("phone: could not save {}: {}", store.path().string(), written.error().sentence()));
    return written;
}

// For callers that keep their change in memory whether or not it reached the disk;
// phone_store_write has already logged a failure.
static void phone_store_save(PhoneStore const& store, PhoneRecord const& record)
{
    (void)phone_store_write(store, record);
}

PhoneStore::PhoneStore(fs::path path)
    : m_path(std::move(path))
{
    // A new record has no phones from before the done notices came on by default, so there is
    // nothing to convert.
    m_record.told_done = true;
}

// `change` runs with m_mutex held, and the mutex is not recursive, so it must not call functions
// that lock the record again. It should answer false only if it altered nothing: such an
// alteration would stay in memory, unsaved until some later write.
bool phone_store_update(PhoneStore& store, std::function<bool(PhoneRecord&)> const& change)
{
    std::lock_guard lock(store.m_mutex);
    if (!change(store.m_record))
        return false;
    phone_store_save(store, store.m_record);
    return true;
}

Result<void> phone_store_change(PhoneStore& store, std::function<void(PhoneRecord&)> const& change)
{
    std::lock_guard lock(store.m_mutex);
    // Working on a copy means that a failed write, or a `change` that throws, leaves the live
    // record untouched.
    auto next = store.m_record;
    change(next);
    auto written = phone_store_write(store, next);
    if (written.is_error())
        return Error(fmt::format("could not save {}: {}", store.path().filename().string(), written.error().sentence()), written.error().kind());
    store.m_record = std::move(next);
    return {};
}

// A copy made under the lock: the caller may read it at leisure, but it does not follow later
// changes.
PhoneRecord phone_store_snapshot(PhoneStore& store)
{
    std::lock_guard lock(store.m_mutex);
    return store.m_record;
}

// Answers a copy, since a pointer into the list could dangle once the lock is released and another
// thread adds or removes a phone.
std::optional<Phone> phone_find(PhoneStore& store, std::string const& id)
{
    std::lock_guard lock(store.m_mutex);
    for (auto const& p : store.m_record.phones)
        if (p.id == id)
            return p;
    return std::nullopt;
}

// An unknown id erases nothing, so the answer is false and the file is not written.
void phone_store_remove(PhoneStore& store, std::string const& id)
{
    (void)phone_store_update(store, [&](PhoneRecord& record) {
        return std::erase_if(record.phones, [&](Phone const& p) { return p.id == id; }) > 0;
    });
}

// Replaces any earlier subscription. If the phone has been removed meanwhile, nothing is changed
// or written.
void phone_push_set(PhoneStore& store, std::string const& id, Sub const& sub)
{
    (void)phone_store_update(store, [&](PhoneRecord& record) {
        for (auto& p : record.phones) {
            if (p.id == id) {
                p.push = sub;
                return true;
            }
        }
        return false;
    });
}

// A known phone causes a write even if it had no subscription; an unknown one does not.
void phone_push_clear(PhoneStore& store, std::string const& id)
{
    (void)phone_store_update(store, [&](PhoneRecord& record) {
        for (auto& p : record.phones) {
            if (p.id == id) {
                p.push.reset();
                return true;
            }
        }
        return false;
    });
}

namespace {

// The phone's id and the hash of its key, from the request's cookie `btp`.
std::optional<std::pair<std::string, std::string>> cookie_key(std::vector<HeaderLine> const& headers)
{
    // The first `btp` found wins; later ones, in the same header or another, are ignored. Cookie
    // headers with characters outside visible ASCII and tab are passed over whole.
    std::optional<std::string> value;
    for (auto const& h : headers) {
        if (value)
            break;
        if (!equal_ascii_nocase(h.name, "cookie") || !header_text_usable(h.value))
            continue;
        for (auto piece : split_on(h.value, ';')) {
            auto t = trim(piece);
            if (t.starts_with("btp=")) {
                value = t.substr(4);
                break;
            }
        }
    }
    if (!value)
        return std::nullopt;
    // Splits at the first dot: "ab12.k9" gives the id "ab12" and the hash of "k9". Further dots
    // would belong to the key, so an id must never contain one.
    auto dot = value->find('.');
    if (dot == std::string::npos)
        return std::nullopt;
    return std::pair { value->substr(0, dot), sha256_hex(std::string_view(*value).substr(dot + 1)) };
}

}

// Does not look at the idle time: a phone unused for more than 30 days still counts as known until
// phone_by_key removes it.
bool phone_key_known(PhoneStore& store, std::vector<HeaderLine> const& headers)
{
    auto key = cookie_key(headers);
    if (!key)
        return false;
    std::lock_guard lock(store.m_mutex);
    for (auto const& p : store.m_record.phones)
        if (p.id == key->first && same_in_constant_time(p.key_hash, key->second))
            return true;
    return false;
}

// Needs both the id and the key's hash to match; a wrong key gives the same Unknown as a missing
// phone, so the answer does not tell which ids exist.
std::variant<Phone, PairError> phone_by_key(PhoneStore& store, std::vector<HeaderLine> const& headers, uint64_t now)
{
    auto key = cookie_key(headers);
    if (!key)
        return PairError { PairError::Kind::Unknown };
    auto const& [id, hash] = *key;
    std::lock_guard lock(store.m_mutex);
    auto& phones = store.m_record.phones;
    for (auto it = phones.begin(); it != phones.end(); ++it) {
        if (it->id != id || !same_in_constant_time(it->key_hash, hash))
            continue;
        // If the clock was set back and seen_ms lies ahead, the idle time is 0; the plain
        // subtraction would wrap to a huge number and remove the phone.
        uint64_t idle = now > it->seen_ms ? now - it->seen_ms : 0;
        if (idle > IDLE_LIMIT_MS) {
            // `it` is invalid after the erase, so the function returns without touching it again.
            // A phone idle for exactly 30 days is still let in.
            phones.erase(it);
            phone_store_save(store, store.m_record);
            return PairError { PairError::Kind::TooOld };
        }
        // Requests 30 s, 60 s and 90 s after seen_ms cause one write, at 90 s, because exactly
        // 60,000 ms is not yet enough.
        if (idle > SEEN_EVERY_MS) {
            it->seen_ms = now;
            phone_store_save(store, store.m_record);
        }
        return *it;
    }
    return PairError { PairError::Kind::Unknown };
}

// Gives 64 lower-case hex digits; the byte 0xA7 becomes "a7". Stored key hashes are compared with
// this text, so another hash or letter case would make every paired phone unknown.
std::string sha256_hex(std::string_view text)
{
    unsigned char digest[32];
    unsigned int len = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len != 32)
        throw std::runtime_error("SHA-256 is not available");
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (auto b : digest) {
        out += HEX[b >> 4];
        out += HEX[b & 15];
    }
    return out;
}


// Throws when the random source fails instead of giving a guessable code. Bytes are fetched 16 at
// a time, and again if too many were skipped to fill ten places.
std::string pair_code_draw()
{
    std::string code;
    while (code.size() < 10) {
        unsigned char bytes[16];
        if (RAND_bytes(bytes, sizeof bytes) != 1)
            throw std::runtime_error("the system's random numbers");
        for (auto b : bytes) {
            // 248 is 8 * 31, so the bytes 0 to 247 hit each of the 31 characters exactly eight
            // times. Keeping 248 to 255 would favour the first eight characters. For example, 40 %
            // 31 = 9 picks K.
            if (b > 247)
                continue;
            code += PAIR_CODE_ALPHABET[b % 31];
            if (code.size() == 10)
                break;
        }
    }
    return code;
}

// Lets people type the code in groups and in small letters: " abcd-efgh 23" becomes "ABCDEFGH23".
// Other characters are kept, so they make the code wrong instead of being quietly dropped.
std::string pair_code_normalize(std::string_view typed)
{
    std::string out;
    for (char c : unicode_trim(typed)) {
        if (c == ' ' || c == '-')
            continue;
        out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return out;
}

// Removes the control characters (below 32 and 127 to 159), then trims and shortens. The limit of
// 40 counts code points, not bytes, so the cut never splits a UTF-8 sequence. A name with nothing
// left becomes "Phone".
std::string phone_name_clean(std::string_view name)
{
    std::vector<uint32_t> kept;
    for (auto cp : code_points(name))
        if (!(cp < 32 || (cp >= 127 && cp <= 159)))
            kept.push_back(cp);
    auto trimmed = code_points(unicode_trim(from_code_points(kept)));
    if (trimmed.size() > 40)
        trimmed.resize(40);
    auto out = from_code_points(trimmed);
    return out.empty() ? "Phone" : out;
}

void pairing_code_clear(PhoneStore& store)
{
    std::lock_guard lock(store.m_pairing_mutex);
    store.m_pairing.reset();
}

PendingPairing pairing_code_show(PhoneStore& store, uint64_t now)
{
    return pairing_code_put(store, PendingPairing { pair_code_draw(), now + PAIR_CODE_LIFE_MS });
}

// There is one code at a time: a new one replaces the old, which stops working at once even if it
// had time left.
PendingPairing pairing_code_put(PhoneStore& store, PendingPairing shown)
{
    std::lock_guard lock(store.m_pairing_mutex);
    store.m_pairing = shown;
    return shown;
}

// Leaves an expired code in place, so that api_pair can still answer Expired to someone who types
// it late.
std::optional<uint64_t> pairing_until(PhoneStore& store, uint64_t now)
{
    std::lock_guard lock(store.m_pairing_mutex);
    if (store.m_pairing && now < store.m_pairing->until_ms)
        return store.m_pairing->until_ms;
    return std::nullopt;
}

std::string phone_cookie(std::vector<HeaderLine> const& headers, std::string const& value, uint64_t seconds)
{
    // Secure is added only when the first x-forwarded-proto header says exactly "https". Over
    // plain http a browser would not keep a Secure cookie, and the phone would be unknown at its
    // next request.
    bool https = false;
    for (auto const& h : headers) {
        if (equal_ascii_nocase(h.name, "x-forwarded-proto")) {
            https = header_text_usable(h.value) && h.value == "https";
            break;
        }
    }
    auto text = fmt::format("btp={}; HttpOnly; SameSite=Strict; Path=/; Max-Age={}{}", value, seconds, https ? "; Secure" : "");
    // A control character such as a line break would end the header line early, so the result is
    // then empty and api_pair sends no cookie.
    for (unsigned char c : text)
        if ((c < 32 && c != '\t') || c == 127)
            return {};
    return text;
}

// Checks the block first, then the code, then the room for one more phone. Each refusal goes
// through `refuse`, which logs it and answers with paired false.
PairOutcome api_pair(PhoneStore& store, Json const& body, std::vector<HeaderLine> const& headers, std::string const& pc, uint64_t now)
{
    auto refuse = [](PairError error) {
        app_log("WARN", "phone: pairing refused (" + error.log_form() + ")");
        return PairOutcome { pair_error_response(error), false };
    };
    // A body that is no object, or a member that is missing or no text, gives an empty text, so
    // malformed input ends as an ordinary wrong code or as the default name.
    auto text_of = [&](char const* key) {
        if (!body.is_object())
            return std::string();
        auto it = body.find(key);
        return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto typed = text_of("code");
    auto name = text_of("name");

    {
        std::lock_guard lock(store.m_failures_mutex);
        // Forgets tries that are ten minutes old or more. One that lies ahead of a clock set back
        // counts as new and stays.
        std::erase_if(store.m_pair_failures, [&](uint64_t t) { return (now > t ? now - t : 0) >= PAIR_FAILURE_WINDOW_MS; });
        // Checked before the code is compared, so during a block even the right code is refused
        // and stays unused.
        if (store.m_pair_failures.size() >= PAIR_FAILURE_LIMIT) {
            // Tries are appended as they come, so the front is the earliest. With five at 0, 10,
            // 20, 30 and 40 s, the block ends at 600 s, when the first one drops out and four
            // remain.
            auto until = store.m_pair_failures.front() + PAIR_FAILURE_WINDOW_MS;
            return refuse(PairError { PairError::Kind::Blocked, until });
        }
    }

    auto code = pair_code_normalize(typed);
    // Wrong means no live code was there to guess, either none on show or an expired one, so it
    // does not count towards the block. WrongCounted is a miss against a live code. Both give the
    // same answer to the phone.
    enum class Match { Accepted, Expired, Wrong, WrongCounted } match;
    {
        std::lock_guard lock(store.m_pairing_mutex);
        if (!store.m_pairing) {
            match = Match::Wrong;
        } else {
            auto const& shown = store.m_pairing->code;
            bool live = now <= store.m_pairing->until_ms;
            bool equal = false;
            if (shown.size() == code.size()) {
                // Gathers the differences of all characters instead of stopping at the first, so
                // the time taken does not show how many were right. One differing pair, such as
                // 'A' ^ 'B' = 3, leaves diff non-zero for good.
                unsigned char diff = 0;
                for (size_t i = 0; i < code.size(); ++i)
                    diff |= static_cast<unsigned char>(shown[i] ^ code[i]);
                equal = diff == 0;
            }
            if (equal) {
                // A code works once: the right one is used up even when it came too late. `shown`
                // refers into m_pairing and must not be read after this reset.
                store.m_pairing.reset();
                match = live ? Match::Accepted : Match::Expired;
            } else {
                match = live ? Match::WrongCounted : Match::Wrong;
            }
        }
    }
    // Added only after the pairing lock is released, so the two locks are never held together.
    if (match == Match::WrongCounted) {
        std::lock_guard lock(store.m_failures_mutex);
        store.m_pair_failures.push_back(now);
    }
    if (match == Match::Wrong || match == Match::WrongCounted)
        return refuse(PairError { PairError::Kind::WrongCode });
    if (match == Match::Expired)
        return refuse(PairError { PairError::Kind::Expired });

    Phone phone;
    // The plain key is never stored: it leaves in the cookie below, and the record gets its hash.
    // A lost cookie therefore means pairing again.
    std::string key = uuid4_hex() + uuid4_hex();
    phone.id = uuid4_hex().substr(0, 12);
    phone.name = phone_name_clean(name);
    phone.key_hash = sha256_hex(key);
    phone.level = PhoneLevel::Reply;
    phone.created_ms = now;
    phone.seen_ms = now;
    bool room = false;
    {
        std::lock_guard lock(store.m_mutex);
        // Counting and adding under one lock keeps two pairings at the same moment from both
        // taking the last place. If the save fails, the phone stays paired in memory. With no room
        // the code is already spent, so the next try needs a new one.
        if (store.m_record.phones.size() < PHONES_MAX) {
            room = true;
            store.m_record.phones.push_back(phone);
            phone_store_save(store, store.m_record);
        }
    }
    if (!room)
        return refuse(PairError { PairError::Kind::TooMany });
    app_log("INFO", fmt::format("phone: paired \"{}\" ({}), level {}", phone.name, phone.id, phone_level_log_name(phone.level)));
    Json answer = Json::object();
    answer["name"] = phone.name;
    answer["level"] = phone_level_name(phone.level);
    answer["pc"] = pc;
    HttpAnswer http { 200, { { "content-type", "application/json" } }, json_compact(answer) };
    // Id, dot, key: the form cookie_key takes apart on later requests.
    auto cookie = phone_cookie(headers, phone.id + "." + key, PHONE_COOKIE_SECONDS);
    if (!cookie.empty())
        http.headers.emplace_back("set-cookie", cookie);
    return PairOutcome { std::move(http), true };
}
