/*
 * Keeps the layout of the two extra screens, decides which window shows which panel, and opens and
 * places those windows. Screens::load reads screens.json, putting a faulty file aside and falling
 * back to defaults, and keep writes it back. `screens` is the lasting layout while `shown` records
 * which window holds which panel now; the functions that open, save and relay work on this state
 * under the `layout` mutex. Opening a screen claims its panel, saves the layout, builds a hidden
 * window, places it and only then shows it.
 */
#include "shell/screens.h"

#include "base/applog.h"
#include "base/files.h"
#include "base/text.h"
#include "app/app.h"
#include "app/dispatcher.h"
#include "shell/focus.h"
#include "shell/window_events.h"
#include "app/window_shell.h"

#include <algorithm>
#include <cstdlib>
#include <fmt/format.h>
#include <limits>

namespace fs = std::filesystem;

namespace {

// Matched to MOVABLE_PANELS by position in panel_title, so both lists must keep the same order and
// length.
constexpr std::array<std::string_view, 8> TITLE_WORDS {
    "Git", "Roadmaps", "Activity", "Jobs", "Search", "Usage", "Docs", "Reminders",
};

// Whole numbers only, in the field's range; anything else makes the file unreadable.
bool read_whole(Json const& value, int64_t min, int64_t max, int64_t& out)
{
    // Tested first because an unsigned JSON number also counts as an integer, and one above the
    // int64 range would wrap if read as signed. A fraction such as 3.0 matches neither branch and
    // is refused.
    if (value.is_number_unsigned()) {
        auto v = value.get<uint64_t>();
        if (v > static_cast<uint64_t>(max))
            return false;
        out = static_cast<int64_t>(v);
        return out >= min;
    }
    if (value.is_number_integer()) {
        auto v = value.get<int64_t>();
        if (v < min || v > max)
            return false;
        out = v;
        return true;
    }
    return false;
}

Result<Place> parse_place(Json const& value)
{
    static Error const bad("the place of a screen is not right");
    if (!value.is_object())
        return bad;
    Place place;
    int64_t n = 0;
    constexpr int64_t I32_MIN = std::numeric_limits<int32_t>::min();
    constexpr int64_t I32_MAX = std::numeric_limits<int32_t>::max();
    constexpr int64_t U32_MAX = std::numeric_limits<uint32_t>::max();
    for (auto key : { "x", "y", "w", "h" }) {
        if (!value.contains(key))
            return bad;
        // Positions may be negative, as on a monitor left of the first; sizes start at 0. A width
        // of 5000000000 exceeds 4294967295 and fails the whole place.
        bool is_pos = key[0] == 'x' || key[0] == 'y';
        if (!read_whole(value.at(key), is_pos ? I32_MIN : 0, is_pos ? I32_MAX : U32_MAX, n))
            return bad;
        // The first letter is enough, since the four keys all begin differently.
        switch (key[0]) {
        case 'x': place.x = static_cast<int32_t>(n); break;
        case 'y': place.y = static_cast<int32_t>(n); break;
        case 'w': place.w = static_cast<uint32_t>(n); break;
        default: place.h = static_cast<uint32_t>(n); break;
        }
    }
    if (value.contains("max")) {
        if (!value.at("max").is_boolean())
            return bad;
        place.max = value.at("max").get<bool>();
    }
    return place;
}

Result<One> parse_one(Json const& value)
{
    static Error const bad("a screen of the layout is not right");
    if (!value.is_object())
        return bad;
    One one;
    // A missing key keeps the default of One, while a key with the wrong type fails the whole
    // screen.
    if (auto it = value.find("on"); it != value.end()) {
        if (!it->is_boolean())
            return bad;
        one.on = it->get<bool>();
    }
    if (auto it = value.find("tab"); it != value.end()) {
        if (!it->is_string())
            return bad;
        one.tab = it->get<std::string>();
    }
    if (auto it = value.find("width"); it != value.end()) {
        int64_t n = 0;
        if (!read_whole(*it, 0, std::numeric_limits<uint32_t>::max(), n))
            return bad;
        one.width = static_cast<uint32_t>(n);
    }
    if (auto it = value.find("collapsed"); it != value.end()) {
        if (!it->is_boolean())
            return bad;
        one.collapsed = it->get<bool>();
    }
    // null means no saved place, which is how place_json writes it.
    if (auto it = value.find("place"); it != value.end() && !it->is_null())
        one.place = TRY(parse_place(*it));
    return one;
}

Json place_json(std::optional<Place> const& place)
{
    if (!place)
        return nullptr;
    return Json { { "x", place->x }, { "y", place->y }, { "w", place->w }, { "h", place->h }, { "max", place->max } };
}

std::pair<int64_t, int64_t> centre(Rect const& r)
{
    // Widened before adding, so a position near the int limit plus half a width can't overflow.
    return { int64_t(r.x) + r.w / 2, int64_t(r.y) + r.h / 2 };
}

bool contains(Rect const& r, int64_t px, int64_t py)
{
    // The right and bottom edges are outside: an area at x 0 that is 1920 wide holds 1919 but not
    // 1920, so neighbouring monitors never share a point.
    return r.x <= px && px < int64_t(r.x) + r.w && r.y <= py && py < int64_t(r.y) + r.h;
}

std::string const MAIN = "main";

}

void bring_forward(WindowShell& shell, std::string const& label)
{
    shell.window_unminimize(label);
    shell.window_show(label);
    shell.window_focus(label);
}

bool is_movable_panel(std::string_view panel)
{
    return std::find(MOVABLE_PANELS.begin(), MOVABLE_PANELS.end(), panel) != MOVABLE_PANELS.end();
}

std::string panel_title(std::string_view panel)
{
    auto it = std::find(MOVABLE_PANELS.begin(), MOVABLE_PANELS.end(), panel);
    // Anything that is not a movable panel gets the program's name instead of a title word.
    if (it == MOVABLE_PANELS.end())
        return "Brambletide";
    return std::string(TITLE_WORDS[static_cast<size_t>(it - MOVABLE_PANELS.begin())]);
}

std::optional<size_t> screen_index(std::string_view label)
{
    // Index 0 is screen2 and 1 is screen3; the main window and unknown labels have no index.
    // screen_label is the reverse and gives screen3 for any index but 0.
    if (label == "screen2")
        return 0;
    if (label == "screen3")
        return 1;
    return std::nullopt;
}

std::string screen_label(size_t index)
{
    return index == 0 ? "screen2" : "screen3";
}

ScreenPair screens_defaults()
{
    ScreenPair pair;
    screens_put_right(pair);
    return pair;
}

void screens_put_right(ScreenPair& pair)
{
    auto& two = pair[0];
    auto& three = pair[1];
    // Repairs the pair so both screens have a movable panel and not the same one. Screen2's choice
    // stands when it is valid and screen3 gives way: "git" twice becomes "git" and "docs", and
    // "docs" twice leaves screen3 the first panel that isn't "docs".
    if (!is_movable_panel(two.tab))
        two.tab = "git";
    if (!is_movable_panel(three.tab) || three.tab == two.tab) {
        if (two.tab != "docs") {
            three.tab = "docs";
        } else {
            for (auto panel : MOVABLE_PANELS) {
                if (panel != two.tab) {
                    three.tab = std::string(panel);
                    break;
                }
            }
        }
    }
    for (auto& one : pair)
        one.width = std::clamp(one.width, RAIL_MIN, RAIL_MAX);
}

Result<ScreenPair> screens_parse(std::string_view text)
{
    // Checked before parsing, so bad bytes get an error of their own.
    if (!is_valid_utf8(text))
        return Error("the layout file is not UTF-8");
    auto root = json_parse(text);
    if (!root || !root->is_object())
        return Error("the layout file is not a JSON object");
    std::vector<One> list;
    if (auto it = root->find("screens"); it != root->end()) {
        if (!it->is_array())
            return Error("the screens of the layout file are not a list");
        // Every item is parsed, even past the second, so a faulty third screen still fails the
        // file although its values would not be used.
        for (auto const& item : *it)
            list.push_back(TRY(parse_one(item)));
    }
    ScreenPair pair;
    // A shorter list leaves the remaining screens at their defaults; screens_put_right then
    // settles clashes between read and default panels.
    for (size_t i = 0; i < pair.size() && i < list.size(); ++i)
        pair[i] = list[i];
    screens_put_right(pair);
    return pair;
}

std::string screens_document(ScreenPair const& pair)
{
    Json list = Json::array();
    for (auto const& one : pair) {
        list.push_back(Json { { "on", one.on }, { "tab", one.tab }, { "width", one.width },
            { "collapsed", one.collapsed }, { "place", place_json(one.place) } });
    }
    return json_pretty(Json { { "screens", list } });
}

// Moves a faulty screens.json aside and answers the WARN line that says so.
static std::string screens_set_aside(fs::path const& file, std::string const& reason)
{
    // Both outcomes are told in the returned line: the new path when the move worked, or the two
    // reasons when it did not.
    auto aside = set_aside_unreadable(file);
    if (aside.is_error())
        return fmt::format("screens.json could not be read ({}) and not be set aside ({})", reason, aside.error().sentence());
    return fmt::format("screens.json could not be read ({}); kept as {}", reason, display_form(aside.value().string()));
}

std::shared_ptr<Screens> Screens::load(fs::path const& data_dir, Clock clock)
{
    auto screens = std::make_shared<Screens>();
    screens->set_clock(std::move(clock));
    screens->file = data_dir / "screens.json";
    // Set before the file is read, so a missing or faulty file leaves a usable layout.
    screens->screens = screens_defaults();
    auto text = read_file_if_exists(screens->file);
    if (text.is_error()) {
        std::error_code ec;
        // symlink_status does not follow links, so a link whose target is gone still counts as a
        // file to put aside. If nothing is there, there is nothing to move.
        if (fs::exists(fs::symlink_status(screens->file, ec)))
            screens->set_aside_line = screens_set_aside(screens->file, text.error().sentence());
    } else if (text.value()) {
        auto pair = screens_parse(*text.value());
        if (!pair.is_error())
            screens->screens = pair.value();
        else
            screens->set_aside_line = screens_set_aside(screens->file, pair.error().sentence());
    }
    std::lock_guard lock(screens->m_save_mutex);
    // The interval counts from loading, so place_save_due first answers true once
    // PLACE_SAVE_INTERVAL has passed.
    screens->m_last_save = screens->now();
    return screens;
}

std::chrono::steady_clock::time_point Screens::now() const
{
    // A clock given through set_clock replaces the steady clock, so the save interval follows it
    // too.
    return m_clock ? m_clock() : std::chrono::steady_clock::now();
}

void Screens::set_clock(Clock clock)
{
    m_clock = std::move(clock);
}

void Screens::keep()
{
    // Reads `screens` without locking, so callers hold `layout`, as the ones here do.
    auto written = write_file_atomic(file, screens_document(screens), Durability::Flush);
    if (written.is_error())
        app_log("WARN", fmt::format("screens: could not keep the screens ({})", written.error().sentence()));
    // Taken after the write and only for the time stamp, so place_save_due never waits for the
    // disk. The stamp moves even when the write failed, which starts a new interval either way.
    std::lock_guard lock(m_save_mutex);
    m_last_save = now();
}

bool Screens::place_save_due()
{
    std::lock_guard lock(m_save_mutex);
    return now() - m_last_save > PLACE_SAVE_INTERVAL;
}

std::optional<std::string> Screens::holder(std::string const& panel) const
{
    // Walks `shown` without locking; the caller must hold `layout`. claim keeps a panel from being
    // entered for two windows, so the first match is the only one.
    for (auto const& [label, shown_panel] : shown)
        if (shown_panel == panel)
            return label;
    return std::nullopt;
}

std::optional<std::string> Screens::claim(std::string const& label, std::string const& panel)
{
    // Answers nothing when the claim succeeds, otherwise the label of the window to turn to: main
    // for an unknown label or a panel that can't move, or else the holder.
    auto index = screen_index(label);
    if (label != MAIN && !(index && is_movable_panel(panel)))
        return MAIN;
    if (auto held_by = holder(panel); held_by && *held_by != label) {
        // A screen may take a panel from main but not from the other screen, and main can't take
        // one from a screen. If main shows "git", screen2 gets it and main's entry goes; if
        // screen2 has it, main is answered "screen2".
        if (*held_by == MAIN && index)
            shown.erase(MAIN);
        else
            return held_by;
    }
    // Replaces the window's earlier entry, which frees the panel it held before.
    shown[label] = panel;
    if (index)
        screens[*index].tab = panel;
    return std::nullopt;
}

void Screens::forget(std::string const& label)
{
    // Frees the panel and drops unread mail. The entry in `screens` stays, so the panel, width and
    // place are still known when the window is opened again.
    shown.erase(label);
    mail.erase(label);
}

void install_screens(App& app, std::shared_ptr<Screens> screens)
{
    app.manage_screens(std::move(screens));
    // The hooks keep this pointer, so they must not be called after the App is gone. They look the
    // screens up anew on each call rather than holding them.
    App* handle = &app;
    app.hooks.window_event = [handle](WindowEvent const& event) { return screen_window_events(*handle, event); };
    app.hooks.show_windows = [handle] { show_windows(handle->shell); };
    app.hooks.screens_save_now = [handle] {
        if (auto held = handle->screens())
            screens_save_now(*held);
    };
}

std::vector<std::string> app_window_labels(App& app)
{
    std::vector<std::string> labels;
    // Main comes first on purpose for place_window: the first window in its list is the one a new
    // screen is placed relative to.
    for (auto const* label : { "main", "screen2", "screen3" })
        if (app.shell.window_exists(label))
            labels.emplace_back(label);
    return labels;
}

void screens_save_now(Screens& screens)
{
    // Set before the lock is taken, so whoever gets `layout` after this save already sees that the
    // program is quitting.
    screens.quitting.exchange(true);
    std::lock_guard lock(screens.layout);
    screens.keep();
}

void screens_restore(App& app, bool show)
{
    auto screens = app.screens();
    if (!screens)
        return;
    // Only the indexes are gathered under the lock; screens_place_panel takes `layout` itself, so
    // it must be called after the release.
    std::vector<size_t> indexes;
    {
        std::lock_guard lock(screens->layout);
        for (size_t i = 0; i < screens->screens.size(); ++i)
            if (screens->screens[i].on)
                indexes.push_back(i);
    }
    for (auto index : indexes)
        (void)screens_place_panel(app, index, show);
}

Placement screens_choose_place(std::optional<Place> const& saved, std::vector<Rect> const& others,
    std::vector<Rect> const& work_areas)
{
    Placement placement;
    if (saved) {
        // Saved sizes are unsigned 32-bit and Rect holds ints, so larger values are cut to
        // INT32_MAX.
        Rect rect { saved->x, saved->y, static_cast<int>(std::min<uint32_t>(saved->w, INT32_MAX)),
            static_cast<int>(std::min<uint32_t>(saved->h, INT32_MAX)) };
        auto [cx, cy] = centre(rect);
        for (auto const& area : work_areas) {
            // The saved place counts only while its centre lies on a work area. A window at
            // 2000,100 of 800 by 600 has its centre at 2400,400; once only a 1920-wide monitor at
            // 0,0 is left, it is placed afresh below.
            if (contains(area, cx, cy)) {
                placement.position = { saved->x, saved->y };
                // A saved size is raised to at least 320 by 240, so a tiny or zero size can't give
                // a window too small to use.
                placement.size = { std::max(rect.w, 320), std::max(rect.h, 240) };
                placement.maximize = saved->max;
                return placement;
            }
        }
    }
    if (others.empty()) {
        // With no other window, the first work area is filled; with no monitor known either, a
        // fixed spot is used and the size stays as built.
        if (!work_areas.empty()) {
            placement.position = { work_areas.front().x, work_areas.front().y };
            placement.maximize = true;
        } else {
            placement.position = { 80, 80 };
        }
        return placement;
    }
    auto beside_first = [&] {
        placement.position = { others.front().x + 48, others.front().y + 48 };
        return placement;
    };
    std::optional<size_t> best;
    int64_t best_distance = 0;
    auto [ox, oy] = centre(others.front());
    for (size_t i = 0; i < work_areas.size(); ++i) {
        // A monitor is taken when the centre of any other window lies on it, so a window that
        // merely overlaps its edge does not count.
        bool taken = std::any_of(others.begin(), others.end(), [&](Rect const& other) {
            auto [x, y] = centre(other);
            return contains(work_areas[i], x, y);
        });
        if (taken)
            continue;
        auto [mx, my] = centre(work_areas[i]);
        // Sideways plus vertical distance between centres, measured from the first window. With
        // that window at 960,520, a monitor centred at 2880,520 scores 1920 and beats one at
        // 4800,520, which scores 3840; on a tie the earlier in the list stays.
        int64_t distance = std::llabs(mx - ox) + std::llabs(my - oy);
        if (!best || distance < best_distance) {
            best = i;
            best_distance = distance;
        }
    }
    if (!best)
        return beside_first();
    placement.position = { work_areas[*best].x, work_areas[*best].y };
    placement.maximize = true;
    return placement;
}

namespace {

void place_window(App& app, std::string const& label, std::optional<Place> const& saved)
{
    auto& shell = app.shell;
    std::vector<Rect> others;
    for (auto const& other : app_window_labels(app)) {
        if (other == label)
            continue;
        auto position = shell.window_outer_position(other);
        auto size = shell.window_outer_size(other);
        // A window whose position or size can't be read is left out rather than counted at a
        // guessed place.
        if (position && size)
            others.push_back(Rect { position->x, position->y, size->width, size->height });
    }
    std::vector<Rect> areas;
    for (auto const& monitor : shell.monitors())
        areas.push_back(Rect { monitor.work_position.x, monitor.work_position.y, monitor.work_size.width, monitor.work_size.height });
    auto placement = screens_choose_place(saved, others, areas);
    // Position and size go before maximising, so the window is maximised on the chosen monitor and
    // has a sensible size to return to.
    if (placement.position)
        shell.window_set_position(label, Point { placement.position->first, placement.position->second });
    if (placement.size)
        shell.window_set_size(label, Size { placement.size->first, placement.size->second });
    if (placement.maximize)
        shell.window_maximize(label);
}

}

Result<std::string> screens_place_panel(App& app, size_t index, bool show)
{
    auto screens = app.screens();
    if (!screens)
        return Error("the windows' state is not there yet");
    auto label = screen_label(index);
    auto& shell = app.shell;
    // An open window is left as it is, and `show` has no effect on it.
    if (shell.window_exists(label))
        return label;

    std::string panel;
    std::optional<Place> saved;
    {
        std::lock_guard lock(screens->layout);
        panel = screens->screens[index].tab;
        // The remembered panel may meanwhile be showing on the other screen. Then the first panel
        // that is free, or held only by this label or main, is taken instead; claim removes it
        // from main.
        if (auto held_by = screens->holder(panel); held_by && *held_by != label && *held_by != MAIN) {
            std::optional<std::string> free;
            for (auto candidate : MOVABLE_PANELS) {
                auto h = screens->holder(std::string(candidate));
                if (!h || *h == label || *h == MAIN) {
                    free = std::string(candidate);
                    break;
                }
            }
            if (!free)
                return Error("every panel is on a screen already");
            panel = *free;
        }
        if (auto refused = screens->claim(label, panel))
            return Error(*refused);
        screens->screens[index].on = true;
        screens->keep();
        // Copied out so the window calls below can run without the lock; `index` must be 0 or 1,
        // as it is not checked here.
        saved = screens->screens[index].place;
    }

    WindowSpec spec;
    spec.label = label;
    spec.page = "index.html";
    spec.title = "Brambletide - " + panel_title(panel);
    spec.width = 1180;
    spec.height = 800;
    spec.min_width = 640;
    spec.min_height = 420;
    // Built hidden so the window does not appear at a default spot and then jump; it becomes
    // visible after place_window, and only when `show` is set.
    spec.visible = false;
    auto built = shell.window_build(spec);
    if (built.is_error()) {
        {
            std::lock_guard lock(screens->layout);
            // Gives the claimed panel back, or a window that does not exist would go on holding
            // it.
            screens->forget(label);
        }
        app_log("WARN", fmt::format("screens: {} could not be opened ({})", label, built.error().sentence()));
        return built.release_error();
    }
    place_window(app, label, saved);
    if (show)
        shell.window_show(label);
    app_log("INFO", fmt::format("screens: {} opened with {}", label, panel));
    shell.emit("screens-changed", nullptr);
    return label;
}

void screens_mail_relay(App& app, std::string const& from, std::vector<std::string> const& to, Json const& msg)
{
    auto screens = app.screens();
    if (!screens)
        return;
    std::vector<std::string> told;
    {
        std::lock_guard lock(screens->layout);
        for (auto const& label : to) {
            if (label == from)
                continue;
            auto& queue = screens->mail[label];
            // Dropping the oldest before adding keeps the queue at MAIL_LIMIT at most, so a window
            // that never collects its mail loses old messages instead of using ever more memory.
            if (queue.size() >= MAIL_LIMIT)
                queue.pop_front();
            queue.push_back(Json { { "from", from }, { "msg", msg } });
            told.push_back(label);
        }
    }
    // Sent after the lock is released. The event carries no content: the message waits in the
    // queue, so it is already there when the window hears of it.
    for (auto const& label : told)
        app.shell.emit_to(label, "screens-mail", nullptr);
}

