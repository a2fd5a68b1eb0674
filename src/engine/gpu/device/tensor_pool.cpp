/*
 * Pools GPU buffers by size class and serialises access to a shared pool with a ticket lock.
 * GpuTensorPool::get marks a buffer's id as in use and stamps its entry with the current frame;
 * end_frame frees the ids and drops entries that stayed idle, so both work on the same id set and
 * lists. The pool takes no lock of its own: with SharedInferencePool, callers reach it through a
 * Guard that holds the permit until destroyed.
 */
#include "engine/gpu/device/tensor_pool.h"

#include <algorithm>
#include <iterator>

namespace vemrix {

size_t GpuTensorPool::size_class(size_t n, size_t max_elements) {
    // This return also keeps zero away from __builtin_clzll, which is undefined for it, and makes
    // step at least 16.
    if (n <= 64) return 64;  // the context keeps bindings of at least 256 bytes
    size_t top = size_t{1} << (63 - __builtin_clzll(static_cast<unsigned long long>(n)));
    const size_t step = top / 4;
    // For n = 100, top is 64 and step 16, which gives 112; an exact 128 stays 128.
    const size_t c = (n + step - 1) / step * step;
    return c > max_elements && n <= max_elements ? n : c;
}

GpuTensor GpuTensorPool::get(std::vector<size_t> shape) {
    const size_t n = shape_element_count(shape);
    std::shared_ptr<WgpuContext> ctx = context_.lock();
    if (!ctx) invariant_stop("GpuTensorPool used after its context was released");
    const size_t cls = size_class(n, ctx->storage_binding_limit() / 4);
    std::vector<Entry>& list = by_class_[cls];
    for (Entry& e : list) {
        if (in_use_.count(e.id) != 0) continue;
        in_use_.insert(e.id);
        e.last_frame = frame_;
        // Same buffer and id, the requested shape.
        return GpuTensor::pooled(e.buffer, std::move(shape), e.id, ctx);
    }
    GpuTensor t = GpuTensor::uninitialized(ctx, {cls}, DType::F32, "GpuTensorPool");
    const uint64_t bytes = t.buffer_size();
    list.push_back(Entry{t.buffer_ref(), t.id(), t.allocation(), bytes, frame_});
    in_use_.insert(t.id());
    bytes_ += bytes;
    peak_bytes_ = std::max(peak_bytes_, bytes_);
    return GpuTensor::pooled(t.buffer_ref(), std::move(shape), t.id(), ctx);
}

void GpuTensorPool::end_frame(std::span<const uint64_t> keep) {
    // Filtered before the clear, because in_use_ is what tells which of the given ids are really
    // held.
    std::vector<uint64_t> kept;
    for (uint64_t id : keep)
        if (in_use_.count(id) != 0) kept.push_back(id);
    in_use_.clear();
    in_use_.insert(kept.begin(), kept.end());
    ++frame_;
    // Work already submitted keeps its own references to the buffers it uses.
    for (auto it = by_class_.begin(); it != by_class_.end();) {
        auto& list = it->second;
        for (auto e = list.begin(); e != list.end();) {
            if (in_use_.count(e->id) != 0) e->last_frame = frame_;
            // A buffer last taken in frame 5 goes when frame_ reaches 8, after sitting idle
            // through frames 6 and 7.
            if (frame_ - e->last_frame > kKeepFrames) {
                bytes_ -= e->bytes;
                e = list.erase(e);
            } else {
                ++e;
            }
        }
        it = list.empty() ? by_class_.erase(it) : std::next(it);
    }
}

size_t GpuTensorPool::buffer_count() const {
    size_t n = 0;
    for (const auto& [count, list] : by_class_) n += list.size();
    return n;
}

void FifoMutex::lock() {
    std::unique_lock<std::mutex> g(mu_);
    const uint64_t ticket = next_ticket_++;
    cv_.wait(g, [&] { return serving_ == ticket; });
}

bool FifoMutex::try_lock() {
    std::lock_guard<std::mutex> g(mu_);
    // Equal counters mean no holder and no waiter, so a try can't overtake the queue.
    if (serving_ != next_ticket_) return false;
    ++next_ticket_;
    return true;
}

void FifoMutex::unlock() {
    {
        std::lock_guard<std::mutex> g(mu_);
        ++serving_;
    }
    // Waiters check for their own ticket, so waking a single one could pick the wrong thread and
    // leave the next in line asleep.
    cv_.notify_all();
}

SharedInferencePool::Guard SharedInferencePool::lock() {
    mutex_.lock();
    return Guard(shared_from_this());
}

std::optional<SharedInferencePool::Guard> SharedInferencePool::try_lock() {
    if (!mutex_.try_lock()) return std::nullopt;
    return Guard(shared_from_this());
}

}  // namespace vemrix
