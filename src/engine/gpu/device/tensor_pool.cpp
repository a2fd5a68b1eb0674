#include "engine/gpu/device/tensor_pool.h"

namespace vemrix {

GpuTensor GpuTensorPool::get(std::vector<size_t> shape) {
    const size_t n = shape_element_count(shape);
    std::shared_ptr<WgpuContext> ctx = context_.lock();
    if (!ctx) invariant_stop("GpuTensorPool used after its context was released");
    std::vector<Entry>& list = by_element_count_[n];
    for (const Entry& e : list) {
        if (in_use_.count(e.id) != 0) continue;
        in_use_.insert(e.id);
        // Same buffer and id, the requested shape.
        return GpuTensor::pooled(e.buffer, std::move(shape), e.id, ctx);
    }
    GpuTensor t = GpuTensor::uninitialized(ctx, std::move(shape), DType::F32, "GpuTensorPool");
    list.push_back(Entry{t.buffer_ref(), t.id(), t.allocation()});
    in_use_.insert(t.id());
    return t.mark_pooled();
}

size_t GpuTensorPool::buffer_count() const {
    size_t n = 0;
    for (const auto& [count, list] : by_element_count_) n += list.size();
    return n;
}

void FifoMutex::lock() {
    std::unique_lock<std::mutex> g(mu_);
    const uint64_t ticket = next_ticket_++;
    cv_.wait(g, [&] { return serving_ == ticket; });
}

bool FifoMutex::try_lock() {
    std::lock_guard<std::mutex> g(mu_);
    if (serving_ != next_ticket_) return false;
    ++next_ticket_;
    return true;
}

void FifoMutex::unlock() {
    {
        std::lock_guard<std::mutex> g(mu_);
        ++serving_;
    }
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
