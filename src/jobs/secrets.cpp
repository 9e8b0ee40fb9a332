#include "jobs/secrets.h"

#include "base/applog.h"
#include "base/base64.h"
#include "base/datadir.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/process.h"
#include "base/threads.h"
#include "base/text.h"
#include "base/utf8.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr std::string_view MARK = "bt1";
constexpr size_t NONCE_BYTES = 12;
constexpr size_t TAG_BYTES = 16;

std::vector<std::string> const LOOKUP_ARGS { "lookup", "service", "Brambletide", "account", "job-secrets" };
// Lists the item without opening it, so a locked collection still shows that it holds one.
std::vector<std::string> const SEARCH_ARGS { "search", "--all", "service", "Brambletide", "account", "job-secrets" };
std::vector<std::string> const STORE_ARGS {
    "store", "--label=Brambletide job secrets", "service", "Brambletide", "account", "job-secrets"
};

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::optional<SealingKey> random_key()
{
    SealingKey key {};
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
        return std::nullopt;
    return key;
}

std::string keyring_failed(std::string const& message)
{
    return fmt::format("The keyring did not answer ({}); job secrets cannot be opened until it does.", message);
}

constexpr std::chrono::seconds KEYRING_WAIT { 5 };
constexpr char const* KEYRING_SLOW = "secret-tool: no answer within 5 seconds";
// What a search that may not make a key answers when only a new key would do.
constexpr char const* NOT_LOOKED_FOR = "not looked for";

constexpr char const* SEALED_ELSEWHERE = "decrypt: the secret was sealed with another key, or it was changed";

// Notes that the install's key is kept in the keyring, so that a start without the keyring
// never makes a key file that would take its place.
void note_keyring_holds_key(fs::path const& data_dir)
{
    auto path = data_dir / "secret.keyring";
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0)
        return;
    if (make_dirs(data_dir).is_error())
        return;
    (void)write_file_atomic(path, "The key that seals this install's secrets is kept in the Secret Service keyring.\n");
}

bool keyring_holds_key(fs::path const& data_dir)
{
    struct stat st {};
    return ::lstat((data_dir / "secret.keyring").c_str(), &st) == 0;
}

Result<FoundKey> in_keyring(fs::path const& data_dir, SealingKey const& key)
{
    note_keyring_holds_key(data_dir);
    return FoundKey { key, KEYRING_PLACE };
}

Result<FoundKey> in_key_file(fs::path const& data_dir)
{
    auto key = TRY(key_file_load_or_create(data_dir));
    return FoundKey { key, KEY_FILE_PLACE };
}

// The key read from a keyring answer; the keyring's own item is never replaced, so an item
// that holds something else is reported rather than overwritten.
Result<SealingKey> keyring_item_key(KeyringAnswer const& answer)
{
    if (auto key = key_hex_parse(answer.out))
        return *key;
    return Error("The keyring's item for Brambletide job secrets does not hold a key; job secrets cannot be opened until it is removed or repaired.");
}


}

std::string key_hex(SealingKey const& key)
{
    std::string out;
    for (auto b : key)
        out += fmt::format("{:02x}", b);
    return out;
}

std::optional<SealingKey> key_hex_parse(std::string_view text)
{
    auto t = trim(text);
    if (t.size() != 64)
        return std::nullopt;
    SealingKey key {};
    for (size_t i = 0; i < 32; ++i) {
        int hi = hex_value(t[2 * i]);
        int lo = hex_value(t[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        key[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return key;
}

Result<std::string> seal_with(SealingKey const& key, std::string_view plain)
{
    unsigned char nonce[NONCE_BYTES];
    if (RAND_bytes(nonce, sizeof nonce) != 1)
        return Error("encrypt: failed");
    // The cipher's length argument is an int; longer texts are refused rather than cut.
    if (plain.size() > static_cast<size_t>(INT32_MAX) - 64)
        return Error("encrypt: failed");
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::string out(MARK);
    out.append(reinterpret_cast<char const*>(nonce), sizeof nonce);
    size_t body = out.size();
    out.resize(body + plain.size() + TAG_BYTES);
    auto* dst = reinterpret_cast<unsigned char*>(out.data()) + body;
    int len = 0;
    int fin = 0;
    bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce) == 1
        && EVP_EncryptUpdate(ctx.get(), dst, &len, reinterpret_cast<unsigned char const*>(plain.data()), static_cast<int>(plain.size())) == 1
        && EVP_EncryptFinal_ex(ctx.get(), dst + len, &fin) == 1
        && static_cast<size_t>(len + fin) == plain.size()
        && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, TAG_BYTES, dst + plain.size()) == 1;
    if (!ok)
        return Error("encrypt: failed");
    return base64_encode(out);
}

Result<std::string> open_with(std::optional<SealingKey> const& key, std::string const& key_error, std::string_view sealed)
{
    auto decoded = base64_decode(sealed);
    if (decoded.is_error())
        return Error("bad secret: " + decoded.error().sentence());
    if (!key)
        return Error(key_error);
    auto const& bytes = decoded.value();
    if (bytes.size() < 16 || bytes.compare(0, MARK.size(), MARK) != 0)
        return Error("decrypt: not a secret this app sealed");
    std::string const changed = SEALED_ELSEWHERE;
    size_t start = MARK.size() + NONCE_BYTES;
    if (bytes.size() < start + TAG_BYTES)
        return Error(changed, ErrorKind::SealedElsewhere);
    auto const* nonce = reinterpret_cast<unsigned char const*>(bytes.data()) + MARK.size();
    auto const* cipher = reinterpret_cast<unsigned char const*>(bytes.data()) + start;
    size_t n = bytes.size() - start - TAG_BYTES;
    unsigned char tag[TAG_BYTES];
    std::copy(cipher + n, cipher + n + TAG_BYTES, tag);
    std::string plain(n, '\0');
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int len = 0;
    int fin = 0;
    // The tag is checked by the cipher in constant time at the final step.
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key->data(), nonce) == 1
        && EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, cipher, static_cast<int>(n)) == 1
        && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, TAG_BYTES, tag) == 1
        && EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) == 1;
    if (!ok) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return Error(changed, ErrorKind::SealedElsewhere);
    }
    if (!is_valid_utf8(plain))
        return Error("secret is not valid text");
    return plain;
}

namespace {

KeyringAnswer secret_tool_run_within(std::vector<std::string> const& args, std::optional<std::string> const& input,
    std::chrono::milliseconds limit)
{
    std::vector<std::string> argv { "secret-tool" };
    argv.insert(argv.end(), args.begin(), args.end());
    SpawnOptions options;
    options.in = input ? Stdio::Pipe : Stdio::Null;
    options.out = Stdio::Pipe;
    options.err = Stdio::Pipe;
    // Whether the keyring is there at all is read from secret-tool's own words below, which
    // GLib translates into the person's language: "Could not connect" is "Verbindung ist
    // gescheitert" in German, and a German desktop without a keyring then never fell back to
    // the key file. The C locale keeps them in English (it ignores LANGUAGE).
    options.env["LC_ALL"] = "C";
    KeyringAnswer answer;
    auto ran = run_process(argv, options, limit, input.value_or(""));
    if (ran.is_error()) {
        answer.kind = KeyringAnswer::Kind::NoKeyring;
        answer.message = "secret-tool: " + ran.error().sentence();
        return answer;
    }
    auto const& done = ran.value();
    if (done.timed_out) {
        answer.kind = KeyringAnswer::Kind::Failed;
        answer.message = fmt::format("secret-tool: no answer within {} seconds", limit.count() / 1000);
        return answer;
    }
    auto err = trim(display_form(done.err));
    answer.out = display_form(done.out);
    if (done.status == 0) {
        answer.kind = KeyringAnswer::Kind::Ok;
        return answer;
    }
    if (done.status == 1 && err.empty()) {
        answer.kind = KeyringAnswer::Kind::NoItem;
        return answer;
    }
    // No Secret Service on the session bus (or no session bus at all) means there is no
    // keyring here; every other complaint comes from a keyring that is there but failed.
    static constexpr std::string_view ABSENT[] = {
        "org.freedesktop.secrets was not provided",
        "Cannot autolaunch D-Bus",
        "Could not connect",
        "Failed to connect to socket",
        "ServiceUnknown",
        "DBUS_SESSION_BUS_ADDRESS",
    };
    answer.kind = KeyringAnswer::Kind::Failed;
    for (auto mark : ABSENT)
        if (err.find(mark) != std::string::npos)
            answer.kind = KeyringAnswer::Kind::NoKeyring;
    answer.message = err.empty() ? fmt::format("secret-tool ended with status {}", done.status) : replace_all(err, "\n", " ");
    return answer;
}

// For a look that a caller waits on.
KeyringAnswer secret_tool_run_briefly(std::vector<std::string> const& args, std::optional<std::string> const& input)
{
    return secret_tool_run_within(args, input, KEYRING_WAIT);
}

}

KeyringAnswer secret_tool_run(std::vector<std::string> const& args, std::optional<std::string> const& input)
{
    // A keyring may ask the person to unlock it, so the search waits long; but not endlessly.
    // No caller waits for it that long: the search runs on a thread of its own.
    return secret_tool_run_within(args, input, std::chrono::minutes(5));
}

Result<SealingKey> key_file_load_or_create(fs::path const& data_dir)
{
    auto path = data_dir / "secret.key";
    ReadRules rules;
    rules.cap = 4096;
    auto opened = open_regular_file_if_exists(path, rules);
    if (opened.is_error()) {
        struct stat lst {};
        if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode))
            return Error(fmt::format("{} is a symbolic link; job secrets need the key file itself there", path.string()));
        if (::lstat(path.c_str(), &lst) == 0 && !S_ISREG(lst.st_mode))
            return Error(fmt::format("{} does not hold a key", path.string()));
        return Error(fmt::format("{}: {}", path.string(), opened.error().sentence()));
    }
    if (auto const& file = opened.value()) {
        struct stat st {};
        if (::fstat(file->fd.get(), &st) == 0 && (st.st_mode & 077)) {
            if (::fchmod(file->fd.get(), 0600) != 0)
                return Error(fmt::format("{} can be read by others and its mode could not be narrowed: {}", path.string(), errno_text(errno)));
            app_log("WARN", fmt::format("job   {} could be read by others; its mode is now 0600", path.string()));
        }
        auto read = read_prefix(*file, 4097);
        if (read.is_error())
            return Error(fmt::format("{}: {}", path.string(), read.error().sentence()));
        auto text = read.release_value();
        auto key = key_hex_parse(text);
        OPENSSL_cleanse(text.data(), text.size());
        if (!key)
            return Error(fmt::format("{} does not hold a key", path.string()));
        return *key;
    }

    auto key = random_key();
    if (!key)
        return Error("the system's random source failed");
    auto made = make_dirs(data_dir);
    if (made.is_error())
        return Error(fmt::format("{}: {}", data_dir.string(), made.error().sentence()));
    // Written whole beside the file and linked into place, so the key file never exists half
    // written and an existing one is never replaced.
    auto hex = key_hex(*key);
    auto made_tmp = write_temp_beside(path, hex, Durability::Flush, 0600);
    OPENSSL_cleanse(hex.data(), hex.size());
    if (made_tmp.is_error())
        return Error(fmt::format("{}: {}", path.string(), made_tmp.error().sentence()));
    auto const& tmp = made_tmp.value();
    if (::link(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        if (err == EEXIST)
            return key_file_load_or_create(data_dir);
        return Error(fmt::format("{}: {}", path.string(), errno_text(err)));
    }
    ::unlink(tmp.c_str());
    return *key;
}

Result<FoundKey> sealing_key_find(fs::path const& data_dir, KeyringRunner const& keyring, KeyMaking making)
{
    auto path = data_dir / "secret.key";
    struct stat st {};
    // A key file that is there is the key's place, whatever it holds; a folder of that name
    // is passed over.
    if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        return in_key_file(data_dir);

    auto looked = keyring(LOOKUP_ARGS, std::nullopt);
    switch (looked.kind) {
    case KeyringAnswer::Kind::Ok:
        return in_keyring(data_dir, TRY(keyring_item_key(looked)));
    case KeyringAnswer::Kind::Failed:
        return Error(keyring_failed(looked.message));
    case KeyringAnswer::Kind::NoKeyring:
        if (keyring_holds_key(data_dir))
            return Error(KEYRING_AWAY_SENTENCE);
        if (making == KeyMaking::LookOnly)
            return Error(NOT_LOOKED_FOR, ErrorKind::NotLookedFor);
        return in_key_file(data_dir);
    case KeyringAnswer::Kind::NoItem:
        break;
    }

    // A locked collection answers a lookup as if it held no item. Once the install's key is
    // known to live in the keyring, no item is never a reason to make a key: the texts it
    // sealed would no longer open. Only a keyring that plainly lists no such item, locked or
    // not, has lost it.
    std::optional<std::string> gone_notice;
    if (keyring_holds_key(data_dir)) {
        auto listed = keyring(SEARCH_ARGS, std::nullopt);
        if (listed.kind != KeyringAnswer::Kind::Ok || !trim(listed.out).empty())
            return Error(KEYRING_LOCKED_SENTENCE);
        gone_notice = KEYRING_ITEM_GONE_SENTENCE;
    }
    if (making == KeyMaking::LookOnly)
        return Error(NOT_LOOKED_FOR, ErrorKind::NotLookedFor);

    auto key = random_key();
    if (!key)
        return Error("the system's random source failed");
    // A keyring that answers but cannot keep an item (no default collection on a fresh
    // desktop) leaves the key to the key file; the key made here is dropped. A keyring that
    // held the install's key is never given up for a key file.
    auto stored = keyring(STORE_ARGS, key_hex(*key));
    if (stored.kind != KeyringAnswer::Kind::Ok) {
        if (gone_notice)
            return Error(KEYRING_LOCKED_SENTENCE);
        return in_key_file(data_dir);
    }
    auto back = keyring(LOOKUP_ARGS, std::nullopt);
    if (back.kind == KeyringAnswer::Kind::Ok) {
        // When another start stored its key a moment earlier, the keyring's item is the key.
        auto found = TRY(in_keyring(data_dir, TRY(keyring_item_key(back))));
        found.notice = gone_notice;
        return found;
    }
    if (gone_notice)
        return Error(KEYRING_LOCKED_SENTENCE);
    return in_key_file(data_dir);
}

std::optional<SealingKey> sealing_key_other(fs::path const& data_dir, FoundKey const& found, KeyringRunner const& keyring)
{
    std::optional<SealingKey> other;
    if (found.place == KEYRING_PLACE) {
        struct stat st {};
        if (::lstat((data_dir / "secret.key").c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            auto key = key_file_load_or_create(data_dir);
            if (!key.is_error())
                other = key.value();
        }
    } else {
        auto looked = keyring(LOOKUP_ARGS, std::nullopt);
        if (looked.kind == KeyringAnswer::Kind::Ok)
            other = key_hex_parse(looked.out);
    }
    if (other && *other == found.key)
        return std::nullopt;
    return other;
}

Result<std::string> open_with_either(SealingKey const& key, std::function<std::optional<SealingKey>()> const& other, std::string_view sealed)
{
    auto opened = open_with(key, {}, sealed);
    if (!opened.is_error() || opened.error().kind() != ErrorKind::SealedElsewhere)
        return opened;
    if (auto second = other())
        if (auto again = open_with(*second, {}, sealed); !again.is_error())
            return again;
    return opened;
}

namespace {

constexpr auto FAILURE_KEPT = std::chrono::minutes(1);
// A search slower than this is remembered when it fails, so that a keyring that hangs costs
// one wait a minute rather than one a call; a keyring that answers at once is asked again.
constexpr auto SLOW_SEARCH = std::chrono::seconds(1);

using Clock = std::chrono::steady_clock;

struct KeyCache {
    std::mutex mutex;
    std::condition_variable settled;
    fs::path data_dir;
    std::optional<FoundKey> found;
    std::optional<SealingKey> other; // kept once found; looked for again while there is none
    std::optional<std::string> failure;
    bool failure_kept { false };
    Clock::time_point failed_at {};
    bool searching { false };
    uint64_t searches_ended { 0 };
    std::optional<std::string> notice; // said once, by the first open that needs it
};

KeyCache& key_cache()
{
    static KeyCache cache;
    return cache;
}

void fail_locked(KeyCache& cache, std::string sentence, bool kept)
{
    cache.failure = std::move(sentence);
    cache.failure_kept = kept;
    cache.failed_at = Clock::now();
}

// Starts the search for the key on a thread of its own; the caller holds the cache's lock.
// Its outcome lands in the cache whenever it comes, so a search that outlived its callers'
// wait still fills the key.
void search_start_locked(KeyCache& cache, fs::path const& data_dir, KeyMaking making)
{
    cache.searching = true;
    cache.data_dir = data_dir;
    auto started = spawn_named_thread("keyring", [&cache, data_dir, making] {
        auto began = Clock::now();
        auto outcome = sealing_key_find(data_dir, secret_tool_run, making);
        bool slow = Clock::now() - began >= SLOW_SEARCH;
        std::lock_guard lock(cache.mutex);
        cache.searching = false;
        ++cache.searches_ended;
        if (cache.data_dir == data_dir) {
            if (!outcome.is_error()) {
                cache.found = outcome.release_value();
                cache.notice = cache.found->notice;
                if (cache.notice)
                    app_log("WARN", "job   " + *cache.notice);
                cache.failure.reset();
                cache.other.reset();
            } else if (outcome.error().kind() == ErrorKind::NotLookedFor) {
                // The keyring answered: whatever an earlier wait said of it no longer holds.
                cache.failure.reset();
            } else {
                fail_locked(cache, outcome.error().sentence(), slow);
            }
        }
        cache.settled.notify_all();
    });
    if (started.is_error()) {
        cache.searching = false;
        fail_locked(cache, keyring_failed("no thread to ask it from: " + started.error().sentence()), false);
    }
}

// The install's key: found once and kept. A failure is answered at once for a minute when
// the keyring was slow to give it, and asked again next time when it answered at once; no
// caller waits more than a few seconds for the keyring.
Result<FoundKey> process_key()
{
    auto& cache = key_cache();
    auto data_dir = app_data_dir();
    std::unique_lock lock(cache.mutex);
    // The data folder is fixed for a run of the application; a key found for one folder is
    // never used for another.
    if (cache.data_dir != data_dir && !cache.searching) {
        cache.found.reset();
        cache.other.reset();
        cache.failure.reset();
        cache.notice.reset();
        cache.data_dir = data_dir;
    }
    auto deadline = Clock::now() + KEYRING_WAIT;
    bool asked = false;
    for (;;) {
        if (cache.found && cache.data_dir == data_dir)
            return *cache.found;
        if (cache.failure && (asked || (cache.failure_kept && Clock::now() - cache.failed_at < FAILURE_KEPT)))
            return Error(*cache.failure);
        if (!cache.searching) {
            search_start_locked(cache, data_dir, KeyMaking::MayMake);
            asked = true;
            if (!cache.searching)
                continue;
        }
        auto ended = cache.searches_ended;
        if (!cache.settled.wait_until(lock, deadline, [&] { return cache.searches_ended != ended; })) {
            fail_locked(cache, keyring_failed(KEYRING_SLOW), true);
            return Error(*cache.failure);
        }
    }
}

// The one-time word that the keyring lost the install's key, for the first text that the
// new key cannot open.
std::optional<std::string> take_notice()
{
    auto& cache = key_cache();
    std::lock_guard lock(cache.mutex);
    auto notice = std::move(cache.notice);
    cache.notice.reset();
    return notice;
}

}

Result<std::string> sealing_key_place_known()
{
    auto& cache = key_cache();
    std::lock_guard lock(cache.mutex);
    if (cache.found)
        return cache.found->place;
    if (cache.failure)
        return Error(*cache.failure);
    if (cache.searching)
        return Error("the keyring is being asked for it");
    return Error("no secret has needed it yet");
}

void sealing_key_warm_up()
{
    auto& cache = key_cache();
    auto data_dir = app_data_dir();
    std::lock_guard lock(cache.mutex);
    if (cache.found || cache.searching)
        return;
    search_start_locked(cache, data_dir, KeyMaking::LookOnly);
}

Result<std::string> secret_seal(std::string const& plain)
{
    auto found = TRY(process_key());
    return seal_with(found.key, plain);
}

Result<std::string> secret_open(std::string const& sealed)
{
    // The text's form is checked before the key is looked for, so a damaged text never waits
    // for the keyring.
    auto decoded = base64_decode(sealed);
    if (decoded.is_error())
        return Error("bad secret: " + decoded.error().sentence());
    auto found = process_key();
    if (found.is_error())
        return found.release_error();
    auto other = [&]() -> std::optional<SealingKey> {
        auto& cache = key_cache();
        std::lock_guard lock(cache.mutex);
        if (!cache.other)
            cache.other = sealing_key_other(cache.data_dir, found.value(), secret_tool_run_briefly);
        return cache.other;
    };
    auto opened = open_with_either(found.value().key, other, sealed);
    if (opened.is_error() && opened.error().kind() == ErrorKind::SealedElsewhere)
        if (auto notice = take_notice())
            return Error(*notice);
    return opened;
}

Result<std::string> sealing_key_place()
{
    auto found = TRY(process_key());
    return found.place;
}
