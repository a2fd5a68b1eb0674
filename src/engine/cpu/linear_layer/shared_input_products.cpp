#include "engine/cpu/linear_layer/shared_input_products.h"

#include <algorithm>

#include "engine/base/error.h"
#include "engine/base/pool.h"
#include "engine/cpu/kernels/lane_dot.h"
#include "engine/cpu/matmul/bf16_prompt_products.h"
#include "engine/cpu/matmul/quant_matmul.h"
#include "engine/cpu/matmul/work_split.h"

namespace vemrix {

namespace {

using Kind = LinearWeights::Kind;

// The layer's block rows when they fit an input of k values and a contiguous bias.
template <typename B>
bool usable(const QuantizedMatrix<B>& m, size_t k, const LinearLayer& l) {
    if (m.rows == 0 || m.cols != k || k % kBlockValues<B> != 0 || m.blocks.size() < m.rows * m.blocks_per_row()) return false;
    if (l.bias && (l.bias->ndim() != 1 || l.bias->dim(0) != m.rows || !l.bias->is_standard_layout())) return false;
    return true;
}

// One input row against dense bf16 rows: the lane-dot rows the layer's own
// product runs, cut at the same features.
bool bf16_row_usable(const LinearLayer& l, size_t k) {
    const Array<bf16>& w = **l.weights.bf16_weights();
    if (w.ndim() != 2 || w.dim(0) == 0 || w.dim(1) != k || !w.is_standard_layout()) return false;
    if (l.bias && (l.bias->ndim() != 1 || l.bias->dim(0) != w.dim(0) || !l.bias->is_standard_layout())) return false;
    return true;
}

// Whether layer l joins the shared region for an input of m rows of k values.
bool fusable(const LinearLayer& l, size_t m, size_t k) {
    switch (l.kind()) {
        case Kind::BF16: return m == 1 && bf16_row_usable(l, k);
        case Kind::Q8_0: return usable(**l.weights.q8_0(), k, l);
        case Kind::Q4_K: return usable(**l.weights.q4_k(), k, l);
        case Kind::Q6_K: return usable(**l.weights.q6_k(), k, l);
        default: return false;
    }
}

// Weight row j of a bf16 layer of k values per row.
const bf16* bf16_rows(const LinearLayer& l, size_t j, size_t k) { return (**l.weights.bf16_weights()).data() + j * k; }

// Weight row j of a Q8_0 layer where a file's row order holds it, else null.
const BlockQ8_0* q8_0_rows(const LinearLayer& l, size_t j) {
    return l.kind() == Kind::Q8_0 ? q8_0_row_order_row(**l.weights.q8_0(), j) : nullptr;
}

// Whether some layer holds Q8_0 rows in a file's row order (whose one-row
// products request the thread's next unit; the other kinds keep the split
// that claims no unit ahead).
bool any_q8_0_row_order(std::span<const LinearLayer* const> layers) {
    for (const LinearLayer* l : layers)
        if (q8_0_rows(*l, 0) != nullptr) return true;
    return false;
}

// Layer l's bias added to rows r0 .. r1-1, features j0 .. j1-1 of out (row stride n).
void add_bias(const LinearLayer& l, size_t r0, size_t r1, size_t j0, size_t j1, float* out, size_t n) {
    if (!l.bias) return;
    const float* b = l.bias->data();
    for (size_t r = r0; r < r1; ++r)
        for (size_t j = j0; j < j1; ++j) out[r * n + j] = out[r * n + j] + b[j];
}

// Rows r0 .. r1-1, features j0 .. j1-1 of layer l's product into out (row
// stride n); x is the input act was prepared from (bf16 layers: one row).
// `then`: the Q8_0 rows (a file's row order) the thread reads next, for a
// one-row Q8_0 product to request ahead.
void layer_tile(const LinearLayer& l, const float* x, const QuantActivation& act, size_t r0, size_t r1, size_t j0,
                size_t j1, float* out, size_t n, const BlockQ8_0* then = nullptr) {
    auto run = [&](const auto& m) {
        act.tile(std::span(m.blocks.data(), m.rows * m.blocks_per_row()), r0, r1, j0, j1, out, n);
    };
    switch (l.kind()) {
        case Kind::BF16: {
            const size_t k = act.cols();
            lane_dot_bf16_rows(x, bf16_rows(l, j0, k), k, j1 - j0, k, out + j0);
            break;
        }
        case Kind::Q8_0: act.tile(**l.weights.q8_0(), r0, r1, j0, j1, out, n, then); break;
        case Kind::Q4_K: run(**l.weights.q4_k()); break;
        case Kind::Q6_K: run(**l.weights.q6_k()); break;
        default: invariant_stop("layer_tile: not a block kind");
    }
    add_bias(l, r0, r1, j0, j1, out, n);
}

size_t row_bytes(const LinearLayer& l) {
    switch (l.kind()) {
        case Kind::Q8_0: return (**l.weights.q8_0()).blocks_per_row() * sizeof(BlockQ8_0);
        case Kind::Q4_K: return (**l.weights.q4_k()).blocks_per_row() * sizeof(BlockQ4_K);
        case Kind::Q6_K: return (**l.weights.q6_k()).blocks_per_row() * sizeof(BlockQ6_K);
        default: return 1;
    }
}

// The input x [m, k] (contiguous rows) prepared once for every block kind
// among `layers`.
QuantActivation shared_activation(const float* x, size_t m, size_t k, std::span<const LinearLayer* const> layers) {
    bool kquant = false, q8_0 = false;
    for (const LinearLayer* l : layers) {
        kquant = kquant || l->kind() == Kind::Q4_K || l->kind() == Kind::Q6_K;
        q8_0 = q8_0 || l->kind() == Kind::Q8_0;
    }
    return QuantActivation(x, m, k, k, kquant, q8_0);
}

}  // namespace

std::vector<ArrayF32> matmul_shared_input(const ArrayF32& x, std::span<const LinearLayer* const> layers) {
    constexpr size_t kMaxLayers = 8;
    std::vector<ArrayF32> outs(layers.size());
    if (layers.empty()) return outs;
    if (x.ndim() == 2 && x.dim(0) > 1 && layers.size() <= kMaxLayers) {
        // Several rows against bf16 layers only: the rows packed once for
        // every product, all products' units in one region.
        const size_t m = x.dim(0), k = x.dim(1);
        bool all = true;
        for (const LinearLayer* l : layers) all = all && l->kind() == Kind::BF16 && bf16_row_usable(*l, k);
        if (all) {
            const ArrayF32 xs = x.as_standard_layout();
            Bf16Product prods[kMaxLayers];
            size_t features = 0;
            for (size_t i = 0; i < layers.size(); ++i) {
                const size_t n = layers[i]->out_features();
                outs[i] = ArrayF32::uninit(Shape{m, n});
                prods[i] = {bf16_rows(*layers[i], 0, k), n, outs[i].data(), n,
                            layers[i]->bias ? layers[i]->bias->data() : nullptr};
                features += n;
            }
            const Bf16PromptRows rows(xs.data(), k, m, k, features);
            bf16_prompt_products(rows, std::span<const Bf16Product>(prods, layers.size()));
            return outs;
        }
    }
    bool fuse = x.ndim() == 2 && layers.size() <= kMaxLayers && x.dim(0) > 0;
    for (const LinearLayer* l : layers) fuse = fuse && fusable(*l, x.dim(0), x.dim(1));
    if (!fuse) {
        // Each layer's own product (with its own checks and messages).
        if (layers.size() == 1) {
            outs[0] = layers[0]->matmul(x);
        } else {
            pool::parallel_for(0, layers.size(), [&](size_t i) { outs[i] = layers[i]->matmul(x); });
        }
        return outs;
    }
    const size_t m = x.dim(0), k = x.dim(1);
    const ArrayF32 xs = x.as_standard_layout();
    const QuantActivation act = shared_activation(xs.data(), m, k, layers);
    size_t sizes[kMaxLayers], blocks[kMaxLayers];
    for (size_t i = 0; i < layers.size(); ++i) {
        sizes[i] = layers[i]->out_features();
        blocks[i] = act.tile_features(row_bytes(*layers[i]));
        outs[i] = ArrayF32::uninit(Shape{m, sizes[i]});
    }
    const std::span<const size_t> sz(sizes, layers.size());
    bool all_bf16 = true;
    for (const LinearLayer* l : layers) all_bf16 = all_bf16 && l->kind() == Kind::BF16;
    if (m == 1 && all_bf16) {
        // Each unit also requests the first rows of the thread's next unit.
        matmul_split::for_each_feature_chunk_multi_ahead(
            sz, [&](size_t p, size_t lo, size_t hi, size_t np, size_t nlo, size_t nhi) {
                const bf16* next = np < layers.size() ? bf16_rows(*layers[np], nlo, k) : nullptr;
                lane_dot_bf16_rows_then(xs.data(), bf16_rows(*layers[p], lo, k), k, hi - lo, k,
                                        outs[p].data() + lo, next, nhi - nlo);
                add_bias(*layers[p], 0, 1, lo, hi, outs[p].data(), sizes[p]);
            });
    } else if (m == 1 && any_q8_0_row_order(layers)) {
        // Each unit also names the first rows of the thread's next unit (read
        // ahead by Q8_0 rows in a file's order).
        matmul_split::for_each_feature_chunk_multi_ahead(
            sz, [&](size_t p, size_t lo, size_t hi, size_t np, size_t nlo, size_t nhi) {
                const BlockQ8_0* then = np < layers.size() && nhi > nlo ? q8_0_rows(*layers[np], nlo) : nullptr;
                layer_tile(*layers[p], xs.data(), act, 0, 1, lo, hi, outs[p].data(), sizes[p], then);
            });
    } else if (m == 1) {
        matmul_split::for_each_feature_chunk_multi(sz, [&](size_t p, size_t lo, size_t hi) {
            layer_tile(*layers[p], xs.data(), act, 0, 1, lo, hi, outs[p].data(), sizes[p]);
        });
    } else {
        matmul_split::for_each_tile_multi(m, sz, act.tile_rows(), std::span<const size_t>(blocks, layers.size()),
                                          [&](size_t p, size_t r0, size_t r1, size_t j0, size_t j1) {
                                              layer_tile(*layers[p], xs.data(), act, r0, r1, j0, j1,
                                                         outs[p].data(), sizes[p]);
                                          });
    }
    return outs;
}

std::optional<ArrayF32> gated_product_row(const ArrayF32& x, const LinearLayer& gate, const LinearLayer& up,
                                          Activation act) {
    if (x.ndim() != 2 || x.dim(0) != 1) return std::nullopt;
    const size_t k = x.dim(1), n = gate.out_features();
    if (n == 0 || up.out_features() != n) return std::nullopt;
    const LinearLayer* const pair[2] = {&gate, &up};
    for (const LinearLayer* l : pair)
        if (!fusable(*l, 1, k)) return std::nullopt;
    const ArrayF32 xs = x.as_standard_layout();
    const QuantActivation qa = shared_activation(xs.data(), 1, k, pair);
    ArrayF32 out = ArrayF32::uninit(Shape{1, n});
    ArrayF32 up_out = ArrayF32::uninit(Shape{1, n});
    float* g = out.data();
    float* u = up_out.data();
    // Each value's activation depends on that value alone.
    auto finish = [&](size_t lo, size_t hi) {
        apply_activation_slice(std::span<float>(g + lo, hi - lo), act, false);
        for (size_t j = lo; j < hi; ++j) g[j] *= u[j];
    };
    if (gate.kind() == Kind::BF16 && up.kind() == Kind::BF16) {
        // The gate rows request the up rows of the unit, and those the gate
        // rows of the thread's next unit.
        matmul_split::for_each_feature_chunk_ahead(n, [&](size_t lo, size_t hi, size_t nlo, size_t nhi) {
            lane_dot_bf16_rows_then(xs.data(), bf16_rows(gate, lo, k), k, hi - lo, k, g + lo, bf16_rows(up, lo, k),
                                    hi - lo);
            lane_dot_bf16_rows_then(xs.data(), bf16_rows(up, lo, k), k, hi - lo, k, u + lo, bf16_rows(gate, nlo, k),
                                    nhi - nlo);
            add_bias(gate, 0, 1, lo, hi, g, n);
            add_bias(up, 0, 1, lo, hi, u, n);
            finish(lo, hi);
        });
        return out;
    }
    if (any_q8_0_row_order(pair)) {
        // The gate rows name the up rows of the unit, and those the gate rows
        // of the thread's next unit (read ahead by Q8_0 rows in a file's order).
        matmul_split::for_each_feature_chunk_ahead(n, [&](size_t lo, size_t hi, size_t nlo, size_t nhi) {
            layer_tile(gate, xs.data(), qa, 0, 1, lo, hi, g, n, q8_0_rows(up, lo));
            layer_tile(up, xs.data(), qa, 0, 1, lo, hi, u, n, nhi > nlo ? q8_0_rows(gate, nlo) : nullptr);
            finish(lo, hi);
        });
        return out;
    }
    matmul_split::for_each_feature_chunk(n, [&](size_t lo, size_t hi) {
        layer_tile(gate, xs.data(), qa, 0, 1, lo, hi, g, n);
        layer_tile(up, xs.data(), qa, 0, 1, lo, hi, u, n);
        finish(lo, hi);
    });
    return out;
}

}  // namespace vemrix
