// A Llama-style model (Llama, Qwen) built from weights in memory for the
// GPU benchmarks: rotary tables, decoder layers and the pipeline on `ctx`
// (the CPU when null), with a tokenizer given as JSON text.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/gpu/blocks/rope.h"
#include "engine/gpu/device/context.h"
#include "engine/weights/weight_loader.h"
#include "llama_pass.h"
#include "models/llama/llama_style_model.h"
#include "models/pipeline/decoder/builder.h"

namespace vemrix::bench_util {

// A checkpoint made up by name: `shape_of` says which tensors exist, `make`
// fills one on its first request, and it is kept for the next.
class MadeUpWeights : public WeightLoader {
  public:
    Result<RawTensor> get_raw(std::string_view name) const final {
        std::lock_guard<std::mutex> g(mu_);
        auto it = cache_.find(std::string(name));
        if (it == cache_.end()) it = cache_.emplace(std::string(name), make(name)).first;
        return it->second;
    }
    bool contains(std::string_view name) const final { return !shape_of(name).empty(); }

  protected:
    virtual std::vector<size_t> shape_of(std::string_view name) const = 0;
    virtual RawTensor make(std::string_view name) const = 0;

  private:
    mutable std::mutex mu_;
    mutable std::map<std::string, RawTensor> cache_;
};

template <typename Model, typename Config>
std::shared_ptr<const Model> build_llama_style_model(const ModelWeights& weights,
                                                     std::shared_ptr<const Config> config,
                                                     const std::shared_ptr<WgpuContext>& ctx,
                                                     std::string_view tokenizer_json) {
    const ModelMetadata meta = config->metadata();
    RopeLoadParams rp;
    rp.head_dim = meta.head_dim;
    rp.max_position_embeddings = meta.max_position_embeddings;
    rp.rope_theta = meta.rope_theta;
    auto ropes = load_rope_for_device(ctx, rp, ctx != nullptr).value();
    auto decoders = llama_style_decoders(weights, meta, config->layout(), ropes.first, ropes.second,
                                         ctx, LoadConfig{}, ctx != nullptr)
                        .value();
    auto pipeline = build_decoder_pipeline(
                        DecoderPipelineBuilder(weights, config)
                            .with_decoders(std::move(decoders.first), std::move(decoders.second))
                            .with_context(ctx))
                        .value();
    LlamaStyleParts parts{std::move(pipeline),
                          tokenizer::Tokenizer::from_json_string(tokenizer_json).value(),
                          std::nullopt,
                          config,
                          LlamaTokenIds{{0}, 0, std::nullopt},
                          nullptr};
    return std::make_shared<const Model>(std::move(parts));
}

}  // namespace vemrix::bench_util
