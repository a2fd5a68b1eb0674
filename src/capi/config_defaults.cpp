// The configuration-default functions and the record layouts they fill.
#include <cstddef>

#include "vemrix.h"

// Pins the byte layout of C records shared with hosts at compile time, then supplies default
// configurations as plain values. The initializers go by position, so a field added, moved or
// removed must change the asserts and the matching default together.
#define VEMRIX_LAYOUT(type, size, field, offset)                        \
    static_assert(sizeof(type) == (size), #type " size");               \
    static_assert(offsetof(type, field) == (offset), #type "." #field)

VEMRIX_LAYOUT(VemrixEmbedderConfig, 40, quiet, 36);
static_assert(offsetof(VemrixEmbedderConfig, normalize) == 32);
VEMRIX_LAYOUT(VemrixClassifierConfig, 56, quiet, 52);
static_assert(offsetof(VemrixClassifierConfig, labels) == 32);
// Checking the last field's offset alone would miss tail padding: `quiet` sits at 32 here, yet the
// record takes 40 bytes because its pointers force 8-byte alignment.
VEMRIX_LAYOUT(VemrixRerankerConfig, 40, quiet, 32);
VEMRIX_LAYOUT(VemrixChatConfig, 48, quiet, 44);
static_assert(offsetof(VemrixChatConfig, mode) == 40);
VEMRIX_LAYOUT(VemrixIndexerConfig, 88, quiet, 80);
static_assert(offsetof(VemrixIndexerConfig, max_file_size) == 72);
VEMRIX_LAYOUT(VemrixSearcherConfig, 56, quiet, 48);
static_assert(offsetof(VemrixSearcherConfig, default_top_k) == 40);
VEMRIX_LAYOUT(VemrixSearchOptions, 48, filter_value, 40);
static_assert(offsetof(VemrixSearchOptions, threshold) == 20);
VEMRIX_LAYOUT(VemrixIndexInfo, 48, model_name, 40);
VEMRIX_LAYOUT(VemrixSearchResult, 32, metadata_json, 24);
VEMRIX_LAYOUT(VemrixSearchResults, 16, len, 8);

#undef VEMRIX_LAYOUT

extern "C" {

VEMRIX_API VemrixEmbedderConfig vemrix_embedder_config_default(void) noexcept {
    return VemrixEmbedderConfig{VEMRIX_DEVICE_CPU, nullptr, nullptr, nullptr, 1, 0};
}

VEMRIX_API VemrixClassifierConfig vemrix_classifier_config_default(void) noexcept {
    return VemrixClassifierConfig{VEMRIX_DEVICE_CPU, nullptr, nullptr, nullptr, nullptr, 0, 0, 0};
}

VEMRIX_API VemrixRerankerConfig vemrix_reranker_config_default(void) noexcept {
    return VemrixRerankerConfig{VEMRIX_DEVICE_CPU, nullptr, nullptr, nullptr, 0};
}

// Not usable unchanged: the host must fill in at least `model_name` before vemrix_chat_new accepts
// it.
VEMRIX_API VemrixChatConfig vemrix_chat_config_default(void) noexcept {
    return VemrixChatConfig{VEMRIX_DEVICE_CPU, nullptr, nullptr, nullptr, nullptr, 0, 0};
}

VEMRIX_API VemrixIndexerConfig vemrix_indexer_config_default(void) noexcept {
    // The value 10485760 is 10 x 1024 x 1024 and lands in `max_file_size`.
    return VemrixIndexerConfig{VEMRIX_DEVICE_CPU, nullptr, nullptr, 512, 50, 32, nullptr, nullptr,
                               1, 0, 10485760, 0};
}

// Hybrid mode and a `default_top_k` of 10 match SearcherBuilder's own defaults, so a change
// belongs in both places.
VEMRIX_API VemrixSearcherConfig vemrix_searcher_config_default(void) noexcept {
    return VemrixSearcherConfig{VEMRIX_DEVICE_CPU, nullptr, nullptr, nullptr, VEMRIX_SEARCH_HYBRID, 10, 0};
}

VEMRIX_API VemrixSearchOptions vemrix_search_options_default(void) noexcept {
    return VemrixSearchOptions{-1, 0, -1, 0.0f, nullptr, nullptr, nullptr};
}

}  // extern "C"
