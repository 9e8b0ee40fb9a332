#include "console/outbox.h"
#include "frame_decoder.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <unistd.h>
#include <atomic>
#include <future>
#include <thread>
#include <map>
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
std::future<std::string> poll(std::shared_ptr<Outbox> outbox, std::optional<uint64_t> after, uint32_t wait_ms,
    std::vector<std::string> held = {})
{
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    console_next_poll(
        outbox, after, wait_ms, [promise](std::string frame) { promise->set_value(std::move(frame)); },
        Outbox::FRAME_LIMIT, std::move(held));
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

TEST(Outbox, TakenOutputGoesFirst)
{
    Outbox outbox;
    std::string quarter(Outbox::TAKEN_LIMIT / 4, 'x');
    std::string mib(1 << 20, 'x');
    // 40 chunks of a quarter of the limit (alternating consoles so they never merge), each
    // taken by a reader as it comes: the reader is never behind, so nothing it has not taken
    // is lost, and of what it took only the last four chunks are still held.
    for (int i = 0; i < 40; ++i) {
        outbox.push(i % 2 ? "a" : "b", quarter);
        auto frame = frame_of(outbox, static_cast<uint64_t>(i));
        ASSERT_EQ(frame.chunks.size(), 1u);
        EXPECT_EQ(frame.next, static_cast<uint64_t>(i) + 1);
        (void)outbox.frame_from(frame.next);
    }
    EXPECT_EQ(outbox.end(), 40u);
    EXPECT_EQ(outbox.total_bytes(), Outbox::TAKEN_LIMIT);
    EXPECT_EQ(outbox.first(), 36u);

    // Untaken output is kept up to the limit: a reader 3 chunks behind the oldest held gets
    // the held ones, from the oldest on.
    Outbox unread;
    for (int i = 0; i < 30; ++i)
        unread.push(i % 2 ? "a" : "b", mib);
    EXPECT_EQ(unread.first(), 0u);
    EXPECT_EQ(unread.total_bytes(), 30u << 20);

    // The newest chunk always stays, even when it alone is over the limit; a quiet console's
    // output stays beside it.
    Outbox big;
    big.push("a", "small");
    big.push("b", std::string((32u << 20) + 10, 'y'));
    EXPECT_EQ(big.end(), 2u);
    EXPECT_EQ(big.first(), 0u);
    EXPECT_EQ(big.total_bytes(), (32u << 20) + 15);
}

namespace {

// Everything a reader gets from `after` on, frame by frame, as each console's output.
struct Drained {
    std::map<std::string, std::string> output;
    std::map<std::string, std::vector<std::string>> chunks;
    uint64_t next { 0 };
};

Drained drain(Outbox& outbox, uint64_t after)
{
    Drained got;
    got.next = after;
    while (auto bytes = outbox.frame_from(got.next)) {
        auto frame = decode_frame(*bytes);
        EXPECT_TRUE(frame.has_value());
        if (!frame)
            break;
        EXPECT_GT(frame->next, got.next);
        for (auto const& chunk : frame->chunks) {
            got.output[chunk.id] += chunk.output;
            got.chunks[chunk.id].push_back(chunk.output);
        }
        got.next = frame->next;
    }
    return got;
}

// The text of a quiet console: numbered lines, so a lost or repeated one shows.
std::string quiet_line(std::string const& id, int n)
{
    return id + " line " + std::to_string(n) + "\r\n";
}

}

TEST(Outbox, FloodLosesOnlyItsOwnOutput)
{
    // Flooding consoles push past a limit while three quiet ones write a line now and then.
    // Whether or not a reader keeps up, every chunk of the quiet consoles comes out whole and
    // in order, and only a flooding console shows the notice where its output went. The chunk
    // limit is reached by tiny writes of two floods taking turns, which never merge.
    struct Case {
        char const* name;
        int floods;         // flooding consoles, taking turns push by push
        size_t flood_piece; // bytes per push of a flooding console
        int pushes;         // flood pushes in all
        int quiet_every;    // a quiet console writes a line after this many flood pushes
        int read_every;     // a reader takes everything after this many flood pushes (0: never)
    };
    Case const cases[] = {
        { "bytes: 16 KiB pushes, nobody reads", 1, 16384, 4096, 7, 0 },
        { "bytes: 16 KiB pushes, a reader that lags", 1, 16384, 4096, 7, 3000 },
        { "chunks: one-byte pushes, nobody reads", 2, 1, static_cast<int>(Outbox::CHUNK_LIMIT) * 3, 16, 0 },
        { "chunks: one-byte pushes, a reader that lags", 2, 1, static_cast<int>(Outbox::CHUNK_LIMIT) * 3, 16, 50000 },
    };
    std::string const quiet[] = { "q1", "q2", "q3" };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Outbox outbox;
        Drained seen;
        std::map<std::string, std::string> wrote;
        std::map<std::string, int> lines;
        auto read = [&] {
            auto got = drain(outbox, seen.next);
            for (auto& [id, text] : got.output)
                seen.output[id] += text;
            for (auto& [id, list] : got.chunks)
                seen.chunks[id].insert(seen.chunks[id].end(), list.begin(), list.end());
            seen.next = got.next;
        };
        std::vector<std::string> floods;
        for (int f = 0; f < c.floods; ++f)
            floods.push_back("flood" + std::to_string(f));
        for (int i = 0; i < c.pushes; ++i) {
            // Each push of a flood has the next letter, so what comes out can be checked for order.
            auto const& id = floods[static_cast<size_t>(i % c.floods)];
            std::string piece(c.flood_piece, static_cast<char>('a' + (i / c.floods) % 26));
            outbox.push(id, piece);
            wrote[id] += piece;
            if (i % c.quiet_every == 0) {
                auto const& q = quiet[static_cast<size_t>(i / c.quiet_every) % 3];
                auto line = quiet_line(q, lines[q]++);
                outbox.push(q, line);
                wrote[q] += line;
            }
            if (c.read_every && i % c.read_every == c.read_every - 1)
                read();
            ASSERT_LE(outbox.total_bytes(), Outbox::TOTAL_LIMIT + c.flood_piece);
            ASSERT_LE(outbox.chunk_count(), Outbox::CHUNK_LIMIT);
        }
        read();
        for (auto const& id : quiet) {
            SCOPED_TRACE(id);
            EXPECT_EQ(seen.output[id], wrote[id]);
            EXPECT_EQ(seen.output[id].find("output skipped"), std::string::npos);
        }
        // A flood lost output, said so where it did, and what it kept is in order, its newest
        // output included.
        for (auto const& id : floods) {
            SCOPED_TRACE(id);
            auto const& flood = wrote[id];
            EXPECT_LT(seen.output[id].size(), flood.size());
            EXPECT_NE(seen.output[id].find(Outbox::SKIP_NOTICE), std::string::npos);
            std::string kept;
            for (auto const& chunk : seen.chunks[id])
                if (chunk != Outbox::SKIP_NOTICE)
                    kept += chunk;
            ASSERT_FALSE(kept.empty());
            size_t at = 0;
            for (char ch : kept) {
                at = flood.find(ch, at);
                ASSERT_NE(at, std::string::npos) << "the flood's output came out of order";
            }
            EXPECT_EQ(kept.back(), flood.back());
        }
    }
}

TEST(Outbox, ManyFloodsEachEndOnWhatTheyWroteLast)
{
    // Fifty consoles write 850 KB each at once, taking turns, with nobody reading: past the
    // limit the oldest output goes, and every console still ends on at least its newest
    // KEEP_NEWEST bytes, after the notice where its output went (once) or whole.
    Outbox outbox;
    int const consoles = 50;
    std::map<std::string, std::string> wrote;
    for (int round = 0; round < 50; ++round)
        for (int c = 0; c < consoles; ++c) {
            auto id = "c" + std::to_string(c);
            std::string piece;
            while (piece.size() < 17000)
                piece += id + " line " + std::to_string(round) + "." + std::to_string(piece.size()) + "\r\n";
            outbox.push(id, piece);
            wrote[id] += piece;
            ASSERT_LE(outbox.total_bytes(), Outbox::TOTAL_LIMIT + piece.size());
        }
    auto got = drain(outbox, 0);
    int lost = 0;
    for (auto const& [id, text] : wrote) {
        SCOPED_TRACE(id);
        auto const& seen = got.output[id];
        if (seen == text)
            continue;
        ++lost;
        ASSERT_TRUE(seen.starts_with(Outbox::SKIP_NOTICE));
        auto kept = seen.substr(Outbox::SKIP_NOTICE.size());
        EXPECT_GE(kept.size(), Outbox::KEEP_NEWEST);
        EXPECT_TRUE(text.ends_with(kept)) << "what was kept is not the console's newest output";
        EXPECT_EQ(kept.find("output skipped"), std::string::npos);
    }
    EXPECT_GT(lost, 0);
}

TEST(Outbox, FramesStepOverWhatWasLetGo)
{
    // The flood's chunks between two quiet ones are let go: a reader asking from a position
    // that no longer exists gets the next chunk held, and frames go on from there.
    Outbox outbox;
    outbox.push("quiet", "before");
    std::string const chunk(Outbox::MERGE_LIMIT, 'f');
    int const chunks = static_cast<int>(Outbox::TOTAL_LIMIT / Outbox::MERGE_LIMIT) + 2;
    for (int i = 0; i < chunks; ++i)
        outbox.push("flood", chunk);
    outbox.push("quiet", "after");
    EXPECT_EQ(outbox.end(), static_cast<uint64_t>(chunks) + 2);
    EXPECT_LT(outbox.chunk_count(), static_cast<size_t>(chunks) + 2);

    auto frame = frame_of(outbox, 0);
    ASSERT_GE(frame.chunks.size(), 3u);
    EXPECT_EQ(frame.chunks[0], (DecodedChunk { "quiet", "before" }));
    EXPECT_EQ(frame.chunks[1], (DecodedChunk { "flood", std::string(Outbox::SKIP_NOTICE) }));
    EXPECT_EQ(frame.chunks[2].id, "flood");

    auto from_gap = frame_of(outbox, 2);
    ASSERT_FALSE(from_gap.chunks.empty());
    EXPECT_EQ(from_gap.chunks[0], (DecodedChunk { "flood", chunk }));
    auto rest = drain(outbox, 2);
    EXPECT_EQ(rest.next, outbox.end());
    EXPECT_EQ(rest.output["quiet"], "after");
}

namespace {

size_t resident_bytes()
{
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

}

TEST(Outbox, WhatTheReaderTookGoesBackOnceItHasTakenEverything)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator keeps freed memory its own way";
#endif
    // Just under a frame of small chunks: a reader takes them in one frame, and its last ask,
    // which finds nothing new, lets all but the taken output kept go, about 3 MiB. They lie
    // below the kept chunks in the heap, where freeing alone gives nothing back, and they are
    // less than a release step, so only the pause can hand them back.
    Outbox outbox;
    std::string piece(32768, 'x');
    uint64_t const count = Outbox::FRAME_LIMIT / piece.size() - 1;
    uint64_t const let_go = count * piece.size() - Outbox::TAKEN_LIMIT;
    ASSERT_LT(let_go, Outbox::RELEASE_STEP);
    ASSERT_GT(let_go, 5u << 19);
    for (uint64_t i = 0; i < count; ++i)
        outbox.push(i % 2 ? "a" : "b", piece);
    uint64_t next = 0;
    while (next < count)
        next = frame_of(outbox, next).next;
    ASSERT_EQ(next, count);
    EXPECT_EQ(outbox.total_bytes(), count * piece.size());

    size_t before = resident_bytes();
    EXPECT_FALSE(outbox.frame_from(next).has_value());
    size_t after = resident_bytes();
    EXPECT_EQ(outbox.total_bytes(), Outbox::TAKEN_LIMIT);
    EXPECT_GE(before, after + (2u << 20)) << "resident before " << before << ", after " << after;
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

TEST(Outbox, ReaderChosenLimit)
{
    // A reader may ask for smaller frames; never larger than 4 MiB, and the first chunk always
    // goes. Each chunk here is 100 KiB (different consoles, so none merge).
    struct Case { char const* name; size_t limit; size_t chunks; };
    Case const cases[] = {
        { "two chunks fit in 256 KiB", 256u << 10, 2 },
        { "one chunk larger than the limit still goes", 1000, 1 },
        { "a limit above 4 MiB is 4 MiB", 64u << 20, 40 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Outbox outbox;
        for (int i = 0; i < 60; ++i)
            outbox.push(i % 2 ? "a" : "b", std::string(100u << 10, 'x'));
        auto bytes = outbox.frame_from(0, c.limit);
        ASSERT_TRUE(bytes);
        auto frame = decode_frame(*bytes);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->chunks.size(), c.chunks);
        EXPECT_EQ(frame->next, c.chunks);
    }
    // The long poll passes the limit on.
    auto outbox = std::make_shared<Outbox>();
    outbox->push("a", std::string(100u << 10, 'x'));
    outbox->push("b", std::string(100u << 10, 'x'));
    std::promise<std::string> answered;
    console_next_poll(outbox, 0, 0, [&](std::string frame) { answered.set_value(std::move(frame)); }, 1000);
    auto frame = decode_frame(answered.get_future().get());
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->next, 1u);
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

namespace {

// A reader like the page: long polls one after another from its position, until told to stop,
// holding `held` while `holding`.
struct PollingReader {
    std::shared_ptr<Outbox> outbox;
    std::vector<std::string> held;
    std::atomic<bool> holding { true };
    std::atomic<bool> stop { false };
    std::atomic<uint64_t> at { 0 };
    std::map<std::string, std::string> output;
    std::atomic<uint64_t> held_bytes { 0 }; // output of the held consoles received
    uint64_t most_bytes_held { 0 };
    std::thread thread;

    explicit PollingReader(std::shared_ptr<Outbox> box, std::vector<std::string> hold = {})
        : outbox(std::move(box))
        , held(std::move(hold))
    {
        std::promise<void> asked;
        thread = std::thread([this, &asked] {
            // The first ask already holds: a held console is never let run before the reader's loop.
            auto start = decode_frame(poll(outbox, std::nullopt, 0, held).get());
            at = start ? start->next : 0;
            asked.set_value();
            while (!stop) {
                most_bytes_held = std::max(most_bytes_held, outbox->total_bytes());
                auto frame = decode_frame(poll(outbox, at, 50, holding ? held : std::vector<std::string> {}).get());
                if (!frame)
                    break;
                for (auto const& chunk : frame->chunks) {
                    output[chunk.id] += chunk.output;
                    if (std::find(held.begin(), held.end(), chunk.id) != held.end())
                        held_bytes += chunk.output.size();
                }
                at = frame->next;
            }
        });
        asked.get_future().wait();
    }
    void finish()
    {
        stop = true;
        thread.join();
    }
};

}

TEST(OutboxShare, AFloodWaitsForTheReaderAndLosesNothing)
{
    // While a reader polls, flooding consoles wait at their share instead of losing output,
    // past both of the queue's limits (bytes, and chunks through tiny pushes of two floods
    // that never merge): the queue never holds much more than the shares, and every console's
    // output comes out whole and in order, with no skip notice. Three quiet consoles write
    // lines in between, from threads of their own, as consoles do.
    struct Case { char const* name; int floods; size_t piece; size_t total; };
    Case const cases[] = {
        { "bytes: 16 KiB pushes, 48 MiB in all", 1, 16384, 48u << 20 },
        { "chunks: two floods of tiny pushes taking turns", 2, 3, 600000 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto outbox = std::make_shared<Outbox>();
        PollingReader reader(outbox);
        std::map<std::string, std::string> wrote;
        std::vector<std::thread> writers;
        std::atomic<bool> floods_done { false };
        std::atomic<int> floods_left { c.floods };
        for (int f = 0; f < c.floods; ++f) {
            auto id = "flood" + std::to_string(f);
            std::string text;
            for (size_t n = 0; text.size() < c.total; ++n)
                text += std::to_string(n) + ",";
            wrote[id] = text;
            writers.emplace_back([outbox, id, text, piece = c.piece, &floods_left, &floods_done] {
                for (size_t at = 0; at < text.size(); at += piece)
                    outbox->push(id, std::string_view(text).substr(at, piece));
                if (--floods_left == 0)
                    floods_done = true;
            });
        }
        for (auto const* id : { "q1", "q2", "q3" }) {
            std::string text;
            for (int n = 0; n < 200; ++n)
                text += quiet_line(id, n);
            wrote[id] = text;
            writers.emplace_back([outbox, id = std::string(id), &floods_done] {
                for (int n = 0; n < 200; ++n) {
                    outbox->push(id, quiet_line(id, n));
                    if (!floods_done)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
        }
        for (auto& w : writers)
            w.join();
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (reader.at < outbox->end() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        reader.finish();
        for (auto const& [id, text] : wrote) {
            SCOPED_TRACE(id);
            EXPECT_EQ(reader.output[id].size(), text.size());
            EXPECT_TRUE(reader.output[id] == text) << "the output differs";
        }
        auto consoles = static_cast<uint64_t>(c.floods) + 3;
        EXPECT_LE(reader.most_bytes_held, consoles * (Outbox::SHARE_BYTES + Outbox::MERGE_LIMIT) + Outbox::TAKEN_LIMIT);
    }
}

TEST(OutboxShare, AReaderThatStopsAskingNoLongerHoldsTheFlood)
{
    // The reader asks once and goes away: the flood waits at its share only until the reader
    // has been gone a while, then goes on, and the queue lets the flood's oldest output go
    // instead, with the notice in its place.
    auto outbox = std::make_shared<Outbox>(std::chrono::milliseconds(300));
    ASSERT_TRUE(decode_frame(poll(outbox, std::nullopt, 0).get()));
    outbox->push("quiet", "still here");
    auto started = std::chrono::steady_clock::now();
    auto flood = std::async(std::launch::async, [outbox] {
        std::string const piece(16384, 'f');
        for (size_t pushed = 0; pushed < (40u << 20); pushed += piece.size())
            outbox->push("flood", piece);
    });
    ASSERT_EQ(flood.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(290));
    EXPECT_LE(outbox->total_bytes(), Outbox::TOTAL_LIMIT);
    auto got = drain(*outbox, 0);
    EXPECT_EQ(got.output["quiet"], "still here");
    EXPECT_NE(got.output["flood"].find(Outbox::SKIP_NOTICE), std::string::npos);
}

namespace {

// Numbered lines, so that a gap or a repeat shows.
std::string numbered(size_t bytes)
{
    std::string text;
    for (size_t n = 0; text.size() < bytes; ++n)
        text += std::to_string(n) + "\n";
    return text;
}

// What a reader got of `wrote`: pieces of it in order, the first from its start and the last to
// its end, with the notice between two pieces exactly where output is missing (and, with
// `lines`, a piece after a notice starting a line). Answers how many notices there were.
int expect_marked_gaps(std::string const& got, std::string const& wrote, bool lines)
{
    int notices = 0;
    size_t from = 0;
    size_t at = 0; // where the next piece is in `wrote`
    for (;;) {
        auto notice = got.find(Outbox::SKIP_NOTICE, from);
        auto piece = std::string_view(got).substr(from, notice == std::string::npos ? std::string::npos : notice - from);
        if (notices == 0) {
            EXPECT_EQ(wrote.compare(0, piece.size(), piece), 0) << "the output before the first notice is not the start";
        } else {
            // A searcher that skips ahead: string::find compares the whole piece (tens of MiB)
            // at every candidate place, which a sanitizer's checked memcmp makes hours long.
            auto hit = std::search(wrote.begin() + static_cast<std::ptrdiff_t>(at), wrote.end(),
                std::boyer_moore_horspool_searcher(piece.begin(), piece.end()));
            EXPECT_NE(hit, wrote.end()) << "a piece after a notice is not in what was written, in order";
            if (hit == wrote.end())
                return notices;
            auto found = static_cast<size_t>(hit - wrote.begin());
            EXPECT_GT(found, at) << "a notice where nothing is missing";
            if (lines) {
                EXPECT_TRUE(found == 0 || wrote[found - 1] == '\n') << "a piece after a notice starts inside a line";
            }
            at = found;
        }
        at += piece.size();
        if (notice == std::string::npos)
            break;
        ++notices;
        from = notice + Outbox::SKIP_NOTICE.size();
    }
    EXPECT_EQ(at, wrote.size()) << "the newest output did not arrive";
    return notices;
}

}

TEST(OutboxShare, AHeldConsoleIsNeverSlowedAndItsStoreKeepsItsNewest)
{
    // The reader holds one console (one the window does not draw): it writes 10 MiB at once
    // (160 s at its pace), and only its pace reaches the queue meanwhile. The rest waits in its
    // store, which lets its oldest part go, with the notice. Once the reader lets it go, the
    // newest part of its store follows at once; a quiet console loses nothing.
    Outbox::Pace const pace { 65536, 65536, 262144, 32768 };
    auto outbox = std::make_shared<Outbox>(Outbox::READER_GONE, pace);
    PollingReader reader(outbox, { "hidden" });
    std::string const wrote = numbered(10u << 20);
    auto started = std::chrono::steady_clock::now();
    auto hidden = std::async(std::launch::async, [&] {
        for (size_t at = 0; at < wrote.size(); at += 16384)
            outbox->push("hidden", std::string_view(wrote).substr(at, 16384));
    });
    std::string quiet;
    for (int n = 0; n < 300; ++n) {
        auto line = std::string(16000, 'q') + std::to_string(n) + "\n";
        quiet += line;
        outbox->push("quiet", line);
    }
    ASSERT_EQ(hidden.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the held console was slowed";
    EXPECT_LE(outbox->held_store_bytes(), pace.backlog);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_LE(reader.held_bytes.load(), pace.burst + static_cast<uint64_t>(pace.rate * seconds) + Outbox::MERGE_LIMIT);
    EXPECT_GT(outbox->held_store_bytes(), 0u);

    reader.holding = false;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((outbox->held_store_bytes() > 0 || reader.at < outbox->end()) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    reader.finish();
    EXPECT_EQ(outbox->held_store_bytes(), 0u);
    EXPECT_TRUE(reader.output["quiet"] == quiet) << "the quiet console's output differs";
    auto const& got = reader.output["hidden"];
    EXPECT_LT(got.size(), wrote.size() / 4);
    EXPECT_GE(expect_marked_gaps(got, wrote, true), 1);
}

TEST(OutboxShare, AHeldConsoleThatWritesAtItsPaceLosesNothing)
{
    // Within its burst, and then no faster than its pace, a held console's output all comes
    // through, and also what waited in its store when the reader lets it go.
    Outbox::Pace const pace { 1u << 20, 65536, 262144, 32768 };
    auto outbox = std::make_shared<Outbox>(Outbox::READER_GONE, pace);
    PollingReader reader(outbox, { "hidden" });
    std::string const wrote = numbered(1u << 20);
    for (size_t at = 0; at < wrote.size(); at += 16384) {
        outbox->push("hidden", std::string_view(wrote).substr(at, 16384));
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // 800 KiB/s
    }
    reader.holding = false;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((outbox->held_store_bytes() > 0 || reader.at < outbox->end()) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    reader.finish();
    EXPECT_TRUE(reader.output["hidden"] == wrote) << "the held console's output differs";
}

TEST(OutboxShare, AHeldConsoleThatEndsHandsOnItsStoreBeforeItsEnd)
{
    // A held console writes past its pace and ends: its end position lies after all it wrote,
    // so that the reader shows its end only after its last output.
    Outbox::Pace const pace { 65536, 65536, 1u << 20, 32768 };
    Outbox outbox(Outbox::READER_GONE, pace);
    outbox.reader_asked({ "hidden" });
    std::string const wrote = numbered(512u << 10);
    for (size_t at = 0; at < wrote.size(); at += 4096)
        outbox.push("hidden", std::string_view(wrote).substr(at, 4096));
    EXPECT_GT(outbox.held_store_bytes(), 0u);
    auto end = outbox.end_of("hidden");
    EXPECT_EQ(outbox.held_store_bytes(), 0u);
    auto got = drain(outbox, 0);
    EXPECT_EQ(got.next, end);
    EXPECT_TRUE(got.output["hidden"] == wrote) << "the output differs";
}

TEST(OutboxShare, AConsoleLetGoOfPastItsStoreShowsItsNewestAfterOneNotice)
{
    // A held console wrote far past its store. When the reader lets it go, what of it still
    // waits in the queue, not yet in any frame, is older than the gap its store left: it goes
    // too, so the reader gets one notice and then the newest part, and a quiet console's line
    // stays. Output already in a frame stays where it is.
    Outbox::Pace const pace { 65536, 65536, 262144, 32768 };
    Outbox outbox(Outbox::READER_GONE, pace);
    outbox.reader_asked({ "hidden" });
    outbox.push("hidden", "before\n");
    auto sent = drain(outbox, 0);
    EXPECT_EQ(sent.output["hidden"], "before\n");
    std::string const wrote = numbered(1u << 20);
    for (size_t at = 0; at < wrote.size(); at += 4096)
        outbox.push("hidden", std::string_view(wrote).substr(at, 4096));
    outbox.push("quiet", "quiet line\n");
    ASSERT_GT(outbox.total_bytes(), 32768u) << "the burst waits in the queue";
    outbox.reader_asked({});
    auto got = drain(outbox, sent.next);
    EXPECT_EQ(got.output["quiet"], "quiet line\n");
    auto const& hidden = got.output["hidden"];
    ASSERT_TRUE(hidden.starts_with(Outbox::SKIP_NOTICE)) << hidden.substr(0, 64);
    EXPECT_LE(hidden.size(), Outbox::SKIP_NOTICE.size() + pace.shown);
    EXPECT_EQ(expect_marked_gaps(hidden, wrote, true), 1);
}

TEST(OutboxShare, AHeldConsoleGoesOnOnceTheReaderStopsAsking)
{
    // The reader asks once, holding a console, and goes away: the console is not held back,
    // and what it wrote is bounded by its store and its pace.
    Outbox::Pace const pace { 65536, 65536, 262144, 32768 };
    auto outbox = std::make_shared<Outbox>(std::chrono::milliseconds(300), pace);
    ASSERT_TRUE(decode_frame(poll(outbox, std::nullopt, 0, { "hidden" }).get()));
    auto started = std::chrono::steady_clock::now();
    auto hidden = std::async(std::launch::async, [outbox] {
        std::string const piece(16384, 'h');
        for (size_t pushed = 0; pushed < (4u << 20); pushed += piece.size())
            outbox->push("hidden", piece);
    });
    ASSERT_EQ(hidden.wait_for(std::chrono::seconds(30)), std::future_status::ready); // 64 s at the pace
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_LE(outbox->held_store_bytes(), pace.backlog);
    EXPECT_LE(outbox->total_bytes(), pace.burst + static_cast<uint64_t>(pace.rate * seconds) + Outbox::MERGE_LIMIT);
}

TEST(Outbox, TheNoticeNeverLandsInAFrameAlreadyAnswered)
{
    // A reader asks for the next frame while it still writes the last one (as the page does),
    // then stops reading; a flood goes past the limit. Output in the frame already answered is
    // the reader's: the notice goes after it, where output is let go, so the reader sees it.
    Outbox outbox;
    std::string const wrote = numbered(48u << 20);
    size_t at = 0;
    auto push = [&](size_t bytes) {
        for (size_t end = std::min(wrote.size(), at + bytes); at < end; at += Outbox::MERGE_LIMIT)
            outbox.push("flood", std::string_view(wrote).substr(at, std::min<size_t>(Outbox::MERGE_LIMIT, end - at)));
    };
    push(8u << 20);
    auto first = outbox.frame_from(0, 1u << 20);
    ASSERT_TRUE(first);
    auto ahead = decode_frame(*first);
    ASSERT_TRUE(ahead);
    std::string got;
    for (auto const& chunk : ahead->chunks)
        got += chunk.output;
    push(wrote.size());
    auto rest = drain(outbox, ahead->next);
    got += rest.output["flood"];
    EXPECT_GE(expect_marked_gaps(got, wrote, false), 1);
}

TEST(OutboxPoll, OutputOfHeldConsolesAloneIsGatheredAWhile)
{
    // A poll that finds only a held console's output waits a while from its start for more,
    // so that a hidden flood costs a few frames a second; a poll that may not wait answers it
    // at once.
    auto outbox = std::make_shared<Outbox>();
    auto start = decode_frame(poll(outbox, std::nullopt, 0, { "hidden" }).get());
    ASSERT_TRUE(start);
    auto asked = std::chrono::steady_clock::now();
    auto waiting = poll(outbox, start->next, 10000, { "hidden" });
    outbox->push("hidden", "one");
    outbox->push("hidden", "two");
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_GE(std::chrono::steady_clock::now() - asked, Outbox::HELD_GATHER);
    auto frame = decode_frame(waiting.get());
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->chunks.size(), 1u);
    EXPECT_EQ(frame->chunks[0].output, "onetwo");

    outbox->push("hidden", "three");
    auto now = decode_frame(poll(outbox, frame->next, 0, { "hidden" }).get());
    ASSERT_TRUE(now);
    ASSERT_EQ(now->chunks.size(), 1u);
    EXPECT_EQ(now->chunks[0].output, "three");
}

TEST(OutboxPoll, AConsoleLetGoOfEndsTheGatheringOfItsOutput)
{
    // The page shows a hidden console: the poll gathering that console's output answers
    // then, not once its gathering time is over (which, for this outbox, is a minute).
    Outbox::Pace pace;
    pace.gather = std::chrono::minutes(1);
    auto outbox = std::make_shared<Outbox>(Outbox::READER_GONE, pace);
    auto start = decode_frame(poll(outbox, std::nullopt, 0, { "hidden", "other" }).get());
    ASSERT_TRUE(start);
    auto waiting = poll(outbox, start->next, 120000, { "hidden", "other" });
    outbox->push("hidden", "last line");
    // Asked again still holding both: nothing changes for the waiting poll.
    outbox->reader_asked({ "hidden", "other" });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    outbox->reader_asked({ "other" });
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto frame = decode_frame(waiting.get());
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->chunks.size(), 1u);
    EXPECT_EQ(frame->chunks[0].output, "last line");
}
