/*
 * Turns token ids or texts into encoder hidden states and, from those, into one pooled vector per
 * text. The text path runs encode, encode_batch, encode_batch_hidden, hidden_from_encodings and
 * get_hidden_states, then pool_and_normalize, and stops at the first error. The CPU encoder is
 * preferred; the GPU one is used when the model holds no CPU encoder. The mask travels with the
 * hidden states as floats, because both the encoder layers and the pooling read it.
 */
#include "engine/model_interfaces/encoder_model.h"

#include <algorithm>
#include <limits>

#include "engine/base/error.h"
#include "engine/cpu/kernels/linear_algebra.h"

namespace vemrix {

// The longest encoding sets the width, and shorter rows keep the zeros they start with, so their
// tail reads as masked out. Encodings of 3 and 5 ids give [2, 5] arrays in which row 0 holds zeros
// in columns 3 and 4. An empty list gives [0, 0].
TokenBatch token_batch_arrays(const std::vector<TokenEncoding>& encodings) {
    const size_t b = encodings.size();
    size_t s = 0;
    for (const TokenEncoding& e : encodings) s = std::max(s, e.ids.size());
    TokenBatch out{Array<uint32_t>::zeros({b, s}), ArrayF32::zeros({b, s}),
                   Array<uint32_t>::zeros({b, s})};
    for (size_t i = 0; i < b; ++i) {
        const TokenEncoding& e = encodings[i];
        const size_t n = e.ids.size();
        for (size_t j = 0; j < n; ++j) out.ids(i, j) = e.ids[j];
        // Bounding by n keeps an attention list longer than its ids from marking padding as real;
        // a shorter one leaves the remaining ids masked with 0.
        for (size_t j = 0; j < std::min(e.attention_mask.size(), n); ++j)
            out.mask(i, j) = static_cast<float>(e.attention_mask[j]);
        // An empty type list copies nothing and leaves the row at type 0.
        for (size_t j = 0; j < std::min(e.type_ids.size(), n); ++j)
            out.type_ids(i, j) = e.type_ids[j];
    }
    return out;
}

const CpuEncoder& EncoderModel::cpu_encoder() const {
    const CpuEncoder* e = cpu_encoder_if_any();
    // The dereference below relies on this call not returning.
    if (e == nullptr) invariant_stop("CPU encoder not available");
    return *e;
}

Status EncoderModel::embed_audio() const {
    return Error("Audio embedding not supported for this model");
}
Result<GpuTensor> EncoderModel::ones_mask_gpu(const std::shared_ptr<WgpuContext>& context,
                                              size_t n) const {
    return GpuTensor::from_array_2d_f32(context, ArrayF32::full({1, n}, 1.0f));
}

Status EncoderModel::embed_audio_batch() const {
    return Error("Audio embedding not supported for this model");
}

Result<HiddenStates> EncoderModel::get_hidden_states(const Array<uint32_t>& ids,
                                                     const Array<uint32_t>& mask,
                                                     const Array<uint32_t>* token_type_ids) const {
    ArrayF32 fmask = ArrayF32::zeros(mask.shape());
    {
        size_t i = 0;
        const std::vector<uint32_t> m = mask.to_vector();
        // The vector m is flat, so the counter pairs values by position: for_each has to visit
        // fmask in the same order in which to_vector lists the mask.
        fmask.for_each([&](float& x) { x = static_cast<float>(m[i++]); });
    }
    const CpuEncoder* enc = cpu_encoder_if_any();
    if (enc == nullptr) {
        const GpuEncoder* gpu = gpu_encoder_if_any();
        if (gpu == nullptr)
            return Error("No available CPU or GPU encoder implementation for this model.");
        const std::shared_ptr<WgpuContext> context = gpu_context();
        if (!context) return Error("GPU model missing context");
        VEMRIX_TRY(ArrayF32 hidden, run_gpu_encoder(*gpu, context, ids, fmask, token_type_ids));
        return HiddenStates{std::move(hidden), std::move(fmask)};
    }
    // Checked before any embedding work, so ids of [2, 7] with a mask of [2, 6] end here with an
    // error.
    if (ids.ndim() != 2 || mask.ndim() != 2 || ids.dim(0) != mask.dim(0) ||
        ids.dim(1) != mask.dim(1))
        return Error("ShapeError/IncompatibleShape: token ids and attention mask differ in shape");
    if (token_type_ids != nullptr && !(token_type_ids->shape() == ids.shape()))
        return Error("ShapeError/IncompatibleShape: token ids and token-type ids differ in shape");
    VEMRIX_TRY(ArrayF32 embedded, embed_tokens_cpu(ids, token_type_ids));
    VEMRIX_TRY(ArrayF32 normed, enc->embed_norm(embedded));
    VEMRIX_TRY(ArrayF32 hidden, enc->run_layers(normed, fmask));
    return HiddenStates{std::move(hidden), std::move(fmask)};
}

Result<HiddenStates> EncoderModel::hidden_from_encodings(
    const std::vector<TokenEncoding>& encodings) const {
    // Answered first because front() below is undefined on an empty vector; the hidden width is
    // kept so that the result still has three dimensions.
    if (encodings.empty())
        return HiddenStates{ArrayF32::zeros({0, 0, model_hidden_size()}), ArrayF32::zeros({0, 0})};
    const size_t b = encodings.size(), s = encodings.front().ids.size();
    std::vector<uint32_t> ids, mask;
    ids.reserve(b * s);
    mask.reserve(b * s);
    for (size_t i = 0; i < b; ++i) {
        const TokenEncoding& e = encodings[i];
        // Rows are joined into flat buffers, so one short row would shift every later one: with s
        // = 4, a row 0 of 3 ids would pull row 1's first id into cell (0, 3).
        if (e.ids.size() != s || e.attention_mask.size() != s)
            return make_error(
                "ShapeError/IncompatibleShape: encoding {} holds {} ids and {} mask values, the "
                "batch "
                "length is {}",
                i, e.ids.size(), e.attention_mask.size(), s);
        ids.insert(ids.end(), e.ids.begin(), e.ids.end());
        mask.insert(mask.end(), e.attention_mask.begin(), e.attention_mask.end());
    }
    const auto ia = Array<uint32_t>::from_vector({b, s}, ids);
    const auto ma = Array<uint32_t>::from_vector({b, s}, mask);
    return get_hidden_states(ia, ma);
}

Result<HiddenStates> EncoderModel::encode_batch_hidden(
    const std::vector<std::string>& texts) const {
    // The tokenizer is looked up only for a non-empty batch, so a model without one still answers
    // an empty batch.
    if (texts.empty())
        return HiddenStates{ArrayF32::zeros({0, 0, model_hidden_size()}), ArrayF32::zeros({0, 0})};
    const EncoderTokenizer* tok = tokenizer();
    if (tok == nullptr) return Error("Tokenizer failed: the model has no tokenizer");
    auto encodings = tok->encode_batch(texts);
    if (!encodings.ok()) return Error("Tokenizer failed: " + encodings.error().to_string());
    return hidden_from_encodings(*encodings);
}

Result<ArrayF32> EncoderModel::pool_and_normalize(const HiddenStates& states,
                                                  const EncodeOptions& options) {
    const ArrayF32& h = states.hidden;
    if (h.ndim() != 3) return Error("pooling expects hidden states [batch, seq, hidden]");
    // An empty batch [0, 0, hidden] passes this test, as it has no row to pool.
    if (h.dim(0) != 0 && h.dim(1) == 0)
        return Error("cannot pool hidden states of a sequence of length 0");
    if (states.mask.ndim() != 2 || states.mask.dim(0) != h.dim(0) || states.mask.dim(1) != h.dim(1))
        return Error("pooling mask does not match the hidden states");
    ArrayF32 pooled = pool_hidden(states.hidden, states.mask, options.pooling);
    if (options.normalize) l2_normalize_rows(pooled);
    return pooled;
}

Result<std::vector<std::vector<float>>> EncoderModel::encode_batch(
    const std::vector<std::string>& texts, const EncodeOptions& options) const {
    std::vector<std::vector<float>> out;
    if (texts.empty()) return out;
    VEMRIX_TRY(HiddenStates states, encode_batch_hidden(texts));
    VEMRIX_TRY(const ArrayF32 pooled, pool_and_normalize(states, options));
    for (size_t b = 0; b < pooled.dim(0); ++b) out.push_back(pooled.row(b).to_vector());
    return out;
}

Result<std::vector<float>> EncoderModel::encode(const std::string& text,
                                                const EncodeOptions& options) const {
    VEMRIX_TRY(auto rows, encode_batch({text}, options));
    if (rows.empty()) return Error("Batch encoding returned no results for a single item.");
    return std::move(rows.front());
}

}  // namespace vemrix
