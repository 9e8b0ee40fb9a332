/*
 * Finds, downloads and installs a headless Chrome build under the data folder. browser_get claims
 * a process-wide flag and hands over to get_locked, which asks cft_offer for an address, streams
 * the archive to a part file through Transfer, unpacks it into a new folder and swaps that folder
 * in by rename. Each HTTP request has its own Curl handle, prepared by client_setup before the
 * caller adds its callbacks. The order matters: the old folder is moved away only after the new
 * one has been unpacked and checked.
 */
#include "browser/browserget.h"

#include "base/applog.h"
#include "base/files.h"
#include "base/json.h"
#include "base/random.h"
#include "base/text.h"
#include "browser/launch.h"
#include "platform/curl_lib.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

namespace fs = std::filesystem;

namespace {

constexpr char const* LIST_URL = "https://googlechromelabs.github.io/chrome-for-testing/last-known-good-versions-with-downloads.json";
constexpr char const* STORAGE_PREFIX = "https://storage.googleapis.com/chrome-for-testing-public/";
// Compared with the `platform` value of each build in the list, so it must be spelled as the list
// spells it.
constexpr char const* PLATFORM = "linux64";
constexpr char const* TOO_LARGE = "the download is larger than a browser should be";

// True while one browser_get runs. That call sets it in one atomic step, and DownloadGuard clears
// it on each way out.
std::atomic<bool> g_downloading { false };

// Owns one easy handle and cleans it up on each return path. `fn` is set before `handle`, so a
// handle that is not null means the function table can be called.
struct Curl {
    CurlLib const* fn { nullptr };
    CURL* handle { nullptr };
    ~Curl()
    {
        if (handle)
            fn->easy_cleanup(handle);
    }
};

// Sets what the list, size and archive requests have in common; the caller adds callbacks and
// performs the request. On an error the handle may be null and must not be used.
Result<void> client_setup(Curl& c, CftSource const& source, std::string const& url)
{
    auto lib = curl_lib();
    if (lib.is_error())
        return Error("the HTTP client could not be made: " + lib.error().sentence());
    c.fn = lib.value();
    c.handle = c.fn->easy_init();
    if (!c.handle)
        return Error("the HTTP client could not be made");
    c.fn->easy_setopt(c.handle, CURLOPT_URL, url.c_str());
    c.fn->easy_setopt(c.handle, CURLOPT_USERAGENT, "Brambletide/" BT_VERSION);
    // A redirect is not followed but comes back as its 3xx status, so the address that passed
    // cft_url_ok is the one the archive is fetched from.
    c.fn->easy_setopt(c.handle, CURLOPT_FOLLOWLOCATION, 0L);
    c.fn->easy_setopt(c.handle, CURLOPT_PROTOCOLS_STR, "https");
    // Bounds the connecting phase alone, in seconds; a large archive may take longer than that to
    // arrive.
    c.fn->easy_setopt(c.handle, CURLOPT_CONNECTTIMEOUT, 15L);
    // Keeps libcurl from using signals for its timeouts, which would not suit a program with
    // several threads.
    c.fn->easy_setopt(c.handle, CURLOPT_NOSIGNAL, 1L);
    c.fn->easy_setopt(c.handle, CURLOPT_SSL_VERIFYPEER, 1L);
    c.fn->easy_setopt(c.handle, CURLOPT_SSL_VERIFYHOST, 2L);
    // Without a named file libcurl keeps its default certificate authorities.
    if (!source.ca_file.empty())
        c.fn->easy_setopt(c.handle, CURLOPT_CAINFO, source.ca_file.c_str());
    return {};
}

// Write callback for the version list. Returning fewer bytes than were handed in makes libcurl
// stop with a write error, so a list above 16 MiB (16777216 bytes) fails and does not fill the
// memory.
size_t collect(char* data, size_t size, size_t count, void* user)
{
    auto* body = static_cast<std::string*>(user);
    if (body->size() + size * count > 16 * 1024 * 1024)
        return 0;
    body->append(data, size * count);
    return size * count;
}

// A Content-Length value: an unsigned 64-bit decimal number with an optional leading "+",
// not 0.
std::optional<uint64_t> stated_size(std::string_view v)
{
    auto n = plus_decimal(v, UINT64_MAX);
    // A value that did not read is already empty, compares unequal to 0 and passes through as it
    // is; a stated 0 becomes none as well.
    return n == 0 ? std::nullopt : n;
}

// Header callback, called by libcurl with one header line at a time. It returns the full size
// whatever it finds, so a strange header never stops the request.
size_t head_line(char* data, size_t size, size_t count, void* user)
{
    auto* found = static_cast<std::optional<uint64_t>*>(user);
    std::string_view line(data, size * count);
    // 15 is the length of "content-length:". The data has no closing NUL, so the length is tested
    // before the comparison. "Content-Length: 120" with its line end leaves "120" after trimming.
    if (line.size() > 15 && strncasecmp(line.data(), "content-length:", 15) == 0) {
        auto value = trim(line.substr(15));
        *found = stated_size(value);
    }
    return size * count;
}

// Asks for the headers alone (CURLOPT_NOBODY makes it a HEAD request). Any failure gives none,
// which does not spoil the offer: the size is a fallback for the progress total and the early
// limit check.
std::optional<uint64_t> head_size(CftSource const& source, std::string const& url)
{
    Curl c;
    if (client_setup(c, source, url).is_error())
        return std::nullopt;
    std::optional<uint64_t> size;
    c.fn->easy_setopt(c.handle, CURLOPT_NOBODY, 1L);
    c.fn->easy_setopt(c.handle, CURLOPT_HEADERFUNCTION, head_line);
    c.fn->easy_setopt(c.handle, CURLOPT_HEADERDATA, &size);
    if (c.fn->easy_perform(c.handle) != CURLE_OK)
        return std::nullopt;
    return size;
}

// The words come from this table and not from the reply, since HTTP/2 replies carry a number
// without a phrase.
std::string reason_phrase(long status)
{
    switch (status) {
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "<unknown status code>";
    }
}

// `total` is sent as JSON null when neither the reply nor the offer stated a size, so a listener
// must cope with an unknown end.
void progress_emit(EventEmitter const& emit, uint64_t done, std::optional<uint64_t> total)
{
    Json p = Json::object();
    p["done"] = done;
    p["total"] = total ? Json(*total) : Json();
    emit.emit("browser-get", p);
}

// The transfer's state, shared with libcurl's write callback.
struct Transfer {
    CurlLib const* fn { nullptr };
    CURL* handle { nullptr };
    fs::path part;
    EventEmitter const* emit { nullptr };
    // Stands in for the total when the reply to the download itself states no length.
    std::optional<uint64_t> offer_size;
    // -1 while no file is open. Transfer has no destructor, so get_locked must close this on each
    // path.
    int fd { -1 };
    // Set on the first byte even when start() then fails; get_locked uses it to tell a download
    // that never began from one that was cut off.
    bool started { false };
    long status { 0 };
    std::optional<uint64_t> total;
    uint64_t received { 0 };
    // The value of `received` at the last progress event, not a time.
    uint64_t last_event { 0 };
    std::optional<std::string> failure; // the call's sentence when the callback stopped it
    // Set when the limit is passed in mid-transfer. Other failures leave the part file where it
    // is.
    bool remove_part { false };

    // Runs once, when the headers are in and before the first byte is written: from write(), or
    // from get_locked when the body was empty. On false, `failure` holds the sentence to report.
    bool start()
    {
        started = true;
        fn->easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        // As redirects are not followed, a 302 ends here too, as "the download was refused (302
        // Found)".
        if (status < 200 || status > 299) {
            failure = fmt::format("the download was refused ({} {})", status, reason_phrase(status));
            return false;
        }
        // libcurl reports -1 for an unknown length, and the offer's size is then used.
        curl_off_t length = -1;
        fn->easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        total = length >= 0 ? std::optional<uint64_t>(static_cast<uint64_t>(length)) : offer_size;
        // Refusing here comes before the file is opened, so there is nothing to clean up.
        if (total && *total > DOWNLOAD_LIMIT) {
            failure = TOO_LARGE;
            return false;
        }
        auto made = open_output_file(part, OutputStart::Empty);
        if (made.is_error()) {
            failure = made.error().sentence();
            return false;
        }
        fd = made.value().release();
        return true;
    }

    // Write callback for the archive. Returning 0 makes libcurl stop; the reason is kept in
    // `failure`, because libcurl itself would report no more than a write error.
    static size_t write(char* data, size_t size, size_t count, void* user)
    {
        auto* t = static_cast<Transfer*>(user);
        size_t n = size * count;
        if (!t->started && !t->start())
            return 0;
        if (!write_all(t->fd, std::string_view(data, n))) {
            t->failure = errno_text(errno);
            return 0;
        }
        t->received += n;
        // Counts real bytes, which covers a reply that stated no length or too small a one. The
        // bytes are already on disk by now, hence the mark to remove the file.
        if (t->received > DOWNLOAD_LIMIT) {
            t->failure = TOO_LARGE;
            t->remove_part = true;
            return 0;
        }
        // One event for a little over 512 KiB at a time. With chunks of 16384 bytes, 32 chunks
        // make exactly 524288 and stay silent; the 33rd, at 540672, sends the event.
        if (t->received - t->last_event > 524288) {
            progress_emit(*t->emit, t->received, t->total);
            t->last_event = t->received;
        }
        return n;
    }
};

// Compares whole path components, so /a/chromium2 is not inside /a/chromium although the text
// begins the same. Equal paths count as inside. Symbolic links are not resolved.
bool lies_inside(fs::path const& inner, fs::path const& outer)
{
    auto o = outer.lexically_normal();
    auto i = inner.lexically_normal();
    auto oi = o.begin();
    auto ii = i.begin();
    for (; oi != o.end(); ++oi, ++ii) {
        // A trailing slash yields an empty last component, which must not count as a name to
        // match.
        if (oi->empty())
            continue;
        if (ii == i.end() || *ii != *oi)
            return false;
    }
    return true;
}

// The name rule: no NUL, not absolute, never climbing above the target.
bool entry_name_ok(std::string_view name)
{
    // An absolute name has to go because `target / name` would drop the target and keep the name
    // alone.
    if (name.find('\0') != std::string_view::npos || name.empty() || name.front() == '/')
        return false;
    // Folders below the target at this point of the name. "a/../b" goes 1, 0, 1 and passes;
    // "a/../../b" meets the second ".." at 0 and is refused.
    long depth = 0;
    for (auto part : split_on(name, '/')) {
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (depth == 0)
                return false;
            --depth;
            continue;
        }
        ++depth;
    }
    return true;
}

// The permissions the archive recorded, or none, in which case the file keeps the mode it was
// created with.
std::optional<mode_t> entry_mode(zip_t* zip, zip_uint64_t index)
{
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(zip, index, 0, &system, &attributes) != 0)
        return std::nullopt;
    // Unix archives keep the mode in the upper 16 bits: 0x81ED0000 shifted gives 0100755, a
    // regular file with rwxr-xr-x.
    if (system == ZIP_OPSYS_UNIX)
        return static_cast<mode_t>(attributes >> 16);
    if (system == ZIP_OPSYS_DOS && attributes != 0) {
        // DOS attributes hold no Unix mode, so one is made up: 0x10 marks a folder and 0x01
        // read-only, which takes the write bits away (0664 becomes 0444).
        mode_t m = (attributes & 0x10) ? 040775 : 0100664;
        if (attributes & 0x01)
            m &= 0555;
        return m;
    }
    return std::nullopt;
}

// The first folder of `root` that holds a regular file chrome-headless-shell, as the browser
// search looks for it.
std::optional<fs::path> headless_shell_in(fs::path const& root)
{
    std::error_code ec;
    // Looks at the direct children of `root` alone. An error while listing ends the loop and
    // counts as not found.
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        auto program = it->path() / "chrome-headless-shell";
        std::error_code ec2;
        // symlink_status does not follow links, so a link of that name does not count. Its own
        // error code keeps one unreadable child from ending the search.
        if (fs::is_regular_file(fs::symlink_status(program, ec2)))
            return program;
    }
    return std::nullopt;
}

// Must be created after the flag was won; in a call that lost, it would clear the claim of the
// download still running.
struct DownloadGuard {
    ~DownloadGuard() { g_downloading.store(false); }
};

// The caller must hold g_downloading, because the part file has a fixed name that two downloads
// would share.
Result<std::string> get_locked(fs::path const& data_dir, EventEmitter const& emit, CftSource const& source)
{
    auto offer = TRY(cft_offer(source));
    app_log("INFO", fmt::format("browser download: Chrome for Testing {}", offer.version));
    // Logs the sentence and returns the same one, so the log and the caller agree.
    auto failed = [](std::string sentence) -> Result<std::string> {
        app_log("WARN", fmt::format("browser download failed: {}", sentence));
        return Error(std::move(sentence));
    };
    auto browser_dir = data_dir / "browser";
    auto folder = browser_dir / "chromium";
    // The part file lives in this folder, so it must exist before the transfer. It may already
    // hold an earlier browser, which stays usable meanwhile.
    if (auto made = make_dirs(folder); made.is_error())
        return failed(fmt::format("could not make {}: {}", folder.string(), made.error().sentence()));
    auto part = folder / "download.zip.part";

    Curl c;
    if (auto set = client_setup(c, source, offer.url); set.is_error())
        return failed(set.error().sentence());
    Transfer t;
    t.fn = c.fn;
    t.handle = c.handle;
    t.part = part;
    t.emit = &emit;
    t.offer_size = offer.size;
    c.fn->easy_setopt(c.handle, CURLOPT_WRITEFUNCTION, Transfer::write);
    c.fn->easy_setopt(c.handle, CURLOPT_WRITEDATA, &t);
    CURLcode code = c.fn->easy_perform(c.handle);
    auto close_part = [&] {
        if (t.fd >= 0)
            ::close(t.fd);
        t.fd = -1;
    };
    // Looked at before `code`: when a callback stopped the transfer, the code says just that
    // writing failed, while this sentence has the cause.
    if (t.failure) {
        close_part();
        if (t.remove_part)
            ::unlink(part.c_str());
        return failed(*t.failure);
    }
    if (code != CURLE_OK) {
        close_part();
        if (!t.started)
            return failed(fmt::format("the download did not start: {}", c.fn->easy_strerror(code)));
        return failed(fmt::format("the download was cut off: {}", c.fn->easy_strerror(code)));
    }
    // A reply without a body never reaches the write callback. Starting here still checks its
    // status, so an empty 404 is refused, and it opens the file that is closed next.
    if (!t.started && !t.start()) {
        close_part();
        return failed(*t.failure);
    }
    // Some write errors show up at close, so its result counts before the archive is read.
    bool closed = ::close(t.fd) == 0;
    t.fd = -1;
    if (!closed)
        return failed(errno_text(errno));
    // Sends the exact final count, since the last stretch of up to 512 KiB has had no event of its
    // own.
    progress_emit(emit, t.received, t.total);

    // A fresh folder beside the browsers' folder takes the archive; it replaces the folder
    // only once the browser is found in it, so a broken download never spoils a browser that
    // worked.
    auto fresh = browser_dir / fmt::format(".chromium-new-{}", uuid4_hex().substr(0, 8));
    // Plain mkdir fails if the name exists, so the unpacking starts in an empty folder.
    if (::mkdir(fresh.c_str(), 0777) != 0)
        return failed(fmt::format("could not make {}: {}", fresh.string(), errno_text(errno)));
    auto discard = [](fs::path const& p) {
        std::error_code ec;
        fs::remove_all(p, ec);
    };
    if (auto unpacked = browser_unzip(part, fresh); unpacked.is_error()) {
        discard(fresh);
        return failed(unpacked.error().sentence());
    }
    auto program = headless_shell_in(fresh);
    struct stat st {};
    // Besides being a regular file, the program needs its owner's execute bit, which browser_unzip
    // applies from the archive's recorded mode.
    if (!program || ::stat(program->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & 0100)) {
        discard(fresh);
        return failed("the download did not hold the browser");
    }
    ::unlink(part.c_str());
    auto old = browser_dir / fmt::format(".chromium-old-{}", uuid4_hex().substr(0, 8));
    // The present folder has to move aside first, because rename cannot replace a folder that is
    // not empty. ENOENT means there was none, which is fine.
    if (::rename(folder.c_str(), old.c_str()) != 0 && errno != ENOENT) {
        discard(fresh);
        return failed(fmt::format("could not replace {}: {}", folder.string(), errno_text(errno)));
    }
    if (::rename(fresh.c_str(), folder.c_str()) != 0) {
        // Saved first, since the rename that puts the old folder back may overwrite errno.
        int err = errno;
        (void)::rename(old.c_str(), folder.c_str());
        discard(fresh);
        return failed(fmt::format("could not replace {}: {}", folder.string(), errno_text(err)));
    }
    // Deleted only now that the new folder has its final name; until then it is the way back.
    discard(old);

    auto candidates = browser_candidates(data_dir);
    // The general browser search must now put the new program first. If it prefers another one,
    // the call reports failure although the folder was replaced.
    if (candidates.empty() || !lies_inside(candidates.front(), folder))
        return failed("the download did not hold the browser");
    auto found = candidates.front().string();
    app_log("INFO", fmt::format("browser downloaded: {}", found));
    return found;
}

}

// An unset or empty variable keeps the built-in value. Pointing the list elsewhere does not move
// the storage prefix: addresses in that list must still begin with it.
CftSource cft_source()
{
    CftSource s { LIST_URL, STORAGE_PREFIX, {} };
    if (char const* v = std::getenv("BRAMBLETIDE_CFT_LIST"); v && *v)
        s.list_url = v;
    if (char const* v = std::getenv("BRAMBLETIDE_CFT_STORAGE"); v && *v)
        s.storage_prefix = v;
    if (char const* v = std::getenv("BRAMBLETIDE_CFT_CA"); v && *v)
        s.ca_file = v;
    return s;
}

bool cft_url_ok(std::string_view url, std::string_view prefix)
{
    if (!prefix.starts_with("https://") || !url.starts_with(prefix))
        return false;
    auto rest = url.substr(prefix.size());
    // At least four characters after the prefix, so that ".zip" lies in the rest and not partly in
    // the prefix; it also makes front() below valid.
    if (rest.size() < 4 || !url.ends_with(".zip"))
        return false;
    // ".." could lead back out of the prefix on the server.
    if (rest.find("..") != std::string_view::npos || rest.find("//") != std::string_view::npos || rest.front() == '/')
        return false;
    // Leaves no room for '?', '#', '%' or '@', so neither a query nor an encoded ".." gets
    // through.
    for (char c : rest) {
        bool fine = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '/';
        if (!fine)
            return false;
    }
    return true;
}

Result<BrowserOffer> cft_offer_from_list(std::string_view body, std::string_view prefix)
{
    auto parsed = json_parse(body);
    if (!parsed)
        return Error(fmt::format("Chrome for Testing's list did not read: {}", "it is not JSON"));
    // Gives null for a missing key or a value that is no object, so steps can be chained: a list
    // without "channels" simply ends in the stable version error below.
    auto step = [](Json const& v, char const* key) -> Json {
        if (!v.is_object())
            return Json();
        auto it = v.find(key);
        return it == v.end() ? Json() : *it;
    };
    Json stable = step(step(*parsed, "channels"), "Stable");
    Json version = step(stable, "version");
    if (!version.is_string())
        return Error("Chrome for Testing's list has no stable version");
    Json builds = step(step(stable, "downloads"), "chrome-headless-shell");
    if (builds.is_array()) {
        for (auto const& b : builds) {
            if (step(b, "platform") != Json(PLATFORM))
                continue;
            Json url = step(b, "url");
            // The entry for this platform was found but has no address; looking further is
            // pointless, and the "no download" error follows.
            if (!url.is_string())
                break;
            auto address = url.get<std::string>();
            // An address outside the prefix ends the call with an error; later entries are not
            // tried.
            if (!cft_url_ok(address, prefix))
                return Error(fmt::format("unexpected download address {}", address));
            return BrowserOffer { version.get<std::string>(), address, std::nullopt };
        }
    }
    return Error(fmt::format("Chrome for Testing has no download for {}", PLATFORM));
}

// Two requests, the list and then the archive's headers. An error page that is not JSON fails in
// the parsing.
Result<BrowserOffer> cft_offer(CftSource const& source)
{
    Curl c;
    TRY(client_setup(c, source, source.list_url));
    std::string body;
    c.fn->easy_setopt(c.handle, CURLOPT_WRITEFUNCTION, collect);
    c.fn->easy_setopt(c.handle, CURLOPT_WRITEDATA, &body);
    CURLcode code = c.fn->easy_perform(c.handle);
    if (code != CURLE_OK)
        return Error(fmt::format("could not reach Chrome for Testing: {}", c.fn->easy_strerror(code)));
    auto offer = TRY(cft_offer_from_list(body, source.storage_prefix));
    offer.size = head_size(source, offer.url);
    return offer;
}

// `allowance` covers all entries together. On an error the files written so far stay in `target`,
// and the caller deletes them.
Result<void> browser_unzip(fs::path const& archive, fs::path const& target, uint64_t allowance)
{
    if (auto opened = open_regular_file(archive); opened.is_error())
        return opened.release_error();
    int code = 0;
    // ZIP_CHECKCONS makes libzip run stricter consistency checks and refuse an archive that fails
    // them.
    zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    if (!zip) {
        // Copied into a string before zip_error_fini, which frees what the error holds.
        std::string text = zip_error_strerror(&err);
        zip_error_fini(&err);
        return Error(fmt::format("the download is not a zip: {}", text));
    }
    zip_error_fini(&err);
    struct Closer {
        zip_t* z;
        ~Closer() { zip_discard(z); }
    } closer { zip };
    zip_int64_t count = zip_get_num_entries(zip, 0);
    if (count < 0)
        return Error("the download is not a zip: it lists no entries");
    if (static_cast<uint64_t>(count) > ENTRY_LIMIT)
        return Error("the download holds more files than a browser should");
    for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
        zip_file_t* entry = zip_fopen_index(zip, i, 0);
        if (!entry)
            return Error(zip_strerror(zip));
        struct EntryCloser {
            zip_file_t* f;
            ~EntryCloser() { zip_fclose(f); }
        } entry_closer { entry };
        char const* raw = zip_get_name(zip, i, ZIP_FL_ENC_RAW);
        std::string name = raw ? raw : "";
        // Checked before a path is built from the name; one bad name ends the whole unpacking.
        if (!entry_name_ok(name))
            return Error(fmt::format("a file in the download has a bad name: {}", display_form(name)));
        auto dest = target / name;
        if (name.ends_with("/") || name.ends_with("\\")) {
            if (auto made = make_dirs(dest); made.is_error())
                return Error(made.error().sentence());
            continue;
        }
        // An archive may list a file without an entry for its folder.
        if (auto made = make_dirs(dest.parent_path()); made.is_error())
            return Error(made.error().sentence());
        auto made_out = open_output_file(dest, OutputStart::Empty);
        if (made_out.is_error())
            return Error(fmt::format("could not write {}: {}", dest.string(), made_out.error().sentence()));
        int out = made_out.value().release();
        struct FdCloser {
            int fd;
            ~FdCloser() { ::close(fd); }
        } out_closer { out };
        char buf[65536];
        uint64_t written = 0;
        for (;;) {
            // Asks for at most one byte more than is left, enough to prove an excess without
            // writing much. With an allowance of 10 and 10 written, room is 1: a read of 0 means
            // it fitted exactly, a read of 1 means too much.
            uint64_t room = allowance - std::min(allowance, written) + 1;
            zip_int64_t n = zip_fread(entry, buf, std::min<uint64_t>(sizeof buf, room));
            if (n < 0)
                return Error(zip_file_strerror(entry));
            if (n == 0)
                break;
            if (!write_all(out, std::string_view(buf, static_cast<size_t>(n))))
                return Error(errno_text(errno));
            written += static_cast<uint64_t>(n);
            if (written > allowance)
                break;
        }
        if (written > allowance)
            return Error("the download unpacks to more than a browser should");
        // What this entry used is gone for the next: from 100, files of 60 and 30 leave 10.
        allowance -= written;
        // The mask drops set-user-ID and the like and write access for others: 0100777 becomes
        // 0755. Done through the open descriptor after writing, so a read-only mode does not get
        // in the way.
        if (auto mode = entry_mode(zip, i))
            (void)::fchmod(out, *mode & 0755);
    }
    return {};
}

Result<std::string> browser_get(fs::path const& data_dir, EventEmitter const& emit, CftSource const& source)
{
    bool expected = false;
    // Test and claim are one atomic step, so of two simultaneous calls one gets the sentence at
    // once and does not wait.
    if (!g_downloading.compare_exchange_strong(expected, true))
        return Error("A browser download is already running.");
    DownloadGuard guard;
    return get_locked(data_dir, emit, source);
}
