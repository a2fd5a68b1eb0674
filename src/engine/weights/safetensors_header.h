// Reader and validator of the safetensors header.
//
// Layout: an 8-byte little-endian header length N, N bytes of a JSON object
// mapping tensor names to {"dtype", "shape", "data_offsets"} (plus an
// optional "__metadata__" object of strings), then the data section. Every
// length, shape and range is checked against the file before it is used.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/result.h"

namespace vemrix {

struct SafetensorsTensorView {
    std::string dtype;            // the format's code: "F32", "I64", ...
    std::vector<uint64_t> shape;  // outermost first
    std::span<const uint8_t> data;  // inside the file's data section
};

class SafetensorsHeader {
public:
    // Parses and validates the header of `file` (the whole file); the views
    // borrow from `file`.
    static Result<SafetensorsHeader> parse(std::span<const uint8_t> file);

    // Tensor names in ascending byte order.
    std::vector<std::string> names() const;
    size_t size() const { return tensors_.size(); }
    // The tensor stored under `name`; error "tensor {:?} is not in the file header".
    Result<SafetensorsTensorView> tensor(std::string_view name) const;
    // The "__metadata__" strings.
    const std::map<std::string, std::string>& metadata() const { return metadata_; }

private:
    std::map<std::string, SafetensorsTensorView, std::less<>> tensors_;
    std::map<std::string, std::string> metadata_;
};

// Bytes per element of a safetensors dtype code; none for an unknown code.
std::optional<size_t> safetensors_dtype_size(std::string_view code);

}  // namespace vemrix
