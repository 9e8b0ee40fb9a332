#include "console/outbox.h"
#include "frame_decoder.h"

#include <chrono>
#include <future>
#include <gtest/gtest.h>

namespace {

DecodedFrame frame_of(Outbox& outbox, uint64_t after)
{
    auto bytes = outbox.frame_from(after);
    EXPECT_TRUE(bytes.has_value());
    auto frame = decode_frame(bytes.value_or(""));
    EXPECT_TRUE(frame.has_value()) << "the frame does not decode";
    return frame.value_or(DecodedFrame {});
}

// Runs the long poll and waits for its answer.
std::future<std::string> poll(std::shared_ptr<Outbox> outbox, std::optional<uint64_t> after, uint32_t wait_ms)
{
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    console_next_poll(outbox, after, wait_ms, [promise](std::string frame) { promise->set_value(std::move(frame)); });
    return future;
}

}

TEST(Outbox, FrameBytesAreExact)
{
    Outbox outbox;
    outbox.push("ab", "xyz");
    outbox.push("c", "\x01");
    auto bytes = outbox.frame_from(0);
    ASSERT_TRUE(bytes);
    std::string expected;
    expected += std::string("\x02\0\0\0\0\0\0\0", 8);
    expected += std::string("\x02\0", 2) + "ab" + std::string("\x03\0\0\0", 4) + "xyz";
    expected += std::string("\x01\0", 2) + "c" + std::string("\x01\0\0\0", 4) + "\x01";
    EXPECT_EQ(*bytes, expected);
    EXPECT_EQ(outbox_empty_frame(0x0102030405060708ull), std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
}

TEST(Outbox, MergeRules)
{
    struct Push { char const* id; size_t size; bool read_after; };
    struct Case { char const* name; std::vector<Push> pushes; std::vector<size_t> chunk_sizes; };
    Case const cases[] = {
        { "same console merges", { { "a", 10, false }, { "a", 20, false } }, { 30 } },
        { "up to exactly 64 KiB", { { "a", 65000, false }, { "a", 536, false } }, { 65536 } },
        { "past 64 KiB starts a new chunk", { { "a", 65000, false }, { "a", 537, false } }, { 65000, 537 } },
        { "another console in between", { { "a", 5, false }, { "b", 5, false }, { "a", 5, false } }, { 5, 5, 5 } },
        { "an answer that reached the end closes the chunk", { { "a", 5, true }, { "a", 5, false } }, { 5, 5 } },
        { "empty output adds nothing", { { "a", 5, false }, { "a", 0, false }, { "b", 0, false } }, { 5 } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Outbox outbox;
        for (auto const& p : c.pushes) {
            outbox.push(p.id, std::string(p.size, 'x'));
            if (p.read_after)
                (void)outbox.frame_from(0);
        }
        auto frame = frame_of(outbox, 0);
        std::vector<size_t> sizes;
        for (auto const& chunk : frame.chunks)
            sizes.push_back(chunk.output.size());
        EXPECT_EQ(sizes, c.chunk_sizes);
        EXPECT_EQ(frame.next, c.chunk_sizes.size());
    }
}

TEST(Outbox, StartingWithoutAfterClosesTheTailChunk)
{
    // A page learns the end position, then polls from there: output that follows must come
    // in a chunk at or after that position, not be appended to one it has skipped.
    auto outbox = std::make_shared<Outbox>();
    outbox->push("a", "old");
    auto start = decode_frame(poll(outbox, std::nullopt, 60000).get());
    ASSERT_TRUE(start);
    EXPECT_TRUE(start->chunks.empty());
    EXPECT_EQ(start->next, 1u);
    outbox->push("a", "new");
    auto frame = frame_of(*outbox, start->next);
    ASSERT_EQ(frame.chunks.size(), 1u);
    EXPECT_EQ(frame.chunks[0].output, "new");
}

TEST(Outbox, CapDropsOldestButNeverTheLast)
{
    Outbox outbox;
    std::string mib(1 << 20, 'x');
    // 40 separate chunks of 1 MiB each (alternating consoles so they never merge).
    for (int i = 0; i < 40; ++i)
        outbox.push(i % 2 ? "a" : "b", mib);
    EXPECT_EQ(outbox.total_bytes(), 32u << 20);
    EXPECT_EQ(outbox.dropped(), 8u);
    EXPECT_EQ(outbox.end(), 40u);

    // A reader behind the held chunks starts at the oldest one held.
    auto frame = frame_of(outbox, 3);
    // 4 MiB rule: after three chunks and their headers a fourth MiB no longer fits.
    EXPECT_EQ(frame.chunks.size(), 3u);
    EXPECT_EQ(frame.next, 8u + 3u);

    // One chunk larger than the cap alone stays.
    Outbox big;
    big.push("a", "small");
    big.push("b", std::string((32u << 20) + 10, 'y'));
    EXPECT_EQ(big.dropped(), 1u);
    EXPECT_EQ(big.end(), 2u);
    EXPECT_EQ(big.total_bytes(), (32u << 20) + 10);
}

TEST(Outbox, ManyTinyChunksAreCappedByCount)
{
    // Interleaved one-byte writes never merge: without a cap on chunks, their bookkeeping
    // (a couple of hundred bytes each) would grow far past the 32 MiB of output.
    Outbox outbox;
    size_t const pushes = Outbox::CHUNK_LIMIT * 3;
    for (size_t i = 0; i < pushes; ++i)
        outbox.push(i % 2 ? "a" : "b", "x");
    EXPECT_EQ(outbox.end(), pushes);
    EXPECT_EQ(outbox.end() - outbox.dropped(), Outbox::CHUNK_LIMIT);
    EXPECT_EQ(outbox.total_bytes(), Outbox::CHUNK_LIMIT);
    // The newest chunks are the ones kept.
    auto frame = frame_of(outbox, pushes - 2);
    ASSERT_EQ(frame.chunks.size(), 2u);
    EXPECT_EQ(frame.next, pushes);
}

TEST(Outbox, FourMiBRule)
{
    {
        SCOPED_TRACE("the first chunk always goes, however large");
        Outbox outbox;
        outbox.push("a", std::string(5u << 20, 'x'));
        outbox.push("b", "tail");
        auto frame = frame_of(outbox, 0);
        ASSERT_EQ(frame.chunks.size(), 1u);
        EXPECT_EQ(frame.chunks[0].output.size(), 5u << 20);
        EXPECT_EQ(frame.next, 1u);
    }
    {
        SCOPED_TRACE("a following chunk goes while the frame so far plus its output is at most 4 MiB");
        // Frame so far: 8 + (2 + 1 + 4 + first) bytes; ids and length fields of the next
        // chunk do not count.
        size_t first = 1000;
        size_t so_far = 8 + 2 + 1 + 4 + first;
        for (auto [second, fits] : { std::pair { (4u << 20) - so_far, true }, { (4u << 20) - so_far + 1, false } }) {
            Outbox outbox;
            outbox.push("a", std::string(first, 'x'));
            outbox.push("b", std::string(second, 'y'));
            auto frame = frame_of(outbox, 0);
            EXPECT_EQ(frame.chunks.size(), fits ? 2u : 1u) << second;
            // A frame that stops short leaves the last chunk open for merging.
            EXPECT_EQ(outbox.tail_open(), !fits);
        }
    }
}

TEST(Outbox, LongSessionIdIsCutInTheFrame)
{
    Outbox outbox;
    std::string id(70000, 'i');
    outbox.push(id, "out");
    auto frame = frame_of(outbox, 0);
    ASSERT_EQ(frame.chunks.size(), 1u);
    EXPECT_EQ(frame.chunks[0].id, id.substr(0, 65535));
    EXPECT_EQ(frame.chunks[0].output, "out");
}

TEST(OutboxPoll, AnswersAtOnceWithoutAfterOrWaiting)
{
    auto outbox = std::make_shared<Outbox>();
    outbox->push("a", "1");
    outbox->push("b", "2");
    struct Case { char const* name; std::optional<uint64_t> after; uint32_t wait; uint64_t next; size_t chunks; };
    Case const cases[] = {
        { "no after, long wait: the end at once", std::nullopt, 60000, 2, 0 },
        { "at the end, no wait", 2, 0, 2, 0 },
        { "beyond the end, no wait: the end", 9, 0, 2, 0 },
        { "behind: the chunks", 1, 60000, 2, 1 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto future = poll(outbox, c.after, c.wait);
        ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        auto frame = decode_frame(future.get());
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->next, c.next);
        EXPECT_EQ(frame->chunks.size(), c.chunks);
    }
}

TEST(OutboxPoll, PushWakesEveryWaiter)
{
    auto outbox = std::make_shared<Outbox>();
    outbox->push("a", "before");
    auto first = poll(outbox, 1, 60000);
    auto second = poll(outbox, 1, 60000);
    auto beyond = poll(outbox, 2, 60000); // answered only once the end passes 2
    EXPECT_EQ(first.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    outbox->push("b", "news");
    for (auto* f : { &first, &second }) {
        ASSERT_EQ(f->wait_for(std::chrono::seconds(5)), std::future_status::ready);
        auto frame = decode_frame(f->get());
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->next, 2u);
        ASSERT_EQ(frame->chunks.size(), 1u);
        EXPECT_EQ(frame->chunks[0], (DecodedChunk { "b", "news" }));
    }
    EXPECT_EQ(beyond.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    outbox->push("c", "more");
    ASSERT_EQ(beyond.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto frame = decode_frame(beyond.get());
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->next, 3u);
    ASSERT_EQ(frame->chunks.size(), 1u);
    EXPECT_EQ(frame->chunks[0].output, "more");
}

TEST(OutboxPoll, DeadlineAnswersAnEmptyFrame)
{
    auto outbox = std::make_shared<Outbox>();
    outbox->push("a", "x");
    auto start = std::chrono::steady_clock::now();
    auto future = poll(outbox, 5, 200);
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));
    auto frame = decode_frame(future.get());
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->chunks.empty());
    EXPECT_EQ(frame->next, 1u); // the smaller of the end and after
}

TEST(OutboxPoll, ManyWaitersHoldNoThread)
{
    // More waiting polls than the runtime has workers: each must still be answered by a push.
    auto outbox = std::make_shared<Outbox>();
    std::vector<std::future<std::string>> waits;
    for (int i = 0; i < 64; ++i)
        waits.push_back(poll(outbox, 0, 60000));
    outbox->push("a", "go");
    for (auto& f : waits) {
        ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        auto frame = decode_frame(f.get());
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->next, 1u);
    }
}
