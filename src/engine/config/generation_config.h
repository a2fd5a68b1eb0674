// The value types of text generation: the settings of one generation, the
// loop mode a decoder model asks for, and the items of a token stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/base/result.h"

namespace vemrix {

struct Greedy {
    bool operator==(const Greedy&) const = default;
};

struct Sample {
    std::optional<std::size_t> top_k;
    std::optional<float> top_p;
    std::optional<float> min_p;
    float temperature = 1.0f;
    bool operator==(const Sample&) const = default;
};

struct BeamSearch {
    std::size_t num_beams = 1;
    float length_penalty = 1.0f;
    // Beams that must finish before the search may stop early.
    std::size_t early_stopping = 1;
    bool operator==(const BeamSearch&) const = default;
};

// How each next token is chosen; the sampling settings live in `Sample` only.
using DecodingStrategy = std::variant<Greedy, Sample, BeamSearch>;

struct GenerationConfig {
    // When set: at most this many steps, total length = prompt + this.
    std::optional<std::size_t> max_new_tokens;
    DecodingStrategy strategy = Greedy{};
    // Total length limit when max_new_tokens is unset.
    std::size_t max_length = 0;
    // n of the n-gram blocking; 0 switches it off.
    std::size_t no_repeat_ngram_size = 0;
    // Exactly 1.0 switches the penalty off.
    float repetition_penalty = 1.0f;
    bool add_bos = false;
    // When set, the generation seeds its thread's sampling generator with it,
    // so a sampled run repeats exactly; unset, draws are seeded by the system.
    std::optional<std::uint64_t> seed;
};

// The loop mode of a decoder model; its number is added to the KV-cache
// capacity of a run.
enum class GenerationLoop : std::uint8_t { Pipelined = 0, Legacy = 1 };

constexpr std::size_t to_number(GenerationLoop l) { return static_cast<std::size_t>(l); }
std::string_view to_string(GenerationLoop l);

enum class TokenKind : std::uint8_t { Prompt = 0, Generated = 1 };

struct GeneratedToken {
    std::string text;
    std::uint32_t id = 0;
    TokenKind kind = TokenKind::Generated;
};

// One item of a token stream: a token, or the generation's failure (always
// the last item).
using TokenStreamItem = Result<GeneratedToken>;

}  // namespace vemrix
