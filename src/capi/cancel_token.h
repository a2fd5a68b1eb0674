// The cancel token a host creates and hands to running calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "vemrix.h"

struct VemrixCancelToken {
    // 0 clear, 1 cancelled; the token holds the only reference.
    std::shared_ptr<std::atomic<uint8_t>> flag = std::make_shared<std::atomic<uint8_t>>(0);
};

namespace vemrix::capi {

// A running call's check point: true when the host has cancelled through `token`.
inline bool cancel_requested(const VemrixCancelToken* token) noexcept {
    return token != nullptr && token->flag->load(std::memory_order_acquire) != 0;
}

}  // namespace vemrix::capi
