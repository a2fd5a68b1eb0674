/*
 * Runs the indexer against a fake embedding model, so what it writes, reports and refuses can be
 * checked without a real one. The fixture holds five one-chunk notes, a recording of progress
 * reports, and an embedder and a cancel flag shared with the indexers it makes. Tests typically
 * create or append to an index in the scratch folder, then look at the returned statistics, the
 * recorded stages, the files on disk or a freshly opened reader. Later tests cover file systems
 * without locks, merging of segments and damaged data. The last two check the builder's settings
 * and the functions that describe and delete an index.
 */
#include "api/indexer/indexer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "api/indexer/file_discovery.h"
#include "api/indexer/index_admin.h"
#include "rag/fs_util.h"
#include "rag/index_lock.h"
#include "rag/index_reader.h"
#include "support/fake_text_models.h"
#include "support/weight_writers.h"

namespace vemrix {
namespace {

namespace fs = std::filesystem;
using testing::FakeEmbedding;
using testing::ScratchDir;

void indexer_put(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    testing::write_text(p, text);
}

// A progress report copied into values of its own, with an absent message stored as an empty
// string, so reports can be examined after the run is over.
struct IndexerRecorded {
    uint32_t stage;
    uint64_t current;
    std::optional<uint64_t> total;
    std::string message;
};

// State that the tests steer and inspect. Indexers from make share one embedder, one cancel flag
// and one recording, so a test that runs twice has to reset whatever it changed in between.
class IndexerRun : public ::testing::Test {
  protected:
    void SetUp() override {
        // Each note is short enough for a single chunk, which is why files, chunks and documents
        // all come to 5 in the counts below.
        for (int i = 0; i < 5; ++i)
            indexer_put(dir / "docs" / ("note" + std::to_string(i) + ".md"),
                        "# Note " + std::to_string(i) + "\n\nThe quick brown fox number " +
                            std::to_string(i) + " jumps over the lazy dog.\n");
    }
    Indexer make(uint64_t batch = 2, std::function<void(IndexerBuilder&)> tweak = {}) {
        IndexerBuilder b("fake-embedder");
        b.batch_size = batch;
        b.quiet = true;
        // The callback captures this fixture, so an indexer made here must not run after the
        // fixture is gone.
        b.progress = [this](const IndexProgress& p) {
            seen.push_back({static_cast<uint32_t>(p.stage), p.current, p.total,
                            p.message ? std::string(*p.message) : std::string()});
        };
        // The flag is shared and not copied, so a test can still raise it after the builder has
        // been consumed.
        b.cancel = cancel;
        // Runs last, so a test can override the settings made above, as the one that turns quiet
        // off does.
        if (tweak) tweak(b);
        return std::move(b).build_with(embedder);
    }
    std::string idx() const { return (dir / "index").string(); }
    std::string docs() const { return (dir / "docs").string(); }

    ScratchDir dir{"indexer"};
    std::shared_ptr<FakeEmbedding> embedder = std::make_shared<FakeEmbedding>();
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    std::vector<IndexerRecorded> seen;
};

TEST_F(IndexerRun, CreateReportsStagesInOrderAndCommits) {
    const Indexer ix = make(2);
    auto stats = ix.create(idx(), {docs()}, false);
    ASSERT_TRUE(stats.ok()) << stats.error().to_string();
    EXPECT_EQ(stats->files_processed, 5u);
    EXPECT_EQ(stats->files_failed, 0u);
    EXPECT_EQ(stats->documents_indexed, stats->chunks_created);
    EXPECT_EQ(stats->documents_indexed, 5u);
    EXPECT_EQ(stats->dimension, 16u);
    // The reported size has to match the finished folder, so it must be measured after the last
    // file of the run is written.
    EXPECT_EQ(stats->size_bytes, directory_size(idx()));
    // 5 chunks in batches of 2: 2, 2, 1.
    EXPECT_EQ(embedder->batch_sizes, (std::vector<size_t>{2, 2, 1}));

    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().stage, 0u);
    EXPECT_EQ(seen.front().message, "Discovering files...");
    EXPECT_FALSE(seen.front().total);
    std::vector<uint64_t> file_positions, batch_starts;
    uint32_t last_stage = 0;
    // The first and last reports are checked on their own. Writing the bound as i + 1 < size
    // avoids subtracting from an unsigned size.
    for (size_t i = 1; i + 1 < seen.size(); ++i) {
        EXPECT_TRUE(seen[i].stage == 1 || seen[i].stage == 2);
        EXPECT_GE(seen[i].stage + 0u, last_stage == 2 ? 1u : 0u);
        // File reports know their total of 5 from discovery. Embedding reports carry no total,
        // since chunks are embedded while files are still being read.
        if (seen[i].stage == 1) {
            file_positions.push_back(seen[i].current);
            EXPECT_EQ(seen[i].total, 5u);
        } else {
            batch_starts.push_back(seen[i].current);
            EXPECT_FALSE(seen[i].total);
        }
        last_stage = seen[i].stage;
    }
    EXPECT_EQ(file_positions, (std::vector<uint64_t>{0, 1, 2, 3, 4}));
    // An embedding report gives the number of chunks already embedded when its batch starts:
    // batches of 2, 2 and 1 start at 0, 2 and 4.
    EXPECT_EQ(batch_starts, (std::vector<uint64_t>{0, 2, 4}));
    EXPECT_EQ(seen.back().stage, 4u);
    EXPECT_EQ(seen.back().current, 5u);
    EXPECT_EQ(seen.back().total, 5u);
    EXPECT_EQ(seen.back().message, "Finalizing index...");

    // Opening the index again from disk shows that the run was committed, which the returned
    // statistics alone would not prove.
    auto reader = IndexReader::open(idx());
    ASSERT_TRUE(reader.ok());
    EXPECT_EQ(reader->total_docs(), 5u);
    EXPECT_EQ(reader->config().embedding_model, "fake-embedder");
    EXPECT_TRUE(fs::exists(dir / "index/index.json"));
}

TEST_F(IndexerRun, EmptyInputsAndExistingIndexes) {
    const Indexer ix = make();
    // No paths at all is an error, whereas a folder without files gives a valid empty index.
    EXPECT_EQ(ix.create(idx(), {}, false).error().kind(), IndexerErrorKind::NoInputPaths);
    fs::create_directories(dir / "empty");
    auto empty = ix.create(idx(), {(dir / "empty").string()}, false);
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->documents_indexed, 0u);
    // Two reports, discovery and finalizing, both from the empty folder: the refused call before
    // it reported nothing. With no documents the final report leaves out its total.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].stage, 4u);
    EXPECT_EQ(seen[1].current, 0u);
    EXPECT_FALSE(seen[1].total);
    // An index with no documents still counts as existing, so a second create needs force.
    auto again = ix.create(idx(), {docs()}, false);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().to_string(),
              "Index already exists at " + idx() + ". Use force=true to overwrite.");
    auto forced = ix.create(idx(), {docs()}, true);
    ASSERT_TRUE(forced.ok());
    EXPECT_EQ(forced->documents_indexed, 5u);
}

TEST_F(IndexerRun, ForceRemovesOnlyAnIndexThatHoldsNoInput) {
    const Indexer ix = make();
    // Not an index: a folder of the caller's own files survives.
    indexer_put(dir / "precious/keep.md", "keep me");
    // Force is no licence to clear any folder: one that is not an index is refused and its files
    // stay.
    auto r1 = ix.create((dir / "precious").string(), {docs()}, true);
    ASSERT_FALSE(r1.ok());
    EXPECT_EQ(r1.error().kind(), IndexerErrorKind::IndexingFailed);
    EXPECT_TRUE(fs::exists(dir / "precious/keep.md"));

    // A real index, but an input is missing: checked before anything is removed.
    ASSERT_TRUE(ix.create(idx(), {docs()}, false).ok());
    // The old index must survive a run that could not have replaced it.
    auto r2 = ix.create(idx(), {docs(), (dir / "missing").string()}, true);
    ASSERT_FALSE(r2.ok());
    EXPECT_EQ(r2.error().kind(), IndexerErrorKind::PathNotFound);
    EXPECT_TRUE(fs::exists(dir / "index/index.json"));

    // A real index that holds an input.
    indexer_put(dir / "index/extra/more.md", "more");
    // Replacing the index would delete this input before it could be read, so the run is refused
    // and both stay in place.
    auto r3 = ix.create(idx(), {(dir / "index/extra").string()}, true);
    ASSERT_FALSE(r3.ok());
    EXPECT_EQ(r3.error().kind(), IndexerErrorKind::IndexingFailed);
    EXPECT_TRUE(fs::exists(dir / "index/extra/more.md"));
    EXPECT_TRUE(fs::exists(dir / "index/index.json"));
}

TEST_F(IndexerRun, AnIndexInsideItsInputTreeSkipsItsOwnFiles) {
    // Adding json to the extensions makes the index's own files eligible by name, so nothing but
    // the rule that skips the index folder keeps them out.
    const Indexer ix = make(1, [](IndexerBuilder& b) { b.extensions({"md", "json"}); });
    const std::string inner = (dir / "docs/idx").string();
    ASSERT_TRUE(ix.create(inner, {docs()}, false).ok());
    auto again = ix.add(inner, {docs()});
    ASSERT_TRUE(again.ok());
    // By the time of the append the index folder already holds files; a count of 5 means that just
    // the notes were taken from docs.
    EXPECT_EQ(*again, 5u);
    auto reader = IndexReader::open(inner);
    ASSERT_TRUE(reader.ok());
    // After two runs the index has 10 documents, so a limit of 100 cuts none off and every match
    // has its source checked.
    for (const auto& h : reader->search_keyword("fox", 100))
        EXPECT_EQ(h.metadata.at("source").find("idx"), std::string::npos);
}

TEST_F(IndexerRun, CancelBeforeTheRunStopsAfterDiscovery) {
    const Indexer ix = make();
    // Raised before the run starts, yet the run still lays out its folder and reports discovery
    // before it looks at the flag. What remains is a config file and an empty segments folder,
    // without the index.json that a completed run leaves.
    cancel->store(true);
    auto r = ix.create(idx(), {docs()}, false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "Operation cancelled");
    EXPECT_TRUE(fs::exists(dir / "index/config.json"));
    EXPECT_TRUE(fs::is_empty(dir / "index/segments"));
    EXPECT_FALSE(fs::exists(dir / "index/index.json"));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(embedder->calls.load(), 0);
}

TEST_F(IndexerRun, CancelDuringTheRunTakesEffectAtTheNextBatch) {
    IndexRunHooks hooks;
    int batches = 0;
    hooks.progress = [&](const IndexProgress& p) {
        // The flag goes up in the report that comes just before the first batch is embedded. That
        // batch is still completed, and the run stops before the second, so the embedder is called
        // once and not five times.
        if (p.stage == IndexStage::Embedding && ++batches == 1) cancel->store(true);
    };
    // A run with hooks asks this function whether to stop; here it reads the same flag that the
    // progress hook raises.
    hooks.cancelled = [&] { return cancel->load(); };
    const Indexer ix = make(1);
    auto r = ix.create_with_hooks(idx(), {docs()}, false, hooks);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), IndexerErrorKind::Cancelled);
    EXPECT_EQ(embedder->calls.load(), 1);
}

TEST_F(IndexerRun, BadBatchesAndBadFiles) {
    {
        // The embedder is shared by the indexers in this test, so each fault switch is turned off
        // again before the next part.
        embedder->drop_one = true;
        const Indexer ix = make(2);
        auto r = ix.create(idx(), {docs()}, false);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), IndexerErrorKind::IndexingFailed);
        embedder->drop_one = false;
    }
    {
        embedder->fail = true;
        const Indexer ix = make(2);
        // Force is needed because a run that fails part of the way can leave an index folder
        // behind.
        auto r = ix.create(idx(), {docs()}, true);
        ASSERT_FALSE(r.ok());
        // A failure of the embedder itself has a kind of its own, apart from the IndexingFailed of
        // the case above.
        EXPECT_EQ(r.error().kind(), IndexerErrorKind::EmbedderLoad);
        EXPECT_EQ(r.error().to_string().rfind("Failed to load embedder: ", 0), 0u);
        embedder->fail = false;
    }
    // A file that is not UTF-8 and one over the size limit named directly:
    // warned about, counted, skipped.
    indexer_put(dir / "bad/latin1.md", "caf\xe9");
    indexer_put(dir / "bad/huge.md", std::string(200, 'x'));
    // Quiet must be off for the warnings to reach stderr. The limit of 100 bytes lets the notes
    // through, at 64 bytes each, and stops huge.md at 200.
    const Indexer loud = make(2, [](IndexerBuilder& b) {
        b.quiet = false;
        b.max_file_size = 100;
    });
    ::testing::internal::CaptureStderr();
    // The bad files are named directly, so discovery passes them on and they fail at loading,
    // where they are counted. In a walked folder, huge.md would have been left out without a
    // count.
    auto r = loud.create(
        idx(), {docs(), (dir / "bad/latin1.md").string(), (dir / "bad/huge.md").string()}, true);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->files_failed, 2u);
    EXPECT_EQ(r->files_processed, 5u);
    EXPECT_NE(err.find("Warning: Failed to load " + (dir / "bad/latin1.md").string() + ": "),
              std::string::npos);
    EXPECT_NE(err.find("Warning: Failed to load " + (dir / "bad/huge.md").string() + ": "),
              std::string::npos);

    // The builder accepts a chunk size of 0; the error appears when a run needs the splitter.
    const Indexer zero = make(2, [](IndexerBuilder& b) { b.chunk_size = 0; });
    auto z = zero.create(idx(), {docs()}, true);
    ASSERT_FALSE(z.ok());
    EXPECT_NE(z.error().to_string().find("Invalid SplitterConfig: "), std::string::npos);
}

TEST_F(IndexerRun, AppendAddsToTheIndex) {
    const Indexer ix = make(3);
    // With nothing to add the answer is 0 before the index is looked for, so even a folder that
    // does not exist gives no error. With inputs, as in the next call, it does.
    EXPECT_EQ(*ix.add((dir / "nowhere").string(), {}), 0u);
    auto missing = ix.add(idx(), {docs()});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().to_string(), "Index not found at " + idx());

    ASSERT_TRUE(ix.create(idx(), {docs()}, false).ok());
    // The recording still holds the reports of the create run, and only those of the append are
    // wanted below.
    seen.clear();
    auto added = ix.add(idx(), {docs()});
    ASSERT_TRUE(added.ok());
    EXPECT_EQ(*added, 5u);
    EXPECT_EQ(seen.back().message, "Finalizing...");
    // The same five files were added again and are not recognised as duplicates, so 5 + 5 = 10.
    EXPECT_EQ(IndexReader::open(idx())->total_docs(), 10u);

    IndexerBuilder other("wide");
    other.quiet = true;
    // The fake model yields 16 values by default and 32 here. Vectors of two lengths cannot share
    // an index, so the append is refused.
    const Indexer wide = std::move(other).build_with(std::make_shared<FakeEmbedding>(32, "wide"));
    auto mismatch = wide.add(idx(), {docs()});
    ASSERT_FALSE(mismatch.ok());
    EXPECT_EQ(mismatch.error().to_string(), "Dimension mismatch: index has 16, model produces 32");
}

// Takes the place of flock and answers as a file system without locks would: -1 with errno set to
// ENOLCK.
int indexer_flock_refused(int, int) {
    errno = ENOLCK;
    return -1;
}

// On a file system that keeps no file locks every run takes turns through
// the lock file: a new index is made in a folder that holds only that file,
// force replaces an index without removing it, and none is left behind.
TEST_F(IndexerRun, RunsWhereTheFileSystemKeepsNoLocks) {
    // The replacement applies beyond this fixture, so the previous function is kept and put back
    // on the last line.
    const IndexLockFlock previous = set_index_lock_flock(indexer_flock_refused);
    const Indexer ix = make();
    auto made = ix.create(idx(), {docs()}, false);
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    EXPECT_EQ(made->documents_indexed, 5u);
    auto again = ix.create(idx(), {docs()}, false);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().kind(), IndexerErrorKind::IndexExists);
    auto replaced = ix.create(idx(), {docs()}, true);
    ASSERT_TRUE(replaced.ok()) << replaced.error().to_string();
    auto added = ix.add(idx(), {docs()});
    ASSERT_TRUE(added.ok()) << added.error().to_string();
    // Five documents from the forced run plus five from the append. A total of 15 would mean that
    // force had kept the old ones.
    EXPECT_EQ(IndexReader::open(idx())->total_docs(), 10u);
    // A lock file left behind would make later runs believe that another one is still at work.
    EXPECT_FALSE(fs::exists(dir / "index" / kWriteLockFile));
    ASSERT_TRUE(delete_index(idx()).ok());
    EXPECT_FALSE(fs::exists(dir / "index"));
    set_index_lock_flock(previous);
}

// Appends one file at a time: the segments they make are merged as they
// come, so the index keeps a few of them, every document once and in order.
TEST_F(IndexerRun, AppendsOneFileAtATimeKeepFewSegments) {
    const Indexer ix = make(1);
    // Each extra note has a word of its own, zq5 to zq16, so a search for it can lead to just one
    // document.
    for (int i = 5; i < 17; ++i)
        indexer_put(
            dir / "more" / ("note" + std::to_string(i) + ".md"),
            "# Note " + std::to_string(i) + "\n\nAppended note zq" + std::to_string(i) + ".\n");
    ASSERT_TRUE(ix.create(idx(), {docs()}, false).ok());
    // One append per file makes twelve separate runs; if each kept its segment there would be 1 +
    // 12 = 13, against the limit of 3 below.
    for (int i = 5; i < 17; ++i) {
        auto added =
            ix.add(idx(), {(dir / "more" / ("note" + std::to_string(i) + ".md")).string()});
        ASSERT_TRUE(added.ok()) << added.error().to_string();
        EXPECT_EQ(*added, 1u);
    }
    auto reader = IndexReader::open(idx());
    ASSERT_TRUE(reader.ok());
    EXPECT_EQ(reader->total_docs(), 17u);
    EXPECT_LE(reader->segment_count(), 3u);
    // Merging rewrites stored data, so the result is checked for integrity as well as for its
    // count.
    EXPECT_TRUE(reader->verify().ok());
    for (int i = 5; i < 17; ++i) {
        auto hits = reader->search_keyword("zq" + std::to_string(i), 1);
        ASSERT_EQ(hits.size(), 1u);
        // Ids follow the order of adding: the first five notes have 0 to 4, and note i gets id i.
        // Merging must not renumber them.
        EXPECT_EQ(hits[0].id, static_cast<uint64_t>(i));
        EXPECT_NE(hits[0].metadata.at("source").find("note" + std::to_string(i) + ".md"),
                  std::string::npos);
    }
    auto info = index_info(idx());
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->document_count, 17u);
    EXPECT_EQ(info->segment_count, reader->segment_count());
}

// A damaged index is reported by index_info (without the prefix of a run's
// failure) and refuses appends, both naming the segment and the file.
TEST_F(IndexerRun, DamagedIndexRefusesAppendsAndFailsInfo) {
    const Indexer ix = make(1);
    ASSERT_TRUE(ix.create(idx(), {docs()}, false).ok());
    const fs::path docs_bin = dir / "index" / "segments" / "seg_000000" / "docs.bin";
    std::string texts = read_file_bytes(docs_bin).value();
    // The replacement letter depends on what is there, so the byte is sure to change. As the
    // length stays the same, a check of the file size would miss the damage.
    texts[2] = texts[2] == 'x' ? 'y' : 'x';  // same length, still UTF-8
    testing::write_text(docs_bin, texts);

    auto info = index_info(idx());
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(info.error().kind(), IndexerErrorKind::IndexDamaged);
    const std::string text = info.error().to_string();
    EXPECT_EQ(text.rfind("Damaged index at " + idx() + ": segment seg_000000 failed to load: ", 0),
              0u)
        << text;
    EXPECT_NE(text.find("docs.bin: its contents changed"), std::string::npos) << text;
    // One error maps to different status codes depending on the call: ModelNotFound when asking
    // for information, InferenceFailed when running an index job, as checked below.
    EXPECT_EQ(info.error().status_code(IndexerCall::Info), StatusCode::ModelNotFound);

    indexer_put(dir / "late.md", "A late note.");
    auto added = ix.add(idx(), {(dir / "late.md").string()});
    ASSERT_FALSE(added.ok());
    EXPECT_EQ(added.error().kind(), IndexerErrorKind::IndexDamaged);
    EXPECT_EQ(added.error().to_string(), text);
    EXPECT_EQ(added.error().status_code(IndexerCall::Run), StatusCode::InferenceFailed);
    // Searches leave the segment out, as any segment that fails to load.
    auto reader = IndexReader::open(idx());
    ASSERT_TRUE(reader.ok());
    // The five notes share the one damaged segment, so nothing is left to search. Opening still
    // succeeds, and the cause is available from damage().
    EXPECT_EQ(reader->total_docs(), 0u);
    EXPECT_FALSE(reader->damage().ok());
    // The append has to be refused before it writes a segment, so that the damaged index is left
    // as it was.
    EXPECT_FALSE(fs::exists(dir / "index" / "segments" / "seg_000001"));
}

TEST(IndexerBuilderSettings, DefaultsAndListSetters) {
    IndexerBuilder b("minilm-l6-v2");
    b.extensions({" .MD", "txt", "..Rs", ""});
    b.exclude("**/*.log");
    // Entries are put in lower case and lose their leading dots, so ..Rs becomes rs. In the first
    // entry a space comes before the dot, so both stay.
    EXPECT_EQ(b.extension_list, (std::vector<std::string>{" .md", "txt", "rs", ""}));
    const Indexer ix = std::move(b).build_with(std::make_shared<FakeEmbedding>());
    EXPECT_EQ(ix.chunk_size(), 512u);
    EXPECT_EQ(ix.chunk_overlap(), 50u);
    EXPECT_EQ(ix.batch_size(), 32u);
    // 10 * 1024 * 1024 bytes, that is 10 MiB.
    EXPECT_EQ(ix.loader_config().max_file_size, 10485760u);
    EXPECT_TRUE(ix.loader_config().recursive);
    EXPECT_FALSE(ix.is_cancelled());
    // The configured list decides here: rs is in it, while py is not.
    EXPECT_TRUE(ix.is_supported_file("a.rs"));
    EXPECT_FALSE(ix.is_supported_file("a.py"));
}

TEST(IndexAdmin, InfoAndDeletion) {
    ScratchDir dir("index_admin");
    const std::string idx = (dir / "idx").string();
    EXPECT_EQ(index_info(idx).error().to_string(), "Index not found at " + idx);
    EXPECT_EQ(delete_index(idx).error().kind(), IndexerErrorKind::IndexNotFound);

    fs::create_directories(dir / "idx");
    IndexConfig c;
    c.dimension = 7;
    c.embedding_model = "m";
    // Just the config is written, which is enough for the folder to be recognised as an index and
    // too little for it to be complete.
    ASSERT_TRUE(write_file_synced(dir / "idx/config.json", c.to_json()).ok());
    // Without its segments folder an index has lost its documents.
    auto lost = index_info(idx);
    ASSERT_FALSE(lost.ok());
    EXPECT_EQ(lost.error().kind(), IndexerErrorKind::IndexDamaged);
    EXPECT_NE(lost.error().to_string().find("segments folder"), std::string::npos);
    fs::create_directories(dir / "idx/segments");
    // An empty segments folder is a valid index with no documents, unlike a missing one. The size
    // then equals the config file alone, as folders add nothing.
    auto info = index_info(idx);
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->document_count, 0u);
    EXPECT_EQ(info->segment_count, 0u);
    EXPECT_EQ(info->dimension, 7u);
    EXPECT_EQ(info->embedding_model, "m");
    EXPECT_EQ(info->size_bytes, fs::file_size(dir / "idx/config.json"));

    // Only an index is deleted.
    indexer_put(dir / "mine/a.md", "a");
    // A folder that exists but is no index gets a different kind from a path that does not exist,
    // which gave IndexNotFound above.
    EXPECT_EQ(delete_index((dir / "mine").string()).error().kind(),
              IndexerErrorKind::IndexingFailed);
    EXPECT_TRUE(fs::exists(dir / "mine/a.md"));
    fs::create_directory_symlink(dir / "idx", dir / "link");
    // Deleting through a link removes the link and leaves the index it points to.
    ASSERT_TRUE(delete_index((dir / "link").string()).ok());
    // symlink_status looks at the link itself. A plain exists would follow it, so it could not
    // tell a link that remains from one that is gone in the way meant here.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link")));
    EXPECT_TRUE(fs::exists(dir / "idx/config.json"));
    ASSERT_TRUE(delete_index(idx).ok());
    EXPECT_FALSE(fs::exists(dir / "idx"));
}

}  // namespace
}  // namespace vemrix
