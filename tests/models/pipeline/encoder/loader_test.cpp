// The encoder loader end to end: error paths with their texts, tokenizer
// settings, the maximum length through to the model, the pipeline it builds,
// and our tokenizer on real tokenizer.json files.
#include "models/pipeline/encoder/loader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "engine/base/log.h"
#include "models/cross_encoder/cross_encoder.h"
#include "models/sentence_encoder/sentence_encoder.h"
#include "models/sequence_classifier/sequence_classifier.h"
#include "support/weight_writers.h"

namespace vemrix {
namespace {

using testing::ScratchDir;

std::filesystem::path loader_data(const std::string& rel) {
    return std::filesystem::path(VEMRIX_TEST_DATA_DIR) / rel;
}

// A copy of one of the tiny reference checkpoints.
void loader_copy_fixture(const std::string& name, const ScratchDir& dir) {
    std::filesystem::copy(loader_data("encoders/" + name), dir.path(),
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::overwrite_existing);
}

// An unreadable file gives an empty string, which makes the search in loader_replace_in_config
// fail with its own message.
std::string loader_read(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the first occurrence only, and the text must match the file exactly, spaces included.
// The assertion keeps a changed fixture from turning a test into a check of the untouched
// configuration. It leaves only this helper, so the calling test continues after the failure is
// recorded.
void loader_replace_in_config(const ScratchDir& dir, const std::string& from,
                              const std::string& to) {
    std::string text = loader_read(dir / "config.json");
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    testing::write_text(dir / "config.json", text);
}

// A load that unexpectedly succeeds becomes "(loaded)", so the comparison prints a clear
// difference and error() is never called on a good result.
std::string loader_error(const Result<LoadedEncoder>& r) {
    return r.ok() ? std::string("(loaded)") : r.error().to_string();
}

// The GPU context is null in every call, so asking for Device::Wgpu reaches the error about the
// absent context.
Result<LoadedEncoder> loader_sentence(const ScratchDir& dir,
                                      std::optional<LoadConfig> options = std::nullopt,
                                      Device device = Device::Cpu) {
    return EncoderLoader::load_sentence_encoder(dir.path(), device, nullptr, options, std::nullopt);
}

// Most blocks start from a complete checkpoint and spoil one thing, so the expected error can only
// come from that step. Where a message ends in parser or system text, rfind(text, 0) == 0 compares
// just the beginning.
TEST(EncoderLoaderErrors, EachStepFailsWithItsText) {
    {
        // The directory stays empty. The weights are looked for first, so the absent tokenizer and
        // configuration are not what gets reported.
        ScratchDir dir("noweights");
        EXPECT_EQ(loader_error(loader_sentence(dir)).rfind("no supported weight format found", 0),
                  0u)
            << loader_error(loader_sentence(dir));
    }
    {
        ScratchDir dir("notok");
        loader_copy_fixture("minilm", dir);
        std::filesystem::remove(dir / "tokenizer.json");
        EXPECT_EQ(loader_error(loader_sentence(dir)),
                  "Tokenizer not found at \"" + (dir / "tokenizer.json").string() + "\"");
    }
    {
        ScratchDir dir("badtok");
        loader_copy_fixture("minilm", dir);
        // The file exists but is not JSON, which separates this error from the one for an absent
        // tokenizer. The parser's own words after the path are not compared.
        testing::write_text(dir / "tokenizer.json", "{not json");
        EXPECT_EQ(loader_error(loader_sentence(dir))
                      .rfind("Failed to load tokenizer: cannot parse \"" +
                                 (dir / "tokenizer.json").string() + "\": ",
                             0),
                  0u)
            << loader_error(loader_sentence(dir));
    }
    {
        // A decoder directory is not an encoder: its configuration is refused.
        ScratchDir dir("llama");
        // The weights and tokenizer of the encoder stay in place, so only the replaced
        // configuration can stop the load.
        loader_copy_fixture("minilm", dir);
        std::filesystem::copy_file(loader_data("models/stories260k/config.json"),
                                   dir / "config.json",
                                   std::filesystem::copy_options::overwrite_existing);
        // The error names the file it could not read.
        EXPECT_EQ(loader_error(loader_sentence(dir))
                      .rfind("cannot parse \"" + (dir / "config.json").string() +
                                 "\": missing field `layer_norm_eps`",
                             0),
                  0u)
            << loader_error(loader_sentence(dir));
    }
    {
        ScratchDir dir("long");
        loader_copy_fixture("minilm", dir);
        LoadConfig o;
        // One more than the 40 positions available is the smallest request that must be refused.
        o.max_sequence_length = 41;
        EXPECT_EQ(loader_error(loader_sentence(dir, o)),
                  "max_sequence_length 41 exceeds what this model can represent (40). Tokens past "
                  "40 would receive no position embedding and the resulting vector would be "
                  "wrong without any error. Use 40 or less.");
        // No length is requested here, so the length check passes and the device is what fails.
        EXPECT_EQ(loader_error(loader_sentence(dir, std::nullopt, Device::Wgpu)),
                  "GPU context required");
    }
    {
        ScratchDir dir("inter");
        loader_copy_fixture("minilm", dir);
        // The tensors keep their width of 64, so the configuration now contradicts the weights.
        // The load has to notice this instead of computing with the wrong size.
        loader_replace_in_config(dir, "\"intermediate_size\": 64", "\"intermediate_size\": 48");
        EXPECT_NE(loader_error(loader_sentence(dir)).find("intermediate_size is 48"),
                  std::string::npos)
            << loader_error(loader_sentence(dir));
    }
    {
        ScratchDir dir("heads");
        loader_copy_fixture("minilm", dir);
        // A head count of zero would lead to a division by zero when the head width is computed,
        // so it has to be caught while loading.
        loader_replace_in_config(dir, "\"num_attention_heads\": 4", "\"num_attention_heads\": 0");
        EXPECT_FALSE(loader_sentence(dir).ok());
        // The search text is the 0 written by the previous replacement, so these two steps cannot
        // be swapped. Only the refusal is checked, not its wording.
        loader_replace_in_config(dir, "\"num_attention_heads\": 0", "\"num_attention_heads\": 5");
        EXPECT_FALSE(loader_sentence(dir).ok());
    }
    {
        // An MPNet checkpoint without its relative attention bias is refused.
        ScratchDir dir("mpnet");
        loader_copy_fixture("mpnet", dir);
        // Rename the table in the header (same length: offsets stay valid).
        auto bytes = testing::read_file(dir / "model.safetensors");
        // The string holds the raw bytes of the file, zeros included. A safetensors file starts
        // with its JSON header, so the first match is the tensor's name and not weight data.
        std::string text(bytes.begin(), bytes.end());
        const std::string from = "encoder.relative_attention_bias.weight";
        const size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos);
        text.replace(at, from.size(), "encoder.relative_attention_xxxx.weight");
        testing::write_file(dir / "model.safetensors",
                            std::vector<uint8_t>(text.begin(), text.end()));
        EXPECT_EQ(loader_error(loader_sentence(dir)),
                  "Could not find T5 relative attention bias weights for prefix: encoder");
    }
    {
        // A cross-encoder without a classification head is refused.
        ScratchDir dir("nohead");
        loader_copy_fixture("minilm", dir);
        // The same files load as a sentence encoder elsewhere in these tests. Only the request for
        // a cross-encoder makes a head necessary.
        auto r = EncoderLoader::load_cross_encoder(dir.path(), Device::Cpu, nullptr, std::nullopt,
                                                   std::nullopt);
        EXPECT_EQ(loader_error(r).rfind("Could not auto-detect a valid classification head", 0), 0u)
            << loader_error(r);
    }
}

TEST(EncoderLoader, TokenizerSettingsReplaceTheFilesAndPipelinesFitTheirKind) {
    // The capture has to exist before the load, or the message counted below would be missed.
    log::ScopedCapture capture;
    ScratchDir dir("settings");
    loader_copy_fixture("minilm", dir);
    auto loaded = loader_sentence(dir).value();
    EXPECT_EQ(
        capture.sink().count_containing("Loading encoder from \"" + dir.path().string() + "\""),
        1u);
    // Padding to the longest text in the batch, on the right and with id 0, is what the loader
    // sets, whatever the tokenizer file asks for.
    const auto& pad = loaded.tokenizer->padding();
    ASSERT_TRUE(pad.has_value());
    EXPECT_TRUE(pad->batch_longest);
    EXPECT_EQ(pad->direction, tokenizer::Direction::Right);
    EXPECT_EQ(pad->pad_id, 0u);
    EXPECT_EQ(pad->pad_token, "[PAD]");
    EXPECT_FALSE(pad->pad_to_multiple_of.has_value());
    ASSERT_TRUE(loaded.tokenizer->truncation().has_value());
    // With no length requested, truncation falls back to the number of positions the model has,
    // the same 40 that the error test runs into.
    EXPECT_EQ(loaded.tokenizer->truncation()->max_length, 40u);
    // No pooling was requested, so this is the default for the model kind: Mean for a sentence
    // encoder, and Cls for the cross-encoder below.
    EXPECT_EQ(loaded.pipeline.pooling, PoolingStrategy::Mean);
    EXPECT_FALSE(loaded.pipeline.has_head);
    EXPECT_EQ(loaded.pipeline.num_labels, std::nullopt);
    EXPECT_EQ(loaded.pipeline.plan, ExecutionPlan{});
    EXPECT_NE(loaded.pipeline.cpu_encoder, nullptr);
    EXPECT_EQ(loaded.pipeline.gpu_encoder, nullptr);
    EXPECT_TRUE(loaded.pipeline.embeddings.has_cpu());

    ScratchDir cross_dir("cross");
    loader_copy_fixture("minilm_cross_encoder", cross_dir);
    auto cross = EncoderLoader::load_cross_encoder(cross_dir.path(), Device::Cpu, nullptr,
                                                   std::nullopt, std::nullopt)
                     .value();
    EXPECT_EQ(cross.pipeline.pooling, PoolingStrategy::Cls);
    EXPECT_TRUE(cross.pipeline.has_head);
    EXPECT_EQ(cross.pipeline.num_labels, 1u);
    EXPECT_FALSE(cross.pipeline.head->labels.has_value());
}

TEST(EncoderLoader, MaximumLengthReachesTheModel) {
    // sentence_bert_config.json shortens; an explicit request wins.
    ScratchDir dir("maxlen");
    loader_copy_fixture("minilm", dir);
    testing::write_text(dir / "sentence_bert_config.json", R"({"max_seq_length": 8})");
    std::string long_text;
    // Makes 60 words, "w10" to "w59" and then "w10" to "w19" again. That is more than each of the
    // limits used here (8, 12 and 40), so truncation takes place every time.
    for (int i = 0; i < 60; ++i) long_text += fmt::format("w{} ", 10 + i % 50);
    {
        auto model =
            SentenceEncoder::load(dir.path(), Device::Cpu, nullptr, std::nullopt, std::nullopt)
                .value();
        EXPECT_EQ(model->max_sequence_length(), 8u);
        // The width of the hidden states shows that the limit reached the tokenizer and the model,
        // and was not just stored in a field.
        EXPECT_EQ(model->encode_batch_hidden({long_text}).value().hidden.dim(1), 8u);
    }
    {
        LoadConfig o;
        // 12 lies above the file's 8 and below the table's 40, so the result shows which of the
        // three was used.
        o.max_sequence_length = 12;
        auto model =
            SentenceEncoder::load(dir.path(), Device::Cpu, nullptr, o, std::nullopt).value();
        EXPECT_EQ(model->encode_batch_hidden({long_text}).value().hidden.dim(1), 12u);
    }
    // A file value past the table is clamped to it.
    testing::write_text(dir / "sentence_bert_config.json", R"({"max_seq_length": 1000})");
    // The file's 1000 is lowered to 40 without an error, whereas an explicit request for 41 is
    // refused. A caller's own number is not changed silently.
    EXPECT_EQ(loader_sentence(dir).value().max_sequence_length, 40u);

    // RoBERTa positions start at 2: 42 rows serve 40 tokens, and a text cut
    // there classifies without reading past the table.
    ScratchDir rdir("roberta");
    loader_copy_fixture("roberta_classifier", rdir);
    auto classifier =
        SequenceClassifier::load(rdir.path(), Device::Cpu, nullptr, std::nullopt).value();
    // The short second text is padded up to the truncated first one, so padding and the last
    // usable position are exercised together.
    auto logits = classifier->forward({long_text, "w10"});
    ASSERT_TRUE(logits.ok()) << logits.error().to_string();
    EXPECT_EQ(logits->size(), 2u);
    LoadConfig o;
    // 41 is less than the 42 rows of the table but still too long, because the first two rows are
    // not used for token positions.
    o.max_sequence_length = 41;
    auto refused = SequenceClassifier::load(rdir.path(), Device::Cpu, nullptr, o);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().to_string().find("can represent (40)"), std::string::npos);
}

// ---- our tokenizer on published tokenizer.json files -----------------------------

// A BERT with the vocabulary of a real tokenizer and a tiny width.
void loader_write_wide_vocab_bert(const ScratchDir& dir, size_t vocab, bool cross) {
    // The width of 8 divides evenly between the 2 heads in the configuration below. Only the
    // vocabulary is large, so the files stay small even with about 30,000 rows.
    const size_t h = 8, f = 16, pos = 64;
    // Weights with a head carry the "bert." prefix and those without one do not. The prefix test
    // relies on this difference.
    const std::string p = cross ? "bert." : "";
    testing::SafetensorsWriter w;
    // The seed rises by one per tensor, so tensors differ from each other but repeat from call to
    // call. Two directories written with the same arguments hold equal weights, which the prefix
    // test needs for its exact comparison.
    uint32_t seed = 1;
    // Fills a tensor with as many values as its shape calls for: {16, 8} gives 128 and {8} gives
    // 8.
    auto add = [&](const std::string& name, std::vector<uint64_t> shape) {
        size_t n = 1;
        for (auto d : shape) n *= d;
        w.add_f32(name, shape, testing::random_floats(n, seed++, -0.5f, 0.5f));
    };
    add(p + "embeddings.word_embeddings.weight", {vocab, h});
    add(p + "embeddings.position_embeddings.weight", {pos, h});
    add(p + "embeddings.token_type_embeddings.weight", {2, h});
    add(p + "embeddings.LayerNorm.weight", {h});
    add(p + "embeddings.LayerNorm.bias", {h});
    const std::string l = p + "encoder.layer.0.";
    for (const char* n : {"attention.self.query", "attention.self.key", "attention.self.value",
                          "attention.output.dense"}) {
        add(l + n + ".weight", {h, h});
        add(l + n + ".bias", {h});
    }
    for (const char* n : {"attention.output.LayerNorm", "output.LayerNorm"}) {
        add(l + n + ".weight", {h});
        add(l + n + ".bias", {h});
    }
    // Weight shapes are output by input. This layer widens 8 to 16, and output.dense turns it
    // back, so its shape is {h, f}.
    add(l + "intermediate.dense.weight", {f, h});
    add(l + "intermediate.dense.bias", {f});
    add(l + "output.dense.weight", {h, f});
    add(l + "output.dense.bias", {h});
    if (cross) {
        add("bert.pooler.dense.weight", {h, h});
        add("bert.pooler.dense.bias", {h});
        // A single output row gives one score per pair and matches the single entry in id2label.
        add("classifier.weight", {1, h});
        add("classifier.bias", {1});
    }
    w.write(dir / "model.safetensors");
    // Doubled braces in the format string come out as single ones. The id2label text is passed as
    // an argument, so its braces are written once. Other tests search this output for exact
    // pieces, so its spacing matters.
    testing::write_text(
        dir / "config.json",
        fmt::format(R"({{"hidden_size": {}, "num_hidden_layers": 1, "num_attention_heads": 2,
                        "intermediate_size": {}, "hidden_act": "gelu", "max_position_embeddings": {},
                        "vocab_size": {}, "layer_norm_eps": 1e-12, "type_vocab_size": 2,
                        "model_type": "bert"{}}})",
                    h, f, pos, vocab, cross ? R"(, "id2label": {"0": "LABEL_0"})" : ""));
}

// Scans the records line by line for the given text, encoded with special tokens. When none
// matches, or the file cannot be opened, it records a failure and returns an empty list, and the
// calling test goes on.
std::vector<uint32_t> loader_golden_ids(const std::string& tokenizer, const std::string& text_id) {
    std::ifstream in(loader_data("tokenizer/golden/records/" + tokenizer + ".jsonl"));
    std::string line;
    while (std::getline(in, line)) {
        auto j = nlohmann::json::parse(line);
        if (j["text_id"] == text_id && j["add_special_tokens"] == true)
            return j["ids"].get<std::vector<uint32_t>>();
    }
    ADD_FAILURE() << "no golden record " << tokenizer << " " << text_id;
    return {};
}

TEST(EncoderLoaderTokenizers, PublishedTokenizersThroughTheLoadedModel) {
    struct Case {
        const char* tokenizer;
        size_t vocab;
    };
    // The vocabulary size sets the number of embedding rows, which has to cover the ids each
    // tokenizer can produce.
    for (const Case& c : {Case{"bert-base-uncased", 30522}, Case{"all-mpnet-base-v2", 30527}}) {
        ScratchDir dir("realtok");
        loader_write_wide_vocab_bert(dir, c.vocab, false);
        std::filesystem::copy_file(loader_data(std::string("tokenizer/golden/tokenizers/") +
                                               c.tokenizer + "/tokenizer.json"),
                                   dir / "tokenizer.json");
        auto model =
            SentenceEncoder::load(dir.path(), Device::Cpu, nullptr, std::nullopt, std::nullopt);
        ASSERT_TRUE(model.ok()) << model.error().to_string();
        // The shorter text comes first, so it is the one padded and its row shows both real ids
        // and padding.
        const std::vector<std::string> texts = {"Hello world!",
                                                "The quick brown fox jumps over the lazy dog."};
        auto enc = (*model)->text_tokenizer().encode_batch(texts).value();
        const auto hello = loader_golden_ids(c.tokenizer, "t001");
        const auto fox = loader_golden_ids(c.tokenizer, "t002");
        ASSERT_EQ(enc.size(), 2u);
        // The padded row must be as long as the longer text, or the loop below would read past its
        // end.
        ASSERT_EQ(enc[0].ids.size(), fox.size());
        EXPECT_EQ(enc[1].ids, fox);
        for (size_t i = 0; i < fox.size(); ++i) {
            // Padded with id 0 and mask 0 whatever pad id the file declares.
            EXPECT_EQ(enc[0].ids[i], i < hello.size() ? hello[i] : 0u) << c.tokenizer << " " << i;
            EXPECT_EQ(enc[0].attention_mask[i], i < hello.size() ? 1u : 0u);
        }
        // The model has to see the same padded length as the tokenizer produced.
        auto states = (*model)->encode_batch_hidden(texts).value();
        EXPECT_EQ(states.hidden.dim(1), fox.size());
        // Encoded alone, the text has no padding; in the batch it is padded to the length of the
        // other. Close results show that padding stays out of both attention and the mean.
        auto alone = (*model)->encode(texts[0], EncodeOptions{true, PoolingStrategy::Mean}).value();
        auto batch =
            (*model)->encode_batch(texts, EncodeOptions{true, PoolingStrategy::Mean}).value();
        for (size_t i = 0; i < alone.size(); ++i) EXPECT_NEAR(alone[i], batch[0][i], 1e-6);
    }
}

// Checks the pair encoding against the two single encodings on record, then checks that the
// segment types reach the model.
TEST(EncoderLoaderTokenizers, CrossEncoderPairsCarryTheSecondSegmentType) {
    ScratchDir dir("pairs");
    loader_write_wide_vocab_bert(dir, 30522, true);
    std::filesystem::copy_file(
        loader_data("tokenizer/golden/tokenizers/bert-base-uncased/tokenizer.json"),
        dir / "tokenizer.json");
    auto model = CrossEncoder::load(dir.path(), Device::Cpu, nullptr, std::nullopt, std::nullopt);
    ASSERT_TRUE(model.ok()) << model.error().to_string();
    auto enc =
        (*model)
            ->text_tokenizer()
            .encode_pair_batch({{"Hello world!", "The quick brown fox jumps over the lazy dog."}})
            .value();
    const auto hello = loader_golden_ids("bert-base-uncased", "t001");
    const auto fox = loader_golden_ids("bert-base-uncased", "t002");
    // Each recorded list has a start and an end token of its own, and a pair keeps only the first
    // start token, hence the minus 1. With 5 ids and 12 ids the pair has 5 + 12 - 1 = 16.
    ASSERT_EQ(enc[0].ids.size(), hello.size() + fox.size() - 1);
    // The first segment includes its closing separator, so with 5 ids positions 0 to 4 have type 0
    // and positions 5 to 15 have type 1.
    for (size_t i = 0; i < enc[0].ids.size(); ++i)
        EXPECT_EQ(enc[0].type_ids[i], i < hello.size() ? 0u : 1u) << i;
    // The type ids change the score: the model sees them.
    const TokenBatch batch = token_batch_arrays(enc);
    // Only the types change between the two runs, while ids and mask stay the same. A difference
    // in the scores can therefore only come from the segment embeddings.
    const Array<uint32_t> zeros = Array<uint32_t>::zeros(batch.type_ids.shape());
    auto with_types = (*model)->forward_cpu(batch.ids, batch.mask, batch.type_ids).value();
    auto without = (*model)->forward_cpu(batch.ids, batch.mask, zeros).value();
    EXPECT_NE(with_types.to_vector(), without.to_vector());
    EXPECT_TRUE((*model)->score_pair("Hello world!", "The quick brown fox").ok());
}

// The configuration picks a prefix; a checkpoint stored under another one
// (a sentence encoder whose config.json carries labels, a classifier saved
// without its prefix) still loads, with the same numbers.
TEST(EncoderLoader, WeightsUnderAnotherPrefixLoad) {
    const std::filesystem::path tok = loader_data("encoders/minilm/tokenizer.json");
    ScratchDir plain("plain"), labelled("labelled"), prefixed("prefixed");
    // These two directories get the same weights without a prefix. The third gets prefixed weights
    // together with a pooler and a classifier.
    loader_write_wide_vocab_bert(plain, 64, false);
    loader_write_wide_vocab_bert(labelled, 64, false);
    loader_write_wide_vocab_bert(prefixed, 64, true);
    for (const ScratchDir* d : {&plain, &labelled, &prefixed})
        std::filesystem::copy_file(tok, d->path() / "tokenizer.json");
    // The labels make the configuration choose the "bert." names, although the file holds none of
    // them.
    loader_replace_in_config(
        labelled, "\"model_type\": \"bert\"",
        "\"model_type\": \"bert\", \"id2label\": {\"0\": \"A\", \"1\": \"B\"}");
    const EncodeOptions opt{true, PoolingStrategy::Mean};
    auto a = SentenceEncoder::load(plain.path(), Device::Cpu, nullptr, std::nullopt, std::nullopt);
    auto b =
        SentenceEncoder::load(labelled.path(), Device::Cpu, nullptr, std::nullopt, std::nullopt);
    ASSERT_TRUE(a.ok()) << a.error().to_string();
    ASSERT_TRUE(b.ok()) << b.error().to_string();
    // The layout still gives the prefixed name after loading, which confirms that the tensors were
    // found although the configuration names them differently.
    EXPECT_EQ((*b)->config()->layout().token_embedding, "bert.embeddings.word_embeddings.weight");
    // Both directories hold the same numbers, so the vectors must be exactly equal and no
    // tolerance is used.
    EXPECT_EQ((*a)->encode("w10 w11 w12", opt).value(), (*b)->encode("w10 w11 w12", opt).value());
    // "bert."-prefixed weights (with their head) under a configuration without labels.
    loader_replace_in_config(prefixed, ", \"id2label\": {\"0\": \"LABEL_0\"}", "");
    auto c = CrossEncoder::load(prefixed.path(), Device::Cpu, nullptr, std::nullopt, std::nullopt);
    ASSERT_TRUE(c.ok()) << c.error().to_string();
    // Scoring a pair needs the head as well as the encoder, so it shows that both were found under
    // the other prefix.
    EXPECT_TRUE((*c)->score_pair("w10", "w11").ok());
}

}  // namespace
}  // namespace vemrix
