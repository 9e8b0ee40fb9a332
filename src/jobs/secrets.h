#pragma once

// Secrets at rest: a job's secret values, a model entry's key, the Web Push key. Each is kept
// sealed with the install's one sealing key, which lives in the desktop keyring (reached
// through `secret-tool`) or, when there is no keyring, in `secret.key` in the data folder.
// Thread: any. The key is searched for on a thread of its own; a caller waits for the search
// at most 5 seconds. A key that was found is kept for the life of the process; a failure is
// kept for a minute when the keyring was slow to give it, and a later success clears it.

#include "base/result.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

Result<std::string> secret_seal(std::string const& plain);
Result<std::string> secret_open(std::string const& sealed);

// Where the sealing key is kept ("Secret Service keyring" or "a key file only you can read
// (no keyring was found)"), finding or making it when nothing needed it before; or the reason
// there is none.
Result<std::string> sealing_key_place();
// The same as far as it is known now, without waiting for the keyring (for the window's thread).
Result<std::string> sealing_key_place_known();

using SealingKey = std::array<unsigned char, 32>;

inline constexpr char const* KEYRING_PLACE = "Secret Service keyring";
inline constexpr char const* KEY_FILE_PLACE = "a key file only you can read (no keyring was found)";

// Sealing and opening with a given key, for the process-wide operations above and for tests.
Result<std::string> seal_with(SealingKey const& key, std::string_view plain);
Result<std::string> open_with(std::optional<SealingKey> const& key, std::string const& key_error, std::string_view sealed);

std::string key_hex(SealingKey const& key);
std::optional<SealingKey> key_hex_parse(std::string_view text);

// One run of `secret-tool`, as the key search needs to tell its outcomes apart.
struct KeyringAnswer {
    enum class Kind {
        Ok,        // exit 0: `out` holds the standard output
        NoItem,    // exit 1 with nothing on standard error: the keyring has no such item
        NoKeyring, // no `secret-tool`, or no Secret Service on the session bus
        Failed,    // anything else: `message` says what
    };
    Kind kind { Kind::Failed };
    std::string out;
    std::string message;
};
using KeyringRunner = std::function<KeyringAnswer(std::vector<std::string> const& args, std::optional<std::string> const& input)>;

// Runs the real `secret-tool` found on the search path.
KeyringAnswer secret_tool_run(std::vector<std::string> const& args, std::optional<std::string> const& input);

struct FoundKey {
    SealingKey key;
    std::string place;
    // Said once when the keyring lost the install's key and a new one took its place.
    std::optional<std::string> notice {};
};

inline constexpr char const* KEYRING_AWAY_SENTENCE
    = "The keyring is not running, and the key that sealed your job secrets is kept there. Nothing is lost: they "
      "open again once the keyring runs.";

inline constexpr char const* KEYRING_LOCKED_SENTENCE
    = "The keyring is locked or does not hold Brambletide's key. Unlock it (log in again) and try again; nothing is "
      "lost while the key is in the keyring.";
inline constexpr char const* KEYRING_ITEM_GONE_SENTENCE
    = "The keyring no longer holds Brambletide's key, so the secrets sealed with it cannot be opened. Enter them again.";

// Whether a search may make and store a new key, or only look for one (the look at start).
enum class KeyMaking { MayMake, LookOnly };

// The search for the install's key, in this order: the key file when one is there; the
// keyring's item; a new key stored in the keyring when the keyring plainly answers that it
// has no item; a new key file when the keyring cannot store one or there is no keyring at
// all. A keyring that is there but fails is an error, never a reason to write a key file;
// and no key is made while the keyring that holds the install's key (noted by
// "secret.keyring" in the data folder) is away or locked: the texts it sealed would no longer
// open. Only when that keyring lists no such item at all is a new key stored, with a notice.
Result<FoundKey> sealing_key_find(std::filesystem::path const& data_dir, KeyringRunner const& keyring,
    KeyMaking making = KeyMaking::MayMake);

// Starts looking for the install's key in the background (at start), so that the first
// command that needs it rarely waits; makes no key.
void sealing_key_warm_up();

// The install's other key, for texts the found key cannot open: the keyring's item when the
// key file was found, the key file when the keyring's key was (a key file made while the
// keyring was away). Looks only: nothing is made or stored. None when there is no other key.
std::optional<SealingKey> sealing_key_other(std::filesystem::path const& data_dir, FoundKey const& found, KeyringRunner const& keyring);

// Opens with the found key, then with the other one (asked for only then).
Result<std::string> open_with_either(SealingKey const& key, std::function<std::optional<SealingKey>()> const& other, std::string_view sealed);

// The key file: read when it exists (never through a link; a file that others may read has
// its mode narrowed to 0600 first), else made with a new key.
Result<SealingKey> key_file_load_or_create(std::filesystem::path const& data_dir);
