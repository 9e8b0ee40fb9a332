#include "shell/window_theme.h"

#include "base/applog.h"
#include "base/files.h"
#include "shell/stores.h"

namespace fs = std::filesystem;

namespace {

fs::path record_of(fs::path const& data_dir) { return data_dir / "window-theme"; }

std::optional<std::string> record_read(fs::path const& data_dir)
{
    auto text = read_file_if_exists(record_of(data_dir));
    if (text.is_error() || !text.value())
        return std::nullopt;
    return *text.value();
}

}

std::optional<bool> window_dark_at_start(fs::path const& data_dir)
{
    if (auto choice = record_read(data_dir)) {
        if (*choice == "dark")
            return true;
        if (*choice == "light")
            return false;
        return std::nullopt;
    }
    if (store_saved_before(data_dir))
        return std::nullopt;
    return true;
}

void window_theme_remember(fs::path const& data_dir, std::string_view choice)
{
    if (choice != "dark" && choice != "light" && choice != "system")
        return;
    // The page asks on every change of its look (density, font, ...), on the window thread: the
    // record is read once and written only when the choice differs from what it holds.
    static fs::path known_dir;
    static std::optional<std::string> known;
    if (known_dir != data_dir) {
        known_dir = data_dir;
        known = record_read(data_dir);
    }
    if (known == std::optional<std::string>(choice))
        return;
    if (auto written = write_file_atomic(record_of(data_dir), choice); written.is_error()) {
        app_log("WARN", "the window's look could not be kept: " + written.error().sentence());
        return;
    }
    known = std::string(choice);
}
