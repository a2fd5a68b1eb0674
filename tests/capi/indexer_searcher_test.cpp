// The indexer and searcher handles through their exported functions, over
// tiny models served by the loopback hub.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "rag/index_writer.h"
#include "support/encoder_reference.h"
#include "support/tiny_hub.h"
#include "support/weight_writers.h"
#include "vemrix.h"

namespace vemrix {
namespace {

namespace fs = std::filesystem;

// Drives the exported C functions for indexing and searching, and checks return codes, output
// arguments and the last error text together. A suite-wide hub supplies the models, while every
// test gets its own scratch directory with a few one-chunk notes, so indexes never carry over
// between tests. Most tests make an indexer, build an index on disk from the notes under docs/,
// then append to it, query it or damage it through further calls. Progress reaches the tests
// through plain callbacks whose user pointer leads to a record on the test's stack. Handles,
// result arrays and index information come from the library and go back through its matching free
// functions.
struct CapiRagProgressLog {
    std::vector<uint32_t> stages;
    std::vector<std::string> messages;  // "-" for NULL
    // Parallel to stages and messages: one callback pushes one entry to each vector, so the same
    // index in all three describes the same call.
    std::vector<uint64_t> totals;
};

// Copies the message into a std::string, so the log stays readable after the run has ended,
// whatever happens to the record passed in.
void capi_rag_record(const VemrixProgress* p, void* user) {
    auto* log = static_cast<CapiRagProgressLog*>(user);
    log->stages.push_back(p->stage);
    log->messages.push_back(p->message ? p->message : "-");
    log->totals.push_back(p->total);
}

// Gives a printable string even when no error is stored, since building a std::string from a null
// pointer is undefined. It is read straight after the call under test, because a later failure may
// replace the text.
std::string capi_rag_last_error() {
    const char* e = vemrix_last_error_message();
    return e ? e : "<none>";
}

// The hub is static and shared, as serving the models once is enough. The scratch directory is a
// plain member, and GoogleTest builds a new fixture object for each test, so every test starts
// without an index.
class CapiRag : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        hub = new testing::TinyHub();
        hub->serve_encoder(ModelType::MiniLML6V2, testing::encoder_data_dir("minilm"));
        hub->serve_encoder(ModelType::MiniLML6V2CrossEncoder,
                           testing::encoder_data_dir("minilm_cross_encoder"));
    }
    static void TearDownTestSuite() {
        delete hub;
        hub = nullptr;
    }
    // Three notes lie under docs/, one of them in a subdirectory, so a count of 3 proves that
    // discovery descends. extra.md stays outside docs/, which lets tests append a fourth document
    // that the first run cannot have seen.
    void SetUp() override {
        fs::create_directories(dir / "docs/sub");
        testing::write_text(dir / "docs/fox.md",
                            "# Foxes\n\nThe quick brown fox jumps over the lazy dog.");
        testing::write_text(dir / "docs/rust.md",
                            "# Rust\n\nThe borrow checker keeps references valid.");
        testing::write_text(dir / "docs/sub/pie.md",
                            "# Cooking\n\nBake the apple pie for forty minutes.");
        testing::write_text(dir / "extra.md", "# Rivers\n\nThe river carries stones to the sea.");
    }
    // Returned by value, so a test can change single fields before it constructs a handle.
    VemrixIndexerConfig indexer_config() const {
        VemrixIndexerConfig c = vemrix_indexer_config_default();
        c.cache_dir = hub->cache_root().c_str();
        c.quiet = 1;
        return c;
    }
    // Without the flag the reranker field keeps its default, which yields a searcher that reports
    // no reranker.
    VemrixSearcherConfig searcher_config(bool reranker) const {
        VemrixSearcherConfig c = vemrix_searcher_config_default();
        c.cache_dir = hub->cache_root().c_str();
        if (reranker) c.reranker_model = "minilm-l6-v2-cross-encoder";
        c.quiet = 1;
        return c;
    }
    // Stderr is captured only around the construction and released before the expectation, so a
    // failure message still gets printed. GoogleTest allows one stderr capture at a time, so this
    // must not run inside another. A fatal assertion cannot be used in a function that returns a
    // value; callers therefore check for null themselves, and they own the handle.
    VemrixIndexer* new_indexer(VemrixIndexerConfig c) {
        VemrixIndexer* ix = nullptr;
        ::testing::internal::CaptureStderr();
        const VemrixErrorCode code = vemrix_indexer_new(&c, &ix);
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(code, VEMRIX_OK) << capi_rag_last_error();
        return ix;
    }
    // Follows the same capture and ownership rules as new_indexer; the result is freed with
    // vemrix_searcher_free.
    VemrixSearcher* new_searcher(VemrixSearcherConfig c) {
        VemrixSearcher* s = nullptr;
        ::testing::internal::CaptureStderr();
        const VemrixErrorCode code = vemrix_searcher_new(&c, &s);
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(code, VEMRIX_OK) << capi_rag_last_error();
        return s;
    }
    // An index of the three notes under docs/.
    void build_index(VemrixIndexer* ix) {
        // Kept in a named variable because the array below holds only a raw pointer into it, which
        // must stay valid through the call.
        const std::string docs = (dir / "docs").string();
        const char* paths[] = {docs.c_str()};
        VemrixIndexStats stats{};
        // A fatal assertion here leaves only this helper; the calling test carries on.
        ASSERT_EQ(vemrix_indexer_create(ix, idx().c_str(), paths, 1, 0, &stats), VEMRIX_OK)
            << capi_rag_last_error();
    }
    // Builds a new string on each call. idx().c_str() is valid until the end of the full
    // expression, long enough for one C call, but the pointer must not be stored.
    std::string idx() const { return (dir / "index").string(); }

    static testing::TinyHub* hub;
    testing::ScratchDir dir{"capi_rag"};
};

testing::TinyHub* CapiRag::hub = nullptr;

TEST_F(CapiRag, CreateAndAddReportStagesAndStatistics) {
    VemrixIndexer* ix = new_indexer(indexer_config());
    ASSERT_NE(ix, nullptr);
    EXPECT_EQ(vemrix_indexer_chunk_size(ix), 512u);
    EXPECT_EQ(vemrix_indexer_dimension(ix), 32u);
    // Filled with x so that the terminator seen later must have been written by the call.
    char name[8] = "xxxxxxx";
    // The return value is the size needed including the terminator: "minilm-l6-v2" has 12
    // characters, so 13. A null buffer with capacity 0 just asks for that size.
    EXPECT_EQ(vemrix_indexer_model_name(ix, nullptr, 0), 13u);
    // With room for 5 bytes, four characters and the terminator fit, giving "mini", while the
    // result is still the full 13. A caller can detect truncation by comparing it with the
    // capacity.
    EXPECT_EQ(vemrix_indexer_model_name(ix, name, 5), 13u);
    EXPECT_STREQ(name, "mini");

    const std::string docs = (dir / "docs").string();
    const char* paths[] = {docs.c_str()};
    CapiRagProgressLog log;
    VemrixIndexStats stats{};
    ASSERT_EQ(vemrix_indexer_create_with_callback(ix, idx().c_str(), paths, 1, 0, capi_rag_record,
                                                  &log, nullptr, &stats),
              VEMRIX_OK)
        << capi_rag_last_error();
    EXPECT_EQ(stats.documents_indexed, 3u);
    EXPECT_EQ(stats.chunks_created, 3u);
    EXPECT_EQ(stats.dimension, 32u);
    EXPECT_EQ(stats.files_processed, 3u);
    EXPECT_EQ(stats.files_skipped, 0u);
    EXPECT_GT(stats.size_bytes, 0u);
    // Six calls for three files: one for discovery, one per file in stage 1, one in stage 2
    // without a message, and the final one in stage 4. The indexes used below depend on this exact
    // sequence, and entry 1 also fixes fox.md as the first file handled.
    EXPECT_EQ(log.stages, (std::vector<uint32_t>{0, 1, 1, 1, 2, 4}));
    EXPECT_EQ(log.messages.front(), "Discovering files...");
    EXPECT_NE(log.messages[1].find("fox.md"), std::string::npos);
    EXPECT_EQ(log.totals[1], 3u);
    EXPECT_EQ(log.messages[4], "-");
    EXPECT_EQ(log.messages[5], "Finalizing index...");

    const std::string extra = (dir / "extra.md").string();
    const char* more[] = {extra.c_str()};
    // Starts at a value no run here produces, so the expected count can only come from the call.
    size_t added = 99;
    CapiRagProgressLog add_log;
    ASSERT_EQ(vemrix_indexer_add_with_callback(ix, idx().c_str(), more, 1, capi_rag_record,
                                               &add_log, nullptr, &added),
              VEMRIX_OK);
    EXPECT_EQ(added, 1u);
    EXPECT_EQ(add_log.messages.back(), "Finalizing...");
    // No inputs: nothing is looked at, not even the index path.
    added = 99;
    // The byte 0xff cannot occur in UTF-8, so with one input this path would give
    // VEMRIX_ERROR_INVALID_UTF8. With a count of 0 the call succeeds before reading the path and
    // still writes 0 to the output.
    EXPECT_EQ(vemrix_indexer_add(ix, "\xff", more, 0, &added), VEMRIX_OK);
    EXPECT_EQ(added, 0u);

    VemrixIndexInfo info{};
    ASSERT_EQ(vemrix_index_info(idx().c_str(), &info), VEMRIX_OK);
    // Three notes from the first run plus the one appended; the append with no inputs added
    // nothing.
    EXPECT_EQ(info.document_count, 4u);
    EXPECT_STREQ(info.model_name, "minilm-l6-v2");
    vemrix_index_info_free(info);
    vemrix_indexer_free(ix);
}

TEST_F(CapiRag, RunFailuresAndTheirCodes) {
    VemrixIndexer* ix = new_indexer(indexer_config());
    ASSERT_NE(ix, nullptr);
    build_index(ix);
    const std::string docs = (dir / "docs").string(), missing = (dir / "missing").string();
    const char* paths[] = {docs.c_str()};
    const char* gone[] = {missing.c_str()};
    VemrixIndexStats stats{};
    // A marker that no run over these notes would produce, used after the loop to show that failed
    // runs left the record alone.
    stats.documents_indexed = 77;
    size_t added = 5;
    const std::string fresh = (dir / "new").string(), nothing = (dir / "nothing").string();
    struct Case {
        // The calls are deferred in lambdas because each failure replaces the last error text.
        // Running them one by one in the loop lets the text be read before the next call
        // overwrites it.
        std::function<VemrixErrorCode()> call;
        VemrixErrorCode want;
        const char* text;
    };
    // The first case uses an index that already exists, yet the complaint is about missing inputs,
    // so the empty input list is detected first. The second relies on build_index having run and
    // on the force argument being 0.
    const Case cases[] = {
        {[&] { return vemrix_indexer_create(ix, idx().c_str(), paths, 0, 0, &stats); },
         VEMRIX_ERROR_INVALID_CONFIG, "No input paths specified"},
        {[&] { return vemrix_indexer_create(ix, idx().c_str(), paths, 1, 0, &stats); },
         VEMRIX_ERROR_INVALID_CONFIG, "Index already exists at "},
        {[&] { return vemrix_indexer_create(ix, fresh.c_str(), gone, 1, 0, &stats); },
         VEMRIX_ERROR_MODEL_NOT_FOUND, "Path not found: "},
        {[&] { return vemrix_indexer_add(ix, nothing.c_str(), paths, 1, &added); },
         VEMRIX_ERROR_MODEL_NOT_FOUND, "Index not found at "},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), c.want) << c.text;
        // rfind with start position 0 can match only at the beginning, so this is a prefix test.
        // The messages go on with a path that varies from run to run.
        EXPECT_EQ(capi_rag_last_error().rfind(c.text, 0), 0u) << capi_rag_last_error();
    }
    // Failed runs write nothing into the statistics; add writes 0.
    EXPECT_EQ(stats.documents_indexed, 77u);
    EXPECT_EQ(added, 0u);

    // Forced replacement of the index works.
    ASSERT_EQ(vemrix_indexer_create(ix, idx().c_str(), paths, 1, 1, &stats), VEMRIX_OK);
    EXPECT_EQ(stats.documents_indexed, 3u);

    // An index of another dimension refuses the append.
    IndexConfig other;
    // The served model produces 32 dimensions, so an index of 2 has to be written directly with
    // IndexWriter rather than through the indexer.
    other.dimension = 2;
    ASSERT_TRUE(IndexWriter::create(dir / "dim2", other).ok());
    EXPECT_EQ(vemrix_indexer_add(ix, (dir / "dim2").string().c_str(), paths, 1, &added),
              VEMRIX_ERROR_INVALID_CONFIG);
    EXPECT_EQ(capi_rag_last_error(), "Dimension mismatch: index has 2, model produces 32");

    // A damaged index (one vector changed in place: the sizes still agree)
    // refuses the append and is reported by vemrix_index_info; both name
    // the segment and the file.
    const fs::path vectors = dir / "index" / "segments" / "seg_000000" / "vectors.bin";
    {
        // Opening for input and output keeps the existing bytes, where output alone would truncate
        // the file. The inner block closes the stream, so the change is flushed before the append
        // below reads the index.
        std::fstream f(vectors, std::ios::in | std::ios::out | std::ios::binary);
        const float changed = 0.5f;
        // Overwrites bytes 4 to 7, leaving the length of the file as it was.
        f.seekp(4);
        f.write(reinterpret_cast<const char*>(&changed), sizeof changed);
    }
    const std::string extra = (dir / "extra.md").string();
    const char* more[] = {extra.c_str()};
    added = 5;
    EXPECT_EQ(vemrix_indexer_add(ix, idx().c_str(), more, 1, &added),
              VEMRIX_ERROR_INFERENCE_FAILED);
    EXPECT_EQ(added, 0u);
    // Copied now because vemrix_index_info must later report exactly the same text.
    const std::string refused = capi_rag_last_error();
    EXPECT_EQ(refused.rfind("Damaged index at " + idx() + ": segment seg_000000 failed to load: ", 0),
              0u)
        << refused;
    EXPECT_NE(refused.find("vectors.bin: its contents changed"), std::string::npos) << refused;
    // Still one segment directory: the refused append left no partial segment behind.
    EXPECT_EQ(
        std::distance(fs::directory_iterator(dir / "index" / "segments"), fs::directory_iterator()),
        1);
    VemrixIndexInfo info{};
    // The damage is described in the same words as for the append but returned under another code:
    // not found here, inference failed there.
    EXPECT_EQ(vemrix_index_info(idx().c_str(), &info), VEMRIX_ERROR_MODEL_NOT_FOUND);
    EXPECT_EQ(capi_rag_last_error(), refused);
    vemrix_indexer_free(ix);
}

TEST_F(CapiRag, PointersThenStringsAreCheckedBeforeAnyWork) {
    VemrixIndexer* ix = new_indexer(indexer_config());
    ASSERT_NE(ix, nullptr);
    const std::string docs = (dir / "docs").string();
    const char* paths[] = {docs.c_str()};
    // The null sits in second place, so the check has to go through the array rather than stop at
    // its first element.
    const char* with_null[] = {docs.c_str(), nullptr};
    // 0xc3 opens a two-byte UTF-8 sequence, but 0x28 is no continuation byte, so the string is
    // malformed even though it contains a plain ASCII character.
    const char* with_bad[] = {docs.c_str(), "\xc3\x28"};
    VemrixIndexStats stats{};
    size_t n = 0;
    // A failure text that codes 1 and 2 must leave in place.
    ASSERT_EQ(vemrix_indexer_create(ix, idx().c_str(), paths, 0, 0, &stats),
              VEMRIX_ERROR_INVALID_CONFIG);
    const char* bad = "\xff";
    // Unlike the deferred cases of the previous test, these calls all run while the array is
    // initialised. That works because none of them may change the error text, so one stored
    // message serves every row.
    struct Case {
        VemrixErrorCode got;
        VemrixErrorCode want;
    };
    // Rows with two faults at once pin down the order of checks. A bad index path with a null
    // array gives the null code, so the pointer arguments come first. A bad index path with a null
    // element gives the UTF-8 code, so the index path is read before the elements. A null index
    // path is refused by add even with a count of 0, although a malformed one passes then.
    const Case cases[] = {
        {vemrix_indexer_new(nullptr, nullptr), VEMRIX_ERROR_NULL_POINTER},
        {vemrix_indexer_create(nullptr, bad, paths, 1, 0, &stats), VEMRIX_ERROR_NULL_POINTER},
        {vemrix_indexer_create(ix, nullptr, paths, 1, 0, &stats), VEMRIX_ERROR_NULL_POINTER},
        {vemrix_indexer_create(ix, bad, nullptr, 0, 0, &stats), VEMRIX_ERROR_NULL_POINTER},
        {vemrix_indexer_create(ix, bad, paths, 1, 0, nullptr), VEMRIX_ERROR_NULL_POINTER},
        {vemrix_indexer_create(ix, bad, with_null, 2, 0, &stats), VEMRIX_ERROR_INVALID_UTF8},
        {vemrix_indexer_create(ix, idx().c_str(), with_null, 2, 0, &stats),
         VEMRIX_ERROR_NULL_POINTER},
        {vemrix_indexer_create(ix, idx().c_str(), with_bad, 2, 0, &stats),
         VEMRIX_ERROR_INVALID_UTF8},
        {vemrix_indexer_add(ix, nullptr, paths, 0, &n), VEMRIX_ERROR_NULL_POINTER},
        {vemrix_indexer_add(ix, bad, paths, 1, &n), VEMRIX_ERROR_INVALID_UTF8},
        {vemrix_indexer_add_with_callback(ix, idx().c_str(), with_bad, 2, nullptr, nullptr, nullptr,
                                          &n),
         VEMRIX_ERROR_INVALID_UTF8},
        {vemrix_searcher_new(nullptr, nullptr), VEMRIX_ERROR_NULL_POINTER},
        {vemrix_searcher_search(nullptr, bad, bad, nullptr), VEMRIX_ERROR_NULL_POINTER},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
        EXPECT_EQ(capi_rag_last_error(), "No input paths specified") << "case " << i;
    }
    // None of the rejected calls got as far as creating the index directory.
    EXPECT_FALSE(fs::exists(idx()));

    // Strings of the configuration records, each in turn.
    for (int field = 0; field < 4; ++field) {
        // A fresh record each round, so exactly one string is malformed at a time.
        VemrixIndexerConfig c = indexer_config();
        // Addresses of the string fields, so the loop can replace the one selected by its counter
        // without a branch per field.
        const char** slot[] = {&c.model_name, &c.cache_dir, &c.extensions, &c.exclude_patterns};
        *slot[field] = bad;
        VemrixIndexer* out = nullptr;
        EXPECT_EQ(vemrix_indexer_new(&c, &out), VEMRIX_ERROR_INVALID_UTF8) << field;
        EXPECT_EQ(out, nullptr);
    }
    for (int field = 0; field < 3; ++field) {
        VemrixSearcherConfig c = searcher_config(false);
        // The same technique for the searcher record, which has three strings.
        const char** slot[] = {&c.model_name, &c.cache_dir, &c.reranker_model};
        *slot[field] = bad;
        VemrixSearcher* out = nullptr;
        EXPECT_EQ(vemrix_searcher_new(&c, &out), VEMRIX_ERROR_INVALID_UTF8) << field;
        EXPECT_EQ(out, nullptr);
    }
    // Seven refused constructions later the old text is still there: the UTF-8 code does not set a
    // message in constructors either.
    EXPECT_EQ(capi_rag_last_error(), "No input paths specified");

    // NULL handles and records.
    EXPECT_EQ(vemrix_indexer_chunk_size(nullptr), 0u);
    EXPECT_EQ(vemrix_indexer_dimension(nullptr), 0u);
    EXPECT_EQ(vemrix_indexer_model_name(nullptr, nullptr, 0), 0u);
    // For a null handle the searcher getters return the values that a default searcher reports,
    // mode 2 and a top k of 10, rather than 0.
    EXPECT_EQ(vemrix_searcher_default_mode(nullptr), 2u);
    EXPECT_EQ(vemrix_searcher_default_top_k(nullptr), 10u);
    EXPECT_FALSE(vemrix_searcher_has_reranker(nullptr));
    EXPECT_EQ(vemrix_searcher_model_name(nullptr, nullptr, 0), 0u);
    EXPECT_EQ(vemrix_searcher_reranker_model(nullptr, nullptr, 0), 0u);
    // Freeing null must be harmless, so cleanup code needs no check of its own.
    vemrix_indexer_free(nullptr);
    vemrix_searcher_free(nullptr);
    vemrix_indexer_free(ix);
}

// Carries data both ways through the user pointer: the test sets the handle, and the callback
// stores the code and text of its nested call for checking once the outer run is over.
struct CapiRagNested {
    VemrixIndexer* ix = nullptr;
    VemrixErrorCode inner = -1;
    std::string text;
    int calls = 0;
};

// Tries to append through the same handle while the outer run is in progress. Only the first
// progress call does so; later ones return at once, so the stored result stays that of the first
// attempt. The error text is copied immediately, before the outer run continues.
void capi_rag_nested_call(const VemrixProgress*, void* user) {
    auto* n = static_cast<CapiRagNested*>(user);
    if (n->calls++ > 0) return;
    const char* none[] = {"x"};
    size_t out = 0;
    n->inner = vemrix_indexer_add(n->ix, "somewhere", none, 1, &out);
    n->text = capi_rag_last_error();
}

TEST_F(CapiRag, CancelNestedCallsAndRefusedChunkSettings) {
    VemrixIndexer* ix = new_indexer(indexer_config());
    ASSERT_NE(ix, nullptr);
    const std::string docs = (dir / "docs").string();
    const char* paths[] = {docs.c_str()};
    VemrixIndexStats stats{};

    // A token cancelled before the call: discovery runs, then the run stops.
    VemrixCancelToken* token = vemrix_cancel_token_new();
    vemrix_cancel_token_cancel(token);
    CapiRagProgressLog log;
    EXPECT_EQ(vemrix_indexer_create_with_callback(ix, idx().c_str(), paths, 1, 0, capi_rag_record,
                                                  &log, token, &stats),
              VEMRIX_ERROR_CANCELLED);
    EXPECT_EQ(capi_rag_last_error(), "Operation cancelled");
    // Only the discovery call was reported, so no file was indexed before the cancellation took
    // effect.
    EXPECT_EQ(log.stages, std::vector<uint32_t>{0});
    // The run does not clear the token. It stays cancelled until it is reset, and would stop the
    // next run too.
    EXPECT_TRUE(vemrix_cancel_token_is_cancelled(token));
    // Cancelling does not undo the index directory, so the next create passes 1 to force
    // replacement.
    EXPECT_TRUE(fs::exists(fs::path(idx()) / "config.json"));
    vemrix_cancel_token_reset(token);
    EXPECT_EQ(vemrix_indexer_create_with_callback(ix, idx().c_str(), paths, 1, 1, nullptr, nullptr,
                                                  token, &stats),
              VEMRIX_OK);
    vemrix_cancel_token_free(token);

    // A blocking call from inside the progress callback stops; the run goes on.
    CapiRagNested nested;
    nested.ix = ix;
    EXPECT_EQ(vemrix_indexer_create_with_callback(ix, idx().c_str(), paths, 1, 1,
                                                  capi_rag_nested_call, &nested, nullptr, &stats),
              VEMRIX_OK);
    // Neither "x" nor "somewhere" exists, yet the code is not the one for a missing path: the
    // nested call is stopped before it looks at its arguments on disk.
    EXPECT_EQ(nested.inner, VEMRIX_ERROR_PANIC);
    EXPECT_EQ(nested.text.rfind("panic in vemrix_indexer_add: ", 0), 0u) << nested.text;
    EXPECT_EQ(stats.documents_indexed, 3u);
    vemrix_indexer_free(ix);

    // Chunk settings the splitter refuses are a configuration error of the
    // construction, found before any model is loaded.
    const struct {
        // The rows probe the limits. With size 0 and overlap 0 both rules are broken, and the
        // message about the size wins. Equal values are refused, as the overlap must be strictly
        // smaller. The SIZE_MAX row catches arithmetic that wraps: overlap plus one would become 0
        // and appear to fit.
        size_t size, overlap;
        const char* text;
    } refused[] = {
        {0, 0, "Invalid SplitterConfig: chunk_size must be greater than 0"},
        {0, 50, "Invalid SplitterConfig: chunk_size must be greater than 0"},
        {512, 512, "Invalid SplitterConfig: chunk_overlap must be less than chunk_size"},
        {512, 600, "Invalid SplitterConfig: chunk_overlap must be less than chunk_size"},
        {1, SIZE_MAX, "Invalid SplitterConfig: chunk_overlap must be less than chunk_size"},
    };
    for (const auto& r : refused) {
        VemrixIndexerConfig c = indexer_config();
        c.chunk_size = r.size;
        c.chunk_overlap = r.overlap;
        c.model_name = "no-such-model";  // never loaded
        // A non-null marker that shows whether a failed construction writes to the output. It
        // points to nothing and must never be used or freed.
        VemrixIndexer* bad = reinterpret_cast<VemrixIndexer*>(1);
        EXPECT_EQ(vemrix_indexer_new(&c, &bad), VEMRIX_ERROR_INVALID_CONFIG) << r.size;
        EXPECT_EQ(bad, reinterpret_cast<VemrixIndexer*>(1));
        EXPECT_EQ(capi_rag_last_error(), r.text);
    }
    // The smallest accepted pair: size 1 is above 0, and overlap 0 is below 1.
    VemrixIndexerConfig one = indexer_config();
    one.chunk_size = 1;
    one.chunk_overlap = 0;
    VemrixIndexer* smallest = new_indexer(one);
    ASSERT_NE(smallest, nullptr);
    vemrix_indexer_free(smallest);
}

// Threads appending single files to one index, two of them through one
// shared handle and two with their own, while another asks for the index's
// information: every append that returns OK keeps exactly its documents,
// none fails because of another, and the information is never "damaged".
TEST_F(CapiRag, ThreadsAppendingToOneIndexKeepEveryDocument) {
    VemrixIndexer* shared = new_indexer(indexer_config());
    ASSERT_NE(shared, nullptr);
    build_index(shared);
    constexpr int kWriters = 4, kFiles = 6;
    // The comma joins both calls into one loop body; as two statements without braces, the second
    // would fall outside the loops. All 24 notes are written before any thread starts, so the
    // threads only append them.
    for (int w = 0; w < kWriters; ++w)
        for (int f = 0; f < kFiles; ++f)
            fs::create_directories(dir / fmt::format("t{}", w)),
                testing::write_text(dir / fmt::format("t{}/note{}.md", w, f),
                                fmt::format("# Note\n\nwriter {} wrote note number {}.", w, f));
    // Built on the main thread before the others start, because new_indexer redirects stderr for
    // the whole process and such captures cannot overlap.
    std::vector<VemrixIndexer*> own = {new_indexer(indexer_config()), new_indexer(indexer_config())};
    std::atomic<bool> done{false};
    std::atomic<int> infos{0}, bad_infos{0};
    // Plain integers suffice in these two vectors: each writer touches only its own element, and
    // the main thread reads them after joining.
    std::vector<int> failures(kWriters, 0);
    std::vector<size_t> added(kWriters, 0);
    std::thread info_thread([&] {
        while (!done.load()) {
            VemrixIndexInfo info{};
            if (vemrix_index_info(idx().c_str(), &info) == VEMRIX_OK) {
                vemrix_index_info_free(info);
                ++infos;
            } else {
                ++bad_infos;
            }
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            // Writers 0 and 1 use the shared handle, 2 and 3 take own[0] and own[1]. This covers
            // contention inside one handle as well as between separate handles on the same
            // directory.
            VemrixIndexer* ix = w < 2 ? shared : own[static_cast<size_t>(w - 2)];
            for (int f = 0; f < kFiles; ++f) {
                const std::string file = (dir / fmt::format("t{}/note{}.md", w, f)).string();
                const char* paths[] = {file.c_str()};
                // Reset for every call, so a count from an earlier file cannot be added twice.
                size_t n = 0;
                if (vemrix_indexer_add(ix, idx().c_str(), paths, 1, &n) != VEMRIX_OK)
                    ++failures[static_cast<size_t>(w)];
                added[static_cast<size_t>(w)] += n;
            }
        });
    // The writers are joined first, so the polling thread stays active throughout the appends. The
    // flag must be set before that thread is joined, or its loop would never end.
    for (auto& t : writers) t.join();
    done = true;
    info_thread.join();
    for (int w = 0; w < kWriters; ++w) {
        EXPECT_EQ(failures[static_cast<size_t>(w)], 0) << "writer " << w;
        EXPECT_EQ(added[static_cast<size_t>(w)], static_cast<size_t>(kFiles)) << "writer " << w;
    }
    EXPECT_EQ(bad_infos.load(), 0);
    EXPECT_GT(infos.load(), 0);
    VemrixIndexInfo info{};
    ASSERT_EQ(vemrix_index_info(idx().c_str(), &info), VEMRIX_OK);
    // 3 notes from build_index plus 4 writers times 6 files makes 27.
    EXPECT_EQ(info.document_count, 3u + kWriters * kFiles);
    vemrix_index_info_free(info);
    // Each note is in the index once.
    for (int w = 0; w < kWriters; ++w) {
        // The words are common to all the writers' notes, so notes of other writers can match too.
        // The limit of 100 exceeds the 27 documents, so no hit is cut off.
        const std::string query = fmt::format("writer {} wrote note number", w);
        VemrixSearchResults res{};
        ASSERT_EQ(vemrix_search_keywords(idx().c_str(), query.c_str(), 100, &res), VEMRIX_OK);
        // The keys are copies of the result texts, which is why the results can be freed before
        // the map is examined.
        std::map<std::string, int> seen;
        for (size_t i = 0; i < res.len; ++i) ++seen[res.results[i].text];
        vemrix_search_results_free(res.results, res.len);
        // A missing note is counted as 0 by the map's index operator and a duplicated one as 2 or
        // more, so comparing with 1 catches both losses and repeats.
        for (int f = 0; f < kFiles; ++f)
            EXPECT_EQ(seen[fmt::format("# Note\n\nwriter {} wrote note number {}.", w, f)], 1)
                << w << " " << f;
    }
    for (VemrixIndexer* ix : own) vemrix_indexer_free(ix);
    vemrix_indexer_free(shared);
}

TEST_F(CapiRag, SearchModesRerankFiltersAndThreshold) {
    VemrixIndexer* ix = new_indexer(indexer_config());
    ASSERT_NE(ix, nullptr);
    build_index(ix);
    // Searching needs only the files on disk, so the indexer can go before a searcher exists.
    vemrix_indexer_free(ix);

    VemrixSearcherConfig sc = searcher_config(true);
    // Both values differ from the defaults of 10 and mode 2, so the getters below cannot pass by
    // returning defaults.
    sc.default_top_k = 2;
    sc.default_mode = VEMRIX_SEARCH_SEMANTIC;
    VemrixSearcher* s = new_searcher(sc);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(vemrix_searcher_has_reranker(s));
    EXPECT_EQ(vemrix_searcher_default_top_k(s), 2u);
    EXPECT_EQ(vemrix_searcher_default_mode(s), 1u);
    char buf[64];
    EXPECT_EQ(vemrix_searcher_model_name(s, buf, sizeof buf), 13u);
    EXPECT_STREQ(buf, "minilm-l6-v2");
    // "minilm-l6-v2-cross-encoder" has 26 characters, plus the terminator.
    EXPECT_EQ(vemrix_searcher_reranker_model(s, buf, sizeof buf), 27u);
    EXPECT_STREQ(buf, "minilm-l6-v2-cross-encoder");

    // 7 is no defined mode; it has to succeed and is held to the same score bound as mode 2.
    for (int32_t mode : {0, 1, 2, 7}) {
        for (int32_t rerank : {-1, 0}) {
            VemrixSearchOptions o = vemrix_search_options_default();
            o.mode = mode;
            o.use_reranker = rerank;
            VemrixSearchResults res{};
            ASSERT_EQ(
                vemrix_searcher_search_with_options(s, idx().c_str(), "borrow checker", &o, &res),
                VEMRIX_OK)
                << capi_rag_last_error();
            ASSERT_GE(res.len, 1u);
            // The options leave the number of results alone, so the limit of 2 comes from the
            // searcher's default_top_k.
            EXPECT_LE(res.len, 2u);
            for (size_t i = 0; i < res.len; ++i) {
                const auto meta = nlohmann::json::parse(res.results[i].metadata_json);
                EXPECT_TRUE(meta.contains("source"));
                if (i > 0) {
                    EXPECT_GE(res.results[i - 1].score, res.results[i].score);
                }
                // Without reranking, hybrid scores (mode 7 included) are fused ranks.
                if (rerank == 0 && mode >= 2) {
                    // In reciprocal rank fusion a first place adds 1/(60+1), so leading both
                    // rankings gives at most 2/61, about 0.0328. The small addend allows for float
                    // rounding.
                    EXPECT_LE(res.results[i].score, 2.0f / 61.0f + 1e-6f);
                }
            }
            // Only the Rust note contains "borrow", so keyword search must put it first, with or
            // without reranking.
            if (mode == 0) {
                EXPECT_NE(std::string(res.results[0].text).find("borrow"), std::string::npos);
            }
            vemrix_search_results_free(res.results, res.len);
        }
    }

    struct FilterCase {
        const char* pattern;
        const char* key;
        const char* value;
        float threshold;
        VemrixErrorCode code;
        int hits;  // -1: any number
    };
    // Only pie.md lies under sub/, so the pattern leaves one hit. The unfiltered rows give 2, the
    // searcher's own limit, and a threshold of 1e9 is above every score. In the malformed rows,
    // \xe2\x82 is a three-byte sequence cut short, and the last row shows that a value is checked
    // even when no key comes with it.
    const FilterCase cases[] = {
        {"**/sub/*.md", nullptr, nullptr, 0.0f, VEMRIX_OK, 1},
        {nullptr, "source", "nowhere.md", 0.0f, VEMRIX_OK, 0},
        {nullptr, "source", nullptr, 0.0f, VEMRIX_OK, 2},  // a key alone filters nothing
        {nullptr, nullptr, nullptr, 1e9f, VEMRIX_OK, 0},
        {nullptr, nullptr, nullptr, -1.0f, VEMRIX_OK, 2},
        {"\xff", nullptr, nullptr, 0.0f, VEMRIX_ERROR_INVALID_UTF8, -1},
        {nullptr, "\xc3\x28", "x", 0.0f, VEMRIX_ERROR_INVALID_UTF8, -1},
        {nullptr, "source", "\xe2\x82", 0.0f, VEMRIX_ERROR_INVALID_UTF8, -1},
        {nullptr, nullptr, "\xff", 0.0f, VEMRIX_ERROR_INVALID_UTF8, -1},
    };
    for (const FilterCase& c : cases) {
        VemrixSearchOptions o = vemrix_search_options_default();
        o.source_pattern = c.pattern;
        o.filter_key = c.key;
        o.filter_value = c.value;
        o.threshold = c.threshold;
        // Prefilled with a pointer and a length that a successful search must overwrite, even with
        // no hits. After a failure they remain, and the pointer leads to a stack object, so the
        // loop has to continue before the free call.
        VemrixSearchResults res{reinterpret_cast<VemrixSearchResult*>(&o), 42};
        EXPECT_EQ(vemrix_searcher_search_with_options(s, idx().c_str(), "apple pie", &o, &res),
                  c.code);
        if (c.code != VEMRIX_OK) {
            EXPECT_EQ(res.len, 42u);  // not written
            continue;
        }
        // Reached only by successful rows, so the -1 used for the failing ones is never converted
        // to an unsigned size.
        EXPECT_EQ(res.len, static_cast<size_t>(c.hits));
        if (res.len == 0) {
            EXPECT_EQ(res.results, nullptr);
        }
        vemrix_search_results_free(res.results, res.len);
    }

    // Failures: a missing index (5), an index of another dimension (7, in keyword mode too).
    VemrixSearchResults res{};
    EXPECT_EQ(vemrix_searcher_search(s, (dir / "none").string().c_str(), "x", &res),
              VEMRIX_ERROR_INFERENCE_FAILED);
    EXPECT_EQ(capi_rag_last_error().rfind("Search failed: ", 0), 0u);
    EXPECT_EQ(res.results, nullptr);
    IndexConfig other;
    other.dimension = 2;
    ASSERT_TRUE(IndexWriter::create(dir / "dim2", other).ok());
    VemrixSearchOptions kw = vemrix_search_options_default();
    // Keyword search would not need a query vector, so the refusal shows that the dimension is
    // compared regardless of mode.
    kw.mode = VEMRIX_SEARCH_KEYWORD;
    EXPECT_EQ(
        vemrix_searcher_search_with_options(s, (dir / "dim2").string().c_str(), "x", &kw, &res),
        VEMRIX_ERROR_INVALID_CONFIG);
    EXPECT_EQ(capi_rag_last_error(), "Dimension mismatch: index expects 2, model produces 32");
    vemrix_searcher_free(s);

    // A default searcher, and a load failure.
    VemrixSearcher* plain = new_searcher(searcher_config(false));
    ASSERT_NE(plain, nullptr);
    EXPECT_FALSE(vemrix_searcher_has_reranker(plain));
    EXPECT_EQ(vemrix_searcher_default_mode(plain), 2u);
    EXPECT_EQ(vemrix_searcher_default_top_k(plain), 10u);
    // With no reranker the name call returns 0 and leaves the buffer untouched, not even writing a
    // terminator. Callers must look at the result before they read the buffer.
    buf[0] = 'z';
    EXPECT_EQ(vemrix_searcher_reranker_model(plain, buf, sizeof buf), 0u);
    EXPECT_EQ(buf[0], 'z');
    vemrix_searcher_free(plain);
    VemrixSearcherConfig unknown = searcher_config(false);
    unknown.model_name = "no-such-model";
    VemrixSearcher* none = nullptr;
    // A valid string naming an unknown model passes the argument checks and fails on loading, so
    // unlike the UTF-8 failures it does set an error text.
    EXPECT_EQ(vemrix_searcher_new(&unknown, &none), VEMRIX_ERROR_LOAD_FAILED);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(capi_rag_last_error().rfind("Failed to load embedder: ", 0), 0u);
}

}  // namespace
}  // namespace vemrix
