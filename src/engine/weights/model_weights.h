// ModelWeights: the one handle through which models reach their weights.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/ndarray.h"
#include "engine/base/result.h"
#include "engine/tensor/raw_tensor.h"
#include "engine/tensor/typed_tensor.h"
#include "engine/weights/weight_loader.h"

namespace vemrix {

// A shared handle to one unchanging record: the configuration text, the
// loader (a GgufLoader or a SafetensorsLoader) and whether it is GGUF.
// Copies share the record; it may be read from any number of threads.
class ModelWeights {
public:
    // Opens a "*.gguf" file, or a directory holding "model.safetensors",
    // "model.safetensors.index.json" or else a "*.gguf" file.
    // Error otherwise: "no supported weight format found at {}".
    static Result<ModelWeights> open(const std::filesystem::path& path);
    static Result<ModelWeights> from_gguf(const std::filesystem::path& path);
    // A handle over an already opened loader (tests, derived loaders).
    static ModelWeights from_loader(std::unique_ptr<WeightLoader> loader, std::string config_json);

    // The tensor as typed storage. A tensor used as stored views the file's
    // mapping in place (no copy; the storage keeps the mapping alive, see
    // raw_conversion.h); GGUF query/key projections come back in checkpoint
    // row order, in storage of their own.
    Result<TypedTensor> get_raw(std::string_view name) const;
    // get_raw without putting GGUF query/key rows back into checkpoint
    // order: the tensor as the file stores it (read in place like any other)
    // and the head size h whose rows get_raw would have reordered, so that a
    // caller can reorder the projection's outputs instead (output r of the
    // checkpoint order is output head_row_source(r, h) of the file's). h is
    // absent when get_raw keeps the file's order, or when the rows are not
    // whole heads (the tensor then comes from get_raw, with its error).
    struct FileOrderTensor {
        TypedTensor tensor;
        std::optional<size_t> head_rows;
    };
    Result<FileOrderTensor> get_raw_file_order(std::string_view name) const;
    // As f32 arrays; conversion errors read "failed to load '{}': {}". F32
    // tensors are views of the mapping; a widened or dequantized one is a
    // copy, and the pages it was read from are dropped from the resident set.
    Result<Array<float>> get_array1(std::string_view name) const;
    Result<Array<float>> get_array2(std::string_view name) const;

    const std::string& config_json() const { return rec_->config_json; }
    // `error`, met while reading the configuration, as an error that names
    // the config.json it came from ("cannot parse {path}"; its cause is
    // `error`); unchanged when the configuration came from elsewhere (GGUF
    // metadata, a caller's text).
    Error config_error(Error error) const;
    const WeightLoader& loader() const { return *rec_->loader; }
    bool is_gguf() const { return rec_->is_gguf; }

    // "model_type" of the configuration when it is a JSON string.
    std::optional<std::string> config_model_type() const;
    bool is_roberta() const;
    bool is_distilbert() const;
    bool is_distilroberta() const;
    bool is_mpnet() const;

private:
    struct Record {
        std::string config_json;
        std::optional<std::filesystem::path> config_file;
        std::unique_ptr<WeightLoader> loader;
        bool is_gguf = false;
    };
    explicit ModelWeights(std::shared_ptr<const Record> rec) : rec_(std::move(rec)) {}
    bool model_type_is(std::string_view literal) const;

    std::shared_ptr<const Record> rec_;
};

// A stored tensor into owned typed storage (no reordering). U32 and Q5_K:
// "unsupported dtype for conversion: {}".
Result<TypedTensor> convert_raw_dtype(RawTensor raw);

}  // namespace vemrix
