// Compact binary form of the index side files: fixed-width little-endian
// integers, IEEE-754 binary32 floats, u64 lengths before strings and lists,
// nothing between fields. The reader checks every length against the bytes
// that remain, so a corrupt count never leads to a large allocation or a read
// past the end.
#pragma once

#include "engine/text/utf8.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/base/result.h"

namespace vemrix {

static_assert(std::endian::native == std::endian::little,
              "the index files are little-endian; a big-endian host needs byte swaps here");

class ByteWriter {
  public:
    void put_u64(uint64_t v) { put_raw(&v, 8); }
    void put_u32(uint32_t v) { put_raw(&v, 4); }
    void put_f32(float v) { put_raw(&v, 4); }
    void put_str(std::string_view s) {
        put_u64(s.size());
        out_.append(s.data(), s.size());
    }
    void put_raw(const void* p, size_t n) { out_.append(static_cast<const char*>(p), n); }
    void reserve(size_t n) { out_.reserve(n); }
    const std::string& bytes() const { return out_; }
    std::string take() { return std::move(out_); }

  private:
    std::string out_;
};

class ByteReader {
  public:
    explicit ByteReader(std::string_view data) : data_(data) {}

    size_t remaining() const { return data_.size() - pos_; }
    size_t position() const { return pos_; }

    Result<uint64_t> u64() {
        uint64_t v;
        VEMRIX_TRY_STATUS(raw(&v, 8));
        return v;
    }
    Result<float> f32() {
        float v;
        VEMRIX_TRY_STATUS(raw(&v, 4));
        return v;
    }
    // A u64 element count whose elements take at least `min_elem_bytes` each;
    // a count that cannot fit in the remaining bytes is refused.
    Result<uint64_t> count(size_t min_elem_bytes) {
        VEMRIX_TRY(uint64_t n, u64());
        if (min_elem_bytes > 0 && n > remaining() / min_elem_bytes)
            return make_error("length {} at byte {} exceeds the remaining {} bytes", n, pos_ - 8,
                              remaining());
        return n;
    }
    // A u64-length-prefixed byte string; `utf8` asks for a UTF-8 check.
    Result<std::string> str(bool utf8);

    Status raw(void* out, size_t n) {
        if (n == 0) return {};  // `out` may be null for an empty destination
        if (n > remaining())
            return make_error("unexpected end of data at byte {}: need {} more bytes, {} left",
                              pos_, n, remaining());
        std::memcpy(out, data_.data() + pos_, n);
        pos_ += n;
        return {};
    }

  private:
    std::string_view data_;
    size_t pos_ = 0;
};


}  // namespace vemrix
