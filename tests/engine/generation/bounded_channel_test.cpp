/*
 * Tests a bounded queue between threads: order of delivery, blocking when full, and how each end
 * learns that the other is gone. A producer thread usually owns the sender while the test body
 * holds the receiver, so the stream ends when the thread's function is destroyed. Blocking is
 * shown by waiting for an expected count, pausing, and checking that the count has not moved.
 * Receivers are drained or dropped, or sends refused, before join, since a producer stuck in send
 * would never finish.
 */
#include "engine/generation/bounded_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vemrix {
namespace {

using namespace std::chrono_literals;

// Waits (up to a few seconds) until `pred` holds.
template <typename Pred>
bool channel_test_eventually(Pred pred) {
    // About 2000 polls of one millisecond each. The check after the loop catches a condition that
    // came true during the last sleep.
    for (int i = 0; i < 2000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return pred();
}

TEST(BoundedChannel, DeliversInOrderAndEndsWhenEverySenderIsGone) {
    auto channel = make_bounded_channel<int>(4);
    ChannelSender<int> tx = std::move(channel.first);
    ChannelReceiver<int> rx = std::move(channel.second);
    // The sender is moved into the thread's function. A copy left in the test would keep the
    // channel open, and the receiving loop below would wait forever after the last value.
    std::thread producer([tx = std::move(tx)]() mutable {
        ChannelSender<int> second = tx;
        // Two handles feed the same queue in turn from one thread, so the order 0 to 99 is fixed.
        // With room for 4 values, the producer depends on the receiver to make progress.
        for (int i = 0; i < 100; ++i) ASSERT_TRUE((i % 2 ? second : tx).send(i));
    });
    std::vector<int> got;
    while (auto v = rx.recv()) got.push_back(*v);
    producer.join();
    ASSERT_EQ(got.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], i);
    EXPECT_FALSE(rx.recv().has_value());  // stays ended
}

TEST(BoundedChannel, FullChannelHoldsTheProducerAndEachTakeLetsOneThrough) {
    auto channel = make_bounded_channel<int>(32);
    ChannelSender<int> tx = std::move(channel.first);
    ChannelReceiver<int> rx = std::move(channel.second);
    std::atomic<int> sent{0};
    std::thread producer([&, tx = std::move(tx)]() mutable {
        for (int i = 0; i < 40; ++i) {
            if (!tx.send(i)) return;
            sent.fetch_add(1);
        }
    });
    // The counter rises only after send returns, so 32 means a full buffer with value 32 still to
    // be accepted.
    ASSERT_TRUE(channel_test_eventually([&] { return sent.load() == 32; }));
    // Gives a send that wrongly got through time to show up in the counter.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(sent.load(), 32);
    EXPECT_EQ(rx.size(), 32u);
    ASSERT_EQ(rx.recv().value(), 0);
    ASSERT_TRUE(channel_test_eventually([&] { return sent.load() == 33; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(sent.load(), 33);
    EXPECT_EQ(rx.size(), 32u);
    // Lets the remaining 7 sends through and ends when the producer's sender is destroyed. Joining
    // before this would deadlock.
    while (auto v = rx.recv()) {
    }
    producer.join();
    EXPECT_EQ(sent.load(), 40);
}

TEST(BoundedChannel, DroppingTheReceiverFailsWaitingAndLaterSends) {
    auto channel = make_bounded_channel<std::shared_ptr<std::string>>(2);
    ChannelSender<std::shared_ptr<std::string>> tx = std::move(channel.first);
    ChannelReceiver<std::shared_ptr<std::string>> rx = std::move(channel.second);
    auto payload = std::make_shared<std::string>("held");
    std::atomic<bool> failed{false};
    std::thread producer([&, tx = std::move(tx)]() mutable {
        int n = 0;
        while (tx.send(payload)) ++n;
        failed = true;
        EXPECT_EQ(n, 2);
        EXPECT_FALSE(tx.receiver_alive());
        EXPECT_FALSE(tx.send(payload));
    });
    ASSERT_TRUE(channel_test_eventually([&] { return rx.size() == 2; }));
    // Two items fill the buffer, so the third send can fail only once the receiver is gone.
    EXPECT_FALSE(failed.load());
    { auto gone = std::move(rx); }  // the receiving end goes; its items are discarded
    producer.join();
    EXPECT_TRUE(failed.load());
    // The thread captured payload by reference and added no count. A count of 1 therefore shows
    // that both buffered copies and those of the failed sends were released.
    EXPECT_EQ(payload.use_count(), 1);
}

TEST(BoundedChannel, RecvForTellsATimeoutFromTheEnd) {
    auto channel = make_bounded_channel<int>(1);
    ChannelSender<int> tx = std::move(channel.first);
    ChannelReceiver<int> rx = std::move(channel.second);
    // Starts as true, so the false seen after the timeout must have been written by recv_for.
    bool ended = true;
    EXPECT_FALSE(rx.recv_for(5ms, &ended).has_value());
    EXPECT_FALSE(ended);
    ASSERT_TRUE(tx.send(7));
    EXPECT_EQ(rx.recv_for(5ms, &ended).value(), 7);
    // This is the sole sender, so resetting it ends the stream.
    tx.reset();
    EXPECT_TRUE(rx.senders_gone());
    EXPECT_FALSE(rx.recv_for(5ms, &ended).has_value());
    EXPECT_TRUE(ended);
    // A default-constructed sender has no channel, and its send reports failure.
    ChannelSender<int> empty;
    EXPECT_FALSE(empty.send(1));
}

// A breaker wakes a sender that waits for room and fails every later send,
// while the receiving end still reads what was buffered and then the end.
TEST(BoundedChannel, RefusedSendsWakeTheWaitingSenderAndKeepTheBuffer) {
    auto channel = make_bounded_channel<int>(2);
    ChannelSender<int> tx = std::move(channel.first);
    ChannelReceiver<int> rx = std::move(channel.second);
    // Taken before the sender moves into the thread. It does not count as a sender: the receiver
    // sees the end below while the breaker still exists.
    const ChannelSendBreaker<int> breaker = tx.send_breaker();
    std::atomic<int> sent{0};
    std::atomic<bool> done{false};
    std::thread producer([&, tx = std::move(tx)]() mutable {
        while (tx.send(sent.load())) ++sent;
        done = true;
        EXPECT_FALSE(tx.send(9));
    });
    ASSERT_TRUE(channel_test_eventually([&] { return rx.size() == 2; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(done.load());  // waiting for room
    breaker.refuse_sends();
    // done is set only after send has returned false, so this proves that the waiting call was
    // woken.
    ASSERT_TRUE(channel_test_eventually([&] { return done.load(); }));
    producer.join();
    EXPECT_EQ(sent.load(), 2);
    // The refused third value was never buffered, so only 0 and 1 remain.
    EXPECT_EQ(rx.recv().value(), 0);
    EXPECT_EQ(rx.recv().value(), 1);
    EXPECT_FALSE(rx.recv().has_value());  // the sender is gone: the end
    // A breaker outliving its channel does nothing.
    { auto gone = std::move(rx); }
    breaker.refuse_sends();
    ChannelSendBreaker<int>().refuse_sends();
}

}  // namespace
}  // namespace vemrix
