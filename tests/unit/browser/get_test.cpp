/*
 * Tests the three steps of fetching a browser without any network: picking a version and address
 * from the published list, checking that address against a fixed prefix, and unpacking the
 * archive. The archives are built here with libzip, so that names, modes and sizes can be chosen
 * freely. Failures are compared by their full sentence. Each unpack gets a fresh target folder
 * inside a temporary one, so a file that climbs out can be looked for beside it.
 */
#include "browser/browserget.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

namespace fs = std::filesystem;

namespace {

// The closing slash is part of the prefix, so a row that adds "/a.zip" makes an empty path segment
// and is refused.
constexpr char const* PREFIX = "https://storage.example/chrome-for-testing-public/";

struct TempDir {
    fs::path path;
    TempDir()
    {
        // mkdtemp writes the chosen name over the X's, so the template must be a writable array
        // and not a literal.
        char tmpl[] = "/tmp/bt-get-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir()
    {
        // With an error code remove_all reports failure without throwing, which matters in a
        // destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

struct Entry {
    std::string name;
    std::string data;
    std::optional<uint32_t> unix_mode;
    std::optional<uint32_t> dos_attributes;
};

// The ASSERT macros need a function that returns void. A failure in here ends only this function;
// the calling test goes on.
void make_zip(fs::path const& path, std::vector<Entry> const& entries)
{
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(z, nullptr);
    for (auto const& e : entries) {
        zip_int64_t index;
        if (e.name.ends_with("/")) {
            index = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_RAW);
        } else {
            // The last argument 0 leaves the buffer with the caller, and libzip reads it as late
            // as zip_close. The entries must therefore stay alive and unmoved until then.
            auto* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
            index = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
        }
        ASSERT_GE(index, 0) << zip_strerror(z);
        // A Unix mode sits in the upper 16 bits of the attributes: 0104755 is 0x89ED and is stored
        // as 0x89ED0000. DOS flags such as 0x01 use the low bits and are not shifted.
        if (e.unix_mode)
            zip_file_set_external_attributes(z, index, 0, ZIP_OPSYS_UNIX, *e.unix_mode << 16);
        if (e.dos_attributes)
            zip_file_set_external_attributes(z, index, 0, ZIP_OPSYS_DOS, *e.dos_attributes);
    }
    ASSERT_EQ(zip_close(z), 0);
}

mode_t mode_of(fs::path const& p)
{
    struct stat st {};
    ::stat(p.c_str(), &st);
    // The mask keeps the set-user-id, set-group-id and sticky bits too, so a file left at 04755
    // would not pass for 0755.
    return st.st_mode & 07777;
}

}

TEST(CftAddress, Rule)
{
    struct Case {
        std::string url;
        bool ok;
    };
    // The ending must be exactly ".zip" in small letters, with nothing required before it. Empty
    // segments, "..", spaces and percent signs are refused, and so is another host or plain http.
    Case const cases[] = {
        { std::string(PREFIX) + "131.0.6778.85/linux64/chrome-headless-shell-linux64.zip", true },
        { std::string(PREFIX) + ".zip", true },
        { std::string(PREFIX) + "a/../b.zip", false },
        { std::string(PREFIX) + "a//b.zip", false },
        { std::string(PREFIX) + "/a.zip", false },
        { std::string(PREFIX) + "a b.zip", false },
        { std::string(PREFIX) + "a%2e.zip", false },
        { std::string(PREFIX) + "a.ZIP", false },
        { std::string(PREFIX) + "zip", false },
        { "https://evil.example/chrome-for-testing-public/a.zip", false },
        { "http://storage.example/chrome-for-testing-public/a.zip", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(cft_url_ok(c.url, PREFIX), c.ok);
    }
}

TEST(CftOffer, FromTheList)
{
    struct Case {
        std::string body;
        std::string want; // "version url", or the sentence
    };
    auto good = std::string(PREFIX) + "1.2/linux64/chrome-headless-shell-linux64.zip";
    // Entries for other platforms are passed over, but the first linux64 entry decides: when its
    // address is the number 5, the good one after it is not tried.
    Case const cases[] = {
        { R"({"channels":{"Stable":{"version":"1.2","downloads":{"chrome-headless-shell":[{"platform":"mac-arm64","url":"x"},{"platform":"linux64","url":")"
                + good + R"("}]}}}})",
            "1.2 " + good },
        { "not json", "Chrome for Testing's list did not read: it is not JSON" },
        { R"({"channels":{"Stable":{"version":12}}})", "Chrome for Testing's list has no stable version" },
        { R"({"channels":{"Stable":{"version":"1.2"}}})", "Chrome for Testing has no download for linux64" },
        { R"({"channels":{"Stable":{"version":"1.2","downloads":{"chrome-headless-shell":[{"platform":"linux64","url":5},{"platform":"linux64","url":")"
                + good + R"("}]}}}})",
            "Chrome for Testing has no download for linux64" },
        { R"({"channels":{"Stable":{"version":"1.2","downloads":{"chrome-headless-shell":[{"platform":"linux64","url":"https://evil.example/a.zip"}]}}}})",
            "unexpected download address https://evil.example/a.zip" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = cft_offer_from_list(c.body, PREFIX);
        EXPECT_EQ(r.is_error() ? r.error().sentence() : r.value().version + " " + r.value().url, c.want);
    }
}

TEST(BrowserUnzip, NamesLimitsAndModes)
{
    TempDir t;
    struct Case {
        char const* what;
        std::vector<Entry> entries;
        std::string error;
        uint64_t allowance = UNPACK_LIMIT;
    };
    // A name may contain ".." as long as it stays in the target: "a/../b" lands as "b", while
    // "a/../../b" steps out once too often. The allowance is inclusive, so 10 bytes pass where 11
    // fail.
    std::vector<Case> cases = {
        { "fine", { { "d/", "", 040755, {} }, { "d/run", "#!/bin/sh\n", 0104755, {} }, { "a/../b", "b" }, { "./c", "c" } }, "" },
        { "climbs", { { "ok", "1" }, { "../a", "x" } }, "a file in the download has a bad name: ../a" },
        { "climbs deeper", { { "a/../../b", "x" } }, "a file in the download has a bad name: a/../../b" },
        { "absolute", { { "/a", "x" } }, "a file in the download has a bad name: /a" },
        { "too large", { { "big", std::string(11, 'x') } }, "the download unpacks to more than a browser should", 10 },
        { "exactly the allowance", { { "big", std::string(10, 'x') } }, "", 10 },
        { "read-only DOS entry", { { "ro", "r", {}, 0x01 } }, "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto zip = t.path / "a.zip";
        make_zip(zip, c.entries);
        auto target = t.path / c.what;
        fs::create_directories(target);
        auto r = browser_unzip(zip, target, c.allowance);
        EXPECT_EQ(r.is_error() ? r.error().sentence() : "", c.error);
    }
    EXPECT_EQ(mode_of(t.path / "fine" / "d" / "run"), 0755u); // set-user-id dropped
    EXPECT_TRUE(fs::exists(t.path / "fine" / "b"));
    EXPECT_TRUE(fs::exists(t.path / "fine" / "c"));
    // The entry "../a" of the "climbs" case would have landed here, next to its target folder.
    EXPECT_FALSE(fs::exists(t.path / "a"));
    EXPECT_EQ(mode_of(t.path / "read-only DOS entry" / "ro"), 0444u);

    // A truncated archive is no zip; nothing is written.
    auto whole = t.path / "whole.zip";
    make_zip(whole, { { "x/chrome-headless-shell", std::string(5000, 'z') } });
    auto bytes = std::ifstream(whole, std::ios::binary);
    std::string data { std::istreambuf_iterator<char>(bytes), {} };
    auto cut = t.path / "cut.zip";
    // A zip keeps its directory at the end, so the first half has none. The temporary stream is
    // closed at the end of this statement, so the bytes are on file before they are unpacked.
    std::ofstream(cut, std::ios::binary) << data.substr(0, data.size() / 2);
    fs::create_directories(t.path / "cut");
    auto r = browser_unzip(cut, t.path / "cut");
    ASSERT_TRUE(r.is_error());
    EXPECT_TRUE(r.error().sentence().starts_with("the download is not a zip: ")) << r.error().sentence();
    EXPECT_TRUE(fs::is_empty(t.path / "cut"));
}

TEST(BrowserUnzip, EntryCount)
{
    TempDir t;
    for (size_t n : { ENTRY_LIMIT, ENTRY_LIMIT + 1 }) {
        SCOPED_TRACE(n);
        std::vector<Entry> entries;
        // The files are empty, so only their number can be the reason for a refusal, not their
        // size.
        for (size_t i = 0; i < n; ++i)
            entries.push_back({ "f" + std::to_string(i), "" });
        auto zip = t.path / "many.zip";
        make_zip(zip, entries);
        auto target = t.path / std::to_string(n);
        fs::create_directories(target);
        auto r = browser_unzip(zip, target);
        EXPECT_EQ(r.is_error() ? r.error().sentence() : "", n > ENTRY_LIMIT ? "the download holds more files than a browser should" : "");
        // An empty target shows that the count is checked before the first file is written.
        if (n > ENTRY_LIMIT) {
            EXPECT_TRUE(fs::is_empty(target));
        }
    }
}
