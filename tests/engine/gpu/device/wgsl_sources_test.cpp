// Composing shaders from embedded WGSL pieces: `#include` lines with their
// values, the same piece twice under other names, nested pieces, and the
// faults a piece or a line can have. Every embedded shader composes, and the
// workgroup reduction is written in one piece only.
#include "engine/gpu/device/wgsl_sources.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "engine/base/error.h"
#include "engine/gpu/device/kernel.h"

namespace vemrix {
namespace {

WgslLookup lookup_in(const std::map<std::string, std::string>& files) {
    return [&files](std::string_view path) -> std::optional<std::string_view> {
        auto it = files.find(std::string(path));
        if (it == files.end()) return std::nullopt;
        return std::string_view(it->second);
    };
}

TEST(WgslSources, IncludesAreReplacedByTheirPiecesWithTheirValues) {
    const std::map<std::string, std::string> files = {
        {"piece.wgsl", "fn {{NAME}}(x: {{TYPE}}) -> {{TYPE}} { return x; }\n"},
        {"outer.wgsl", "#include \"piece.wgsl\" NAME={{NAME}}_inner TYPE=f32\nconst C = 1;"},
        {"shader.wgsl",
         "// head\n#include \"piece.wgsl\" NAME=keep TYPE=vec4<f32>\n"
         "  #include \"piece.wgsl\"   NAME=twice  TYPE=u32\n"
         "#include \"outer.wgsl\" NAME=deep\n@compute fn main() {}\n"},
    };
    EXPECT_EQ(compose_wgsl("shader.wgsl", lookup_in(files)),
              "// head\n"
              "fn keep(x: vec4<f32>) -> vec4<f32> { return x; }\n"
              "fn twice(x: u32) -> u32 { return x; }\n"
              "fn deep_inner(x: f32) -> f32 { return x; }\n"
              "const C = 1;\n"
              "@compute fn main() {}\n");
}

TEST(WgslSources, FaultyIncludesStop) {
    const std::map<std::string, std::string> pieces = {
        {"piece.wgsl", "fn {{NAME}}() {}\n"},
        {"self.wgsl", "#include \"self.wgsl\"\n"},
    };
    const char* lines[] = {
        "#include piece.wgsl NAME=a",              // no quoted path
        "#include \"\" NAME=a",                    // empty path
        "#include \"missing.wgsl\"",               // not embedded
        "#include \"piece.wgsl\" NAME",            // not KEY=VALUE
        "#include \"piece.wgsl\" NAME=",           // empty value
        "#include \"piece.wgsl\" name=a",          // not upper case
        "#include \"piece.wgsl\" NAME=a OTHER=b",  // a key the piece does not use
        "#include \"piece.wgsl\"",                 // a placeholder left over
        "#include \"self.wgsl\"",                  // nested without end
    };
    for (const char* line : lines) {
        std::map<std::string, std::string> files = pieces;
        files["shader.wgsl"] = line;
        EXPECT_THROW((void)compose_wgsl("shader.wgsl", lookup_in(files)), InvariantError) << line;
    }
}

// Every embedded shader (the sources without placeholders; the others are
// pieces) composes into WGSL with no directive or placeholder left, and
// only the reduction piece holds a loop that halves a workgroup's cells.
TEST(WgslSources, EveryShaderComposesAndReducesThroughTheOnePiece) {
    const std::string reduction = "engine/gpu/kernels/workgroup_reduce.wgsl";
    size_t shaders = 0, pieces = 0;
    for (size_t s = 0; s < kWgslSourceCount; ++s) {
        const std::string_view path = kWgslSources[s].path, raw = kWgslSources[s].source;
        SCOPED_TRACE(std::string(path));
        if (path != reduction) {
            EXPECT_EQ(raw.find("s = s >> 1u"), std::string_view::npos)
                << "a workgroup reduction of its own: include " << reduction;
        }
        if (raw.find("{{") != std::string_view::npos) {
            ++pieces;
            continue;
        }
        const std::string_view text = wgsl_source(path);
        for (size_t at = text.find("#include"); at != std::string_view::npos;
             at = text.find("#include", at + 1)) {
            const size_t line = text.rfind('\n', at);
            const size_t first =
                text.find_first_not_of(' ', line == std::string_view::npos ? 0 : line + 1);
            EXPECT_NE(first, at) << "a directive left at " << at;
        }
        EXPECT_EQ(text.find("{{"), std::string_view::npos);
        EXPECT_NE(text.find("@compute"), std::string_view::npos);
        ++shaders;
    }
    EXPECT_EQ(pieces, 2u);
    EXPECT_GT(shaders, 20u);
}

}  // namespace
}  // namespace vemrix
