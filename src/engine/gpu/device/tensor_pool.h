// GpuTensorPool hands out F32 temporaries by shape for the current frame and
// reuses their buffers from one frame to the next; SharedInferencePool puts
// one pool behind a first-come-first-served lock with a single permit, so
// the GPU work of a context runs frame by frame.
//
// The pool refers to its context weakly and keeps bare buffers, so the
// context (which owns the pool) is freed with its last outside handle.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/gpu/device/tensor.h"

namespace vemrix {

class GpuTensorPool {
  public:
    // Frames a buffer stays pooled without being handed out before it is
    // released.
    static constexpr uint64_t kKeepFrames = 2;

    explicit GpuTensorPool(std::weak_ptr<WgpuContext> context) : context_(std::move(context)) {}

    // An F32 tensor of this shape whose buffer no earlier `get` of the
    // current frame returned: the first free buffer of the shape's size class
    // (viewed in the requested shape), else a new one labelled
    // "GpuTensorPool" of the class's size.
    GpuTensor get(std::vector<size_t> shape);
    // Ends the current frame (its finish, or its release unsubmitted): every
    // buffer handed out becomes free again, but those of the ids in `keep`
    // (the tensors a long call carries from one part to the next), and
    // buffers no frame took in the last kKeepFrames frames are released.
    void end_frame(std::span<const uint64_t> keep = {});

    // Element capacity of the buffer that serves `elements`: the count
    // rounded up to a quarter of its power of two (at least 64), so requests
    // of nearby sizes share buffers, never above the binding limit
    // `max_elements` when the count itself fits.
    static size_t size_class(size_t elements, size_t max_elements);

    size_t in_use_count() const { return in_use_.size(); }
    size_t buffer_count() const;
    // Bytes of the buffers the pool holds now, and the most it held since
    // creation or the last reset_peak.
    uint64_t pooled_bytes() const { return bytes_; }
    uint64_t peak_pooled_bytes() const { return peak_bytes_; }
    void reset_peak() { peak_bytes_ = bytes_; }

  private:
    struct Entry {
        wgpu::BufferRef buffer;
        uint64_t id;
        std::shared_ptr<const void> allocation;
        uint64_t bytes;
        uint64_t last_frame;  // the frame that last took it
    };
    std::weak_ptr<WgpuContext> context_;
    std::unordered_set<uint64_t> in_use_;
    std::unordered_map<size_t, std::vector<Entry>> by_class_;
    uint64_t frame_ = 0;
    uint64_t bytes_ = 0;
    uint64_t peak_bytes_ = 0;
};

// A mutex whose waiters are served in request order.
class FifoMutex {
  public:
    void lock();
    bool try_lock();
    void unlock();

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    uint64_t next_ticket_ = 0;
    uint64_t serving_ = 0;
};

class SharedInferencePool : public std::enable_shared_from_this<SharedInferencePool> {
  public:
    explicit SharedInferencePool(std::weak_ptr<WgpuContext> context) : pool_(std::move(context)) {}

    // The held permit; releasing it lets the next waiter in.
    class Guard {
      public:
        Guard(Guard&& o) noexcept : owner_(std::move(o.owner_)) {}
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        ~Guard() {
            if (owner_) owner_->mutex_.unlock();
        }
        GpuTensorPool& pool() { return owner_->pool_; }

      private:
        friend class SharedInferencePool;
        explicit Guard(std::shared_ptr<SharedInferencePool> owner) : owner_(std::move(owner)) {}
        std::shared_ptr<SharedInferencePool> owner_;
    };

    // Waits for the single permit.
    Guard lock();
    std::optional<Guard> try_lock();

  private:
    FifoMutex mutex_;
    GpuTensorPool pool_;
};

}  // namespace vemrix
