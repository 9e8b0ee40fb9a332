/*
 * Checks how the remote-control state of a session is read from the JSON lines of its transcript.
 * The first test hands text straight to remote_scan and compares the resulting JSON. The second
 * goes through session_remote, which finds the transcript below HOME by session id and keeps the
 * offset it reached in a cache entry. Its calls share one cache and one file that grows and then
 * shrinks, so their order matters.
 */
#include "console/remote.h"
#include "test_env.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

TEST(Remote, Scan)
{
    struct Case { char const* name; std::string lines; char const* expected; };
    std::string on = R"({"type":"system","subtype":"bridge_status","content":"/remote-control is active at x","url":"https://r/1","timestamp":"2026-01-02T03:04:05.678Z"})"
                     "\n";
    // In UTC this is 03:00:00, about four minutes before the time in the line above, yet "then
    // off" expects it to win: the later line counts, not the later time.
    std::string off = R"({"type":"system","content":"Remote Control disconnected","timestamp":"2026-01-02T04:00:00+01:00"})"
                      "\n";
    // A time before 1970 would be -1000 ms and comes out as 0 instead.
    Case const cases[] = {
        { "on", on, R"({"active":true,"url":"https://r/1","at_ms":1767323045678})" },
        { "then off", on + off, R"({"active":false,"url":null,"at_ms":1767322800000})" },
        { "no end word", on + R"({"type":"system","content":"Remote Control is fine"})" "\n", R"({"active":true,"url":"https://r/1","at_ms":1767323045678})" },
        { "not a system line", R"({"type":"user","content":"Remote Control disconnected"})" "\n", "null" },
        { "on without url, time before 1970", R"({"type":"system","subtype":"bridge_status","content":"/remote-control is active","timestamp":"1969-12-31T23:59:59Z"})" "\n",
            R"({"active":true,"url":null,"at_ms":0})" },
        { "not JSON", "Remote Control disconnected {\n", "null" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(json_compact(remote_status_json(remote_scan(c.lines))), c.expected);
    }
}

TEST(Remote, ReadsOnlyCompleteNewLines)
{
    auto home = fs::path(std::getenv("HOME"));
    auto transcript = home / ".claude" / "projects" / "-work-p" / "sess-1.jsonl";
    Locked<std::map<std::string, RemoteStatusEntry>> cache;
    // Without a transcript the answer is null, and no cache entry may be left behind.
    EXPECT_EQ(session_remote(cache, "sess-1"), nullptr);
    EXPECT_TRUE(cache.value.empty());

    std::string on = R"({"type":"system","subtype":"bridge_status","content":"/remote-control is active","url":"u","timestamp":"2026-01-01T00:00:00Z"})";
    std::string off = R"({"type":"system","content":"Remote Control stopped","timestamp":"2026-01-01T00:00:01Z"})";
    write_text(transcript, "{\"type\":\"user\"}\n" + on + "\n" + off); // the last line has no line feed yet
    EXPECT_EQ(json_compact(session_remote(cache, "sess-1")), R"({"active":true,"url":"u","at_ms":1767225600000})");
    auto scanned = cache.value["sess-1"].offset;
    // The user line has 15 characters and a line feed, hence 16. The offset stops behind the last
    // line feed, so the unfinished line is read again when it is complete.
    EXPECT_EQ(scanned, 16 + on.size() + 1);
    write_text(transcript, "{\"type\":\"user\"}\n" + on + "\n" + off + "\n");
    EXPECT_EQ(json_compact(session_remote(cache, "sess-1")), R"({"active":false,"url":null,"at_ms":1767225601000})");
    // With no new bytes the status has to come from the cache entry.
    EXPECT_EQ(json_compact(session_remote(cache, "sess-1")), R"({"active":false,"url":null,"at_ms":1767225601000})");
    // Rewritten shorter: read again from the start.
    write_text(transcript, on + "\n");
    EXPECT_EQ(json_compact(session_remote(cache, "sess-1")), R"({"active":true,"url":"u","at_ms":1767225600000})");
    EXPECT_EQ(session_remote(cache, "../sess-1"), nullptr);
}
