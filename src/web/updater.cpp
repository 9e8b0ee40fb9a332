/*
 * Finds, downloads, verifies and installs a new version of the program. A check fetches the feed
 * and turns it into an offer if its version is newer; a download fetches the offered file into
 * memory and returns it once its minisign signature verifies; an install writes those bytes over
 * the running AppImage. UpdateFlow ties the steps to the page's operations and keeps the offer and
 * the verified bytes between calls under a mutex. The order is therefore check, download, install,
 * and a step without its predecessor's result is refused.
 */
#include "web/updater.h"

#include "base/applog.h"
#include "base/files.h"
#include "base/text.h"
#include "platform/curl_lib.h"
#include "web/app_config.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace {

// Empty parts are kept: "1." gives "1" and "", and an empty text gives one empty part. The `<=` in
// the loop is what yields that last part.
std::vector<std::string_view> split_dots(std::string_view v)
{
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (start <= v.size()) {
        auto dot = v.find('.', start);
        if (dot == std::string_view::npos)
            dot = v.size();
        parts.push_back(v.substr(start, dot - start));
        start = dot + 1;
    }
    return parts;
}

// Decodes base64 after dropping spaces and line breaks; nullopt for a length that is not a
// multiple of 4 or for a character outside the alphabet.
std::optional<std::string> base64_decode(std::string_view text)
{
    std::string clean;
    for (char c : text)
        if (c != '\n' && c != '\r' && c != ' ')
            clean += c;
    if (clean.size() % 4 != 0)
        return std::nullopt;
    std::string out(clean.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
        reinterpret_cast<unsigned char const*>(clean.data()), static_cast<int>(clean.size()));
    if (n < 0)
        return std::nullopt;
    // EVP_DecodeBlock counts padding as zero bytes, so they are taken off here: "TQ==" decodes to
    // 3 bytes, has 2 of padding, and leaves 1.
    size_t pad = 0;
    if (!clean.empty() && clean.back() == '=')
        ++pad;
    if (clean.size() > 1 && clean[clean.size() - 2] == '=')
        ++pad;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

// Splits at line feeds and drops a trailing CR. Empty lines in the middle are kept, because
// minisign_verify finds its fields by line number; a final line feed adds no extra line.
std::vector<std::string> lines_of(std::string const& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        auto line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

bool ed25519_verify(std::string_view key, std::string_view message, std::string_view signature)
{
    // OpenSSL gives null here for a key that is not 32 bytes long.
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
        reinterpret_cast<unsigned char const*>(key.data()), key.size());
    if (!pkey)
        return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The digest argument is null because Ed25519 does its own hashing; OpenSSL accepts it just in
    // this one-shot form, with the whole message at once.
    bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1
        && EVP_DigestVerify(ctx, reinterpret_cast<unsigned char const*>(signature.data()), signature.size(),
               reinterpret_cast<unsigned char const*>(message.data()), message.size())
            == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    return ok;
}

std::optional<std::string> blake2b512(std::string_view data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_blake2b512(), nullptr) != 1)
        return std::nullopt;
    return std::string(reinterpret_cast<char*>(digest), size);
}

// What the write callback needs during one transfer. The library and handle are there so that it
// can ask for the content length.
struct Sink {
    CurlLib const* lib;
    CURL* curl;
    std::string body;
    size_t limit;
    UpdateProgress const* progress;
    bool started { false };
};

// libcurl's write callback. Returning fewer bytes than were offered makes libcurl end the transfer
// with an error, which https_get reports.
size_t collect(char* data, size_t size, size_t count, void* user)
{
    auto* sink = static_cast<Sink*>(user);
    if (sink->body.size() + size * count > sink->limit)
        return 0; // too large: the transfer stops
    if (sink->progress && *sink->progress && !sink->started) {
        // "Started" waits for the first chunk, when the response headers are in and the length can
        // be known. The length stays -1, sent as null, if the server gave none.
        sink->started = true;
        curl_off_t length = -1;
        sink->lib->easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        (*sink->progress)(Json { { "event", "Started" },
            { "data", { { "contentLength", length >= 0 ? Json(int64_t(length)) : Json(nullptr) } } } });
    }
    sink->body.append(data, size * count);
    if (sink->progress && *sink->progress)
        (*sink->progress)(Json { { "event", "Progress" }, { "data", { { "chunkLength", size * count } } } });
    return size * count;
}

// Fetches `url` into memory, blocking until it is done. `progress` may be null or empty, and is
// called on this same thread from within easy_perform.
Result<std::string> https_get(std::string const& url, size_t limit, long timeout_seconds, std::string const& ca_file,
    UpdateProgress const* progress = nullptr)
{
    if (url.rfind("https://", 0) != 0)
        return Error("updates are only fetched over HTTPS");
    auto lib = curl_lib();
    if (lib.is_error())
        return Error("the update could not be fetched: " + lib.error().sentence());
    auto const* curl_fn = lib.value();
    CURL* curl = curl_fn->easy_init();
    if (!curl)
        return Error("the update could not be fetched");
    Sink sink { curl_fn, curl, {}, limit, progress };
    if (!ca_file.empty())
        curl_fn->easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
    curl_fn->easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_fn->easy_setopt(curl, CURLOPT_USERAGENT, "Brambletide/" BT_VERSION);
    curl_fn->easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_fn->easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    // Redirects are followed, so the HTTPS rule has to be set for them as well; the check at the
    // top sees just the first address.
    curl_fn->easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_fn->easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    // Bounds the whole transfer, not a pause in it, so callers must choose it for the size they
    // expect.
    curl_fn->easy_setopt(curl, CURLOPT_TIMEOUT, timeout_seconds);
    curl_fn->easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 15L);
    // Keeps libcurl from using signals for its timeouts, which does not suit a program with
    // several threads.
    curl_fn->easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_fn->easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_fn->easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    CURLcode code = curl_fn->easy_perform(curl);
    long status = 0;
    // Read before the cleanup, which frees the handle.
    curl_fn->easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_fn->easy_cleanup(curl);
    if (code != CURLE_OK)
        return Error(std::string("the update could not be fetched: ") + curl_fn->easy_strerror(code));
    // An HTTP error such as 404 is still CURLE_OK to libcurl, so the status needs its own check.
    if (status != 200)
        return Error("the update could not be fetched: the server answered " + std::to_string(status));
    // "Finished" means that the bytes have arrived; the signature is checked after this returns.
    if (progress && *progress)
        (*progress)(Json { { "event", "Finished" }, { "data", nullptr } });
    return std::move(sink.body);
}

}

// Negative, zero or positive as `a` is older than, equal to or newer than `b`. Numbers are
// compared as numbers: "v1.10.0" against "1.9.3" ties on 1, then 10 beats 9, giving 1.
int version_compare(std::string_view a, std::string_view b)
{
    auto split_pre = [](std::string_view v) {
        if (!v.empty() && (v.front() == 'v' || v.front() == 'V'))
            v.remove_prefix(1);
        // "1.4.0-rc.2" splits into "1.4.0" and "-rc.2"; the suffix keeps its first character,
        // which tells a pre-release from build data.
        auto dash = v.find_first_of("-+");
        return std::pair(v.substr(0, dash), dash == std::string_view::npos ? std::string_view() : v.substr(dash));
    };
    auto [core_a, pre_a] = split_pre(a);
    auto [core_b, pre_b] = split_pre(b);
    auto pa = split_dots(core_a);
    auto pb = split_dots(core_b);
    for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
        // A missing part counts as 0, so "1.2" equals "1.2.0". A part without leading digits reads
        // as 0 too.
        unsigned long long x = i < pa.size() ? std::strtoull(std::string(pa[i]).c_str(), nullptr, 10) : 0;
        unsigned long long y = i < pb.size() ? std::strtoull(std::string(pb[i]).c_str(), nullptr, 10) : 0;
        if (x != y)
            return x < y ? -1 : 1;
    }
    // A suffix starting with "+" still counts as a release. With equal numbers a release is newer
    // than a pre-release: "1.4.0" comes after "1.4.0-rc.2".
    bool rel_a = pre_a.empty() || pre_a.front() == '+';
    bool rel_b = pre_b.empty() || pre_b.front() == '+';
    if (rel_a != rel_b)
        return rel_a ? 1 : -1;
    if (!rel_a && pre_a != pre_b)
        return pre_a < pre_b ? -1 : 1;
    return 0;
}

Result<std::optional<UpdateOffer>> update_offer_from_feed(Json const& feed, std::string_view current,
    std::string_view platform)
{
    if (!feed.is_object() || !feed.contains("version") || !feed["version"].is_string())
        return Error("the update feed is not in the expected form");
    UpdateOffer offer;
    offer.version = feed["version"].get<std::string>();
    // Decided before the platform is looked at, so a program that is up to date gets an empty
    // result, not an error, even if the feed has no entry for its system.
    if (version_compare(offer.version, current) <= 0)
        return std::optional<UpdateOffer> {};
    offer.notes = feed.value("notes", "");
    offer.date = feed.value("pub_date", "");
    // A missing member becomes a null value, which the is_object test below refuses.
    auto const& platforms = feed.contains("platforms") ? feed["platforms"] : Json();
    if (!platforms.is_object() || !platforms.contains(platform) || !platforms[std::string(platform)].is_object())
        return Error("the update feed offers nothing for this system");
    auto const& entry = platforms[std::string(platform)];
    offer.url = entry.value("url", "");
    offer.signature = entry.value("signature", "");
    if (offer.url.empty() || offer.signature.empty())
        return Error("the update feed's entry for this system lacks its file or signature");
    return std::optional<UpdateOffer>(offer);
}

// Both the key and the signature are base64 of a whole minisign file, whose own lines hold base64
// again, hence the two rounds of decoding. Two signatures must verify: one over the data and one
// over the first signature with its comment.
Result<void> minisign_verify(std::string_view public_key, std::string_view signature, std::string_view data)
{
    Error bad_key("the update key is not a minisign public key");
    Error bad("the update's signature does not verify");
    auto key_file = base64_decode(public_key);
    if (!key_file)
        return bad_key;
    auto key_lines = lines_of(*key_file);
    if (key_lines.size() < 2)
        return bad_key;
    auto key = base64_decode(key_lines[1]);
    // 42 bytes: 2 of algorithm, 8 of key id and 32 of key.
    if (!key || key->size() != 42 || key->compare(0, 2, "Ed") != 0)
        return bad_key;

    auto sig_file = base64_decode(signature);
    if (!sig_file)
        return bad;
    auto sig_lines = lines_of(*sig_file);
    if (sig_lines.size() < 4 || sig_lines[2].rfind("trusted comment: ", 0) != 0)
        return bad;
    auto sig = base64_decode(sig_lines[1]);
    auto global = base64_decode(sig_lines[3]);
    // 74 bytes: 2 of algorithm, 8 of key id and 64 of signature. The global signature is the bare
    // 64.
    if (!sig || sig->size() != 74 || !global || global->size() != 64)
        return bad;
    auto algorithm = sig->substr(0, 2);
    // Compares the key ids, which gives a wrong key its own message; the proof is the signature
    // check further down.
    if (sig->compare(2, 8, *key, 2, 8) != 0)
        return Error("the update was signed with another key");
    std::string signed_data;
    // "Ed" signs the data itself, "ED" its BLAKE2b-512 hash. The letters' case is the whole
    // difference.
    if (algorithm == "Ed") {
        signed_data = std::string(data);
    } else if (algorithm == "ED") {
        auto hash = blake2b512(data);
        if (!hash)
            return bad;
        signed_data = *hash;
    } else {
        return bad;
    }
    auto raw_key = key->substr(10);
    auto raw_sig = sig->substr(10);
    if (!ed25519_verify(raw_key, signed_data, raw_sig))
        return bad;
    // The prefix is not part of what was signed, so it has to come off before the second check.
    auto trusted = sig_lines[2].substr(std::string_view("trusted comment: ").size());
    if (!ed25519_verify(raw_key, raw_sig + trusted, *global))
        return bad;
    return {};
}

Result<std::optional<UpdateOffer>> update_check()
{
    return update_check_with(app_config().updater, app_config().version);
}

Result<std::optional<UpdateOffer>> update_check_with(UpdaterConfig const& config, std::string_view current)
{
    // Without a key no download could be verified, so the check is refused before anything is
    // fetched.
    if (config.public_key.empty() || config.feeds.empty())
        return Error("updates are not set up for this build");
    std::string last_error;
    // Feeds are tried in order, and just a failed fetch moves on to the next. The first one that
    // answers decides the result, even if its content is malformed. If all fail, the last one's
    // error is returned.
    for (auto const& feed_url : config.feeds) {
        // At most 1 MiB and 30 seconds per feed.
        auto body = https_get(feed_url, 1 << 20, 30, config.ca_file);
        if (body.is_error()) {
            last_error = body.error().sentence();
            continue;
        }
        auto feed = json_parse(body.value());
        if (!feed)
            return Error("the update feed is not in the expected form");
        return update_offer_from_feed(*feed, current);
    }
    return Error(last_error);
}

Result<std::string> update_download(UpdateOffer const& offer, UpdateProgress const& progress)
{
    return update_download_with(app_config().updater, offer, progress);
}

Result<std::string> update_download_with(UpdaterConfig const& config, UpdateOffer const& offer, UpdateProgress const& progress)
{
    if (config.public_key.empty())
        return Error("updates are not set up for this build");
    // At most 1 GiB, held in memory, and 1800 seconds for the whole file.
    auto bytes = TRY(https_get(offer.url, size_t(1) << 30, 1800, config.ca_file, &progress));
    // Must stay ahead of the return: UpdateFlow stores whatever comes back as verified and
    // installs it without another check.
    TRY(minisign_verify(config.public_key, offer.signature, bytes));
    app_log("INFO", "update " + offer.version + " downloaded and verified");
    return bytes;
}

std::string update_installer()
{
    char const* appimage = std::getenv("APPIMAGE");
    struct stat st;
    // An APPIMAGE variable that is unset, or that does not lead to a regular file, counts as a
    // package installation.
    return appimage && ::stat(appimage, &st) == 0 && S_ISREG(st.st_mode) ? "appimage" : "package";
}

// Takes bytes that have already passed minisign_verify; nothing is checked again here. The program
// is not restarted.
Result<void> update_install(std::string const& verified)
{
    char const* appimage = std::getenv("APPIMAGE");
    if (update_installer() != "appimage")
        return Error("this installation is updated by the system's package manager");
    // Not null here: update_installer answers "appimage" just when the variable is set.
    std::filesystem::path target(appimage);
    TRY(write_file_atomic(target, verified, Durability::Flush));
    // Comes after the write, since it is the new file that needs the execute permission. If it
    // fails, the new file is already in place.
    if (::chmod(target.c_str(), 0755) != 0)
        return Error("the update was written but could not be made runnable: " + errno_text(errno));
    app_log("INFO", "update installed");
    return {};
}

bool UpdateFlow::knows(std::string_view operation)
{
    return operation == "updater:check" || operation == "updater:download" || operation == "updater:install"
        || operation == "updater:download_and_install";
}

Result<Json> UpdateFlow::run(std::string_view operation, UpdateProgress const& progress)
{
    if (!knows(operation))
        return Error("the updater has no operation " + std::string(operation));
    if (operation == "updater:check") {
        // Runs without the lock, as it waits on the network. If it fails, the earlier offer and
        // bytes stay as they were.
        auto offer = TRY(m_steps.check());
        std::lock_guard lock(m_mutex);
        m_offer = offer;
        // Bytes downloaded for an earlier offer must not be installed under the new one, so a
        // download is needed again after each successful check.
        m_verified.reset();
        if (!offer)
            return Json(nullptr);
        return Json { { "version", offer->version }, { "notes", offer->notes }, { "date", offer->date },
            { "installer", update_installer() } };
    }
    // "updater:download_and_install" sets both flags and runs through both blocks; the others set
    // one.
    bool download = operation == "updater:download" || operation == "updater:download_and_install";
    bool install = operation == "updater:install" || operation == "updater:download_and_install";
    if (download) {
        std::optional<UpdateOffer> offer;
        {
            // The offer is copied out so that the lock is not held during a download that may take
            // minutes.
            std::lock_guard lock(m_mutex);
            offer = m_offer;
        }
        if (!offer)
            return Error("there is no update to download; check for one first");
        auto bytes = TRY(m_steps.download(*offer, progress));
        // Released at the end of this block, before the install part locks again. A failed
        // download returns earlier and leaves the stored bytes unchanged.
        std::lock_guard lock(m_mutex);
        m_verified = std::move(bytes);
    }
    if (install) {
        std::optional<std::string> verified;
        {
            std::lock_guard lock(m_mutex);
            // A copy: the stored bytes remain, so a failed install can be tried again without a
            // new download.
            verified = m_verified;
        }
        if (!verified)
            return Error("there is no verified update to install");
        TRY(m_steps.install(*verified));
    }
    return Json(nullptr);
}
