/*
 * Builds a CPU encoder from named weight tensors and then runs a chosen range of its layers.
 * CpuTransformerEncoder::create expands the layout's name templates for each layer, loads and
 * checks the tensors, and makes one rotary table and one relative-position bias for all layers to
 * share. A run checks the input shapes, computes the position bias once for the sequence length
 * and passes the hidden states from layer to layer. forward_layers returns a new array, while the
 * range form overwrites hidden using scratch from create_buffers. Mismatched tensors and inputs
 * come back as errors, whereas a bad layer range stops through invariant_stop.
 */
#include "engine/cpu/encoder/transformer_encoder.h"

#include <array>
#include <span>
#include <string>

#include "engine/base/error.h"
#include "engine/config/attention_heads.h"
#include "engine/cpu/linear_layer/linear_from_weights.h"
#include "engine/tensor/mapped_pages.h"

namespace vemrix {

// Derived from the hidden size, for example 768 / 12 = 64. metadata.head_dim is a separate value
// that create uses for the rotary table.
size_t CpuEncoder::head_dim() const {
    if (num_heads() == 0) invariant_stop("attempt to divide by zero");
    return hidden_size() / num_heads();
}

namespace {

// Puts the layer index in place of each "{}": "layer.{}.weight" with index 3 becomes
// "layer.3.weight". A brace without its partner directly after it is copied as it stands.
std::string substitute(const std::string& tmpl, size_t index) {
    std::string out;
    const std::string idx = std::to_string(index);
    for (size_t i = 0; i < tmpl.size(); ++i) {
        if (tmpl[i] == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '}') {
            out += idx;
            // Steps over the closing brace, which would otherwise be copied into the name.
            ++i;
        } else {
            out += tmpl[i];
        }
    }
    return out;
}

// An absent template stays absent, which the loaders below take as "no bias name".
std::optional<std::string> substitute(const std::optional<std::string>& tmpl, size_t index) {
    if (!tmpl) return std::nullopt;
    return substitute(*tmpl, index);
}

// The weight type follows options.weight_dtype, in contrast to load_f32_linear, which produces f32
// whatever the options say.
Result<LinearLayer> load_linear(const ModelWeights& weights, const std::string& name,
                                const std::optional<std::string>& bias,
                                const LoadConfig& options) {
    LinearLoadRequest req(name, weights, options.weight_dtype);
    if (bias) req.with_bias_name(*bias);
    return linear_from_weights(std::move(req));
}

Result<LinearLayer> load_f32_linear(const ModelWeights& weights, const std::string& name,
                                    const std::optional<std::string>& bias) {
    VEMRIX_TRY(ArrayF32 w, weights.get_array2(name));
    std::optional<ArrayF32> b;
    // A bias that is named but not in the weights is left out without an error, so one layout can
    // serve models with and without biases.
    if (bias && weights.loader().contains(*bias)) {
        VEMRIX_TRY(ArrayF32 bv, weights.get_array1(*bias));
        // Each weight row produces one output feature and takes one bias value.
        if (bv.size() != w.dim(0))
            return make_error("bias '{}' holds {} values, the weight {} rows", *bias, bv.size(),
                              w.dim(0));
        b = std::move(bv);
    }
    return LinearLayer::new_f32(std::move(w), std::move(b));
}

Result<Normalization> load_norm(const ModelWeights& weights, const std::string& weight,
                                const std::optional<std::string>& bias, float eps, bool rms) {
    VEMRIX_TRY(ArrayF32 w, weights.get_array1(weight));
    // RMSNorm has no bias, so a bias name is ignored in this case; LayerNorm below cannot do
    // without one.
    if (rms) return Normalization(RMSNorm(std::move(w), eps));
    if (!bias) invariant_stop("LayerNorm layout without a bias name");
    VEMRIX_TRY(ArrayF32 b, weights.get_array1(*bias));
    return Normalization(LayerNorm(std::move(w), std::move(b), eps));
}

// The common form for both storage styles: a fused tensor is split into these three layers, and
// separate tensors are loaded into them directly.
struct Qkv {
    LinearLayer q, k, v;
};

// Splits one stacked weight by rows into query, key and value, in that order. With hidden = 4,
// rows 0..3 are q, 4..7 are k and 8..11 are v.
Result<Qkv> load_fused_qkv(const ModelWeights& weights, const std::string& name,
                           const std::optional<std::string>& bias_name, size_t hidden) {
    VEMRIX_TRY(ArrayF32 w, weights.get_array2(name));
    // The row count is a lower bound, and rows past 3 * hidden are ignored; the column count must
    // match exactly.
    if (w.dim(0) < 3 * hidden || w.dim(1) != hidden)
        return make_error("fused QKV weight '{}' is [{}, {}], expected at least [{}, {}]", name,
                          w.dim(0), w.dim(1), 3 * hidden, hidden);
    // These stay empty when there is no bias name, which gives three layers without a bias.
    std::optional<ArrayF32> biases[3];
    if (bias_name) {
        VEMRIX_TRY(ArrayF32 b, weights.get_array1(*bias_name));
        if (b.size() < 3 * hidden)
            return make_error("fused QKV bias '{}' holds {} values, expected at least {}",
                              *bias_name, b.size(), 3 * hidden);
        for (size_t p = 0; p < 3; ++p)
            biases[p] = b.slice_axis(0, p * hidden, (p + 1) * hidden).to_owned();
    }
    // Each part is copied out with to_owned, so no layer depends on w once its pages are dropped
    // below.
    auto part = [&](size_t p) {
        return LinearLayer::new_f32(w.slice_axis(0, p * hidden, (p + 1) * hidden).to_owned(),
                                    biases[p]);
    };
    Qkv out{part(0), part(1), part(2)};
    // The parts are copies: the file pages of the fused weight need not stay.
    drop_mapped_pages(w.data(), w.size() * sizeof(float));
    return out;
}

// The bytes of an F32 layer's weights (empty for other kinds).
std::span<const uint8_t> f32_weight_bytes(const LinearLayer& l) {
    const auto* w = l.weights.f32();
    // A strided array does not fill one unbroken byte range, so it yields an empty span just like
    // a layer of another kind.
    if (w == nullptr || !(*w)->is_standard_layout()) return {};
    return {reinterpret_cast<const uint8_t*>((*w)->data()), (*w)->size() * sizeof(float)};
}

// Takes the expected sizes in the order the weight is stored, output features first. The name
// serves only the error text.
Status check_width(const LinearLayer& l, const std::string& name, size_t out, size_t in) {
    if (l.out_features() != out || l.in_features() != in)
        return make_error("weight '{}' is [{}, {}], expected [{}, {}]", name, l.out_features(),
                          l.in_features(), out, in);
    return Status{};
}

}  // namespace

Result<CpuTransformerEncoder> CpuTransformerEncoder::create(const ModelWeights& weights,
                                                            EncoderMetadata metadata,
                                                            ModelLayout layout,
                                                            const LoadConfig& options) {
    if (!layout.encoder) return Error("ModelLayout is missing the required 'encoder' layout");
    const EncoderLayout& el = *layout.encoder;
    if (!el.embedding_norm_weight) return Error("Encoder layout requires embedding_norm_weight");
    if (!el.embedding_norm_bias) return Error("Encoder layout requires embedding_norm_bias");
    const size_t hidden = metadata.hidden_size;
    VEMRIX_TRY(AttentionHeads heads, check_attention_heads(hidden, metadata.num_attention_heads,
                                                           metadata.num_attention_heads));
    // The heads must cover the hidden size exactly: 12 heads of 64 make 768, so a hidden size of
    // 770 is refused.
    if (heads.num_heads * heads.head_dim != hidden)
        return make_error("hidden size {} does not split into {} heads", hidden, heads.num_heads);

    VEMRIX_TRY(ArrayF32 enw, weights.get_array1(*el.embedding_norm_weight));
    VEMRIX_TRY(ArrayF32 enb, weights.get_array1(*el.embedding_norm_bias));
    // The embedding norm is a LayerNorm even when use_rms_norm is set; that flag affects the norms
    // inside the layers.
    LayerNorm embedding_norm(std::move(enw), std::move(enb), metadata.norm_eps);

    const AttentionLayout& al = el.self_attn;
    const FeedForwardLayout& fl = el.ffn;
    std::vector<EncoderLayer> layers;
    layers.reserve(metadata.num_layers);
    for (size_t i = 0; i < metadata.num_layers; ++i) {
        // One name for all three projections, after substitution, is the sign of a fused tensor;
        // there is no separate flag for it.
        const std::string qn = substitute(al.q_weight, i), kn = substitute(al.k_weight, i),
                          vn = substitute(al.v_weight, i);
        std::optional<Qkv> qkv;
        if (qn == kn && kn == vn) {
            // A fused tensor has one bias as well, looked up under the query's name; the key and
            // value bias names are not read here.
            VEMRIX_TRY(Qkv fused, load_fused_qkv(weights, qn, substitute(al.q_bias, i), hidden));
            qkv = std::move(fused);
        } else if (hidden <= kFusedQkvMaxWidth) {
            // These will be fused into one F32 projection: widen or dequantize
            // whatever type they are stored in.
            VEMRIX_TRY(LinearLayer q, load_f32_linear(weights, qn, substitute(al.q_bias, i)));
            VEMRIX_TRY(LinearLayer k, load_f32_linear(weights, kn, substitute(al.k_bias, i)));
            VEMRIX_TRY(LinearLayer v, load_f32_linear(weights, vn, substitute(al.v_bias, i)));
            // Each projection covers all heads together, hence hidden by hidden. The separate
            // loaders do not check this, unlike load_fused_qkv, which tests the shape itself.
            VEMRIX_TRY_STATUS(check_width(q, qn, hidden, hidden));
            VEMRIX_TRY_STATUS(check_width(k, kn, hidden, hidden));
            VEMRIX_TRY_STATUS(check_width(v, vn, hidden, hidden));
            qkv = Qkv{std::move(q), std::move(k), std::move(v)};
        } else {
            // Wider projections are loaded with the weight type from the options instead of being
            // forced to f32.
            VEMRIX_TRY(LinearLayer q, load_linear(weights, qn, substitute(al.q_bias, i), options));
            VEMRIX_TRY(LinearLayer k, load_linear(weights, kn, substitute(al.k_bias, i), options));
            VEMRIX_TRY(LinearLayer v, load_linear(weights, vn, substitute(al.v_bias, i), options));
            VEMRIX_TRY_STATUS(check_width(q, qn, hidden, hidden));
            VEMRIX_TRY_STATUS(check_width(k, kn, hidden, hidden));
            VEMRIX_TRY_STATUS(check_width(v, vn, hidden, hidden));
            qkv = Qkv{std::move(q), std::move(k), std::move(v)};
        }
        const std::string on = substitute(al.o_weight, i);
        VEMRIX_TRY(LinearLayer o, load_linear(weights, on, substitute(al.o_bias, i), options));
        VEMRIX_TRY_STATUS(check_width(o, on, hidden, hidden));
        // Narrow projections are fused into one copied matrix: the file pages
        // the three were read from (in place) need not stay resident then.
        const bool fused = qkv->q.out_features() <= kFusedQkvMaxWidth;
        // The ranges have to be recorded here, because the layers are moved into the attention
        // object in the next statement.
        const std::array<std::span<const uint8_t>, 3> sources{
            f32_weight_bytes(qkv->q), f32_weight_bytes(qkv->k), f32_weight_bytes(qkv->v)};
        EncoderSelfAttention attn =
            EncoderSelfAttention::create(hidden, heads.num_heads, std::move(qkv->q),
                                         std::move(qkv->k), std::move(qkv->v), std::move(o));
        // Pages are given up only after create, which still has to read the weights from them. For
        // wider projections nothing is dropped.
        if (fused)
            for (const auto& bytes : sources) drop_mapped_pages(bytes);

        const std::string un = substitute(fl.up_weight, i), dn = substitute(fl.down_weight, i);
        VEMRIX_TRY(LinearLayer up, load_linear(weights, un, substitute(fl.up_bias, i), options));
        VEMRIX_TRY(LinearLayer down,
                   load_linear(weights, dn, substitute(fl.down_bias, i), options));
        const size_t inter = up.out_features();
        // Zero means the configuration gave no size, so the first layer decides it. If layer 0 has
        // 3072 rows, a later layer with 2048 is an error, since create_buffers sizes one
        // intermediate buffer for all layers.
        if (metadata.intermediate_size == 0) metadata.intermediate_size = inter;
        if (inter != metadata.intermediate_size)
            return make_error(
                "weight '{}' has {} rows but the configuration's intermediate_size is {}", un,
                inter, metadata.intermediate_size);
        // inter was read from this same weight, so what the check really tests is its input width;
        // for down both sizes are tested.
        VEMRIX_TRY_STATUS(check_width(up, un, inter, hidden));
        VEMRIX_TRY_STATUS(check_width(down, dn, hidden, inter));
        std::optional<FeedForward> ffn;
        // A gate weight in the layout selects SwiGLU. Its gate is loaded without a bias and its
        // activation is Silu, so metadata.activation matters only for the standard kind.
        if (fl.gate_weight) {
            const std::string gn = substitute(*fl.gate_weight, i);
            VEMRIX_TRY(LinearLayer gate, load_linear(weights, gn, std::nullopt, options));
            VEMRIX_TRY_STATUS(check_width(gate, gn, inter, hidden));
            ffn.emplace(SwiGluFeedForward{std::move(gate), std::move(up), std::move(down),
                                          Activation::Silu});
        } else {
            ffn.emplace(StandardFeedForward{std::move(up), std::move(down), metadata.activation});
        }
        // Both norms of a layer share the same kind and epsilon; only their tensor names differ.
        VEMRIX_TRY(Normalization an,
                   load_norm(weights, substitute(al.norm_weight, i), substitute(al.norm_bias, i),
                             metadata.norm_eps, metadata.use_rms_norm));
        VEMRIX_TRY(Normalization fn,
                   load_norm(weights, substitute(fl.norm_weight, i), substitute(fl.norm_bias, i),
                             metadata.norm_eps, metadata.use_rms_norm));
        layers.push_back(
            EncoderLayer{std::move(attn), std::move(*ffn), std::move(an), std::move(fn)});
    }

    std::shared_ptr<const RoPE> rope;
    if (metadata.rope_theta) {
        // A head_dim of 0 in the metadata means the value from the attention heads is used for the
        // rotary table.
        const size_t d = metadata.head_dim != 0 ? metadata.head_dim : heads.head_dim;
        rope = std::make_shared<const RoPE>(
            RoPE::new_rope(d, metadata.max_position_embeddings, nullptr, *metadata.rope_theta));
    }
    std::shared_ptr<const T5RelativePositionBias> bias;
    if (metadata.relative_attention_num_buckets) {
        auto t = T5RelativePositionBias::from_weights(weights, "encoder", true,
                                                      *metadata.relative_attention_num_buckets,
                                                      metadata.relative_attention_max_distance);
        if (!t.ok()) return t.error();
        // The table's second dimension is the head count. It must equal the encoder's, because the
        // bias is added separately for each head.
        if (t->table.dim(1) != heads.num_heads)
            return make_error("relative attention bias has {} heads, the encoder {}",
                              t->table.dim(1), heads.num_heads);
        bias = std::make_shared<const T5RelativePositionBias>(std::move(*t));
    }
    // metadata goes in after the loop, so an intermediate_size taken from the weights is kept for
    // create_buffers.
    return CpuTransformerEncoder(std::move(metadata), std::move(layers), std::move(embedding_norm),
                                 std::move(rope), std::move(bias));
}

Result<ArrayF32> CpuTransformerEncoder::embed_norm(const ArrayF32& embedded) const {
    // Any rank is accepted as long as the last dimension is the norm's width. The rank test comes
    // first because a rank of 0 has no last dimension to look up.
    if (embedded.ndim() == 0 || embedded.dim(embedded.ndim() - 1) != embedding_norm.weight.size())
        return make_error("embedded input width does not match the embedding norm ({})",
                          embedding_norm.weight.size());
    return embedding_norm.forward(embedded);
}

// There are three outcomes: an error, an empty optional for an encoder without relative positions,
// or the bias itself. Callers turn the empty one into a null pointer for the layers.
Result<std::optional<ArrayF32>> CpuTransformerEncoder::position_bias(size_t seq) const {
    if (!relative_position_bias) return std::optional<ArrayF32>();
    if (relative_position_bias->table.dim(1) != num_heads())
        return make_error("relative attention bias has {} heads, the encoder {}",
                          relative_position_bias->table.dim(1), num_heads());
    // In self-attention queries and keys are the same tokens, so both lengths are seq.
    return std::optional<ArrayF32>(relative_position_bias->compute(seq, seq));
}

namespace {

Status check_input(const ArrayF32& hidden, const ArrayF32& mask, size_t width) {
    if (hidden.ndim() != 3 || hidden.dim(2) != width)
        return make_error("hidden states must be [batch, seq, {}]", width);
    // The mask carries one entry per token, as [batch, seq], without a head or width dimension.
    if (mask.ndim() != 2 || mask.dim(0) != hidden.dim(0) || mask.dim(1) != hidden.dim(1))
        return make_error("attention mask shape does not match hidden states [{}, {}]",
                          hidden.dim(0), hidden.dim(1));
    return Status{};
}

}  // namespace

Result<ArrayF32> CpuTransformerEncoder::forward_layers(const ArrayF32& hidden, const ArrayF32& mask,
                                                       size_t start, size_t end) const {
    VEMRIX_TRY_STATUS(check_input(hidden, mask, hidden_size()));
    // The layers may write into the array they are given, so the caller's hidden states are
    // protected by this copy.
    ArrayF32 x = hidden.to_owned();
    VEMRIX_TRY(std::optional<ArrayF32> bias, position_bias(hidden.dim(1)));
    // An empty range with start equal to end is allowed and returns the copied input unchanged.
    if (start > end || end > layers.size())
        invariant_stopf("layer range {}..{} outside 0..{}", start, end, layers.size());
    for (size_t i = start; i < end; ++i) {
        // x is moved into the layer and then replaced by its output, so each layer works on the
        // result of the one before.
        VEMRIX_TRY(x, layers[i].forward(std::move(x), mask, bias ? &*bias : nullptr,
                                        metadata.is_prenorm, rope.get()));
    }
    return x;
}

// The last argument uses the same width limit as create, so the buffers agree with whether the
// projections were fused; changing one test means changing the other.
EncoderBuffers CpuTransformerEncoder::create_buffers(size_t batch, size_t seq) const {
    return EncoderBuffers::create(batch, seq, hidden_size(), num_heads(),
                                  metadata.intermediate_size, hidden_size() <= kFusedQkvMaxWidth);
}

// hidden is both input and output. If a layer fails, the changes made by the layers before it
// remain, so the contents are not usable as a fresh input.
Status CpuTransformerEncoder::forward_layers_noalloc_range(const ArrayF32& hidden,
                                                           const ArrayF32& mask, size_t start,
                                                           size_t end,
                                                           EncoderBuffers& buffers) const {
    VEMRIX_TRY_STATUS(check_input(hidden, mask, hidden_size()));
    VEMRIX_TRY(std::optional<ArrayF32> bias, position_bias(hidden.dim(1)));
    if (start > end || end > layers.size())
        invariant_stopf("layer range {}..{} outside 0..{}", start, end, layers.size());
    // packed is indexed by the absolute layer number: the range 4..6 uses entries 4 and 5. A layer
    // past the end of packed gets null and runs its products without packed weights.
    for (size_t i = start; i < end; ++i)
        VEMRIX_TRY_STATUS(layers[i].forward_noalloc(hidden, mask, bias ? &*bias : nullptr,
                                                    metadata.is_prenorm, rope.get(), buffers,
                                                    i < packed.size() ? &packed[i] : nullptr));
    return Status{};
}

Result<ArrayF32> CpuTransformerEncoder::forward_layers_noalloc(const ArrayF32& hidden,
                                                               const ArrayF32& mask,
                                                               EncoderBuffers& buffers) const {
    // The range form overwrites its input, so it works on a copy, and that copy is returned as the
    // result.
    ArrayF32 x = hidden.to_owned();
    VEMRIX_TRY_STATUS(forward_layers_noalloc_range(x, mask, 0, layers.size(), buffers));
    return x;
}

}  // namespace vemrix
