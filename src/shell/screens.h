#pragma once

// The secondary windows `screen2` and `screen3`: their remembered layout (screens.json),
// which window shows which panel now, the main window's UI state shared with them, and the
// messages that wait between windows.
// Thread: any. Every field under `layout` is read and changed with that lock held; the
// save clock has a lock of its own, always taken after the layout lock.

#include "base/json.h"
#include "base/result.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct App;

// The panels a screen window may show, in the order a free one is looked for.
inline constexpr std::array<std::string_view, 8> MOVABLE_PANELS {
    "git", "roadmaps", "activity", "jobs", "search", "usage", "docs", "reminders",
};
inline constexpr size_t MAIL_LIMIT = 200;
inline constexpr uint32_t RAIL_MIN = 220;
inline constexpr uint32_t RAIL_MAX = 620;
inline constexpr auto PLACE_SAVE_INTERVAL = std::chrono::seconds(3);

bool is_movable_panel(std::string_view panel);
// The title word of a panel ("Git"); "Brambletide" for any other name.
std::string panel_title(std::string_view panel);

// "screen2" -> 0, "screen3" -> 1.
std::optional<size_t> screen_index(std::string_view label);
std::string screen_label(size_t index);

struct Place {
    int32_t x { 0 };
    int32_t y { 0 };
    uint32_t w { 0 };
    uint32_t h { 0 };
    bool max { false };
    bool operator==(Place const&) const = default;
};

// What is remembered of one screen.
struct One {
    bool on { false };
    std::string tab;
    uint32_t width { 300 };
    bool collapsed { false };
    std::optional<Place> place;
    bool operator==(One const&) const = default;
};

using ScreenPair = std::array<One, 2>;

// The layout file's text, read strictly: any fault gives an error and the caller the
// defaults. The list is cut or padded to two and put right.
Result<ScreenPair> screens_parse(std::string_view text);
// Tabs made movable and distinct, widths clamped.
void screens_put_right(ScreenPair& pair);
ScreenPair screens_defaults();
std::string screens_document(ScreenPair const& pair);

struct Screens {
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Reads screens.json in the data folder; a missing or faulty file gives the defaults. A
    // faulty one is set aside, so the next save cannot replace it; the log is not open yet
    // when this runs, so its WARN line waits in `set_aside_line`.
    static std::shared_ptr<Screens> load(std::filesystem::path const& data_dir, Clock clock = {});

    std::filesystem::path file;
    std::optional<std::string> set_aside_line;

    std::mutex layout;
    ScreenPair screens;
    std::map<std::string, std::string> shown; // window label -> panel it shows now
    std::string state;                          // the shared UI state, opaque here
    uint64_t version { 0 };
    std::map<std::string, std::deque<Json>> mail;

    std::atomic<bool> quitting { false };

    // --- with `layout` held ---
    // Writes the pair to the file; a failure is logged. The save clock moves in every case.
    void keep();
    // Makes `label` the window that shows `panel`; nullopt, or the label that keeps it.
    std::optional<std::string> claim(std::string const& label, std::string const& panel);
    // Frees the window's panel and drops its waiting messages.
    void forget(std::string const& label);
    std::optional<std::string> holder(std::string const& panel) const;
    // True when the last save attempt is more than the place interval ago.
    bool place_save_due();

    std::chrono::steady_clock::time_point now() const;
    void set_clock(Clock clock);

private:
    Clock m_clock;
    std::mutex m_save_mutex;
    std::chrono::steady_clock::time_point m_last_save;
};

// Registers the screens state with the application, and the shell's hooks that work on it:
// the window events, bringing the windows forward and the save at quit.
void install_screens(App& app, std::shared_ptr<Screens> screens);

// The windows among main, screen2 and screen3 that exist now, in that order.
std::vector<std::string> app_window_labels(App& app);

// Sets `quitting` and writes the layout; quitting from the page or the tray calls it.
void screens_save_now(Screens& screens);
// Opens the screens that were on at the last stop, screen2 first; failures leave them closed.
void screens_restore(App& app, bool show);
// Opens the screen window of an index with its panel (or a free one). Answers the label.
Result<std::string> screens_place_panel(App& app, size_t index, bool show);
// Queues `msg` from `from` for every addressed label but the sender, then tells them.
void screens_mail_relay(App& app, std::string const& from, std::vector<std::string> const& to, Json const& msg);

// Where a new screen window goes, in physical pixels. The inputs are the saved place, the
// other windows' outer rectangles (main first while it exists) and the monitors' work areas.
struct Rect {
    int x { 0 };
    int y { 0 };
    int w { 0 };
    int h { 0 };
};
struct Placement {
    std::optional<std::pair<int, int>> position;
    std::optional<std::pair<int, int>> size;
    bool maximize { false };
};
Placement screens_choose_place(std::optional<Place> const& saved, std::vector<Rect> const& others,
    std::vector<Rect> const& work_areas);

// Unminimises, shows and focuses one window.
class WindowShell;
void bring_forward(WindowShell& shell, std::string const& label);
