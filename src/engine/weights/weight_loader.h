// WeightLoader: one opened weight source handing out tensors by name.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/base/result.h"
#include "engine/tensor/raw_tensor.h"

namespace vemrix {

// Implemented by GgufLoader and SafetensorsLoader. A loader is immutable once
// built and may be read from any number of threads. Tensors from `get_raw`
// borrow their bytes from the loader's mapping; their `owner` keeps that
// mapping alive.
class WeightLoader {
public:
    virtual ~WeightLoader() = default;

    // The tensor stored under `name` (a checkpoint name).
    virtual Result<RawTensor> get_raw(std::string_view name) const = 0;
    virtual bool contains(std::string_view name) const = 0;

    // Metadata getters: none for a missing key or a value of another kind.
    virtual std::optional<std::string_view> get_string(std::string_view /*key*/) const { return std::nullopt; }
    virtual std::optional<uint32_t> get_u32(std::string_view /*key*/) const { return std::nullopt; }
    virtual std::optional<float> get_f32(std::string_view /*key*/) const { return std::nullopt; }

    virtual bool is_gguf() const { return false; }

    // The concrete loader when it is a T (the type-erased view of the loader).
    template <typename T>
    const T* as_any() const {
        return dynamic_cast<const T*>(this);
    }
};

}  // namespace vemrix
