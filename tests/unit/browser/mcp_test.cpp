/*
 * Feeds raw HTTP replies to bridge_reply_read and checks how it splits them into a head and a
 * body, with the chunked coding undone. The table holds whole replies, replies cut short, and one
 * with a byte that is not UTF-8.
 */
#include "browser/browsermcp.h"

#include <gtest/gtest.h>

TEST(BridgeReplyRead, PlainAndChunkedBodies)
{
    struct Case {
        std::string received;
        std::string head;
        std::string body;
    };
    // Chunk sizes are hexadecimal, so +A announces ten bytes. A size that does not parse, like zz,
    // ends the body with what was gathered.
    Case const cases[] = {
        { "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", "HTTP/1.1 200 OK\r\nContent-Length: 2", "{}" },
        { "HTTP/1.1 403 Forbidden\r\n", "HTTP/1.1 403 Forbidden\r\n", "" },
        { "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n3;x=y\r\nefg\r\n0\r\n\r\n", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked", "abcdefg" },
        { "HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\n\r\n+A\r\n0123456789\r\n", "HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked", "0123456789" },
        { "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nshort", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked", "short" },
        { "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\nzz\r\ncd\r\n", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked", "ab" },
        { "HTTP/1.1 200 \xff\r\n\r\nx", "HTTP/1.1 200 \xEF\xBF\xBD", "x" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.received);
        auto r = bridge_reply_read(c.received);
        EXPECT_EQ(r.head, c.head);
        EXPECT_EQ(r.body, c.body);
    }
}
