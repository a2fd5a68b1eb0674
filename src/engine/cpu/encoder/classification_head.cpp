/*
 * Turns encoder hidden states into logits: one row per sequence is pooled, optionally passed
 * through a middle layer and an activation, then projected to the labels. from_weights recognises
 * the structure by probing tensor names and hands the loaded layers to create, which checks that
 * their widths chain. forward relies on that check and compares just the first layer's input with
 * the pooled width.
 */
#include "engine/cpu/encoder/classification_head.h"

#include <cmath>
#include <cstring>

#include "engine/base/error.h"
#include "engine/cpu/linear_layer/linear_from_weights.h"

namespace vemrix {

// Overwrites `x` in place, so the caller must pass an array whose old values are no longer needed.
void apply_head_activation(ArrayF32& x, HeadActivation a) {
    switch (a) {
        case HeadActivation::Tanh:
            x.for_each([](float& v) { v = std::tanh(v); });
            return;
        case HeadActivation::Relu:
            x.for_each([](float& v) { v = v > 0.0f ? v : 0.0f; });
            return;
        case HeadActivation::GeluTanh: {
            // The constants are given as bit patterns so the exact floats are fixed, and memcpy
            // reinterprets them without breaking the aliasing rules.
            uint32_t cb = 0x3f4c422a, kb = 0x3d372713;
            float c, k;
            std::memcpy(&c, &cb, 4);
            std::memcpy(&k, &kb, 4);
            x.for_each(
                [&](float& v) { v = (0.5f * v) * (1.0f + std::tanh(c * (v + k * v * v * v))); });
            return;
        }
        case HeadActivation::Identity:
            return;
    }
}

// Pooler and dense are each checked against the classifier input, since forward sends the output
// of either one straight to out_proj. A mismatch is thus reported at load time.
Result<ClassificationHead> ClassificationHead::create(
    std::optional<LinearLayer> pooler, std::optional<LinearLayer> dense, LinearLayer out_proj,
    HeadActivation activation, PoolingStrategy pooling,
    std::optional<std::vector<std::string>> labels) {
    if (pooler && pooler->out_features() != out_proj.in_features())
        return make_error("Pooler output ({}) != Classifier input ({})", pooler->out_features(),
                          out_proj.in_features());
    if (dense && dense->out_features() != out_proj.in_features())
        return make_error("Pre-classifier output ({}) != Classifier input ({})",
                          dense->out_features(), out_proj.in_features());
    return ClassificationHead(std::move(pooler), std::move(dense), std::move(out_proj),
                              std::move(labels), activation, pooling);
}

Result<ClassificationHead> ClassificationHead::from_weights(
    const ModelWeights& weights, std::optional<DType> dtype,
    std::optional<std::vector<std::string>> labels, PoolingStrategy pooling) {
    struct Shape {
        const char* probe;
        const char* pooler;
        const char* dense;
        const char* out;
        HeadActivation act;
    };
    // The order matters, as the first probe found wins. "classifier.weight" has to stay last: the
    // pre_classifier and bert.pooler layouts also use "classifier" as their output layer, and
    // testing it earlier would load them without their middle layer and activation.
    static const Shape kShapes[] = {
        {"classification_head.dense.weight", nullptr, "classification_head.dense",
         "classification_head.out_proj", HeadActivation::Tanh},
        {"classifier.dense.weight", nullptr, "classifier.dense", "classifier.out_proj",
         HeadActivation::Tanh},
        {"pre_classifier.weight", nullptr, "pre_classifier", "classifier", HeadActivation::Relu},
        {"bert.pooler.dense.weight", "bert.pooler.dense", nullptr, "classifier",
         HeadActivation::Tanh},
        {"classifier.weight", nullptr, nullptr, "classifier", HeadActivation::Identity},
    };
    auto load = [&](const char* base) {
        LinearLoadRequest req(std::string(base) + ".weight", weights, dtype);
        req.bias_name = std::string(base) + ".bias";
        return linear_from_weights(std::move(req));
    };
    // Once a probe matches, the choice is final: a failure to load one of its layers is returned
    // as an error and later entries are not tried. This also makes moving `labels` inside the loop
    // valid, because the loop body returns right after it.
    for (const Shape& s : kShapes) {
        if (!weights.loader().contains(s.probe)) continue;
        std::optional<LinearLayer> pooler, dense;
        if (s.pooler) {
            VEMRIX_TRY(LinearLayer l, load(s.pooler));
            pooler = std::move(l);
        }
        if (s.dense) {
            VEMRIX_TRY(LinearLayer l, load(s.dense));
            dense = std::move(l);
        }
        VEMRIX_TRY(LinearLayer out, load(s.out));
        return create(std::move(pooler), std::move(dense), std::move(out), s.act, pooling,
                      std::move(labels));
    }
    return Error(
        "Could not auto-detect a valid classification head structure from the model weights. "
        "Checked "
        "for 'classification_head.dense', 'classifier.dense', 'pre_classifier', 'bert.pooler', and "
        "'classifier' weights.");
}

Result<ArrayF32> ClassificationHead::forward(const ArrayF32& hidden, const ArrayF32* mask) const {
    if (hidden.ndim() != 3)
        return Error("classification head expects hidden states [batch, seq, hidden]");
    const size_t batch = hidden.dim(0), seq = hidden.dim(1);
    // With no rows to pool, the result is zeros of the usual output shape, returned before the
    // mask or the pooling strategy is looked at.
    if (batch == 0 || seq == 0) return ArrayF32::zeros({batch, num_labels()});
    ArrayF32 p;
    switch (pooling) {
        case PoolingStrategy::Cls:
            p = cls_pool(hidden);
            break;
        // Finding the last real token needs the mask, which must be [batch, seq]. A single-token
        // sequence is the exception: its one row is both first and last, so cls_pool gives the
        // same answer without a mask.
        case PoolingStrategy::LastToken:
            if (mask != nullptr) {
                if (mask->ndim() != 2 || mask->dim(0) != batch || mask->dim(1) != seq)
                    return Error("attention mask does not match the hidden states");
                p = last_token_pool(hidden, *mask);
            } else if (seq == 1) {
                p = cls_pool(hidden);
            } else {
                return Error("LastToken pooling requires an attention mask for seq_len > 1");
            }
            break;
        default:
            return make_error("Unsupported pooling strategy for classification head: {}",
                              pooling_strategy_name(pooling));
    }
    const size_t width = p.dim(1);
    // The pooler takes precedence if both middle layers are set; they are never chained.
    const LinearLayer* mid = pooler ? &*pooler : (dense ? &*dense : nullptr);
    // The pooled width is compared with whichever layer reads it first. With a middle layer of 768
    // inputs, hidden states 512 wide are an error here instead of reaching matmul.
    if ((mid ? mid->in_features() : out_proj.in_features()) != width)
        return make_error("classification head expects {} features, the hidden states hold {}",
                          mid ? mid->in_features() : out_proj.in_features(), width);
    if (mid != nullptr) {
        ArrayF32 x = mid->matmul(p).as_standard_layout();
        apply_head_activation(x, activation);
        return out_proj.matmul(x);
    }
    // Without a middle layer the pooled row goes directly to the classifier and `activation` is
    // not applied.
    return out_proj.matmul(p);
}

}  // namespace vemrix
