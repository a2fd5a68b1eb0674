// The classifier on top of an encoder, recognised from its weight names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/ndarray.h"
#include "engine/base/result.h"
#include "engine/cpu/linear_layer/linear_layer.h"
#include "engine/pooling/pooling.h"
#include "engine/tensor/dtype.h"
#include "engine/weights/model_weights.h"

namespace vemrix {

enum class HeadActivation : uint8_t { Tanh = 0, Relu = 1, GeluTanh = 2, Identity = 3 };

void apply_head_activation(ArrayF32& x, HeadActivation a);

class ClassificationHead {
  public:
    std::optional<LinearLayer> pooler;
    std::optional<LinearLayer> dense;
    LinearLayer out_proj;
    std::optional<std::vector<std::string>> labels;
    HeadActivation activation = HeadActivation::Identity;
    PoolingStrategy pooling = PoolingStrategy::Cls;

    // The first present of classification_head.dense, classifier.dense,
    // pre_classifier, bert.pooler.dense and classifier decides the structure.
    // `pooling` is the configuration's choice of the row the head reads.
    static Result<ClassificationHead> from_weights(const ModelWeights& weights,
                                                   std::optional<DType> dtype,
                                                   std::optional<std::vector<std::string>> labels,
                                                   PoolingStrategy pooling = PoolingStrategy::Cls);
    static Result<ClassificationHead> create(std::optional<LinearLayer> pooler,
                                             std::optional<LinearLayer> dense, LinearLayer out_proj,
                                             HeadActivation activation, PoolingStrategy pooling,
                                             std::optional<std::vector<std::string>> labels);

    size_t num_labels() const { return out_proj.out_features(); }
    // hidden [batch, seq, hidden], mask [batch, seq] -> logits [batch, labels].
    Result<ArrayF32> forward(const ArrayF32& hidden, const ArrayF32* mask) const;

  private:
    ClassificationHead(std::optional<LinearLayer> p, std::optional<LinearLayer> d, LinearLayer o,
                       std::optional<std::vector<std::string>> l, HeadActivation a,
                       PoolingStrategy s)
        : pooler(std::move(p)),
          dense(std::move(d)),
          out_proj(std::move(o)),
          labels(std::move(l)),
          activation(a),
          pooling(s) {}
};

}  // namespace vemrix
