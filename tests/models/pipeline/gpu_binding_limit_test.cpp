// Every family on a GPU context whose storage bindings are capped far below
// the tiny checkpoints' tables and weights: tables and weights go up as row
// ranges, long prompts run in pieces and encoder batches in sub-batches, no
// binding exceeds the cap (a larger one stops), and the results equal the
// CPU's: logits within 1e-4 relative at every step and the same greedy ids.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "engine/generation/cpu_decoder_backend.h"
#include "engine/generation/wgpu_decoder_backend.h"
#include "engine/gpu/encoder/transformer_encoder.h"
#include "engine/gpu/gpu_test_util.h"
#include "engine/gpu/kernels/add/add.h"
#include "engine/gpu/layers/gpu_kv_cache.h"
#include "models/cross_encoder/cross_encoder.h"
#include "models/gpt2/model.h"
#include "models/llama/model.h"
#include "models/mistral/model.h"
#include "models/phi/model.h"
#include "models/qwen/model.h"
#include "models/sentence_encoder/sentence_encoder.h"
#include "models/sequence_classifier/sequence_classifier.h"
#include "support/decoder_checkpoints.h"
#include "support/decoder_checks.h"
#include "support/encoder_reference.h"
#include "support/weight_writers.h"

namespace vemrix {
namespace {

namespace tw = ::vemrix::testing;

const std::filesystem::path kLimitRefDir = VEMRIX_TEST_DATA_DIR "/decoders";
const std::filesystem::path kLimitStories = VEMRIX_TEST_DATA_DIR "/models/stories260k";
const std::filesystem::path kLimitTokenizer =
    VEMRIX_TEST_DATA_DIR "/tokenizer/stories260k/tokenizer.json";

using SharedModel = std::shared_ptr<const DecoderLanguageModel>;

std::vector<uint32_t> limit_prompt(size_t n, uint32_t vocab, uint32_t seed) {
    std::vector<uint32_t> p(n);
    for (size_t i = 0; i < n; ++i) p[i] = (seed + 7 * static_cast<uint32_t>(i * i + 3 * i)) % vocab;
    return p;
}

template <typename M>
Result<SharedModel> limit_load(const std::filesystem::path& dir, Device device,
                               std::shared_ptr<WgpuContext> ctx) {
    auto m = M::load(dir, std::nullopt, device, std::move(ctx), std::nullopt);
    if (!m.ok()) return std::move(m).error();
    return SharedModel(std::move(m).value());
}

struct LimitDecoderCase {
    const char* family;
    Result<SharedModel> (*load)(const std::filesystem::path&, Device, std::shared_ptr<WgpuContext>);
};

// Every matrix of these checkpoints but the 32 x 32 projections exceeds
// 4 KiB, and a 30-token prompt's temporaries exceed it too.
TEST(GpuBindingLimit, LlamaStyleFamiliesMatchTheCpu) {
    auto ctx = gpu_test::capped_context(4096);
    if (!ctx) GTEST_SKIP() << "GPU unavailable";
    ASSERT_EQ(ctx->storage_binding_limit(), 4096u);
    const LimitDecoderCase cases[] = {{"llama", &limit_load<LlamaModel>},
                                      {"qwen2", &limit_load<QwenModel>},
                                      {"mistral", &limit_load<MistralModel>},
                                      {"phi3", &limit_load<PhiModel>}};
    tw::ScratchDir dir("gpu_binding_limit");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.family);
        const tw::DecoderReference ref = tw::read_decoder_reference(kLimitRefDir, c.family);
        tw::write_decoder_safetensors_dir(dir.path() / c.family, ref, kLimitTokenizer);
        auto cpu = c.load(dir.path() / c.family, Device::Cpu, nullptr);
        auto gpu = c.load(dir.path() / c.family, Device::Wgpu, ctx);
        ASSERT_TRUE(cpu.ok()) << cpu.error().to_string();
        ASSERT_TRUE(gpu.ok()) << gpu.error().to_string();
        const auto* tables = (*gpu)->gpu_ops()->gpu_decoder().embeddings_if_any();
        ASSERT_NE(tables, nullptr);
        EXPECT_TRUE(tables->gpu()->word_embeddings().is_row_split());
        // The pipeline's table is the stack's, and a tied head reads it too.
        const auto* llama = dynamic_cast<const LlamaStyleModel*>(gpu->get());
        ASSERT_NE(llama, nullptr);
        const auto table_parts = tables->gpu()->word_embeddings().row_chunks();
        const auto pipeline_parts =
            llama->pipeline().embeddings.gpu()->word_embeddings().row_chunks();
        ASSERT_EQ(pipeline_parts.size(), table_parts.size());
        for (size_t i = 0; i < table_parts.size(); ++i)
            EXPECT_EQ(pipeline_parts[i].tensor.buffer(), table_parts[i].tensor.buffer());
        if (ref.config.value("tie_word_embeddings", false)) {
            const auto head_parts = llama->pipeline().lm_head.gpu_weights->row_chunks();
            ASSERT_EQ(head_parts.size(), table_parts.size());
            for (size_t i = 0; i < table_parts.size(); ++i)
                EXPECT_EQ(head_parts[i].tensor.buffer(), table_parts[i].tensor.buffer());
        }
        auto backend = gpu_test::value_or_fail(WgpuDecoderBackend::create(ctx));
        EXPECT_LT(backend->positions_per_frame(**gpu, 1), 30u);
        const auto prompt = limit_prompt(30, 64, 5);
        EXPECT_EQ(tw::compare_gpu_decoder_with_cpu(**cpu, **gpu, prompt, 20).size(), 20u);
    }
}

// stories260k (tied head, 512 x 64 table, 172-wide feed-forward, rotary
// tables of 512 positions) at 8 KiB, from safetensors and from GGUF.
TEST(GpuBindingLimit, Stories260kMatchesTheCpu) {
    auto ctx = gpu_test::capped_context(8192);
    if (!ctx) GTEST_SKIP() << "GPU unavailable";
    for (const char* source : {"", "model.gguf"}) {
        SCOPED_TRACE(source);
        auto cpu = limit_load<LlamaModel>(kLimitStories / source, Device::Cpu, nullptr);
        auto gpu = limit_load<LlamaModel>(kLimitStories / source, Device::Wgpu, ctx);
        ASSERT_TRUE(cpu.ok()) << cpu.error().to_string();
        ASSERT_TRUE(gpu.ok()) << gpu.error().to_string();
        const auto prompt = limit_prompt(20, 512, 11);
        EXPECT_EQ(tw::compare_gpu_decoder_with_cpu(**cpu, **gpu, prompt, 40).size(), 40u);
    }
}

TEST(GpuBindingLimit, Gpt2MatchesTheCpu) {
    auto ctx = gpu_test::capped_context(4096);
    if (!ctx) GTEST_SKIP() << "GPU unavailable";
    const tw::DecoderReference ref = tw::read_decoder_reference(kLimitRefDir, "gpt2");
    tw::ScratchDir dir("gpu_binding_limit_gpt2");
    tw::write_decoder_safetensors_dir(dir.path(), ref, kLimitTokenizer);
    auto cpu = Gpt2Model::load(dir.path(), ModelType::Gpt2, Device::Cpu, nullptr, std::nullopt);
    auto gpu = Gpt2Model::load(dir.path(), ModelType::Gpt2, Device::Wgpu, ctx, std::nullopt);
    ASSERT_TRUE(cpu.ok()) << cpu.error().to_string();
    ASSERT_TRUE(gpu.ok()) << gpu.error().to_string();
    // The tied head reads the decoder's table (row ranges above the cap).
    const auto* tables = (*gpu)->gpu_ops()->gpu_decoder().embeddings_if_any();
    ASSERT_NE(tables, nullptr);
    const auto parts = tables->gpu()->word_embeddings().row_chunks();
    ASSERT_GE(parts.size(), 2u);
    ASSERT_TRUE((*gpu)->gpu_lm_head().has_value());
    const auto head_parts = (*gpu)->gpu_lm_head()->row_chunks();
    ASSERT_EQ(head_parts.size(), parts.size());
    for (size_t i = 0; i < parts.size(); ++i)
        EXPECT_EQ(head_parts[i].tensor.buffer(), parts[i].tensor.buffer());
    const auto prompt = limit_prompt(12, 64, 3);
    EXPECT_EQ(tw::compare_gpu_decoder_with_cpu(**cpu, **gpu, prompt, 16).size(), 16u);
}

// Encoders at 4 KiB: the word tables, position tables and feed-forward
// matrices exceed it, and the feed-forward's inner rows of the batch exceed
// it too, so they run in runs of rows.
TEST(GpuBindingLimit, EncodersMatchTheCpu) {
    auto ctx = gpu_test::capped_context(4096);
    if (!ctx) GTEST_SKIP() << "GPU unavailable";
    for (const char* name : {"minilm", "nomic", "mpnet"}) {
        SCOPED_TRACE(name);
        const auto ref = tw::encoder_reference(name);
        auto cpu = SentenceEncoder::load(tw::encoder_data_dir(name), Device::Cpu, nullptr,
                                         std::nullopt, std::nullopt);
        auto gpu = SentenceEncoder::load(tw::encoder_data_dir(name), Device::Wgpu, ctx,
                                         std::nullopt, std::nullopt);
        ASSERT_TRUE(cpu.ok()) << cpu.error().to_string();
        ASSERT_TRUE(gpu.ok()) << gpu.error().to_string();
        const auto texts = ref["texts"].get<std::vector<std::string>>();
        const auto& encoder = (*gpu)->gpu_encoder();
        const size_t seq = ref["seq"];
        // The inner rows of the batch take more than one binding.
        const auto* stack = dynamic_cast<const GpuTransformerEncoder*>(&encoder);
        ASSERT_NE(stack, nullptr);
        ASSERT_GT(texts.size() * 4 * seq * stack->metadata().intermediate_size,
                  ctx->storage_binding_limit());
        auto got = (*gpu)->encode_batch_hidden(texts);
        ASSERT_TRUE(got.ok()) << got.error().to_string();
        auto want = (*cpu)->encode_batch_hidden(texts).value();
        tw::expect_close_rel(tw::real_token_rows(got->hidden, got->mask),
                             tw::real_token_rows(want.hidden, want.mask), 1e-4,
                             std::string(name) + " hidden states");
    }
    for (const char* name : {"distilbert_classifier", "roberta_classifier"}) {
        SCOPED_TRACE(name);
        const auto ref = tw::encoder_reference(name);
        auto cpu = SequenceClassifier::load(tw::encoder_data_dir(name), Device::Cpu, nullptr,
                                            std::nullopt);
        auto gpu =
            SequenceClassifier::load(tw::encoder_data_dir(name), Device::Wgpu, ctx, std::nullopt);
        ASSERT_TRUE(cpu.ok()) << cpu.error().to_string();
        ASSERT_TRUE(gpu.ok()) << gpu.error().to_string();
        const auto texts = ref["texts"].get<std::vector<std::string>>();
        auto got = (*gpu)->forward(texts);
        ASSERT_TRUE(got.ok()) << got.error().to_string();
        auto want = (*cpu)->forward(texts).value();
        ASSERT_EQ(got->size(), want.size());
        for (size_t i = 0; i < want.size(); ++i)
            tw::expect_close_rel((*got)[i], want[i], 1e-4, std::string(name) + " logits");
    }
    {
        const auto ref = tw::encoder_reference("minilm_cross_encoder");
        auto cpu = CrossEncoder::load(tw::encoder_data_dir("minilm_cross_encoder"), Device::Cpu,
                                      nullptr, std::nullopt, std::nullopt);
        auto gpu = CrossEncoder::load(tw::encoder_data_dir("minilm_cross_encoder"), Device::Wgpu,
                                      ctx, std::nullopt, std::nullopt);
        ASSERT_TRUE(cpu.ok()) << cpu.error().to_string();
        ASSERT_TRUE(gpu.ok()) << gpu.error().to_string();
        std::vector<std::pair<std::string, std::string>> pairs;
        for (const auto& p : ref["pairs"]) pairs.emplace_back(p[0], p[1]);
        auto got = (*gpu)->score_pairs(pairs);
        ASSERT_TRUE(got.ok()) << got.error().to_string();
        tw::expect_close_rel(*got, (*cpu)->score_pairs(pairs).value(), 1e-4,
                             "cross-encoder scores");
    }
}

// ---- the caps of small devices ----------------------------------------------

// Sizes that take the tiny checkpoints' tables past 8 MiB and their
// feed-forward inner rows and (MPNet, 16 heads) the relative-position bias
// of a call as a score-shaped table past 4 MiB, while hidden states stay far
// below 1 MiB; one layer each, so the test stays quick.
constexpr size_t kCapsVocab = 66000, kCapsPositions = 264, kCapsInner = 2100, kCapsHeads = 16,
                 kCapsSeq = 256, kCapsDecoderInner = 7000, kCapsPrompt = 150;
constexpr uint64_t kCaps[] = {1u << 20, 4u << 20, 8u << 20};

bool caps_contains(const std::string& name, std::initializer_list<const char*> parts) {
    for (const char* p : parts)
        if (name.find(p) != std::string::npos) return true;
    return false;
}

// The layer index of a tensor name ("encoder.layer.3.", "h.3."), or -1.
int caps_layer_of(const std::string& name) {
    for (const char* p : {"layer.", "layers.", "h."}) {
        const size_t at = name.find(p);
        if (at == std::string::npos || (at > 0 && name[at - 1] != '.')) continue;
        const size_t digits = at + std::strlen(p);
        if (digits < name.size() && std::isdigit(static_cast<unsigned char>(name[digits])))
            return std::atoi(name.c_str() + digits);
    }
    return -1;
}

// A tiny encoder checkpoint cut to its first layer, with its vocabulary,
// positions, feed-forward width (and MPNet's head count) raised to the
// sizes above: config.json rewritten, every tensor of the new shape filled
// with random values.
void write_caps_encoder(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::filesystem::create_directories(to);
    std::filesystem::copy_file(from / "tokenizer.json", to / "tokenizer.json");
    nlohmann::json config = nlohmann::json::parse(tw::read_file(from / "config.json"));
    for (const char* key : {"vocab_size"}) config[key] = kCapsVocab;
    for (const char* key : {"max_position_embeddings", "n_positions"})
        if (config.contains(key)) config[key] = kCapsPositions;
    for (const char* key : {"intermediate_size", "hidden_dim", "n_inner"})
        if (config.contains(key)) config[key] = kCapsInner;
    for (const char* key : {"num_hidden_layers", "n_layers", "n_layer"})
        if (config.contains(key)) config[key] = 1;
    const bool mpnet = config.value("model_type", "") == "mpnet";
    if (mpnet) config["num_attention_heads"] = kCapsHeads;
    tw::write_text(to / "config.json", config.dump());

    const std::vector<uint8_t> file = tw::read_file(from / "model.safetensors");
    uint64_t n = 0;
    std::memcpy(&n, file.data(), 8);
    const auto header = nlohmann::json::parse(file.begin() + 8, file.begin() + 8 + n);
    tw::SafetensorsWriter out;
    uint32_t seed = 1;
    for (const auto& [name, entry] : header.items()) {
        if (name == "__metadata__" || caps_layer_of(name) > 0) continue;
        std::vector<uint64_t> shape = entry["shape"].get<std::vector<uint64_t>>();
        if (caps_contains(name, {"word_embeddings"})) shape[0] = kCapsVocab;
        if (caps_contains(name, {"position_embeddings"})) shape[0] = kCapsPositions;
        if (caps_contains(name, {"relative_attention_bias"})) shape[1] = kCapsHeads;
        const bool ffn_in =
            caps_contains(name, {"intermediate.dense", "ffn.lin1", "mlp.fc11", "mlp.fc12"});
        const bool ffn_out =
            caps_contains(name, {"ffn.lin2", "mlp.fc2"}) ||
            (caps_contains(name, {"output.dense"}) && !caps_contains(name, {"attention"}));
        if (ffn_in) shape[0] = kCapsInner;
        if (ffn_out && shape.size() == 2) shape[1] = kCapsInner;
        if (caps_contains(name, {"position_ids"})) {
            std::vector<uint8_t> ids(kCapsPositions * 8, 0);
            for (uint64_t i = 0; i < kCapsPositions; ++i) std::memcpy(ids.data() + 8 * i, &i, 8);
            out.add_raw(name, "I64", {1, kCapsPositions}, std::move(ids));
            continue;
        }
        size_t count = 1;
        for (uint64_t d : shape) count *= d;
        const bool norm = caps_contains(name, {"LayerNorm.weight", "layer_norm.weight",
                                               "norm1.weight", "norm2.weight", "emb_ln.weight"});
        std::vector<float> v =
            tw::random_floats(count, seed++, norm ? 0.8f : -0.1f, norm ? 1.2f : 0.1f);
        out.add_f32(name, shape, v);
    }
    out.write(to / "model.safetensors");
}

// ids [2, seq] spread over the whole vocabulary; the second row padded to
// half its length.
struct CapsBatch {
    Array<uint32_t> ids, mask, types;
};
CapsBatch caps_batch(size_t seq, uint32_t first_id) {
    std::vector<uint32_t> ids(2 * seq), mask(2 * seq, 1), types(2 * seq, 0);
    for (size_t i = 0; i < ids.size(); ++i)
        ids[i] = first_id + static_cast<uint32_t>((i * 7919) % (kCapsVocab - first_id));
    for (size_t i = seq + seq / 2; i < 2 * seq; ++i) mask[i] = 0;
    return {Array<uint32_t>::from_vector({2, seq}, ids),
            Array<uint32_t>::from_vector({2, seq}, mask),
            Array<uint32_t>::from_vector({2, seq}, types)};
}

// Every encoder family at caps of 1, 4 and 8 MiB on 256-token rows: the
// tables go up in row ranges, the feed-forward's inner rows (4.3 MB) run in
// runs of rows, the relative-position bias of 16 heads (4.2 MB as a
// score-shaped table) is bound by distance; the hidden states equal the
// CPU's.
TEST(GpuBindingLimit, EncoderFamiliesAtTheCapsOfSmallDevicesMatchTheCpu) {
    VEMRIX_GPU_CONTEXT(shared);
    (void)shared;
    struct Family {
        const char* dir;
        int kind;  // 0 sentence encoder, 1 sequence classifier, 2 cross encoder
        size_t seq;
        uint32_t first_id;  // RoBERTa keeps ids 0..2 for its specials
    };
    const Family families[] = {{"minilm", 0, kCapsSeq, 0},
                               {"nomic", 0, kCapsSeq, 0},
                               {"mpnet", 0, kCapsSeq, 3},
                               {"distilbert_classifier", 1, kCapsSeq, 0},
                               {"roberta_classifier", 1, kCapsSeq, 3},
                               {"minilm_cross_encoder", 2, kCapsSeq, 0}};
    tw::ScratchDir dir("gpu_binding_caps");
    for (const Family& f : families) {
        SCOPED_TRACE(f.dir);
        write_caps_encoder(tw::encoder_data_dir(f.dir), dir.path() / f.dir);
        const auto path = dir.path() / f.dir;
        // The hidden states of the batch on either device; the classifier
        // runs its pipeline's encoder directly.
        const auto hidden = [&](Device device,
                                std::shared_ptr<WgpuContext> ctx) -> Result<HiddenStates> {
            const CapsBatch b = caps_batch(f.seq, f.first_id);
            if (f.kind == 1) {
                VEMRIX_TRY(auto m, SequenceClassifier::load(path, device, ctx, std::nullopt));
                const EncoderPipeline& p = m->pipeline();
                ArrayF32 mask = ArrayF32::zeros({2, f.seq});
                for (size_t i = 0; i < mask.size(); ++i) mask.data()[i] = b.mask.data()[i];
                HiddenStates out{ArrayF32::zeros({1, 1, 1}), mask};
                if (device == Device::Wgpu) {
                    VEMRIX_TRY(out.hidden,
                               run_gpu_encoder(*p.gpu_encoder, ctx, b.ids, mask, &b.types));
                    return out;
                }
                VEMRIX_TRY(ArrayF32 embedded, p.embeddings.embed_cpu(b.ids, &b.types));
                VEMRIX_TRY(ArrayF32 normed, p.cpu_encoder->embed_norm(embedded));
                VEMRIX_TRY(out.hidden, p.cpu_encoder->run_layers(normed, mask));
                return out;
            }
            std::unique_ptr<EncoderModel> m;
            if (f.kind == 0) {
                VEMRIX_TRY(m, SentenceEncoder::load(path, device, ctx, std::nullopt, std::nullopt));
            } else {
                VEMRIX_TRY(m, CrossEncoder::load(path, device, ctx, std::nullopt, std::nullopt));
            }
            return m->get_hidden_states(b.ids, b.mask, &b.types);
        };
        auto want = hidden(Device::Cpu, nullptr);
        ASSERT_TRUE(want.ok()) << want.error().to_string();
        for (uint64_t cap : kCaps) {
            SCOPED_TRACE(cap);
            auto ctx = gpu_test::capped_context(cap);
            ASSERT_TRUE(ctx);
            auto got = hidden(Device::Wgpu, ctx);
            ASSERT_TRUE(got.ok()) << got.error().to_string();
            tw::expect_close_rel(tw::real_token_rows(got->hidden, got->mask),
                                 tw::real_token_rows(want->hidden, want->mask), 1e-4,
                                 "hidden states");
        }
    }
}

// Every decoder family at the same caps: tables and heads of 66,000 rows
// (8.4 MB) in row ranges, a 150-token prompt whose 7,000-wide feed-forward
// rows (4.2 MB) run in pieces; logits at every step equal the CPU's.
TEST(GpuBindingLimit, DecoderFamiliesAtTheCapsOfSmallDevicesMatchTheCpu) {
    VEMRIX_GPU_CONTEXT(shared);
    (void)shared;
    const LimitDecoderCase cases[] = {{"llama", &limit_load<LlamaModel>},
                                      {"qwen2", &limit_load<QwenModel>},
                                      {"mistral", &limit_load<MistralModel>},
                                      {"phi3", &limit_load<PhiModel>}};
    tw::ScratchDir dir("gpu_binding_caps_decoders");
    const auto scaled = [](const char* family) {
        tw::DecoderReference ref = tw::read_decoder_reference(kLimitRefDir, family);
        auto& c = ref.config;
        const bool gpt2 = c.contains("n_embd");
        c["vocab_size"] = kCapsVocab;
        for (const char* key : {"max_position_embeddings", "original_max_position_embeddings",
                                "n_positions", "n_ctx"})
            if (c.contains(key)) c[key] = kCapsPositions;
        if (!gpt2) c["intermediate_size"] = kCapsDecoderInner;
        c[gpt2 ? "n_layer" : "num_hidden_layers"] = 1;
        std::erase_if(ref.tensors,
                      [](const tw::DecoderTensorSpec& t) { return caps_layer_of(t.name) > 0; });
        for (auto& t : ref.tensors) {
            const std::string& n = t.name;
            if (caps_contains(n, {"embed_tokens", "lm_head", "wte"})) t.shape[0] = kCapsVocab;
            if (caps_contains(n, {"wpe"})) t.shape[0] = kCapsPositions;
            if (caps_contains(n, {"gate_proj", "up_proj"}) && !caps_contains(n, {"gate_up"}))
                t.shape[0] = kCapsDecoderInner;
            if (caps_contains(n, {"gate_up_proj"})) t.shape[0] = 2 * kCapsDecoderInner;
            if (caps_contains(n, {"down_proj"})) t.shape[1] = kCapsDecoderInner;
        }
        return ref;
    };
    std::vector<uint32_t> prompt(kCapsPrompt);
    for (size_t i = 0; i < prompt.size(); ++i)
        prompt[i] = static_cast<uint32_t>((i * 7919 + 5) % kCapsVocab);
    const auto check = [&](const char* family, const auto& load_fn) {
        SCOPED_TRACE(family);
        const tw::DecoderReference ref = scaled(family);
        tw::write_decoder_safetensors_dir(dir.path() / family, ref, kLimitTokenizer);
        auto cpu = load_fn(dir.path() / family, Device::Cpu, nullptr);
        ASSERT_TRUE(cpu.ok()) << cpu.error().to_string();
        for (uint64_t cap : kCaps) {
            SCOPED_TRACE(cap);
            auto ctx = gpu_test::capped_context(cap);
            ASSERT_TRUE(ctx);
            auto gpu = load_fn(dir.path() / family, Device::Wgpu, ctx);
            ASSERT_TRUE(gpu.ok()) << gpu.error().to_string();
            EXPECT_EQ(tw::compare_gpu_decoder_with_cpu(**cpu, **gpu, prompt, 3).size(), 3u);
        }
    };
    for (const auto& c : cases) check(c.family, c.load);
    check("gpt2",
          [](const std::filesystem::path& d, Device device,
             std::shared_ptr<WgpuContext> ctx) -> Result<SharedModel> {
              VEMRIX_TRY(auto m,
                         Gpt2Model::load(d, ModelType::Gpt2, device, std::move(ctx), std::nullopt));
              return SharedModel(std::move(m));
          });
}

// A binding the plans missed stops with the cap in the message instead of
// failing the whole frame on the device.
TEST(GpuBindingLimit, ABindingAboveTheCapStops) {
    auto ctx = gpu_test::capped_context(4096);
    if (!ctx) GTEST_SKIP() << "GPU unavailable";
    auto add = gpu_test::value_or_fail(GpuAdd::create(ctx));
    auto big = GpuTensor::uninitialized(ctx, {2048}, DType::F32, "big");
    auto frame = GpuFrameContext::begin(ctx);
    try {
        add.encode(frame.resources().encoder, big, big, big);
        ADD_FAILURE() << "no stop";
    } catch (const InvariantError& e) {
        EXPECT_NE(std::string(e.what()).find("exceeds the storage-binding limit of 4096 bytes"),
                  std::string::npos)
            << e.what();
    }
    (void)frame.take_encoder();
    EXPECT_TRUE(frame.finish().ok());
    // A cache layer above the cap is refused when the cache is made.
    auto cache = GpuKVCache::create(ctx, 1, 1, 4, 64, 8);
    ASSERT_FALSE(cache.ok());
    EXPECT_NE(cache.error().to_string().find("above the storage-binding limit"), std::string::npos);
}

}  // namespace
}  // namespace vemrix
