// Array<T>: a row-major n-dimensional array over shared storage.
//
// An Array is a view (pointer, shape, strides in elements) into a reference-
// counted buffer. Copies of an Array share storage like views do; use
// `to_owned()` for a deep copy. Freshly made arrays are contiguous in
// row-major ("standard") layout. Storage comes from the counting allocator.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/base/error.h"
#include "engine/base/result.h"
#include "engine/base/shape.h"
#include "engine/base/alloc_stats.h"

namespace vemrix {

// Errors of the array layer, worded as the array library's shape errors.
inline Error shape_error_incompatible_shape() {
    return Error("ShapeError/IncompatibleShape: incompatible shapes");
}
inline Error shape_error_incompatible_layout() {
    return Error("ShapeError/IncompatibleLayout: incompatible memory layout");
}
inline Error shape_error_out_of_bounds() {
    return Error("ShapeError/OutOfBounds: out of bounds indexing");
}

// A block of T: owned and counted (64-byte aligned), or borrowed from
// storage that `keeper` keeps alive (a read-only file mapping, typically:
// its elements must then never be written).
template <typename T>
class Buffer {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    static constexpr size_t kAlign = 64;

    explicit Buffer(size_t n, bool zeroed) : n_(n) {
        void* p = zeroed ? checked_alloc_zeroed(n * sizeof(T), kAlign) : checked_alloc(n * sizeof(T), kAlign);
        data_ = static_cast<T*>(p);
    }
    // Borrows n elements at `data` (aligned for T) for as long as the buffer lives.
    Buffer(const T* data, size_t n, std::shared_ptr<const void> keeper)
        : data_(const_cast<T*>(data)), n_(n), keeper_(std::move(keeper)) {
        if (keeper_ == nullptr) invariant_stop("Buffer: borrowed storage without a keeper");
    }
    ~Buffer() {
        if (keeper_ == nullptr) global_dealloc(data_, n_ * sizeof(T), kAlign);
    }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    T* data() const { return data_; }
    size_t size() const { return n_; }
    bool borrowed() const { return keeper_ != nullptr; }

  private:
    T* data_ = nullptr;
    size_t n_ = 0;
    std::shared_ptr<const void> keeper_;
};

template <typename T>
class Array {
public:
    using value_type = T;

    Array() : shape_({0}), strides_({1}) {}

    // ---- construction ------------------------------------------------------
    static Array zeros(const Shape& shape) { return Array(shape, true); }
    static Array uninit(const Shape& shape) { return Array(shape, false); }
    static Array full(const Shape& shape, T value) {
        Array a(shape, false);
        std::fill_n(a.ptr_, a.size(), value);
        return a;
    }
    // Copies `values` (row-major) into a new array; a size mismatch is an invariant stop.
    static Array from_vector(const Shape& shape, std::span<const T> values) {
        if (shape_numel(shape) != values.size())
            invariant_stop("Array::from_vector: value count does not match the shape");
        Array a(shape, false);
        if (!values.empty()) std::memcpy(a.ptr_, values.data(), values.size() * sizeof(T));
        return a;
    }
    static Array from_vector(const Shape& shape, const std::vector<T>& values) {
        return from_vector(shape, std::span<const T>(values));
    }
    static Array from_vector(const Shape& shape, std::initializer_list<T> values) {
        return from_vector(shape, std::span<const T>(values.begin(), values.size()));
    }
    static Array scalar(T value) { return full(Shape{}, value); }

    // ---- shape -------------------------------------------------------------
    const Shape& shape() const { return shape_; }
    const Strides& strides() const { return strides_; }
    size_t ndim() const { return shape_.size(); }
    size_t dim(size_t axis) const {
        check_axis(axis);
        return shape_[axis];
    }
    ptrdiff_t stride(size_t axis) const {
        check_axis(axis);
        return strides_[axis];
    }
    size_t size() const { return shape_numel(shape_); }
    bool empty() const { return size() == 0; }

    // Pointer to the first element (the element at index 0 on every axis).
    T* data() const { return ptr_; }

    // Row-major contiguous ("standard layout"): axes of size 1 may have any stride.
    bool is_standard_layout() const {
        if (size() == 0) return true;
        ptrdiff_t expected = 1;
        for (size_t i = shape_.size(); i-- > 0;) {
            if (shape_[i] == 1) continue;
            if (strides_[i] != expected) return false;
            expected *= static_cast<ptrdiff_t>(shape_[i]);
        }
        return true;
    }
    bool is_contiguous() const { return is_standard_layout(); }

    // The elements as one contiguous span; stops when the layout is not standard.
    std::span<T> as_span() const {
        if (!is_standard_layout()) invariant_stop("array is not contiguous");
        return std::span<T>(ptr_, size());
    }

    // ---- element access ----------------------------------------------------
    template <typename... I>
    T& operator()(I... idx) const {
        static_assert(sizeof...(I) > 0);
        if (sizeof...(I) != ndim()) invariant_stop("array index rank mismatch");
        const size_t ix[] = {static_cast<size_t>(idx)...};
        ptrdiff_t off = 0;
        for (size_t a = 0; a < sizeof...(I); ++a) {
            if (ix[a] >= shape_[a]) invariant_stop("array index out of bounds");
            off += static_cast<ptrdiff_t>(ix[a]) * strides_[a];
        }
        return ptr_[off];
    }
    T& at(std::span<const size_t> idx) const {
        if (idx.size() != ndim()) invariant_stop("array index rank mismatch");
        ptrdiff_t off = 0;
        for (size_t a = 0; a < idx.size(); ++a) {
            if (idx[a] >= shape_[a]) invariant_stop("array index out of bounds");
            off += static_cast<ptrdiff_t>(idx[a]) * strides_[a];
        }
        return ptr_[off];
    }

    // ---- views (share storage) --------------------------------------------
    // Removes `axis`, fixing it at `index`.
    Array index_axis(size_t axis, size_t index) const {
        check_axis(axis);
        if (index >= shape_[axis]) invariant_stop("array index out of bounds");
        Array v = *this;
        v.ptr_ = offset_ptr(static_cast<ptrdiff_t>(index) * strides_[axis]);
        v.shape_.erase(axis);
        v.strides_.erase(axis);
        return v;
    }
    // Rows `begin`..`end` (exclusive) of `axis`.
    Array slice_axis(size_t axis, size_t begin, size_t end) const {
        check_axis(axis);
        if (begin > end || end > shape_[axis]) invariant_stop("array slice out of bounds");
        Array v = *this;
        if (end > begin) v.ptr_ = offset_ptr(static_cast<ptrdiff_t>(begin) * strides_[axis]);
        v.shape_[axis] = end - begin;
        return v;
    }
    // Row `i` of the outermost axis.
    Array row(size_t i) const { return index_axis(0, i); }

    // Reorders axes: result axis j is this array's axis `axes[j]`.
    Array permute(std::span<const size_t> axes) const {
        if (axes.size() != ndim()) invariant_stop("permute: axis count does not match the rank");
        std::vector<bool> seen(ndim(), false);
        Array v = *this;
        for (size_t j = 0; j < axes.size(); ++j) {
            if (axes[j] >= ndim() || seen[axes[j]]) invariant_stop("permute: invalid axes");
            seen[axes[j]] = true;
            v.shape_[j] = shape_[axes[j]];
            v.strides_[j] = strides_[axes[j]];
        }
        return v;
    }
    Array permute(std::initializer_list<size_t> axes) const {
        return permute(std::span<const size_t>(axes.begin(), axes.size()));
    }
    // Reverses the axes (the transpose of a matrix).
    Array t() const {
        Array v = *this;
        std::reverse(v.shape_.begin(), v.shape_.end());
        std::reverse(v.strides_.begin(), v.strides_.end());
        return v;
    }
    Array swap_axes(size_t a, size_t b) const {
        check_axis(a);
        check_axis(b);
        Array v = *this;
        std::swap(v.shape_[a], v.shape_[b]);
        std::swap(v.strides_[a], v.strides_[b]);
        return v;
    }
    Array insert_axis(size_t axis) const {
        if (axis > ndim()) invariant_stop("insert_axis: axis out of range");
        Array v = *this;
        v.shape_.insert(axis, 1);
        v.strides_.insert(axis, 1);
        return v;
    }

    // The same elements in a new shape of equal element count. Requires the
    // standard layout (else the layout error); shares storage.
    Result<Array> reshape(const Shape& shape) const {
        if (shape_numel(shape) != size()) return shape_error_incompatible_shape();
        if (!is_standard_layout()) return shape_error_incompatible_layout();
        Array v = *this;
        v.shape_ = shape;
        v.strides_ = row_major_strides(shape);
        return v;
    }
    // Like reshape, but copies into the standard layout first when needed.
    Result<Array> to_shape(const Shape& shape) const {
        if (shape_numel(shape) != size()) return shape_error_incompatible_shape();
        return as_standard_layout().reshape(shape);
    }

    // ---- copies ------------------------------------------------------------
    // A deep copy in standard layout.
    Array to_owned() const {
        Array out(shape_, false);
        copy_elements(*this, out);
        return out;
    }
    // This array when already in standard layout, else a standard-layout copy.
    Array as_standard_layout() const { return is_standard_layout() ? *this : to_owned(); }

    // Copies src's elements into this array (same shape required).
    void assign(const Array& src) const {
        if (!(src.shape_ == shape_)) invariant_stop("assign: shapes differ");
        copy_elements(src, *this);
    }
    void fill(T value) const {
        for_each([&](T& x) { x = value; });
    }

    std::vector<T> to_vector() const {
        std::vector<T> out;
        out.reserve(size());
        for_each([&](T& x) { out.push_back(x); });
        return out;
    }

    // Calls f(element&) for every element in row-major logical order.
    template <typename F>
    void for_each(F&& f) const {
        if (size() == 0) return;
        if (is_standard_layout()) {
            for (size_t i = 0, n = size(); i < n; ++i) f(ptr_[i]);
            return;
        }
        walk(0, ptr_, f);
    }

    // Elements of the underlying buffer from data() to its end (0 without one):
    // how far a kernel may read past the view's own elements.
    size_t buffer_room() const {
        return buf_ && ptr_ ? buf_->size() - static_cast<size_t>(ptr_ - buf_->data()) : 0;
    }

    // Whether this array is the only holder of a buffer of its own (so
    // writing over it changes no other array and no borrowed storage).
    bool holds_storage_alone() const { return buf_ && !buf_->borrowed() && buf_.use_count() == 1; }

    // Whether two arrays share the same buffer.
    bool shares_storage_with(const Array& other) const { return buf_ && buf_ == other.buf_; }

    // A standard-layout view of `shape` over elements that live elsewhere
    // (a weight file's mapping): no copy is made, `keeper` is held for as
    // long as any view of them lives. The elements are read-only.
    static Array borrowed(const T* data, const Shape& shape, std::shared_ptr<const void> keeper) {
        return from_buffer(std::make_shared<Buffer<T>>(data, shape_numel(shape), std::move(keeper)),
                           shape);
    }
    // Whether the elements are borrowed (see `borrowed`) rather than owned.
    bool is_borrowed() const { return buf_ && buf_->borrowed(); }

    // Wraps existing counted storage (used by code that builds buffers itself).
    static Array from_buffer(std::shared_ptr<Buffer<T>> buf, const Shape& shape) {
        if (shape_numel(shape) > buf->size()) invariant_stop("from_buffer: buffer too small");
        Array a;
        a.ptr_ = buf->data();
        a.buf_ = std::move(buf);
        a.shape_ = shape;
        a.strides_ = row_major_strides(shape);
        return a;
    }
    // A view with explicit strides into this array's storage, starting at
    // element offset `offset` from data(); every reachable element must lie in
    // the buffer (checked).
    Array strided_view(ptrdiff_t offset, const Shape& shape, const Strides& strides) const {
        if (shape.size() != strides.size()) invariant_stop("strided_view: rank mismatch");
        Array v = *this;
        v.ptr_ = offset_ptr(offset);
        v.shape_ = shape;
        v.strides_ = strides;
        if (buf_ && v.size() > 0) {
            ptrdiff_t lo = v.ptr_ - buf_->data(), hi = lo;
            for (size_t i = 0; i < shape.size(); ++i) {
                ptrdiff_t span = static_cast<ptrdiff_t>(shape[i] - 1) * strides[i];
                (span < 0 ? lo : hi) += span;
            }
            if (lo < 0 || hi >= static_cast<ptrdiff_t>(buf_->size()))
                invariant_stop("strided_view: view outside its buffer");
        }
        return v;
    }

private:
    Array(const Shape& shape, bool zeroed)
        : buf_(std::make_shared<Buffer<T>>(shape_numel(shape), zeroed)),
          ptr_(buf_->data()),
          shape_(shape),
          strides_(row_major_strides(shape)) {}

    // Empty arrays hold no storage (a null pointer), which must not be offset.
    T* offset_ptr(ptrdiff_t off) const { return ptr_ == nullptr ? nullptr : ptr_ + off; }

    void check_axis(size_t axis) const {
        if (axis >= ndim()) invariant_stop("array axis out of range");
    }

    template <typename F>
    void walk(size_t axis, T* base, F& f) const {
        const size_t n = shape_[axis];
        const ptrdiff_t st = strides_[axis];
        if (axis + 1 == ndim()) {
            for (size_t i = 0; i < n; ++i) f(base[static_cast<ptrdiff_t>(i) * st]);
            return;
        }
        for (size_t i = 0; i < n; ++i) walk(axis + 1, base + static_cast<ptrdiff_t>(i) * st, f);
    }

    static void copy_elements(const Array& src, const Array& dst) {
        if (src.size() == 0) return;
        if (src.is_standard_layout() && dst.is_standard_layout()) {
            std::memmove(dst.ptr_, src.ptr_, src.size() * sizeof(T));
            return;
        }
        T* out = dst.ptr_;
        if (dst.is_standard_layout()) {
            src.for_each([&](T& x) { *out++ = x; });
            return;
        }
        std::vector<T> tmp = src.to_vector();
        size_t i = 0;
        dst.for_each([&](T& x) { x = tmp[i++]; });
    }

    std::shared_ptr<Buffer<T>> buf_;
    T* ptr_ = nullptr;
    Shape shape_;
    Strides strides_;
};

using ArrayF32 = Array<float>;

}  // namespace vemrix
