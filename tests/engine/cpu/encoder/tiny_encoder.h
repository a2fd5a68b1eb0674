// A tiny BERT-layout encoder checkpoint written by the tests, and a plain
// double-precision reference forward pass over the same weights.
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/base/half.h"
#include "engine/cpu/encoder/encoder_metadata.h"
#include "engine/weights/layout.h"
#include "support/weight_writers.h"

namespace vemrix::testing {

// Each test picks a layout by overriding a few fields. hidden must be a multiple of heads, because
// the head size is taken as hidden / heads in whole numbers (32 / 4 = 8), and with rope that head
// size must be even as well.
struct TinyConfig {
    const char* name = "bert";
    size_t hidden = 32, heads = 4, inter = 64, layers = 2;
    // The flags decide which tensors get written, which names the layout gives and which branch
    // the reference takes, so a new flag has to be handled in all three places.
    bool fused = false, prenorm = false, rms = false, swiglu = false, rope = false, bf16 = false,
         t5 = false, qkv_bias = true;
};

// The trip through 16 bits leaves the value a reader of the bf16 file gets back, so the reference
// and the encoder start from equal weights.
inline float round_bf16(float x) { return bf16_bits_to_f32(f32_to_bf16_bits(x)); }

class TinyEncoder {
  public:
    TinyConfig cfg;
    std::map<std::string, std::vector<float>> t;  // values as stored (bf16-rounded when bf16)
    std::map<std::string, std::vector<uint64_t>> shapes;
    // Names in the order they were added; write() follows it, where the maps would give sorted
    // names.
    std::vector<std::string> order;

    // One generator feeds the tensors in a fixed order, so the same config and seed give the same
    // weights. A flag that adds or drops a tensor also shifts the random values of the tensors
    // after it.
    explicit TinyEncoder(TinyConfig c, uint32_t seed = 7) : cfg(c), rng_(seed) {
        const size_t h = cfg.hidden, f = cfg.inter;
        // The layout names these two, but forward() never reads them: its input is already
        // normalised. Norm weights are centred on 1 and biases on 0.
        add("embeddings.LayerNorm.weight", {h}, 1.0f, 0.1f, false);
        add("embeddings.LayerNorm.bias", {h}, 0.0f, 0.1f, false);
        for (size_t l = 0; l < cfg.layers; ++l) {
            const std::string p = "encoder.layer." + std::to_string(l) + ".";
            if (cfg.fused) {
                // The three projections are stacked by rows. With hidden 32 the shape is 96 x 32:
                // rows 0-31 are the query, 32-63 the key and 64-95 the value, as attention()
                // slices them.
                add(p + "attn.Wqkv.weight", {3 * h, h}, 0.0f, 0.3f, true);
                if (cfg.qkv_bias) add(p + "attn.Wqkv.bias", {3 * h}, 0.0f, 0.1f, false);
            } else {
                for (const char* n : {"query", "key", "value"}) {
                    add(p + "attention.self." + n + ".weight", {h, h}, 0.0f, 0.3f, true);
                    if (cfg.qkv_bias)
                        add(p + "attention.self." + n + ".bias", {h}, 0.0f, 0.1f, false);
                }
            }
            add(p + "attention.output.dense.weight", {h, h}, 0.0f, 0.3f, true);
            add(p + "attention.output.dense.bias", {h}, 0.0f, 0.1f, false);
            add(p + "attention.output.LayerNorm.weight", {h}, 1.0f, 0.1f, false);
            if (!cfg.rms) add(p + "attention.output.LayerNorm.bias", {h}, 0.0f, 0.1f, false);
            add(p + "intermediate.dense.weight", {f, h}, 0.0f, 0.3f, true);
            add(p + "intermediate.dense.bias", {f}, 0.0f, 0.1f, false);
            if (cfg.swiglu) add(p + "mlp.gate.weight", {f, h}, 0.0f, 0.3f, true);
            add(p + "output.dense.weight", {h, f}, 0.0f, 0.2f, true);
            add(p + "output.dense.bias", {h}, 0.0f, 0.1f, false);
            add(p + "output.LayerNorm.weight", {h}, 1.0f, 0.1f, false);
            if (!cfg.rms) add(p + "output.LayerNorm.bias", {h}, 0.0f, 0.1f, false);
        }
        // One table serves all layers: a row for each of the 32 values bucket() can index and a
        // column per head. It stays f32 even in a bf16 checkpoint.
        if (cfg.t5)
            add("encoder.relative_attention_bias.weight", {32, cfg.heads}, 0.0f, 1.0f, false);
    }

    // Shapes and values are looked up at write time, so a test may change both beforehand to make
    // a faulty checkpoint.
    void write(const std::filesystem::path& dir) const {
        SafetensorsWriter w;
        for (const auto& n : order) {
            // These values were already rounded in add(), so storing them in 16 bits loses nothing
            // more.
            const bool half = cfg.bf16 && bf16_names_.count(n) != 0;
            if (half)
                w.add_bf16(n, shapes.at(n), t.at(n));
            else
                w.add_f32(n, shapes.at(n), t.at(n));
        }
        w.write(dir / "model.safetensors");
    }

    // The names are templates in which {} stands for the layer number. Optional names are set just
    // where the constructor added the tensor, under the same flags.
    ModelLayout layout() const {
        ModelLayout m;
        // No tensor of this name is written; the tests feed hidden states, not token ids.
        m.token_embedding = "embeddings.word_embeddings.weight";
        EncoderLayout e;
        e.embedding_norm_weight = "embeddings.LayerNorm.weight";
        e.embedding_norm_bias = "embeddings.LayerNorm.bias";
        const std::string p = "encoder.layer.{}.";
        AttentionLayout& a = e.self_attn;
        if (cfg.fused) {
            // The same name in all three fields marks a fused matrix, and its single bias goes in
            // q_bias alone, leaving k_bias and v_bias unset.
            a.q_weight = a.k_weight = a.v_weight = p + "attn.Wqkv.weight";
            if (cfg.qkv_bias) a.q_bias = p + "attn.Wqkv.bias";
        } else {
            a.q_weight = p + "attention.self.query.weight";
            a.k_weight = p + "attention.self.key.weight";
            a.v_weight = p + "attention.self.value.weight";
            if (cfg.qkv_bias) {
                a.q_bias = p + "attention.self.query.bias";
                a.k_bias = p + "attention.self.key.bias";
                a.v_bias = p + "attention.self.value.bias";
            }
        }
        a.o_weight = p + "attention.output.dense.weight";
        a.o_bias = p + "attention.output.dense.bias";
        a.norm_weight = p + "attention.output.LayerNorm.weight";
        if (!cfg.rms) a.norm_bias = p + "attention.output.LayerNorm.bias";
        FeedForwardLayout& f = e.ffn;
        f.up_weight = p + "intermediate.dense.weight";
        f.up_bias = p + "intermediate.dense.bias";
        // metadata() says Gelu for every config, so this name is what tells a gated feed-forward
        // from a plain one.
        if (cfg.swiglu) f.gate_weight = p + "mlp.gate.weight";
        f.down_weight = p + "output.dense.weight";
        f.down_bias = p + "output.dense.bias";
        f.norm_weight = p + "output.LayerNorm.weight";
        if (!cfg.rms) f.norm_bias = p + "output.LayerNorm.bias";
        m.encoder = e;
        return m;
    }

    EncoderMetadata metadata() const {
        EncoderMetadata md;
        md.hidden_size = cfg.hidden;
        md.num_layers = cfg.layers;
        md.num_attention_heads = cfg.heads;
        md.intermediate_size = cfg.inter;
        // The epsilon, the rope base of 10000 and the 32 buckets are repeated as plain numbers in
        // layer_norm(), rope() and bucket(); change them together or the reference drifts from the
        // encoder.
        md.norm_eps = 1e-5f;
        md.activation = Activation::Gelu;
        md.head_dim = cfg.hidden / cfg.heads;
        md.max_position_embeddings = 128;
        if (cfg.rope) md.rope_theta = 10000.0f;
        if (cfg.t5) md.relative_attention_num_buckets = 32;
        md.is_prenorm = cfg.prenorm;
        md.use_rms_norm = cfg.rms;
        return md;
    }

    // Reference: hidden [B, S, W] (already embedded and normalised), mask
    // [B, S]. A fully masked row attends uniformly (-1e9 masking) when
    // `uniform_when_all_masked`, else gets zero weights.
    std::vector<double> forward(std::vector<double> x, const std::vector<float>& mask, size_t B,
                                size_t S, bool uniform_when_all_masked) const {
        // Nothing follows the last layer, so with pre-norm the result is the bare residual sum,
        // not a normalised one.
        for (size_t l = 0; l < cfg.layers; ++l)
            x = layer(x, mask, B, S, l, uniform_when_all_masked);
        return x;
    }

    std::vector<double> layer_norm(const std::vector<double>& x, const std::string& base) const {
        const size_t W = cfg.hidden;
        std::vector<double> out(x.size());
        const auto& w = t.at(base + ".weight");
        for (size_t r = 0; r < x.size() / W; ++r) {
            const double* v = &x[r * W];
            // The RMS form subtracts no mean and has no bias. It must leave before the bias lookup
            // below, since the constructor adds no such tensor and at() would throw.
            if (cfg.rms) {
                double ss = 0;
                for (size_t i = 0; i < W; ++i) ss += v[i] * v[i];
                const double inv = 1.0 / std::sqrt(ss / W + 1e-5);
                for (size_t i = 0; i < W; ++i) out[r * W + i] = v[i] * inv * w[i];
                continue;
            }
            const auto& b = t.at(base + ".bias");
            double mean = 0, var = 0;
            for (size_t i = 0; i < W; ++i) mean += v[i];
            mean /= W;
            for (size_t i = 0; i < W; ++i) var += (v[i] - mean) * (v[i] - mean);
            // Divides by W, not W - 1, and the epsilon goes inside the root, so a constant row is
            // scaled by about 316 instead of dividing by zero.
            var /= W;
            const double inv = 1.0 / std::sqrt(var + 1e-5);
            for (size_t i = 0; i < W; ++i) out[r * W + i] = (v[i] - mean) * inv * w[i] + b[i];
        }
        return out;
    }

  private:
    std::mt19937 rng_;
    // Names of the tensors to store as bf16; only the presence of a key counts.
    std::map<std::string, bool> bf16_names_;

    // Draws values in center ± spread, for example 0.9 to 1.1 for a norm weight. Add each name
    // once: a repeat would replace the values but list the name twice in order. `matrix` marks the
    // tensors that become bf16 when the config asks for it.
    void add(const std::string& name, std::vector<uint64_t> shape, float center, float spread,
             bool matrix) {
        size_t n = 1;
        for (auto d : shape) n *= d;
        std::uniform_real_distribution<float> u(-spread, spread);
        std::vector<float> v(n);
        for (auto& x : v) {
            x = center + u(rng_);
            if (cfg.bf16 && matrix) x = round_bf16(x);
        }
        if (cfg.bf16 && matrix) bf16_names_[name] = true;
        t[name] = std::move(v);
        shapes[name] = std::move(shape);
        order.push_back(name);
    }

    // y = x·Wᵀ + b over rows.
    std::vector<double> linear(const std::vector<double>& x, const std::vector<float>& w,
                               size_t out, size_t in, const std::vector<float>* b,
                               size_t w_row0 = 0, size_t b0 = 0) const {
        // w_row0 and b0 pick a block out of a fused matrix: for the key with hidden 32, output j
        // reads weight row 32 + j and bias entry 32 + j. Sums run in double although the weights
        // are float.
        const size_t rows = x.size() / in;
        std::vector<double> y(rows * out);
        for (size_t r = 0; r < rows; ++r)
            for (size_t j = 0; j < out; ++j) {
                double s = b ? (*b)[b0 + j] : 0.0;
                for (size_t k = 0; k < in; ++k) s += x[r * in + k] * w[(w_row0 + j) * in + k];
                y[r * out + j] = s;
            }
        return y;
    }

    // Rotates queries or keys in place, per head, by the token's position. Position 0 has angle 0
    // and stays as it is.
    void rope(std::vector<double>& x, size_t B, size_t S) const {
        const size_t W = cfg.hidden, H = cfg.heads, D = W / H, e = D / 2;
        for (size_t b = 0; b < B; ++b)
            for (size_t p = 0; p < S; ++p)
                for (size_t h = 0; h < H; ++h) {
                    double* v = &x[(b * S + p) * W + h * D];
                    for (size_t i = 0; i < e; ++i) {
                        // With head size 8 the four frequencies are 1, 0.1, 0.01 and 0.001.
                        const double freq = 1.0 / std::pow(10000.0, 2.0 * i / D);
                        const double c = std::cos(p * freq), s = std::sin(p * freq);
                        // Element i is paired with i + e in the other half of the head, not with
                        // its neighbour. Both are copied first because the first assignment
                        // overwrites one of them.
                        const double a = v[i], o = v[i + e];
                        v[i] = c * a - s * o;
                        v[i + e] = a * s + c * o;
                    }
                }
    }

    // Maps key position minus query position to a row of the bias table. Keys after the query use
    // rows from 16 up, the others rows 0-15. Distances below 8 have their own row and larger ones
    // share rows on a log scale: r = -3 gives 3, r = -20 gives 10 (10.64 cut down), r = 20 gives
    // 26.
    int bucket(int r) const {
        int n = -r, nb = 16, offset = n < 0 ? 16 : 0, max_exact = 8;
        n = std::abs(r);
        if (n < max_exact) return offset + n;
        float v =
            std::log(float(n) / 8.0f) / std::log(128.0f / 8.0f) * float(nb - max_exact) + 8.0f;
        // Far distances share the last row of their half; at 128 the formula reaches 16, which
        // would spill into the other half.
        v = std::min(v, float(nb - 1));
        return offset + int(v);
    }

    // Returns the projected attention output without the residual, which layer() adds. Any nonzero
    // mask value keeps its key whole; the value itself does not scale the weight.
    std::vector<double> attention(const std::vector<double>& x, const std::vector<float>& mask,
                                  size_t B, size_t S, const std::string& p, bool uniform) const {
        const size_t W = cfg.hidden, H = cfg.heads, D = W / H;
        std::vector<double> q, k, v;
        if (cfg.fused) {
            const auto& w = t.at(p + "attn.Wqkv.weight");
            const std::vector<float>* b = cfg.qkv_bias ? &t.at(p + "attn.Wqkv.bias") : nullptr;
            q = linear(x, w, W, W, b, 0, 0);
            k = linear(x, w, W, W, b, W, W);
            v = linear(x, w, W, W, b, 2 * W, 2 * W);
        } else {
            auto proj = [&](const char* n) {
                const std::string base = p + "attention.self." + n;
                return linear(x, t.at(base + ".weight"), W, W,
                              cfg.qkv_bias ? &t.at(base + ".bias") : nullptr);
            };
            q = proj("query");
            k = proj("key");
            v = proj("value");
        }
        if (cfg.rope) {
            rope(q, B, S);
            rope(k, B, S);
        }
        const double scale = 1.0 / std::sqrt(double(D));
        std::vector<double> ctx(B * S * W, 0.0), sc(S);
        for (size_t b = 0; b < B; ++b) {
            bool any = false;
            for (size_t j = 0; j < S; ++j) any = any || mask[b * S + j] != 0.0f;
            for (size_t h = 0; h < H; ++h)
                for (size_t i = 0; i < S; ++i) {
                    // The largest score among kept keys is subtracted before exp, so no exponent
                    // is above 0 and the sum is at least 1. Masked keys stay out of the maximum,
                    // or a large masked score could push the real ones to zero.
                    double mx = -1e300;
                    for (size_t j = 0; j < S; ++j) {
                        double s = 0;
                        for (size_t e = 0; e < D; ++e)
                            s += q[(b * S + i) * W + h * D + e] * k[(b * S + j) * W + h * D + e];
                        s *= scale;
                        if (cfg.t5)
                            s += t.at("encoder.relative_attention_bias.weight")
                                     [bucket(int(j) - int(i)) * H + h];
                        sc[j] = s;
                        if (mask[b * S + j] != 0.0f) mx = std::max(mx, s);
                    }
                    // ctx keeps its zeros here, so for such a row the method returns just the
                    // output bias.
                    if (!any && !uniform) continue;  // zero weights
                    double sum = 0;
                    for (size_t j = 0; j < S; ++j) {
                        // With no key kept each weight is 1 and the division by the sum makes it 1
                        // / S.
                        sc[j] = !any ? 1.0 : (mask[b * S + j] == 0.0f ? 0.0 : std::exp(sc[j] - mx));
                        sum += sc[j];
                    }
                    for (size_t j = 0; j < S; ++j)
                        for (size_t e = 0; e < D; ++e)
                            ctx[(b * S + i) * W + h * D + e] +=
                                sc[j] / sum * v[(b * S + j) * W + h * D + e];
                }
        }
        return linear(ctx, t.at(p + "attention.output.dense.weight"), W, W,
                      &t.at(p + "attention.output.dense.bias"));
    }

    std::vector<double> ffn(const std::vector<double>& x, const std::string& p) const {
        const size_t W = cfg.hidden, F = cfg.inter;
        std::vector<double> u = linear(x, t.at(p + "intermediate.dense.weight"), F, W,
                                       &t.at(p + "intermediate.dense.bias"));
        if (cfg.swiglu) {
            const std::vector<double> g = linear(x, t.at(p + "mlp.gate.weight"), F, W, nullptr);
            // The gate goes through g / (1 + e^-g) and multiplies the up projection, which gets no
            // activation of its own.
            for (size_t i = 0; i < u.size(); ++i) u[i] *= g[i] / (1.0 + std::exp(-g[i]));
        } else {
            // The exact erf form of GELU, not the tanh approximation.
            for (auto& z : u) z = 0.5 * z * (1.0 + std::erf(z / std::sqrt(2.0)));
        }
        return linear(u, t.at(p + "output.dense.weight"), W, F, &t.at(p + "output.dense.bias"));
    }

    // Both orders use the same two norm tensors: pre-norm applies them to the input of attention
    // and of the feed-forward, post-norm to the sums after each residual.
    std::vector<double> layer(std::vector<double> x, const std::vector<float>& mask, size_t B,
                              size_t S, size_t l, bool uniform) const {
        const std::string p = "encoder.layer." + std::to_string(l) + ".";
        if (cfg.prenorm) {
            const auto a =
                attention(layer_norm(x, p + "attention.output.LayerNorm"), mask, B, S, p, uniform);
            for (size_t i = 0; i < x.size(); ++i) x[i] += a[i];
            const auto f = ffn(layer_norm(x, p + "output.LayerNorm"), p);
            for (size_t i = 0; i < x.size(); ++i) x[i] += f[i];
            return x;
        }
        const auto a = attention(x, mask, B, S, p, uniform);
        for (size_t i = 0; i < x.size(); ++i) x[i] += a[i];
        x = layer_norm(x, p + "attention.output.LayerNorm");
        const auto f = ffn(x, p);
        for (size_t i = 0; i < x.size(); ++i) x[i] += f[i];
        return layer_norm(x, p + "output.LayerNorm");
    }
};

}  // namespace vemrix::testing
