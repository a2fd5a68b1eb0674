// AnyDecoderBackend: the backend that runs a generator's model, CPU or GPU,
// behind four operations of the same shape on both devices. Each checks that
// the token input belongs to its device before any work.
//
// Calling order within one generation: new_token_input once, prefill once,
// then set_token followed by decode_one for every generated token.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/base/ndarray.h"
#include "engine/base/result.h"
#include "engine/kv_cache/kv_cache.h"
#include "engine/generation/gpu_decoder_backend.h"
#include "engine/generation/token_input.h"
#include "engine/model_interfaces/decoder_language_model.h"

namespace vemrix {

inline constexpr const char* kCpuTokenInputWrongType =
    "cpu backend expected a 2-D u32 array, got wrong type";
inline constexpr const char* kGpuTokenInputWrongType =
    "gpu backend expected GpuTensor, got wrong type";

class AnyDecoderBackend {
  public:
    // The CPU variant (no state).
    AnyDecoderBackend() = default;
    // The GPU variant; every copy shares the one backend.
    explicit AnyDecoderBackend(std::shared_ptr<GpuDecoderBackend> gpu) : gpu_(std::move(gpu)) {}

    bool is_gpu() const { return gpu_ != nullptr; }
    // "CPU" or "GPU".
    std::string_view name() const { return is_gpu() ? "GPU" : "CPU"; }
    const std::shared_ptr<GpuDecoderBackend>& gpu() const { return gpu_; }

    // A one-token input of this device holding id 0.
    Result<std::unique_ptr<TokenInput>> new_token_input() const;
    Status set_token(TokenInput& input, uint32_t id) const;
    // prompt: u32 [1, n]. Logits (vocabulary size) of the token after it.
    Result<std::vector<float>> prefill(const DecoderLanguageModel& model,
                                       const Array<uint32_t>& prompt, KVCache& cache) const;
    // seq_len counts every token so far including the one in `input`.
    Result<std::vector<float>> decode_one(const DecoderLanguageModel& model,
                                          const TokenInput& input, size_t seq_len,
                                          KVCache& cache) const;

  private:
    std::shared_ptr<GpuDecoderBackend> gpu_;
};

}  // namespace vemrix
