#include "base/files.h"
#include "base/clock.h"
#include "base/process.h"
#include "base/text.h"
#include "test_env.h"

#include <gtest/gtest.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sys/resource.h>
#include <vector>
#include <sys/stat.h>

namespace fs = std::filesystem;

TEST(Files, PrivateFileNeverWidensOrFollows)
{
    TempDir dir;
    // An existing file with wider bits is replaced, not written through.
    write_text(dir / "endpoint.json", "old");
    fs::permissions(dir / "endpoint.json", fs::perms::all);
    ASSERT_FALSE(write_private_file_atomic(dir / "endpoint.json", "secret").is_error());
    EXPECT_EQ(read_text(dir / "endpoint.json"), "secret");
    EXPECT_EQ(fs::status(dir / "endpoint.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // A planted link is replaced by the file; its target never receives the secret.
    write_text(dir / "target", "untouched");
    fs::create_symlink(dir / "target", dir / "hooks.json");
    ASSERT_FALSE(write_private_file_atomic(dir / "hooks.json", "secret").is_error());
    EXPECT_FALSE(fs::is_symlink(dir / "hooks.json"));
    EXPECT_EQ(read_text(dir / "target"), "untouched");
    for (auto const& entry : fs::directory_iterator(dir.path()))
        EXPECT_NE(entry.path().extension(), ".tmp") << "left behind: " << entry.path();
}

TEST(Files, AtomicWriteAndReadBack)
{
    TempDir dir;
    ASSERT_FALSE(write_json_atomic(dir / "a.json", Json { { "k", 1 } }).is_error());
    EXPECT_EQ(read_text(dir / "a.json"), "{\"k\":1}");
    EXPECT_FALSE(fs::exists(dir / "a.json.tmp"));
    EXPECT_FALSE(read_json_file(dir / "missing.json").has_value());
    EXPECT_TRUE(read_whole_file(dir / "missing.json").is_error());
    ASSERT_FALSE(make_dirs(dir / "x" / "y" / "z", 0700).is_error());
    EXPECT_TRUE(fs::is_directory(dir / "x" / "y" / "z"));
}

// Every name in the folder other than the ones the test put there.
static std::set<std::string> names_in(fs::path const& dir)
{
    std::set<std::string> names;
    for (auto const& entry : fs::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

TEST(Files, AtomicWriteNeverFollowsAPlantedLink)
{
    TempDir dir;
    write_text(dir / "victim", "untouched");
    // Links under every temporary name a writer could guess, and the writers that state files use.
    for (auto const* link : { "project.json.tmp", ".project.json.tmp", "project.tmp" })
        fs::create_symlink(dir / "victim", dir / link);
    struct Case {
        char const* what;
        std::function<Result<void>()> write;
    };
    Case const cases[] = {
        { "plain", [&] { return write_file_atomic(dir / "project.json", "one"); } },
        { "flushed", [&] { return write_file_atomic(dir / "project.json", "two", Durability::Flush); } },
        { "json", [&] { return write_json_atomic(dir / "project.json", Json { { "k", 3 } }); } },
        { "private", [&] { return write_private_file_atomic(dir / "project.json", "four"); } },
    };
    auto before = names_in(dir.path());
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.write().is_error());
        EXPECT_EQ(read_text(dir / "victim"), "untouched");
        auto after = names_in(dir.path());
        after.erase("project.json");
        EXPECT_EQ(after, before);
        for (auto const* link : { "project.json.tmp", ".project.json.tmp", "project.tmp" })
            EXPECT_TRUE(fs::is_symlink(dir / link)) << link;
    }
}

TEST(Files, FailedWriteLeavesTheOldFileAndNoTemporary)
{
    TempDir dir;
    write_text(dir / "jobs.json", "old");
    // A file size limit makes the write fail part way, as a full disk does.
    auto big = std::string(100000, 'x');
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit {};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit limit { 4096, old_limit.rlim_max };
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::vector<bool> failed = {
        write_file_atomic(dir / "jobs.json", big).is_error(),
        write_file_atomic(dir / "jobs.json", big, Durability::Flush).is_error(),
        write_private_file_atomic(dir / "jobs.json", big).is_error(),
        write_temp_beside(dir / "jobs.json", big).is_error(),
    };
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(failed, std::vector<bool>(4, true));
    EXPECT_EQ(read_text(dir / "jobs.json"), "old");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string> { "jobs.json" });

    // A folder that cannot be written: the error, and nothing changes.
    auto missing = write_file_atomic(dir / "no-folder" / "a.json", "x");
    ASSERT_TRUE(missing.is_error());
    EXPECT_EQ(missing.error().sentence(), "No such file or directory");
}

TEST(Files, FailedSavesSayWhatWasNotSavedInPlainWords)
{
    TempDir dir;
    std::string const full = "The job was not saved: the disk is full.";
    std::string const read_only = "The job was not saved: the disk is read-only.";
    struct Case {
        char const* name;
        Error error;
        std::string sentence; // empty: the error as it was
    };
    Case const cases[] = {
        { "no room", errno_error(ENOSPC), full },
        { "quota used up", errno_error(EDQUOT), full },
        { "read-only", errno_error(EROFS), read_only },
        { "worded again, kind kept", Error("could not save config.json: No space left on device", ErrorKind::DiskFull), full },
        { "another failure", errno_error(EACCES), "" },
        // The words alone decide nothing: a file name may hold them.
        { "the system's words in a name", Error("\"No space left on device.md\" could not be read"), "" },
        // Another program's own words, on a disk with room: as they were.
        { "git's words", Error("fatal: unable to write loose object file"), "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto said = not_saved_when_full("The job was not saved", c.error, dir.path());
        EXPECT_EQ(said.sentence(), c.sentence.empty() ? c.error.sentence() : c.sentence);
        EXPECT_EQ(save_failed_for_room(c.error, dir.path()), !c.sentence.empty());
    }
    EXPECT_EQ(errno_error(EACCES).sentence(), "Permission denied");
}

TEST(Files, StaleTemporaryFilesOfEarlierRunsAreRemovedAndNothingElse)
{
    TempDir dir;
    auto old_ms = int64_t(now_ms()) - 60'000;
    auto age = [&](fs::path const& path) {
        timespec times[2] = { { old_ms / 1000, 0 }, { old_ms / 1000, 0 } };
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    };
    // Cut off by a kill: a temporary file and a creation's hidden folder.
    write_text(dir / ".state.json.0123abcd.tmp", "{");
    age(dir / ".state.json.0123abcd.tmp");
    ASSERT_FALSE(make_dirs(dir / ".my-app.89abcdef.tmp" / ".vorn").is_error());
    write_text(dir / ".my-app.89abcdef.tmp" / ".vorn" / "project.json", "{}");
    fs::create_symlink(dir / "kept.json", dir / ".my-app.89abcdef.tmp" / "link");
    age(dir / ".my-app.89abcdef.tmp");
    write_text(dir / "kept.json", "mine");
    // Not the program's own names, or this run's own: kept.
    for (auto const* name : { ".notes.txt.tmp", ".state.json.0123ABCD.tmp", ".state.json.0123abc.tmp", "state.json.0123abcd.tmp",
             ".x.0123abcd.tmp.bak" }) {
        write_text(dir / name, "x");
        age(dir / name);
    }
    write_text(dir / ".jobs.json.fedcba98.tmp", "being written now");
    auto link_target = dir / "target.txt";
    write_text(link_target, "target");
    // A link under such a name is never the program's: left, and never followed.
    fs::create_symlink(link_target, dir / ".link.json.00000000.tmp");
    age(dir / ".link.json.00000000.tmp");

    auto start = int64_t(now_ms()) - 1000;
    EXPECT_EQ(remove_stale_temps(dir.path(), start), 2u);
    EXPECT_EQ(names_in(dir.path()),
        (std::set<std::string> { ".jobs.json.fedcba98.tmp", ".link.json.00000000.tmp", ".notes.txt.tmp", ".state.json.0123ABCD.tmp", ".state.json.0123abc.tmp",
            ".x.0123abcd.tmp.bak", "kept.json", "state.json.0123abcd.tmp", "target.txt" }));
    EXPECT_EQ(read_text(dir / "kept.json"), "mine");
    EXPECT_EQ(read_text(link_target), "target");
}

TEST(Files, DamagedFilesAreSetAsideWithoutReplacingEarlierCopies)
{
    TempDir dir;
    std::set<std::string> asides;
    for (auto const* text : { "first {", "second {", "third {" }) {
        write_text(dir / "phones.json", text);
        auto aside = set_aside_unreadable(dir / "phones.json");
        ASSERT_FALSE(aside.is_error());
        EXPECT_EQ(aside.value().parent_path(), dir.path());
        EXPECT_TRUE(aside.value().filename().string().starts_with("phones.json.unreadable-")) << aside.value();
        EXPECT_EQ(read_text(aside.value()), text);
        asides.insert(aside.value().filename().string());
        EXPECT_FALSE(fs::exists(dir / "phones.json"));
    }
    EXPECT_EQ(asides.size(), 3u);
    EXPECT_TRUE(set_aside_unreadable(dir / "phones.json").is_error());
}

TEST(Process, RunsFromAnArgumentVector)
{
    auto r = run_process({ "sh", "-c", "printf '%s' \"$1\"; echo err >&2; exit 3", "sh", "a b;c" }, SpawnOptions { .err = Stdio::Pipe });
    ASSERT_FALSE(r.is_error());
    EXPECT_EQ(r.value().out, "a b;c");
    EXPECT_EQ(r.value().err, "err\n");
    EXPECT_EQ(r.value().status, 3);

    auto missing = run_process({ "/no/such/program" });
    ASSERT_TRUE(missing.is_error());
    EXPECT_EQ(missing.error().sentence(), "No such file or directory");

    auto slow = run_process({ "sleep", "10" }, SpawnOptions { .new_process_group = true }, std::chrono::milliseconds(200));
    ASSERT_FALSE(slow.is_error());
    EXPECT_TRUE(slow.value().timed_out);
    EXPECT_EQ(slow.value().signal, SIGKILL);

    auto fed = run_process({ "cat" }, {}, std::chrono::seconds(10), std::string(300000, 'q'));
    ASSERT_FALSE(fed.is_error());
    EXPECT_EQ(fed.value().out.size(), 300000u);
}

TEST(Files, MissingReadsAsNone)
{
    TempDir dir;
    auto missing = read_file_if_exists(dir / "none.json");
    ASSERT_FALSE(missing.is_error());
    EXPECT_FALSE(missing.value().has_value());
    write_text(dir / "some.json", "");
    EXPECT_EQ(read_file_if_exists(dir / "some.json").value(), std::optional<std::string>(""));
    fs::create_directory(dir / "folder");
    auto folder = read_file_if_exists(dir / "folder");
    ASSERT_TRUE(folder.is_error());
    EXPECT_EQ(folder.error().sentence(), "Is a directory");

    // A file too deep to hand on reads as damaged, as broken JSON does.
    write_text(dir / "deep.json", std::string(50000, '[') + std::string(50000, ']'));
    EXPECT_FALSE(read_json_file(dir / "deep.json").has_value());
    write_text(dir / "bom.json", "\xEF\xBB\xBF[1]");
    EXPECT_EQ(read_json_file(dir / "bom.json"), Json::array({ 1 }));
}

TEST(Files, FollowLinks)
{
    TempDir dir;
    fs::create_directories(dir / "dotfiles" / "claude");
    write_text(dir / "dotfiles" / "claude" / "settings.json", "{}");
    fs::create_directories(dir / "home" / ".claude");
    // A relative link, to a relative link, to the file.
    fs::create_symlink("../../dotfiles/claude/link.json", dir / "home" / ".claude" / "settings.json");
    fs::create_symlink("settings.json", dir / "dotfiles" / "claude" / "link.json");
    auto target = follow_links(dir / "home" / ".claude" / "settings.json");
    EXPECT_EQ(fs::weakly_canonical(target), fs::weakly_canonical(dir / "dotfiles" / "claude" / "settings.json"));
    EXPECT_EQ(follow_links(dir / "dotfiles" / "claude" / "settings.json"), dir / "dotfiles" / "claude" / "settings.json");
    // Dangling: the place the link names. A loop: the path itself.
    fs::create_symlink(dir / "nowhere" / "x.json", dir / "dangling.json");
    EXPECT_EQ(follow_links(dir / "dangling.json"), dir / "nowhere" / "x.json");
    fs::create_symlink("loop-b", dir / "loop-a");
    fs::create_symlink("loop-a", dir / "loop-b");
    EXPECT_EQ(follow_links(dir / "loop-a"), dir / "loop-a");
}

// What another program can leave where a file is expected: each is refused before a byte is
// read (or read no further than the cap), and no open waits.
TEST(Files, ReadingRefusesWhatIsNotARegularFileWithinItsCap)
{
    TempDir dir;
    write_text(dir / "outside" / "secret.txt", "outside");
    write_text(dir / "project" / "real.json", "{}");
    struct Case {
        char const* name;
        std::function<void(fs::path const&)> plant;
        ReadRules rules;
        char const* refusal; // a piece of the sentence; empty when the read succeeds
    };
    ReadRules follow;
    follow.follow_links = true;
    ReadRules small;
    small.cap = 1000;
    small.follow_links = true;
    ReadRules inside;
    inside.follow_links = true;
    inside.within = dir / "project";
    std::vector<Case> const cases {
        { "named pipe", [](fs::path const& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, {}, "not a regular file" },
        { "named pipe, links followed", [](fs::path const& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, follow, "not a regular file" },
        { "link to /dev/zero", [](fs::path const& p) { fs::create_symlink("/dev/zero", p); }, {}, "is a link" },
        { "link to /dev/zero, followed", [](fs::path const& p) { fs::create_symlink("/dev/zero", p); }, follow, "not a regular file" },
        // /proc files say size 0 and hold far more: the cap still holds.
        { "link to pagemap, followed", [](fs::path const& p) { fs::create_symlink("/proc/self/pagemap", p); }, small, "file.json" },
        { "2 GiB sparse file", [](fs::path const& p) { write_text(p, ""); fs::resize_file(p, uint64_t(2) << 30); }, {}, "2 GiB" },
        { "link out of the project", [&](fs::path const& p) { fs::create_symlink(dir / "outside" / "secret.txt", p); }, inside, "leads outside" },
        { "link inside the project", [](fs::path const& p) { fs::create_symlink("real.json", p); }, inside, "" },
        { "a file just at the cap", [](fs::path const& p) { write_text(p, std::string(1000, 'x')); }, small, "" },
        { "a byte over the cap", [](fs::path const& p) { write_text(p, std::string(1001, 'x')); }, small, "too large to read" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = dir / "project" / "file.json";
        fs::remove(path);
        c.plant(path);
        auto read = read_whole_file(path, c.rules);
        if (*c.refusal == '\0') {
            EXPECT_FALSE(read.is_error()) << read.error().sentence();
            continue;
        }
        ASSERT_TRUE(read.is_error());
        EXPECT_NE(read.error().sentence().find(c.refusal), std::string::npos) << read.error().sentence();
        EXPECT_NE(read.error().sentence().find("file.json"), std::string::npos) << read.error().sentence();
        auto maybe = read_file_if_exists(path, c.rules);
        EXPECT_TRUE(maybe.is_error());
    }
}

// Every line a reader of the file at `path` hands out; the reader is kept for its counts.
static std::vector<std::string> lines_of(std::filesystem::path const& path, std::optional<LineReader>& reader)
{
    auto opened = open_regular_file(path);
    EXPECT_FALSE(opened.is_error());
    if (opened.is_error())
        return {};
    reader.emplace(std::move(opened.value().fd), 100000);
    std::vector<std::string> got;
    std::string_view line;
    while (reader->next(line))
        got.emplace_back(line);
    return got;
}

// Lines of any length cost at most the cap: a longer one is passed over and counted, and the
// lines around it come through whole.
TEST(Files, LineReaderPassesOverLinesPastItsCap)
{
    TempDir dir;
    auto path = dir / "t.jsonl";
    write_text(path, "first\r\n" + std::string(300000, 'x') + "\nsecond\n\nthird-without-end");
    std::optional<LineReader> lines;
    EXPECT_EQ(lines_of(path, lines), (std::vector<std::string> { "first", "second", "", "third-without-end" }));
    EXPECT_EQ(lines->skipped(), 1u);
    EXPECT_FALSE(lines->failed());

    // A file that ends inside a long line: the part line is not handed out as a line.
    write_text(path, "a\n" + std::string(300000, 'y'));
    EXPECT_EQ(lines_of(path, lines), (std::vector<std::string> { "a" }));
    EXPECT_EQ(lines->skipped(), 1u);
}

// A NUL byte ends the text, so a sparse file of any size costs no more than its first lines.
TEST(Files, LineReaderEndsAtTheFirstNulByte)
{
    TempDir dir;
    auto path = dir / "sparse.jsonl";
    write_text(path, "{\"a\":1}\n{\"b\":2}\n");
    ASSERT_EQ(::truncate(path.c_str(), off_t(1) << 36), 0); // 64 GiB of zero bytes after the lines
    {
        std::ofstream more(path, std::ios::app | std::ios::binary);
        more << "\n{\"after\":3}\n";
    }
    std::optional<LineReader> lines;
    EXPECT_EQ(lines_of(path, lines), (std::vector<std::string> { "{\"a\":1}", "{\"b\":2}" }));
    EXPECT_FALSE(lines->failed());
}

// Files made for other programs or for locks are never made through a link or onto a pipe.
TEST(Files, OutputLockAndNewFilesNeverGoThroughALink)
{
    TempDir dir;
    write_text(dir / "outside.txt", "keep");
    fs::create_symlink(dir / "outside.txt", dir / "log");
    EXPECT_TRUE(open_output_file(dir / "log", OutputStart::Empty).is_error());
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    EXPECT_TRUE(open_output_file(dir / "pipe", OutputStart::AtEnd).is_error());
    EXPECT_TRUE(open_lock_file(dir / "pipe").is_error());
    EXPECT_TRUE(open_lock_file(dir / "log").is_error());
    auto made = write_file_if_missing(dir / "log", "x");
    ASSERT_FALSE(made.is_error());
    EXPECT_FALSE(made.value());
    EXPECT_EQ(read_text(dir / "outside.txt"), "keep");

    auto lock = open_lock_file(dir / "lock");
    ASSERT_FALSE(lock.is_error());
    EXPECT_TRUE(lock.value().created);
    auto other = open_lock_file(dir / "lock");
    ASSERT_FALSE(other.is_error());
    EXPECT_FALSE(other.value().created);
    EXPECT_TRUE(try_lock_exclusive(lock.value().fd).value());
    EXPECT_FALSE(try_lock_exclusive(other.value().fd).value());

    auto out = open_output_file(dir / "fresh.log", OutputStart::Empty);
    ASSERT_FALSE(out.is_error());
    EXPECT_TRUE(write_all(out.value().get(), "hello"));
    EXPECT_EQ(read_text(dir / "fresh.log"), "hello");
}
