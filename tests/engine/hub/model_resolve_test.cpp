/*
 * Checks the message shown for a model name that cannot be resolved, then edit distance and name
 * ranking on their own. In the expected messages, keys that contain the typed text come in
 * catalogue order, and close spellings are ranked by similarity when no key contains it.
 * Similarity is one minus the edit distance over the longer name's byte length.
 */
#include <gtest/gtest.h>

#include "engine/hub/name_similarity.h"
#include "engine/hub/registry.h"
#include "engine/text/levenshtein.h"

namespace vemrix {
namespace {

struct ResolveCase {
    const char* name;
    const char* message;
};

// 'bert' lists seven keys, so matches inside keys are not cut to three. For the misspelt
// 'qwen-0.5b', qwen2.5-1.5b needs 4 edits over 12 bytes (0.67) and ranks above
// qwen2.5-0.5b-instruct with 12 over 21 (0.43).
TEST(ModelResolve, MessagesTable) {
    const ResolveCase cases[] = {
        {"minilm",
         "Unknown model 'minilm'. Did you mean: minilm-l6-v2, minilm-l6-v2-cross-encoder?"},
        {"Llama",
         "Unknown model 'Llama'. Did you mean: llama3.2-1b-instruct, llama3.2-3b-instruct, "
         "llama3.1-8b-instruct?"},
        {"bert",
         "Unknown model 'bert'. Did you mean: distilbert-base, distilbert-sentiment, "
         "roberta-sentiment, "
         "bert-sentiment-multilingual, toxic-bert, roberta-emotions, distilroberta-emotion?"},
        {"sentiment",
         "Unknown model 'sentiment'. Did you mean: distilbert-sentiment, roberta-sentiment, "
         "bert-sentiment-multilingual?"},
        {"gtp2", "Unknown model 'gtp2'. Did you mean: gpt2?"},
        {"mistral7b", "Unknown model 'mistral7b'. Did you mean: mistral-7b?"},
        {"qwen-0.5b",
         "Unknown model 'qwen-0.5b'. Did you mean: qwen2.5-1.5b, qwen2.5-0.5b-instruct?"},
        {"llama3.2-8b",
         "Unknown model 'llama3.2-8b'. Did you mean: llama3.2-1b-instruct, llama3.2-3b-instruct, "
         "llama3.1-8b-instruct?"},
        {"qwen2.5-instruct",
         "Unknown model 'qwen2.5-instruct'. Did you mean: qwen2.5-0.5b-instruct, qwen2.5-1.5b, "
         "llama3.2-1b-instruct?"},
        {"bert2", "Unknown model 'bert2'"},
        {"xyz", "Unknown model 'xyz'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = ModelType::resolve(c.name);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().to_string(), c.message);
    }
}

TEST(ModelResolve, EmptyNameListsEveryKeyAndKnownNamesResolve) {
    auto r = ModelType::resolve("");
    ASSERT_FALSE(r.ok());
    std::string expected = "Unknown model ''. Did you mean: ";
    // Empty text is contained in every key, so the whole catalogue is expected, in order.
    for (std::size_t i = 0; i < ModelType::kCount; ++i) {
        if (i) expected += ", ";
        expected += ModelType::all()[i].cli_name();
    }
    EXPECT_EQ(r.error().to_string(), expected + "?");
    auto ok = ModelType::resolve("MPNET-base-v2");
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->value(), ModelType::MpnetBaseV2);
}

TEST(NameSimilarity, LevenshteinCountsScalarValues) {
    EXPECT_EQ(levenshtein_distance("", "abc"), 3u);
    // Five, not six: the accented letter is two bytes in UTF-8 but one scalar value.
    EXPECT_EQ(levenshtein_distance("héllo", ""), 5u);
    EXPECT_EQ(levenshtein_distance("kitten", "sitting"), 3u);
    EXPECT_EQ(levenshtein_distance("héllo", "hello"), 1u);
    EXPECT_EQ(levenshtein_distance("bert2", "gpt2"), 3u);
}

TEST(NameSimilarity, RankingUsesBytesForLengthAndKeepsTiesInOrder) {
    auto r = rank_similar_names("gtp2", {"gpt2", "xxxx", "distilgpt2"}, 3, 0.4f);
    // Two edits over 4 make 0.5; distilgpt2 needs 7 over 10, and 0.3 falls below the 0.4 cutoff.
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].name, "gpt2");
    EXPECT_FLOAT_EQ(r[0].similarity, 0.5f);
    // "é" is 2 bytes but 1 character: 1 - 1/3.
    auto u = rank_similar_names("é", {"e"}, 3, 0.0f);
    ASSERT_EQ(u.size(), 1u);
    EXPECT_FLOAT_EQ(u[0].similarity, 1.0f - 1.0f / 2.0f);
    auto ties = rank_similar_names("ab", {"ax", "ay", "ab"}, 2, 0.4f);
    ASSERT_EQ(ties.size(), 2u);
    EXPECT_EQ(ties[0].name, "ab");
    // ax and ay both score 0.5, so the earlier input takes the last place.
    EXPECT_EQ(ties[1].name, "ax");
    // Two empty names have no length to divide by and must count as identical.
    EXPECT_FLOAT_EQ(rank_similar_names("", {""}, 1, 0.4f)[0].similarity, 1.0f);
}

}  // namespace
}  // namespace vemrix
