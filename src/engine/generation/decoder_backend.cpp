/*
 * Forwards each generation operation to the CPU or GPU backend, with the presence of gpu_ as the
 * only switch. Token inputs travel as the base type TokenInput, so each call that receives one
 * casts it to its device's type and returns an error on a mismatch. The input made by
 * new_token_input must therefore go back to a backend of the same kind.
 */
#include "engine/generation/decoder_backend.h"

#include "engine/generation/cpu_decoder_backend.h"

namespace vemrix {

Result<std::unique_ptr<TokenInput>> AnyDecoderBackend::new_token_input() const {
    if (!gpu_) return std::unique_ptr<TokenInput>(std::make_unique<CpuTokenInput>());
    VEMRIX_TRY(std::unique_ptr<GpuTokenInput> input, gpu_->new_token_input());
    return std::unique_ptr<TokenInput>(std::move(input));
}

Status AnyDecoderBackend::set_token(TokenInput& input, uint32_t id) const {
    if (!gpu_) {
        // A pointer cast yields null on a foreign input instead of throwing, so a mismatch becomes
        // an error value.
        auto* cpu = dynamic_cast<CpuTokenInput*>(&input);
        if (cpu == nullptr) return Error(kCpuTokenInputWrongType);
        // Overwrites the single id in place, which lets one input serve every step of a
        // generation.
        cpu->ids(0, 0) = id;
        return ok_status();
    }
    auto* gpu = dynamic_cast<GpuTokenInput*>(&input);
    if (gpu == nullptr) return Error(kGpuTokenInputWrongType);
    return gpu_->set_token(*gpu, id);
}

Result<std::vector<float>> AnyDecoderBackend::prefill(const DecoderLanguageModel& model,
                                                      const Array<uint32_t>& prompt,
                                                      KVCache& cache) const {
    if (!gpu_) return CpuDecoderBackend::prefill(model, prompt, cache);
    return gpu_->prefill(model, prompt, cache);
}

Result<std::vector<float>> AnyDecoderBackend::decode_one(const DecoderLanguageModel& model,
                                                         const TokenInput& input, size_t seq_len,
                                                         KVCache& cache) const {
    if (!gpu_) {
        const auto* cpu = dynamic_cast<const CpuTokenInput*>(&input);
        if (cpu == nullptr) return Error(kCpuTokenInputWrongType);
        return CpuDecoderBackend::decode_one(model, cpu->ids, seq_len, cache);
    }
    const auto* gpu = dynamic_cast<const GpuTokenInput*>(&input);
    if (gpu == nullptr) return Error(kGpuTokenInputWrongType);
    // seq_len is not forwarded here: the GPU call gets only the input, the model and the cache.
    return gpu_->decode_one(*gpu, model, cache);
}

}  // namespace vemrix
