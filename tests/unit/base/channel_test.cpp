/*
 * Checks how a channel ends from either side: the receiver hands out what is queued before it
 * reports the end, and sends return false once the receiver is gone or has closed itself.
 */
#include "base/channel.h"

#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>

TEST(Channel, EndsWhenTheLastSenderGoesAfterTheQueue)
{
    auto [sender, receiver] = make_channel<std::string>();
    // Held in an optional so that reset() can destroy this sender at a chosen moment.
    std::optional<ChannelSender<std::string>> copy(sender);
    EXPECT_TRUE(sender.send("a"));
    EXPECT_TRUE(copy->send("b"));
    {
        // The moved-to sender dies at the closing brace, which leaves the copy as the last one.
        auto gone = std::move(sender);
    }
    EXPECT_FALSE(receiver.senders_gone());
    // Whether the reset comes before or after the first two reads, they must still give "a" and
    // "b".
    std::thread later([&] { copy.reset(); });
    EXPECT_EQ(receiver.recv(), "a");
    EXPECT_EQ(receiver.recv(), "b");
    // Blocks until the last copy is gone, then sees the end.
    EXPECT_EQ(receiver.recv(), std::nullopt);
    later.join();
    EXPECT_TRUE(receiver.senders_gone());
}

TEST(Channel, SendFailsOnceTheReceiverIsGoneAndQueuedValuesAreDropped)
{
    auto [sender, receiver] = make_channel<std::shared_ptr<int>>();
    auto value = std::make_shared<int>(1);
    // Watches without owning: the value is moved into the queue, so it expires only when the queue
    // lets go.
    std::weak_ptr<int> watch = value;
    EXPECT_TRUE(sender.send(std::move(value)));
    {
        auto gone = std::move(receiver);
    }
    EXPECT_TRUE(watch.expired()) << "what was queued goes with the receiver";
    EXPECT_FALSE(sender.send(std::make_shared<int>(2)));
    EXPECT_FALSE(ChannelSender<int>().send(3)) << "an empty sender sends nothing";
}

TEST(Channel, AnIdleReceiverClosesItselfAndARefusedValueStaysWithItsSender)
{
    auto [sender, receiver] = make_channel<std::unique_ptr<int>>();
    auto value = std::make_unique<int>(1);
    EXPECT_TRUE(sender.try_send(value));
    EXPECT_EQ(value, nullptr) << "a value taken is moved";
    // What was sent before the idle time ran out is answered first.
    auto got = receiver.recv_unless_idle(std::chrono::milliseconds(10));
    ASSERT_TRUE(got);
    EXPECT_EQ(**got, 1);
    // Nothing more: the receiver closes itself, and a later value is refused and kept.
    EXPECT_EQ(receiver.recv_unless_idle(std::chrono::milliseconds(10)), std::nullopt);
    auto kept = std::make_unique<int>(2);
    EXPECT_FALSE(sender.try_send(kept));
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(*kept, 2);
    EXPECT_FALSE(sender.send(std::make_unique<int>(3)));
}
