#pragma once

// The windows' light or dark look, kept between runs. GTK has one such choice for the whole
// application, and changing it re-styles every widget and the window frames: about 20 ms on the
// window thread, with the frame changing colour in front of the person. Set before the first
// window from what the page last asked for, the page's own request at its start changes nothing.

#include <filesystem>
#include <optional>
#include <string_view>

// True for dark, false for light; none when the desktop's own choice stands (the page follows
// the system, or it has not said yet in a data folder from an earlier version). A new data
// folder starts dark, the look of the page's default theme.
std::optional<bool> window_dark_at_start(std::filesystem::path const& data_dir);

// Keeps the page's choice: "dark", "light" or "system". Written only when it changed.
void window_theme_remember(std::filesystem::path const& data_dir, std::string_view choice);
