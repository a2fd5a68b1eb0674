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

// Open-addressing map from 64-bit keys to a pair of u32 values.
class PairMap {
public:
    void reserve(size_t n);
    // Inserts or overwrites.
    void set(uint64_t key, uint32_t a, uint32_t b);
    // Pointer to {a, b} or nullptr.
    const uint32_t* get(uint64_t key) const {
        if (mask_ == 0) return nullptr;
        size_t i = mix(key) & mask_;
        for (;;) {
            const Slot& s = slots_[i];
            if (!s.used) return nullptr;
            if (s.key == key) return s.v;
            i = (i + 1) & mask_;
        }
    }
    size_t size() const { return size_; }

private:
    struct Slot {
        uint64_t key = 0;
        uint32_t v[2] = {0, 0};
        bool used = false;
    };
    static size_t mix(uint64_t k) {
        k ^= k >> 33;
        k *= 0xff51afd7ed558ccdull;
        k ^= k >> 33;
        return static_cast<size_t>(k);
    }
    void grow();
    std::vector<Slot> slots_;
    size_t mask_ = 0;
    size_t size_ = 0;
};

}  // namespace vemrix::tokenizer
