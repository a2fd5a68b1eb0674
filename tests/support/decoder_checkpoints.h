// Tiny decoder checkpoints for tests: the reference records written by
// tests/data/decoders/make_reference.py (config, tensor list, prompt, logits,
// greedy ids) and writers that lay the same weights out as safetensors
// directories or as Llama GGUF files (dense or block-quantized).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vemrix::testing {

struct DecoderTensorSpec {
    std::string name;
    std::vector<uint64_t> shape;
    uint32_t seed = 0;
    float scale = 0.0f;
    float offset = 0.0f;
};

struct DecoderReference {
    nlohmann::json config;
    std::vector<DecoderTensorSpec> tensors;
    std::vector<uint32_t> prompt;
    std::vector<std::vector<float>> logits;  // [prompt position][vocab]
    std::vector<uint32_t> greedy;
    nlohmann::json doc;  // the whole record (family extras included)

    // The tensor values by name, as the reference script made them.
    std::map<std::string, std::vector<float>> values() const;
};

// Reads "<family>.json" of the reference directory.
DecoderReference read_decoder_reference(const std::filesystem::path& dir,
                                        const std::string& family);

// The script's generator: exact float32 values in [offset - scale, offset + scale).
std::vector<float> decoder_det_values(uint32_t seed, size_t n, float scale, float offset);

// config.json, model.safetensors (F32) and a copy of `tokenizer_json` in `dir`.
void write_decoder_safetensors_dir(const std::filesystem::path& dir, const DecoderReference& ref,
                                   const std::filesystem::path& tokenizer_json);

// Copies a tokenizer.json, adding special tokens (text, id) to its added tokens.
void write_tokenizer_with_added(const std::filesystem::path& from, const std::filesystem::path& to,
                                const std::vector<std::pair<std::string, uint32_t>>& tokens);

// How the GGUF writer stores each matrix of a Llama checkpoint.
enum class GgufMatrixKind { F32, Q8_0, Q4_K, Q6_K };

// A Llama GGUF file of the reference weights: llama.* geometry and token ids,
// query/key rows interleaved per head as converters store them, matrices in
// `kind` (norms and vectors stay F32), and "rope_freqs.weight" when given.
void write_llama_gguf(const std::filesystem::path& path, const DecoderReference& ref,
                      GgufMatrixKind kind, const std::vector<float>* rope_freqs = nullptr);

// The same from a config.json record and tensors given by value (name and
// [rows, cols] or [n] shape, in file order). `arch` names the metadata prefix;
// query/key rows are interleaved for "llama" only (Qwen2 and Phi-3 files keep
// checkpoint order). Matrices whose rows are not whole blocks stay F32.
void write_llama_gguf_values(
    const std::filesystem::path& path, const nlohmann::json& config,
    const std::vector<std::pair<std::string, std::vector<uint64_t>>>& shapes,
    const std::map<std::string, std::vector<float>>& values, GgufMatrixKind kind,
    const std::vector<float>* rope_freqs = nullptr, const std::string& arch = "llama");

// A GGUF of a reference record under another architecture ("qwen2", "phi3").
void write_arch_gguf(const std::filesystem::path& path, const DecoderReference& ref,
                     GgufMatrixKind kind, const std::string& arch);

}  // namespace vemrix::testing
