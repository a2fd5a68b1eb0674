// Building the returned records: each allocated with exactly its element count.
#pragma once

#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "capi/strings.h"
#include "vemrix.h"

namespace vemrix::capi {

inline VemrixFloatArray to_float_array(std::span<const float> values) {
    if (values.empty()) return {nullptr, 0};
    auto* data = static_cast<float*>(std::malloc(values.size() * sizeof(float)));
    if (data == nullptr) throw std::bad_alloc();
    std::memcpy(data, values.data(), values.size() * sizeof(float));
    return {data, values.size()};
}

// rows x cols floats, row after row; every row must hold `cols` values.
inline VemrixFloat2DArray to_float_2d_array(const std::vector<std::vector<float>>& rows, size_t cols) {
    if (rows.empty() || cols == 0) return {nullptr, rows.size(), cols};
    auto* data = static_cast<float*>(std::malloc(rows.size() * cols * sizeof(float)));
    if (data == nullptr) throw std::bad_alloc();
    for (size_t r = 0; r < rows.size(); ++r) {
        if (rows[r].size() != cols) {
            std::free(data);
            throw std::length_error("row " + std::to_string(r) + " has " +
                                    std::to_string(rows[r].size()) + " values, expected " +
                                    std::to_string(cols));
        }
        std::memcpy(data + r * cols, rows[r].data(), cols * sizeof(float));
    }
    return {data, rows.size(), cols};
}

// One returned string per entry; an entry holding a NUL keeps its position,
// cut at that byte, so that entry i still stands for item i.
inline VemrixStringArray to_string_array(const std::vector<std::string>& items) {
    if (items.empty()) return {nullptr, 0};
    auto** data = static_cast<char**>(std::calloc(items.size(), sizeof(char*)));
    if (data == nullptr) throw std::bad_alloc();
    try {
        for (size_t i = 0; i < items.size(); ++i) data[i] = to_owned_cstr(items[i]);
    } catch (...) {
        for (size_t i = 0; i < items.size(); ++i) std::free(data[i]);
        std::free(data);
        throw;
    }
    return {data, items.size()};
}

}  // namespace vemrix::capi
