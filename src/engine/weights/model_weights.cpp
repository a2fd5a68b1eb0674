/*
 * Opens a model from disk and gives out its tensors by name, whichever container they are stored
 * in. ModelWeights::open picks a loader from what it finds at the path and puts it, with the
 * configuration text, into a shared record that the later calls read. get_raw fetches a tensor,
 * converts it by dtype and, for GGUF files that need it, restores the query/key row order; the
 * array getters build on it and yield floats. The model type questions are answered from the
 * configuration text alone.
 */
#include "engine/weights/model_weights.h"

#include <nlohmann/json.hpp>
#include <system_error>

#include "engine/base/log.h"
#include "engine/files/file_mapping.h"
#include "engine/tensor/mapped_pages.h"
#include "engine/text/debug_text.h"
#include "engine/weights/gguf_config.h"
#include "engine/weights/gguf_conversion.h"
#include "engine/weights/gguf_loader.h"
#include "engine/weights/raw_conversion.h"
#include "engine/weights/safetensors_loader.h"

namespace vemrix {
namespace {

constexpr const char* kModelWeightsLogTarget = "vemrix_transformers::weights::model_weights";

// The match is case-sensitive, and the dot may not come first: "a.gguf" counts, while "a.GGUF" and
// a file named just ".gguf" do not.
bool has_gguf_extension(const std::filesystem::path& p) {
    const std::string name = p.filename().native();
    const size_t dot = name.rfind('.');
    return dot != std::string::npos && dot > 0 && name.substr(dot + 1) == "gguf";
}

// The file's text when it exists, is readable and is valid UTF-8.
std::optional<std::string> read_utf8_text(const std::filesystem::path& path) {
    auto bytes = read_file_bytes(path);
    if (!bytes.ok()) return std::nullopt;
    std::string text = std::move(bytes).value();
    // Building a JSON string does not check its bytes, but dumping it does, so the dump serves as
    // the UTF-8 check and its output is thrown away.
    try {
        (void)nlohmann::json(text).dump();  // throws on invalid UTF-8
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    return text;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

// Dense and block-quantized types take separate routes. U32 and Q5_K have no conversion;
// get_raw_file_order names the same two types in its own test, so both places must change
// together.
Result<TypedTensor> convert_raw_dtype(RawTensor raw) {
    switch (raw.dtype) {
        case DType::F32:
        case DType::F16:
        case DType::BF16: return dense_from_raw(raw);
        case DType::Q8_0:
        case DType::Q4_K:
        case DType::Q6_K: return blocks_from_raw(raw);
        case DType::U32:
        case DType::Q5_K: break;
    }
    return make_error("unsupported dtype for conversion: {}", raw.dtype);
}

ModelWeights ModelWeights::from_loader(std::unique_ptr<WeightLoader> loader, std::string config_json) {
    auto rec = std::make_shared<Record>();
    // Has to be read before the loader is moved into the record on the next line.
    rec->is_gguf = loader->is_gguf();
    rec->loader = std::move(loader);
    rec->config_json = std::move(config_json);
    return ModelWeights(std::move(rec));
}

Result<ModelWeights> ModelWeights::from_gguf(const std::filesystem::path& path) {
    VEMRIX_TRY(std::unique_ptr<GgufLoader> loader, open_gguf(path));
    if (log::enabled(log::Level::Debug, kModelWeightsLogTarget)) loader->print_tensor_list(stdout);
    // The configuration is derived from the loader's metadata, so this has to happen before the
    // loader is given away.
    VEMRIX_TRY(std::string config, gguf_metadata_to_config(*loader));
    return from_loader(std::move(loader), std::move(config));
}

Result<ModelWeights> ModelWeights::open(const std::filesystem::path& path) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec) && has_gguf_extension(path)) return from_gguf(path);
    if (std::filesystem::is_directory(path, ec)) {
        // Safetensors files win over GGUF files in the same directory; the index file alone is
        // enough to choose them.
        if (std::filesystem::exists(path / "model.safetensors", ec) ||
            std::filesystem::exists(path / "model.safetensors.index.json", ec)) {
            VEMRIX_TRY(std::unique_ptr<SafetensorsLoader> loader, load_safetensors(path));
            const std::filesystem::path config_file = path / "config.json";
            std::optional<std::string> config = read_utf8_text(config_file);
            auto rec = std::make_shared<Record>();
            rec->loader = std::move(loader);
            // A missing, unreadable or non-UTF-8 configuration becomes an empty object, so opening
            // still succeeds and config_model_type then reports none.
            rec->config_json = config.value_or("{}");
            // Named in configuration errors whenever it is there, readable text or not.
            if (std::filesystem::exists(config_file, ec)) rec->config_file = config_file;
            return ModelWeights(std::move(rec));
        }
        std::filesystem::directory_iterator it(path, ec);
        if (ec) return Error(ec.message() + fmt::format(" (os error {})", ec.value()));
        for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            // The first match is taken, and directory order is unspecified, so with several GGUF
            // files the choice is not fixed.
            if (has_gguf_extension(it->path())) return from_gguf(path / it->path().filename());
        }
    }
    return make_error("no supported weight format found at {}", path.native());
}

// Adds the file's path as context only when a configuration file was found at opening. Otherwise,
// as for GGUF models, the error passes through unchanged.
Error ModelWeights::config_error(Error error) const {
    if (!rec_->config_file) return error;
    return Error(fmt::format("cannot parse {}", debug_quoted_path(*rec_->config_file)),
                 std::move(error));
}

// Tensors from other containers are converted as they are. For GGUF, the architecture decides
// whether rows need reordering, and the head geometry tells how. If the loader is not a
// GgufLoader, the reordering is called without geometry.
Result<TypedTensor> ModelWeights::get_raw(std::string_view name) const {
    VEMRIX_TRY(RawTensor raw, rec_->loader->get_raw(name));
    if (!rec_->is_gguf) return convert_raw_dtype(std::move(raw));
    std::optional<HeadGeometry> geometry;
    if (const GgufLoader* g = rec_->loader->as_any<GgufLoader>()) {
        // Converters interleave the query/key rows of each head only for
        // Llama-style models; Qwen2, Phi-3 and GPT-2 files keep checkpoint order.
        if (!gguf_architecture_interleaves_qk(g->architecture())) return convert_raw_dtype(std::move(raw));
        geometry = g->head_info();
    }
    return reorder_quantized_qk_blocks(std::move(raw), geometry);
}

// Lets a caller take query/key rows in stored order and deal with the interleaving itself. A head
// dimension in the result means the rows are still interleaved; nullopt means the tensor came from
// get_raw and needs no further step.
Result<ModelWeights::FileOrderTensor> ModelWeights::get_raw_file_order(std::string_view name) const {
    const GgufLoader* g = rec_->is_gguf ? rec_->loader->as_any<GgufLoader>() : nullptr;
    if (g && gguf_architecture_interleaves_qk(g->architecture())) {
        VEMRIX_TRY(RawTensor raw, rec_->loader->get_raw(name));
        const std::optional<size_t> h = qk_reorder_head_dim(raw, g->head_info());
        const bool convertible = raw.dtype != DType::U32 && raw.dtype != DType::Q5_K;
        // Zero is excluded before the modulo. A head dimension of 128 splits 4096 rows into 32
        // whole heads, but 4000 rows leave 32 over, so that tensor takes the get_raw route.
        const bool whole_heads = h && *h != 0 && *h % 2 == 0 && raw.shape[0] % *h == 0;
        if (convertible && whole_heads) {
            VEMRIX_TRY(TypedTensor t, convert_raw_dtype(std::move(raw)));
            return FileOrderTensor{std::move(t), h};
        }
    }
    // `raw` is moved only on the path that returns, and this route fetches the tensor afresh by
    // name.
    VEMRIX_TRY(TypedTensor t, get_raw(name));
    return FileOrderTensor{std::move(t), std::nullopt};
}

namespace {

// A converted tensor lives in its own storage from now on: the pages of the
// mapping it was read from are dropped (a tensor still viewed in place keeps
// its pages).
void release_converted_source(std::span<const uint8_t> source, const Array<float>& result) {
    // An equal start address means the result is a view of the source, whose pages are still in
    // use. An empty source means the tensor was not borrowed, so there is nothing to drop.
    if (source.empty() || reinterpret_cast<const uint8_t*>(result.data()) == source.data()) return;
    drop_mapped_pages(source);
}

}  // namespace

Result<Array<float>> ModelWeights::get_array1(std::string_view name) const {
    VEMRIX_TRY(TypedTensor t, get_raw(name));
    // Noted before the conversion, because `t` is moved from there and can no longer be asked for
    // its bytes.
    const std::span<const uint8_t> source =
        t.is_borrowed() ? t.storage_bytes() : std::span<const uint8_t>();
    auto a = std::move(t).to_array1();
    if (!a.ok()) return make_error("failed to load '{}': {}", name, a.error().to_string());
    // Runs only after a successful conversion, when the values no longer depend on the source
    // unless the result is a view.
    release_converted_source(source, *a);
    return a;
}

Result<Array<float>> ModelWeights::get_array2(std::string_view name) const {
    VEMRIX_TRY(TypedTensor t, get_raw(name));
    const std::span<const uint8_t> source =
        t.is_borrowed() ? t.storage_bytes() : std::span<const uint8_t>();
    auto a = std::move(t).to_array2();
    if (!a.ok()) return make_error("failed to load '{}': {}", name, a.error().to_string());
    release_converted_source(source, *a);
    return a;
}

std::optional<std::string> ModelWeights::config_model_type() const {
    // Parsed on each call, without exceptions: malformed text yields a discarded value, which is
    // treated like a missing model type.
    nlohmann::json j = nlohmann::json::parse(rec_->config_json, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    auto it = j.find("model_type");
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Compares the whole name, ignoring ASCII case, so "RoBERTa" matches "roberta" but "distilroberta"
// does not. A configuration without a model type answers false to every such question.
bool ModelWeights::model_type_is(std::string_view literal) const {
    auto t = config_model_type();
    return t && ascii_iequal(*t, literal);
}

bool ModelWeights::is_roberta() const { return model_type_is("roberta"); }
bool ModelWeights::is_distilbert() const { return model_type_is("distilbert"); }
bool ModelWeights::is_distilroberta() const { return model_type_is("distilroberta"); }
bool ModelWeights::is_mpnet() const { return model_type_is("mpnet"); }

}  // namespace vemrix
