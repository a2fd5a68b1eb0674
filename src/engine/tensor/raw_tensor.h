// RawTensor: one tensor exactly as a weight file stores it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/tensor/dtype.h"

namespace vemrix {

struct RawTensor {
    std::string name;
    std::vector<size_t> shape;  // outermost first
    std::span<const uint8_t> bytes;
    DType dtype = DType::F32;
    // Keeps `bytes` alive: the loader's memory mapping for borrowed bytes, or
    // the tensor's own storage for owned bytes.
    std::shared_ptr<const void> owner;

    // A tensor holding its own copy of `data`.
    static RawTensor owned(std::string name, std::vector<size_t> shape, DType dtype,
                           std::vector<uint8_t> data) {
        auto store = std::make_shared<const std::vector<uint8_t>>(std::move(data));
        RawTensor t;
        t.name = std::move(name);
        t.shape = std::move(shape);
        t.dtype = dtype;
        t.bytes = std::span<const uint8_t>(store->data(), store->size());
        t.owner = std::move(store);
        return t;
    }
    // A tensor whose bytes live in storage kept alive by `owner`.
    static RawTensor borrowed(std::string name, std::vector<size_t> shape, DType dtype,
                              std::span<const uint8_t> data, std::shared_ptr<const void> owner) {
        RawTensor t;
        t.name = std::move(name);
        t.shape = std::move(shape);
        t.dtype = dtype;
        t.bytes = data;
        t.owner = std::move(owner);
        return t;
    }
};

}  // namespace vemrix
