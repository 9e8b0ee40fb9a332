/*
 * Feeds transcript entries to a ShellTracker and checks the background shells it makes of them. A
 * tool call is remembered by its use id, the result with the same id turns it into a record under
 * a task id, and a notification or a kill call for that task id ends it. Entries are handed to
 * shell_records one by one with their time in milliseconds, and shell_finish then gives the
 * records, newest first. The small builders at the top make the entries; the last test covers the
 * text helpers on their own.
 */
#include "transcripts/shells.h"

#include <gtest/gtest.h>

namespace {

Json line(std::string const& text)
{
    auto v = json_parse(text);
    // A text that does not parse is reported here, and the test goes on with a null value instead
    // of reading an empty optional.
    EXPECT_TRUE(v) << text;
    return v.value_or(Json());
}

Json bash_call(std::string const& use_id, std::string const& command, std::string const& name = "Bash")
{
    // The blanks around the description are there on purpose: the records must show it trimmed, as
    // "run it".
    Json input = { { "command", command }, { "description", "  run it  " }, { "run_in_background", true } };
    return Json { { "type", "assistant" },
        { "message", { { "content", Json::array({ { { "type", "tool_use" }, { "id", use_id }, { "name", name }, { "input", input } } }) } } } };
}

Json bash_result(std::string const& use_id, std::string const& task, std::string const& text)
{
    // The call is named inside the message by tool_use_id, but the task id stands outside it, in
    // toolUseResult.
    return Json { { "type", "user" },
        { "message", { { "content", Json::array({ { { "type", "tool_result" }, { "tool_use_id", use_id }, { "content", text } } }) } } },
        { "toolUseResult", { { "backgroundTaskId", task } } } };
}

Json notification(std::string const& body)
{
    return Json { { "type", "queue-operation" }, { "content", "<task-notification>" + body + "</task-notification>" } };
}

}

TEST(Shells, LaunchResultAndEnds)
{
    ShellTracker t;
    shell_records(t, bash_call("u1", "  npm run dev  "), 100);
    // The output path is taken from after the marker up to the next blank, so " and more words" is
    // not part of it. The record starts at the result's time, 110, not at the call's, 100.
    shell_records(t, bash_result("u1", "abc123", "Started. Output is being written to:  /tmp/x/tasks/abc123.output and more words"), 110);
    shell_records(t, bash_call("u2", "sleep 100"), 200);
    shell_records(t, bash_result("u2", "def456", "no marker here"), 210);
    // No call with this use id came before, so there is no command to record and the result is
    // dropped.
    shell_records(t, bash_result("never-seen", "zzz999", "x"), 220);
    shell_records(t, bash_call("u3", "   "), 230); // blank: not remembered
    shell_records(t, bash_result("u3", "blank1", "x"), 240);
    // A second result naming an existing task adds nothing.
    shell_records(t, bash_call("u4", "other"), 250);
    shell_records(t, bash_result("u4", "abc123", "x"), 260);

    // The note keeps the exit code alone, without the word "then" that follows it.
    shell_records(t, notification("<task-id>abc123</task-id><status>completed</status><summary>exit code 137 then</summary>"), 300);
    shell_records(t, line(R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"k","name":"KillShell","input":{"shell_id":"def456"}}]}})"), 400);
    // The kill does not replace a known end; a later notification replaces the kill's.
    shell_records(t, line(R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"k2","name":"TaskStop","input":{"task_id":"abc123"}}]}})"), 410);
    // The later end wins, 500 instead of 400, but the note still says that Claude stopped the
    // shell and adds the summary as the reason.
    shell_records(t, notification("<task-id>def456</task-id><status>killed</status><summary>the computer was low on memory</summary>"), 500);

    auto records = shell_finish(t);
    // Five results came in, but only abc123 and def456 make records: zzz999 had no call, blank1
    // had a blank command, and the last one reused abc123.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(json_compact(shell_record_json(records[0])),
        R"({"id":"def456","tool":"Bash","command":"sleep 100","description":"run it","status":"killed","note":"stopped by Claude: the computer was low on memory","started_ms":210,"ended_ms":500,"output":""})");
    EXPECT_EQ(json_compact(shell_record_json(records[1])),
        R"({"id":"abc123","tool":"Bash","command":"npm run dev","description":"run it","status":"completed","note":"exit code 137","started_ms":110,"ended_ms":300,"output":"/tmp/x/tasks/abc123.output"})");
}

TEST(Shells, NotificationNotes)
{
    struct Case { char const* body; char const* status; char const* note; };
    // "exit code" must be followed by a number, which may be negative, or the note stays empty. A
    // killed shell with no kill call before it is just "stopped", and a missing status leaves the
    // shell running.
    Case const cases[] = {
        { "<status>failed</status><summary>exit code -1</summary>", "failed", "exit code -1" },
        { "<status>failed</status><summary>exit code x</summary>", "failed", "" },
        { "<status>killed</status><summary>bye</summary>", "killed", "stopped" },
        { "<status>stopped</status>", "stopped", "ended with an earlier run of Claude" },
        { "<status>running</status>", "running", "" },
        { "<summary>no status</summary>", "running", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body);
        // A fresh tracker for each case, because the same use id and task id are used again.
        ShellTracker t;
        shell_records(t, bash_call("u", "cmd"), 1);
        shell_records(t, bash_result("u", "t1", "x"), 2);
        // Also through a user line's text content, with an invalid id beside the good one.
        shell_records(t, Json { { "type", "user" }, { "message", { { "content",
            std::string("<task-notification><task-id>t1</task-id><task-id>bad-id</task-id>") + c.body + "</task-notification>" } } } }, 9);
        auto records = shell_finish(t);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].status, c.status);
        EXPECT_EQ(records[0].note, c.note);
    }
}

TEST(Shells, KeepsTheLatestThirty)
{
    ShellTracker t;
    // The number doubles as the time, so t1 is the oldest of the 31 and the one that has to go.
    for (int i = 1; i <= 31; ++i) {
        shell_records(t, bash_call("u" + std::to_string(i), "c"), static_cast<uint64_t>(i));
        shell_records(t, bash_result("u" + std::to_string(i), "t" + std::to_string(i), "x"), static_cast<uint64_t>(i));
    }
    auto records = shell_finish(t);
    ASSERT_EQ(records.size(), 30u);
    EXPECT_EQ(records.front().id, "t31");
    EXPECT_EQ(records.back().id, "t2");
}

TEST(Shells, TextHelpers)
{
    EXPECT_EQ(text_clip(std::string(400, 'a'), 400), std::string(400, 'a'));
    // The ellipsis counts towards the limit: 399 letters and the mark make 400 characters.
    EXPECT_EQ(text_clip(std::string(401, 'a'), 400), std::string(399, 'a') + "\xe2\x80\xa6");
    // The no-break space is trimmed like other white space. Three characters remain, one more than
    // the limit, so one letter and the mark are left; the count is in characters, not bytes.
    EXPECT_EQ(text_clip("\xc2\xa0 \xc3\xa9t\xc3\xa9 \n", 2), "\xc3\xa9\xe2\x80\xa6");
    EXPECT_EQ(first_line_clip("\n  \r\n  second line  \nthird", 100), "second line");
    EXPECT_EQ(first_line_clip(" \n\t\n", 10), "");
    // A tag that is never closed gives no value.
    EXPECT_EQ(tag_values("<a> one </a><a>two</a><a>open", "a"), (std::vector<std::string> { "one", "two" }));
    // An item gives its text or else its content; an item with neither, or one that is no object,
    // adds nothing, not even a line feed.
    EXPECT_EQ(content_text(line(R"([{"text":"a"},{"content":"b"},{"other":1},"x"])")), "a\nb");
    EXPECT_EQ(content_text(line("5")), "");
    for (auto const* id : { "", "a-b", "x_y" })
        EXPECT_FALSE(is_task_id(id)) << id;
    // An id is 1 to 64 characters long, and the loop above shows that a hyphen or an underscore
    // spoils it.
    EXPECT_FALSE(is_task_id(std::string(65, 'a')));
    EXPECT_TRUE(is_task_id(std::string(64, 'a')));
}
