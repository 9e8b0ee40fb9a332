/*
 * Decodes each text of one table strictly and encodes the accepted ones again, so every accepted
 * text is also exactly what the encoder gives back.
 */
#include "base/base64.h"

#include <gtest/gtest.h>
#include <optional>

TEST(Base64, StrictReadingAndEncoding)
{
    struct Case {
        std::string text;
        std::optional<std::string> bytes;
    };
    // In "Zh==" the h is 33, binary 100001: its top two bits finish the byte, and the low four
    // must be zero, as in g (32).
    Case const cases[] = {
        { "", "" },
        { "Zg==", "f" },
        { "Zm8=", "fo" },
        { "Zm9v", "foo" },
        { "Zh==", std::nullopt },  // unused bits set
        { "Zm9=", std::nullopt },  // unused bits set
        { "Zg=", std::nullopt },   // short padding
        { "Zg", std::nullopt },    // no padding
        { "Z===", std::nullopt },  // too much padding
        { "Zg==Zg==", std::nullopt },
        { "Zm9v\n", std::nullopt },
        { "Zm-v", std::nullopt },  // the URL alphabet
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = base64_decode(c.text);
        if (c.bytes) {
            EXPECT_EQ(r.value(), *c.bytes);
        } else {
            EXPECT_TRUE(r.is_error());
        }
        if (c.bytes) {
            EXPECT_EQ(base64_encode(*c.bytes), c.text);
        }
    }
}
