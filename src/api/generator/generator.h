// Generator: raw text generation over one loaded catalogue decoder model,
// and GeneratorBuilder, which resolves, fetches and loads that model.
//
// A generator is read-only once built and may serve several threads at once;
// each generation runs on a thread of its own and hands its pieces over a
// bounded channel (32 items), so a slow reader throttles the model.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/generator/generation_overrides.h"
#include "api/errors/generator_error.h"
#include "api/download/ensure_model_downloaded.h"
#include "api/model_checks/model_suitability.h"
#include "engine/generation/decoder_generator.h"
#include "engine/config/load_config.h"
#include "engine/hub/registry.h"

namespace vemrix {

class WgpuContext;

// One generated piece: its text exactly as the generation produced it and
// the id of the token it comes from.
struct StreamToken {
    std::string text;
    std::uint32_t id = 0;
};

using GeneratorStreamItem = GeneratorResult<StreamToken>;

// The output of one generation, read on the caller's thread. Prompt echoes
// are dropped; a failure (also one before the first token) is an item of
// kind GenerationFailed. Destroying the stream ends the generation at its
// next send.
class GeneratorStream {
  public:
    GeneratorStream(TokenReceiver rx) : rx_(std::move(rx)) {}
    GeneratorStream(GeneratorError start_failure) : start_failure_(std::move(start_failure)) {}

    // The next item, waiting for it; none once the generation has ended.
    std::optional<GeneratorStreamItem> next();

    // Why the generation did not start (its only item then); none when it started.
    const GeneratorError* start_failure() const {
        return start_failure_ ? &*start_failure_ : nullptr;
    }

  private:
    std::optional<GeneratorError> start_failure_;
    TokenReceiver rx_;
};

class Generator {
  public:
    Generator(GenerationConfig config, GenerationOverrides settings,
              std::shared_ptr<const DecoderGenerator> decoder, std::shared_ptr<WgpuContext> context)
        : config_(std::move(config)),
          settings_(std::move(settings)),
          decoder_(std::move(decoder)),
          context_(std::move(context)) {}

    // Whether the entry can generate text (the decoders); others are InvalidModel.
    static GeneratorResult<void> validate_model(ModelType model_type) {
        return validate_generator_model(model_type);
    }

    // The model's default settings with the builder's settings merged in.
    const GenerationConfig& config() const { return config_; }
    // The builder's settings, laid again under every call's settings.
    const GenerationOverrides& settings() const { return settings_; }
    const std::shared_ptr<const DecoderGenerator>& decoder() const { return decoder_; }
    const DecoderLanguageModel& model() const { return *decoder_->model(); }
    // The GPU context of a GPU generator; none on the CPU.
    const std::shared_ptr<WgpuContext>& context() const { return context_; }

    // The settings of one call: config, then settings, then the call's.
    GenerationConfig merged_config(const GenerationOverrides& call) const {
        return resolve_generation_config(config_, settings_, call);
    }

    // Starts one generation of `prompt` (copied). Never fails by itself:
    // every failure arrives as an item of the stream.
    GeneratorStream stream(std::string_view prompt, const GenerationOverrides& call) const;

    // The generated text of `prompt`, pieces joined as they arrived (no
    // trimming); the first failure ends it.
    GeneratorResult<std::string> generate(std::string_view prompt,
                                          const GenerationOverrides& call) const;

  private:
    GenerationConfig config_;
    GenerationOverrides settings_;
    std::shared_ptr<const DecoderGenerator> decoder_;
    std::shared_ptr<WgpuContext> context_;
};

class GeneratorBuilder {
  public:
    explicit GeneratorBuilder(std::string model) : model_(std::move(model)) {}

    GeneratorBuilder& settings(GenerationOverrides s) {
        settings_ = std::move(s);
        return *this;
    }
    GeneratorBuilder& load_config(LoadConfig c) {
        load_config_ = std::move(c);
        return *this;
    }
    GeneratorBuilder& cache_dir(std::filesystem::path dir) {
        cache_dir_ = std::move(dir);
        return *this;
    }
    // Stores a shared GPU context (dropping any earlier one) and selects the GPU.
    GeneratorBuilder& context(std::shared_ptr<WgpuContext> ctx) {
        context_ = std::move(ctx);
        device_ = Device::Wgpu;
        return *this;
    }
    GeneratorBuilder& quiet(bool q) {
        quiet_ = q;
        return *this;
    }
    GeneratorBuilder& device(Device d) {
        device_ = d;
        return *this;
    }
    GeneratorBuilder& download_policy(DownloadPolicy p) {
        download_policy_ = p;
        return *this;
    }

    // Consumes the builder. Resolves the key (letter case ignored), checks that the entry can
    // generate, fetches a missing model (printing "downloading model '{}'..."
    // unless quiet), creates a GPU context when the GPU is chosen and none
    // was given, loads the model and builds the engine. Error texts name the
    // model as the caller wrote it.
    GeneratorResult<Generator> build();

    const std::string& model() const { return model_; }

  private:
    std::string model_;
    GenerationOverrides settings_;
    std::optional<LoadConfig> load_config_;
    std::optional<std::filesystem::path> cache_dir_;
    std::shared_ptr<WgpuContext> context_;
    bool quiet_ = false;
    Device device_ = Device::Cpu;
    DownloadPolicy download_policy_ = DownloadPolicy::IfMissing;
};

}  // namespace vemrix
