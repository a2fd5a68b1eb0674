// Small inline vectors for array shapes and strides.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/base/error.h"

namespace vemrix {

inline constexpr size_t kMaxRank = 8;

// Elements sit in a fixed array inside the object, and only the first n_ of them count; erase can
// leave old values in the slots beyond.
template <typename T>
class SmallDims {
public:
    SmallDims() = default;
    SmallDims(std::initializer_list<T> values) { assign(values.begin(), values.end()); }
    explicit SmallDims(std::span<const T> values) { assign(values.begin(), values.end()); }
    template <typename U>
    explicit SmallDims(const std::vector<U>& values) {
        if (values.size() > kMaxRank) invariant_stop("array rank above the supported maximum");
        for (auto v : values) push_back(static_cast<T>(v));
    }
    static SmallDims filled(size_t n, T value) {
        SmallDims d;
        for (size_t i = 0; i < n; ++i) d.push_back(value);
        return d;
    }

    size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    // Unchecked: i must be below size().
    T operator[](size_t i) const { return v_[i]; }
    T& operator[](size_t i) { return v_[i]; }
    const T* begin() const { return v_; }
    const T* end() const { return v_ + n_; }
    T* begin() { return v_; }
    T* end() { return v_ + n_; }
    const T* data() const { return v_; }
    // Needs at least one element, since n_ - 1 wraps around when n_ is 0.
    T back() const { return v_[n_ - 1]; }

    void push_back(T value) {
        if (n_ == kMaxRank) invariant_stop("array rank above the supported maximum");
        v_[n_++] = value;
    }
    void insert(size_t pos, T value) {
        if (n_ == kMaxRank) invariant_stop("array rank above the supported maximum");
        // Shifts from the end down so that no element is overwritten before it is copied. With pos
        // equal to size() nothing moves and the value is appended; inserting 9 at 1 into [2, 3]
        // gives [2, 9, 3].
        for (size_t i = n_; i > pos; --i) v_[i] = v_[i - 1];
        v_[pos] = value;
        ++n_;
    }
    // pos must be below size(). Later elements move down one place and keep their order.
    void erase(size_t pos) {
        for (size_t i = pos; i + 1 < n_; ++i) v_[i] = v_[i + 1];
        --n_;
    }
    std::vector<T> to_vector() const { return std::vector<T>(begin(), end()); }

    friend bool operator==(const SmallDims& a, const SmallDims& b) {
        // The sizes are compared first, so std::equal reads only live elements of b.
        return a.n_ == b.n_ && std::equal(a.begin(), a.end(), b.begin());
    }

private:
    template <typename It>
    void assign(It b, It e) {
        for (; b != e; ++b) push_back(static_cast<T>(*b));
    }
    T v_[kMaxRank] = {};
    size_t n_ = 0;
};

using Shape = SmallDims<size_t>;
using Strides = SmallDims<ptrdiff_t>;

// Product of the sizes (1 for rank 0).
inline size_t shape_numel(const Shape& s) {
    // Starting at 1 gives rank 0 one element, while a single zero size makes the product 0.
    size_t n = 1;
    for (auto d : s) n *= d;
    return n;
}

// Row-major strides (in elements) of a shape.
inline Strides row_major_strides(const Shape& s) {
    Strides st = Strides::filled(s.size(), 0);
    ptrdiff_t acc = 1;
    // Tests i before decrementing it, so the unsigned index reaches 0 and stops there, and rank 0
    // skips the loop.
    for (size_t i = s.size(); i-- > 0;) {
        st[i] = acc;
        // A zero size counts as 1 to keep the outer strides nonzero: [2, 3, 4] gives [12, 4, 1],
        // and [2, 0, 3] gives [3, 3, 1].
        acc *= static_cast<ptrdiff_t>(s[i] == 0 ? 1 : s[i]);
    }
    return st;
}

inline std::string shape_to_string(const Shape& s) {
    return fmt::format("[{}]", fmt::join(s.begin(), s.end(), ", "));
}

}  // namespace vemrix
