// libcurl loaded at its first use: the table reaches the real functions, and a missing or
// foreign library is a sentence, never a crash.

#include "platform/curl_lib.h"

#include <gtest/gtest.h>

#include <string>

// Loads libcurl through curl_lib(), then drives entries of the returned table against the real
// library: URL parsing, error text, string lists and one transfer from a file URL, so no server is
// needed. The second test hands load_curl_lib() a file that is not there and one that is no
// libcurl, and expects a readable error from both.
TEST(CurlLib, TheTableCallsTheLibrarysOwnFunctions)
{
    auto first = curl_lib();
    ASSERT_FALSE(first.is_error()) << first.error().sentence();
    auto second = curl_lib();
    ASSERT_FALSE(second.is_error());
    EXPECT_EQ(first.value(), second.value()) << "loaded once";

    // A mix-up of two entries of the same type shows here: each part comes from the right call.
    CurlLib const& lib = *first.value();
    CURLU* url = lib.url();
    ASSERT_NE(url, nullptr);
    ASSERT_EQ(lib.url_set(url, CURLUPART_URL, "https://Example.org:8443/a/b?q=1", 0), CURLUE_OK);
    // The string is copied before lib.free releases the library's buffer. When url_get fails,
    // value stays null, which curl's free accepts, and the part reads as empty.
    auto part = [&](CURLUPart which) {
        char* value = nullptr;
        std::string out = lib.url_get(url, which, &value, 0) == CURLUE_OK && value ? value : "";
        lib.free(value);
        return out;
    };
    EXPECT_EQ(part(CURLUPART_SCHEME), "https");
    EXPECT_EQ(part(CURLUPART_HOST), "Example.org");
    EXPECT_EQ(part(CURLUPART_PORT), "8443");
    EXPECT_EQ(part(CURLUPART_PATH), "/a/b");
    lib.url_cleanup(url);

    EXPECT_STREQ(lib.easy_strerror(CURLE_OK), "No error");
    curl_slist* list = lib.slist_append(nullptr, "a: 1");
    list = lib.slist_append(list, "b: 2");
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->next->data, "b: 2");
    lib.slist_free_all(list);

    CURL* easy = lib.easy_init();
    ASSERT_NE(easy, nullptr);
    EXPECT_EQ(lib.easy_setopt(easy, CURLOPT_URL, "file:///nonexistent-brambletide-test"), CURLE_OK);
    EXPECT_EQ(lib.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "file"), CURLE_OK);
    EXPECT_EQ(lib.easy_perform(easy), CURLE_FILE_COULDNT_READ_FILE);
    // Starts at -1 so that the 0 expected below proves easy_getinfo wrote to it; a file transfer
    // has no response code.
    long status = -1;
    EXPECT_EQ(lib.easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status), CURLE_OK);
    EXPECT_EQ(status, 0);
    lib.easy_cleanup(easy);
}

TEST(CurlLib, ALibraryThatCannotServeIsASentence)
{
    struct Case {
        char const* file;
        char const* says;
    };
    // The C library does load, so it gets past the first error and fails on the missing curl
    // functions instead.
    for (auto const& c : std::initializer_list<Case> {
             { "libbrambletide-no-such-curl.so.4", "libbrambletide-no-such-curl.so.4, the network library, could not be loaded: " },
             { "libc.so.6", "libc.so.6, the network library, is too old: it lacks functions this program uses" },
         }) {
        SCOPED_TRACE(c.file);
        auto lib = load_curl_lib(c.file);
        ASSERT_TRUE(lib.is_error());
        // rfind from position 0 matches at the start alone, so whatever reason follows the colon
        // may differ between systems.
        EXPECT_EQ(lib.error().sentence().rfind(c.says, 0), 0u) << lib.error().sentence();
    }
}
