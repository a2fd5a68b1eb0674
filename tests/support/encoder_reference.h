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

}  // namespace vemrix::testing
