// The token channel of one generation and the optional cancel flag a caller
// may hand to it.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "engine/generation/bounded_channel.h"
#include "engine/config/generation_config.h"

namespace vemrix {

// At most this many items of a stream wait unread; the generation waits at
// its next send until the consumer takes one.
inline constexpr size_t kTokenChannelCapacity = 32;

using TokenSender = ChannelSender<TokenStreamItem>;
using TokenReceiver = ChannelReceiver<TokenStreamItem>;

// Read by the generation at each prompt token and each step; a set flag ends
// the run with success.
using CancelFlag = std::shared_ptr<const std::atomic<bool>>;

inline std::pair<TokenSender, TokenReceiver> make_token_channel() {
    return make_bounded_channel<TokenStreamItem>(kTokenChannelCapacity);
}

}  // namespace vemrix
