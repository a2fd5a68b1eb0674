// A bounded multi-producer, single-consumer channel between threads.
//
// `make_bounded_channel<T>(capacity)` gives one sending end and the receiving
// end. Sending ends are copied to give more producers. `send` waits while
// `capacity` items are unread and fails (dropping the item) once the
// receiving end is gone; `recv` waits for the next item and reports the end
// of the stream (nullopt) once every sending end is gone and the buffered
// items are taken. Dropping the receiving end discards what it buffered and
// wakes every waiting sender. A ChannelSendBreaker, taken from a sending end,
// can also make every current and later send fail (waking the senders that
// wait for room) while the receiving end keeps what is buffered: the process
// uses it at exit so that no sender stays blocked on a reader that is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "engine/base/error.h"

namespace vemrix {

namespace channel_detail {

template <typename T>
struct ChannelState {
    explicit ChannelState(size_t cap) : capacity(cap) {}

    std::mutex mu;
    std::condition_variable not_full;   // senders wait here
    std::condition_variable not_empty;  // the receiver waits here
    std::deque<T> items;
    size_t capacity;
    size_t senders = 1;
    bool receiver_alive = true;
    bool sends_refused = false;
};

}  // namespace channel_detail

// Refuses the sends of one channel on request; holds the channel only weakly.
template <typename T>
class ChannelSendBreaker {
  public:
    ChannelSendBreaker() = default;
    explicit ChannelSendBreaker(std::weak_ptr<channel_detail::ChannelState<T>> state)
        : state_(std::move(state)) {}

    // From now on every send fails (dropping its item), also one that waits
    // for room now; buffered items stay readable and the end of the stream
    // still comes when the last sending end goes.
    void refuse_sends() const {
        const auto state = state_.lock();
        if (!state) return;
        {
            std::lock_guard lock(state->mu);
            state->sends_refused = true;
        }
        state->not_full.notify_all();
    }

  private:
    std::weak_ptr<channel_detail::ChannelState<T>> state_;
};

template <typename T>
class ChannelSender {
  public:
    ChannelSender() = default;
    explicit ChannelSender(std::shared_ptr<channel_detail::ChannelState<T>> state)
        : state_(std::move(state)) {}
    ChannelSender(const ChannelSender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mu);
            ++state_->senders;
        }
    }
    ChannelSender(ChannelSender&& other) noexcept : state_(std::move(other.state_)) {}
    ChannelSender& operator=(ChannelSender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~ChannelSender() { reset(); }

    // Waits for room, then queues the item. False (the item is dropped) when
    // the receiving end is gone or sends are refused, also while waiting; on
    // an empty sender.
    bool send(T item) {
        if (!state_) return false;
        std::unique_lock lock(state_->mu);
        state_->not_full.wait(lock, [&] {
            return !state_->receiver_alive || state_->sends_refused ||
                   state_->items.size() < state_->capacity;
        });
        if (!state_->receiver_alive || state_->sends_refused) return false;
        state_->items.push_back(std::move(item));
        lock.unlock();
        state_->not_empty.notify_one();
        return true;
    }

    // A breaker for this channel's sends (empty on an empty sender).
    ChannelSendBreaker<T> send_breaker() const { return ChannelSendBreaker<T>(state_); }

    // Whether the receiving end is still there.
    bool receiver_alive() const {
        if (!state_) return false;
        std::lock_guard lock(state_->mu);
        return state_->receiver_alive;
    }

    // Gives up this sending end (the channel ends when the last one goes).
    void reset() {
        if (!state_) return;
        bool last = false;
        {
            std::lock_guard lock(state_->mu);
            last = --state_->senders == 0;
        }
        if (last) state_->not_empty.notify_all();
        state_.reset();
    }

  private:
    std::shared_ptr<channel_detail::ChannelState<T>> state_;
};

template <typename T>
class ChannelReceiver {
  public:
    ChannelReceiver() = default;
    explicit ChannelReceiver(std::shared_ptr<channel_detail::ChannelState<T>> state)
        : state_(std::move(state)) {}
    ChannelReceiver(ChannelReceiver&& other) noexcept : state_(std::move(other.state_)) {}
    ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ChannelReceiver(const ChannelReceiver&) = delete;
    ChannelReceiver& operator=(const ChannelReceiver&) = delete;
    ~ChannelReceiver() { close(); }

    // The next item, waiting for it; nullopt at the end of the stream.
    std::optional<T> recv() {
        if (!state_) return std::nullopt;
        std::unique_lock lock(state_->mu);
        state_->not_empty.wait(lock,
                               [&] { return !state_->items.empty() || state_->senders == 0; });
        return take(lock);
    }

    // The next item when one arrives within `timeout`. `ended` (optional)
    // tells a timeout (false) from the end of the stream (true).
    template <typename Rep, typename Period>
    std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout, bool* ended = nullptr) {
        if (ended) *ended = !state_;
        if (!state_) return std::nullopt;
        std::unique_lock lock(state_->mu);
        state_->not_empty.wait_for(lock, timeout,
                                   [&] { return !state_->items.empty() || state_->senders == 0; });
        if (ended) *ended = state_->items.empty() && state_->senders == 0;
        return take(lock);
    }

    // Items buffered now.
    size_t size() const {
        if (!state_) return 0;
        std::lock_guard lock(state_->mu);
        return state_->items.size();
    }

    // Whether every sending end is gone (items may still be buffered).
    bool senders_gone() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mu);
        return state_->senders == 0;
    }

    // Gives up the receiving end: buffered items are discarded and every
    // current and later send fails.
    void close() {
        if (!state_) return;
        std::deque<T> discarded;
        {
            std::lock_guard lock(state_->mu);
            state_->receiver_alive = false;
            discarded.swap(state_->items);
        }
        state_->not_full.notify_all();
        state_.reset();
    }

  private:
    std::optional<T> take(std::unique_lock<std::mutex>& lock) {
        if (state_->items.empty()) return std::nullopt;
        std::optional<T> item(std::move(state_->items.front()));
        state_->items.pop_front();
        lock.unlock();
        state_->not_full.notify_one();
        return item;
    }

    std::shared_ptr<channel_detail::ChannelState<T>> state_;
};

// A new channel holding at most `capacity` unread items (capacity >= 1).
template <typename T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_bounded_channel(size_t capacity) {
    VEMRIX_CHECK(capacity > 0, "bounded channel needs a capacity of at least 1");
    auto state = std::make_shared<channel_detail::ChannelState<T>>(capacity);
    return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

}  // namespace vemrix
