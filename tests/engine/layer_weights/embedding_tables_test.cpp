/*
 * Looks up batches of token ids with CpuEmbeddings::forward and checks that the word rows, scaled
 * by the square root of the hidden size on request, come out with position and token-type rows
 * added. The helper named expected computes the reference, and results are compared exactly where
 * no lossy storage lies in between. The first tests build tables in memory with from_tables. The
 * fixture at the end writes checkpoint files and loads them with create, where the requested type
 * decides how the word table is held and what is logged.
 */
#include "engine/layer_weights/embedding_tables.h"

#include <gtest/gtest.h>

#include <cmath>

#include "engine/base/log.h"
#include "engine/base/pool.h"
#include "engine/tensor/q8_0_quantize.h"
#include "support/weight_writers.h"

#include "support/random_arrays.h"

namespace vemrix {
namespace {

namespace tw = ::vemrix::testing;

Array<uint32_t> ids(const Shape& shape, std::vector<uint32_t> v) {
    return Array<uint32_t>::from_vector(shape, v);
}

ArrayF32 emb_table(size_t rows, size_t cols, uint32_t seed) {
    return ArrayF32::from_vector({rows, cols}, tw::random_floats(rows * cols, seed));
}

// For tables that fit together. The tests of load errors call from_tables or create themselves to
// see the result.
CpuEmbeddings emb_make(EmbeddingTable w, std::optional<ArrayF32> p = std::nullopt,
                   std::optional<ArrayF32> t = std::nullopt) {
    return CpuEmbeddings::from_tables(std::move(w), std::move(p), std::move(t)).value();
}

// ((word × scale) + position) + token type, in f32, the missing terms left out.
float expected(const ArrayF32& word, uint32_t id, size_t j, bool scale, const ArrayF32* pos,
               size_t prow, const ArrayF32* tt, size_t trow) {
    // An id past the last row contributes zero instead of a read outside the table. The steps keep
    // the order of the formula, since another order could round differently and the callers
    // compare exactly. A table of width 1 gives its single column to every j. prow and trow are
    // not checked here, so callers must pass rows that exist.
    float v = id < word.dim(0) ? word(id, j) : 0.0f;
    if (scale) v *= std::sqrt(static_cast<float>(word.dim(1)));
    if (pos) v += (*pos)(prow, pos->dim(1) == 1 ? 0 : j);
    if (tt) v += (*tt)(trow, tt->dim(1) == 1 ? 0 : j);
    return v;
}

TEST(CpuEmbeddings, F32LookupWithScalePositionsAndTokenTypes) {
    const ArrayF32 word = emb_table(10, 64, 1), pos = emb_table(6, 64, 2), tt = emb_table(2, 64, 3);
    const CpuEmbeddings e = emb_make(std::make_shared<const ArrayF32>(word), pos, tt);
    const auto in = ids({2, 3}, {1, 9, 4, 0, 2, 7});
    const auto types = ids({2, 3}, {0, 1, 1, 1, 0, 0});
    for (bool scale : {false, true}) {
        // The third argument is the position of the first token: with 2, the three tokens of a
        // sequence use position rows 2, 3 and 4.
        const ArrayF32 out = e.forward(in, &types, 2, scale);
        ASSERT_EQ(out.shape(), Shape({2, 3, 64}));
        for (size_t b = 0; b < 2; ++b)
            for (size_t s = 0; s < 3; ++s)
                for (size_t j = 0; j < 64; ++j)
                    ASSERT_EQ(out(b, s, j),
                              expected(word, in(b, s), j, scale, &pos, 2 + s, &tt, types(b, s)));
    }
    // Without token-type ids, row 0 of the table is added everywhere.
    const ArrayF32 no_types = e.forward(in, nullptr, 0, false);
    for (size_t s = 0; s < 3; ++s)
        for (size_t j = 0; j < 64; ++j)
            ASSERT_EQ(no_types(1, s, j), expected(word, in(1, s), j, false, &pos, s, &tt, 0));
}

TEST(CpuEmbeddings, ScaleOfHidden64IsEight) {
    const ArrayF32 word = emb_table(3, 64, 4);
    const CpuEmbeddings e = emb_make(std::make_shared<const ArrayF32>(word));
    const ArrayF32 out = e.forward(ids({1, 1}, {2}), nullptr, 0, true);
    for (size_t j = 0; j < 64; ++j) EXPECT_EQ(out(0, 0, j), word(2, j) * 8.0f);
}

TEST(CpuEmbeddings, OutOfVocabularyIdGivesAZeroWordRow) {
    // Not an error: the word vector stays zero and the other rows still add.
    const ArrayF32 word = emb_table(4, 32, 5), pos = emb_table(8, 32, 6);
    const CpuEmbeddings e = emb_make(std::make_shared<const ArrayF32>(word), pos);
    // With 4 rows, id 4 is the first invalid one. Scaling is on, yet the output equals position
    // rows 3 and 4 unchanged, because the factor applies to the word part before positions are
    // added.
    const ArrayF32 out = e.forward(ids({1, 2}, {4, 1000}), nullptr, 3, true);
    for (size_t j = 0; j < 32; ++j) {
        EXPECT_EQ(out(0, 0, j), pos(3, j));
        EXPECT_EQ(out(0, 1, j), pos(4, j));
    }
}

TEST(CpuEmbeddings, PositionRowsStopAtTheEndOfTheTable) {
    // A zero word table leaves the position part as the whole output.
    const ArrayF32 word = ArrayF32::zeros({4, 32});
    const ArrayF32 pos = emb_table(512, 32, 7);
    const CpuEmbeddings e = emb_make(std::make_shared<const ArrayF32>(word), pos);
    const auto in = ids({1, 4}, {0, 1, 2, 3});
    // From offset 510 in a table of 512 rows, the first two tokens get rows 510 and 511 and the
    // other two get nothing added.
    const ArrayF32 out = e.forward(in, nullptr, 510, false);
    for (size_t j = 0; j < 32; ++j) {
        EXPECT_EQ(out(0, 0, j), pos(510, j));
        EXPECT_EQ(out(0, 1, j), pos(511, j));
        EXPECT_EQ(out(0, 2, j), 0.0f);
        EXPECT_EQ(out(0, 3, j), 0.0f);
    }
    // 512 is the first offset with no row left; 600 lies beyond the end, where 512 - 600 would
    // wrap in size_t.
    for (size_t off : {512u, 600u})
        for (float v : e.forward(in, nullptr, off, false).to_vector()) EXPECT_EQ(v, 0.0f);
    const ArrayF32 one = e.forward(ids({1, 1}, {0}), nullptr, 37, false);
    for (size_t j = 0; j < 32; ++j) EXPECT_EQ(one(0, 0, j), pos(37, j));
}

TEST(CpuEmbeddings, TokenTypeOutOfRangeStopsBeforeAnyWork) {
    const CpuEmbeddings e =
        emb_make(std::make_shared<const ArrayF32>(emb_table(4, 32, 8)), std::nullopt, emb_table(2, 32, 9));
    // Two rows allow the types 0 and 1, so 2 is the first bad one. Unlike a word id or position
    // beyond its table, it throws.
    const auto types = ids({1, 2}, {0, 2});
    try {
        (void)e.forward(ids({1, 2}, {0, 1}), &types, 0, false);
        FAIL() << "expected a stop";
    } catch (const InvariantError& err) {
        EXPECT_STREQ(err.what(), "Token type ID 2 is out of range [0, 2)");
    }
}

TEST(CpuEmbeddings, BF16AndQ8_0TablesDecodeRows) {
    const ArrayF32 word = emb_table(5, 64, 10);
    Array<bf16> b = Array<bf16>::uninit({5, 64});
    // Rounding to bf16 loses bits, so the lookup is compared with the rounded table b and not with
    // word.
    for (size_t i = 0; i < word.size(); ++i) b.data()[i] = bf16_from_f32(word.data()[i]);
    const CpuEmbeddings eb = emb_make(std::make_shared<const Array<bf16>>(b));
    const auto in = ids({1, 3}, {4, 0, 2});
    const ArrayF32 ob = eb.forward(in, nullptr, 0, false);
    for (size_t s = 0; s < 3; ++s)
        for (size_t j = 0; j < 64; ++j) ASSERT_EQ(ob(0, s, j), to_f32(b(in(0, s), j)));

    QuantizedMatrix<BlockQ8_0> q;
    q.blocks = quantize_matrix_q8_0(word).value();
    q.rows = 5;
    q.cols = 64;
    const auto qm = std::make_shared<const QuantizedMatrix<BlockQ8_0>>(q);
    const CpuEmbeddings eq = emb_make(qm);
    const ArrayF32 oq = eq.forward(in, nullptr, 0, false);
    for (size_t s = 0; s < 3; ++s)
        for (size_t k = 0; k < 2; ++k) {
            // A block holds 32 values, so a row of 64 columns takes two: row 4 has blocks 8 and 9.
            // A value is its stored integer times the block's scale d.
            const BlockQ8_0& blk = q.blocks[in(0, s) * 2 + k];
            for (size_t j = 0; j < 32; ++j)
                ASSERT_EQ(oq(0, s, 32 * k + j), static_cast<float>(blk.qs[j]) * to_f32(blk.d));
        }
    EXPECT_EQ(eq.word_embeddings().dtype(), DType::Q8_0);
}

TEST(CpuEmbeddings, WidthOneTablesBroadcast) {
    const ArrayF32 word = emb_table(3, 32, 11), pos = emb_table(4, 1, 12), tt = emb_table(2, 1, 13);
    const CpuEmbeddings e = emb_make(std::make_shared<const ArrayF32>(word), pos, tt);
    // Both side tables have one number a row, which is added to all 32 columns. Offset 1 selects
    // position rows 1 and 2.
    const auto types = ids({1, 2}, {1, 0});
    const ArrayF32 out = e.forward(ids({1, 2}, {0, 2}), &types, 1, false);
    for (size_t s = 0; s < 2; ++s)
        for (size_t j = 0; j < 32; ++j)
            ASSERT_EQ(out(0, s, j),
                      expected(word, s == 0 ? 0 : 2, j, false, &pos, 1 + s, &tt, s == 0 ? 1 : 0));
}

TEST(CpuEmbeddings, ResultDoesNotDependOnThreads) {
    const CpuEmbeddings e = emb_make(std::make_shared<const ArrayF32>(emb_table(50, 96, 14)),
                                 emb_table(16, 96, 15), emb_table(2, 96, 16));
    std::vector<uint32_t> v(8 * 16), t(8 * 16);
    // 7 and 50 share no factor, so the first 50 entries already visit every word row once, in
    // scattered order. The 16 tokens of a sequence use all 16 position rows.
    for (size_t i = 0; i < v.size(); ++i) {
        v[i] = static_cast<uint32_t>((i * 7) % 50);
        t[i] = static_cast<uint32_t>(i % 2);
    }
    const auto in = ids({8, 16}, v), types = ids({8, 16}, t);
    const auto one =
        pool::with_threads(1, [&] { return e.forward(in, &types, 0, true).to_vector(); });
    const auto many =
        pool::with_threads(6, [&] { return e.forward(in, &types, 0, true).to_vector(); });
    // Exact equality of floats: splitting the work among 6 threads may not change a single value.
    EXPECT_EQ(one, many);
}

TEST(CpuEmbeddings, TablesThatCannotServeALookupAreLoadErrors) {
    const auto w = std::make_shared<const ArrayF32>(emb_table(4, 32, 17));
    // A side table must be 2-D and as wide as the word table, or 1 wide. A token-type table also
    // needs a row, because forward adds row 0 when it gets no type ids.
    struct Case {
        std::optional<ArrayF32> pos, tt;
        const char* error;
    } cases[] = {
        {emb_table(8, 31, 1), std::nullopt,
         "position embedding table has 31 columns, expected the hidden size 32 (or 1)"},
        {std::nullopt, emb_table(2, 16, 2),
         "token-type embedding table has 16 columns, expected the hidden size 32 (or 1)"},
        {std::nullopt, ArrayF32::zeros({0, 32}), "token-type embedding table has no rows"},
        {ArrayF32::zeros({32}), std::nullopt, "position embedding table must be 2-D"},
    };
    for (const auto& c : cases) {
        auto r = CpuEmbeddings::from_tables(w, c.pos, c.tt);
        ASSERT_FALSE(r.ok()) << c.error;
        EXPECT_EQ(r.error().to_string(), c.error);
    }
    // A Q8_0 table whose blocks do not cover its rows.
    QuantizedMatrix<BlockQ8_0> q;
    // 4 rows of 64 / 32 = 2 blocks need 8 blocks, one more than there are.
    q.blocks.resize(7);
    q.rows = 4;
    q.cols = 64;
    auto r = CpuEmbeddings::from_tables(std::make_shared<const QuantizedMatrix<BlockQ8_0>>(q),
                                        std::nullopt, std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "Q8_0 word table holds 7 blocks, 4 rows of 2 needed");
}

// Word tables loaded from written checkpoint files.
class EmbeddingFiles : public ::testing::Test {
  protected:
    // Runs once before the tests of this fixture, which share the files and opened models and do
    // not change them. The files must be complete before open is called on them: on the folder for
    // safetensors, on the file itself for GGUF.
    static void SetUpTestSuite() {
        dir_ = new tw::ScratchDir("embeddings");
        // Kept as the reference for the tables of 6 rows and 64 columns; row r starts at index 64
        // * r.
        values_ = tw::random_floats(6 * 64, 40);
        tw::SafetensorsWriter st;
        // w48 and w1d serve the error cases: 48 columns do not divide into Q8_0 blocks of 32, and
        // a word table cannot be 1-D.
        st.add_f32("wf32", {6, 64}, values_)
            .add_bf16("wbf16", {6, 64}, values_)
            .add_f16("wf16", {6, 64}, values_)
            .add_f32("w48", {6, 48}, tw::random_floats(6 * 48, 41))
            .add_f32("w1d", {64}, tw::random_floats(64, 42))
            .add_f32("pos", {8, 64}, tw::random_floats(8 * 64, 43))
            .add_f32("tt", {2, 64}, tw::random_floats(2 * 64, 44));
        std::filesystem::create_directories(dir_->path() / "st");
        st.write(dir_->path() / "st" / "model.safetensors");
        // K-quants pack 256 values in a block, so these two tables are 256 wide and have their own
        // numbers.
        tw::GgufWriter g;
        g.add_q8_0("wq8", 6, 64, values_)
            .add_q4_k("wq4", 2, 256, tw::random_floats(512, 45))
            .add_q6_k("wq6", 2, 256, tw::random_floats(512, 46));
        g.write(dir_->path() / "e.gguf");
        st_ = new ModelWeights(ModelWeights::open(dir_->path() / "st").value());
        gguf_ = new ModelWeights(ModelWeights::open(dir_->path() / "e.gguf").value());
    }
    static void TearDownTestSuite() {
        // The models go first, so that neither outlives the folder it was opened from.
        delete st_;
        delete gguf_;
        delete dir_;
    }
    static inline tw::ScratchDir* dir_ = nullptr;
    static inline ModelWeights* st_ = nullptr;
    static inline ModelWeights* gguf_ = nullptr;
    static inline std::vector<float> values_;
};

TEST_F(EmbeddingFiles, StorageByRequest) {
    // Without a request the stored type is kept. F32, BF16 and Q8_0 are made from the safetensors
    // tables when asked for. A request the loader does not serve, such as BF16 for a Q8_0 table or
    // Q4_K for an F32 one, is no error: the table is held as F32 and the log says so.
    struct Case {
        const ModelWeights* w;
        const char* name;
        std::optional<DType> want;
        DType got;
        const char* log;  // "" for none
    } cases[] = {
        {st_, "wf32", std::nullopt, DType::F32, ""},
        {st_, "wf32", DType::BF16, DType::BF16, ""},
        {st_, "wf32", DType::Q8_0, DType::Q8_0, "Quantizing F32 embeddings to Q8_0"},
        {st_, "wbf16", std::nullopt, DType::BF16, ""},
        {st_, "wbf16", DType::F32, DType::F32, ""},
        {st_, "wbf16", DType::Q8_0, DType::Q8_0, "Quantizing BF16 embeddings to Q8_0"},
        {st_, "wf16", std::nullopt, DType::F16, ""},
        {st_, "wf16", DType::F32, DType::F32, ""},
        {gguf_, "wq8", std::nullopt, DType::Q8_0, "Loading embeddings as Native Q8_0 (Zero Copy)"},
        {gguf_, "wq8", DType::BF16, DType::F32, "Implicitly dequantizing Q8_0 embeddings to F32"},
        {gguf_, "wq4", std::nullopt, DType::Q4_K, ""},
        {gguf_, "wq4", DType::F32, DType::F32, ""},
        {gguf_, "wq6", std::nullopt, DType::Q6_K, ""},
        {gguf_, "wq4", DType::Q8_0, DType::F32, "Implicitly dequantizing Q4_K embeddings to F32"},
        {st_, "wf32", DType::Q4_K, DType::F32, "Implicitly dequantizing F32 embeddings to F32"},
    };
    for (const auto& c : cases) {
        // Made anew for each case, so messages of an earlier case are not counted.
        log::ScopedCapture cap;
        auto e = CpuEmbeddings::create(*c.w, c.name, std::nullopt, std::nullopt, c.want);
        ASSERT_TRUE(e.ok()) << c.name << ": " << e.error().to_string();
        EXPECT_EQ(e->word_embeddings().dtype(), c.got) << c.name;
        if (*c.log) {
            // Exactly one record may contain the text; the loop then finds the record by its full
            // message to check the target.
            ASSERT_EQ(cap.sink().count_containing(c.log), 1u) << c.log;
            for (const auto& rec : cap.sink().records())
                if (rec.message == c.log) {
                    EXPECT_EQ(rec.target, "vemrix_transformers::cpu::embeddings");
                }
        }
        // Every table reproduces the stored values within its storage's precision.
        const ArrayF32 out = e->forward(ids({1, 2}, {1, 0}), nullptr, 0, false);
        const std::string name = c.name;
        // These two tables were not written from values_ and are wider, so the comparison below
        // does not apply to them.
        if (name == "wq4" || name == "wq6") {
            // K-quant rows decode to exactly the stored matrix's dequantized rows.
            const ArrayF32 stored = *c.w->get_array2(name);
            for (size_t j = 0; j < 256; ++j) {
                ASSERT_EQ(out(0, 0, j), stored(1, j)) << name;
                ASSERT_EQ(out(0, 1, j), stored(0, j)) << name;
            }
            continue;
        }
        // The first id is 1, so its row starts at values_[64]. A single bound of 0.02 serves all
        // these types, since F16, BF16 and Q8_0 round the values.
        for (size_t j = 0; j < 64; ++j) ASSERT_NEAR(out(0, 0, j), values_[64 + j], 0.02) << c.name;
    }
}

TEST_F(EmbeddingFiles, SideTablesAndErrors) {
    auto e = CpuEmbeddings::create(*st_, "wf32", std::string_view("pos"), std::string_view("tt"),
                                   std::nullopt);
    ASSERT_TRUE(e.ok());
    EXPECT_TRUE(e->position_embeddings().has_value());
    EXPECT_TRUE(e->token_type_embeddings().has_value());
    // Named but absent side tables are simply left out.
    auto absent = CpuEmbeddings::create(*st_, "wf32", std::string_view("nope"),
                                        std::string_view("nada"), std::nullopt);
    ASSERT_TRUE(absent.ok());
    EXPECT_FALSE(absent->position_embeddings().has_value());
    EXPECT_FALSE(absent->token_type_embeddings().has_value());
    // Q8_0 of 48 columns: the quantizer's error.
    auto q = CpuEmbeddings::create(*st_, "w48", std::nullopt, std::nullopt, DType::Q8_0);
    ASSERT_FALSE(q.ok());
    // Looks for the block size alone, so the quantizer's wording may change.
    EXPECT_NE(q.error().to_string().find("32"), std::string::npos) << q.error().to_string();
    auto one = CpuEmbeddings::create(*st_, "w1d", std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(one.ok());
    EXPECT_EQ(one.error().to_string(), "ShapeError/IncompatibleShape: incompatible shapes");
    // A missing word table is an error, unlike the missing side tables above.
    EXPECT_FALSE(
        CpuEmbeddings::create(*st_, "missing", std::nullopt, std::nullopt, std::nullopt).ok());
}

}  // namespace
}  // namespace vemrix
