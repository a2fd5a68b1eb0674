/*
 * Takes a model name through lookup, cache check, download and load to a ready engine, then runs
 * generations on it. The build stops at its first failure and returns it, so later steps can count
 * on the earlier ones. Each generation is read as a stream of items in which errors travel like
 * tokens, and the joined-text call simply drains such a stream on the caller's thread.
 */
#include "api/generator/generator.h"

#include <fmt/format.h>

#include "api/generator/load_decoder_model.h"
#include "engine/gpu/device/context.h"
#include "engine/hub/model_cache.h"
#include "engine/hub/model_fetch.h"

namespace vemrix {

std::optional<GeneratorStreamItem> GeneratorStream::next() {
    // A start failure is handed out once: it is moved out before the reset destroys the stored
    // object, and start_failure() returns null from then on.
    if (start_failure_) {
        GeneratorError e = std::move(*start_failure_);
        start_failure_.reset();
        return GeneratorStreamItem(std::move(e));
    }
    while (auto item = rx_.recv()) {
        if (!item->ok())
            return GeneratorStreamItem(GeneratorError::GenerationFailed(item->error()));
        GeneratedToken& t = item->value();
        if (t.kind == TokenKind::Prompt) continue;
        return GeneratorStreamItem(StreamToken{std::move(t.text), t.id});
    }
    rx_.close();
    return std::nullopt;
}

GeneratorStream Generator::stream(std::string_view prompt, const GenerationOverrides& call) const {
    // The builder's settings must go in again although config_ already holds them. With a greedy
    // base and a builder top_k of 20, config_ has no sampling fields to take the 20; a call with
    // do_sample true creates them with top_k 50, and the second pass sets 20.
    auto rx = decoder_->generate_stream(prompt, merged_config(call));
    if (!rx.ok()) return GeneratorStream(GeneratorError::GenerationFailed(rx.error()));
    return GeneratorStream(std::move(rx).value());
}

GeneratorResult<std::string> Generator::generate(std::string_view prompt,
                                                 const GenerationOverrides& call) const {
    GeneratorStream s = stream(prompt, call);
    std::string out;
    while (auto item = s.next()) {
        // Text gathered before the failure is dropped; the caller gets the error alone.
        if (!item->ok()) return std::move(*item).error();
        out += item->value().text;
    }
    return out;
}

GeneratorResult<Generator> GeneratorBuilder::build() {
    const std::optional<ModelType> model_type = ModelType::from_cli_name(model_);
    if (!model_type) return GeneratorError::UnknownModel(model_);
    if (auto check = Generator::validate_model(*model_type); !check.ok())
        return std::move(check).error();

    auto root = cache_dir_or_default(cache_dir_);
    if (!root.ok()) return GeneratorError::InvalidConfig(root.error().to_string());
    const std::filesystem::path cache_root = std::move(root).value();

    // Complete means every file the load reads, each shard of a sharded
    // checkpoint included: a download cut off between shards is resumed here.
    const LoadConfig files_for = load_config_.value_or(LoadConfig{});
    // Under Never a folder that holds every file is loaded even when one of
    // them cannot be read: the load's error names that file.
    if (!decoder_files_present(files_for, cache_root, *model_type) &&
        !(download_policy_ == DownloadPolicy::Never &&
          decoder_files_exist(files_for, cache_root, *model_type))) {
        // Under Never this is reached only when a needed file is absent, not when one is merely
        // unreadable.
        if (download_policy_ == DownloadPolicy::Never)
            return GeneratorError::ModelNotDownloaded(model_);
        if (!quiet_) fmt::print(stderr, "downloading model '{}'...\n", model_);
        // Uses the same GGUF choice as the check above, so the files fetched are the ones looked
        // for.
        auto fetched =
            fetch_model_files(model_type->cache_folder_name(cache_root), model_type->info(),
                              decoder_prefers_gguf(files_for, *model_type), quiet_);
        if (!fetched.ok()) return GeneratorError::DownloadFailed(model_, fetched.error());
    }

    // Stays null for the CPU, even if a context was stored and the device was set back to the CPU
    // afterwards.
    std::shared_ptr<WgpuContext> ctx;
    if (device_ == Device::Wgpu) {
        if (context_) {
            ctx = context_;
        } else {
            auto created = WgpuContext::create();
            if (!created.ok()) return GeneratorError::GpuUnavailable();
            ctx = std::move(created).value();
        }
    }

    auto model = load_decoder_model(load_config_.value_or(LoadConfig{}), cache_root, ctx, device_,
                                    *model_type, download_policy_);
    if (!model.ok()) return GeneratorError::LoadFailed(model_, model.error());
    auto engine = DecoderGenerator::create(model.value());
    if (!engine.ok()) return GeneratorError::LoadFailed(model_, engine.error());

    // Must run before settings_ is moved into the generator below. The empty third argument stands
    // for a call that sets nothing.
    GenerationConfig config =
        resolve_generation_config(model.value()->default_generation_config(), settings_, {});
    return Generator(std::move(config), std::move(settings_),
                     std::make_shared<const DecoderGenerator>(std::move(engine).value()),
                     std::move(ctx));
}

}  // namespace vemrix
