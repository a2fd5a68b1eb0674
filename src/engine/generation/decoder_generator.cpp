/*
 * Sets up generation for one model and starts its jobs. create picks the backend once; after that
 * a text prompt goes through encode_prompt into generate_stream_ids, which pairs a new channel
 * with a job and hands the caller the receiving end. The methods are const and pass copies of the
 * shared handles, so calls do not alter the generator.
 */
#include "engine/generation/decoder_generator.h"

#include "engine/base/log.h"
#include "engine/generation/generation_job.h"
#include "engine/generation/generation_loop.h"
#include "engine/tokenizer/unicode.h"

namespace vemrix {

Result<DecoderGenerator> DecoderGenerator::create(
    std::shared_ptr<const DecoderLanguageModel> model) {
    if (!model) return Error("decoder generator needs a model");
    const Device device = model->device();
    // Default construction is already the CPU variant, so the CPU branch has nothing to assign.
    AnyDecoderBackend backend;
    if (device == Device::Cpu) {
        VEMRIX_DEBUG(kGeneratorLogTarget, "initializing cpu decoder backend");
    } else {
        VEMRIX_DEBUG(kGeneratorLogTarget, "initializing gpu decoder backend");
        std::shared_ptr<WgpuContext> context = model->context();
        if (!context) return Error("gpu model requires WgpuContext");
        VEMRIX_TRY(std::shared_ptr<GpuDecoderBackend> gpu,
                   GpuDecoderBackend::create(std::move(context)));
        backend = AnyDecoderBackend(std::move(gpu));
    }
    // Logged before the return, which moves the model pointer away.
    VEMRIX_INFO(kGeneratorLogTarget,
                "decoder generator initialized: device={}, vocab_size={}, context_size={}",
                device_name(device), model->vocab_size(), model->max_position_embeddings());
    return DecoderGenerator(std::move(model), std::move(backend));
}

Result<std::vector<uint32_t>> DecoderGenerator::encode_prompt(
    std::string_view prompt, const GenerationConfig& config) const {
    auto encoding = model_->tokenizer().encode(prompt, false);
    if (!encoding.ok()) return make_error("tokenization failed: {}", encoding.error().to_string());
    std::vector<uint32_t> ids(encoding->ids.begin(), encoding->ids.end());
    if (config.add_bos) {
        // With BOS id 1, [7, 8] becomes [1, 7, 8], while [1, 7] stays as it is. An empty prompt
        // becomes [1]; if the model has no BOS id, it stays empty.
        if (const std::optional<uint32_t> bos = model_->bos_token_id();
            bos && (ids.empty() || ids.front() != *bos)) {
            ids.insert(ids.begin(), *bos);
            VEMRIX_TRACE(kGeneratorLogTarget, "prepended bos token: {}", *bos);
        }
    }
    VEMRIX_DEBUG(kGeneratorLogTarget, "encoded prompt: {} chars -> {} tokens",
                 tokenizer::utf8_count(prompt), ids.size());
    return ids;
}

Result<TokenReceiver> DecoderGenerator::generate_stream(std::string_view prompt,
                                                        const GenerationConfig& config,
                                                        CancelFlag cancel) const {
    VEMRIX_TRY(std::vector<uint32_t> ids, encode_prompt(prompt, config));
    return generate_stream_ids(std::move(ids), config, std::move(cancel));
}

Result<TokenReceiver> DecoderGenerator::generate_stream_ids(std::vector<uint32_t> prompt_ids,
                                                            const GenerationConfig& config,
                                                            CancelFlag cancel) const {
    // Ids are not checked here: an empty list still starts a job, and its error arrives as an item
    // of the stream, not as this function's result.
    auto [sender, receiver] = make_token_channel();
    // If no thread can be started, the error returns from here and the unused receiver is dropped
    // with it.
    VEMRIX_TRY_STATUS(spawn_generation_job(GenerationJob{
        config, std::move(prompt_ids), model_, backend_, std::move(sender), std::move(cancel)}));
    // A structured binding is not moved implicitly on return, so the move has to be written out.
    return std::move(receiver);
}

}  // namespace vemrix
