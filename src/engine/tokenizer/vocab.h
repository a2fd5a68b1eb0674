// String -> id maps with lookups by string_view, and the id -> string table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vemrix::tokenizer {

struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept {
        // FNV-1a over 8-byte words, then a final mix.
        uint64_t h = 0xcbf29ce484222325ull ^ s.size();
        size_t i = 0;
        for (; i + 8 <= s.size(); i += 8) {
            uint64_t w;
            __builtin_memcpy(&w, s.data() + i, 8);
            h = (h ^ w) * 0x100000001b3ull;
            h ^= h >> 29;
        }
        for (; i < s.size(); ++i) h = (h ^ static_cast<unsigned char>(s[i])) * 0x100000001b3ull;
        h ^= h >> 32;
        h *= 0x9E3779B97F4A7C15ull;
        return static_cast<size_t>(h ^ (h >> 29));
    }
    size_t operator()(const std::string& s) const noexcept { return (*this)(std::string_view(s)); }
};

using StringIdMap = std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>>;

inline std::optional<uint32_t> lookup(const StringIdMap& m, std::string_view s) {
    auto it = m.find(s);
    if (it == m.end()) return std::nullopt;
    return it->second;
}

// The hash of TokenStrings' index: FNV-1a over bytes with a final mix, so
// that a lookup can extend a string a byte at a time (Unigram's lattice).
struct TokenHash {
    static constexpr uint64_t kStart = 0xcbf29ce484222325ull;
    static uint64_t step(uint64_t h, unsigned char b) { return (h ^ b) * 0x100000001b3ull; }
    static uint64_t extend(uint64_t h, std::string_view s) {
        for (unsigned char b : s) h = step(h, b);
        return h;
    }
    static uint64_t finish(uint64_t h) {
        h ^= h >> 32;
        h *= 0x9E3779B97F4A7C15ull;
        return h ^ (h >> 29);
    }
    static uint64_t of(std::string_view s) { return finish(extend(kStart, s)); }
};

// Slot of a hash in a table of `cap` slots (any size, not only powers of two).
inline size_t hash_slot(uint64_t hash, size_t cap) {
    return static_cast<size_t>((static_cast<unsigned __int128>(hash) * cap) >> 64);
}

// Strings stored end to end (entry k is the k-th string appended), with an
// open-addressing index from content to entry: a few bytes per string
// besides its own, where a hash map of std::string takes about a hundred.
class TokenStrings {
  public:
    size_t size() const { return starts_.size() - 1; }
    std::string_view at(uint32_t entry) const {
        return {bytes_.data() + starts_[entry], starts_[entry + 1] - starts_[entry]};
    }
    // Appends `s` as a new entry (not indexed).
    uint32_t append(std::string_view s);
    // Makes room for `entries` more entries of `bytes` in all.
    void reserve(size_t entries, size_t bytes) {
        bytes_.reserve(bytes_.size() + bytes);
        starts_.reserve(starts_.size() + entries);
    }
    // Entry indexed for `s`.
    std::optional<uint32_t> find(std::string_view s) const {
        return find_hashed(s, TokenHash::of(s));
    }
    // The same with `hash` = TokenHash::of(s).
    std::optional<uint32_t> find_hashed(std::string_view s, uint64_t hash) const {
        if (slots_.empty()) return std::nullopt;
        const uint32_t tag = static_cast<uint32_t>(hash >> 32);
        for (size_t i = hash_slot(hash, slots_.size());;) {
            const uint64_t slot = slots_[i];
            if (slot == 0) return std::nullopt;
            const uint32_t entry = static_cast<uint32_t>(slot) - 1;
            if (static_cast<uint32_t>(slot >> 32) == tag && at(entry) == s) return entry;
            if (++i == slots_.size()) i = 0;
        }
    }
    // Makes room to index `n` entries without growing.
    void reserve_index(size_t n);
    // Indexes `entry` under its content unless that content is indexed
    // already; returns the entry the content is indexed under.
    uint32_t index(uint32_t entry);

  private:
    void rehash(size_t cap);
    std::string bytes_;
    std::vector<uint32_t> starts_{0};
    // (hash tag << 32) | (entry + 1); 0 is an empty slot. At most three
    // quarters full.
    std::vector<uint64_t> slots_;
    size_t indexed_ = 0;
};

// Open-addressing map from 64-bit keys to a pair of u32 values (16 bytes a
// slot, at most three quarters full). The key ~0 is reserved.
class PairMap {
  public:
    // Makes room for `n` keys without growing.
    void reserve(size_t n);
    // Inserts or overwrites.
    void set(uint64_t key, uint32_t a, uint32_t b);
    // Pointer to {a, b} or nullptr.
    const uint32_t* get(uint64_t key) const {
        if (slots_.empty()) return nullptr;
        size_t i = hash_slot(mix(key), slots_.size());
        for (;;) {
            const Slot& s = slots_[i];
            if (s.key == key) return s.v;
            if (s.key == kEmpty) return nullptr;
            if (++i == slots_.size()) i = 0;
        }
    }
    size_t size() const { return size_; }

  private:
    static constexpr uint64_t kEmpty = ~uint64_t{0};
    struct Slot {
        uint64_t key = kEmpty;
        uint32_t v[2] = {0, 0};
    };
    static uint64_t mix(uint64_t k) {
        k ^= k >> 33;
        k *= 0xff51afd7ed558ccdull;
        k ^= k >> 33;
        k *= 0xc4ceb9fe1a85ec53ull;
        k ^= k >> 33;
        return k;
    }
    std::vector<Slot> slots_;
    size_t size_ = 0;
};

}  // namespace vemrix::tokenizer
