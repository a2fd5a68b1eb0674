#include "engine/tokenizer/vocab.h"

namespace vemrix::tokenizer {

void PairMap::reserve(size_t n) {
    size_t cap = 16;
    while (cap < n * 2) cap <<= 1;
    if (cap <= slots_.size()) return;
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(cap, Slot{});
    mask_ = cap - 1;
    size_ = 0;
    for (const auto& s : old)
        if (s.used) set(s.key, s.v[0], s.v[1]);
}

void PairMap::grow() { reserve(slots_.empty() ? 8 : slots_.size()); }

void PairMap::set(uint64_t key, uint32_t a, uint32_t b) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    size_t i = mix(key) & mask_;
    for (;;) {
        Slot& s = slots_[i];
        if (!s.used) {
            s.used = true;
            s.key = key;
            s.v[0] = a;
            s.v[1] = b;
            ++size_;
            return;
        }
        if (s.key == key) {
            s.v[0] = a;
            s.v[1] = b;
            return;
        }
        i = (i + 1) & mask_;
    }
}

}  // namespace vemrix::tokenizer
