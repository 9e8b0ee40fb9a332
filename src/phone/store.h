#pragma once

// The phones paired with this computer and the settings of phone access, kept in
// phones.json in the data folder: read once at start, held behind one lock, written whole
// after every change. Beside the record sit the pairing code on show and the times of recent
// wrong codes, each behind a lock of its own; no operation here holds two of the three.
// Thread: any, internally locked.

#include "base/json.h"
#include "base/clock.h"
#include "base/result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

enum class PhoneLevel {
    View = 0,
    Reply = 1,
    Full = 2,
};

// "view", "reply", "full" (JSON and arguments); "View", "Reply", "Full" (log lines).
char const* phone_level_name(PhoneLevel level);
char const* phone_level_log_name(PhoneLevel level);
std::optional<PhoneLevel> phone_level_from_value(Json const& value);

struct Notify {
    bool needs { true };
    bool done { true };
    bool text { false };
};

struct Sub {
    std::string endpoint;
    std::string p256dh;
    std::string auth;
};

struct Phone {
    std::string id;
    std::string name;
    std::string key_hash;
    PhoneLevel level { PhoneLevel::Reply };
    uint64_t created_ms { 0 };
    uint64_t seen_ms { 0 };
    std::optional<Sub> push;
    Notify notify;
    std::optional<std::string> tail_ip;
};

struct PhoneRecord {
    bool enabled { false };
    uint16_t port { 8790 };
    std::string address;
    bool address_manual { false };
    bool awake { true };
    std::vector<Phone> phones;
    bool told_done { false };
};

Json phone_notify_json(Notify const& notify);
// The file's text: pretty JSON, two spaces per level, no line break after the last brace.
std::string phone_record_text(PhoneRecord const& record);
// The record the text holds, or why it holds none.
Result<PhoneRecord> phone_record_parse(std::string_view text);

// The code on show, good up to and including until_ms.
struct PendingPairing {
    std::string code;
    uint64_t until_ms { 0 };
};

// Refusals of pairing and of a phone's cookie, in variant order.
struct PairError {
    enum class Kind {
        WrongCode,
        Expired,
        Blocked,
        Unknown,
        TooOld,
        TooMany,
    };
    Kind kind;
    uint64_t blocked_until_ms { 0 };

    std::string text() const;
    int status() const;
    std::string log_form() const;
};

struct HttpAnswer {
    int status { 200 };
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

HttpAnswer pair_error_response(PairError const& error);

struct HeaderLine;
struct PairOutcome;

// The record, the code on show and the recent wrong codes, each behind its own lock, reached
// only through the functions below, which are its friends.
class PhoneStore {
public:
    // The default record (done notices on), saved to `path`; load one with phone_store_load.
    explicit PhoneStore(std::filesystem::path path = {});
    std::filesystem::path const& path() const { return m_path; }

private:
    friend std::unique_ptr<PhoneStore> phone_store_load(std::filesystem::path const& data_dir);
    friend Result<void> phone_store_change(PhoneStore& store, std::function<void(PhoneRecord&)> const& change);
    friend bool phone_store_update(PhoneStore& store, std::function<bool(PhoneRecord&)> const& change);
    friend PhoneRecord phone_store_snapshot(PhoneStore& store);
    friend std::optional<Phone> phone_find(PhoneStore& store, std::string const& id);
    friend std::variant<Phone, PairError> phone_by_key(PhoneStore& store, std::vector<HeaderLine> const& headers, uint64_t now_ms);
    friend bool phone_key_known(PhoneStore& store, std::vector<HeaderLine> const& headers);
    friend void pairing_code_clear(PhoneStore& store);
    friend PendingPairing pairing_code_put(PhoneStore& store, PendingPairing shown);
    friend std::optional<uint64_t> pairing_until(PhoneStore& store, uint64_t now_ms);
    friend PairOutcome api_pair(PhoneStore& store, Json const& body, std::vector<HeaderLine> const& headers,
        std::string const& pc, uint64_t now_ms);

    std::filesystem::path m_path;

    std::mutex m_mutex;
    PhoneRecord m_record;

    std::mutex m_pairing_mutex;
    std::optional<PendingPairing> m_pairing;

    std::mutex m_failures_mutex;
    std::vector<uint64_t> m_pair_failures;
};

// Reads phones.json. A missing file gives the default record. A file that cannot be read as
// a record is set aside beside itself ("phones.json.unreadable-<seconds>", never over an
// earlier copy) and logged, so the next save never overwrites the only copy of the paired phones.
std::unique_ptr<PhoneStore> phone_store_load(std::filesystem::path const& data_dir);
// Changes a copy of the record, saves it and only then keeps it, under the store lock; the
// record stays as it was when the file could not be written.
// Error: "could not save phones.json: {system text}".
Result<void> phone_store_change(PhoneStore& store, std::function<void(PhoneRecord&)> const& change);
// Changes the record in place under the store lock and, when `change` answers true, writes it
// whole, owner-only, through a temporary file and a rename; a failed write is logged and the
// change kept. Answers what `change` answered. `change` only changes the record.
bool phone_store_update(PhoneStore& store, std::function<bool(PhoneRecord&)> const& change);
PhoneRecord phone_store_snapshot(PhoneStore& store);
std::optional<Phone> phone_find(PhoneStore& store, std::string const& id);
void phone_store_remove(PhoneStore& store, std::string const& id);
void phone_push_set(PhoneStore& store, std::string const& id, Sub const& sub);
void phone_push_clear(PhoneStore& store, std::string const& id);

struct HeaderLine {
    std::string name;
    std::string value;
};

// The phone behind a request's cookie `btp`, or Unknown / TooOld (a phone idle more than 30
// days is removed). `now_ms` is the wall clock.
std::variant<Phone, PairError> phone_by_key(PhoneStore& store, std::vector<HeaderLine> const& headers, uint64_t now_ms);
// Whether the request's cookie names a paired phone with its key; changes nothing (the
// gateway tells a paired phone's connections from a stranger's with it).
bool phone_key_known(PhoneStore& store, std::vector<HeaderLine> const& headers);

std::string sha256_hex(std::string_view text);

// Pairing.
inline constexpr std::string_view PAIR_CODE_ALPHABET = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
inline constexpr uint64_t PAIR_CODE_LIFE_MS = 120000;
inline constexpr uint64_t PAIR_FAILURE_WINDOW_MS = 600000;
inline constexpr size_t PAIR_FAILURE_LIMIT = 5;
inline constexpr size_t PHONES_MAX = 12;
inline constexpr uint64_t PHONE_COOKIE_SECONDS = 34560000;

// Ten characters of the alphabet from the secure random source.
std::string pair_code_draw();
std::string pair_code_normalize(std::string_view typed);
std::string phone_name_clean(std::string_view name);
void pairing_code_clear(PhoneStore& store);
// Puts a fresh code on show until now + two minutes; answers it.
PendingPairing pairing_code_show(PhoneStore& store, uint64_t now_ms);
// Puts the given code on show (pairing_code_show's drawn one, or a test's); answers it.
PendingPairing pairing_code_put(PhoneStore& store, PendingPairing shown);
std::optional<uint64_t> pairing_until(PhoneStore& store, uint64_t now_ms);

// The Set-Cookie value for the phone cookie.
std::string phone_cookie(std::vector<HeaderLine> const& headers, std::string const& value, uint64_t seconds);

struct PairOutcome {
    HttpAnswer answer;
    bool paired { false };
};

// The logic of POST /api/pair: `body` is the request's JSON value. `pc` names this computer
// in the answer.
PairOutcome api_pair(PhoneStore& store, Json const& body, std::vector<HeaderLine> const& headers, std::string const& pc,
    uint64_t now_ms);
