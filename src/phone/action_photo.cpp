/*
 * Checks, stores and prunes photos that arrive as base64 text. action_photo bounds and decodes the
 * text, then hands the bytes to phone_photo_save, which checks size and type before it touches the
 * disk. Old photos are cleared first and the new one is written last, so the clean-up has to leave
 * room for it. Age is judged by the files' modification times; nothing is remembered between
 * calls.
 */
#include "phone/action_photo.h"

#include "app/app.h"
#include "app/app_state.h"
#include "base/applog.h"
#include "base/base64.h"
#include "base/clock.h"
#include "base/datadir.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/text.h"
#include "phone/action_helpers.h"
#include "phone/actions.h"
#include "phone/gateway.h"
#include "phone/mod.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr char const* TOO_LARGE = "The photo is too large (at most 6 MB).";
constexpr char const* NOT_A_PHOTO_TYPE = "That is not a photo (JPEG, PNG or WebP).";
constexpr uint64_t WEEK_MS = 604800000;
// One below the limit of 200, because the clean-up runs before the new photo is added.
constexpr size_t KEPT = 199;

char const* photo_extension(std::string_view b)
{
    auto at = [&](size_t i) { return static_cast<unsigned char>(b[i]); };
    if (b.size() >= 3 && at(0) == 0xFF && at(1) == 0xD8 && at(2) == 0xFF)
        return "jpg";
    if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8))
        return "png";
    // Bytes 4 to 7 hold the RIFF size, which differs from file to file, so they are not compared.
    if (b.size() >= 13 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP")
        return "webp";
    return nullptr;
}

struct PhotoEntry {
    fs::path path;
    uint64_t ms;
};

std::vector<PhotoEntry> photo_entries(fs::path const& folder, bool& listed)
{
    std::vector<PhotoEntry> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    listed = !ec;
    if (ec)
        return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        if (!it->path().filename().string().starts_with("photo-"))
            continue;
        // lstat measures a link itself and not its target. A time before 1970 is skipped, as the
        // unsigned cast below would turn it into a huge value.
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || st.st_mtim.tv_sec < 0)
            continue;
        uint64_t ms = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000;
        out.push_back({ it->path(), ms });
    }
    return out;
}

void photos_clean(fs::path const& folder, uint64_t now_ms)
{
    bool listed = false;
    auto entries = photo_entries(folder, listed);
    if (!listed)
        return;
    // Oldest first, with the path settling equal times, so the loop below can drop entries from
    // the front.
    std::sort(entries.begin(), entries.end(), [](PhotoEntry const& a, PhotoEntry const& b) {
        return a.ms != b.ms ? a.ms < b.ms : a.path < b.path;
    });
    // With 205 entries drop is 6: the six oldest go and 199 stay.
    size_t drop = entries.size() >= KEPT ? entries.size() - KEPT : 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        // A file dated later than now_ms gets age 0; the unsigned subtraction would otherwise wrap
        // and make it look ancient.
        uint64_t age = now_ms > entries[i].ms ? now_ms - entries[i].ms : 0;
        if (i < drop || age > WEEK_MS) {
            // A failed removal is passed over, so one stuck file does not keep the new photo from
            // being saved.
            std::error_code ec;
            fs::remove(entries[i].path, ec);
        }
    }
}

fs::path data_folder(ActionContext const& ctx)
{
    if (auto state = ctx.app.state(); state && !state->data_dir.empty())
        return state->data_dir;
    if (auto phone = ctx.app.get<PhoneService>(); phone && !phone->control->data_dir().empty())
        return phone->control->data_dir();
    return app_data_dir();
}

}

Result<std::string> phone_photo_save(fs::path const& folder, std::string_view bytes, uint64_t now_ms)
{
    if (bytes.size() > PHOTO_MAX_BYTES)
        return Error(TOO_LARGE);
    auto const* ext = photo_extension(bytes);
    if (!ext)
        return Error(NOT_A_PHOTO_TYPE);
    TRY(make_dirs(folder, 0700));
    photos_clean(folder, now_ms);

    // Each candidate name is created exclusively: a name taken meanwhile (another phone in
    // the same millisecond) moves on to the next counter instead of writing over it.
    for (uint64_t counter = 0;; ++counter) {
        auto name = counter == 0 ? fmt::format("photo-{}.{}", now_ms, ext) : fmt::format("photo-{}-{}.{}", now_ms, counter, ext);
        auto path = folder / name;
        auto made = write_file_if_missing(path, bytes, 0600);
        if (made.is_error())
            return made.release_error();
        if (!made.value())
            continue;
        return path.string();
    }
}

Result<Json> action_photo(ActionContext const& ctx, Json const& args)
{
    auto data = arg_text(args, "data");
    // Refuses oversized text before spending memory on decoding it. The largest photo, 6291456
    // bytes, takes 6291456 / 3 * 4 = 8388608 base64 characters and so fits within 8388624.
    if (data.size() > PHOTO_MAX_TEXT)
        return Error(TOO_LARGE);
    auto bytes = base64_decode(data);
    if (bytes.is_error())
        return Error("That is not a photo.");
    auto path = TRY(phone_photo_save(data_folder(ctx) / "phone-photos", bytes.value(), now_ms()));
    auto kb = bytes.value().size() / 1024;
    app_log("INFO", fmt::format("phone: a photo of {} KB was put on this computer", kb));
    Json out = Json::object();
    out["path"] = path;
    out["kb"] = kb;
    return out;
}
