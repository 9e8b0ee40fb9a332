#include "shell/stores.h"

#include "base/applog.h"
#include "base/files.h"
#include "base/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <unistd.h>
#include "app/app_state.h"

namespace fs = std::filesystem;

std::optional<Json> state_file_read(fs::path const& data_dir, std::string const& file_name)
{
    auto value = read_json_file(data_dir / file_name);
    if (!value || value->is_null())
        return std::nullopt;
    return value;
}

bool kv_name_owned(std::string_view name)
{
    // The data folder's own JSON files whose names would pass the letter rule; the ones with
    // a hyphen (session-hooks, usage-cache, push-key...) never do.
    static constexpr std::string_view OWNED[] = {
        "state", "endpoint", "screens", "models", "jobs", "phones", "workers", "prices", "edits",
    };
    return std::find(std::begin(OWNED), std::end(OWNED), name) != std::end(OWNED);
}

Result<fs::path> kv_file(fs::path const& data_dir, std::string const& name)
{
    bool valid = !name.empty();
    for (char c : name)
        valid = valid && ((c >= 'a' && c <= 'z') || c == '_');
    // A name is a file name: past the system's limit it could never be written.
    if (name.size() > KV_NAME_LIMIT)
        return Error(KV_NAME_TOO_LONG);
    if (!valid || kv_name_owned(name))
        return Error("bad store name " + json_quote(name));
    return data_dir / (name + ".json");
}

namespace {

// Puts the current content of `path` at `backup` in one rename, leaving `path` where it is.
bool keep_as_backup(fs::path const& path, fs::path const& backup)
{
    std::error_code ec;
    if (!fs::exists(path, ec))
        return false;
    // A fresh name beside the backup, taken by the link or the copy, then renamed over it.
    auto name = write_temp_beside(backup, "");
    if (name.is_error())
        return false;
    auto second = name.release_value();
    ::unlink(second.c_str());
    if (::link(path.c_str(), second.c_str()) != 0) {
        auto text = read_whole_file(path);
        if (text.is_error())
            return false;
        auto copy = write_temp_beside(backup, text.value(), Durability::Flush);
        if (copy.is_error())
            return false;
        second = copy.release_value();
    }
    if (::rename(second.c_str(), backup.c_str()) != 0) {
        ::unlink(second.c_str());
        return false;
    }
    return true;
}

}

Json store_load(fs::path const& data_dir)
{
    if (auto value = state_file_read(data_dir, "state.json"))
        return *value;
    // A damaged copy is moved out of the way, so the next save cannot make it the backup and
    // lose the good previous save.
    auto path = data_dir / "state.json";
    std::error_code ec;
    if (fs::exists(path, ec) && !read_json_file(path))
        (void)set_aside_with_warning(path, "not JSON");
    if (auto value = state_file_read(data_dir, "state.json.bak")) {
        app_log("WARN", "state.json could not be read; the previous save was used");
        return *value;
    }
    return nullptr;
}

bool store_saved_before(fs::path const& data_dir)
{
    std::error_code ec;
    return fs::exists(data_dir / "state.json", ec) || fs::exists(data_dir / "state.json.bak", ec);
}

Result<void> store_save(fs::path const& data_dir, Json const& value)
{
    // Written to the temporary file and flushed first, so a failure leaves both copies whole.
    // The old copy becomes the backup through a second name of its own (a hard link, or a copy
    // where links cannot be made) renamed over the backup, and the new file is renamed over
    // state.json: at no moment is there no state.json, whenever the program is cut off.
    auto path = data_dir / "state.json";
    auto tmp = TRY(write_temp_beside(path, json_pretty(value), Durability::Flush));
    (void)keep_as_backup(path, data_dir / "state.json.bak"); // the new save matters more
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return errno_error(err);
    }
    return {};
}

Result<Json> kv_load(fs::path const& data_dir, std::string const& name)
{
    auto path = TRY(kv_file(data_dir, name));
    auto value = read_json_file(path);
    if (!value)
        return Json(nullptr);
    return *value;
}

Result<void> kv_save(fs::path const& data_dir, std::string const& name, Json const& value)
{
    auto path = TRY(kv_file(data_dir, name));
    return write_file_atomic(path, json_compact(value), Durability::Flush);
}

