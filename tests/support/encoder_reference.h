// Reference outputs of the tiny encoder checkpoints in tests/data/encoders
// (made by make_reference.py from a plain PyTorch forward) and the
// comparison the family tests share.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/base/ndarray.h"

namespace vemrix::testing {

inline std::filesystem::path encoder_data_dir(const std::string& name) {
    return std::filesystem::path(VEMRIX_TEST_DATA_DIR) / "encoders" / name;
}

inline nlohmann::json encoder_reference(const std::string& name) {
    std::ifstream in(encoder_data_dir(name) / "reference.json");
    return nlohmann::json::parse(in);
}

inline std::vector<float> json_floats(const nlohmann::json& j) {
    return j.get<std::vector<float>>();
}

// Every |actual - expected| within `rel` times the largest |expected|.
inline void expect_close_rel(const std::vector<float>& actual, const std::vector<float>& expected,
                             double rel, const std::string& what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    double scale = 0.0;
    for (float e : expected) scale = std::max(scale, std::fabs(static_cast<double>(e)));
    double worst = 0.0;
    size_t at = 0;
    for (size_t i = 0; i < actual.size(); ++i) {
        const double d = std::fabs(static_cast<double>(actual[i]) - expected[i]);
        if (!(d <= worst)) {
            worst = d;
            at = i;
        }
    }
    EXPECT_LE(worst, rel * scale) << what << ": element " << at << " is " << actual[at]
                                  << ", expected " << expected[at];
}

// The real (unpadded) token rows of hidden states [batch, seq, hidden] under
// their f32 mask [batch, seq], in order.
inline std::vector<float> real_token_rows(const ArrayF32& hidden, const ArrayF32& mask) {
    std::vector<float> out;
    const std::vector<float> all = hidden.to_vector(), m = mask.to_vector();
    const size_t h = hidden.dim(2);
    for (size_t i = 0; i < m.size(); ++i)
        if (m[i] != 0.0f) out.insert(out.end(), all.begin() + i * h, all.begin() + (i + 1) * h);
    return out;
}

}  // namespace vemrix::testing
