/*
 * Keeps what one browser page has shown so far (address, size, console lines, dialogs, requests,
 * refusals) and its newest screencast picture, and turns the browser's DevTools events into
 * changes of that state. page_event is the way in: it reads one event, updates the BrowserPage or
 * the FrameSlot, and hands back the commands the event calls for instead of sending them. Other
 * threads read through methods that lock inside and return copies. Two waits, for a main frame
 * commit and for a newer picture, are woken by the methods that store those. Counters that only
 * grow let a caller note a position, act, and then ask what came after it.
 */
#include "browser/page.h"

#include "base/base64.h"

#include "base/text.h"

#include <cmath>
#include <fmt/format.h>

PageSnapshot BrowserPage::snapshot() const
{
    std::lock_guard lock(m_mutex);
    return m_page;
}

void BrowserPage::set_location(std::optional<std::string> url, std::optional<std::string> title)
{
    std::lock_guard lock(m_mutex);
    // An absent value leaves the field as it was, so address and title can be updated apart; an
    // empty string does overwrite.
    if (url)
        m_page.url = std::move(*url);
    if (title)
        m_page.title = std::move(*title);
}

void BrowserPage::set_size(uint32_t width, uint32_t height, bool mobile)
{
    std::lock_guard lock(m_mutex);
    m_page.width = width;
    m_page.height = height;
    m_page.mobile = mobile;
}

std::string BrowserPage::url() const
{
    std::lock_guard lock(m_mutex);
    return m_page.url;
}

void BrowserPage::console_push(std::string_view text)
{
    auto entry = cut_chars(text, CONSOLE_ENTRY_CHARS);
    std::lock_guard lock(m_mutex);
    m_console.push_back(std::move(entry));
    ++m_pushed;
    ++m_unread;
    while (m_console.size() > CONSOLE_RING)
        m_console.pop_front();
    // Lines pushed out of the ring can no longer be read, so the unread count must not exceed what
    // the ring can hold; console_take subtracts it from the ring's size.
    if (m_unread > CONSOLE_RING)
        m_unread = CONSOLE_RING;
}

// The number of lines ever pushed, not of those still held. A caller notes it before an action and
// passes it to console_since to get the lines that came afterwards.
uint64_t BrowserPage::console_pushed() const
{
    std::lock_guard lock(m_mutex);
    return m_pushed;
}

std::vector<std::string> BrowserPage::console_since(uint64_t since) const
{
    std::lock_guard lock(m_mutex);
    // The running number of the oldest line still held. Say 250 were pushed and 200 are held: this
    // is 50, and since = 240 reads indexes 190 to 199. A since below 50 starts at 50, as the older
    // lines are gone; one at or above 250 gives nothing.
    uint64_t const first_kept = m_pushed - m_console.size();
    std::vector<std::string> out;
    for (uint64_t n = std::max(since, first_kept); n < m_pushed; ++n)
        out.push_back(m_console[static_cast<size_t>(n - first_kept)]);
    return out;
}

std::vector<std::string> BrowserPage::console_all() const
{
    std::lock_guard lock(m_mutex);
    return { m_console.begin(), m_console.end() };
}

std::vector<std::string> BrowserPage::console_take(bool all)
{
    std::lock_guard lock(m_mutex);
    // Unread lines are the newest ones, so they sit at the end: with 10 held and 3 unread, reading
    // starts at index 7. Either way of reading marks everything as read.
    size_t first = all || m_unread > m_console.size() ? 0 : m_console.size() - m_unread;
    m_unread = 0;
    return { m_console.begin() + static_cast<std::ptrdiff_t>(first), m_console.end() };
}

size_t BrowserPage::unread() const
{
    std::lock_guard lock(m_mutex);
    return m_unread;
}

// Records a dialog and answers true on every DIALOG_RUN-th one of an unbroken run, which
// page_event takes as the sign to stop the page's script.
bool BrowserPage::dialog_opened(std::string_view type, std::string_view message, std::chrono::steady_clock::time_point now)
{
    std::string text = cut_chars(message, DIALOG_TEXT_CHARS);
    std::lock_guard lock(m_mutex);
    // Only the first DIALOGS_NAMED keep their text, so a page that opens dialogs in a loop cannot
    // grow the list; count goes on counting all of them.
    if (m_dialogs.named.size() < DIALOGS_NAMED)
        m_dialogs.named.push_back({ std::string(type), std::move(text) });
    ++m_dialogs.count;
    // The gap is measured from the previous dialog, not from the start of the run, so a run lasts
    // as long as each dialog follows closely. A time earlier than the last one starts a new run at
    // 1.
    bool const in_run = m_last_dialog && now >= *m_last_dialog && now - *m_last_dialog <= DIALOG_RUN_GAP;
    m_dialog_run = in_run ? m_dialog_run + 1 : 1;
    m_last_dialog = now;
    return m_dialog_run % DIALOG_RUN == 0;
}

PageDialogs BrowserPage::dialogs_take()
{
    std::lock_guard lock(m_mutex);
    // Empties the report only. The run length and the last dialog's time stay, so taking the
    // report in the middle of a run does not restart the count.
    return std::exchange(m_dialogs, PageDialogs {});
}

void BrowserPage::main_navigated(std::string url)
{
    {
        std::lock_guard lock(m_mutex);
        m_page.url = std::move(url);
        // Counted under the same lock as the address, so a waiter woken by the new count also
        // finds the new address.
        ++m_main_commits;
    }
    m_committed.notify_all();
}

// Take seen from main_commits before starting the navigation: a commit that lands before this call
// then still counts, and the wait returns at once. False means the deadline passed without one.
bool BrowserPage::wait_main_commit(uint64_t seen, std::chrono::steady_clock::time_point deadline) const
{
    std::unique_lock lock(m_mutex);
    return m_committed.wait_until(lock, deadline, [&] { return m_main_commits > seen; });
}

uint64_t BrowserPage::main_commits() const
{
    std::lock_guard lock(m_mutex);
    return m_main_commits;
}

void BrowserPage::set_refusal(std::string sentence)
{
    std::lock_guard lock(m_mutex);
    // There is one slot: a later refusal replaces one not yet taken, and take_refusal empties it.
    m_refusal = std::move(sentence);
}

std::optional<std::string> BrowserPage::take_refusal()
{
    std::lock_guard lock(m_mutex);
    return std::exchange(m_refusal, std::nullopt);
}

void BrowserPage::request_started(std::string const& id, std::string_view url)
{
    std::lock_guard lock(m_mutex);
    // Entries are not removed when a request ends, so the table is dropped whole once it has
    // passed 2000. A request forgotten this way still gets its failure line, only without the
    // address.
    if (m_requests.size() > 2000)
        m_requests.clear();
    m_requests[id] = cut_chars(url, 300);
}

std::string BrowserPage::request_url(std::string const& id) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_requests.find(id);
    return it == m_requests.end() ? std::string() : it->second;
}

void BrowserPage::request_refused(std::string const& network_id, std::string_view sentence, std::string_view url)
{
    if (!network_id.empty()) {
        std::lock_guard lock(m_mutex);
        // Refusals in frames of their own process never get the browser's failure line here:
        // the set is bounded the way the table of requests is.
        if (m_refused.size() > 2000)
            m_refused.clear();
        m_refused.insert(network_id);
    }
    // console_push locks the same mutex, so the lock above has to end with its block before this
    // call. Without a network id only this line is written, as there is nothing to match a later
    // failure with.
    console_push(fmt::format("failed: {} {}", sentence, cut_chars(url, 300)));
}

bool BrowserPage::refusal_named(std::string const& network_id)
{
    std::lock_guard lock(m_mutex);
    // Erasing makes the match good for one time: the first failure with this id is recognised, a
    // second would be reported as an ordinary one.
    return m_refused.erase(network_id) > 0;
}

void BrowserPage::set_main_frame(std::string frame)
{
    std::lock_guard lock(m_mutex);
    m_main_frame = std::move(frame);
}

void BrowserPage::document_requested(std::string const& frame)
{
    std::lock_guard lock(m_mutex);
    // Until set_main_frame has given an id nothing is counted, not even a request whose frame is
    // an empty string.
    if (!m_main_frame.empty() && frame == m_main_frame)
        ++m_main_requests;
}

uint64_t BrowserPage::main_requests() const
{
    std::lock_guard lock(m_mutex);
    return m_main_requests;
}

Json browser_state_json(PageSnapshot const& page, std::string const& session_id)
{
    Json out = Json::object();
    out["id"] = session_id;
    out["open"] = true;
    out["url"] = page.url;
    out["title"] = page.title;
    out["width"] = page.width;
    out["height"] = page.height;
    out["mobile"] = page.mobile;
    return out;
}

void FrameSlot::store(std::string bytes, uint32_t width, uint32_t height)
{
    // The bytes are put behind a shared pointer before locking, so readers copy a pointer instead
    // of a picture, and one they hold stays whole when the next is stored.
    auto shared = std::make_shared<std::string const>(std::move(bytes));
    {
        std::lock_guard lock(m_mutex);
        // Wraps from 4294967295 to 1, so storing a picture never gives it the number 0.
        m_frame.seq = m_frame.seq == UINT32_MAX ? 1 : m_frame.seq + 1;
        m_frame.jpeg = std::move(shared);
        m_frame.width = width;
        m_frame.height = height;
    }
    m_changed.notify_all();
}

Frame FrameSlot::current() const
{
    std::lock_guard lock(m_mutex);
    return m_frame;
}

std::optional<Frame> FrameSlot::wait_newer(uint32_t have, std::chrono::steady_clock::time_point deadline) const
{
    std::unique_lock lock(m_mutex);
    // Compares for difference, not for greater, so the wrap works: a caller that has 4294967295 is
    // given number 1. Before the first picture is stored there is nothing to return, whatever the
    // caller has.
    bool got = m_changed.wait_until(lock, deadline, [&] { return m_frame.jpeg && m_frame.seq != have; });
    if (!got)
        return std::nullopt;
    return m_frame;
}

void FrameSlot::set_seq_for_tests(uint32_t seq)
{
    std::lock_guard lock(m_mutex);
    m_frame.seq = seq;
}

// A 16-byte header of four little-endian 32-bit numbers (sequence, width, height, zero), then the
// JPEG bytes. A width of 1280, 0x500, goes out as 00 05 00 00. Without a picture the header stands
// alone.
std::string frame_answer(Frame const& frame)
{
    std::string out;
    auto put = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    put(frame.seq);
    put(frame.width);
    put(frame.height);
    put(0);
    if (frame.jpeg)
        out += *frame.jpeg;
    return out;
}

std::optional<std::string> base64_decode_strict(std::string_view text)
{
    auto decoded = base64_decode(text);
    if (decoded.is_error())
        return std::nullopt;
    return decoded.release_value();
}

namespace {

// Follows the keys down nested objects. A missing key or a non-object on the way gives a shared
// null, so callers cannot tell absent from null. The result otherwise points into value and must
// not outlive it.
Json const& at(Json const& value, std::initializer_list<char const*> path)
{
    static Json const missing;
    Json const* cur = &value;
    for (auto key : path) {
        if (!cur->is_object())
            return missing;
        auto it = cur->find(key);
        if (it == cur->end())
            return missing;
        cur = &*it;
    }
    return *cur;
}

std::string text_at(Json const& value, std::initializer_list<char const*> path)
{
    auto const& v = at(value, path);
    return v.is_string() ? v.get<std::string>() : std::string();
}

uint32_t u32_at(Json const& value, std::initializer_list<char const*> path)
{
    auto const& v = at(value, path);
    if (!v.is_number())
        return 0;
    double d = v.get<double>();
    // Written as a negation so that NaN ends here too, along with zero and negatives. Together
    // with the upper bound below it keeps the cast in range, which would otherwise be undefined;
    // 1279.6 becomes 1279.
    if (!(d > 0))
        return 0;
    if (d >= 4294967295.0)
        return UINT32_MAX;
    return static_cast<uint32_t>(std::trunc(d));
}

std::string level_word(Json const& v, char const* fallback)
{
    if (!v.is_string())
        return fallback;
    auto s = v.get<std::string>();
    return s == "warning" ? "warn" : s;
}

std::string render_arg(Json const& arg)
{
    if (!arg.is_object())
        return {};
    auto it = arg.find("value");
    // A null value falls through to the description and then the type, so an argument with only
    // the type "undefined" is printed as that word.
    if (it != arg.end() && !it->is_null())
        return it->is_string() ? it->get<std::string>() : json_compact(*it);
    if (auto d = arg.find("description"); d != arg.end() && d->is_string())
        return d->get<std::string>();
    if (auto t = arg.find("type"); t != arg.end() && t->is_string())
        return t->get<std::string>();
    return {};
}

}

// The caller has to send what is returned: ack for a screencast picture, now for the answers to a
// dialog, in their order. Events of other kinds, or without a method, change nothing and return
// empty.
PageEventOut page_event(Json const& event, std::string const& session_id, BrowserPage& page, FrameSlot& frames,
    EventEmitter const& emit)
{
    PageEventOut out;
    auto const& method_value = at(event, { "method" });
    if (!method_value.is_string())
        return out;
    auto method = method_value.get<std::string>();
    if (method == "Page.screencastFrame") {
        Json params = Json::object();
        // This sessionId is the screencast's own number for the picture; the one at the top level,
        // copied below, names the DevTools session the command goes to.
        params["sessionId"] = at(event, { "params", "sessionId" });
        Json ack = Json::object();
        ack["method"] = "Page.screencastFrameAck";
        ack["params"] = params;
        if (auto const& s = at(event, { "sessionId" }); s.is_string())
            ack["sessionId"] = s;
        // Set before the picture is decoded, so one that cannot be read is still acknowledged; the
        // browser holds back further pictures while acknowledgements are outstanding.
        out.ack = std::move(ack);
        auto width = u32_at(event, { "params", "metadata", "deviceWidth" });
        auto height = u32_at(event, { "params", "metadata", "deviceHeight" });
        auto bytes = base64_decode_strict(text_at(event, { "params", "data" }));
        if (bytes && !bytes->empty())
            frames.store(std::move(*bytes), width, height);
    } else if (method == "Page.frameNavigated") {
        auto const& parent = at(event, { "params", "frame", "parentId" });
        // A frame with a parent is an embedded one, and its navigation must not change the page's
        // address or wake those waiting for a commit.
        if (!parent.is_null())
            return out;
        page.main_navigated(text_at(event, { "params", "frame", "url" }));
        emit.emit("browser-state", browser_state_json(page.snapshot(), session_id));
    } else if (method == "Page.javascriptDialogOpening") {
        // An open dialog holds the page's script, and with it every later command, until it
        // is answered: each is answered at once.
        auto type = text_at(event, { "params", "type" });
        auto const& session = at(event, { "sessionId" });
        auto command = [&](char const* name, Json params) {
            Json c = Json::object();
            c["method"] = name;
            c["params"] = std::move(params);
            if (session.is_string())
                c["sessionId"] = session;
            return c;
        };
        // Placed ahead of the dialog's answer, so the stop is already asked for when the answer
        // lets the script run on.
        if (page.dialog_opened(type, text_at(event, { "params", "message" }), std::chrono::steady_clock::now()))
            out.now.push_back(command("Runtime.terminateExecution", Json::object()));
        // Accepting beforeunload lets the page be left. Other kinds are dismissed, so confirm
        // gives the script false and prompt gives it null.
        out.now.push_back(command("Page.handleJavaScriptDialog", Json { { "accept", type == "beforeunload" } }));
    } else if (method == "Network.requestWillBeSent") {
        auto const& id = at(event, { "params", "requestId" });
        auto const& url = at(event, { "params", "request", "url" });
        if (id.is_string() && url.is_string())
            page.request_started(id.get<std::string>(), url.get<std::string>());
        if (auto const& frame = at(event, { "params", "frameId" }); frame.is_string() && at(event, { "params", "type" }) == Json("Document"))
            page.document_requested(frame.get<std::string>());
    } else if (method == "Network.responseReceived") {
        auto const& status = at(event, { "params", "response", "status" });
        if (status.is_number_integer() && status.get<int64_t>() >= 400)
            page.console_push(fmt::format("HTTP {}: {}", status.get<int64_t>(), text_at(event, { "params", "response", "url" })));
    } else if (method == "Network.loadingFailed") {
        if (at(event, { "params", "canceled" }) == Json(true))
            return out;
        auto const& id = at(event, { "params", "requestId" });
        // request_refused has already written a line with the reason, so the browser's own failure
        // line for the same request is dropped.
        if (id.is_string() && page.refusal_named(id.get<std::string>()))
            return out;
        auto url = id.is_string() ? page.request_url(id.get<std::string>()) : std::string();
        page.console_push(fmt::format("failed: {} {}", text_at(event, { "params", "errorText" }), url));
    } else if (method == "Log.entryAdded") {
        auto const& url = at(event, { "params", "entry", "url" });
        page.console_push(fmt::format("{}: {}{}", level_word(at(event, { "params", "entry", "level" }), "info"),
            text_at(event, { "params", "entry", "text" }), url.is_string() ? " (" + url.get<std::string>() + ")" : ""));
    } else if (method == "Runtime.consoleAPICalled") {
        std::string joined;
        if (auto const& args = at(event, { "params", "args" }); args.is_array()) {
            bool first = true;
            for (auto const& a : args) {
                joined += (first ? "" : " ") + render_arg(a);
                first = false;
            }
        }
        page.console_push(fmt::format("{}: {}", level_word(at(event, { "params", "type" }), "log"), joined));
    } else if (method == "Runtime.exceptionThrown") {
        auto const& desc = at(event, { "params", "exceptionDetails", "exception", "description" });
        auto const& text = at(event, { "params", "exceptionDetails", "text" });
        // The description is preferred because for an Error it carries the stack as well as the
        // message. Only its first four lines are kept, joined with " | " into one console entry.
        std::string what = desc.is_string() ? desc.get<std::string>() : text.is_string() ? text.get<std::string>() : "an exception";
        auto lines = split_lines(what);
        std::string joined;
        for (size_t i = 0; i < lines.size() && i < 4; ++i)
            joined += (i ? " | " : "") + std::string(lines[i]);
        page.console_push("error: " + joined);
    }
    return out;
}
