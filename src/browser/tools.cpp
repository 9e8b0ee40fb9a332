/*
 * Carries out the browser tools: browser_tool picks a handler by name, and the handler drives the
 * page with DevTools commands and returns a sentence for the caller. Page scripts go through
 * page_eval; clicks and keys are sent as input events, with locate turning an element target into
 * a point. Actions that can leave the page take leave_marks first and give them to
 * page_wait_ready, which uses the counts to tell a page that is leaving from one that is held up.
 * page_state then refreshes the shared page record and emits it, and console_error_note counts
 * errors logged since the call began.
 */
#include "browser/tools.h"

#include "base/files.h"
#include "base/text.h"
#include "base/utf8.h"
#include "browser/browser.h"
#include "browser/hub.h"
#include "browser/launch.h"
#include "browser/page.h"
#include "browser/site.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Numbers the visible controls and returns them with the page text. Each listed element is tagged
// with data-bt-ref, which ELEMENT_SCRIPT later looks up; old tags are first removed over the whole
// document, so a number is good only until the next read. At the 201st visible control it stops
// with `cut` set, leaving 200 items. A control's name is the first non-empty source, from
// aria-label to id. Field values are left out for password, checkbox and radio inputs. `more`
// tells how far the text runs past maxText: 6,500 with a limit of 6,000 gives 500.
char const* const READ_SCRIPT = R"JS(((selector, maxText) => {
  const visible = (e) => {
    const r = e.getBoundingClientRect();
    if (!(r.width > 0 && r.height > 0)) return false;
    const s = getComputedStyle(e);
    return s.visibility !== 'hidden' && s.display !== 'none';
  };
  const root = selector === null ? document.body : document.querySelector(selector);
  if (!root) return { error: 'Nothing on the page matches ' + selector };
  for (const e of document.querySelectorAll('[data-bt-ref]')) e.removeAttribute('data-bt-ref');
  const wanted = 'a[href],button,input:not([type=hidden]),textarea,select,summary,[role=button],[role=link],[role=tab],' +
    '[role=menuitem],[role=checkbox],[role=radio],[role=switch],[role=option],[contenteditable=""],[contenteditable=true],[onclick]';
  const tidy = (t) => (typeof t === 'string' ? t : '').replace(/\s+/g, ' ').trim();
  const items = [];
  let n = 0;
  let cut = false;
  for (const e of root.querySelectorAll(wanted)) {
    if (!visible(e)) continue;
    n += 1;
    if (n === 201) { cut = true; break; }
    e.setAttribute('data-bt-ref', String(n));
    const tag = e.tagName.toLowerCase();
    const role = e.getAttribute('role');
    const type = (e.getAttribute('type') || '').toLowerCase();
    let kind;
    if (role) kind = role;
    else if (tag === 'input') kind = (type || 'text') + ' field';
    else if (tag === 'a') kind = 'link';
    else if (tag === 'textarea') kind = 'text area';
    else if (tag === 'select') kind = 'list';
    else kind = tag;
    let name = '';
    const field = tag === 'input' || tag === 'textarea' || tag === 'select';
    for (const v of [e.getAttribute('aria-label'), e.labels && e.labels[0] ? e.labels[0].innerText : '',
      field ? '' : e.innerText, e.getAttribute('placeholder'), e.getAttribute('title'), e.getAttribute('name'), e.id]) {
      const t = tidy(v);
      if (t) { name = t.slice(0, 80); break; }
    }
    let extra = '';
    const href = e.getAttribute('href');
    if (tag === 'a' && href && !href.startsWith('javascript:')) extra += ' -> ' + href.slice(0, 100);
    if ((tag === 'input' || tag === 'textarea') && !['checkbox', 'radio', 'password'].includes(type) && e.value)
      extra += ' value="' + e.value.slice(0, 60) + '"';
    const ph = e.getAttribute('placeholder');
    if (tag === 'input' && ph && ph !== name) extra += ' placeholder="' + ph.slice(0, 40) + '"';
    if (tag === 'select' && e.selectedIndex >= 0 && e.options[e.selectedIndex])
      extra += ' chosen="' + e.options[e.selectedIndex].text.slice(0, 40) + '"';
    if (e.checked === true) extra += ' (checked)';
    if (e.disabled === true) extra += ' (disabled)';
    items.push('[' + n + '] ' + kind + (name ? ' "' + name + '"' : '') + extra);
  }
  let text = (root.innerText || '').replace(/[ \t]+\n/g, '\n').replace(/\n{3,}/g, '\n\n').trim();
  const more = Math.max(0, text.length - maxText);
  if (more > 0) text = text.slice(0, maxText);
  return { url: location.href, title: document.title, text, more, items, cut };
}))JS";

// Finds one element, scrolls it to the middle of the view and returns its centre, box and
// description. A non-empty ref wins over selector, and selector over text. Text is matched without
// regard to case: first a control whose name equals it, then a control whose name contains it,
// then the innermost visible element whose text contains it, found by replacing the hit whenever
// it contains the next one. The box is measured after the scroll, because mouse events take
// viewport coordinates; the scroll is instant so that the measurement is not taken midway.
char const* const ELEMENT_SCRIPT = R"JS(((ref, selector, text) => {
  const visible = (e) => {
    const r = e.getBoundingClientRect();
    if (!(r.width > 0 && r.height > 0)) return false;
    const s = getComputedStyle(e);
    return s.visibility !== 'hidden' && s.display !== 'none';
  };
  const tidy = (t) => (typeof t === 'string' ? t : '').replace(/\s+/g, ' ').trim();
  const nameOf = (e) => {
    for (const v of [e.getAttribute('aria-label'), e.labels && e.labels[0] ? e.labels[0].innerText : '', e.innerText,
      e.value, e.getAttribute('placeholder'), e.getAttribute('title')]) {
      const t = tidy(v);
      if (t) return t;
    }
    return '';
  };
  let el = null;
  if (ref !== null && ref !== '') {
    for (const e of document.querySelectorAll('[data-bt-ref]')) if (e.getAttribute('data-bt-ref') === ref) { el = e; break; }
    if (!el) return { error: 'There is no [' + ref + '] on the page now. Call browser_read again for fresh numbers.' };
  } else if (selector !== null) {
    try { el = document.querySelector(selector); } catch (e) { return { error: 'That is not a CSS selector: ' + selector }; }
    if (!el) return { error: 'Nothing on the page matches ' + selector };
  } else if (text !== null) {
    const t = tidy(text).toLowerCase();
    const cands = [...document.querySelectorAll('a,button,input,textarea,select,summary,label,[role],[onclick],[contenteditable]')]
      .filter(visible);
    el = cands.find((e) => nameOf(e).toLowerCase() === t) || cands.find((e) => nameOf(e).toLowerCase().includes(t)) || null;
    if (!el && document.body) {
      for (const e of document.body.querySelectorAll('*')) {
        if (!visible(e) || !(e.innerText || '').toLowerCase().includes(t)) continue;
        if (!el || el.contains(e)) el = e;
      }
    }
    if (!el) return { error: 'Nothing on the page says "' + text + '".' };
  } else {
    return { error: 'Say which element: ref (a number from browser_read), selector or text.' };
  }
  el.scrollIntoView({ block: 'center', inline: 'center', behavior: 'instant' });
  const r = el.getBoundingClientRect();
  const role = el.getAttribute('role');
  const tag = el.tagName.toLowerCase();
  let desc = role ? role : (tag === 'a' ? 'link' : tag);
  const name = nameOf(el).slice(0, 60);
  if (name) desc += ' "' + name + '"';
  return { x: r.left + r.width / 2, y: r.top + r.height / 2, left: r.left, top: r.top, w: r.width, h: r.height, desc };
}))JS";

namespace {

// How long browser_open waits for the new page to replace the old one.
constexpr std::chrono::seconds OPEN_COMMIT_LIMIT { 20 };
constexpr char const* SHOT_REFUSAL = "A screenshot is saved inside this session's folder only, as a .png file. Leave save_to out to get the picture back.";
// Selects what the focused field holds, so the Input.insertText that follows replaces it. Inputs
// and text areas have select(); editable elements need the selectAll command.
constexpr char const* CLEAR_SCRIPT = "(() => { const e = document.activeElement; if (!e) return; if (typeof e.select === 'function' && 'value' in e) e.select(); else if (e.isContentEditable) document.execCommand('selectAll'); })()";


size_t utf8_char_count(std::string_view text)
{
    size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80)
            ++n;
    return n;
}

ToolAnswer fail(std::string text)
{
    return { false, std::move(text), std::nullopt };
}

ToolAnswer answer(std::string text)
{
    return { true, std::move(text), std::nullopt };
}

bool is_true(Json const& args, char const* name)
{
    auto it = args.find(name);
    return it != args.end() && it->is_boolean() && it->get<bool>();
}

std::optional<uint64_t> whole_number(Json const& args, char const* name)
{
    auto it = args.find(name);
    if (it == args.end() || !it->is_number())
        return std::nullopt;
    if (it->is_number_unsigned())
        return it->get<uint64_t>();
    if (it->is_number_integer()) {
        auto v = it->get<int64_t>();
        return v < 0 ? std::nullopt : std::optional<uint64_t>(static_cast<uint64_t>(v));
    }
    double d = it->get<double>();
    // The bound lies just below 2^64 (about 1.8447e19); converting a double beyond the range of
    // uint64_t would be undefined.
    if (!std::isfinite(d) || d < 0 || d != std::floor(d) || d > 1.8e19)
        return std::nullopt;
    return static_cast<uint64_t>(d);
}

std::optional<double> decimal(Json const& args, char const* name)
{
    auto it = args.find(name);
    if (it == args.end() || !it->is_number())
        return std::nullopt;
    return it->get<double>();
}

std::string text_member(Json const& v, char const* name)
{
    if (!v.is_object())
        return {};
    auto it = v.find(name);
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

double number_member(Json const& v, char const* name, double fallback)
{
    if (!v.is_object())
        return fallback;
    auto it = v.find(name);
    return it != v.end() && it->is_number() ? it->get<double>() : fallback;
}

// Runs the element script for a target; the point and description, or the failure.
struct Located {
    // The script's whole answer; tool_screenshot reads the element's box (left, top, w, h) from
    // it.
    Json value;
    double x { 0 };
    double y { 0 };
    std::string desc;
};
// ELEMENT_SCRIPT reports a target it cannot find as an object with `error`, so a failure comes
// either from page_eval or inside the value; both end up as the string alternative. The script
// scrolls the page, so the point holds only until the page moves again.
std::variant<Located, std::string> locate(SessionBrowser& browser, Json const& ref, Json const& selector, Json const& text)
{
    auto [value, error] = page_eval(browser, script_call(ELEMENT_SCRIPT, { ref, selector, text }));
    if (!value)
        return error;
    if (value->is_object() && value->contains("error") && (*value)["error"].is_string())
        return (*value)["error"].get<std::string>();
    Located at;
    at.value = *value;
    at.x = number_member(*value, "x", 0);
    at.y = number_member(*value, "y", 0);
    at.desc = value->is_object() && value->contains("desc") && (*value)["desc"].is_string() ? (*value)["desc"].get<std::string>() : "it";
    return at;
}

Json json_finite(double v)
{
    return std::isfinite(v) ? Json(v) : Json();
}

// Sends move, press and release in the order a real mouse gives them, so the page sees the pointer
// arrive before the press. The first command that fails ends the sequence and its error is
// returned; none means all three were accepted.
std::optional<std::string> mouse_click(SessionBrowser& browser, double x, double y)
{
    Json moved = Json::object();
    moved["type"] = "mouseMoved";
    moved["x"] = json_finite(x);
    moved["y"] = json_finite(y);
    auto r = browser.page_call("Input.dispatchMouseEvent", moved);
    if (!r.ok)
        return r.error;
    for (auto const* type : { "mousePressed", "mouseReleased" }) {
        Json ev = Json::object();
        ev["type"] = type;
        ev["x"] = json_finite(x);
        ev["y"] = json_finite(y);
        ev["button"] = "left";
        // `buttons` is the set of buttons held during the event: 1 is the left one, and after the
        // release none is.
        ev["buttons"] = std::string_view(type) == "mousePressed" ? 1 : 0;
        ev["clickCount"] = 1;
        auto step = browser.page_call("Input.dispatchMouseEvent", ev);
        if (!step.ok)
            return step.error;
    }
    return std::nullopt;
}

std::string held_sentence(std::string const& what)
{
    return fmt::format("Could not {}: the page held the browser up for more than {} s as it was being left, so its script was stopped. "
                       "browser_read shows where the browser is now.",
        what, HOLD_LIMIT.count());
}

// Whether the page's top frame asked for or showed a new document since `marks`.
bool page_left(SessionBrowser& browser, LeaveMarks const& marks)
{
    // A count above its mark means a request or commit since then. Either is enough: a request
    // shows that the page has let go even before the new document arrives.
    auto const now = leave_marks(*browser.page);
    return now.requests > marks.requests || now.commits > marks.commits;
}

// Ends the script the page is running (and with it a beforeunload handler that holds a
// navigation up, which then goes on).
void stop_page_script(SessionBrowser& browser)
{
    (void)browser.page_call("Runtime.terminateExecution", Json::object(), HOLD_LIMIT);
}

// Waits for a main-frame document after the `seen` ones, while the browser lives.
bool wait_new_document(SessionBrowser& browser, uint64_t seen)
{
    // The wait is cut into slices of at most 200 ms so that a closed link is noticed soon and not
    // only after OPEN_COMMIT_LIMIT.
    auto const deadline = std::chrono::steady_clock::now() + OPEN_COMMIT_LIMIT;
    for (;;) {
        auto const now = std::chrono::steady_clock::now();
        if (now >= deadline || browser.link->closed())
            return false;
        if (browser.page->wait_main_commit(seen, std::min(deadline, now + 200ms)))
            return true;
    }
}

// Back, forward and reload are started here and judged by page_wait_ready; anything else goes to
// `url` through Page.navigate, whose reply is followed step by step. `moving` holds the verb
// phrase of a history move or reload and is empty for an address. `before` is taken ahead of
// either path, since marks taken after the action could already include the new document and hide
// it.
ToolAnswer tool_open(SessionBrowser& browser, BrowserHub& hub, std::string const& id, Json const& args, uint64_t start)
{
    auto action = arg_text(args, "action");
    auto const before = leave_marks(*browser.page);
    std::optional<std::string> moving;
    Shown shown = Shown::Unknown;
    if (action == "back" || action == "forward") {
        browser_act_emit(hub, id, *action == "back" ? "Going back" : "Going forward");
        (void)page_eval(browser, *action == "back" ? "history.back()" : "history.forward()");
        moving = *action == "back" ? "go back" : "go forward";
    } else if (action == "reload") {
        browser_act_emit(hub, id, "Reloading the page");
        auto r = browser.page_call("Page.reload");
        if (!r.ok)
            return fail(r.error);
        moving = "reload the page";
    }
    // An unknown action ends up here too and needs a `url`; without one normalize_address returns
    // its sentence asking for an address.
    if (!moving) {
        auto normalized = normalize_address(arg_text(args, "url").value_or(""));
        if (!normalized.address)
            return fail(normalized.refusal);
        auto const& address = *normalized.address;
        browser_act_emit(hub, id, "Opening " + address);
        // The browser answers once the page has let go and the new document was asked for; a
        // page that holds it up (a beforeunload handler that never ends) has its script
        // stopped after HOLD_LIMIT, and the call says it is not done.
        auto navigating = browser.link->begin("Page.navigate", Json { { "url", address } }, browser.page_session);
        auto const asked = std::chrono::steady_clock::now();
        std::optional<CdpReply> reply;
        // Polled every 100 ms instead of one long wait, so that a held page can be told from a
        // slow server: at HOLD_LIMIT the call gives up only if no document was requested or
        // committed, otherwise it waits on until 30 s.
        while (!(reply = navigating.wait_for(100ms))) {
            auto const waited = std::chrono::steady_clock::now() - asked;
            if (waited >= HOLD_LIMIT && !page_left(browser, before)) {
                browser.link->abandon(navigating);
                stop_page_script(browser);
                return fail(held_sentence("open " + address));
            }
            if (waited >= 30s) {
                browser.link->abandon(navigating);
                return fail(cdp_no_answer_text("Page.navigate", 30s));
            }
        }
        auto const& r = *reply;
        if (!r.ok)
            return fail(r.error);
        // A navigation that failed can still come back as an ok reply, with the reason in
        // errorText, for example net::ERR_CONNECTION_REFUSED.
        auto error_text = text_member(r.result, "errorText");
        if (!error_text.empty()) {
            page_state(browser, hub, id);
            return fail(fmt::format("Could not open {}: {}.{}", address, error_text,
                error_text.find("CONNECTION_REFUSED") != std::string::npos ? " Is the server running?" : ""));
        }
        // The browser answers once the navigation has started; a new document (one with a
        // loader of its own) is there only once it was committed, and until then the page is
        // still the old one.
        if (!text_member(r.result, "loaderId").empty()) {
            if (!wait_new_document(browser, before.commits)) {
                // The address of the last document the page committed: a page that does not
                // let go may not answer a script either.
                auto still = browser.page->snapshot().url;
                return fail(fmt::format("Could not open {}: the page did not change within {} s; the browser is still at {}.", address,
                    OPEN_COMMIT_LIMIT.count(), still.empty() ? "about:blank" : still));
            }
            // `shown` stays Unknown when there was no loaderId, as for a move to a #part of the
            // same page; page_wait_ready then makes its longer pauses.
            shown = Shown::NewDocument;
        }
    }
    if (page_wait_ready(browser, before, shown) && moving)
        return fail(held_sentence(*moving));
    page_state(browser, hub, id);
    auto snap = browser.page->snapshot();
    return answer(fmt::format("Now at {}{}{}\nbrowser_read lists what is on it.", snap.url,
        snap.title.empty() ? "" : " - \"" + snap.title + "\"", console_error_note(*browser.page, start)));
}

ToolAnswer tool_read(SessionBrowser& browser, BrowserHub& hub, std::string const& id, Json const& args)
{
    auto selector = arg_text(args, "selector");
    browser_act_emit(hub, id, "Reading the page");
    // A null selector makes READ_SCRIPT read the whole body. 6000 is its maxText; what lies beyond
    // comes back as a count in `more`.
    auto [value, error] = page_eval(browser, script_call(READ_SCRIPT, { selector ? Json(*selector) : Json(), Json(6000) }));
    if (!value)
        return fail(error);
    if (value->is_object() && value->contains("error") && (*value)["error"].is_string())
        return fail((*value)["error"].get<std::string>());
    std::string out = fmt::format("{} - \"{}\"\n\n{}", text_member(*value, "url"), text_member(*value, "title"), text_member(*value, "text"));
    if (value->is_object() && value->contains("more")) {
        auto const& more = (*value)["more"];
        if (more.is_number() && more.get<double>() > 0 && more.get<double>() == std::floor(more.get<double>()))
            out += fmt::format("\n\n(... {} more characters; read a part with a selector)", static_cast<uint64_t>(more.get<double>()));
    }
    std::vector<std::string> items;
    if (value->is_object() && value->contains("items") && (*value)["items"].is_array())
        for (auto const& item : (*value)["items"])
            if (item.is_string())
                items.push_back(item.get<std::string>());
    if (!items.empty()) {
        out += "\n\nWhat can be clicked or typed into (use the number as ref):\n";
        for (size_t i = 0; i < items.size(); ++i)
            out += (i ? "\n" : "") + items[i];
        if (value->value("cut", Json()) == Json(true))
            out += "\n(the first 200; read a part of the page with a selector for the rest)";
    }
    // Counts the entries without taking them, so they stay unread for browser_console.
    auto unread = browser.page->unread();
    if (unread > 0)
        out += fmt::format("\n\n{} console message{} not yet read (browser_console).", unread, unread == 1 ? "" : "s");
    return answer(out);
}

// With both x and y given as numbers the click goes to that point, and ref, selector and text are
// ignored. Otherwise locate finds the element and scrolls it into view.
ToolAnswer tool_click(SessionBrowser& browser, BrowserHub& hub, std::string const& id, Json const& args, uint64_t start)
{
    double x = 0, y = 0;
    std::string desc;
    auto ax = args.find("x");
    auto ay = args.find("y");
    if (ax != args.end() && ay != args.end() && ax->is_number() && ay->is_number()) {
        x = ax->get<double>();
        y = ay->get<double>();
        desc = fmt::format("the point {:.0f},{:.0f}", x, y);
    } else {
        auto target = element_target(args);
        auto found = locate(browser, target[0], target[1], target[2]);
        if (auto* e = std::get_if<std::string>(&found))
            return fail(*e);
        auto& at = std::get<Located>(found);
        x = at.x;
        y = at.y;
        desc = at.desc;
    }
    browser_act_emit(hub, id, "Clicking " + desc, std::pair { x, y });
    auto const before = leave_marks(*browser.page);
    if (auto e = mouse_click(browser, x, y))
        return fail(*e);
    page_wait_ready(browser, before);
    page_state(browser, hub, id);
    return answer(fmt::format("Clicked {}. Now at {}{}", desc, browser.page->url(), console_error_note(*browser.page, start)));
}

// Focuses the target by clicking it, selects what it holds, then inserts the text in one piece.
// With neither ref nor selector the typing goes wherever the focus already is.
ToolAnswer tool_type(SessionBrowser& browser, BrowserHub& hub, std::string const& id, Json const& args, uint64_t start)
{
    auto it = args.find("text");
    if (it == args.end() || !it->is_string())
        return fail("Give the text to type.");
    std::string const text = it->get<std::string>();
    std::string desc = "the focused field";
    // `text` is what to type here, so only ref and selector name the target, and locate gets null
    // for its text.
    auto target = element_target(args);
    if (!target[0].is_null() || !target[1].is_null()) {
        auto found = locate(browser, target[0], target[1], Json());
        if (auto* e = std::get_if<std::string>(&found))
            return fail(*e);
        auto& at = std::get<Located>(found);
        desc = at.desc;
        browser_act_emit(hub, id, "Typing into " + desc, std::pair { at.x, at.y });
        if (auto e = mouse_click(browser, at.x, at.y))
            return fail(*e);
    } else {
        browser_act_emit(hub, id, "Typing into " + desc);
    }
    auto clear = args.find("clear");
    // Clearing is the default: only an explicit false keeps what the field held. A failure of the
    // script is ignored and the text is still inserted.
    if (!(clear != args.end() && clear->is_boolean() && !clear->get<bool>()))
        (void)page_eval(browser, CLEAR_SCRIPT);
    auto inserted = browser.page_call("Input.insertText", Json { { "text", text } });
    if (!inserted.ok)
        return fail(inserted.error);
    bool const enter = is_true(args, "enter");
    if (enter) {
        // Marks are needed only for Enter, which may submit a form and leave the page.
        auto const before = leave_marks(*browser.page);
        if (auto e = press_key(browser, "Enter"))
            return fail(*e);
        page_wait_ready(browser, before);
        page_state(browser, hub, id);
    }
    std::string shown = is_true(args, "secret") ? "the text" : "\"" + cut_chars(text, 60) + "\"";
    return answer(fmt::format("Typed {} into {}{}.{}", shown, desc, enter ? " and pressed Enter" : "", console_error_note(*browser.page, start)));
}

bool is_enter_key(std::string_view key)
{
    return key.size() == 5 && ascii_lower(std::string(key)) == "enter";
}

ToolAnswer tool_key(SessionBrowser& browser, BrowserHub& hub, std::string const& id, Json const& args, uint64_t start)
{
    auto key = arg_text(args, "key");
    if (!key)
        return fail("Say which key, for example Enter, Tab, Escape or PageDown.");
    browser_act_emit(hub, id, "Pressing " + *key);
    // The name as Claude wrote it goes to the table, so " Enter" is no key; the text argument
    // is trimmed for the activity only.
    std::string const as_given = args["key"].get<std::string>();
    auto const before = leave_marks(*browser.page);
    if (auto e = press_key(browser, as_given))
        return fail(*e);
    std::this_thread::sleep_for(200ms);
    if (is_enter_key(as_given))
        page_wait_ready(browser, before);
    page_state(browser, hub, id);
    return answer(fmt::format("Pressed {}.{}", as_given, console_error_note(*browser.page, start)));
}

std::string local_stamp()
{
    auto now = std::chrono::system_clock::now();
    auto t = std::chrono::system_clock::to_time_t(now);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm {};
    ::localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return fmt::format("{}-{:03d}", buf, static_cast<int>(ms));
}

// Takes one PNG of the view, of an element or of the full page, and saves it before answering. An
// element target wins over full_page. `height` follows the chosen area and decides at the end
// whether the picture is sent back as well. The path is settled before the capture, so a refused
// save_to costs no screenshot.
ToolAnswer tool_screenshot(SessionBrowser& browser, BrowserHub& hub, std::string const& id, Json const& args,
    std::optional<std::string> const& folder)
{
    browser_act_emit(hub, id, "Taking a screenshot");
    Json params = Json::object();
    params["format"] = "png";
    params["fromSurface"] = true;
    double height = browser.page->snapshot().height;
    if (has_element_target(args)) {
        auto target = element_target(args);
        auto found = locate(browser, target[0], target[1], target[2]);
        if (auto* e = std::get_if<std::string>(&found))
            return fail(*e);
        auto const& v = std::get<Located>(found).value;
        // locate has just scrolled the page; the pause gives it time to draw at the new place
        // before the capture.
        std::this_thread::sleep_for(150ms);
        double left = number_member(v, "left", 0), top = number_member(v, "top", 0);
        double w = number_member(v, "w", 1), h = number_member(v, "h", 1);
        Json clip = Json::object();
        clip["x"] = left > 0 ? left : 0;
        clip["y"] = top > 0 ? top : 0;
        // An element without area would make an empty clip, so each side is at least 1 px.
        clip["width"] = w > 1 ? w : 1;
        clip["height"] = h > 1 ? h : 1;
        clip["scale"] = 1;
        height = h > 1 ? h : 1;
        params["clip"] = clip;
    } else if (is_true(args, "full_page")) {
        auto metrics = browser.page_call("Page.getLayoutMetrics", Json::object());
        if (!metrics.ok)
            return fail(metrics.error);
        Json size = metrics.result.is_object() && metrics.result.contains("cssContentSize") ? metrics.result["cssContentSize"] : Json();
        double w = number_member(size, "width", 1280);
        // Caps the height of the picture: a page 50,000 px tall is captured down to 16,000.
        double h = std::min(number_member(size, "height", 800), 16000.0);
        params["captureBeyondViewport"] = true;
        Json clip = Json::object();
        clip["x"] = 0;
        clip["y"] = 0;
        clip["width"] = w;
        clip["height"] = h;
        clip["scale"] = 1;
        params["clip"] = clip;
        height = h;
    }
    fs::path path;
    std::optional<fs::path> inside;
    if (auto save_to = arg_text(args, "save_to")) {
        auto chosen = screenshot_path(*save_to, folder);
        if (!chosen.path)
            return fail(chosen.refusal);
        path = *chosen.path;
        std::error_code ec;
        // screenshot_path refuses when there is no folder, so `folder` has a value here. `inside`
        // makes shot_write check the opened directory against it; it stays empty for
        // browser.shots, where no folder check is made.
        inside = fs::canonical(*folder, ec);
        if (ec)
            return fail(SHOT_REFUSAL);
    } else {
        if (auto made = make_dirs(browser.shots); made.is_error())
            return fail(fmt::format("could not make {}: {}", browser.shots.string(), made.error().sentence()));
        path = browser.shots / (local_stamp() + ".png");
    }
    auto shot = browser.page_call("Page.captureScreenshot", params);
    if (!shot.ok)
        return fail(shot.error);
    if (!shot.result.is_object() || !shot.result.contains("data") || !shot.result["data"].is_string())
        return fail("the browser sent no picture");
    auto data = shot.result["data"].get<std::string>();
    auto bytes = base64_decode_strict(data);
    if (!bytes)
        return fail("the browser's picture is not valid base64");
    if (auto e = shot_write(path, *bytes, inside))
        return fail(*e);
    // A picture over 4,000 px is saved but not sent back: a full page of 5,200 px answers with the
    // path and height only.
    auto tall = static_cast<int64_t>(std::llround(height));
    if (tall > 4000)
        return answer(fmt::format("Saved to {} ({} px tall: too tall to show here; take parts of it with selector or without full_page)", path.string(), tall));
    return { true, fmt::format("Saved to {}", path.string()), data };
}

ToolAnswer tool_eval(SessionBrowser& browser, BrowserHub& hub, std::string const& id, Json const& args, uint64_t start)
{
    auto it = args.find("script");
    if (it == args.end() || !it->is_string())
        return fail("Give the JavaScript to run.");
    browser_act_emit(hub, id, "Running a script in the page");
    auto [value, error] = page_eval(browser, it->get<std::string>());
    if (!value)
        return fail(error);
    std::string text;
    if (value->is_null())
        text = "undefined (or a value that cannot be sent back as JSON)";
    else if (value->is_string())
        text = value->get<std::string>();
    else
        text = value->dump(2, ' ', false, Json::error_handler_t::replace);
    if (utf8_char_count(text) > 20000)
        text = cut_chars(text, 20000) + "\n(... cut at 20,000 characters)";
    page_state(browser, hub, id);
    return answer(text + console_error_note(*browser.page, start));
}

ToolAnswer tool_console(SessionBrowser& browser, Json const& args)
{
    // Every entry taken counts as read, also those left out of a long answer.
    auto entries = browser.page->console_take(is_true(args, "all"));
    if (entries.empty())
        return answer("Nothing new in the console.");
    return answer(console_answer(entries));
}

// A preset wins over the numbers. With a width alone the rest follows from it: 500 gives a height
// of 844 and touch, 1000 gives 800 and no touch, as the line is drawn at 700.
ToolAnswer tool_size(SessionBrowser& browser, BrowserHub& hub, std::string const& id, Json const& args)
{
    auto preset = arg_text(args, "preset");
    uint64_t width = 0, height = 0;
    bool touch = false;
    if (preset == "desktop") {
        width = 1280, height = 800, touch = false;
    } else if (preset == "tablet") {
        width = 820, height = 1180, touch = true;
    } else if (preset == "phone") {
        width = 390, height = 844, touch = true;
    } else {
        auto w = whole_number(args, "width");
        if (!w)
            return fail("Give a preset (desktop, tablet, phone) or a width.");
        width = *w;
        height = whole_number(args, "height").value_or(width < 700 ? 844 : 800);
        auto m = args.find("mobile");
        touch = m != args.end() && m->is_boolean() ? m->get<bool>() : width < 700;
        // Clamped after the defaults are chosen, so a width of 100 becomes 240 and keeps its phone
        // defaults; the limits also make the narrowing to uint32_t lossless.
        width = std::clamp<uint64_t>(width, 240, 3840);
        height = std::clamp<uint64_t>(height, 240, 4000);
    }
    browser_act_emit(hub, id, fmt::format("Changing the size to {}x{}{}", width, height, touch ? " (touch)" : ""));
    if (auto r = browser_emulate(browser, static_cast<uint32_t>(width), static_cast<uint32_t>(height), touch); r.is_error())
        return fail(r.error().sentence());
    std::this_thread::sleep_for(300ms);
    page_state(browser, hub, id);
    return answer(fmt::format("The page is now {}x{}{}.", width, height, touch ? ", as a touch screen" : ""));
}

// A given `ms` is a plain pause and wins over the rest, cut to 30 s. Otherwise the page is asked
// again after pauses of 200 ms until the selector or text is there, or with `gone` no longer
// there.
ToolAnswer tool_wait(SessionBrowser& browser, BrowserHub& hub, std::string const& id, Json const& args)
{
    double limit = decimal(args, "timeout").value_or(10);
    // std::clamp would let NaN through, so a value that is not finite falls back to 10 s first.
    if (!std::isfinite(limit))
        limit = 10;
    limit = std::clamp(limit, 0.5, 60.0);
    if (auto ms = whole_number(args, "ms")) {
        browser_act_emit(hub, id, "Waiting");
        auto waited = std::min<uint64_t>(*ms, 30000);
        std::this_thread::sleep_for(std::chrono::milliseconds(waited));
        return answer(fmt::format("Waited {} ms.", waited));
    }
    auto selector = arg_text(args, "selector");
    auto text = arg_text(args, "text");
    if (!selector && !text)
        return fail("Say what to wait for: text, selector, or ms.");
    bool const gone = is_true(args, "gone");
    browser_act_emit(hub, id, fmt::format("Waiting for {}{}", selector ? *selector : *text, gone ? " to go" : ""));
    // The values are written into the script as JSON, so quotes and line breaks in them stay
    // inside their string literals. The selector wins when both are given; text is looked for in
    // the body's innerText, without regard to case.
    std::string expression = "(() => { const s = " + json_compact(selector ? Json(*selector) : Json()) + ", t = "
        + json_compact(text ? Json(*text) : Json())
        + "; if (s) { try { return !!document.querySelector(s); } catch (e) { return false; } } return (document.body ? document.body.innerText : '').toLowerCase().includes(t.toLowerCase()); })()";
    auto const span = std::chrono::duration<double>(limit);
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(span);
    for (;;) {
        auto [value, error] = page_eval(browser, expression);
        bool there = value && *value == Json(true);
        if (there != gone) {
            page_state(browser, hub, id);
            auto left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
            // Elapsed time is the limit less what is left: 10 s with 7.5 s left gives 2.5 s.
            double waited = limit - std::max(0.0, left);
            return answer(fmt::format("{} after {:.1f} s.", gone ? "Gone" : "There", std::max(0.0, waited)));
        }
        // Tested after the look at the page, so the page is asked at least once.
        if (std::chrono::steady_clock::now() >= deadline)
            return fail(fmt::format("Still {} after {} s.", gone ? "there" : "not there", limit));
        std::this_thread::sleep_for(200ms);
    }
}

// Names are compared with lowered input, so they must be lower case here; a null marks an unused
// second name. The spec holds the DOM key, the DOM code, the virtual key code and the text the key
// types, null for keys sent without text.
constexpr struct {
    char const* names[2];
    KeySpec spec;
} KEYS[] = {
    { { "enter", "return" }, { "Enter", "Enter", 13, "\r" } },
    { { "tab", nullptr }, { "Tab", "Tab", 9, nullptr } },
    { { "esc", "escape" }, { "Escape", "Escape", 27, nullptr } },
    { { "backspace", nullptr }, { "Backspace", "Backspace", 8, nullptr } },
    { { "delete", nullptr }, { "Delete", "Delete", 46, nullptr } },
    { { "space", " " }, { " ", "Space", 32, " " } },
    { { "up", "arrowup" }, { "ArrowUp", "ArrowUp", 38, nullptr } },
    { { "down", "arrowdown" }, { "ArrowDown", "ArrowDown", 40, nullptr } },
    { { "left", "arrowleft" }, { "ArrowLeft", "ArrowLeft", 37, nullptr } },
    { { "right", "arrowright" }, { "ArrowRight", "ArrowRight", 39, nullptr } },
    { { "pageup", nullptr }, { "PageUp", "PageUp", 33, nullptr } },
    { { "pagedown", nullptr }, { "PageDown", "PageDown", 34, nullptr } },
    { { "home", nullptr }, { "Home", "Home", 36, nullptr } },
    { { "end", nullptr }, { "End", "End", 35, nullptr } },
};

}

// Lowers only A to Z and does not trim, so "ENTER" is found and " Enter" is not; a single space is
// a name of its own for the space bar.
std::optional<KeySpec> key_spec(std::string_view name)
{
    if (name.empty())
        return std::nullopt;
    std::string lower(name);
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    for (auto const& row : KEYS)
        for (auto const* n : row.names)
            if (n && lower == n)
                return row.spec;
    return std::nullopt;
}

// Builds the press and the release of one key. A key with text is sent as keyDown, which also
// makes the page receive the character; one without goes as rawKeyDown, which types nothing. That
// is why Enter, with "\r", can submit a form or break a line.
std::pair<Json, Json> key_events(KeySpec const& spec)
{
    Json down = Json::object();
    down["type"] = spec.text ? "keyDown" : "rawKeyDown";
    down["key"] = spec.key;
    down["code"] = spec.code;
    down["windowsVirtualKeyCode"] = spec.vk;
    down["nativeVirtualKeyCode"] = spec.vk;
    if (spec.text) {
        down["text"] = spec.text;
        down["unmodifiedText"] = spec.text;
    }
    Json up = Json::object();
    up["type"] = "keyUp";
    up["key"] = spec.key;
    up["code"] = spec.code;
    up["windowsVirtualKeyCode"] = spec.vk;
    up["nativeVirtualKeyCode"] = spec.vk;
    return { down, up };
}

// An unknown name fails before anything is sent. The release is sent only after the press was
// accepted.
std::optional<std::string> press_key(SessionBrowser& browser, std::string const& name)
{
    auto spec = key_spec(name);
    if (!spec)
        return fmt::format("This browser does not know the key {}. Try Enter, Tab, Escape, Backspace, Delete, Space, the arrows, PageUp, PageDown, Home or End.", name);
    auto [down, up] = key_events(*spec);
    auto d = browser.page_call("Input.dispatchKeyEvent", down);
    if (!d.ok)
        return d.error;
    auto u = browser.page_call("Input.dispatchKeyEvent", up);
    if (!u.ok)
        return u.error;
    return std::nullopt;
}

// Gives ref, selector and text in the order ELEMENT_SCRIPT takes them, null for each one not
// given.
std::array<Json, 3> element_target(Json const& args)
{
    std::array<Json, 3> out { Json(), Json(), Json() };
    if (!args.is_object())
        return out;
    auto ref = args.find("ref");
    if (ref != args.end()) {
        if (ref->is_string()) {
            auto t = trim(ref->get<std::string>());
            if (!t.empty()) {
                // browser_read shows numbers in brackets, so "[12]" is accepted and becomes "12",
                // the form data-bt-ref holds.
                size_t b = 0, e = t.size();
                while (b < e && (t[b] == '[' || t[b] == ']'))
                    ++b;
                while (e > b && (t[e - 1] == '[' || t[e - 1] == ']'))
                    --e;
                out[0] = t.substr(b, e - b);
            }
        } else if (ref->is_number()) {
            // A number is turned into text because ELEMENT_SCRIPT compares it with an attribute
            // string by ===, where 12 does not equal "12".
            out[0] = ref->dump();
        }
    }
    if (auto s = arg_text(args, "selector"))
        out[1] = *s;
    if (auto t = arg_text(args, "text"))
        out[2] = *t;
    return out;
}

bool has_element_target(Json const& args)
{
    auto t = element_target(args);
    return !t[0].is_null() || !t[1].is_null() || !t[2].is_null();
}

// Runs an expression in the page and returns its value, or none with the error text. On success
// the text is empty. A value of null is still a success: it also stands for a result without a
// value, such as undefined, so callers must test the optional first and the shape of the value
// after.
std::pair<std::optional<Json>, std::string> page_eval(SessionBrowser& browser, std::string const& expression, std::chrono::milliseconds limit)
{
    Json params = Json::object();
    params["expression"] = expression;
    params["returnByValue"] = true;
    // A promise is waited for and its result returned; `userGesture` makes the page treat the run
    // as started by the user, which some functions demand.
    params["awaitPromise"] = true;
    params["userGesture"] = true;
    auto reply = browser.page_call("Runtime.evaluate", params, limit);
    if (!reply.ok)
        return { std::nullopt, reply.error };
    auto const& r = reply.result;
    if (r.is_object() && r.contains("exceptionDetails")) {
        auto const& d = r["exceptionDetails"];
        std::string text = "the script failed";
        if (d.is_object() && d.contains("exception") && d["exception"].is_object() && d["exception"].value("description", Json()).is_string())
            text = d["exception"]["description"].get<std::string>();
        else if (d.is_object() && d.value("text", Json()).is_string())
            text = d["text"].get<std::string>();
        std::string kept;
        size_t start = 0;
        // Keeps the first six lines, so a deep stack does not fill the answer. A text that ends in
        // a newline leaves `start` equal to its size, which substr accepts and returns as an empty
        // line.
        for (int n = 0; n < 6 && start <= text.size(); ++n) {
            auto nl = text.find('\n', start);
            auto line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            kept += (n ? "\n" : "") + line;
            if (nl == std::string::npos)
                break;
            start = nl + 1;
        }
        return { std::nullopt, kept };
    }
    if (r.is_object() && r.contains("result") && r["result"].is_object() && r["result"].contains("value"))
        return { r["result"]["value"], {} };
    return { Json(), {} };
}

// Appends the arguments to a function expression in brackets: "(f)" with null and "a" becomes
// (f)(null,"a"). JSON text is a valid JavaScript expression, so quoting needs no further step.
std::string script_call(std::string_view function, std::initializer_list<Json> args)
{
    std::string out(function);
    out += "(";
    bool first = true;
    for (auto const& a : args) {
        if (!first)
            out += ",";
        first = false;
        out += json_compact(a);
    }
    return out + ")";
}

LeaveMarks leave_marks(BrowserPage const& page)
{
    return { page.main_requests(), page.main_commits() };
}

// Polls document.readyState until it is "complete", the link closes or 20 s have passed. Returns
// true in one case only: `leaving` was given, the page did not answer for the whole HOLD_LIMIT,
// and no new document was requested or committed. The command to stop its script has then been
// sent. False therefore does not promise a loaded page; it also covers the deadline and a closed
// link.
bool page_wait_ready(SessionBrowser& browser, std::optional<LeaveMarks> leaving, Shown shown)
{
    // The first wait gives an action time to start the navigation it may cause; a committed
    // new document has started it already. The last one lets the page's load handlers run
    // after "complete"; a fixed 250 ms there made the first browser_open twice as slow as
    // Chromium's own start and load, so after a committed document it is 50 ms.
    bool const committed = shown == Shown::NewDocument;
    if (!committed)
        std::this_thread::sleep_for(150ms);
    auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
        auto const now = std::chrono::steady_clock::now();
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        if (left <= 0ms)
            break;
        // A page whose script is busy does not answer: the wait still ends at its deadline.
        auto const limit = leaving ? std::min<std::chrono::milliseconds>(left, HOLD_LIMIT) : std::max(left, 1000ms);
        // With `leaving` one question waits no longer than HOLD_LIMIT, so a held page is noticed;
        // without it the question may use all the time that is left, and at least 1 s.
        auto [value, error] = page_eval(browser, "document.readyState", limit);
        if (value && *value == Json("complete"))
            break;
        if (browser.link->closed())
            break;
        // Near the deadline `limit` can shrink below HOLD_LIMIT; a silence that short proves
        // nothing, so the script is left alone. The elapsed time tells a real silence from an
        // error that came back at once.
        if (leaving && !value && std::chrono::steady_clock::now() - now >= limit && limit >= HOLD_LIMIT && !page_left(browser, *leaving)) {
            stop_page_script(browser);
            return true;
        }
        std::this_thread::sleep_for(120ms);
    }
    std::this_thread::sleep_for(committed ? 50ms : 250ms);
    return false;
}

// Emits even when the page does not answer; the event then carries the last known address and
// title.
void page_state(SessionBrowser& browser, BrowserHub& hub, std::string const& session_id)
{
    auto [value, error] = page_eval(browser, "({url: location.href, title: document.title})");
    if (value && value->is_object())
        browser.page->set_location(text_member(*value, "url"), text_member(*value, "title"));
    hub.emitter().emit("browser-state", browser_state_json(browser.page->snapshot(), session_id));
}

std::string console_answer(std::vector<std::string> const& entries)
{
    // The newest entries that fit, with room kept for the line that counts the others and
    // for the note on dialogs that every answer may carry.
    size_t const room = CONSOLE_ANSWER_CHARS - 100 - DIALOG_NOTE_CHARS;
    size_t used = 0;
    size_t first = entries.size();
    while (first > 0) {
        // Each entry but the newest costs one more for the newline that joins it to the next:
        // entries of 10, 20 and 30 characters cost 11 + 21 + 30 = 62.
        size_t const cost = utf8_char_count(entries[first - 1]) + (first == entries.size() ? 0 : 1);
        if (used + cost > room)
            break;
        used += cost;
        --first;
    }
    std::string out;
    if (first > 0)
        out = fmt::format("({} older entr{} left out: this answer holds at most 40,000 characters.)\n", first, first == 1 ? "y" : "ies");
    for (size_t i = first; i < entries.size(); ++i)
        out += (i == first ? "" : "\n") + entries[i];
    return out;
}

std::string dialog_note(PageDialogs const& dialogs)
{
    if (dialogs.count == 0)
        return {};
    std::string out = fmt::format("\nThe page opened {} dialog{}, each answered at once (leaving the page is allowed, every other dialog is "
                                  "dismissed):",
        dialogs.count, dialogs.count == 1 ? "" : "s");
    for (auto const& d : dialogs.named) {
        // Line breaks become spaces so that each dialog keeps to one line of the list; "\r\n" goes
        // first, or it would leave a stray "\r".
        auto text = replace_all(replace_all(d.message, "\r\n", " "), "\n", " ");
        auto const& type = d.type.empty() ? std::string("dialog") : d.type;
        out += text.empty() ? fmt::format("\n- {}", type) : fmt::format("\n- {}: {}", type, text);
    }
    // The count covers all dialogs, `named` only the first ones: with 13 opened and 10 named the
    // last line says "and 3 more".
    if (dialogs.count > dialogs.named.size())
        out += fmt::format("\n- and {} more", dialogs.count - dialogs.named.size());
    return out;
}

// Tells errors by how the entry starts, so it depends on the wording with which entries are
// pushed. Entries the ring has already dropped are not counted.
std::string console_error_note(BrowserPage const& page, uint64_t start)
{
    size_t n = 0;
    for (auto const& e : page.console_since(start))
        if (e.starts_with("error") || e.starts_with("failed") || e.starts_with("HTTP"))
            ++n;
    if (n == 0)
        return {};
    return fmt::format("\n{} new error{} in the console (browser_console shows them).", n, n == 1 ? "" : "s");
}

void browser_act_emit(BrowserHub& hub, std::string const& session_id, std::string const& what, std::optional<std::pair<double, double>> point)
{
    Json payload = Json::object();
    payload["id"] = session_id;
    payload["what"] = what;
    if (point) {
        payload["x"] = json_finite(point->first);
        payload["y"] = json_finite(point->second);
    }
    hub.emitter().emit("browser-act", payload);
}

ShotPath screenshot_path(std::string const& save_to, std::optional<std::string> const& folder)
{
    auto refuse = [] { return ShotPath { std::nullopt, SHOT_REFUSAL }; };
    if (!folder)
        return refuse();
    std::error_code ec;
    auto root = fs::canonical(*folder, ec);
    if (ec)
        return refuse();
    fs::path path = save_to.starts_with("/") ? fs::path(save_to) : root / save_to;
    auto name = path.filename().string();
    auto dot = name.rfind('.');
    // `dot == 0` refuses ".png", an ending without a name; "a.PNG" passes, as the ending is
    // lowered.
    if (name.empty() || name == ".." || dot == std::string::npos || dot == 0 || ascii_lower(name.substr(dot + 1)) != "png")
        return refuse();
    for (auto const& part : path)
        if (part == "..")
            return refuse();
    auto parent = path.parent_path();
    if (parent.empty() || parent == path)
        return refuse();
    auto inside = [&](fs::path const& p) {
        auto r = root.begin();
        auto q = p.begin();
        for (; r != root.end(); ++r, ++q)
            if (q == p.end() || *q != *r)
                return false;
        return true;
    };
    // New directories may be named in the path, and canonical fails on what does not exist. So the
    // nearest existing ancestor is checked before make_dirs runs; otherwise directories could be
    // made outside the folder through a link.
    fs::path existing = parent;
    while (!fs::exists(existing, ec)) {
        auto up = existing.parent_path();
        if (up == existing || up.empty())
            return refuse();
        existing = up;
    }
    auto real = fs::canonical(existing, ec);
    if (ec || !inside(real))
        return refuse();
    if (auto made = make_dirs(parent); made.is_error())
        return { std::nullopt, fmt::format("could not make {}: {}", parent.string(), made.error().sentence()) };
    // The parent exists now and is resolved in full, which covers the parts that the ancestor
    // check could not resolve.
    auto real_parent = fs::canonical(parent, ec);
    if (ec || !inside(real_parent))
        return refuse();
    // symlink_status looks at the entry itself, so a link named like a picture is refused even
    // when it points to a regular file.
    auto st = fs::symlink_status(path, ec);
    if (!ec && fs::exists(st) && !fs::is_regular_file(st))
        return refuse();
    return { path, {} };
}

// Writes to a temporary file beside the target and renames it into place, so a reader sees the old
// picture or the whole new one. Returns none on success, otherwise the sentence to show. The file
// steps after the open work relative to `dir`, so a change of the path in between does not
// redirect them.
std::optional<std::string> shot_write(fs::path const& path, std::string_view bytes, std::optional<fs::path> const& inside)
{
    auto saving = [&](std::string why) { return fmt::format("could not save {}: {}", path.string(), why); };
    int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return saving(std::strerror(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer { dir };
    if (inside) {
        // The folder as it is open now, whatever its path pointed at a moment ago.
        std::error_code ec;
        // The kernel gives the open directory's real path under this name, and the comparison goes
        // by whole path parts.
        auto real = fs::read_symlink(fmt::format("/proc/self/fd/{}", dir), ec);
        auto r = inside->begin();
        auto q = real.begin();
        bool ok = !ec;
        for (; ok && r != inside->end(); ++r, ++q)
            ok = q != real.end() && *q == *r;
        if (!ok)
            return std::string(SHOT_REFUSAL);
    }
    auto name = path.filename().string();
    auto tmp = fmt::format(".{}.{}.tmp", name, ::getpid());
    // O_EXCL makes the call fail if the name is taken, be it by a file or a link, so the bytes go
    // into a new file.
    int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return saving(std::strerror(errno));
    bool written = write_all(fd, bytes);
    // close can overwrite errno, so the reason for a failed write is kept first.
    int saved_errno = errno;
    ::close(fd);
    if (!written) {
        ::unlinkat(dir, tmp.c_str(), 0);
        return saving(std::strerror(saved_errno));
    }
    struct stat st {};
    // renameat would put the picture in place of a link without complaint, so an entry that is not
    // a regular file is refused first and the temporary file removed.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
        ::unlinkat(dir, tmp.c_str(), 0);
        return inside ? std::string(SHOT_REFUSAL) : saving("something other than a file is in the way");
    }
    if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
        saved_errno = errno;
        ::unlinkat(dir, tmp.c_str(), 0);
        return saving(std::strerror(saved_errno));
    }
    return std::nullopt;
}

ToolAnswer browser_tool(SessionBrowser& browser, BrowserHub& hub, std::string const& session_id, std::optional<std::string> const& folder,
    std::string const& tool, Json const& args)
{
    uint64_t start = browser.page->console_pushed();
    // Arguments that are not an object count as none given, so each handler reports what it lacks
    // in its own words.
    Json const a = args.is_object() ? args : Json::object();
    if (tool == "browser_open")
        return tool_open(browser, hub, session_id, a, start);
    if (tool == "browser_read")
        return tool_read(browser, hub, session_id, a);
    if (tool == "browser_click")
        return tool_click(browser, hub, session_id, a, start);
    if (tool == "browser_type")
        return tool_type(browser, hub, session_id, a, start);
    if (tool == "browser_key")
        return tool_key(browser, hub, session_id, a, start);
    if (tool == "browser_screenshot")
        return tool_screenshot(browser, hub, session_id, a, folder);
    if (tool == "browser_eval")
        return tool_eval(browser, hub, session_id, a, start);
    if (tool == "browser_console")
        return tool_console(browser, a);
    if (tool == "browser_size")
        return tool_size(browser, hub, session_id, a);
    if (tool == "browser_wait")
        return tool_wait(browser, hub, session_id, a);
    return fail(fmt::format("This browser has no tool called {}.", tool));
}
