/*
 * Downloads a .gguf model file from a pasted link in a background task and tells its progress and
 * end through "model-download" events. The link is first parsed without the network, then a folder
 * listing gives the file's size and, where listed, its SHA-256. The bytes go into a ".part" file
 * that a later run can continue, and the file gets its final name only after the size and any
 * listed hash agree. Both the listing and the file are fetched through site_get. The map of
 * running downloads, guarded by one mutex, holds the flag by which a download is cancelled.
 */
#include "models/hfdownload.h"

#include "base/applog.h"
#include "base/random.h"
#include "base/runtime.h"
#include "base/text.h"
#include "models/localmodel.h"
#include "models/provider.h"
#include "platform/curl_lib.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <openssl/evp.h>

namespace fs = std::filesystem;

namespace {


// Takes both letter cases, which is why the later digest comparison lowers both sides.
bool is_hex64(std::string const& text)
{
    if (text.size() != 64)
        return false;
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// Reads a count that must be a whole number of zero or more. A missing key, -1, 1.5, "12" or an
// object that is not one all give nullopt, so callers can try another place.
std::optional<uint64_t> whole(Json const& object, char const* key)
{
    if (!object.is_object())
        return std::nullopt;
    auto it = object.find(key);
    if (it == object.end())
        return std::nullopt;
    if (it->is_number_unsigned())
        return it->get<uint64_t>();
    if (it->is_number_integer() && it->get<int64_t>() >= 0)
        return static_cast<uint64_t>(it->get<int64_t>());
    return std::nullopt;
}

// The site's requests: a fresh client each, redirects followed by hand so each one is checked
// against the site's hosts. Tests may map the site's names to loopback and trust their own
// certificate authority; the host rules stay as they are.
struct SiteRequest {
    std::string url;
    // The header's value without its name, such as "bytes=400-".
    std::optional<std::string> range;
    // Puts a 30 second cap on each request as a whole. A large file needs longer, so downloads
    // turn this off and rely on the stall limit.
    bool time_limited { true };
    // Called with each piece of a 2xx body; false stops the transfer.
    std::function<bool(std::string_view, long status)> sink;
    // Looked at about once a second, whether bytes arrive or not: raised, the transfer ends.
    std::atomic<bool> const* cancel { nullptr };
    // A transfer that receives no byte for this long ends.
    std::optional<std::chrono::seconds> stall_limit;
};

struct SiteAnswer {
    long status { 0 };
    std::string body;
    std::optional<std::string> failure; // the client's description when no answer came
    bool stopped { false };             // the sink said stop
    bool cancelled { false };           // the cancel flag was raised while waiting
    bool stalled { false };             // no byte came within the stall limit
};

// State of one request, shared by the two client callbacks through their user pointer. Each
// redirect step gets a new one, so the flags and the stall clock start afresh.
struct Transfer {
    SiteRequest const* request;
    std::string body;
    bool stopped { false };
    CURL* curl { nullptr };
    CurlLib const* fn { nullptr };
    bool cancelled { false };
    bool stalled { false };
    // Starts at -1 so that the first progress call, even with 0 bytes received, counts as a change
    // and sets the clock.
    curl_off_t received { -1 };
    std::chrono::steady_clock::time_point moved { std::chrono::steady_clock::now() };
};

// The client calls this about once a second even while nothing arrives, so a cancel or a
// stalled peer ends a transfer that waits for bytes.
int site_progress(void* user, curl_off_t, curl_off_t now_received, curl_off_t, curl_off_t)
{
    auto* t = static_cast<Transfer*>(user);
    // A nonzero return makes the client abort. The flag set beforehand lets site_get tell this
    // from a network error.
    if (t->request->cancel && t->request->cancel->load()) {
        t->cancelled = true;
        return 1;
    }
    auto now = std::chrono::steady_clock::now();
    // Compares the count with the last one seen. With a 60 second limit, a count unchanged for 59
    // seconds goes on and one unchanged for 60 ends the transfer.
    if (now_received != t->received) {
        t->received = now_received;
        t->moved = now;
    } else if (t->request->stall_limit && now - t->moved >= *t->request->stall_limit) {
        t->stalled = true;
        return 1;
    }
    return 0;
}

// Must return the number of bytes it was given. Any other number makes the client abort, which is
// how a sink's false ends the transfer.
size_t site_write(char* data, size_t size, size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    long status = 0;
    t->fn->easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    // The status is known by now because headers come before the body. Bodies of redirects and
    // errors therefore never reach the sink and cannot end up in the model file.
    if (t->request->sink && status >= 200 && status <= 299) {
        if (!t->request->sink(std::string_view(data, n), status)) {
            t->stopped = true;
            return 0;
        }
        return n;
    }
    // Beyond 64 MiB further pieces are dropped but still reported as taken, so the transfer ends
    // normally with a shortened body. The size is looked at before appending, so the last piece
    // may go past the mark.
    if (t->body.size() < 64 * 1024 * 1024)
        t->body.append(data, n);
    return n;
}

// Sends up to ten requests, one for each redirect step, and returns the last answer. The same
// range, sink and cancel flag go with every step. A failure to get an answer is told in the
// failure field; an HTTP error status is not a failure here.
SiteAnswer site_get(SiteRequest const& request)
{
    SiteAnswer answer;
    auto lib = curl_lib();
    if (lib.is_error()) {
        answer.failure = "the HTTP client could not be made: " + lib.error().sentence();
        return answer;
    }
    auto const* curl_fn = lib.value();
    std::string url = request.url;
    for (int visited = 1;; ++visited) {
        CURL* curl = curl_fn->easy_init();
        if (!curl) {
            answer.failure = "the HTTP client could not be made";
            return answer;
        }
        // Filled by position: request, body, stopped, curl, fn. Reordering the fields of Transfer
        // would break this line.
        Transfer transfer { &request, {}, false, curl, curl_fn };
        // The client writes here during the transfer, so the buffer has to live until the handle
        // is cleaned up.
        char errbuf[CURL_ERROR_SIZE] = {};
        curl_slist* headers = nullptr;
        // The list keeps its own copy of the string, so the temporary may go away after the call.
        if (request.range)
            headers = curl_fn->slist_append(headers, ("Range: " + *request.range).c_str());
        curl_slist* resolve = nullptr;
        if (char const* map = std::getenv("BRAMBLETIDE_TEST_HF_CONNECT_TO"))
            for (auto item : split_on(map, ','))
                if (!item.empty())
                    resolve = curl_fn->slist_append(resolve, std::string(item).c_str());
        curl_fn->easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_fn->easy_setopt(curl, CURLOPT_USERAGENT, "Brambletide/" BT_VERSION);
        curl_fn->easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
        // The client must not follow redirects itself, or the host check at the end of the loop
        // would be passed over.
        curl_fn->easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        curl_fn->easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 15L);
        if (request.time_limited)
            curl_fn->easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
        // Keeps the client from using signals for timeouts, which matters because downloads run on
        // background threads.
        curl_fn->easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_fn->easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
        curl_fn->easy_setopt(curl, CURLOPT_WRITEFUNCTION, site_write);
        curl_fn->easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
        // Progress calls are off by default. Without this line site_progress would not run, and
        // neither cancel nor stall would be noticed while waiting.
        curl_fn->easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_fn->easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, site_progress);
        curl_fn->easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
        curl_fn->easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        if (resolve)
            curl_fn->easy_setopt(curl, CURLOPT_CONNECT_TO, resolve);
        if (char const* ca = std::getenv("BRAMBLETIDE_TEST_HF_CA"))
            curl_fn->easy_setopt(curl, CURLOPT_CAINFO, ca);
        CURLcode code = curl_fn->easy_perform(curl);
        long status = 0;
        // Stays 0 when the peer sent no response at all.
        curl_fn->easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        char* location = nullptr;
        std::string next;
        // The pointer belongs to the handle, so the address is copied before the cleanup below.
        if (curl_fn->easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
            next = location;
        curl_fn->easy_cleanup(curl);
        // The handle uses both lists during the transfer, so they are freed only after it is gone.
        // Freeing a null list does nothing.
        curl_fn->slist_free_all(headers);
        curl_fn->slist_free_all(resolve);
        // Looked at before the result code, because these three also make the client return an
        // error and would otherwise be told as a network failure.
        if (transfer.stopped || transfer.cancelled || transfer.stalled) {
            answer.stopped = transfer.stopped;
            answer.cancelled = transfer.cancelled;
            answer.stalled = transfer.stalled;
            answer.status = status;
            return answer;
        }
        if (code != CURLE_OK) {
            answer.failure = errbuf[0] ? std::string(errbuf) : std::string(curl_fn->easy_strerror(code));
            answer.status = status;
            return answer;
        }
        answer.status = status;
        answer.body = std::move(transfer.body);
        bool redirect = status >= 300 && status <= 399 && !next.empty();
        // A redirect that is not followed, be it the tenth answer or one to another host, is
        // returned with its 3xx status. Callers then treat it as a refusal.
        if (!redirect || visited >= 10 || !hf_host_allowed(next))
            return answer;
        url = next;
    }
}

// --- running downloads ---

struct Running {
    // Shared between the map entry and the background task, so the flag lives as long as either
    // needs it.
    std::shared_ptr<std::atomic<bool>> cancel;
    fs::path target;
};

// Held for every lookup or change of g_running.
std::mutex g_running_mutex;
std::map<std::string, Running> g_running;

// Cuts the hex text at 8, 12, 16 and 20, so 32 digits give groups of 8-4-4-4-12.
std::string uuid_text()
{
    auto hex = uuid4_hex();
    return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4), hex.substr(20));
}

// Uses the same event name as the final message, so a listener tells them apart by the state:
// "downloading" and "checking" come from here, "done" and "failed" from the end of the task.
void emit_progress(EventEmitter const& events, std::string const& id, uint64_t done, uint64_t total, char const* state)
{
    Json p = Json::object();
    p["id"] = id;
    p["done"] = done;
    p["total"] = total;
    p["state"] = state;
    events.emit("model-download", p);
}

// Hashes the file as it lies on disk, so bytes kept from an earlier run are covered too. The total
// serves only the progress events. The result is lowercase hex.
Result<std::string> file_sha256(fs::path const& part, uint64_t total, std::atomic<bool> const& cancel, EventEmitter const& events,
    std::string const& id)
{
    std::FILE* f = std::fopen(part.c_str(), "rbe");
    if (!f)
        return Error(errno_text(errno));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        std::fclose(f);
        return Error("the SHA-256 could not be computed");
    }
    std::vector<unsigned char> block(4 * 1024 * 1024);
    uint64_t hashed = 0;
    auto last = std::chrono::steady_clock::now();
    for (;;) {
        // Looked at once per 4 MiB block. The part file stays, and as it is complete the next run
        // goes straight to this check.
        if (cancel.load()) {
            std::fclose(f);
            return Error("Cancelled while checking.");
        }
        size_t n = std::fread(block.data(), 1, block.size(), f);
        if (n == 0) {
            // fread gives 0 both at the end and on an error; only ferror tells them apart. errno
            // is saved first because fclose may change it.
            if (std::ferror(f)) {
                int err = errno;
                std::fclose(f);
                return Error(errno_text(err));
            }
            break;
        }
        if (EVP_DigestUpdate(ctx.get(), block.data(), n) != 1) {
            std::fclose(f);
            return Error("the SHA-256 could not be computed");
        }
        hashed += n;
        // Limits the events to about two a second, however fast the disk is.
        if (std::chrono::steady_clock::now() - last > std::chrono::milliseconds(500)) {
            emit_progress(events, id, hashed, total, "checking");
            last = std::chrono::steady_clock::now();
        }
    }
    std::fclose(f);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1)
        return Error("the SHA-256 could not be computed");
    std::string hex;
    for (unsigned i = 0; i < len; ++i)
        hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

// A download that receives no byte for this long ends.
constexpr std::chrono::seconds STALL_LIMIT { 60 };

// Brings the part file to its full size, checks it and renames it. Most errors leave the part file
// for the next run; a part that is too large or has the wrong hash is removed.
Result<fs::path> download_run(EventEmitter const& events, HfInfo const& info, fs::path const& folder, std::string const& id,
    std::atomic<bool> const& cancel)
{
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
        return Error(fmt::format("{}: {}", folder.string(), ec.message()));
    // Only the last piece of the path is used, so "Q4/x.gguf" lands directly in the folder as
    // "x.gguf". models_download_start works out its target the same way.
    auto name = fs::path(info.path).filename().string();
    auto final_path = folder / name;
    auto part = folder / (name + ".part");
    if (fs::exists(final_path, ec))
        return Error(fmt::format("{} is already there.", final_path.string()));
    uint64_t offset = 0;
    // For a file of 1000 bytes, a part of 400 is continued, one of 1000 skips the transfer and is
    // only checked, and one of 1200 cannot belong to it and is removed.
    if (fs::exists(part, ec)) {
        offset = fs::file_size(part, ec);
        if (ec)
            offset = 0;
        if (offset > info.size) {
            fs::remove(part, ec);
            offset = 0;
        }
    }
    // The second test matters for a listed size of 0: the offset already equals the size, but the
    // part file still has to be created for the rename.
    if (offset != info.size || !fs::exists(part, ec)) {
        std::FILE* out = nullptr;
        uint64_t done = offset;
        std::optional<std::string> failure;
        auto last = std::chrono::steady_clock::now();
        bool opened = false;
        SiteRequest request;
        request.url = info.url;
        request.time_limited = false;
        request.cancel = &cancel;
        request.stall_limit = STALL_LIMIT;
        if (offset > 0)
            request.range = fmt::format("bytes={}-", offset);
        // Captures the locals by reference, which holds because site_get returns before they go
        // out of scope.
        request.sink = [&](std::string_view piece, long status) {
            // The file is opened at the first 2xx piece, so a refused request leaves the kept part
            // untouched. Status 206 continues at the offset and appends; any other 2xx sends the
            // file from its start, so the part is emptied and the count goes back to 0.
            if (!opened) {
                opened = true;
                if (status != 206) {
                    done = 0;
                    out = std::fopen(part.c_str(), "wbe");
                } else {
                    out = std::fopen(part.c_str(), "abe");
                }
                if (!out) {
                    failure = errno_text(errno);
                    return false;
                }
                emit_progress(events, id, done, info.size, "downloading");
            }
            if (cancel.load()) {
                failure = "Cancelled. What was downloaded is kept: downloading it again goes on from there.";
                return false;
            }
            if (std::fwrite(piece.data(), 1, piece.size(), out) != piece.size()) {
                failure = fmt::format("Could not write {}: {}", part.string(), errno_text(errno));
                return false;
            }
            done += piece.size();
            // The surplus is already written, so the part is now larger than the listed size and
            // the next run removes it.
            if (done > info.size) {
                failure = "The download is larger than Hugging Face said.";
                return false;
            }
            if (std::chrono::steady_clock::now() - last > std::chrono::milliseconds(500)) {
                emit_progress(events, id, done, info.size, "downloading");
                last = std::chrono::steady_clock::now();
            }
            return true;
        };
        auto answer = site_get(request);
        // Buffered bytes may be written only at fclose, so a full disk can show up here. An
        // earlier failure is kept, as it is the first cause.
        if (out && std::fclose(out) != 0 && !failure)
            failure = fmt::format("Could not write {}: {}", part.string(), errno_text(errno));
        // The order of these tests picks the message: the sink's own reason first, then a cancel
        // or stall seen while waiting, then the client's or the site's answer.
        if (failure)
            return Error(*failure);
        if (answer.cancelled)
            return Error("Cancelled. What was downloaded is kept: downloading it again goes on from there.");
        if (answer.stalled)
            return Error(fmt::format("Nothing arrived for {} seconds, so the download was stopped. What was downloaded is kept: downloading it again goes on from there.",
                STALL_LIMIT.count()));
        if (answer.failure && !opened)
            return Error(fmt::format("The download did not start: {}", *answer.failure));
        if (answer.status < 200 || answer.status > 299)
            return Error(fmt::format("The download was refused ({}).", status_words(answer.status)));
        if (answer.failure)
            return Error(fmt::format("The download was cut off: {}. Downloading it again goes on from there.", *answer.failure));
        if (!opened) {
            // An empty body of a 2xx answer: nothing arrived.
            std::FILE* f = std::fopen(part.c_str(), answer.status == 206 ? "abe" : "wbe");
            if (f)
                std::fclose(f);
            // The part was just emptied, so the count must say so too. For a listed size of 0 this
            // passes the test below.
            if (answer.status != 206)
                done = 0;
        }
        // If a run ends at 900 of 1000 bytes, the part keeps those 900 and the next run asks for
        // "bytes=900-".
        if (done != info.size)
            return Error(fmt::format("The download ended early ({} of {} bytes). Downloading it again goes on from there.", done, info.size));
    }
    // Without a listed hash, the size is the only check made.
    if (info.sha256) {
        auto digest = TRY(file_sha256(part, info.size, cancel, events, id));
        if (ascii_lower(digest) != ascii_lower(*info.sha256)) {
            // If it stayed, the next run would find a part of full size, skip the transfer and
            // fail on the same hash again.
            fs::remove(part, ec);
            return Error("The file is not the one Hugging Face lists (its SHA-256 differs); it was removed. Download it again.");
        }
    }
    // The part lies in the same folder, so this is a plain rename and the final name appears only
    // once the content is complete.
    fs::rename(part, final_path, ec);
    if (ec)
        return Error(ec.message());
    return final_path;
}

}

Json hf_info_json(HfInfo const& info)
{
    Json j = Json::object();
    j["repo"] = info.repo;
    j["revision"] = info.revision;
    j["path"] = info.path;
    j["url"] = info.url;
    j["size"] = info.size;
    // The key is present even without a hash, with null as its value.
    j["sha256"] = info.sha256 ? Json(*info.sha256) : Json(nullptr);
    return j;
}

bool hf_host_allowed(std::string const& address)
{
    if (!address.starts_with("https://"))
        return false;
    auto rest = std::string_view(address).substr(8);
    auto host = std::string(rest.substr(0, rest.find('/')));
    // The added dot lets a subdomain match but not a longer name that merely ends in the same
    // letters.
    for (std::string site : { HF_MAIN_HOST, HF_SHORT_HOST })
        if (host == site || host.ends_with("." + site))
            return true;
    return false;
}

bool hf_name_ok(std::string const& text)
{
    if (text.empty())
        return false;
    // isalnum depends on the locale, so the test against 0x80 keeps the letters to ASCII.
    for (char c : text)
        if (!(std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80) && c != '-' && c != '_' && c != '.')
            return false;
    return true;
}

// Works on the text alone. From owner/name/blob/main/Q4/x.gguf?download=true it takes repo
// "owner/name", revision "main" and path "Q4/x.gguf". Size and hash are left for hf_link_resolve
// to fill in.
Result<HfInfo> hf_link_parse(std::string const& link)
{
    std::string rest = trim(link);
    std::string const main = HF_MAIN_HOST, short_host = HF_SHORT_HOST;
    bool found = false;
    for (auto const& prefix : { "https://" + main + "/", "https://" + short_host + "/", main + "/", short_host + "/" }) {
        if (rest.starts_with(prefix)) {
            rest = rest.substr(prefix.size());
            found = true;
            break;
        }
    }
    if (!found)
        return Error(fmt::format("Paste a link from {} to a .gguf file.", main));
    // Cut before splitting, so a query cannot become part of the file name or defeat the .gguf
    // test.
    rest = rest.substr(0, rest.find_first_of("?#"));
    auto pieces = split_on(rest, '/');
    // Five pieces are the least: owner, name, "resolve" or "blob", revision and one path piece.
    // The revision is a single piece, so whatever follows it counts as path.
    if (pieces.size() < 5 || (pieces[2] != "resolve" && pieces[2] != "blob"))
        return Error("That is not a link to a file: open the file on Hugging Face and copy the link of its page.");
    HfInfo info;
    std::string owner(pieces[0]), name(pieces[1]);
    info.repo = owner + "/" + name;
    info.revision = pieces[3];
    bool ok = hf_name_ok(owner) && hf_name_ok(name) && hf_name_ok(info.revision);
    for (size_t i = 4; i < pieces.size(); ++i) {
        if (pieces[i].empty() || pieces[i] == "." || pieces[i] == "..")
            ok = false;
        if (i > 4)
            info.path += '/';
        info.path += pieces[i];
    }
    if (!ok)
        return Error("That link has a name Hugging Face would not give.");
    if (!ascii_lower(info.path).ends_with(".gguf"))
        return Error("Only .gguf files can be run here (llama.cpp's format).");
    // Built anew with "resolve", so a link to the file's page ("blob") also leads to the file
    // itself.
    info.url = fmt::format("https://{}/{}/resolve/{}/{}", main, info.repo, info.revision, info.path);
    return info;
}

// Lists the folder that holds the file and looks for the entry with exactly the same path. The
// request has no sink, so the whole listing arrives in the answer's body.
Result<HfInfo> hf_link_resolve(std::string const& link)
{
    auto info = TRY(hf_link_parse(link));
    auto slash = info.path.rfind('/');
    std::string folder = slash == std::string::npos ? "" : info.path.substr(0, slash);
    std::string listing = fmt::format("https://{}/api/models/{}/tree/{}/{}", HF_MAIN_HOST, info.repo, info.revision, folder);
    // A file at the top of the repo has an empty folder, which would leave a slash at the end of
    // the address.
    while (listing.ends_with("/"))
        listing.pop_back();
    SiteRequest request;
    request.url = listing;
    auto answer = site_get(request);
    if (answer.failure)
        return Error(fmt::format("Hugging Face did not answer: {}", *answer.failure));
    if (answer.status == 401 || answer.status == 403)
        return Error("Hugging Face wants a sign-in for this model (a gated or private one); those cannot be downloaded here yet.");
    if (answer.status == 404)
        return Error("Hugging Face does not know that model or file.");
    if (answer.status != 200)
        return Error(fmt::format("Hugging Face answered {}.", answer.status));
    auto value = json_parse_bounded(answer.body);
    if (!value)
        return Error("Hugging Face's answer was not JSON.");
    if (value->is_array()) {
        for (auto const& item : *value) {
            if (!item.is_object() || !item.contains("path") || !item["path"].is_string() || item["path"].get<std::string>() != info.path)
                continue;
            // A null stands in for a missing "lfs"; whole then gives nullopt and the entry's own
            // size is used.
            Json lfs = item.contains("lfs") ? item["lfs"] : Json();
            auto size = whole(lfs, "size");
            if (!size)
                size = whole(item, "size");
            // The download needs a size to know when it is complete, so an entry without one is
            // treated as not found.
            if (!size)
                break;
            info.size = *size;
            // An oid of another form is left out rather than refused, and the file is then not
            // hashed.
            if (lfs.is_object() && lfs.contains("oid") && lfs["oid"].is_string() && is_hex64(lfs["oid"].get<std::string>()))
                info.sha256 = lfs["oid"].get<std::string>();
            return info;
        }
    }
    return Error(fmt::format("{} is not in that model's files.", info.path));
}

// Errors returned directly are a bad link or a target already in progress. Everything later, from
// the listing to the rename, is told by the final event with the same id.
Result<std::string> models_download_start(EventEmitter events, std::string const& link, std::optional<std::string> const& folder_arg)
{
    // The link is read here; the site is asked in the background, so the id comes back at once
    // and a site that never answers can be cancelled like any download, its failure told as
    // the download's end.
    auto parsed = TRY(hf_link_parse(link));
    fs::path folder = folder_arg && !trim(*folder_arg).empty() ? fs::path(*folder_arg) : default_models_folder();
    auto target = folder / fs::path(parsed.path).filename();
    auto id = uuid_text();
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    {
        // The search and the insert share one lock, so two starts for the same target cannot both
        // get through.
        std::lock_guard lock(g_running_mutex);
        // Two transfers into one part file would interleave their bytes.
        for (auto const& [other, running] : g_running)
            if (running.target == target)
                return Error(fmt::format("{} is being downloaded already.", target.string()));
        g_running[id] = Running { cancel, target };
    }
    // Captures copies, because this function returns while the task may still be running.
    Runtime::instance().spawn_blocking([events, folder, id, cancel, link] {
        // The inner lambda turns every early return into one result, so the clean-up and the final
        // event below follow each of them.
        auto result = [&]() -> Result<fs::path> {
            auto info = TRY(hf_link_resolve(link));
            // The listing request carries no cancel flag, so a cancel raised during it is noticed
            // here.
            if (cancel->load())
                return Error("Cancelled.");
            app_log("INFO", fmt::format("models: download {} of {}/{} ({} MB) started", id, info.repo, info.path, info.size / 1000000));
            return download_run(events, info, folder, id, *cancel);
        }();
        {
            // Done before the final event, so a listener that starts the same download again on
            // hearing it is not told that it is still running.
            std::lock_guard lock(g_running_mutex);
            g_running.erase(id);
        }
        Json p = Json::object();
        p["id"] = id;
        if (result.is_error()) {
            app_log("WARN", fmt::format("models: download {} ended: {}", id, result.error().sentence()));
            p["state"] = "failed";
            p["error"] = result.error().sentence();
        } else {
            app_log("INFO", fmt::format("models: download {} done", id));
            p["state"] = "done";
            p["file"] = display_form(result.value().string());
            p["source"] = link;
        }
        events.emit("model-download", p);
    });
    return id;
}

// Only raises the flag; the task ends at its next look and removes its own entry. An unknown or
// finished id does nothing.
void models_download_cancel(std::string const& id)
{
    std::lock_guard lock(g_running_mutex);
    if (auto it = g_running.find(id); it != g_running.end())
        it->second.cancel->store(true);
}
