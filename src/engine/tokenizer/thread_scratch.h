// Scratch vectors kept per thread for reuse from one text to the next: a
// lease hands one out empty and, when it ends, frees it if it grew past a
// bound, so that one huge text leaves no memory behind on the thread.
#pragma once

#include <cstddef>
#include <vector>

namespace vemrix::tokenizer {

template <typename T, size_t MaxBytes = (size_t{1} << 20)>
class ScratchLease {
  public:
    explicit ScratchLease(std::vector<T>& v) : v_(v) { v_.clear(); }
    ~ScratchLease() {
        if (v_.capacity() * sizeof(T) > MaxBytes) std::vector<T>().swap(v_);
    }
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;

    std::vector<T>& operator*() { return v_; }

  private:
    std::vector<T>& v_;
};

}  // namespace vemrix::tokenizer
