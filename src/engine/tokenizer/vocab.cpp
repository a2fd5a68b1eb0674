/*
 * Fills two open-addressing tables, one from string content to its entry and one from 64-bit keys
 * to pairs of numbers. Both scale a hash to a slot, probe forward with wrap-around and grow before
 * passing three quarters full, so a search always meets an empty slot. Nothing is removed, so the
 * first empty slot proves a key absent.
 */
#include "engine/tokenizer/vocab.h"

namespace vemrix::tokenizer {

namespace {

// Slots for `n` keys at most three quarters full.
size_t slots_for(size_t n) { return std::max<size_t>(8, n + n / 3 + 1); }

}  // namespace

uint32_t TokenStrings::append(std::string_view s) {
    bytes_.append(s);
    // Offsets are 32-bit, so all strings together must stay below 4 GiB.
    starts_.push_back(static_cast<uint32_t>(bytes_.size()));
    return static_cast<uint32_t>(size() - 1);
}

void TokenStrings::rehash(size_t cap) {
    std::vector<uint64_t> old;
    old.swap(slots_);
    slots_.assign(cap, 0);
    for (uint64_t slot : old) {
        if (slot == 0) continue;
        // The slot keeps only the upper half of the hash, so the text is hashed again.
        size_t i = hash_slot(TokenHash::of(at(static_cast<uint32_t>(slot) - 1)), cap);
        while (slots_[i] != 0)
            if (++i == cap) i = 0;
        slots_[i] = slot;
    }
}

void TokenStrings::reserve_index(size_t n) {
    if (slots_for(n) > slots_.size()) rehash(slots_for(n));
}

uint32_t TokenStrings::index(uint32_t entry) {
    // Eight slots take six entries; the seventh grows the table to slots_for(14), which is 19.
    if ((indexed_ + 1) * 4 > slots_.size() * 3) rehash(slots_for(2 * (indexed_ + 1)));
    const std::string_view s = at(entry);
    const uint64_t hash = TokenHash::of(s);
    const uint32_t tag = static_cast<uint32_t>(hash >> 32);
    size_t i = hash_slot(hash, slots_.size());
    for (;;) {
        const uint64_t slot = slots_[i];
        if (slot == 0) break;
        const uint32_t other = static_cast<uint32_t>(slot) - 1;
        if (static_cast<uint32_t>(slot >> 32) == tag && at(other) == s) return other;
        if (++i == slots_.size()) i = 0;
    }
    slots_[i] = (static_cast<uint64_t>(tag) << 32) | (static_cast<uint64_t>(entry) + 1);
    ++indexed_;
    return entry;
}

void PairMap::reserve(size_t n) {
    if (slots_for(n) <= slots_.size()) return;
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(slots_for(n), Slot{});
    // set() counts the keys again as they are reinserted.
    size_ = 0;
    for (const auto& s : old)
        if (s.key != kEmpty) set(s.key, s.v[0], s.v[1]);
}

void PairMap::set(uint64_t key, uint32_t a, uint32_t b) {
    if ((size_ + 1) * 4 > slots_.size() * 3) reserve(2 * (size_ + 1));
    size_t i = hash_slot(mix(key), slots_.size());
    for (;;) {
        Slot& s = slots_[i];
        if (s.key == kEmpty) {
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
        if (++i == slots_.size()) i = 0;
    }
}

}  // namespace vemrix::tokenizer
