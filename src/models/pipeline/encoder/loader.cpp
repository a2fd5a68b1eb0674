/*
 * Turns a model directory into a LoadedEncoder through one shared routine that the three public
 * entry points call with a different kind. The weights are opened first because the configuration
 * text comes from them; metadata and layout follow, then the tokenizer, the length limit, the
 * layer stacks, the optional head and the pipeline. Each step returns its error at once, so the
 * order decides which problem is reported when a directory has several. The remaining helpers
 * format paths and tokenizer errors for messages.
 */
#include "models/pipeline/encoder/loader.h"

#include <fmt/format.h>

#include <system_error>

#include "engine/base/log.h"
#include "models/pipeline/encoder/build_encoder.h"
#include "models/pipeline/encoder/config_dispatch.h"
#include "models/pipeline/encoder/layout_prefix.h"
#include "models/pipeline/encoder/max_seq_length.h"
#include "engine/weights/model_weights.h"

namespace vemrix {

namespace {

constexpr std::string_view kEncoderLoaderLogTarget =
    "vemrix_transformers::pipeline::encoder::loader";

// Selects the configuration reader, whether a head is loaded and with which labels, and the
// pooling of the pipeline.
enum class EncoderKind { Sentence, Cross, Classifier };

// An absent `given` means a default LoadConfig. `model_type` is not used for loading; it is passed
// through to the result.
Result<LoadedEncoder> load_encoder(EncoderKind kind, const std::filesystem::path& dir,
                                   Device device, std::shared_ptr<WgpuContext> context,
                                   const std::optional<LoadConfig>& given,
                                   std::optional<ModelType> model_type) {
    log::logf(log::Level::Info, kEncoderLoaderLogTarget, "Loading encoder from {}",
              quoted_path(dir));
    VEMRIX_TRY(ModelWeights weights, ModelWeights::open(dir));
    const LoadConfig options = given.value_or(LoadConfig{});

    Result<SharedModelConfig> read =
        kind == EncoderKind::Sentence ? load_sentence_encoder_config(weights)
        : kind == EncoderKind::Cross  ? load_cross_encoder_config(weights)
                                      : load_classifier_config(weights);
    VEMRIX_TRY(SharedModelConfig config, std::move(read));
    const ModelMetadata metadata = config->metadata();
    // The matched layout goes to both the encoder builder and the pipeline builder. Using
    // config->layout() in one of them could ask for tensors under a prefix the checkpoint lacks,
    // and would keep the pipeline from sharing the GPU encoder's embedding tables, since that
    // compares names.
    const ModelLayout layout = match_layout_prefix(config->layout(), weights);

    const std::filesystem::path tokenizer_path = dir / "tokenizer.json";
    std::error_code ec;
    const std::filesystem::file_status st = std::filesystem::status(tokenizer_path, ec);
    // A path that cannot be queried gives the same message as a missing file; the error_code
    // overload keeps this from throwing.
    if (ec || !std::filesystem::exists(st))
        return make_error("Tokenizer not found at {}", quoted_path(tokenizer_path));
    auto loaded = tokenizer::Tokenizer::from_model_file(tokenizer_path);
    if (!loaded.ok()) return wrap_tokenizer_load_error(loaded.error());
    tokenizer::Tokenizer tokenizer = std::move(loaded).value();

    // Positions past the table's end would get no position row: the longest
    // input is what the table serves after the position offset.
    VEMRIX_TRY(size_t capacity, encoder_position_capacity(metadata.max_position_embeddings,
                                                          metadata.position_offset));
    // The capacity is passed twice, as the model's own length and as the upper bound. With a
    // capacity of 512, no request and no file value the result is 512; a file value of 256 gives
    // 256, and a request of 600 is an error.
    VEMRIX_TRY(size_t max_len,
               resolve_max_seq_length(options.max_sequence_length,
                                      load_encoder_pipeline_config(dir), capacity, capacity));
    // Truncation and padding have to be set here, while the tokenizer is still a mutable local: at
    // the end it moves into a shared_ptr to const.
    tokenizer::TruncationParams truncation;
    truncation.max_length = max_len;
    truncation.stride = 0;
    truncation.strategy = tokenizer::TruncationStrategy::LongestFirst;
    truncation.direction = tokenizer::Direction::Right;
    (void)tokenizer.set_truncation(truncation);  // a refusal leaves the load going
    tokenizer::PaddingParams padding;
    // The padded length follows the longest encoding of each batch, not max_len, so a batch of
    // short texts stays short.
    padding.batch_longest = true;
    padding.direction = tokenizer::Direction::Right;
    padding.pad_id = 0;
    padding.pad_type_id = 0;
    padding.pad_token = "[PAD]";
    padding.pad_to_multiple_of = std::nullopt;
    tokenizer.set_padding(padding);

    // The context is copied here, not moved, because the pipeline builder below still needs it.
    // The pipeline later compares its own context with the GPU encoder's before sharing tables.
    VEMRIX_TRY(EncoderStacks stacks,
               build_transformer_encoder(weights, metadata, layout, options, context, device));
    // Stays empty for a sentence encoder, which leaves the pipeline with has_head false.
    std::optional<ClassificationHead> head;
    if (kind == EncoderKind::Cross) {
        VEMRIX_TRY(ClassificationHead h, load_cross_encoder_head(weights, *config, options));
        head = std::move(h);
    } else if (kind == EncoderKind::Classifier) {
        VEMRIX_TRY(ClassificationHead h, load_classifier_head(weights, *config, options));
        head = std::move(h);
    }
    // The builder borrows `weights` and lives just for this expression. `config` is passed as a
    // copy since the result below takes it over, while stacks, head and context are moved and must
    // not be used afterwards.
    VEMRIX_TRY(EncoderPipeline pipeline,
               EncoderPipelineBuilder(weights, config, options)
                   .with_encoders(std::move(stacks.cpu), std::move(stacks.gpu))
                   .with_head(std::move(head))
                   .with_pooling(kind == EncoderKind::Sentence ? PoolingStrategy::Mean
                                                               : PoolingStrategy::Cls)
                   .with_context(std::move(context))
                   .with_layout(layout)
                   .build());
    // max_len is returned beside the tokenizer so that callers can read the limit the truncation
    // was given.
    return LoadedEncoder{std::move(pipeline),
                         std::make_shared<const tokenizer::Tokenizer>(std::move(tokenizer)),
                         std::move(config), model_type, max_len};
}

}  // namespace

Result<LoadedEncoder> EncoderLoader::load_sentence_encoder(const std::filesystem::path& model_dir,
                                                           Device device,
                                                           std::shared_ptr<WgpuContext> context,
                                                           const std::optional<LoadConfig>& options,
                                                           std::optional<ModelType> model_type) {
    return load_encoder(EncoderKind::Sentence, model_dir, device, std::move(context), options,
                        model_type);
}

Result<LoadedEncoder> EncoderLoader::load_cross_encoder(const std::filesystem::path& model_dir,
                                                        Device device,
                                                        std::shared_ptr<WgpuContext> context,
                                                        const std::optional<LoadConfig>& options,
                                                        std::optional<ModelType> model_type) {
    return load_encoder(EncoderKind::Cross, model_dir, device, std::move(context), options,
                        model_type);
}

// Takes no model type, so the result's model_type is empty.
Result<LoadedEncoder> EncoderLoader::load_sequence_classifier(
    const std::filesystem::path& model_dir, Device device, std::shared_ptr<WgpuContext> context,
    const std::optional<LoadConfig>& options) {
    return load_encoder(EncoderKind::Classifier, model_dir, device, std::move(context), options,
                        std::nullopt);
}

Error wrap_tokenizer_load_error(const Error& e) {
    return Error("Failed to load tokenizer: " + e.to_string());
}

std::string quoted_path(const std::filesystem::path& path) {
    const std::string s = path.string();
    std::string out = "\"";
    // Unsigned on purpose: with a signed char, bytes of 0x80 and above would be negative and pass
    // the `< 0x20` test below. As it is, multi-byte UTF-8 characters are copied through byte by
    // byte.
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7f)
                    out += fmt::format("\\u{{{:x}}}", c);
                else
                    out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace vemrix
