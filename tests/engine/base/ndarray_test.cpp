/*
 * Checks the array type, whose values are handles onto shared storage read through a shape and
 * strides. Indexing an axis, slicing, permuting and reshaping give views, so a write through one
 * shows in the others, while to_owned makes a standard-layout copy. Misuse such as a bad index
 * throws InvariantError, but a reshape that cannot be done returns an error value for the caller
 * to test.
 */
#include "engine/base/ndarray.h"

#include <gtest/gtest.h>

namespace vemrix {
namespace {

// Every element holds its own row-major position, so an expected value can be worked out from the
// indices: in a 2 x 3 x 4 array, (1, 2, 3) is 1 x 12 + 2 x 4 + 3 = 23.
Array<float> iota(const Shape& s) {
    Array<float> a = Array<float>::uninit(s);
    for (size_t i = 0; i < a.size(); ++i) a.data()[i] = static_cast<float>(i);
    return a;
}

TEST(Array, ViewsShareStorageAndIndexCorrectly) {
    Array<float> a = iota({2, 3, 4});
    EXPECT_TRUE(a.is_standard_layout());
    EXPECT_EQ(a(1, 2, 3), 23.0f);
    Array<float> row = a.index_axis(0, 1);
    EXPECT_EQ(row.shape(), (Shape{3, 4}));
    EXPECT_EQ(row(0, 0), 12.0f);
    row(0, 0) = -1.0f;
    EXPECT_EQ(a(1, 0, 0), -1.0f);
    EXPECT_TRUE(row.shares_storage_with(a));

    Array<float> s = a.slice_axis(2, 1, 3);
    EXPECT_EQ(s.shape(), (Shape{2, 3, 2}));
    EXPECT_FALSE(s.is_standard_layout());
    // The slice starts at 1 on the last axis, so this reads a(0, 1, 2) = 4 + 2 = 6.
    EXPECT_EQ(s(0, 1, 1), 6.0f);
    EXPECT_EQ(s.to_vector().size(), 12u);
}

TEST(Array, PermuteAndCopyBackToStandardLayout) {
    Array<float> a = iota({2, 3});
    Array<float> t = a.t();
    EXPECT_EQ(t.shape(), (Shape{3, 2}));
    EXPECT_EQ(t(2, 1), a(1, 2));
    EXPECT_FALSE(t.is_standard_layout());
    Array<float> o = t.to_owned();
    EXPECT_TRUE(o.is_standard_layout());
    EXPECT_EQ(o.to_vector(), (std::vector<float>{0, 3, 1, 4, 2, 5}));
    Array<float> p = iota({2, 3, 4}).permute({2, 0, 1});
    EXPECT_EQ(p.shape(), (Shape{4, 2, 3}));
    // Result axis i is source axis order[i], so p(3, 1, 2) reads the source at (1, 2, 3).
    EXPECT_EQ(p(3, 1, 2), 23.0f);
    // Naming axis 0 twice leaves axis 1 out, so it is no permutation.
    EXPECT_THROW(a.permute({0, 0}), InvariantError);
}

TEST(Array, ReshapeErrorsReadAsShapeErrors) {
    Array<float> a = iota({2, 3});
    auto ok = a.reshape({3, 2});
    ASSERT_TRUE(ok.ok());
    EXPECT_TRUE(ok->shares_storage_with(a));
    auto bad = a.reshape({4, 2});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().to_string(), "ShapeError/IncompatibleShape: incompatible shapes");
    // The count of 6 fits, but the transposed elements do not lie in order in memory, so no view
    // can present them as one row. to_shape below succeeds by copying.
    auto layout = a.t().reshape({6});
    ASSERT_FALSE(layout.ok());
    EXPECT_EQ(layout.error().to_string(), "ShapeError/IncompatibleLayout: incompatible memory layout");
    auto copied = a.t().to_shape({6});
    ASSERT_TRUE(copied.ok());
    EXPECT_EQ(copied->to_vector(), (std::vector<float>{0, 3, 1, 4, 2, 5}));
}

TEST(Array, BoundsAreCheckedInEveryBuild) {
    Array<float> a = iota({2, 3});
    EXPECT_THROW(a(2, 0), InvariantError);
    EXPECT_THROW(a(0, 0, 0), InvariantError);
    EXPECT_THROW(a.slice_axis(1, 2, 4), InvariantError);
    EXPECT_THROW(a.index_axis(2, 0), InvariantError);
    EXPECT_THROW(Array<float>::from_vector({2, 2}, {1.0f, 2.0f}), InvariantError);
    // The far corner would be element 2 x 3 + 2 = 8, past the six stored.
    EXPECT_THROW(a.strided_view(0, {3, 3}, {3, 1}), InvariantError);
}

TEST(Array, EmptyAndScalarArrays) {
    Array<float> e = Array<float>::zeros({0, 5});
    EXPECT_EQ(e.size(), 0u);
    EXPECT_TRUE(e.is_standard_layout());
    EXPECT_TRUE(e.reshape({5, 0}).ok());
    // views of an empty array hold no storage to offset into
    Array<float> ev = e.slice_axis(1, 2, 4).slice_axis(1, 1, 1);
    EXPECT_EQ(ev.shape(), (Shape{0, 0}));
    EXPECT_EQ(Array<float>::zeros({3, 0}).index_axis(0, 2).size(), 0u);
    Array<float> s = Array<float>::scalar(3.0f);
    EXPECT_EQ(s.ndim(), 0u);
    // With no axes the product of the lengths is 1, so a scalar holds one element.
    EXPECT_EQ(s.size(), 1u);
    EXPECT_EQ(s.to_vector(), (std::vector<float>{3.0f}));
}

TEST(Array, AssignCopiesAcrossLayouts) {
    Array<float> dst = Array<float>::zeros({3, 2});
    dst.assign(iota({2, 3}).t());
    EXPECT_EQ(dst.to_vector(), (std::vector<float>{0, 3, 1, 4, 2, 5}));
    Array<float> target = Array<float>::zeros({2, 3});
    // The transposed view is a temporary, but it writes through to the storage of target.
    target.t().assign(dst);  // non-standard destination
    EXPECT_EQ(target.to_vector(), (std::vector<float>{0, 1, 2, 3, 4, 5}));
    // Both hold six elements, but assign wants equal shapes, not merely equal counts.
    EXPECT_THROW(dst.assign(iota({2, 3})), InvariantError);
}

}  // namespace
}  // namespace vemrix
