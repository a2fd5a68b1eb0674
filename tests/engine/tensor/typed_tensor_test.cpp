/*
 * Checks the byte sizes computed for each element type and the conversion of typed tensors to f32
 * arrays of rank one, two and three. Plain types are checked for shape, values and storage
 * sharing, and quantized matrices are built block by block so that the expected numbers can be
 * worked out in the test. Unusable shapes come back as error results, while broken invariants,
 * such as too few blocks for a matrix, throw InvariantError.
 */
#include "engine/tensor/typed_tensor.h"

#include <gtest/gtest.h>

#include <cmath>

#include "engine/tensor/raw_tensor.h"

namespace vemrix {
namespace {

// Gives a fixed text for success, so an unexpected success shows up as a readable mismatch instead
// of a call to error() on a good result.
std::string err(const Result<Array<float>>& r) { return r.ok() ? "<ok>" : r.error().to_string(); }

TEST(DType, BufferSizes) {
    struct Case {
        DType d;
        std::vector<size_t> shape;
        long long bytes;  // -1: error
        const char* message;
    };
    // A Q8_0 block is a 2-byte scale plus 32 quants, so 64 elements take 2 * 34 = 68 bytes. A Q4_K
    // block is 2 + 2 + 12 + 128 = 144 bytes, so 512 elements take 288. An empty shape is a scalar
    // with one element. The two overflow rows differ: 2^40 * 2^30 overflows the element count,
    // whereas 2^63 fits and overflows only when multiplied by the 2 bytes of an F16.
    const Case cases[] = {
        {DType::F32, {2, 3}, 24, ""},
        {DType::BF16, {2, 3}, 12, ""},
        {DType::U32, {}, 4, ""},
        {DType::Q8_0, {64}, 68, ""},
        {DType::Q8_0, {48}, -1, "For Q8_0, the number of elements must be a multiple of 32"},
        {DType::Q4_K, {2, 256}, 288, ""},
        {DType::Q4_K, {100}, -1, "For Q4_K, the number of elements must be a multiple of 256"},
        {DType::Q8_0, {0, 32}, 0, ""},
        {DType::F32, {size_t{1} << 40, size_t{1} << 30}, -1, "overflows"},
        {DType::F16, {size_t{1} << 63}, -1, "overflows"},
    };
    for (const Case& c : cases) {
        auto r = buffer_size_for_shape(c.d, c.shape);
        if (c.bytes >= 0) {
            ASSERT_TRUE(r.ok()) << dtype_name(c.d);
            EXPECT_EQ(*r, static_cast<size_t>(c.bytes));
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_NE(r.error().to_string().find(c.message), std::string::npos) << r.error().to_string();
        }
    }
    std::vector<size_t> s{256};
    // The shape is one whole block of 256, so it is the type that is refused here, by exception
    // and not by an error result.
    EXPECT_THROW((void)buffer_size_for_shape(DType::Q6_K, s), InvariantError);
    try {
        dtype_size_of(DType::Q4_K);
        FAIL();
    } catch (const InvariantError& e) {
        EXPECT_STREQ(e.what(),
                     "DType::size_of() is not defined for block-quantized types like Q4_K. Use "
                     "buffer_size_for_shape() instead.");
    }
    EXPECT_EQ(dtype_size_of(DType::BF16), 2u);
    EXPECT_EQ(fmt::format("{}", DType::Q8_0), "Q8_0");
}

TEST(TypedTensor, ToArray1) {
    auto f = Array<float>::from_vector({2, 3}, {0, 1, 2, 3, 4, 5});
    auto r = TypedTensor(f).to_array1();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->shape(), (Shape{6}));
    EXPECT_TRUE(r->shares_storage_with(f));  // no copy
    EXPECT_EQ(r->to_vector(), (std::vector<float>{0, 1, 2, 3, 4, 5}));

    EXPECT_EQ(TypedTensor(Array<float>::scalar(2.5f)).to_array1()->to_vector(), std::vector<float>{2.5f});

    // A bf16 is the upper half of an f32, so 0x3F80 widens to 1.0. 0x7F81 is a signalling NaN:
    // shifted it is 0x7F810000, and setting the quiet bit 0x00400000 gives 0x7FC10000. The bits
    // are compared because a NaN never equals itself.
    auto b = Array<bf16>::from_vector({2}, {bf16{0x3F80}, bf16{0x7F81}});
    auto rb = TypedTensor(b).to_array1();
    EXPECT_EQ(rb->data()[0], 1.0f);
    EXPECT_EQ(f32_bits(rb->data()[1]), 0x7FC10000u);
    EXPECT_EQ(TypedTensor(Array<f16>::from_vector({1}, {f16{0x3C00}})).to_array1()->data()[0], 1.0f);

    QuantizedMatrix<BlockQ6_K> q;
    q.rows = 1;
    q.cols = 256;
    q.blocks.resize(1);
    EXPECT_EQ(err(TypedTensor(q).to_array1()), "Cannot convert quantized matrix type Q6_K to Array1");
}

TEST(TypedTensor, ToArray2AndArray3) {
    EXPECT_EQ(err(TypedTensor(Array<float>::zeros({4})).to_array2()),
              "Cannot convert rank-1 tensor to Array2");
    // A trailing dimension of 1 can be folded away as the 6 elements still fill 2 x 3; with {2, 3,
    // 4} there are 24 and the reshape must fail.
    EXPECT_EQ(TypedTensor(Array<float>::zeros({2, 3, 1})).to_array2()->shape(), (Shape{2, 3}));
    EXPECT_EQ(err(TypedTensor(Array<float>::zeros({2, 3, 4})).to_array2()),
              "ShapeError/IncompatibleShape: incompatible shapes");
    EXPECT_EQ(err(TypedTensor(Array<bf16>::zeros({2, 3, 4})).to_array2()),
              "ShapeError/IncompatibleShape: incompatible shapes");
    auto h = Array<f16>::full({1, 2, 3}, f16{0x4000});
    auto r3 = TypedTensor(h).to_array3();
    ASSERT_TRUE(r3.ok());
    EXPECT_EQ(r3->shape(), (Shape{1, 2, 3}));
    EXPECT_EQ((*r3)(0, 1, 2), 2.0f);
    QuantizedMatrix<BlockQ4_K> q;
    q.rows = 1;
    q.cols = 256;
    q.blocks.resize(1);
    // A quantized matrix has rank 2, so the rank check answers here, with the same message as for
    // a plain rank-2 array.
    EXPECT_EQ(err(TypedTensor(q).to_array3()), "Cannot convert rank-2 tensor to Array3");
    EXPECT_EQ(err(TypedTensor(Array<float>::zeros({4, 2})).to_array3()),
              "Cannot convert rank-2 tensor to Array3");
}

// The scale 0x3C00 is 1.0 and each quant in block b equals b, so a dequantized value names the
// block it came from. The block count is passed separately so that a test can make it disagree
// with the shape; b must stay below 128 to fit int8_t.
QuantizedMatrix<BlockQ8_0> q8(size_t rows, size_t cols, size_t nblocks) {
    QuantizedMatrix<BlockQ8_0> q;
    q.rows = rows;
    q.cols = cols;
    q.blocks.resize(nblocks);
    for (size_t b = 0; b < nblocks; ++b) {
        q.blocks[b].d = f16{0x3C00};
        for (auto& v : q.blocks[b].qs) v = static_cast<int8_t>(b);
    }
    return q;
}

TEST(TypedTensor, DequantizesQ8_0RowsAndLeavesTailsZero) {
    auto r = TypedTensor(q8(2, 64, 4)).to_array2();
    ASSERT_TRUE(r.ok());
    // Each row of 64 takes two blocks, so row 1 starts at block 2.
    for (size_t c = 0; c < 64; ++c) {
        EXPECT_EQ((*r)(0, c), c < 32 ? 0.0f : 1.0f);
        EXPECT_EQ((*r)(1, c), c < 32 ? 2.0f : 3.0f);
    }
    auto tail = TypedTensor(q8(1, 48, 1)).to_array2();
    for (size_t c = 0; c < 48; ++c) EXPECT_EQ((*tail)(0, c), 0.0f);  // block 0 holds zeros
    // Only one full block fits in 48 columns, so columns 32 to 47 have no data and must read as
    // zero. Filling the block with 5 separates real data from that tail, which the all-zero block
    // above cannot do.
    auto tail2 = q8(1, 48, 1);
    for (auto& v : tail2.blocks[0].qs) v = 5;
    auto t2 = TypedTensor(tail2).to_array2();
    EXPECT_EQ((*t2)(0, 31), 5.0f);
    EXPECT_EQ((*t2)(0, 32), 0.0f);
    // With 16 columns no row holds a full block, so an empty block list is valid and the result is
    // all zeros.
    auto narrow = TypedTensor(q8(3, 16, 0)).to_array2();
    EXPECT_EQ(narrow->shape(), (Shape{3, 16}));
    for (float v : narrow->to_vector()) EXPECT_EQ(v, 0.0f);
    // Three rows of 64 need 6 blocks and only 2 are given.
    EXPECT_THROW((void)TypedTensor(q8(3, 64, 2)).to_array2(), InvariantError);
}

TEST(TypedTensor, DequantizesKQuantsByTheBlockFormulas) {
    QuantizedMatrix<BlockQ4_K> q4;
    q4.rows = 1;
    q4.cols = 256;
    q4.blocks.resize(1);
    BlockQ4_K& b = q4.blocks[0];
    // Both factors are exact in f16, and the products with small integers are exact in f32, so the
    // results can be compared without a tolerance.
    b.d = f16_from_f32(0.5f);
    b.dmin = f16_from_f32(0.25f);
    const uint8_t scales[12] = {1, 2, 3, 4, 5, 6, 7, 8, 0x41 | 0xC0, 0x52, 0x63, 0x74};
    std::memcpy(b.scales, scales, 12);
    for (size_t i = 0; i < 128; ++i) b.qs[i] = static_cast<uint8_t>(i * 7);
    auto r = TypedTensor(q4).to_array2();
    for (size_t i = 0; i < 256; ++i) {
        // Sub-blocks of 32 values go in pairs that share 32 bytes, the even one in the low nibbles
        // and the odd one in the high. For i = 40, j is 1 and l is 8, so the byte is qs[8] = 56 =
        // 0x38 and q is 3.
        size_t j = i / 32, l = i % 32;
        uint8_t sc, m;
        q4k_scale_min(scales, j, sc, m);
        uint8_t byte = b.qs[32 * (j / 2) + l];
        int q = (j % 2 == 0) ? (byte & 15) : (byte >> 4);
        float expect = static_cast<float>(q) * (0.5f * sc) - (0.25f * m);
        ASSERT_EQ((*r)(0, i), expect) << i;
    }
    // The loop above takes its scales from q4k_scale_min itself, so these checks tie that function
    // to hand-worked values. Sub-block 4 joins the low four bits of byte 8 with the top two bits
    // of byte 0, giving 1.
    uint8_t sc, m;
    q4k_scale_min(scales, 4, sc, m);
    EXPECT_EQ(sc, (0x41 & 0x0F) | ((1 >> 6) << 4));
    q4k_scale_min(scales, 0, sc, m);
    EXPECT_EQ(m, 5);

    QuantizedMatrix<BlockQ6_K> q6;
    q6.rows = 1;
    q6.cols = 256;
    q6.blocks.resize(1);
    BlockQ6_K& c = q6.blocks[0];
    c.d = f16_from_f32(2.0f);
    for (size_t i = 0; i < 128; ++i) c.ql[i] = static_cast<uint8_t>(i * 13 + 1);
    for (size_t i = 0; i < 64; ++i) c.qh[i] = static_cast<uint8_t>(i * 29 + 3);
    // Scales run from -8 to 7, so negative and zero factors are covered.
    for (size_t i = 0; i < 16; ++i) c.scales[i] = static_cast<int8_t>(static_cast<int>(i) - 8);
    auto r6 = TypedTensor(q6).to_array2();
    for (size_t i = 0; i < 256; ++i) {
        // Each half of 128 values has 64 bytes of low nibbles and 32 bytes of high bit pairs. For
        // i = 40, h is 0, k is 1 and l is 8: ql[40] = 521 mod 256 = 9 gives low 9, and qh[8] = 235
        // shifted right by 2 gives high 2, so q = 9 + 32 = 41. With scale -6 the value is 2 * -6 *
        // (41 - 32) = -108.
        size_t h = i / 128, k = (i % 128) / 32, l = i % 32;
        uint8_t lowb = c.ql[64 * h + l + ((k == 1 || k == 3) ? 32 : 0)];
        int low = (k < 2) ? (lowb & 15) : (lowb >> 4);
        int high = (c.qh[32 * h + l] >> (2 * k)) & 3;
        int q = low | (high << 4);
        ASSERT_EQ((*r6)(0, i), 2.0f * c.scales[i / 16] * (q - 32)) << i;
    }
}

TEST(RawTensor, OwnedBytesStayValid) {
    RawTensor t = RawTensor::owned("w", {2}, DType::F32, std::vector<uint8_t>(8, 1));
    RawTensor copy = t;
    // Resetting the source must not invalidate the bytes that the copy refers to.
    t = RawTensor{};
    EXPECT_EQ(copy.bytes.size(), 8u);
    EXPECT_EQ(copy.bytes[7], 1);
}

}  // namespace
}  // namespace vemrix
