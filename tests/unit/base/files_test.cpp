#include "base/files.h"
#include "base/process.h"
#include "test_env.h"

#include <gtest/gtest.h>
#include <csignal>
#include <functional>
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
