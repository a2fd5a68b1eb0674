/*
 * Loads small Llama checkpoints, from safetensors directories and from GGUF files, and compares
 * their token ids, logits, greedy continuations and text with stored reference outputs. The usual
 * path is load_llama_or_fail, then one full pass over the prompt for logits, then a greedy decode
 * through the key/value cache. Variants not kept in the test data are first written to a scratch
 * directory, where weights, config and tokenizer must be in place before the load. The other tests
 * hand the model or its decoder bad ids, positions, masks, caches, weights or files and check that
 * each outcome is an error value or a defined no-op.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "engine/kv_cache/cpu_kv_cache.h"
#include "engine/base/alloc_stats.h"
#include "engine/cpu/attention/masks.h"
#include "models/llama/cpu_decoder.h"
#include "models/llama/model.h"
#include "support/decoder_checkpoints.h"
#include "support/decoder_checks.h"
#include "support/weight_writers.h"

namespace vemrix {
namespace {

namespace tw = ::vemrix::testing;

const std::filesystem::path kStoriesDir = VEMRIX_TEST_DATA_DIR "/models/stories260k";
const std::filesystem::path kLlamaRefDir = VEMRIX_TEST_DATA_DIR "/decoders";
const std::filesystem::path kLlamaTokenizer =
    VEMRIX_TEST_DATA_DIR "/tokenizer/stories260k/tokenizer.json";
const char* const kStoriesPrompts[] = {"prompt_once_upon_a_time", "prompt_one_day",
                                       "prompt_sara_had_a_red_ball", "prompt_the_little_dog"};

// Parsing throws when the file is missing or malformed, so a test stops there instead of comparing
// against empty data.
nlohmann::json stories_golden(const char* name) {
    std::ifstream in(kStoriesDir / "golden" / (std::string(name) + ".json"));
    return nlohmann::json::parse(in);
}

// Returns null after recording the failure, because ASSERT macros need a function that returns
// void. Callers therefore have to ASSERT the pointer before they use it.
std::shared_ptr<const LlamaModel> load_llama_or_fail(
    const std::filesystem::path& path, const std::optional<LoadConfig>& options = std::nullopt) {
    auto m = LlamaModel::load(path, std::nullopt, Device::Cpu, nullptr, options);
    // The streamed message is evaluated only when the check fails, so error() is never asked of a
    // successful result.
    EXPECT_TRUE(m.ok()) << m.error().to_string();
    return m.ok() ? std::move(m).value() : nullptr;
}

// The golden prompts through a loaded stories260k: prompt ids, last-position
// logits (scaled by `head_scale` for a head that is a multiple of the table),
// 64 greedy ids through the cache and their text.
void check_stories_golden(const LlamaModel& m, float head_scale) {
    for (const char* name : kStoriesPrompts) {
        // Adds the prompt's name to each failure in this round, since the assertions below are
        // shared by four prompts.
        SCOPED_TRACE(name);
        const nlohmann::json g = stories_golden(name);
        auto ids = m.tokenize(g.at("prompt").get<std::string>());
        ASSERT_TRUE(ids.ok());
        const auto prompt = g.at("prompt_ids").get<std::vector<uint32_t>>();
        // The logits and greedy ids below are only comparable if the tokenizer gives exactly the
        // stored ids, so a mismatch ends the check here.
        ASSERT_EQ(ids->to_vector(), prompt);
        const ArrayF32 logits = tw::decoder_full_logits(m, prompt);
        const auto last = g.at("last_logits").get<std::vector<float>>();
        // Only the row of the last prompt token is stored. The tolerance grows with head_scale
        // because doubling the head also doubles any absolute error: at scale 2 a stored logit of
        // 3 must come out as 6 within 2e-4.
        for (size_t v = 0; v < last.size(); ++v)
            ASSERT_NEAR(logits(0, prompt.size() - 1, v), head_scale * last[v], 1e-4 * head_scale)
                << v;
        // The greedy ids, the cached pass and the text are compared only for an unscaled head; the
        // cached pass below takes a fixed tolerance of 1e-4.
        if (head_scale != 1.0f) continue;
        const auto greedy = tw::decoder_greedy_through_cache(m, prompt, 64, 1e-4f);
        EXPECT_EQ(greedy, g.at("greedy").at("new_ids").get<std::vector<uint32_t>>());
        auto text = m.decode(greedy);
        ASSERT_TRUE(text.ok());
        EXPECT_EQ(*text, g.at("greedy").at("new_ids_decoded").get<std::string>());
    }
}

TEST(LlamaStories, SafetensorsMatchesTheGoldenOutputs) {
    auto m = load_llama_or_fail(kStoriesDir);
    ASSERT_TRUE(m);
    check_stories_golden(*m, 1.0f);
}

TEST(LlamaStories, GgufMatchesTheGoldenOutputs) {
    auto m = load_llama_or_fail(kStoriesDir / "model.gguf");
    ASSERT_TRUE(m);
    check_stories_golden(*m, 1.0f);
}

// The untied variant, with its head changed so that a loader that reads the
// embedding table in its place fails: lm_head = 2 × table doubles the logits.
TEST(LlamaStories, UntiedHeadIsReadFromItsOwnTensor) {
    // The same tensors are written twice, as safetensors and as GGUF, so that both loaders are
    // held to the same doubled logits.
    tw::ScratchDir dir("stories_untied");
    const ModelWeights tied = ModelWeights::open(kStoriesDir).value();
    std::ifstream cfg_in(kStoriesDir / "config_untied.json");
    const nlohmann::json config = nlohmann::json::parse(cfg_in);
    // The GGUF writer takes the names and shapes as an ordered list and the numbers as a map by
    // name; both are filled in step by the lambda below.
    std::vector<std::pair<std::string, std::vector<uint64_t>>> shapes;
    std::map<std::string, std::vector<float>> values;
    tw::SafetensorsWriter st;
    // Records one tensor for both formats at once: shape and values for the later GGUF file, and
    // the same values for the safetensors writer. A tensor added any other way would be absent
    // from one of the two.
    const auto add = [&](const std::string& name, const ArrayF32& a) {
        std::vector<uint64_t> shape(a.shape().begin(), a.shape().end());
        shapes.emplace_back(name, shape);
        values[name] = a.to_vector();
        st.add_f32(name, shape, values[name]);
    };
    add("model.embed_tokens.weight", tied.get_array2("model.embed_tokens.weight").value());
    // The bound has to match the layer count of the stories checkpoint, which is 5; a lower one
    // would leave layers out of the written files.
    for (int i = 0; i < 5; ++i) {
        const std::string p = "model.layers." + std::to_string(i) + ".";
        // Norm weights are one-dimensional and projections two-dimensional, hence the separate
        // loops with get_array1 and get_array2.
        for (const char* n : {"input_layernorm.weight", "post_attention_layernorm.weight"})
            add(p + n, tied.get_array1(p + n).value());
        for (const char* n : {"self_attn.q_proj.weight", "self_attn.k_proj.weight",
                              "self_attn.v_proj.weight", "self_attn.o_proj.weight",
                              "mlp.gate_proj.weight", "mlp.up_proj.weight", "mlp.down_proj.weight"})
            add(p + n, tied.get_array2(p + n).value());
    }
    add("model.norm.weight", tied.get_array1("model.norm.weight").value());
    // A copy: the table itself is read in place from the (read-only) file.
    ArrayF32 head = tied.get_array2("model.embed_tokens.weight").value().to_owned();
    // The logits are linear in the head, so this factor passes straight through to them.
    // Multiplying by 2 is exact in binary floating point and adds no rounding of its own.
    head.for_each([](float& x) { x *= 2.0f; });
    add("lm_head.weight", head);
    std::filesystem::create_directories(dir.path() / "st");
    st.write(dir.path() / "st" / "model.safetensors");
    tw::write_text(dir.path() / "st" / "config.json", config.dump());
    std::filesystem::copy_file(kLlamaTokenizer, dir.path() / "st" / "tokenizer.json");
    auto st_model = load_llama_or_fail(dir.path() / "st");
    ASSERT_TRUE(st_model);
    // A fatal failure inside the helper returns only from the helper, so the GGUF half below still
    // runs.
    check_stories_golden(*st_model, 2.0f);

    std::filesystem::create_directories(dir.path() / "gguf");
    tw::write_llama_gguf_values(dir.path() / "gguf" / "model.gguf", config, shapes, values,
                                tw::GgufMatrixKind::F32);
    // The GGUF file gets its tokenizer.json from the directory it lies in, so the copy has to
    // precede the load.
    std::filesystem::copy_file(kLlamaTokenizer, dir.path() / "gguf" / "tokenizer.json");
    auto gguf_model = load_llama_or_fail(dir.path() / "gguf" / "model.gguf");
    ASSERT_TRUE(gguf_model);
    check_stories_golden(*gguf_model, 2.0f);
}

// A tied head shares the table: loading the untied variant costs one more
// vocabulary-sized table, a Q8_0 head exactly one Q8_0 copy.
TEST(LlamaStories, TiedHeadHoldsNoSecondCopy) {
    // Returns the model together with the growth in live bytes. The model must still be alive at
    // the second reading, or its own memory would not be counted. Both readings are cast to signed
    // before the subtraction, so a drop would show as a negative number and not wrap.
    const auto bytes_of = [](const std::filesystem::path& p, const std::optional<LoadConfig>& o) {
        const uint64_t before = CountingAllocator::current_bytes();
        auto m = load_llama_or_fail(p, o);
        const uint64_t after = CountingAllocator::current_bytes();
        return std::make_pair(std::move(m),
                              static_cast<int64_t>(after) - static_cast<int64_t>(before));
    };
    auto [tied, tied_bytes] = bytes_of(kStoriesDir, std::nullopt);
    ASSERT_TRUE(tied);
    // A reference into the loaded model, valid only while `tied` lives.
    const auto& cpu_table = tied->pipeline().embeddings.cpu()->word_embeddings().storage();
    ASSERT_TRUE(std::holds_alternative<EmbeddingTable::F32>(cpu_table));
    ASSERT_NE(tied->pipeline().lm_head.cpu_weights->weights.f32(), nullptr);
    // Compares addresses, not contents: a separate table with equal values would fail here.
    EXPECT_EQ(tied->pipeline().lm_head.cpu_weights->weights.f32()->get(),
              std::get<EmbeddingTable::F32>(cpu_table).get());

    LoadConfig q8;
    // Changes the head only. The embedding lookup still needs its float table, so the quantized
    // head has to come on top of it.
    q8.lm_head_dtype = DType::Q8_0;
    auto [quant, quant_bytes] = bytes_of(kStoriesDir, q8);
    ASSERT_TRUE(quant);
    EXPECT_EQ(quant->pipeline().lm_head.cpu_weights->kind(), LinearWeights::Kind::Q8_0);
    // With 64 columns a row takes 64 / 32 = 2 blocks, which makes 512 × 2 × 34 = 34816 bytes.
    const int64_t q8_copy = 512 * (64 / 32) * 34;  // 512 rows of two 34-byte blocks
    EXPECT_GE(quant_bytes - tied_bytes, q8_copy);
    // A second float table would add 512 × 64 × 4 = 131072 bytes, far beyond the 4096 bytes of
    // slack.
    EXPECT_LE(quant_bytes - tied_bytes, q8_copy + 4096);
    // Its logits stay close to the golden ones (a Q8_0 product).
    const nlohmann::json g = stories_golden(kStoriesPrompts[0]);
    // The wider tolerance of 0.25 applies to the last position only, the one row the golden file
    // stores.
    const auto prompt = g.at("prompt_ids").get<std::vector<uint32_t>>();
    const ArrayF32 logits = tw::decoder_full_logits(*quant, prompt);
    const auto last = g.at("last_logits").get<std::vector<float>>();
    for (size_t v = 0; v < last.size(); ++v)
        EXPECT_NEAR(logits(0, prompt.size() - 1, v), last[v], 0.25) << v;
}

// Shares one reference and one written checkpoint among all tests of the suite, so the files are
// produced once. Tests should treat both as read-only and write further files to a subdirectory of
// their own, as the rope frequency test does.
class LlamaTiny : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The reference has to be read first, because the checkpoint in "st" is written from it.
        ref_ = new tw::DecoderReference(tw::read_decoder_reference(kLlamaRefDir, "llama"));
        dir_ = new tw::ScratchDir("llama_tiny");
        tw::write_decoder_safetensors_dir(dir_->path() / "st", *ref_, kLlamaTokenizer);
    }
    static void TearDownTestSuite() {
        delete dir_;
        delete ref_;
    }
    // Static pointers let the suite hooks decide when the objects are built and destroyed, rather
    // than program start and exit.
    static inline tw::DecoderReference* ref_ = nullptr;
    static inline tw::ScratchDir* dir_ = nullptr;
};

TEST_F(LlamaTiny, SafetensorsMatchesTheReference) {
    auto m = load_llama_or_fail(dir_->path() / "st");
    ASSERT_TRUE(m);
    tw::expect_decoder_logits(tw::decoder_full_logits(*m, ref_->prompt), ref_->logits, 1e-4f);
    // Repeats the prompt through the cache and continues for 20 tokens, so an error in cached
    // positions shows even when the full pass above agrees.
    EXPECT_EQ(tw::decoder_greedy_through_cache(*m, ref_->prompt, 20, 1e-4f), ref_->greedy);
}

TEST_F(LlamaTiny, GgufWithRopeFrequencyFactors) {
    // The factors change the rotary angles and with them the logits, so this test compares against
    // the rope_freqs entries of the reference and not against ref_->logits.
    const auto factors = ref_->doc.at("rope_freqs").get<std::vector<float>>();
    std::filesystem::create_directories(dir_->path() / "freqs");
    tw::write_llama_gguf(dir_->path() / "freqs" / "model.gguf", *ref_, tw::GgufMatrixKind::F32,
                         &factors);
    std::filesystem::copy_file(kLlamaTokenizer, dir_->path() / "freqs" / "tokenizer.json");
    auto m = load_llama_or_fail(dir_->path() / "freqs" / "model.gguf");
    ASSERT_TRUE(m);
    tw::expect_decoder_logits(
        tw::decoder_full_logits(*m, ref_->prompt),
        ref_->doc.at("rope_freqs_logits").get<std::vector<std::vector<float>>>(), 1e-4f);
    EXPECT_EQ(tw::decoder_greedy_through_cache(*m, ref_->prompt, 20, 1e-4f),
              ref_->doc.at("rope_freqs_greedy").get<std::vector<uint32_t>>());
}

// Block-quantized GGUF variants of a model with 256-wide rows, against the
// float reference: the error grows as the format coarsens.
TEST(LlamaQuantized, GgufBlockFormatsStayNearTheFloatLogits) {
    // Uses a different reference from the tiny model because the block formats need wide rows:
    // Q6_K and Q4_K group 256 values into one block, which a narrower row could not fill.
    const tw::DecoderReference ref = tw::read_decoder_reference(kLlamaRefDir, "llama_blocks");
    tw::ScratchDir dir("llama_blocks");
    struct Case {
        tw::GgufMatrixKind kind;
        const char* name;
        // Worst logit error relative to the largest reference logit; measured
        // 1e-6, 0.008, 0.040 and 0.123 (weights and activations both quantized).
        float tol;
        // The kind the loaded projection must have. It shows that the loader kept the blocks;
        // weights expanded to float would pass the tolerance and still fail this check.
        LinearWeights::Kind stored;
    };
    const Case cases[] = {
        {tw::GgufMatrixKind::F32, "f32", 1e-5f, LinearWeights::Kind::F32},
        {tw::GgufMatrixKind::Q8_0, "q8_0", 0.02f, LinearWeights::Kind::Q8_0},
        {tw::GgufMatrixKind::Q6_K, "q6_k", 0.06f, LinearWeights::Kind::Q6_K},
        {tw::GgufMatrixKind::Q4_K, "q4_k", 0.2f, LinearWeights::Kind::Q4_K},
    };
    // The largest absolute reference logit turns the relative tolerances into absolute ones: with
    // a scale of 10, the q8_0 case may be off by at most 0.02 × 10 = 0.2.
    float scale = 0.0f;
    for (const auto& row : ref.logits)
        for (float v : row) scale = std::max(scale, std::fabs(v));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::create_directories(dir.path() / c.name);
        tw::write_llama_gguf(dir.path() / c.name / "model.gguf", ref, c.kind);
        std::filesystem::copy_file(kLlamaTokenizer, dir.path() / c.name / "tokenizer.json");
        auto m = load_llama_or_fail(dir.path() / c.name / "model.gguf");
        ASSERT_TRUE(m);
        // The typed decoder is needed to look at the stored weights. A null result means the model
        // runs on another decoder type, so it is checked before use.
        const auto* dec = m->cpu_ops()->cpu_decoder().as<LlamaCpuDecoder>();
        ASSERT_NE(dec, nullptr);
        EXPECT_EQ(dec->layers()[0].self_attn.q_proj.kind(), c.stored);
        const ArrayF32 logits = tw::decoder_full_logits(*m, ref.prompt);
        // Taken over every position and every vocabulary entry, so one bad row early in the prompt
        // counts as much as the last one.
        float worst = 0.0f;
        for (size_t s = 0; s < ref.prompt.size(); ++s)
            for (size_t v = 0; v < ref.logits[s].size(); ++v)
                worst = std::max(worst, std::fabs(logits(0, s, v) - ref.logits[s][v]));
        EXPECT_LE(worst, c.tol * scale) << "worst " << worst << " of " << scale;
        ::testing::Test::RecordProperty(std::string(c.name) + "_worst",
                                        std::to_string(worst / scale));
    }
}

// A cache of another kind than the CPU one.
class LlamaOtherCache final : public KVCache {
  public:
    size_t seq_length() const override { return len; }
    size_t capacity() const override { return 64; }
    // This cache stores no keys or values, only a length, which is enough to see whether a decoder
    // touched it.
    Status set_seq_length(size_t n) override {
        len = n;
        return ok_status();
    }
    void reset() override { len = 0; }
    Status increment_len(size_t n) override {
        len += n;
        return ok_status();
    }
    std::unique_ptr<KVCache> clone_box() const override {
        return std::make_unique<LlamaOtherCache>(*this);
    }
    // Public so that the test can read it directly after a forward pass.
    size_t len = 0;
};

TEST(LlamaFamily, AnswersOfTheLlamaModel) {
    auto m = load_llama_or_fail(kStoriesDir);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->device(), Device::Cpu);
    EXPECT_EQ(m->gpu_ops(), nullptr);
    EXPECT_NE(m->cpu_ops(), nullptr);
    EXPECT_EQ(m->loop_kind(), GenerationLoop::Pipelined);
    EXPECT_EQ(m->vocab_size(), 512u);
    EXPECT_EQ(m->num_layers(), 5u);
    EXPECT_EQ(m->num_heads(), 8u);
    EXPECT_EQ(m->hidden_size(), 64u);
    EXPECT_EQ(m->eos_token_id(), 2u);
    EXPECT_EQ(m->bos_token_id(), 1u);
    EXPECT_EQ(m->stop_token_ids(), (std::unordered_set<uint32_t>{2}));
    EXPECT_FALSE(m->has_chat_template());
    // Two new positions after three cached ones give two rows of five columns. The first row sees
    // the three past positions and itself but not the second token, hence 1 1 1 1 0; the second
    // row sees all five.
    auto mask = m->causal_mask(2, 3);
    ASSERT_TRUE(mask.ok());
    EXPECT_EQ(mask->shape(), (Shape{2, 5}));
    EXPECT_EQ(mask->to_vector(), (std::vector<float>{1, 1, 1, 1, 0, 1, 1, 1, 1, 1}));
    auto cache = m->new_cache(1, 100);
    ASSERT_TRUE(cache.ok());
    // The cast yields null for a cache of another kind, which is why it is checked before the
    // capacity is read.
    const auto* cpu = kv_cache_as<CpuKVCache>(**cache);
    ASSERT_NE(cpu, nullptr);
    EXPECT_EQ(cpu->capacity(), 100u);
    // A head is 64 / 8 = 8 wide, and four key/value heads of that width make 32 values per
    // position.
    EXPECT_EQ(cpu->kv_dim(), 4u * 8u);
    // Ids past the vocabulary and positions past the rotary table are errors.
    const CpuDecoderOps* ops = m->cpu_ops();
    // Valid ids run from 0 to 511, so 512 is the first one out of range; the 1 before it is valid
    // and must not hide the error.
    auto bad = ops->embed_tokens(Array<uint32_t>::from_vector(Shape{1, 2}, {1, 512}), 0);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().to_string(), "token id 512 is outside the vocabulary of 512 entries");
    // These two embedded tokens are the input of all the decoder calls that follow.
    auto h = ops->embed_tokens(Array<uint32_t>::from_vector(Shape{1, 2}, {1, 5}), 0);
    ASSERT_TRUE(h.ok());
    // Two tokens starting at 511 occupy positions 511 and 512, while the table ends at 511. The
    // message gives the range with an exclusive end, 513. The mask is built for the same offset,
    // so it cannot be the cause of the error.
    auto far = ops->cpu_decoder().forward(*h, *ops->causal_mask(2, 511), 511, nullptr);
    ASSERT_FALSE(far.ok());
    EXPECT_EQ(far.error().to_string(),
              "positions 511..513 are past the rotary table of 512 positions");
    // A mask that does not fit the scores is an error, not ignored.
    auto wrong = ops->cpu_decoder().forward(*h, ArrayF32::full(Shape{3, 2}, 1.0f), 0, nullptr);
    ASSERT_FALSE(wrong.ok());
    EXPECT_THAT(wrong.error().to_string(), ::testing::HasSubstr("does not fit scores"));
    // A cache of another kind is ignored: same output, its length unchanged.
    LlamaOtherCache other;
    auto with_other = ops->cpu_decoder().forward(*h, *ops->causal_mask(2, 0), 0, &other);
    auto without = ops->cpu_decoder().forward(*h, *ops->causal_mask(2, 0), 0, nullptr);
    ASSERT_TRUE(with_other.ok() && without.ok());
    // Exact equality is intended: both calls run the same computation, and the foreign cache must
    // not alter a single value.
    EXPECT_EQ(with_other->to_vector(), without->to_vector());
    EXPECT_EQ(other.len, 0u);
    // An empty range still advances a CPU cache.
    auto ok = ops->cpu_decoder().forward_layers(*h, *ops->causal_mask(2, 0), 0, cache->get(), 0, 0);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ((*cache)->seq_length(), 2u);
    // The whole-text forward equals the pass over the text's ids.
    auto text_logits = m->forward_text_cpu("Once upon a time");
    ASSERT_TRUE(text_logits.ok()) << text_logits.error().to_string();
    // The leading 1 is the beginning-of-sequence id, which the text entry point adds by itself;
    // the other four ids are the words of the text.
    const ArrayF32 id_logits = tw::decoder_full_logits(*m, {1, 403, 407, 261, 378});
    EXPECT_EQ(text_logits->to_vector(), id_logits.to_vector());
    // stories260k's generation_config.json holds do_sample false: its
    // settings replace the built-in ones as a whole.
    const GenerationConfig g = m->default_generation_config();
    EXPECT_FALSE(g.max_new_tokens.has_value());
    EXPECT_EQ(g.strategy, (DecodingStrategy{Greedy{}}));
    EXPECT_EQ(g.max_length, 512u);
    EXPECT_EQ(g.repetition_penalty, 1.0f);
    EXPECT_TRUE(g.add_bos);
}

TEST_F(LlamaTiny, BuiltInGenerationDefaultsWithoutAFile) {
    auto m = load_llama_or_fail(dir_->path() / "st");
    ASSERT_TRUE(m);
    // Without a settings file the strategy is sampling and max_new_tokens is 256, whereas the
    // stories checkpoint, whose file is present, gives greedy decoding and no max_new_tokens.
    const GenerationConfig g = m->default_generation_config();
    EXPECT_EQ(g.max_new_tokens, 256u);
    EXPECT_EQ(g.strategy, (DecodingStrategy{Sample{std::nullopt, 0.9f, 0.05f, 0.6f}}));
    EXPECT_EQ(g.max_length, 64u);
    EXPECT_EQ(g.repetition_penalty, 1.0f);
    EXPECT_TRUE(g.add_bos);
}

TEST(LlamaFamily, StopSetHoldsTheFirstEosAndEotId) {
    const tw::DecoderReference ref = tw::read_decoder_reference(kLlamaRefDir, "llama");
    tw::ScratchDir dir("llama_eos");
    // Works on a copy in which only the end-of-sequence ids differ; the weights stay those of the
    // reference.
    tw::DecoderReference three = ref;
    three.config["eos_token_id"] = {2, 8, 9};
    tw::write_decoder_safetensors_dir(dir.path(), three, kLlamaTokenizer);
    // Has to follow the checkpoint writer, which is handed the plain tokenizer; in the other order
    // the added token 9 could be lost.
    tw::write_tokenizer_with_added(kLlamaTokenizer, dir.path() / "tokenizer.json",
                                   {{"<|eot_id|>", 9}});
    auto m = load_llama_or_fail(dir.path());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->eos_token_id(), 2u);
    EXPECT_EQ(m->eos_token_ids(), (std::vector<uint32_t>{2, 8, 9}));
    // Id 8 is listed as an end-of-sequence id but does not stop generation: 2 is in the set as the
    // first of the list, and 9 because the tokenizer names it <|eot_id|>.
    EXPECT_EQ(m->stop_token_ids(), (std::unordered_set<uint32_t>{2, 9}));
}

// A broken invariant inside a pool task (a Q8_0 projection that holds fewer
// blocks than its rows need) reaches the caller as an error value, never a
// terminate.
TEST(LlamaFamily, InvariantStopsInThePoolAreErrors) {
    // The sizes agree with each other, 2 heads × 32 = 64, so that no shape check fails before the
    // damaged projection is reached.
    ModelMetadata meta;
    meta.hidden_size = 64;
    meta.num_layers = 1;
    meta.num_attention_heads = 2;
    meta.num_kv_heads = 2;
    meta.head_dim = 32;
    // Takes the output width first, matching the row-by-column shape of the weights.
    const auto f32 = [](size_t out, size_t in) {
        return LinearLayer::new_f32(ArrayF32::full(Shape{out, in}, 0.01f), std::nullopt);
    };
    // A 64 × 64 matrix needs 64 rows × 2 blocks = 128 blocks, and this one gets a single block.
    // Building the attention from it still succeeds, so the mismatch only surfaces when forward
    // multiplies with it.
    QuantizedMatrix<BlockQ8_0> short_q;
    short_q.rows = 64;
    short_q.cols = 64;
    short_q.blocks.resize(1);
    auto attn =
        DecoderAttention::from_layers(LinearLayer::new_q8_0(std::move(short_q), std::nullopt),
                                      f32(64, 64), f32(64, 64), f32(64, 64), {64, 2, 2});
    ASSERT_TRUE(attn.ok());
    auto rope = std::make_shared<const RoPE>(RoPE::new_rope(32, 16, nullptr, 10000.0f));
    std::vector<RopeDecoderLayer> layers;
    // Everything else in the layer is well formed, with a feed-forward that goes from 64 to 128
    // and back, so the query projection is the only thing that can fail.
    layers.push_back(RopeDecoderLayer{
        std::move(attn.value()),
        SwiGluFeedForward{f32(128, 64), f32(128, 64), f32(64, 128), Activation::Silu}, rope,
        RMSNorm(ArrayF32::full(Shape{64}, 1.0f), 1e-5f),
        RMSNorm(ArrayF32::full(Shape{64}, 1.0f), 1e-5f)});
    auto dec = LlamaCpuDecoder::from_layers(meta, std::move(layers),
                                            RMSNorm(ArrayF32::full(Shape{64}, 1.0f), 1e-5f));
    auto r =
        dec->forward(ArrayF32::full(Shape{1, 4, 64}, 0.5f), create_causal_mask(4, 4), 0, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().to_string(),
                ::testing::HasSubstr("quantized weights hold 1 blocks, 64 rows of 2 needed"));
}

TEST(LlamaFamily, ChatTemplateAndMissingTokenizer) {
    // Naming the model type is what brings the chat template; the same directory loaded without a
    // type has none.
    auto m = LlamaModel::load(kStoriesDir, ModelType::Llama3_2_1B_Instruct);
    ASSERT_TRUE(m.ok()) << m.error().to_string();
    ASSERT_TRUE((*m)->has_chat_template());
    EXPECT_EQ((*m)->chat_template()->default_system_prompt(),
              "You are a helpful, harmless, and honest assistant.");
    tw::ScratchDir dir("llama_no_tokenizer");
    // The weights and config are copied but not the tokenizer, so its absence is the only reason
    // for the load to fail.
    std::filesystem::copy_file(kStoriesDir / "model.safetensors", dir.path() / "model.safetensors");
    std::filesystem::copy_file(kStoriesDir / "config.json", dir.path() / "config.json");
    auto none = LlamaModel::load(dir.path());
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().to_string(),
              "Tokenizer not found at " + (dir.path() / "tokenizer.json").string());

    // A file that cannot be parsed is named in the error.
    struct Case {
        std::filesystem::path source;  // what is loaded
        std::filesystem::path damaged;
        std::string text;
    };
    // Each case damages one file: a config cut off inside a number's object, a config with an
    // invalid byte, a truncated tokenizer, and a GGUF file that ends one byte into its version
    // field.
    const Case cases[] = {
        {dir.path(), dir.path() / "config.json", "{\"hidden_size\": 6"},
        {dir.path(), dir.path() / "config.json", "{\"model_type\": \"\xff\"}"},  // not UTF-8
        {dir.path(), dir.path() / "tokenizer.json", "{\"model\": "},
        {dir.path() / "model.gguf", dir.path() / "model.gguf", "GGUF\x03"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.damaged.filename().string());
        // Both JSON files are restored before each case, and only then is one of them overwritten.
        // Otherwise the damage of an earlier case would remain and the error could name the wrong
        // file.
        std::filesystem::copy_file(kStoriesDir / "config.json", dir.path() / "config.json",
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::copy_file(kStoriesDir / "tokenizer.json", dir.path() / "tokenizer.json",
                                   std::filesystem::copy_options::overwrite_existing);
        tw::write_text(c.damaged, c.text);
        auto failed = LlamaModel::load(c.source);
        ASSERT_FALSE(failed.ok());
        // rfind with position 0 can match only at the start, so this tests for a prefix.
        EXPECT_EQ(failed.error().to_string().rfind("cannot ", 0), 0u) << failed.error().to_string();
        EXPECT_NE(failed.error().to_string().find("\"" + c.damaged.string() + "\""),
                  std::string::npos)
            << failed.error().to_string();
    }
}

}  // namespace
}  // namespace vemrix
