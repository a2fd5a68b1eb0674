// A sentence encoder at the all-MiniLM-L6-v2 shape with random weights and
// the bert-base-uncased tokenizer, shared by the encoder and indexing benchmarks.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "models/sentence_encoder/sentence_encoder.h"

namespace vemrix::minilm_bench {

inline constexpr size_t kVocab = 30522, kHidden = 384, kLayers = 6, kHeads = 12, kInter = 1536,
                        kPositions = 512;

// A safetensors file of f32 tensors with the given names and shapes, random values.
inline void write_random_safetensors(
    const std::filesystem::path& path,
    const std::vector<std::pair<std::string, std::vector<size_t>>>& t) {
    std::string header = "{";
    size_t offset = 0;
    for (size_t i = 0; i < t.size(); ++i) {
        size_t n = 1;
        for (size_t d : t[i].second) n *= d;
        header += fmt::format(
            "{}\"{}\":{{\"dtype\":\"F32\",\"shape\":[{}],\"data_offsets\":[{},{}]}}", i ? "," : "",
            t[i].first, fmt::join(t[i].second, ","), offset, offset + 4 * n);
        offset += 4 * n;
    }
    header += "}";
    while (header.size() % 8 != 0) header += ' ';
    std::ofstream out(path, std::ios::binary);
    const uint64_t len = header.size();
    out.write(reinterpret_cast<const char*>(&len), 8);
    out.write(header.data(), std::streamsize(header.size()));
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-0.05f, 0.05f);
    for (const auto& [name, shape] : t) {
        size_t n = 1;
        for (size_t d : shape) n *= d;
        const bool norm_weight = name.find("LayerNorm.weight") != std::string::npos;
        std::vector<float> v(n);
        for (float& x : v) x = norm_weight ? 1.0f : u(rng);
        out.write(reinterpret_cast<const char*>(v.data()), std::streamsize(4 * n));
    }
}

// Writes the model directory (weights, configuration, tokenizer) into the
// temporary folder `folder`, once per process, and returns its path (a
// second write would change a file that a loaded model has mapped).
inline std::filesystem::path write_minilm_dir(const char* folder) {
    const auto dir = std::filesystem::temp_directory_path() / folder;
    static std::set<std::filesystem::path> written;
    if (!written.insert(dir).second) return dir;
    std::filesystem::create_directories(dir);
    std::vector<std::pair<std::string, std::vector<size_t>>> t = {
        {"embeddings.word_embeddings.weight", {kVocab, kHidden}},
        {"embeddings.position_embeddings.weight", {kPositions, kHidden}},
        {"embeddings.token_type_embeddings.weight", {2, kHidden}},
        {"embeddings.LayerNorm.weight", {kHidden}},
        {"embeddings.LayerNorm.bias", {kHidden}}};
    for (size_t l = 0; l < kLayers; ++l) {
        const std::string p = "encoder.layer." + std::to_string(l) + ".";
        for (const char* n : {"attention.self.query", "attention.self.key", "attention.self.value",
                              "attention.output.dense"}) {
            t.push_back({p + n + ".weight", {kHidden, kHidden}});
            t.push_back({p + n + ".bias", {kHidden}});
        }
        t.push_back({p + "attention.output.LayerNorm.weight", {kHidden}});
        t.push_back({p + "attention.output.LayerNorm.bias", {kHidden}});
        t.push_back({p + "intermediate.dense.weight", {kInter, kHidden}});
        t.push_back({p + "intermediate.dense.bias", {kInter}});
        t.push_back({p + "output.dense.weight", {kHidden, kInter}});
        t.push_back({p + "output.dense.bias", {kHidden}});
        t.push_back({p + "output.LayerNorm.weight", {kHidden}});
        t.push_back({p + "output.LayerNorm.bias", {kHidden}});
    }
    // Each file is written under a name of this process and then renamed
    // into place, so that another benchmark process that has the model
    // mapped keeps reading the file it opened.
    const std::string own = ".tmp" + std::to_string(::getpid());
    write_random_safetensors(dir / ("model.safetensors" + own), t);
    std::ofstream(dir / ("config.json" + own))
        << R"({"architectures": ["BertModel"], "hidden_act": "gelu", "hidden_size": 384,
              "intermediate_size": 1536, "layer_norm_eps": 1e-12,
              "max_position_embeddings": 512, "model_type": "bert",
              "num_attention_heads": 12, "num_hidden_layers": 6, "type_vocab_size": 2,
              "vocab_size": 30522})";
    std::filesystem::copy_file(std::filesystem::path(VEMRIX_BENCH_DATA_DIR) /
                                   "tokenizer/golden/tokenizers/bert-base-uncased/"
                                   "tokenizer.json",
                               dir / ("tokenizer.json" + own),
                               std::filesystem::copy_options::overwrite_existing);
    for (const char* name : {"model.safetensors", "config.json", "tokenizer.json"})
        std::filesystem::rename(dir / (name + own), dir / name);
    return dir;
}

// The model on `device` (a GPU load uses `context`), or the process stops.
inline std::unique_ptr<SentenceEncoder> load_minilm(
    const std::filesystem::path& dir, Device device,
    std::shared_ptr<WgpuContext> context = nullptr) {
    auto m = SentenceEncoder::load(dir, device, std::move(context), std::nullopt, std::nullopt);
    if (!m.ok()) {
        std::fprintf(stderr, "%s\n", m.error().to_string().c_str());
        std::abort();
    }
    return std::move(m).value();
}

// The CPU model is written and loaded once per process into the temporary
// folder `folder`.
inline const SentenceEncoder& minilm_model(const char* folder) {
    static const std::unique_ptr<SentenceEncoder> model =
        load_minilm(write_minilm_dir(folder), Device::Cpu);
    return *model;
}

}  // namespace vemrix::minilm_bench
