/*
 * Checks how browser protocol messages become page state. Most tests parse a message, pass it to
 * page_event with a new BrowserPage, FrameSlot and Recorder, and then look at the console, the
 * dialogs, the stored frame, the emitted events or the commands page_event returns. The others
 * call the page, the frame slot, the strict base64 decoder and the CDP message helpers directly.
 * Two tests start a second thread to show that a waiter wakes when something new arrives.
 */
#include "browser/cdp.h"
#include "browser/page.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

namespace {

// Collects what page_event emits. The emitter's lambda holds this, so a Recorder must stay in
// place and outlive the emitters it hands out.
struct Recorder {
    std::vector<std::pair<std::string, Json>> events;
    EventEmitter emitter()
    {
        return EventEmitter([this](std::string const& name, Json const& payload) { events.emplace_back(name, payload); });
    }
};

// The parse result is dereferenced without a check, so the text must be valid JSON.
Json event(char const* text)
{
    return *json_parse(text);
}

}

TEST(PageEvents, ConsoleEntries)
{
    struct Case {
        char const* event;
        char const* entry; // nullptr: no entry
    };
    // The level "warning" is shortened to "warn", and a missing level or type falls back to "info"
    // or "log". An exception keeps its first four lines, joined by " | ": six lines go in, and 5
    // and 6 are lost. A status counts from 400 up and only as an integer, so 399 and 404.0 both
    // leave no entry. A canceled load is not reported as a failure.
    static Case const cases[] = {
        { R"({"method":"Log.entryAdded","params":{"entry":{"level":"warning","text":"careful","url":"http://a/"}}})", "warn: careful (http://a/)" },
        { R"({"method":"Log.entryAdded","params":{"entry":{"level":"verbose","text":"v"}}})", "verbose: v" },
        { R"({"method":"Log.entryAdded","params":{"entry":{}}})", "info: " },
        { R"({"method":"Runtime.consoleAPICalled","params":{"type":"warning","args":[{"type":"string","value":"t"},{"type":"number","value":3},{"type":"boolean","value":true},{"type":"object","description":"Object"}]}})", "warn: t 3 true Object" },
        { R"({"method":"Runtime.consoleAPICalled","params":{"args":[{"type":"undefined"}]}})", "log: undefined" },
        { R"({"method":"Runtime.exceptionThrown","params":{"exceptionDetails":{"exception":{"description":"E: 1\r\n2\n3\n4\n5\n6"}}}})", "error: E: 1 | 2 | 3 | 4" },
        { R"({"method":"Runtime.exceptionThrown","params":{}})", "error: an exception" },
        { R"({"method":"Network.responseReceived","params":{"response":{"status":404,"url":"http://a/x"}}})", "HTTP 404: http://a/x" },
        { R"({"method":"Network.responseReceived","params":{"response":{"status":399,"url":"http://a/x"}}})", nullptr },
        { R"({"method":"Network.responseReceived","params":{"response":{"status":404.0,"url":"http://a/x"}}})", nullptr },
        { R"({"method":"Network.loadingFailed","params":{"requestId":"zz","errorText":"net::ERR_FAILED"}})", "failed: net::ERR_FAILED " },
        { R"({"method":"Network.loadingFailed","params":{"requestId":"zz","canceled":true}})", nullptr },
        { R"({"method":"Some.other","params":{}})", nullptr },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.event);
        // Each case gets its own page, so the count of one below is due to this event alone.
        BrowserPage page;
        FrameSlot frames;
        Recorder rec;
        (void)page_event(event(c.event), "s1", page, frames, rec.emitter());
        auto all = page.console_all();
        if (c.entry) {
            // This must stop the test on failure, because the next line reads all[0].
            ASSERT_EQ(all.size(), 1u);
            EXPECT_EQ(all[0], c.entry);
        } else {
            EXPECT_TRUE(all.empty());
        }
    }
}

TEST(PageEvents, FailedRequestNamesItsAddress)
{
    BrowserPage page;
    FrameSlot frames;
    Recorder rec;
    (void)page_event(event(R"({"method":"Network.requestWillBeSent","params":{"requestId":"r1","request":{"url":"http://a/b"}}})"), "s", page, frames, rec.emitter());
    (void)page_event(event(R"({"method":"Network.loadingFailed","params":{"requestId":"r1","errorText":"boom"}})"), "s", page, frames, rec.emitter());
    // The failure event carries only the request id. The address comes from the earlier
    // requestWillBeSent with the same id, so page_event has to see the two in that order.
    EXPECT_EQ(page.console_all(), std::vector<std::string> { "failed: boom http://a/b" });
}

// A request the program refused is named once, with the refusal's sentence, in place of the
// browser's own failure line; other failures keep theirs.
TEST(PageEvents, ARefusedRequestIsNamedWithItsSentence)
{
    BrowserPage page;
    FrameSlot frames;
    Recorder rec;
    // The refusal is written to the console at once, and its id is remembered so that the
    // browser's failure line for it can be dropped. With an empty id there is nothing to match
    // later, and only the line is written.
    page.request_refused("r1", "a.example is never opened.", "http://a.example/x");
    page.request_refused("", "Not here.", "file:///etc/passwd");
    // Three failures add only two lines. The first r1 uses up the remembered refusal; the second
    // r1 and r2 are ordinary failures, and end in a blank because no request with their id was
    // seen.
    for (auto const* id : { "r1", "r1", "r2" })
        (void)page_event(event(fmt::format(R"({{"method":"Network.loadingFailed","params":{{"requestId":"{}","errorText":"net::ERR_BLOCKED_BY_CLIENT"}}}})", id).c_str()),
            "s", page, frames, rec.emitter());
    EXPECT_EQ(page.console_all(), (std::vector<std::string> { "failed: a.example is never opened. http://a.example/x",
                                      "failed: Not here. file:///etc/passwd", "failed: net::ERR_BLOCKED_BY_CLIENT ",
                                      "failed: net::ERR_BLOCKED_BY_CLIENT " }));
}

// Only document requests of the page's top frame count as the page being left.
TEST(PageEvents, DocumentRequestsOfTheTopFrameAreCounted)
{
    BrowserPage page;
    FrameSlot frames;
    Recorder rec;
    // Doubled braces are fmt's way of writing a literal brace; only the single pairs are filled,
    // with the frame and the type.
    auto request = [&](char const* frame, char const* type) {
        (void)page_event(event(fmt::format(R"({{"method":"Network.requestWillBeSent","params":{{"requestId":"q","frameId":"{}","type":"{}","request":{{"url":"http://a/"}}}}}})", frame, type).c_str()),
            "s", page, frames, rec.emitter());
    };
    request("TOP", "Document");
    EXPECT_EQ(page.main_requests(), 0u) << "no top frame known yet";
    page.set_main_frame("TOP");
    request("TOP", "Document");
    request("CHILD", "Document");
    request("TOP", "Script");
    // Of the four requests only the second counts. The first came before the top frame was known
    // and is not added later, the third belongs to another frame, and the fourth is a script.
    EXPECT_EQ(page.main_requests(), 1u);
}

TEST(PageEvents, RingKeepsTheNewest300AndCountsNewOnesPastIt)
{
    BrowserPage page;
    for (int i = 0; i < 300; ++i)
        page.console_push("log: " + std::to_string(i));
    EXPECT_EQ(page.unread(), 300u);
    // This is a running total of pushes, not the number of lines held, so it still marks a
    // position after old lines have dropped out. Here it is 300.
    auto start = page.console_pushed();
    page.console_push("error: late");
    page.console_push("HTTP 500: x");
    auto all = page.console_all();
    EXPECT_EQ(all.size(), 300u);
    // 302 pushes into 300 places: "log: 0" and "log: 1" are gone. The unread count stops at 300 as
    // well, which is why it cannot tell how many lines are new.
    EXPECT_EQ(all.front(), "log: 2");
    EXPECT_EQ(page.unread(), 300u);
    // A page past 300 messages still reports the new ones.
    EXPECT_EQ(page.console_since(start), (std::vector<std::string> { "error: late", "HTTP 500: x" }));
    page.console_push(std::string(700, 'x'));
    EXPECT_EQ(page.console_all().back().size(), 600u);
    std::string wide;
    for (int i = 0; i < 700; ++i)
        wide += "\xc3\xa9";
    page.console_push(wide);
    // The limit counts characters, not bytes. Each of these takes two bytes in UTF-8, so 600
    // characters make 1200 bytes.
    EXPECT_EQ(page.console_all().back(), wide.substr(0, 1200));
}

TEST(PageEvents, NavigationOfTheMainFrameOnly)
{
    BrowserPage page;
    FrameSlot frames;
    Recorder rec;
    (void)page_event(event(R"({"method":"Page.frameNavigated","params":{"frame":{"parentId":"p","url":"http://sub/"}}})"), "s", page, frames, rec.emitter());
    // A frame with a parentId is a subframe: it must neither emit a state nor change the page's
    // address.
    EXPECT_TRUE(rec.events.empty());
    (void)page_event(event(R"({"method":"Page.frameNavigated","params":{"frame":{"url":"http://main/"}}})"), "s", page, frames, rec.emitter());
    ASSERT_EQ(rec.events.size(), 1u);
    EXPECT_EQ(rec.events[0].first, "browser-state");
    // The id is the one given to page_event. The size and the mobile flag are the page's starting
    // values, since nothing here has set them.
    EXPECT_EQ(json_compact(rec.events[0].second), R"({"id":"s","open":true,"url":"http://main/","title":"","width":1280,"height":800,"mobile":false})");
    // Only the main frame's documents count as the page having moved.
    EXPECT_EQ(page.main_commits(), 1u);
    // The first argument is the number of commits already seen. One has happened, so a wait from 0
    // succeeds even though its deadline is now, while a wait from 1 runs out. Reading main_commits
    // before starting a navigation keeps a quick commit from being missed.
    EXPECT_TRUE(page.wait_main_commit(0, std::chrono::steady_clock::now()));
    EXPECT_FALSE(page.wait_main_commit(1, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
    // The thread uses the test's locals by reference, so it must be joined before they go. The
    // wait below is an EXPECT for that reason: its failure still reaches the join, while leaving
    // with an unjoined thread would end the program.
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        (void)page_event(event(R"({"method":"Page.frameNavigated","params":{"frame":{"url":"http://next/"}}})"), "s", page, frames, rec.emitter());
    });
    EXPECT_TRUE(page.wait_main_commit(1, std::chrono::steady_clock::now() + std::chrono::seconds(30)));
    later.join();
    EXPECT_EQ(page.url(), "http://next/");
}

TEST(PageEvents, DialogsAreAnsweredAtOnce)
{
    struct Case {
        char const* event;
        char const* commands; // the commands sent at once, compact
    };
    // Everything but beforeunload is dismissed, even a dialog whose type is missing. The answer
    // goes to the session the event came from, and has no sessionId when the event had none.
    static Case const cases[] = {
        { R"({"method":"Page.javascriptDialogOpening","sessionId":"P","params":{"type":"alert","message":"hi"}})",
            R"([{"method":"Page.handleJavaScriptDialog","params":{"accept":false},"sessionId":"P"}])" },
        { R"({"method":"Page.javascriptDialogOpening","sessionId":"P","params":{"type":"confirm","message":"sure?"}})",
            R"([{"method":"Page.handleJavaScriptDialog","params":{"accept":false},"sessionId":"P"}])" },
        { R"({"method":"Page.javascriptDialogOpening","sessionId":"P","params":{"type":"prompt","message":"name?","defaultPrompt":"x"}})",
            R"([{"method":"Page.handleJavaScriptDialog","params":{"accept":false},"sessionId":"P"}])" },
        // Dismissing this one would keep the page from leaving.
        { R"({"method":"Page.javascriptDialogOpening","sessionId":"P","params":{"type":"beforeunload","message":""}})",
            R"([{"method":"Page.handleJavaScriptDialog","params":{"accept":true},"sessionId":"P"}])" },
        { R"({"method":"Page.javascriptDialogOpening","params":{}})", R"([{"method":"Page.handleJavaScriptDialog","params":{"accept":false}}])" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.event);
        BrowserPage page;
        FrameSlot frames;
        Recorder rec;
        auto out = page_event(event(c.event), "s", page, frames, rec.emitter());
        EXPECT_EQ(json_compact(Json(out.now)), c.commands);
        EXPECT_FALSE(out.ack);
        // Answering a dialog does not discard it: it stays on the page until dialogs_take.
        EXPECT_EQ(page.dialogs_take().count, 1u);
    }
}

TEST(PageEvents, DialogsAreKeptForTheAnswerAndARunOfThemEndsTheScript)
{
    BrowserPage page;
    // The time is passed in by hand, so runs and gaps need no sleeping.
    auto t = std::chrono::steady_clock::now();
    // A run: each dialog within the gap of the one before; every DIALOG_RUN-th ends the script.
    std::vector<uint64_t> ended;
    // Going three past the second multiple shows that the count runs on after the script is ended:
    // the next end comes after another full DIALOG_RUN, not at each further dialog.
    for (uint64_t i = 1; i <= 2 * DIALOG_RUN + 3; ++i) {
        t += std::chrono::milliseconds(5);
        if (page.dialog_opened("alert", "loop " + std::to_string(i), t))
            ended.push_back(i);
    }
    EXPECT_EQ(ended, (std::vector<uint64_t> { DIALOG_RUN, 2 * DIALOG_RUN }));
    auto taken = page.dialogs_take();
    // The count covers all the dialogs, but only the first DIALOGS_NAMED keep their text, so a
    // page that loops cannot grow the list without limit. Taking them also empties the store.
    EXPECT_EQ(taken.count, 2 * DIALOG_RUN + 3);
    ASSERT_EQ(taken.named.size(), DIALOGS_NAMED);
    EXPECT_EQ(taken.named.front().message, "loop 1");
    EXPECT_EQ(taken.named.back().message, "loop " + std::to_string(DIALOGS_NAMED));
    EXPECT_EQ(page.dialogs_take().count, 0u);

    // Dialogs far apart never end the script, however many.
    for (uint64_t i = 0; i < 3 * DIALOG_RUN; ++i) {
        // One millisecond over the gap starts a new run each time. The first step also leaves
        // behind the run above, which would otherwise reach its next multiple after DIALOG_RUN - 3
        // more dialogs.
        t += DIALOG_RUN_GAP + std::chrono::milliseconds(1);
        EXPECT_FALSE(page.dialog_opened("confirm", "ok?", t));
    }
    // A long text is cut; a character outside ASCII is never split.
    (void)page.dialogs_take();
    std::string long_text;
    for (size_t i = 0; i < DIALOG_TEXT_CHARS + 5; ++i)
        long_text += "\xc3\xa9";
    (void)page.dialog_opened("alert", long_text, t);
    // The store was emptied just before, so at(0) is this alert and not one of the confirms. The
    // cut falls after DIALOG_TEXT_CHARS characters of two bytes each.
    EXPECT_EQ(page.dialogs_take().named.at(0).message, long_text.substr(0, 2 * DIALOG_TEXT_CHARS));
}

TEST(PageEvents, TheLastDialogOfARunEndsTheScriptBeforeItIsAnswered)
{
    BrowserPage page;
    FrameSlot frames;
    Recorder rec;
    auto alert = event(R"({"method":"Page.javascriptDialogOpening","sessionId":"P","params":{"type":"alert","message":"again"}})");
    // No time is passed here, so the run depends on these calls following one another within
    // DIALOG_RUN_GAP.
    for (uint64_t i = 1; i < DIALOG_RUN; ++i)
        EXPECT_EQ(page_event(alert, "s", page, frames, rec.emitter()).now.size(), 1u);
    // The order of the two commands matters. An open dialog holds the script; if it were answered
    // first, the script could run on and open the next one before the terminate arrived.
    auto out = page_event(alert, "s", page, frames, rec.emitter());
    EXPECT_EQ(json_compact(Json(out.now)),
        R"([{"method":"Runtime.terminateExecution","params":{},"sessionId":"P"},{"method":"Page.handleJavaScriptDialog","params":{"accept":false},"sessionId":"P"}])");
}

TEST(PageEvents, ScreencastFramesAreAcknowledgedAndStored)
{
    struct Case {
        char const* event;
        bool stored;
        uint32_t width;
    };
    // The outer sessionId names the protocol session and the inner 7 is the number to acknowledge;
    // the two must not be mixed up. "/9j" lacks its padding, so strict decoding refuses it, and
    // empty data is not stored either. A width of 1280.7 is cut to 1280, and one that is not a
    // number becomes 0 without losing the frame.
    static Case const cases[] = {
        { R"({"method":"Page.screencastFrame","sessionId":"S","params":{"sessionId":7,"data":"/9j/","metadata":{"deviceWidth":1280.7,"deviceHeight":800}}})", true, 1280 },
        { R"({"method":"Page.screencastFrame","sessionId":"S","params":{"sessionId":7,"data":"/9j","metadata":{"deviceWidth":-5}}})", false, 0 },
        { R"({"method":"Page.screencastFrame","sessionId":"S","params":{"sessionId":7,"data":"","metadata":{}}})", false, 0 },
        { R"({"method":"Page.screencastFrame","sessionId":"S","params":{"sessionId":7,"data":"/9j/","metadata":{"deviceWidth":"wide"}}})", true, 0 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.event);
        BrowserPage page;
        FrameSlot frames;
        Recorder rec;
        auto out = page_event(event(c.event), "s", page, frames, rec.emitter());
        // A frame that is not stored is acknowledged too, as the browser holds back further frames
        // while it waits for acknowledgements.
        ASSERT_TRUE(out.ack);
        EXPECT_EQ(json_compact(*out.ack), R"({"method":"Page.screencastFrameAck","params":{"sessionId":7},"sessionId":"S"})");
        auto f = frames.current();
        // Sequence 0 means that no frame has been stored; the first one gets 1.
        EXPECT_EQ(f.seq, c.stored ? 1u : 0u);
        EXPECT_EQ(f.width, c.width);
    }
}

TEST(Frames, NumbersWrapAndWaitersWake)
{
    FrameSlot slot;
    slot.set_seq_for_tests(UINT32_MAX);
    slot.store("abc", 2, 3);
    // UINT32_MAX plus one would give 0, which stands for no frame, so the numbering goes on at 1.
    EXPECT_EQ(slot.current().seq, 1u);
    auto answer = frame_answer(slot.current());
    EXPECT_EQ(answer.size(), 19u);
    // The header is four 32-bit little-endian words: the sequence 1, the width 2, the height 3 and
    // a zero. The length 16 has to be given because the literal contains zero bytes. With the
    // three bytes of "abc" the answer has 19.
    EXPECT_EQ(answer.substr(0, 16), std::string("\x01\0\0\0\x02\0\0\0\x03\0\0\0\0\0\0\0", 16));
    EXPECT_EQ(answer.substr(16), "abc");

    // Same number: waits out the deadline; a frame stored meanwhile answers at once.
    auto soon = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    EXPECT_FALSE(slot.wait_newer(1, soon));
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        slot.store("def", 1, 1);
    });
    auto got = slot.wait_newer(1, std::chrono::steady_clock::now() + std::chrono::seconds(20));
    // The join comes before the ASSERT, since a failed ASSERT returns from the test while the
    // thread could still be using slot.
    later.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->seq, 2u);
    EXPECT_EQ(*got->jpeg, "def");
}

TEST(Base64, Strict)
{
    struct Case {
        char const* text;
        char const* bytes; // nullptr: refused
    };
    // In "aGl=" the l is 37, binary 100101. Only its upper four bits belong to the second byte,
    // and the lower two must be zero; k, 100100, passes. Missing padding, padding in the middle
    // and blanks are refused too.
    static Case const cases[] = {
        { "aGVsbG8=", "hello" },
        { "aGk=", "hi" },
        { "aA==", "h" },
        { "", "" },
        { "aGVsbG8", nullptr },
        { "aGk", nullptr },
        { "aGl=", nullptr }, // non-zero trailing bits
        { "aB==", nullptr },
        { "a=Gk", nullptr },
        { "aG k", nullptr },
        { "aGk=aGk=", nullptr },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto out = base64_decode_strict(c.text);
        // Empty text decodes to an empty string, which is a result and not a refusal, so the two
        // outcomes are told apart by the optional.
        if (c.bytes) {
            ASSERT_TRUE(out);
            EXPECT_EQ(*out, c.bytes);
        } else {
            EXPECT_FALSE(out);
        }
    }
}

TEST(Cdp, RepliesAndCommands)
{
    // The params are written even when empty, and the sessionId only when one is given.
    EXPECT_EQ(cdp_command_text(3, "Page.navigate", Json { { "url", "x" } }, std::nullopt), R"({"id":3,"method":"Page.navigate","params":{"url":"x"}})");
    EXPECT_EQ(cdp_command_text(4, "Page.enable", Json::object(), std::string("S")), R"({"id":4,"method":"Page.enable","params":{},"sessionId":"S"})");
    struct Case {
        char const* message;
        std::optional<uint64_t> id;
        bool ok;
        char const* error;
    };
    // The presence of an error decides the outcome, so a reply with neither result nor error is a
    // success. An error without a message text gets the fixed sentence. Ids must be whole and not
    // negative; the largest 64-bit one has to survive exactly, which a double could not do.
    static Case const cases[] = {
        { R"({"id":5,"result":{"a":1}})", 5, true, "" },
        { R"({"id":5})", 5, true, "" },
        { R"({"id":18446744073709551615,"error":{"message":"No target"}})", UINT64_MAX, false, "No target" },
        { R"({"id":6,"error":{"code":1}})", 6, false, "the browser refused" },
        { R"({"id":6,"error":"text"})", 6, false, "the browser refused" },
        { R"({"id":-1,"result":{}})", std::nullopt, true, "" },
        { R"({"id":1.5,"result":{}})", std::nullopt, true, "" },
        { R"({"method":"Page.loadEventFired"})", std::nullopt, true, "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.message);
        auto m = *json_parse(c.message);
        // An event has no id, yet its outcome reads as ok, so the id is what tells a reply from an
        // event.
        EXPECT_EQ(cdp_reply_id(m), c.id);
        auto out = cdp_reply_outcome(m);
        EXPECT_EQ(out.ok, c.ok);
        EXPECT_EQ(out.error, c.error);
    }
}
