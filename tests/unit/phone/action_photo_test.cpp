/*
 * Checks how phone photos are stored: accepted by their leading bytes and size, named after the
 * millisecond passed in, kept private, and thinned out as new ones arrive. The first three tests
 * call phone_photo_save directly on a temporary folder; the last goes through the "photo" action
 * of the rig, which adds base64 decoding, the answer's fields and the log line. Cleaning up
 * happens inside a save, so those checks first arrange files and their times and then save one
 * more photo.
 */
#include "actions_fixture.h"

#include "base/base64.h"
#include "base/clock.h"
#include "phone/action_photo.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <utime.h>

namespace fs = std::filesystem;

namespace {

// Only the first three bytes make this a JPEG for the code under test; the rest is filler. n must
// be at least 3, since those bytes are written without a check.
std::string jpeg(size_t n)
{
    std::string b(n, 'x');
    b[0] = '\xFF';
    b[1] = '\xD8';
    b[2] = '\xFF';
    return b;
}

// The header literal is exactly 12 bytes (4 + 4 + 4), so webp(12) is a bare header and webp(13)
// carries one byte of content. A smaller n would cut into the header.
std::string webp(size_t n)
{
    std::string b = "RIFF\x01\x02\x03\x04WEBP";
    b.resize(n, 'v');
    return b;
}

// utimbuf holds whole seconds, so the milliseconds are cut off and times less than a second apart
// can end up equal.
void set_mtime(fs::path const& p, uint64_t ms)
{
    struct utimbuf t { static_cast<time_t>(ms / 1000), static_cast<time_t>(ms / 1000) };
    ::utime(p.c_str(), &t);
}

// Adds a bool per entry, so files with other names, such as notes.txt, are not counted.
size_t photo_files(fs::path const& folder)
{
    size_t n = 0;
    for (auto const& e : fs::directory_iterator(folder))
        n += e.path().filename().string().starts_with("photo-");
    return n;
}

// Read once, so the names and file times built from it in different tests agree with each other.
uint64_t const NOW = now_ms();

}

TEST(PhonePhotos, TypesAndSizes)
{
    TempDir tmp;
    struct Case {
        std::string name;
        std::string bytes;
        std::string outcome; // the extension, or the sentence
    };
    // 6291456 is 6 * 1024 * 1024, so the first two cases sit on either side of the limit by one
    // byte. The PNG cases do the same with its 8-byte signature, and the WebP cases with a header
    // that has nothing after it.
    Case const cases[] = {
        { "jpeg at the limit", jpeg(6291456), "jpg" },
        { "jpeg past the limit", jpeg(6291457), "The photo is too large (at most 6 MB)." },
        { "png", std::string("\x89PNG\r\n\x1a\n", 8), "png" },
        { "png cut short", std::string("\x89PNG\r\n\x1a", 7), "That is not a photo (JPEG, PNG or WebP)." },
        { "webp of 12 bytes", webp(12), "That is not a photo (JPEG, PNG or WebP)." },
        { "webp of 13 bytes", webp(13), "webp" },
        { "text", "hello", "That is not a photo (JPEG, PNG or WebP)." },
        { "empty", "", "That is not a photo (JPEG, PNG or WebP)." },
    };
    uint64_t now = NOW;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own millisecond, otherwise a second file of the same type could get a
        // numbered name and miss the expected path.
        auto r = phone_photo_save(tmp / "phone-photos", c.bytes, ++now);
        if (r.is_error()) {
            EXPECT_EQ(r.error().sentence(), c.outcome);
            continue;
        }
        EXPECT_EQ(r.value(), (tmp / "phone-photos" / fmt::format("photo-{}.{}", now, c.outcome)).string());
        EXPECT_EQ(read_text(r.value()), c.bytes);
    }
}

// Two photos in one millisecond never overwrite each other, and no photo ever replaces a
// file that took its name meanwhile; files and folder stay private to this user.
TEST(PhonePhotos, NamesArePrivateAndNeverReused)
{
    TempDir tmp;
    auto folder = tmp / "phone-photos";
    auto first = phone_photo_save(folder, jpeg(10), NOW).value();
    auto second = phone_photo_save(folder, jpeg(11), NOW).value();
    EXPECT_EQ(fs::path(first).filename(), fmt::format("photo-{}.jpg", NOW));
    EXPECT_EQ(fs::path(second).filename(), fmt::format("photo-{}-1.jpg", NOW));
    EXPECT_EQ(read_text(first).size(), 10u);

    // A link planted under the next name is not followed or replaced.
    fs::create_symlink(tmp / "target", folder / fmt::format("photo-{}-2.jpg", NOW));
    // The link's target does not exist, so a check that follows links would take the "-2" name for
    // free. The photo has to move on to "-3" and leave the target uncreated.
    auto third = phone_photo_save(folder, jpeg(12), NOW).value();
    EXPECT_EQ(fs::path(third).filename(), fmt::format("photo-{}-3.jpg", NOW));
    EXPECT_FALSE(fs::exists(tmp / "target"));

    struct stat st {};
    ASSERT_EQ(::stat(third.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(PhonePhotos, CleanUpKeepsTheNewestTwoHundredOfTheWeek)
{
    TempDir tmp;
    auto folder = tmp / "phone-photos";
    fs::create_directories(folder);
    for (int i = 0; i < 250; ++i) {
        auto p = folder / fmt::format("photo-{}.jpg", i);
        write_text(p, "x");
        // The files lie one second apart, the finest step set_mtime can keep, and all within the
        // last hour, so only the count can remove them, not their age.
        set_mtime(p, NOW - 3600000 + static_cast<uint64_t>(i) * 1000);
    }
    write_text(folder / "notes.txt", "mine");
    set_mtime(folder / "notes.txt", NOW - 30 * 86400000ull);
    ASSERT_FALSE(phone_photo_save(folder, jpeg(5), NOW).is_error());
    // The save makes 251 photos, so the 51 oldest go: photo-0 to photo-50. That makes photo-51 the
    // oldest survivor, while notes.txt stays despite being 30 days old.
    EXPECT_EQ(photo_files(folder), 200u);
    EXPECT_FALSE(fs::exists(folder / "photo-50.jpg"));
    EXPECT_TRUE(fs::exists(folder / "photo-51.jpg"));
    EXPECT_TRUE(fs::exists(folder / "notes.txt"));

    auto old = folder / "photo-old.png";
    write_text(old, "x");
    set_mtime(old, NOW - 8 * 86400000ull);
    ASSERT_FALSE(phone_photo_save(folder, jpeg(5), NOW + 1).is_error());
    EXPECT_FALSE(fs::exists(old));
}

TEST(PhonePhotos, TheActionAnswersPathAndSize)
{
    ActionRig rig;
    rig.phone->control->data_dir_set(rig.tmp.path());
    struct Case {
        size_t size;
        uint64_t kb;
    };
    Case const cases[] = { { 1500, 1 }, { 1000, 0 } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.size);
        // The extra session argument must not hinder the save. 1000 bytes answering 0 shows that
        // kb is rounded down from units of 1024, as units of 1000 would give 1.
        auto r = rig.run("photo", { { "data", base64_encode(jpeg(c.size)) }, { "session", "ignored" } });
        ASSERT_FALSE(r.is_error()) << r.error().sentence();
        EXPECT_EQ(r.value()["kb"], c.kb);
        EXPECT_EQ(fs::path(r.value()["path"].get<std::string>()).parent_path(), rig.tmp / "phone-photos");
    }
    // 6291456 bytes encode to 8388608 characters, and this text is 17 longer. It is neither a
    // valid base64 length nor a photo, so getting the size sentence shows that the length is
    // judged first.
    EXPECT_EQ(error_of(rig.run("photo", { { "data", std::string(8388625, 'A') } })), "The photo is too large (at most 6 MB).");
    EXPECT_THAT(rig.log(), ::testing::HasSubstr("phone: a photo of 1 KB was put on this computer"));
}
