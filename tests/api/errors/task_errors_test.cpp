// Every task error kind: its display text and its status code per C call.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/errors/chat_error.h"
#include "api/errors/generator_error.h"
#include "api/errors/classifier_error.h"
#include "api/errors/embedder_error.h"
#include "api/errors/indexer_error.h"
#include "api/errors/reranker_error.h"
#include "api/errors/searcher_error.h"

namespace vemrix {
namespace {

// A source with a cause: display texts show the source and its whole chain.
Error task_errors_source() { return Error("inner cause").context("outer"); }

// Expected results for one error value. The codes line up by position with the calls handed to
// task_errors_check, so codes[0] belongs to the first call listed there.
struct TaskErrorsRow {
    std::string text;
    // Embedder, classifier and reranker rows hold two codes, searcher rows three, indexer rows
    // four. Chat rows hold one, since ChatError::status_code() is asked without a call.
    std::vector<int> codes;  // one per call column of the family
};

// Checks one error against its row: the text once, then one status code per call. E and Call are
// deduced from the arguments, so this serves each family whose status_code() takes its own call
// enum.
template <typename E, typename Call>
void task_errors_check(const E& e, const TaskErrorsRow& row, std::vector<Call> calls) {
    // All rows of a table fail at the same lines in here, so the expected text is what tells a
    // reader which row broke.
    SCOPED_TRACE(row.text);
    EXPECT_EQ(e.to_string(), row.text);
    // The sizes must match before the loop indexes row.codes by the position of a call. A fatal
    // failure returns from this helper only; the caller's loop still goes on to the next row.
    ASSERT_EQ(calls.size(), row.codes.size());
    for (size_t i = 0; i < calls.size(); ++i) {
        // The printed column is the index into the caller's vector of calls: for an embedder,
        // column 0 is New and column 1 is Operation.
        EXPECT_EQ(to_int(e.status_code(calls[i])), row.codes[i]) << "column " << i;
    }
}

// The columns are New, then Operation. Operation gives 5 for every kind, while New tells the kinds
// apart: an unknown or not downloaded model is 3, a missing GPU is 6, a bad configuration is 7 and
// the rest are 4.
TEST(TaskErrors, EmbedderTable) {
    // The texts are compared whole, so a change of case, quotes or punctuation in a message fails
    // here. The vector copies its rows out of the initializer list, which means the error types
    // must stay copyable.
    const std::vector<std::pair<EmbedderError, TaskErrorsRow>> rows = {
        {EmbedderError::UnknownModel("Unknown model 'x'"), {"Unknown model 'x'", {3, 5}}},
        {EmbedderError::IncompatibleModel("gpt2", "why"),
         {"Model 'gpt2' cannot be used for embedding: why", {4, 5}}},
        {EmbedderError::ModelNotDownloaded("m"),
         {"Model 'm' not downloaded and download policy is set to Never", {3, 5}}},
        {EmbedderError::DownloadFailed("m", task_errors_source()),
         {"Failed to download model 'm': outer: inner cause", {4, 5}}},
        {EmbedderError::LoadFailed("m", task_errors_source()),
         {"Failed to load model 'm': outer: inner cause", {4, 5}}},
        {EmbedderError::EmbeddingFailed(task_errors_source()),
         {"Embedding failed: outer: inner cause", {4, 5}}},
        {EmbedderError::GpuUnavailable(),
         {"GPU requested but WebGPU context could not be created", {6, 5}}},
        {EmbedderError::InvalidConfig("bad"), {"Invalid configuration: bad", {7, 5}}},
    };
    // This counts the rows above, not the kinds in the enum. A new kind needs both a row and a
    // higher number here.
    ASSERT_EQ(rows.size(), 8u);
    // The braces let std::vector deduce its element type from the enum values, and that type then
    // becomes Call in task_errors_check.
    for (const auto& [e, row] : rows)
        task_errors_check(e, row, std::vector{EmbedderCall::New, EmbedderCall::Operation});
}

// Same columns as for the embedder, with 5 for every kind under Operation. A missing model path
// gives 4 under New, although a model that is not downloaded gives 3. UnknownModel adds no words
// of its own: the message passed in is the whole text.
TEST(TaskErrors, ClassifierTable) {
    const std::vector<std::pair<ClassifierError, TaskErrorsRow>> rows = {
        {ClassifierError::UnknownModel("msg"), {"msg", {3, 5}}},
        {ClassifierError::IncompatibleModel("m", "r"),
         {"Model 'm' cannot be used for classification: r", {4, 5}}},
        {ClassifierError::ModelNotDownloaded("m"),
         {"Model 'm' not downloaded and download policy is set to Never", {3, 5}}},
        {ClassifierError::ModelPathNotFound("/p"), {"Model path not found: /p", {4, 5}}},
        {ClassifierError::DownloadFailed("m", task_errors_source()),
         {"Failed to download model 'm': outer: inner cause", {4, 5}}},
        {ClassifierError::LoadFailed("m", task_errors_source()),
         {"Failed to load model 'm': outer: inner cause", {4, 5}}},
        {ClassifierError::ClassificationFailed(Error("No results")),
         {"Classification failed: No results", {4, 5}}},
        {ClassifierError::GpuUnavailable(),
         {"GPU requested but WebGPU context could not be created", {6, 5}}},
        {ClassifierError::NoLabels(),
         {"Model has no label mapping. Provide labels via --labels or use classify_scores().",
          {4, 5}}},
        {ClassifierError::InvalidLabels("Model expects 2 labels but 3 provided"),
         {"Invalid label configuration: Model expects 2 labels but 3 provided", {4, 5}}},
        {ClassifierError::InvalidConfig("c"), {"Invalid configuration: c", {7, 5}}},
    };
    // Three more rows than the embedder has: ModelPathNotFound, NoLabels and InvalidLabels.
    ASSERT_EQ(rows.size(), 11u);
    for (const auto& [e, row] : rows)
        task_errors_check(e, row, std::vector{ClassifierCall::New, ClassifierCall::Operation});
}

// The kinds that share a name with a classifier kind carry the same pair of codes, so a change to
// one family's mapping shows up as a difference between the two tables. RerankingFailed gets an
// Error without context, and its text therefore ends with that single message.
TEST(TaskErrors, RerankerTable) {
    const std::vector<std::pair<RerankerError, TaskErrorsRow>> rows = {
        {RerankerError::UnknownModel("msg"), {"msg", {3, 5}}},
        {RerankerError::IncompatibleModel("m", "r"),
         {"Model 'm' cannot be used for reranking: r", {4, 5}}},
        {RerankerError::ModelPathNotFound("/p"), {"Model path not found: /p", {4, 5}}},
        {RerankerError::ModelNotDownloaded("m"),
         {"Model 'm' not downloaded and download policy is set to Never", {3, 5}}},
        {RerankerError::DownloadFailed("m", task_errors_source()),
         {"Failed to download model 'm': outer: inner cause", {4, 5}}},
        {RerankerError::LoadFailed("m", task_errors_source()),
         {"Failed to load model 'm': outer: inner cause", {4, 5}}},
        {RerankerError::RerankingFailed(Error("No score returned")),
         {"Reranking failed: No score returned", {4, 5}}},
        {RerankerError::GpuUnavailable(),
         {"GPU requested but WebGPU context could not be created", {6, 5}}},
        {RerankerError::InvalidConfig("c"), {"Invalid configuration: c", {7, 5}}},
    };
    // The classifier's table without its two label kinds.
    ASSERT_EQ(rows.size(), 9u);
    for (const auto& [e, row] : rows)
        task_errors_check(e, row, std::vector{RerankerCall::New, RerankerCall::Operation});
}

// Chat has one code per kind, whatever the call. Its codes differ from the New column of the other
// families in places: IncompatibleModel is 7 here and 4 for the embedder. A failed load is 4, but
// a failed generation is 5. The fixed wording starts in lower case, while text passed in keeps its
// own case.
TEST(TaskErrors, ChatTable) {
    const std::vector<std::pair<ChatError, TaskErrorsRow>> rows = {
        {ChatError::UnknownModel("msg"), {"msg", {3}}},
        {ChatError::ModelNotDownloaded("qwen"),
         {"model 'qwen' not downloaded. run: vemrix model download qwen", {3}}},
        {ChatError::DownloadFailed("m", task_errors_source()),
         {"failed to download model 'm': outer: inner cause", {4}}},
        {ChatError::LoadFailed("m", task_errors_source()),
         {"failed to load model 'm': outer: inner cause", {4}}},
        {ChatError::GpuUnavailable(),
         {"gpu unavailable. use .cpu() or check your graphics drivers.", {6}}},
        {ChatError::GenerationFailed(task_errors_source()),
         {"generation failed: outer: inner cause", {5}}},
        {ChatError::NoChatTemplate("gpt2"),
         {"model 'gpt2' does not have a chat template. use Generator for raw text generation.",
          {7}}},
        {ChatError::IncompatibleModel("bge-m3", "r"),
         {"model 'bge-m3' is incompatible with chat: r", {7}}},
        {ChatError::InvalidModel("m", "r"), {"model 'm' is not suitable for chat: r", {7}}},
        {ChatError::InvalidConfig("c"), {"invalid configuration: c", {7}}},
    };
    ASSERT_EQ(rows.size(), 10u);
    // The checks are written out here because task_errors_check hands a call to status_code(), and
    // chat's is used without one.
    for (const auto& [e, row] : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(e.to_string(), row.text);
        // Each chat row must list at least one code, as nothing checks the size before this index.
        EXPECT_EQ(to_int(e.status_code()), row.codes[0]);
    }
}

// Covers the text and the cause of generator errors; status codes are checked only after a failure
// has been wrapped in a ChatError.
TEST(TaskErrors, GeneratorTextsAndCauses) {
    const std::vector<std::pair<GeneratorError, std::string>> rows = {
        {GeneratorError::UnknownModel("msg"), "msg"},
        {GeneratorError::ModelNotDownloaded("q"),
         "Model 'q' not downloaded. Run: vemrix model download q"},
        {GeneratorError::DownloadFailed("m", task_errors_source()),
         "Failed to download model 'm': outer: inner cause"},
        {GeneratorError::LoadFailed("m", task_errors_source()),
         "Failed to load model 'm': outer: inner cause"},
        {GeneratorError::GpuUnavailable(),
         "GPU unavailable. Use .cpu() or check your graphics drivers."},
        {GeneratorError::GenerationFailed(task_errors_source()),
         "Generation failed: outer: inner cause"},
        {GeneratorError::InvalidModel("m", "r"),
         "Model 'm' is not suitable for text generation: r"},
        {GeneratorError::InvalidConfig("c"), "Invalid configuration: c"},
    };
    for (const auto& [e, text] : rows) {
        EXPECT_EQ(e.to_string(), text);
        // Only the three source kinds expose a cause, the full chain kept.
        const bool has_source = e.kind() == GeneratorError::Kind::DownloadFailed ||
                                e.kind() == GeneratorError::Kind::LoadFailed ||
                                e.kind() == GeneratorError::Kind::GenerationFailed;
        // This works in both directions: a kind with a source must expose a cause, and every other
        // kind must return null. It is fatal because the next step dereferences the pointer.
        ASSERT_EQ(e.cause() != nullptr, has_source) << text;
        if (has_source) {
            // The cause holds the source alone. For DownloadFailed the text is "Failed to download
            // model 'm': outer: inner cause", and the cause is only the part after the prefix.
            EXPECT_EQ(e.cause()->to_string(), "outer: inner cause");
        }
    }
    // A generator failure inside a reply is the source of the chat's
    // GenerationFailed, shown in full.
    ChatError wrapped =
        ChatError::GenerationFailed(GeneratorError::GenerationFailed(Error("boom")).to_error());
    // Each layer puts its prefix in front: "boom" becomes "Generation failed: boom", then
    // "generation failed: Generation failed: boom". The two prefixes differ only in case, so the
    // repetition is expected.
    EXPECT_EQ(wrapped.to_string(), "generation failed: Generation failed: boom");
    // The code comes from the outer chat kind, GenerationFailed.
    EXPECT_EQ(to_int(wrapped.status_code()), 5);
    // The reason a GPU step failed travels through both wrappings to the text
    // a C caller reads, after the texts of the kinds.
    const Error frame =
        Error(
            "Binding size (272269312) of [Buffer \"word_embeddings\"] is larger than the "
            "maximum storage buffer binding size (134217728)")
            .context("GPU frame failed");
    // context() has already put "GPU frame failed" before the binding message. The generator and
    // chat prefixes then go before that, so the most specific reason ends up last.
    const ChatError gpu =
        ChatError::GenerationFailed(GeneratorError::GenerationFailed(frame).to_error());
    // The compiler joins these literals into one string, so the spaces at the ends of the pieces
    // are part of the expected text.
    EXPECT_EQ(gpu.to_string(),
              "generation failed: Generation failed: GPU frame failed: Binding size (272269312) "
              "of [Buffer \"word_embeddings\"] is larger than the maximum storage buffer binding "
              "size (134217728)");
}

// from_generator_error() converts a failure instead of wrapping it. The kind keeps its name, but
// the text is built anew in chat's wording, unlike GenerationFailed above, where both prefixes
// appear.
TEST(TaskErrors, GeneratorFailuresBecomeChatKindsOfTheSameName) {
    EXPECT_EQ(ChatError::from_generator_error(GeneratorError::ModelNotDownloaded("q")).to_string(),
              "model 'q' not downloaded. run: vemrix model download q");
    // Only the source "x" is carried over. If the generator error itself became the source, its
    // own "Failed to load model 'q'" would show up a second time.
    ChatError load = ChatError::from_generator_error(GeneratorError::LoadFailed("q", Error("x")));
    EXPECT_EQ(load.kind(), ChatError::Kind::LoadFailed);
    EXPECT_EQ(load.to_string(), "failed to load model 'q': x");
    // Both the model name and the reason must survive the conversion, and "text generation" in the
    // generator's wording turns into "chat".
    ChatError invalid =
        ChatError::from_generator_error(GeneratorError::InvalidModel("bert", "encoder"));
    EXPECT_EQ(invalid.kind(), ChatError::Kind::InvalidModel);
    EXPECT_EQ(invalid.to_string(), "model 'bert' is not suitable for chat: encoder");
    // This kind has no model or source to carry, so comparing the kind is enough.
    EXPECT_EQ(ChatError::from_generator_error(GeneratorError::GpuUnavailable()).kind(),
              ChatError::Kind::GpuUnavailable);
}

// The columns are New, Run, Info and Delete. New is 4, Info is 3 and Delete is 5 in every row;
// only Run depends on the kind. There, a missing path or index is 3, a conflict with the request
// or the index is 7, cancelling is 8 and the other failures are 5.
TEST(TaskErrors, IndexerTable) {
    // The indexer's prefix followed by the embedder error's complete text.
    const std::string emb = "Failed to load embedder: Unknown model 'zz'";
    const std::vector<std::pair<IndexerError, TaskErrorsRow>> rows = {
        {IndexerError::NoInputPaths(), {"No input paths specified", {4, 7, 3, 5}}},
        {IndexerError::PathNotFound("/d"), {"Path not found: /d", {4, 3, 3, 5}}},
        {IndexerError::IndexExists("/i"),
         {"Index already exists at /i. Use force=true to overwrite.", {4, 7, 3, 5}}},
        {IndexerError::IndexNotFound("/i"), {"Index not found at /i", {4, 3, 3, 5}}},
        {IndexerError::EmbedderLoad(EmbedderError::UnknownModel("Unknown model 'zz'")),
         {emb, {4, 5, 3, 5}}},
        {IndexerError::IndexingFailed(task_errors_source()),
         {"Indexing failed: outer: inner cause", {4, 5, 3, 5}}},
        {IndexerError::DimensionMismatch(384, 768),
         {"Dimension mismatch: index has 384, model produces 768", {4, 7, 3, 5}}},
        {IndexerError::Cancelled(), {"Operation cancelled", {4, 8, 3, 5}}},
    };
    ASSERT_EQ(rows.size(), 8u);
    // The order of these calls gives the four numbers in each row their meaning, so the two must
    // be changed together.
    for (const auto& [e, row] : rows)
        task_errors_check(e, row,
                          std::vector{IndexerCall::New, IndexerCall::Run, IndexerCall::Info,
                                      IndexerCall::Delete});
    // The embedder error stays available as a typed object, not just as text, so a caller can
    // still learn which kind of load problem it was.
    const IndexerError wrapped =
        IndexerError::EmbedderLoad(EmbedderError::LoadFailed("m", Error("disk")));
    // Guards the dereference on the next line.
    ASSERT_NE(wrapped.embedder_error(), nullptr);
    EXPECT_EQ(wrapped.embedder_error()->kind(), EmbedderError::Kind::LoadFailed);
    // Three levels in one text: the indexer's prefix, the embedder's prefix with the model name,
    // then the source "disk".
    EXPECT_EQ(wrapped.to_string(), "Failed to load embedder: Failed to load model 'm': disk");
}

// The columns are New, Search and Keywords. Only Search varies: 3 for a missing index, 7 for a
// dimension mismatch, otherwise 5. The wording is close to the indexer's but not equal, as in
// "index expects 384" against "index has 384", so the texts cannot be shared.
TEST(TaskErrors, SearcherTable) {
    const std::vector<std::pair<SearcherError, TaskErrorsRow>> rows = {
        {SearcherError::IndexNotFound("/i"), {"Index not found: /i", {4, 3, 5}}},
        {SearcherError::EmbedderLoad(EmbedderError::UnknownModel("Unknown model 'zz'")),
         {"Failed to load embedder: Unknown model 'zz'", {4, 5, 5}}},
        {SearcherError::RerankerLoad(RerankerError::RerankingFailed(Error("x"))),
         {"Failed to load reranker: Reranking failed: x", {4, 5, 5}}},
        {SearcherError::DimensionMismatch(384, 768),
         {"Dimension mismatch: index expects 384, model produces 768", {4, 7, 5}}},
        {SearcherError::SearchFailed(task_errors_source()),
         {"Search failed: outer: inner cause", {4, 5, 5}}},
    };
    ASSERT_EQ(rows.size(), 5u);
    // The calls follow the order of the codes in the rows: New, Search, Keywords.
    for (const auto& [e, row] : rows)
        task_errors_check(
            e, row, std::vector{SearcherCall::New, SearcherCall::Search, SearcherCall::Keywords});
}

// TaskError is the form in which the model file step reports a failure. Each family turns it into
// its own kind of the same name, and the model name and cause must come through.
TEST(TaskErrors, ModelFileStepBecomesTheFamilyKinds) {
    const TaskError missing = TaskError::ModelNotDownloaded("minilm-l6-v2");
    const TaskError failed = TaskError::DownloadFailed("minilm-l6-v2", task_errors_source());
    EXPECT_EQ(EmbedderError::from_task_error(missing).kind(),
              EmbedderError::Kind::ModelNotDownloaded);
    // Checks the stored model name rather than the kind, to show that the conversion keeps the
    // error's data.
    EXPECT_EQ(ClassifierError::from_task_error(missing).model(), "minilm-l6-v2");
    EXPECT_EQ(RerankerError::from_task_error(missing).kind(),
              RerankerError::Kind::ModelNotDownloaded);
    // All three families and the TaskError itself must give one identical text. The list of
    // temporary strings lives until the loop ends, so the reference stays valid.
    for (const std::string& text :
         {EmbedderError::from_task_error(failed).to_string(),
          ClassifierError::from_task_error(failed).to_string(),
          RerankerError::from_task_error(failed).to_string(), failed.to_string()}) {
        EXPECT_EQ(text, "Failed to download model 'minilm-l6-v2': outer: inner cause");
    }
    // The cause keeps the whole chain.
    const EmbedderError e = EmbedderError::from_task_error(failed);
    // Fatal, since a null cause would be dereferenced just below.
    ASSERT_NE(e.cause(), nullptr);
    EXPECT_EQ(e.cause()->to_string(), "outer: inner cause");
}

}  // namespace
}  // namespace vemrix
