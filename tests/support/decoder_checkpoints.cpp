/*
 * Builds decoder checkpoints for tests from a JSON reference that holds a seed, scale and offset
 * for each tensor instead of its weights. read_decoder_reference loads the reference, values()
 * regenerates the floats, and the writers store them as a safetensors directory or a GGUF file.
 * Both GGUF entry points that take a reference hand over to write_llama_gguf_values, which renames
 * tensors, reorders query and key rows for the llama architecture and picks how matrices are
 * stored. The same reference gives the same weights each time, so its logits can be compared with
 * a run on the written files.
 */
#include "support/decoder_checkpoints.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/weight_writers.h"

namespace vemrix::testing {

// A value depends only on seed, index, scale and offset. Changing a constant, a shift or the order
// of the steps changes the weights, and logits stored in a reference would no longer match them.
// The mixing relies on unsigned 32-bit wraparound.
std::vector<float> decoder_det_values(uint32_t seed, size_t n, float scale, float offset) {
    std::vector<float> out(n);
    for (size_t i = 0; i < n; ++i) {
        uint32_t x = static_cast<uint32_t>(i) * 0x9E3779B1u + seed * 0x85EBCA77u;
        x ^= x >> 15;
        x *= 0x2C1B3C6Du;
        x ^= x >> 12;
        x *= 0x297A2D39u;
        x ^= x >> 15;
        // The top 24 bits fit a float exactly, so u is in [0, 1) and, for a positive scale, the
        // value is in [-scale, scale) before the offset. If x >> 8 is 0xC00000, u is 0.75 and the
        // value 0.5 * scale.
        const float u = static_cast<float>(x >> 8) / static_cast<float>(1u << 24);
        out[i] = (2.0f * u - 1.0f) * scale;
        if (offset != 0.0f) out[i] += offset;
    }
    return out;
}

DecoderReference read_decoder_reference(const std::filesystem::path& dir,
                                        const std::string& family) {
    // A missing file throws with the family name, and a missing key throws from at() below, so a
    // caller never gets a half-filled reference.
    std::ifstream in(dir / (family + ".json"));
    if (!in) throw std::runtime_error("missing reference " + family);
    DecoderReference r;
    r.doc = nlohmann::json::parse(in);
    r.config = r.doc.at("config");
    for (const auto& t : r.doc.at("tensors"))
        r.tensors.push_back({t.at("name").get<std::string>(),
                             t.at("shape").get<std::vector<uint64_t>>(),
                             t.at("seed").get<uint32_t>(), t.at("scale").get<float>(),
                             t.at("offset").get<float>()});
    r.prompt = r.doc.at("prompt").get<std::vector<uint32_t>>();
    r.logits = r.doc.at("logits").get<std::vector<std::vector<float>>>();
    r.greedy = r.doc.at("greedy").get<std::vector<uint32_t>>();
    return r;
}

std::map<std::string, std::vector<float>> DecoderReference::values() const {
    std::map<std::string, std::vector<float>> out;
    for (const DecoderTensorSpec& t : tensors) {
        size_t n = 1;
        for (uint64_t d : t.shape) n *= d;
        out[t.name] = decoder_det_values(t.seed, n, t.scale, t.offset);
    }
    return out;
}

void write_decoder_safetensors_dir(const std::filesystem::path& dir, const DecoderReference& ref,
                                   const std::filesystem::path& tokenizer_json) {
    std::filesystem::create_directories(dir);
    SafetensorsWriter st;
    // values() regenerates the floats on each call, so the map is built once, before the loop.
    const auto values = ref.values();
    for (const DecoderTensorSpec& t : ref.tensors) st.add_f32(t.name, t.shape, values.at(t.name));
    st.write(dir / "model.safetensors");
    write_text(dir / "config.json", ref.config.dump(1));
    // Without overwrite_existing, a second write into the same directory would throw.
    std::filesystem::copy_file(tokenizer_json, dir / "tokenizer.json",
                               std::filesystem::copy_options::overwrite_existing);
}

void write_tokenizer_with_added(const std::filesystem::path& from, const std::filesystem::path& to,
                                const std::vector<std::pair<std::string, uint32_t>>& tokens) {
    std::ifstream in(from);
    nlohmann::json j = nlohmann::json::parse(in);
    // Ids are written as given, with no check against those already in the file. If added_tokens
    // is absent, the first push creates the array.
    for (const auto& [text, id] : tokens)
        j["added_tokens"].push_back({{"id", id},
                                     {"content", text},
                                     {"single_word", false},
                                     {"lstrip", false},
                                     {"rstrip", false},
                                     {"normalized", false},
                                     {"special", true}});
    write_text(to, j.dump());
}

namespace {

// Query/key rows of each head from rotate-half order into the interleaved
// order GGUF converters store (rows j and D/2 + j of a head become 2j, 2j+1).
std::vector<float> interleave_heads(const std::vector<float>& w, size_t heads, size_t cols) {
    const size_t rows = w.size() / cols, d = rows / heads, half = d / 2;
    std::vector<float> out(w.size());
    for (size_t h = 0; h < heads; ++h)
        for (size_t j = 0; j < half; ++j)
            for (int part = 0; part < 2; ++part) {
                // With d = 4, source rows 0, 1, 2, 3 of a head go to rows 0, 2, 1, 3. d must be
                // even, or the last row of each head would stay zero.
                const size_t src = h * d + static_cast<size_t>(part) * half + j;
                const size_t dst = h * d + 2 * j + static_cast<size_t>(part);
                std::copy_n(w.begin() + static_cast<ptrdiff_t>(src * cols), cols,
                            out.begin() + static_cast<ptrdiff_t>(dst * cols));
            }
    return out;
}

std::string gguf_name(const std::string& hf) {
    if (hf == "lm_head.weight") return "output.weight";
    if (hf == "model.norm.weight") return "output_norm.weight";
    if (hf == "model.embed_tokens.weight") return "token_embd.weight";
    static const std::pair<const char*, const char*> kLayer[] = {
        {"self_attn.q_proj.weight", "attn_q.weight"},
        {"self_attn.k_proj.weight", "attn_k.weight"},
        {"self_attn.v_proj.weight", "attn_v.weight"},
        {"self_attn.o_proj.weight", "attn_output.weight"},
        {"input_layernorm.weight", "attn_norm.weight"},
        {"post_attention_layernorm.weight", "ffn_norm.weight"},
        {"mlp.gate_proj.weight", "ffn_gate.weight"},
        {"mlp.up_proj.weight", "ffn_up.weight"},
        {"mlp.down_proj.weight", "ffn_down.weight"},
        {"self_attn.q_proj.bias", "attn_q.bias"},
        {"self_attn.k_proj.bias", "attn_k.bias"},
        {"self_attn.v_proj.bias", "attn_v.bias"},
        {"self_attn.qkv_proj.weight", "attn_qkv.weight"},
        {"mlp.gate_up_proj.weight", "ffn_up.weight"},
    };
    const std::string prefix = "model.layers.";
    // What is left is taken as a layer tensor: model.layers.12.mlp.up_proj.weight gives index 12
    // and the rest mlp.up_proj.weight, and becomes blk.12.ffn_up.weight. An unlisted rest throws,
    // so no tensor is stored under a guessed name.
    const size_t dot = hf.find('.', prefix.size());
    const std::string index = hf.substr(prefix.size(), dot - prefix.size());
    const std::string rest = hf.substr(dot + 1);
    for (const auto& [from, to] : kLayer)
        if (rest == from) return "blk." + index + "." + to;
    throw std::runtime_error("no GGUF name for " + hf);
}

}  // namespace

void write_llama_gguf(const std::filesystem::path& path, const DecoderReference& ref,
                      GgufMatrixKind kind, const std::vector<float>* rope_freqs) {
    std::vector<std::pair<std::string, std::vector<uint64_t>>> shapes;
    for (const DecoderTensorSpec& t : ref.tensors) shapes.emplace_back(t.name, t.shape);
    write_llama_gguf_values(path, ref.config, shapes, ref.values(), kind, rope_freqs);
}

// Passes no rope frequencies. With an arch other than llama, the query and key rows keep the order
// they have in the reference.
void write_arch_gguf(const std::filesystem::path& path, const DecoderReference& ref,
                     GgufMatrixKind kind, const std::string& arch) {
    std::vector<std::pair<std::string, std::vector<uint64_t>>> shapes;
    for (const DecoderTensorSpec& t : ref.tensors) shapes.emplace_back(t.name, t.shape);
    write_llama_gguf_values(path, ref.config, shapes, ref.values(), kind, nullptr, arch);
}

// values needs an entry for each name in shapes, or at() throws. Taking both apart from a
// reference lets a caller write weights that did not come from seeds.
void write_llama_gguf_values(
    const std::filesystem::path& path, const nlohmann::json& c,
    const std::vector<std::pair<std::string, std::vector<uint64_t>>>& shapes,
    const std::map<std::string, std::vector<float>>& values, GgufMatrixKind kind,
    const std::vector<float>* rope_freqs, const std::string& arch) {
    const uint32_t hidden = c.at("hidden_size"), heads = c.at("num_attention_heads"),
                   kv_heads = c.at("num_key_value_heads");
    GgufWriter g;
    g.llama_geometry(arch, hidden, heads, kv_heads);
    g.set(arch + ".block_count", GgufValue::u32(c.at("num_hidden_layers").get<uint32_t>()));
    g.set(arch + ".feed_forward_length", GgufValue::u32(c.at("intermediate_size").get<uint32_t>()));
    g.set(arch + ".context_length",
          GgufValue::u32(c.at("max_position_embeddings").get<uint32_t>()));
    g.set(arch + ".vocab_size", GgufValue::u32(c.at("vocab_size").get<uint32_t>()));
    g.set(arch + ".rope.dimension_count", GgufValue::u32(hidden / heads));
    g.set(arch + ".attention.layer_norm_rms_epsilon",
          GgufValue::f32(c.at("rms_norm_eps").get<float>()));
    g.set(arch + ".rope.freq_base", GgufValue::f32(c.at("rope_theta").get<float>()));
    g.set("tokenizer.ggml.bos_token_id", GgufValue::u32(c.at("bos_token_id").get<uint32_t>()));
    g.set("tokenizer.ggml.eos_token_id", GgufValue::u32(c.at("eos_token_id").get<uint32_t>()));
    // An absent pad_token_id counts as 0, while the config keys read with at() are required and
    // throw when missing.
    g.set("tokenizer.ggml.padding_token_id", GgufValue::u32(c.value("pad_token_id", 0u)));
    for (const auto& [hf_name, shape] : shapes) {
        const std::string name = gguf_name(hf_name);
        std::vector<float> v = values.at(hf_name);
        // Tensors that are not matrices, such as norms and biases, stay f32 whatever the kind.
        if (shape.size() != 2) {
            g.add_f32(name, shape, v);
            continue;
        }
        const uint64_t rows = shape[0], cols = shape[1];
        // Keys may have fewer heads than queries, so each matrix is split by its own head count;
        // the wrong count would mix rows of different heads.
        if (arch == "llama" && name.ends_with("attn_q.weight"))
            v = interleave_heads(v, heads, cols);
        if (arch == "llama" && name.ends_with("attn_k.weight"))
            v = interleave_heads(v, kv_heads, cols);
        // The K kinds pack 256 values to a block and Q8_0 packs 32, and a row must fill whole
        // blocks, or the matrix falls back to f32. With 64 columns, Q8_0 is kept but Q4_K and Q6_K
        // become f32.
        const bool whole_blocks = cols % 256 == 0;
        switch (kind) {
            case GgufMatrixKind::F32:
                g.add_f32(name, shape, v);
                break;
            case GgufMatrixKind::Q8_0:
                cols % 32 == 0 ? g.add_q8_0(name, rows, cols, v) : g.add_f32(name, shape, v);
                break;
            case GgufMatrixKind::Q4_K:
                whole_blocks ? g.add_q4_k(name, rows, cols, v) : g.add_f32(name, shape, v);
                break;
            case GgufMatrixKind::Q6_K:
                whole_blocks ? g.add_q6_k(name, rows, cols, v) : g.add_f32(name, shape, v);
                break;
        }
    }
    if (rope_freqs) g.add_f32("rope_freqs.weight", {rope_freqs->size()}, *rope_freqs);
    g.write(path);
}

}  // namespace vemrix::testing
