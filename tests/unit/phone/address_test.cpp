#include "phone/address.h"

#include <gtest/gtest.h>

TEST(PhoneAddress, Normalize)
{
    struct Case {
        char const* in;
        char const* out;
    };
    Case const cases[] = {
        { "desk.tail1234.ts.net", "https://desk.tail1234.ts.net" },
        { "  https://desk.tail1234.ts.net/  ", "https://desk.tail1234.ts.net" },
        { "https://desk.ts.net/path?q=1#frag", "https://desk.ts.net" },
        { "https://desk.ts.net?q", "https://desk.ts.net" },
        { "http://localhost:8790", "http://localhost:8790" },
        { "http://127.0.0.1:8790/", "http://127.0.0.1:8790" },
        { "http://app.localhost", "http://app.localhost" },
        { "http://desk.tail1234.ts.net", "" },
        { "http://127.0.0.256", "" },
        { "https://127.0.0.256", "https://127.0.0.256" },
        { "http://127.01.0.1", "" },
        { "localhost:8790", "https://localhost:8790" },
        { "https://desk.ts.net:65536", "" },
        { "https://desk.ts.net:port", "" },
        { "https://desk.ts.net:", "" },
        { "https://desk.ts.net:+", "" },
        { "https://desk.ts.net:-1", "" },
        { "https://desk.ts.net:+0443", "https://desk.ts.net:+0443" },
        { "https://my_desk.ts.net", "" },
        { "https://my desk.ts.net", "" },
        { "https://d\xc3\xa9sk.ts.net", "" },
        { "HTTPS://desk.ts.net", "" },
        { "ftp://desk.ts.net", "" },
        { "   ", "" },
        { "///", "" },
        { "https://", "" },
        { "https://Desk.TS.net", "https://Desk.TS.net" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.in);
        auto out = phone_address_normalize(c.in);
        EXPECT_EQ(out, c.out);
        // Refused rows go through this too: their empty result must give an empty result again.
        EXPECT_EQ(phone_address_normalize(out), out) << "the rule is idempotent";
    }
}
