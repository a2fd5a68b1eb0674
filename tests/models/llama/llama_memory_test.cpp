// What a loaded Llama model keeps in memory: weights used as stored are read
// in place from the file's mapping, converted ones leave no resident source
// pages behind, and a freed model gives its memory (mapping included) back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>

#include "engine/base/alloc_stats.h"
#include "engine/base/pool.h"
#include "engine/tensor/mapped_pages.h"
#include "engine/weights/mmap_cache.h"
#include "models/llama/cpu_decoder.h"
#include "models/llama/model.h"
#include "support/decoder_checkpoints.h"
#include "support/decoder_checks.h"
#include "support/sanitizer.h"
#include "support/weight_writers.h"

namespace vemrix {
namespace {

namespace tw = ::vemrix::testing;

const std::filesystem::path kMemTokenizer =
    VEMRIX_TEST_DATA_DIR "/tokenizer/stories260k/tokenizer.json";

// A Llama of a few tens of MiB with a tied head: hidden 256, 4 layers, heads
// of 64 (4 query, 2 key/value), SwiGLU 1024, vocabulary 32000.
struct MemModel {
    nlohmann::json config;
    std::vector<std::pair<std::string, std::vector<uint64_t>>> shapes;
    std::map<std::string, std::vector<float>> values;
};

const MemModel& mem_model() {
    static const MemModel* m = [] {
        auto* out = new MemModel;
        out->config = {{"architectures", {"LlamaForCausalLM"}},
                       {"model_type", "llama"},
                       {"hidden_size", 256},
                       {"intermediate_size", 1024},
                       {"num_attention_heads", 4},
                       {"num_key_value_heads", 2},
                       {"num_hidden_layers", 4},
                       {"vocab_size", 32000},
                       {"max_position_embeddings", 256},
                       {"rms_norm_eps", 1e-5},
                       {"rope_theta", 10000.0},
                       {"bos_token_id", 1},
                       {"eos_token_id", 2},
                       {"tie_word_embeddings", true},
                       {"hidden_act", "silu"}};
        uint32_t seed = 1;
        auto add = [&](const std::string& name, std::vector<uint64_t> shape, float scale,
                       float offset) {
            size_t n = 1;
            for (uint64_t d : shape) n *= d;
            out->values[name] = tw::decoder_det_values(seed++, n, scale, offset);
            out->shapes.emplace_back(name, std::move(shape));
        };
        add("model.embed_tokens.weight", {32000, 256}, 0.5f, 0.0f);
        for (int i = 0; i < 4; ++i) {
            const std::string p = "model.layers." + std::to_string(i) + ".";
            add(p + "input_layernorm.weight", {256}, 0.1f, 1.0f);
            add(p + "self_attn.q_proj.weight", {256, 256}, 0.06f, 0.0f);
            add(p + "self_attn.k_proj.weight", {128, 256}, 0.06f, 0.0f);
            add(p + "self_attn.v_proj.weight", {128, 256}, 0.06f, 0.0f);
            add(p + "self_attn.o_proj.weight", {256, 256}, 0.06f, 0.0f);
            add(p + "post_attention_layernorm.weight", {256}, 0.1f, 1.0f);
            add(p + "mlp.gate_proj.weight", {1024, 256}, 0.06f, 0.0f);
            add(p + "mlp.up_proj.weight", {1024, 256}, 0.06f, 0.0f);
            add(p + "mlp.down_proj.weight", {256, 1024}, 0.03f, 0.0f);
        }
        add("model.norm.weight", {256}, 0.1f, 1.0f);
        return out;
    }();
    return *m;
}

// Writes the model as a safetensors folder (F32 or BF16) or a GGUF file.
std::filesystem::path write_safetensors_model(const std::filesystem::path& dir, bool bf16) {
    const MemModel& m = mem_model();
    tw::SafetensorsWriter st;
    for (const auto& [name, shape] : m.shapes)
        bf16 ? st.add_bf16(name, shape, m.values.at(name))
             : st.add_f32(name, shape, m.values.at(name));
    std::filesystem::create_directories(dir);
    st.write(dir / "model.safetensors");
    tw::write_text(dir / "config.json", m.config.dump());
    std::filesystem::copy_file(kMemTokenizer, dir / "tokenizer.json");
    return dir;
}

std::filesystem::path write_gguf_model(const std::filesystem::path& dir, tw::GgufMatrixKind kind) {
    const MemModel& m = mem_model();
    std::filesystem::create_directories(dir);
    tw::write_llama_gguf_values(dir / "model.gguf", m.config, m.shapes, m.values, kind);
    std::filesystem::copy_file(kMemTokenizer, dir / "tokenizer.json");
    return dir / "model.gguf";
}

std::shared_ptr<const LlamaModel> load_mem_model(const std::filesystem::path& path) {
    auto m = LlamaModel::load(path, std::nullopt, Device::Cpu, nullptr, std::nullopt);
    EXPECT_TRUE(m.ok()) << m.error().to_string();
    return m.ok() ? std::move(m).value() : nullptr;
}

const std::vector<uint32_t> kMemPrompt{1, 400, 9000, 31999, 7, 123};

// The largest unit the page cache maps a file in (a read maps a whole folio).
constexpr size_t kFolioBytes = size_t{2} << 20;

// Resident memory of this process (VmRSS), in bytes.
size_t process_rss() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    return 0;
}

size_t bytes_of_file(const std::filesystem::path& p) {
    return static_cast<size_t>(std::filesystem::file_size(p));
}

TEST(LlamaMemory, TensorsUsedAsStoredAreReadInPlace) {
    tw::ScratchDir dir("llama_mem_inplace");
    const std::filesystem::path st = write_safetensors_model(dir / "bf16", true);
    const std::filesystem::path file = st / "model.safetensors";
    const uint64_t heap_before_load = CountingAllocator::current_bytes();
    auto model = load_mem_model(st);
    ASSERT_TRUE(model);
    // The model's own heap holds the widened norms, the rotary tables and
    // the tokenizer's arrays, not its weights.
    EXPECT_LT(CountingAllocator::current_bytes(), heap_before_load + bytes_of_file(file) / 10);
    const SharedMapping mapping = get_or_map_file(file).value();
    // Nothing of the file was read while loading but its header (BF16
    // matrices and the BF16 table are used as stored; only the small norms
    // were copied, and widened). A read maps a folio of up to 2 MiB.
    EXPECT_LE(resident_mapped_bytes(mapping->bytes()), kFolioBytes);
    const auto& layer = model->pipeline().lm_head.cpu_weights;
    ASSERT_TRUE(layer.has_value());
    ASSERT_EQ(layer->kind(), LinearWeights::Kind::BF16);
    const auto* head = (*layer->weights.bf16_weights())->data();
    EXPECT_TRUE(reinterpret_cast<const uint8_t*>(head) >= mapping->data() &&
                reinterpret_cast<const uint8_t*>(head) < mapping->data() + mapping->size());

    // Running reads the weights in place: their pages come in from the file.
    const ArrayF32 logits = tw::decoder_full_logits(*model, kMemPrompt);
    EXPECT_GT(resident_mapped_bytes(mapping->bytes()), bytes_of_file(file) / 2);
    ASSERT_EQ(logits.dim(2), 32000u);
    for (float v : logits.to_vector()) ASSERT_TRUE(std::isfinite(v));
}

// Whether `p` points into `m`.
bool in_mapping(const void* p, const MappedFile& m) {
    const auto* b = static_cast<const uint8_t*>(p);
    return b >= m.data() && b < m.data() + m.size();
}

TEST(LlamaMemory, GgufBlocksAreReadInPlaceQueryAndKeyRowsIncluded) {
    tw::ScratchDir dir("llama_mem_q8");
    const std::filesystem::path gguf = write_gguf_model(dir / "q8", tw::GgufMatrixKind::Q8_0);
    auto model = load_mem_model(gguf);
    ASSERT_TRUE(model);
    const SharedMapping mapping = get_or_map_file(gguf).value();
    // Only the small norms were read while loading, and their pages went
    // again.
    EXPECT_LE(resident_mapped_bytes(mapping->bytes()), kFolioBytes);
    // The tied head is the embedding table itself, read in place.
    const auto& table = model->pipeline().embeddings.cpu()->word_embeddings().storage();
    ASSERT_TRUE(std::holds_alternative<EmbeddingTable::Q8_0>(table));
    const auto& head = *model->pipeline().lm_head.cpu_weights;
    ASSERT_EQ(head.kind(), LinearWeights::Kind::Q8_0);
    EXPECT_EQ(head.weights.q8_0()->get(), std::get<EmbeddingTable::Q8_0>(table).get());
    EXPECT_TRUE(in_mapping((*head.weights.q8_0())->blocks.data(), *mapping));
    EXPECT_EQ((*head.weights.q8_0())->packed_rows, 0u);
    // Layer matrices in place in file order, the query/key projections too
    // (their outputs are put back into checkpoint order); matrices under
    // 64 KiB, such as the key and value projections here, are copied.
    const auto* decoder = dynamic_cast<const LlamaCpuDecoder*>(&model->cpu_decoder());
    ASSERT_NE(decoder, nullptr);
    const auto& attn = decoder->layers().front().self_attn;
    const auto& q = **attn.q_proj.weights.q8_0();
    const auto& o = **attn.o_proj.weights.q8_0();
    const auto& up = **decoder->layers().front().feed_forward.up.weights.q8_0();
    EXPECT_TRUE(in_mapping(q.blocks.data(), *mapping));
    EXPECT_EQ(q.packed_rows, 0u);
    EXPECT_EQ(attn.q_file_order_heads, 64u);
    EXPECT_EQ(attn.k_file_order_heads, 64u);
    EXPECT_TRUE(in_mapping(o.blocks.data(), *mapping));
    EXPECT_TRUE(in_mapping(up.blocks.data(), *mapping));
    const ArrayF32 logits = tw::decoder_full_logits(*model, kMemPrompt);
    for (float x : logits.to_vector()) ASSERT_TRUE(std::isfinite(x));
}

TEST(LlamaMemory, ConvertedWeightsKeepNoSourcePagesResident) {
    tw::ScratchDir dir("llama_mem_convert");
    // BF16 weights quantized to Q8_0 at load (the table and the tied head
    // once, shared): nothing of the file is used in place.
    const std::filesystem::path st = write_safetensors_model(dir / "bf16", true);
    const std::filesystem::path file = st / "model.safetensors";
    LoadConfig q8;
    q8.weight_dtype = DType::Q8_0;
    auto m = LlamaModel::load(st, std::nullopt, Device::Cpu, nullptr, q8);
    ASSERT_TRUE(m.ok()) << m.error().to_string();
    const auto& model = *m;
    const SharedMapping mapping = get_or_map_file(file).value();
    EXPECT_LE(resident_mapped_bytes(mapping->bytes()), kFolioBytes);
    const auto& table = model->pipeline().embeddings.cpu()->word_embeddings().storage();
    ASSERT_TRUE(std::holds_alternative<EmbeddingTable::Q8_0>(table));
    ASSERT_EQ(model->pipeline().lm_head.cpu_weights->kind(), LinearWeights::Kind::Q8_0);
    EXPECT_EQ(model->pipeline().lm_head.cpu_weights->weights.q8_0()->get(),
              std::get<EmbeddingTable::Q8_0>(table).get());
    (void)tw::decoder_full_logits(*model, kMemPrompt);
    EXPECT_LE(resident_mapped_bytes(mapping->bytes()), kFolioBytes);
}

// Loading and freeing a model again and again leaves the process as it was:
// the file is unmapped with its last user and the heap gives its blocks back.
TEST(LlamaMemory, TenLoadsAndFreesKeepTheResidentMemoryFlat) {
    tw::ScratchDir dir("llama_mem_cycles");
    const std::filesystem::path st = write_safetensors_model(dir / "f32", false);
    const std::filesystem::path q8 = write_gguf_model(dir / "q8", tw::GgufMatrixKind::Q8_0);
    const size_t model_bytes = bytes_of_file(st / "model.safetensors");
    // Start the worker pool and the tokenizer's tables before measuring.
    pool::parallel_for(0, 64, [](size_t) {});
    {
        auto warm = load_mem_model(q8);
        ASSERT_TRUE(warm);
    }
    const size_t entries = mmap_cache_entry_count();
    const size_t before = process_rss();
    const uint64_t heap_before = CountingAllocator::current_bytes();
    for (int cycle = 0; cycle < 10; ++cycle) {
        const std::filesystem::path path = cycle % 2 == 0 ? st : q8;
        {
            auto model = load_mem_model(path);
            ASSERT_TRUE(model);
            const ArrayF32 logits = tw::decoder_full_logits(*model, kMemPrompt);
            ASSERT_EQ(logits.dim(2), 32000u);
            // It was read (under the sanitizer, its quarantine and shadow
            // memory move the resident size both ways).
            if (cycle % 2 == 0 && vemrix::testing::kResidentMemoryMeaningful) {
                EXPECT_GT(process_rss(), before + model_bytes / 2);
            }
        }
        EXPECT_EQ(mmap_cache_entry_count(), entries) << "cycle " << cycle;
        EXPECT_EQ(CountingAllocator::current_bytes(), heap_before) << "cycle " << cycle;
        // A few MiB of slack for the C library's own caches and thread stacks;
        // the model is ~40 MiB. (The sanitizer's quarantine keeps freed blocks.)
        if (vemrix::testing::kResidentMemoryMeaningful) {
            EXPECT_LT(process_rss(), before + model_bytes / 5) << "cycle " << cycle;
        }
    }
}

}  // namespace
}  // namespace vemrix
