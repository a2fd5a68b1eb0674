/*
 * Runs a tiny GPT-2 checkpoint through the CPU model and compares it with stored reference logits
 * and greedy ids. The fixture writes the checkpoint to a scratch directory, loads it once and
 * shares the read-only model among its tests, which make their own KV caches. A full causal pass
 * is held against the reference and against single-token steps through a cache. The other tests
 * pin down fixed answers of the model, the errors for out-of-range input, and loading with renamed
 * tensors, a wrong vocabulary size or no GPU context.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "engine/kv_cache/cpu_kv_cache.h"
#include "models/gpt2/model.h"
#include "support/decoder_checkpoints.h"
#include "support/weight_writers.h"

namespace vemrix {
namespace {

namespace tw = ::vemrix::testing;

const std::filesystem::path kGpt2RefDir = VEMRIX_TEST_DATA_DIR "/decoders";
const std::filesystem::path kGpt2Tokenizer =
    VEMRIX_TEST_DATA_DIR "/tokenizer/stories260k/tokenizer.json";

Array<uint32_t> gpt2_ids(const std::vector<uint32_t>& v) {
    return Array<uint32_t>::from_vector(Shape{1, v.size()}, v);
}

// Greedy choice at the last position of batch row 0. The strict comparison keeps the lowest id on
// a tie. The logits need at least one position, since dim(1) - 1 would wrap around at zero.
uint32_t gpt2_argmax_last(const ArrayF32& logits) {
    const size_t s = logits.dim(1) - 1, vocab = logits.dim(2);
    uint32_t best = 0;
    for (size_t v = 1; v < vocab; ++v)
        if (logits(0, s, v) > logits(0, s, best)) best = static_cast<uint32_t>(v);
    return best;
}

// The tolerance is absolute up to magnitude 1 and relative above it: a wanted 0.3 allows 1e-4, a
// wanted -20 allows 2e-3. A NaN fails, because the comparison is false. ASSERT returns from this
// helper alone, so a caller's loop goes on to the next value.
void expect_gpt2_logits_near(float got, float want, const char* what, size_t pos, size_t v) {
    ASSERT_LE(std::fabs(got - want), 1e-4f * std::max(1.0f, std::fabs(want)))
        << what << " position " << pos << " id " << v;
}

class Gpt2Checkpoint : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ref_ = new tw::DecoderReference(tw::read_decoder_reference(kGpt2RefDir, "gpt2"));
        dir_ = new tw::ScratchDir("gpt2_model");
        tw::write_decoder_safetensors_dir(dir_->path() / "gpt2", *ref_, kGpt2Tokenizer);
        auto m = Gpt2Model::load(dir_->path() / "gpt2", ModelType::Gpt2, Device::Cpu, nullptr,
                                 std::nullopt);
        ASSERT_TRUE(m.ok()) << m.error().to_string();
        // The handle moves out of the result into a heap-held shared_ptr, which is why model()
        // dereferences twice.
        model_ = new std::shared_ptr<const Gpt2Model>(std::move(m).value());
    }
    static void TearDownTestSuite() {
        // Reverse order of creation: the model is released before the directory it was loaded
        // from.
        delete model_;
        delete dir_;
        delete ref_;
    }
    static const Gpt2Model& model() { return **model_; }

    // Static, because SetUpTestSuite runs before a fixture object exists.
    static inline tw::DecoderReference* ref_ = nullptr;
    static inline tw::ScratchDir* dir_ = nullptr;
    static inline std::shared_ptr<const Gpt2Model>* model_ = nullptr;
};

TEST_F(Gpt2Checkpoint, LogitsAtEveryPositionMatchTheReference) {
    const CpuDecoderOps* ops = model().cpu_ops();
    ASSERT_NE(ops, nullptr);
    const size_t n = ref_->prompt.size();
    auto mask = ops->causal_mask(n, 0);
    ASSERT_TRUE(mask.ok());
    auto logits = ops->forward_logits(gpt2_ids(ref_->prompt), *mask, 0, nullptr);
    ASSERT_TRUE(logits.ok()) << logits.error().to_string();
    ASSERT_EQ(logits->shape(), (Shape{1, n, 64}));
    for (size_t s = 0; s < n; ++s)
        for (size_t v = 0; v < 64; ++v)
            expect_gpt2_logits_near((*logits)(0, s, v), ref_->logits[s][v], "full", s, v);
}

TEST_F(Gpt2Checkpoint, CachedStepsEqualTheFullPassAndGreedyIdsMatch) {
    const CpuDecoderOps* ops = model().cpu_ops();
    auto cache = model().new_cache(1, 64);
    ASSERT_TRUE(cache.ok());
    std::vector<uint32_t> seq = ref_->prompt;
    const size_t n = seq.size();
    // The prefill puts the n prompt positions into the cache. Its last row of logits already gives
    // the first greedy id, so the loop below starts at step 1.
    auto prefill = ops->forward_logits(gpt2_ids(seq), *ops->causal_mask(n, 0), 0, cache->get());
    ASSERT_TRUE(prefill.ok()) << prefill.error().to_string();
    EXPECT_EQ((*cache)->seq_length(), n);
    std::vector<uint32_t> greedy{gpt2_argmax_last(*prefill)};
    for (size_t step = 1; step < ref_->greedy.size(); ++step) {
        seq.push_back(greedy.back());
        // The newest token is in seq but not yet in the cache, so its position is seq.size() - 1.
        // With a prompt of 5 ids the first step feeds position 5, which is also the cache length
        // at that moment.
        const size_t past = seq.size() - 1;
        auto one = ops->forward_logits(gpt2_ids({greedy.back()}), *ops->causal_mask(1, past), past,
                                       cache->get());
        ASSERT_TRUE(one.ok()) << one.error().to_string();
        // The same position of one full causal pass over the whole sequence.
        auto full =
            ops->forward_logits(gpt2_ids(seq), *ops->causal_mask(seq.size(), 0), 0, nullptr);
        ASSERT_TRUE(full.ok());
        for (size_t v = 0; v < 64; ++v)
            expect_gpt2_logits_near((*one)(0, 0, v), (*full)(0, seq.size() - 1, v), "step",
                                    seq.size() - 1, v);
        greedy.push_back(gpt2_argmax_last(*one));
    }
    EXPECT_EQ(greedy, ref_->greedy);
    // The last greedy id is picked but not fed back, hence the minus one.
    EXPECT_EQ((*cache)->seq_length(), n + ref_->greedy.size() - 1);
}

TEST_F(Gpt2Checkpoint, FixedAnswersOfTheFamily) {
    const Gpt2Model& m = model();
    // These ids don't come from the checkpoint: 50256 lies far outside its vocabulary of 64
    // entries.
    EXPECT_EQ(m.eos_token_id(), 50256u);
    EXPECT_EQ(m.bos_token_id(), 50256u);
    EXPECT_EQ(m.pad_token_id(), 50256u);
    EXPECT_FALSE(m.eos_token_ids().has_value());
    EXPECT_EQ(m.stop_token_ids(), (std::unordered_set<uint32_t>{50256}));
    EXPECT_EQ(m.loop_kind(), GenerationLoop::Legacy);
    EXPECT_FALSE(m.has_chat_template());
    EXPECT_EQ(m.gpu_ops(), nullptr);
    EXPECT_EQ(m.context(), nullptr);
    EXPECT_EQ(m.max_position_embeddings(), 64u);
    EXPECT_EQ(m.context_size(), 64u);
    const GenerationConfig g = m.default_generation_config();
    EXPECT_EQ(g.max_new_tokens, 50u);
    EXPECT_EQ(g.max_length, 100u);
    EXPECT_EQ(g.strategy, (DecodingStrategy{Sample{50, 0.9f, 0.1f, 0.7f}}));
    EXPECT_TRUE(g.add_bos);
    auto mask = m.causal_mask(3, 5);
    ASSERT_TRUE(mask.ok());
    EXPECT_EQ(mask->shape(), (Shape{1, 8}));
    // 3 new and 5 past positions make 8 entries of 1. The mask marks the positions in use and
    // carries no causal order itself.
    EXPECT_EQ(mask->to_vector(), std::vector<float>(8, 1.0f));
    auto cache = m.new_cache(2, 64);
    ASSERT_TRUE(cache.ok());
    const auto* cpu = kv_cache_as<CpuKVCache>(**cache);
    ASSERT_NE(cpu, nullptr);
    EXPECT_EQ(cpu->num_layers(), 2u);
    EXPECT_EQ(cpu->batch(), 2u);
    EXPECT_EQ(cpu->capacity(), 64u);
    EXPECT_EQ(cpu->kv_dim(), 32u);
    const CpuDecoder& d = m.cpu_ops()->cpu_decoder();
    EXPECT_EQ(d.num_layers(), 2u);
    EXPECT_EQ(d.hidden_size() + d.num_heads() + d.num_kv_heads() + d.head_dim(), 0u);
    // The head is the decoder's word table itself, not a copy.
    const auto* table = std::get_if<EmbeddingTable::F32>(
        &m.cpu_ops()->cpu_decoder().as<Gpt2CpuDecoder>()->embeddings().word_embeddings().storage());
    ASSERT_NE(table, nullptr);
    ASSERT_NE(m.lm_head().weights.f32(), nullptr);
    // Compares addresses, as equal contents would not rule out a second copy.
    EXPECT_EQ(m.lm_head().weights.f32()->get(), table->get());
}

TEST_F(Gpt2Checkpoint, OutOfRangeIdsAndPositionsAreErrors) {
    const CpuDecoderOps* ops = model().cpu_ops();
    auto id = ops->embed_tokens(gpt2_ids({1, 64}), 0);
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error().to_string(), "token id 64 is outside the vocabulary of 64 entries");
    // Two ids from position 63 need rows 63 and 64, but the table ends at row 63. The range in the
    // message excludes its end: 63 + 2 = 65.
    auto pos = ops->embed_tokens(gpt2_ids({1, 2}), 63);
    ASSERT_FALSE(pos.ok());
    EXPECT_EQ(pos.error().to_string(), "positions 63..65 are past the position table of 64 rows");
    // A full cache is refused and keeps its length.
    auto cache = model().new_cache(1, 8);
    ASSERT_TRUE(cache.ok());
    ASSERT_TRUE((*cache)->set_seq_length(8).ok());
    // Position 8 fits the table of 64 rows, so embedding works and the refusal below comes from
    // the cache of 8.
    auto h = ops->embed_tokens(gpt2_ids({5}), 8);
    ASSERT_TRUE(h.ok());
    auto r = ops->cpu_decoder().forward(*h, *ops->causal_mask(1, 8), 8, cache->get());
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().to_string(), ::testing::HasSubstr("cache overflow"));
    EXPECT_EQ((*cache)->seq_length(), 8u);
}

TEST(Gpt2Load, DistilNamesVocabularyMismatchAndDevice) {
    const tw::DecoderReference ref = tw::read_decoder_reference(kGpt2RefDir, "gpt2");
    tw::ScratchDir dir("gpt2_load");
    // DistilGPT-2 reads every name with the "transformer." prefix, whatever
    // the file's own model_type says.
    tw::DecoderReference distil = ref;
    for (auto& t : distil.tensors) t.name = "transformer." + t.name;
    for (size_t i = 0; i < ref.tensors.size(); ++i) distil.tensors[i].seed = ref.tensors[i].seed;
    tw::write_decoder_safetensors_dir(dir.path() / "distil", distil, kGpt2Tokenizer);
    auto d = Gpt2Model::load(dir.path() / "distil", ModelType::DistilGpt2, Device::Cpu, nullptr,
                             std::nullopt);
    ASSERT_TRUE(d.ok()) << d.error().to_string();
    // The file holds prefixed names, while ModelType::Gpt2 looks for the plain ones.
    EXPECT_FALSE(
        Gpt2Model::load(dir.path() / "distil", ModelType::Gpt2, Device::Cpu, nullptr, std::nullopt)
            .ok());
    // Same weights under the other names: the same logits.
    const CpuDecoderOps* ops = (*d)->cpu_ops();
    auto logits = ops->forward_logits(gpt2_ids(ref.prompt), *ops->causal_mask(ref.prompt.size(), 0),
                                      0, nullptr);
    ASSERT_TRUE(logits.ok());
    for (size_t v = 0; v < 64; ++v)
        expect_gpt2_logits_near((*logits)(0, 0, v), ref.logits[0][v], "distil", 0, v);

    tw::DecoderReference wrong = ref;
    // The config now claims 65 entries while the token table still has 64 rows.
    wrong.config["vocab_size"] = 65;
    tw::write_decoder_safetensors_dir(dir.path() / "wrong", wrong, kGpt2Tokenizer);
    auto w =
        Gpt2Model::load(dir.path() / "wrong", ModelType::Gpt2, Device::Cpu, nullptr, std::nullopt);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().to_string(), "LM head shape mismatch");

    // This directory loads on the CPU above, so it is the null context that fails here.
    auto gpu = Gpt2Model::load(dir.path() / "distil", ModelType::DistilGpt2, Device::Wgpu, nullptr,
                               std::nullopt);
    ASSERT_FALSE(gpu.ok());
    EXPECT_EQ(gpu.error().to_string(), "GPU device requires context");
}

}  // namespace
}  // namespace vemrix
