/*
 * Tests how a session's turns and edits are recorded, from hook events down to the files on disk.
 * ThreadRig runs edits_thread on a real channel: a prompt opens a turn, tool events name the files
 * being edited, and Stop or SessionEnd closes what is open, with the changed files listed by
 * comparing the repository before and after. The TurnBegin and EditStore tests call the parts
 * below directly, mostly with times passed in, so they need no waiting. In the thread tests the
 * events must go through send, which holds the test back until the thread has replied.
 */
#include "turns_fixture.h"

#include "turns/begin.h"
#include "turns/undo.h"

#include <gmock/gmock.h>
#include <chrono>

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// One session's edits thread fed through a real channel, as the hook handler feeds it.
struct ThreadRig : TurnsRig {
    std::optional<EditsSender> sender;
    // Guards updates, which the edits thread fills while the test reads its size.
    std::mutex mutex;
    std::vector<Json> updates;
    std::thread thread;

    ThreadRig()
    {
        auto [tx, rx] = edits_channel();
        sender.emplace(std::move(tx));
        EditsDeps deps { turns, history, edits, EventEmitter([this](std::string const& name, Json const& payload) {
                            std::lock_guard lock(mutex);
                            if (name == "turn-update")
                                updates.push_back(payload);
                        }) };
        thread = std::thread([rx = std::move(rx), deps]() mutable { edits_thread(std::move(rx), deps); });
    }
    ~ThreadRig()
    {
        // The sender has to go before the join: closing the channel is what ends the thread, and
        // with the sender still held the join would last until the idle time ran out. The thread
        // must be gone before the members its emitter uses are destroyed.
        sender.reset();
        if (thread.joinable())
            thread.join();
    }

    // Sends the event and waits for the thread to be done with it.
    void send(Json event)
    {
        // Shared between the test and the reply sender, so it lives as long as either side needs
        // it.
        auto slot = std::make_shared<ReplySender::Slot>();
        EXPECT_TRUE(sender->send(EditsMessage { HookEvent(std::move(event)), ReplySender(slot) }));
        std::unique_lock lock(slot->mutex);
        // The condition is checked before sleeping, so a reply that came before the wait is not
        // missed. There is no time limit: an event that is never answered hangs the test.
        slot->cv.wait(lock, [&] { return slot->done; });
    }
    size_t update_count()
    {
        std::lock_guard lock(mutex);
        return updates.size();
    }
};

Json hook(std::string name, std::string cwd, Json extra = Json::object())
{
    // The two ids differ on purpose: turns and edits are kept under the tab's id, tab-1, and not
    // under session_id.
    Json e = { { "session_id", "claude-session" }, { "bt_tab", "tab-1" }, { "hook_event_name", name }, { "cwd", cwd } };
    // Extra fields are set last and replace a default of the same name.
    for (auto& [k, v] : extra.items())
        e[k] = v;
    return e;
}

Json edit_tool(std::string name, std::string cwd, std::string tool, std::string path)
{
    return hook(name, cwd, { { "tool_name", tool }, { "tool_input", { { "file_path", path } } } });
}

}

TEST(EditsThread, APromptsTurnRecordsEveryChangeOfTheTreeBashIncluded)
{
    ThreadRig rig;
    TestRepo repo;
    rig.send(hook("UserPromptSubmit", repo.s(), { { "prompt", "write things\nsecond line" } }));
    auto open = turns_load(*rig.turns, "tab-1");
    ASSERT_EQ(open.size(), 1u);
    EXPECT_TRUE(open[0].open());
    EXPECT_FALSE(open[0].lazy);
    // Only the first line of the prompt becomes the label.
    EXPECT_EQ(open[0].label, "write things");

    rig.send(edit_tool("PreToolUse", repo.s(), "Write", "new.txt"));
    write_text(repo / "new.txt", "n\n");
    rig.send(edit_tool("PostToolUse", repo.s(), "Write", "new.txt"));
    // No event tells of this change; it is found because Stop compares the whole tree.
    write_text(repo / "a.txt", "changed by a shell command\n");
    rig.send(hook("Stop", repo.s()));

    auto list = turns_load(*rig.turns, "tab-1");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_FALSE(list[0].open());
    EXPECT_THAT(paths_of(list[0].files), ElementsAre("M a.txt", "A new.txt"));
    // Four events were sent, but only two updates: the tool events in between announce nothing.
    EXPECT_EQ(rig.update_count(), 2u);
    auto log = rig.log();
    EXPECT_THAT(log, HasSubstr("INFO  turn  tab-1 began\n"));
    EXPECT_THAT(log, HasSubstr("INFO  turn  tab-1 ended: 2 file(s) changed"));
    EXPECT_THAT(log, HasSubstr("INFO  hist  snapshot before a prompt of tab-1"));
    // The hook named the file as new.txt, relative to its folder, while the edit is stored under
    // the full path.
    auto owner = rig.edits->find(slash_path((repo / "new.txt").string()));
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->session, "tab-1");
    EXPECT_TRUE(file_exists(rig.data / "edits.json"));

    // A second Stop finds nothing open.
    auto text = read_text(rig.file_of("tab-1"));
    rig.send(hook("Stop", repo.s()));
    EXPECT_EQ(read_text(rig.file_of("tab-1")), text);
    EXPECT_EQ(rig.update_count(), 2u);
}

TEST(EditsThread, AnEditIntoAnotherRepositoryOpensALazyTurnBeforeTheReply)
{
    ThreadRig rig;
    TestRepo home_repo;
    TestRepo other;
    // The session's folder stays home_repo throughout; only the path of the edited file leads to
    // the other repository.
    rig.send(hook("UserPromptSubmit", home_repo.s(), { { "prompt", "touch the other one" } }));
    // The folder of the file does not exist yet: the nearest existing ancestor decides.
    rig.send(edit_tool("PreToolUse", home_repo.s(), "Write", (other / "deep/er/x.txt").string()));
    auto list = turns_load(*rig.turns, "tab-1");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_TRUE(list[1].lazy);
    EXPECT_EQ(folder_key(list[1].repo), folder_key(other.dir));
    // A second edit there finds the open turn.
    rig.send(edit_tool("PreToolUse", home_repo.s(), "Edit", (other / "a.txt").string()));
    EXPECT_EQ(turns_load(*rig.turns, "tab-1").size(), 2u);
    // The first edit's reply came before its log lines; the second message is handled after them.
    EXPECT_THAT(rig.log(), HasSubstr("INFO  turn  tab-1 began (repository below its folder)"));

    write_text(other / "deep/er/x.txt", "x\n");
    // A Stop sent from home_repo closes the turn in the other repository as well.
    rig.send(hook("Stop", home_repo.s()));
    list = turns_load(*rig.turns, "tab-1");
    // The prompt's own turn changed nothing and stays (not lazy); the lazy one holds the file.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_TRUE(list[0].files.empty());
    EXPECT_THAT(paths_of(list[1].files), ElementsAre("A deep/er/x.txt"));

    // A prompt outside any repository opens lazy turns in the session's repositories; those
    // that change nothing vanish at Stop.
    TempDir nowhere;
    rig.send(hook("UserPromptSubmit", nowhere.path().string(), { { "prompt", "outside" } }));
    list = turns_load(*rig.turns, "tab-1");
    // Two turns were kept and one is new. Only the other repository has a turn with files, and a
    // repository whose turns changed nothing is not counted as the session's; otherwise there
    // would be four.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_TRUE(list[2].lazy);
    rig.send(hook("Stop", nowhere.path().string()));
    EXPECT_EQ(turns_load(*rig.turns, "tab-1").size(), 2u);
}

TEST(EditsThread, AVanishedRepositoryClosesItsTurnUnchanged)
{
    ThreadRig rig;
    // Held by pointer so that the repository can be deleted in the middle of the test, with its
    // path copied first.
    auto repo = std::make_unique<TestRepo>();
    auto dir = repo->dir;
    rig.send(hook("UserPromptSubmit", repo->s(), { { "prompt", "p" } }));
    repo.reset();
    rig.send(hook("SessionEnd", dir.string()));
    auto list = turns_load(*rig.turns, "tab-1");
    ASSERT_EQ(list.size(), 1u);
    // No second snapshot can be taken of a folder that is gone, so the turn is closed with the one
    // from its start and lists no files.
    EXPECT_EQ(list[0].after, list[0].before);
    EXPECT_TRUE(list[0].files.empty());
    EXPECT_EQ(rig.log().find("ended:"), std::string::npos);
}

TEST(TurnBegin, AStaleOpenTurnIsClosedByTheNextPrompt)
{
    TurnsRig rig;
    TestRepo repo;
    ASSERT_TRUE(turn_begin(*rig.turns, *rig.history, "s", repo.s(), "first", Lazy::No, {}));
    // The change is made while the first turn is open, so it has to be listed there and not in the
    // second.
    write_text(repo / "a.txt", "edited\n");
    bool safe = false;
    ASSERT_TRUE(turn_begin(*rig.turns, *rig.history, "s", repo.s(), "second", Lazy::No, [&] { safe = true; }));
    EXPECT_TRUE(safe);
    auto list = turns_load(*rig.turns, "s");
    ASSERT_EQ(list.size(), 2u);
    // One snapshot ends the first turn and starts the second, so no change can fall between them.
    EXPECT_EQ(list[0].after, list[1].before);
    EXPECT_THAT(paths_of(list[0].files), ElementsAre("M a.txt"));
    // The slash at the end must not make it a different folder.
    EXPECT_TRUE(has_open_turn(*rig.turns, "s", repo.s() + "/"));

    // Not a repository any more: no record, the WARN line, the history snapshot still made.
    TempDir plain;
    write_text(plain / "f.txt", "f\n");
    EXPECT_FALSE(turn_begin(*rig.turns, *rig.history, "s", plain.path().string(), "third", Lazy::No, {}));
    EXPECT_THAT(rig.log(), HasSubstr("WARN  turn  s snapshot failed: "));
    // The history does not depend on the repository, so the snapshot exists although the turn
    // could not begin.
    auto snaps = history_list(*rig.history, plain.path().string());
    ASSERT_EQ(snaps.size(), 1u);
    EXPECT_EQ(snaps[0].label, "Before: third");
}

TEST(TurnBegin, SessionReposLooksAtTheNewestFortyOnly)
{
    TurnsRig rig;
    TestRepo repo;
    std::vector<Turn> list(50);
    // Ids and times rise with the index, so index 49 is the newest and the newest forty are 10 to
    // 49.
    for (size_t i = 0; i < list.size(); ++i) {
        list[i].id = std::to_string(i);
        list[i].started_ms = i;
        list[i].repo = repo.s();
        list[i].kind = "turn";
    }
    // Index 5, just outside those forty. The turns inside it have no files, so nothing is found.
    list[50 - 45].files = { TurnFile { "M", "a.txt" } };
    turns_save(*rig.turns, "s", list);
    EXPECT_TRUE(session_repos(*rig.turns, "s", 4).empty());
    list[48].files = { TurnFile { "M", "a.txt" } };
    list[49].files = { TurnFile { "M", "a.txt" } };
    list[47].files = { TurnFile { "M", "x" } };
    // Turn 47 has files, but its folder does not exist and is left out; turns 48 and 49 name the
    // same repository, which is listed once.
    list[47].repo = "/no/such/folder";
    turns_save(*rig.turns, "s", list);
    EXPECT_THAT(session_repos(*rig.turns, "s", 4), ElementsAre(repo.s()));
}

TEST(EditStore, KeepsTheNewestAndSetsAsideWhatItCannotRead)
{
    TempDir tmp;
    auto now = now_ms();
    std::map<std::string, Edit> map;
    // The first four are the oldest, from now - 5000 for /f0 to now - 4997 for /f3; the others are
    // at now - 1000. Once /old has gone for its age, 4003 remain, three too many, so /f0, /f1 and
    // /f2 go and /f3 stays.
    for (int i = 0; i < 4003; ++i)
        map["/f" + std::to_string(i)] = Edit { "s", now - 1000 - static_cast<uint64_t>(i < 4 ? 4000 - i : 0) };
    map["/old"] = Edit { "s", now - EDITS_KEEP_MS - 1 };
    // The map passed in is trimmed as well as the file, which is why its size is checked next.
    edits_save(tmp / "edits.json", map, now);
    EXPECT_EQ(map.size(), 4000u);
    EXPECT_FALSE(map.count("/old"));
    EXPECT_FALSE(map.count("/f0"));
    auto back = edits_parse(read_text(tmp / "edits.json"));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->size(), 4000u);

    struct Case {
        char const* name;
        std::string text;
    };
    Case const cases[] = { { "bad JSON", "{\"a\":" }, { "not UTF-8", "{\"\xff\":{\"session\":\"s\",\"ms\":1}}" },
        { "an edit without ms", R"({"/a":{"session":"s"}})" } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TurnsRig rig;
        write_text(rig.data / "edits.json", c.text);
        auto store = EditStore::load(rig.data / "edits.json", now);
        EXPECT_EQ(store->size(), 0u);
        EXPECT_THAT(rig.log(), HasSubstr("WARN  edits.json could not be read ("));
        store->record("/p/a.txt", "s", now);
        // This writes a new edits.json in the place of the one that could not be read, so the old
        // text survives only if it was moved aside before.
        store->flush(now + 1);
        bool kept = false;
        for (auto const& e : fs::directory_iterator(rig.data.path()))
            if (e.path().filename().string().starts_with("edits.json.unreadable-"))
                kept = read_text(e.path()) == c.text;
        // The file set aside must hold the very bytes of the old one, broken ones included.
        EXPECT_TRUE(kept);
    }
}

TEST(EditStore, SavesAtMostEveryTenSecondsUntilAStop)
{
    TempDir tmp;
    // The store counts from 1,000,000 ms. The records 2 and 5 seconds later write nothing; the one
    // at 1,010,000, exactly ten seconds on, writes the file.
    EditStore store(tmp / "edits.json", {}, 1'000'000);
    store.record("/a", "s", 1'002'000);
    store.record("/b", "s", 1'005'000);
    EXPECT_FALSE(file_exists(tmp / "edits.json"));
    store.record("/c", "t", 1'010'000);
    EXPECT_TRUE(file_exists(tmp / "edits.json"));
    store.record("/a", "t", 1'011'000);
    // Only one second has passed since that save, so the file still names s as the owner of /a
    // although the store already has t.
    EXPECT_EQ(edits_parse(read_text(tmp / "edits.json"))->at("/a").session, "s");
    // A flush writes at once, without waiting for the ten seconds.
    store.flush(1'012'000);
    EXPECT_EQ(edits_parse(read_text(tmp / "edits.json"))->at("/a").session, "t");
}

TEST(EditsThread, AnIdleThreadEndsByItself)
{
    TurnsRig rig;
    auto [tx, rx] = edits_channel();
    EditsDeps deps { rig.turns, rig.history, rig.edits, EventEmitter() };
    // Returns with its sender still held: nothing came for the idle time.
    std::thread thread([rx = std::move(rx), deps]() mutable { edits_thread(std::move(rx), deps, std::chrono::milliseconds(20)); });
    // Comes back only because the thread ended by itself: tx is still held, so the channel was not
    // closed.
    thread.join();
    EditsMessage late { HookEvent(Json::object()), std::nullopt };
    EXPECT_FALSE(tx.try_send(late)) << "the ended thread refuses the next event, so the handler starts a fresh one";
}
