// Index inspection, deletion and keyword search through the C functions, on
// a small index written here.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/base/log.h"
#include "rag/index_reader.h"
#include "rag/index_writer.h"
#include "rag/segment_cache.h"
#include "vemrix.h"

namespace fs = std::filesystem;

namespace vemrix {
namespace {

void spit_bytes(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

class CapiIndexFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("vemrix_capi_index_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        IndexConfig config;
        config.dimension = 2;
        config.embedding_model = "minilm-l6-v2";
        auto writer = IndexWriter::create(dir / "index", config);
        ASSERT_TRUE(writer.ok());
        const float v[2] = {1.0f, 0.0f};
        Metadata quoted{{"source", "a \"b\".md"}, {"lang", "en"}};
        ASSERT_TRUE(writer->add("rust borrow checker", v, quoted).ok());
        ASSERT_TRUE(writer->add("python garbage collector", v).ok());
        ASSERT_TRUE(writer->add(std::string("borrow\0hidden", 13), v).ok());
        ASSERT_TRUE(writer->commit().ok());
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string idx() const { return (dir / "index").string(); }

    fs::path dir;
};

TEST_F(CapiIndexFixture, InfoReportsTheIndexAndItsPathAsGiven) {
    VemrixIndexInfo info{};
    ASSERT_EQ(vemrix_index_info(idx().c_str(), &info), VEMRIX_OK);
    EXPECT_STREQ(info.path, idx().c_str());
    EXPECT_EQ(info.document_count, 3u);
    EXPECT_EQ(info.segment_count, 1u);
    EXPECT_EQ(info.dimension, 2u);
    EXPECT_GT(info.size_bytes, 0u);
    ASSERT_NE(info.model_name, nullptr);
    EXPECT_STREQ(info.model_name, "minilm-l6-v2");
    vemrix_index_info_free(info);

    // A directory without a valid config.json: 3 with the reading error,
    // which names the file.
    fs::create_directories(dir / "plain");
    vemrix_clear_error();
    EXPECT_EQ(vemrix_index_info((dir / "plain").string().c_str(), &info),
              VEMRIX_ERROR_MODEL_NOT_FOUND);
    ASSERT_NE(vemrix_last_error_message(), nullptr);
    EXPECT_EQ(std::string(vemrix_last_error_message()),
              "Damaged index at " + (dir / "plain").string() + ": failed to open " +
                  (dir / "plain" / "config.json").string() + ": No such file or directory");
    spit_bytes(dir / "plain" / "config.json", "");
    EXPECT_EQ(vemrix_index_info((dir / "plain").string().c_str(), &info),
              VEMRIX_ERROR_MODEL_NOT_FOUND);
    EXPECT_EQ(std::string(vemrix_last_error_message())
                  .rfind("Damaged index at " + (dir / "plain").string() + ": " +
                             (dir / "plain" / "config.json").string() + ": parse error at line 1",
                         0),
              0u)
        << vemrix_last_error_message();
}

// An index of two segments whose first one lost its metadata: the index
// reports the damage, naming the segment and the file, while keyword
// searches go on over the second segment.
TEST_F(CapiIndexFixture, DamagedSegmentFailsInfoWhileSearchesGoOn) {
    const fs::path two = dir / "two";
    {
        IndexConfig config;
        config.dimension = 2;
        auto writer = IndexWriter::create(two, config);
        ASSERT_TRUE(writer.ok());
        const float v[2] = {1.0f, 0.0f};
        ASSERT_TRUE(writer->add("first segment words", v).ok());
        ASSERT_TRUE(writer->flush_segment().ok());
        ASSERT_TRUE(writer->add("second segment words", v).ok());
        ASSERT_TRUE(writer->commit().ok());
    }
    VemrixIndexInfo info{};
    ASSERT_EQ(vemrix_index_info(two.string().c_str(), &info), VEMRIX_OK);
    EXPECT_EQ(info.segment_count, 2u);
    vemrix_index_info_free(info);

    spit_bytes(two / "segments" / "seg_000000" / "metadata.jsonl", "");
    vemrix_clear_error();
    EXPECT_EQ(vemrix_index_info(two.string().c_str(), &info), VEMRIX_ERROR_MODEL_NOT_FOUND);
    ASSERT_NE(vemrix_last_error_message(), nullptr);
    const std::string message = vemrix_last_error_message();
    EXPECT_EQ(message, "Damaged index at " + two.string() +
                           ": segment seg_000000 failed to load: corrupt segment " +
                           (two / "segments" / "seg_000000").string() +
                           ": metadata.jsonl: holds 0 bytes, checksums.json records 3");

    VemrixSearchResults res{};
    ASSERT_EQ(vemrix_search_keywords(two.string().c_str(), "segment words", 5, &res), VEMRIX_OK);
    ASSERT_EQ(res.len, 1u);
    EXPECT_STREQ(res.results[0].text, "second segment words");
    EXPECT_EQ(res.results[0].id, 0u);
    vemrix_search_results_free(res.results, res.len);
}

// The lines of /proc/self/maps that name a file below `dir`.
std::vector<std::string> mappings_below(const fs::path& dir) {
    std::ifstream maps("/proc/self/maps");
    std::vector<std::string> out;
    for (std::string line; std::getline(maps, line);)
        if (line.find(dir.string() + "/") != std::string::npos) out.push_back(line);
    return out;
}

// Searches keep segments mapped between calls; deleting the index lets go of
// them at once, also when the searches named the index by another path.
TEST_F(CapiIndexFixture, DeleteLeavesNoMappingOfTheDeletedFiles) {
    fs::create_directory_symlink(dir / "index", dir / "link");
    for (const fs::path& via : {dir / "index", dir / "link"}) {
        auto reader = IndexReader::open(via, &SegmentCache::shared());
        ASSERT_TRUE(reader.ok());
        EXPECT_EQ(reader->search_keyword("borrow", 5).size(), 2u);
    }
    EXPECT_FALSE(mappings_below(dir).empty());
    ASSERT_EQ(vemrix_index_delete(idx().c_str()), VEMRIX_OK);
    EXPECT_EQ(mappings_below(dir), std::vector<std::string>{});
}

TEST_F(CapiIndexFixture, KeywordHitsBecomeRecordsWithJsonMetadata) {
    VemrixSearchResults res{};
    ASSERT_EQ(vemrix_search_keywords(idx().c_str(), "borrow checker", 5, &res), VEMRIX_OK);
    ASSERT_EQ(res.len, 2u);
    EXPECT_STREQ(res.results[0].text, "rust borrow checker");
    auto meta = nlohmann::json::parse(res.results[0].metadata_json);
    EXPECT_EQ(meta, nlohmann::json({{"source", "a \"b\".md"}, {"lang", "en"}}));
    // No spaces in the compact form.
    EXPECT_EQ(std::string(res.results[0].metadata_json).find(": "), std::string::npos);
    // The chunk holding a NUL byte arrives as an empty text; no metadata is "{}".
    EXPECT_STREQ(res.results[1].text, "");
    EXPECT_STREQ(res.results[1].metadata_json, "{}");
    EXPECT_GE(res.results[0].score, res.results[1].score);
    vemrix_search_results_free(res.results, res.len);

    ASSERT_EQ(vemrix_search_keywords(idx().c_str(), "zebra", 5, &res), VEMRIX_OK);
    EXPECT_EQ(res.results, nullptr);
    EXPECT_EQ(res.len, 0u);
}

TEST_F(CapiIndexFixture, DeleteRemovesTheIndex) {
    ASSERT_EQ(vemrix_index_delete(idx().c_str()), VEMRIX_OK);
    EXPECT_FALSE(fs::exists(dir / "index"));
    VemrixIndexInfo info{};
    EXPECT_EQ(vemrix_index_info(idx().c_str(), &info), VEMRIX_ERROR_MODEL_NOT_FOUND);
    EXPECT_EQ(vemrix_index_delete(idx().c_str()), VEMRIX_ERROR_INFERENCE_FAILED);
    EXPECT_STREQ(vemrix_last_error_message(), ("Index not found at " + idx()).c_str());
}

}  // namespace
}  // namespace vemrix

namespace vemrix {
namespace {

// The shapes a segments folder can take that are not a whole index: none
// reads as an empty index, and no folder is counted twice.
TEST_F(CapiIndexFixture, SegmentsFolderShapesAreNeverSilent) {
    const fs::path segs = dir / "index" / "segments";
    auto keyword_hits = [&](VemrixErrorCode* code) {
        VemrixSearchResults res{};
        *code = vemrix_search_keywords(idx().c_str(), "borrow", 10, &res);
        const size_t n = res.len;
        vemrix_search_results_free(res.results, res.len);
        return n;
    };
    // Copies of the one segment (and links to it) under names that are not
    // its own: names that are not segment names, and the name of another
    // segment, which its segment.json contradicts ("id": 0).
    struct Shape {
        const char* name;
        bool link;
    };
    for (const Shape shape : {Shape{"seg_000000.bak", false}, Shape{"seg_000000-000000", false},
                              Shape{"seg_0", false}, Shape{"seg_+000000", false},
                              Shape{"seg_000000\nx", false},
                              Shape{"seg_99999999999999999999", false}, Shape{"other", false},
                              Shape{"seg_000050", false}, Shape{"seg_000051", true},
                              Shape{"seg_000001", true}}) {
        const char* name = shape.name;
        SCOPED_TRACE(std::string(name) + (shape.link ? " (link)" : ""));
        if (shape.link)
            fs::create_directory_symlink("seg_000000", segs / name);
        else
            fs::copy(segs / "seg_000000", segs / name, fs::copy_options::recursive);
        log::ScopedCapture cap;
        VemrixIndexInfo info{};
        ASSERT_EQ(vemrix_index_info(idx().c_str(), &info), VEMRIX_OK) << vemrix_last_error_message();
        EXPECT_EQ(info.document_count, 3u);
        EXPECT_EQ(info.segment_count, 1u);
        vemrix_index_info_free(info);
        VemrixErrorCode code{};
        EXPECT_EQ(keyword_hits(&code), 2u);
        EXPECT_EQ(code, VEMRIX_OK);
        EXPECT_EQ(cap.sink().count_containing("not segments of this index"), 1u)
            << "one warning, however often the index is opened";
        fs::remove_all(segs / name);
    }
    // No segments folder, or one that cannot be listed: a damaged index.
    const std::vector<std::pair<const char*, std::function<void()>>> broken = {
        {"missing", [&] { fs::remove_all(segs); }},
        {"link to itself", [&] { fs::create_symlink("segments", segs); }},
        {"a file", [&] {
             fs::remove(segs);
             spit_bytes(segs, "x");
         }},
    };
    for (const auto& [what, apply] : broken) {
        SCOPED_TRACE(what);
        apply();
        VemrixIndexInfo info{};
        EXPECT_EQ(vemrix_index_info(idx().c_str(), &info), VEMRIX_ERROR_MODEL_NOT_FOUND);
        const std::string text = vemrix_last_error_message();
        EXPECT_EQ(text.rfind("Damaged index at " + idx() + ": ", 0), 0u) << text;
        EXPECT_NE(text.find("segments"), std::string::npos) << text;
        VemrixErrorCode code{};
        keyword_hits(&code);
        EXPECT_EQ(code, VEMRIX_ERROR_INFERENCE_FAILED);
    }
}

// Searches beside deletions of their index: each finds the whole index or
// fails with 5, and none warns of the segments that the deletion removes.
TEST_F(CapiIndexFixture, SearchesBesideADeleteFailWithoutWarnings) {
    const fs::path pristine = dir / "pristine";
    constexpr uint64_t kSegments = 8, kPerSegment = 3;
    {
        IndexConfig config;
        config.dimension = 2;
        config.max_docs_per_segment = kPerSegment;
        auto writer = IndexWriter::create(pristine, config);
        ASSERT_TRUE(writer.ok());
        const float v[2] = {1.0f, 0.0f};
        for (uint64_t i = 0; i < kSegments * kPerSegment; ++i)
            ASSERT_TRUE(writer->add("borrow " + std::to_string(i), v).ok());
        ASSERT_TRUE(writer->commit().ok());
    }
    ASSERT_EQ(vemrix_index_delete(idx().c_str()), VEMRIX_OK);
    log::ScopedCapture cap;
    std::atomic<bool> done{false};
    std::atomic<int> whole{0}, failed{0}, wrong{0};
    std::vector<std::thread> searches;
    for (int t = 0; t < 3; ++t)
        searches.emplace_back([&] {
            while (!done.load()) {
                VemrixSearchResults res{};
                const VemrixErrorCode code = vemrix_search_keywords(idx().c_str(), "borrow", 100, &res);
                if (code == VEMRIX_OK && res.len == kSegments * kPerSegment)
                    ++whole;
                else if (code == VEMRIX_ERROR_INFERENCE_FAILED)
                    ++failed;
                else
                    ++wrong;
                vemrix_search_results_free(res.results, res.len);
            }
        });
    for (int round = 0; round < 40; ++round) {
        // The index appears whole, in one rename.
        fs::copy(pristine, dir / "staging", fs::copy_options::recursive);
        fs::rename(dir / "staging", dir / "index");
        // Deleted once a search has found it whole, while others run.
        const int seen = whole.load();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (whole.load() == seen && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        ASSERT_EQ(vemrix_index_delete(idx().c_str()), VEMRIX_OK) << vemrix_last_error_message();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    done = true;
    for (auto& t : searches) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GE(whole.load(), 40);
    EXPECT_GT(failed.load(), 0);
    EXPECT_EQ(cap.sink().count_containing("Failed to load segment"), 0u);
    EXPECT_EQ(cap.sink().count_containing("not segments of this index"), 0u);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"pristine"});
}

// While a writer keeps changing the list of segments, info and searches fail
// with their codes and a text saying to try again, rather than answer from a
// part of the index; once it rests they answer whole.
TEST_F(CapiIndexFixture, AnIndexThatNeverRestsIsReportedAsBusy) {
    const fs::path segs = dir / "index" / "segments";
    uint64_t change = 0;
    // A segment folder appears (empty, as one being copied in) and goes.
    set_segment_listing_hook([&] {
        const fs::path d = segs / segment_dir_name(100 + change / 2);
        if (change++ % 2 == 0)
            fs::create_directory(d);
        else
            fs::remove(d);
    });
    VemrixIndexInfo info{};
    EXPECT_EQ(vemrix_index_info(idx().c_str(), &info), VEMRIX_ERROR_MODEL_NOT_FOUND);
    const std::string busy = " kept changing while they were read (a writer is busy with the "
                             "index); try again";
    EXPECT_EQ(std::string(vemrix_last_error_message()),
              "Indexing failed: the segments of " + idx() + busy);
    VemrixSearchResults res{};
    EXPECT_EQ(vemrix_search_keywords(idx().c_str(), "borrow", 10, &res),
              VEMRIX_ERROR_INFERENCE_FAILED);
    EXPECT_EQ(res.len, 0u);
    EXPECT_EQ(std::string(vemrix_last_error_message()),
              "Search failed: the segments of " + idx() + busy);
    set_segment_listing_hook({});
    for (const auto& e : fs::directory_iterator(segs))
        if (e.path().filename() != "seg_000000") fs::remove(e.path());
    ASSERT_EQ(vemrix_index_info(idx().c_str(), &info), VEMRIX_OK);
    EXPECT_EQ(info.document_count, 3u);
    vemrix_index_info_free(info);
}

// A segment whose file fails its checksum is left out of searches with a
// warning naming it and the file, as a segment that fails to load.
TEST_F(CapiIndexFixture, SegmentFailingItsChecksumIsNotSearched) {
    const fs::path vectors = dir / "index" / "segments" / "seg_000000" / "vectors.bin";
    {
        std::fstream f(vectors, std::ios::in | std::ios::out | std::ios::binary);
        char byte = 0;
        f.seekg(2);
        f.read(&byte, 1);
        byte = static_cast<char>(byte ^ 0x01);
        f.seekp(2);
        f.write(&byte, 1);
    }
    SegmentCache::shared().clear();
    log::ScopedCapture cap;
    VemrixSearchResults res{};
    ASSERT_EQ(vemrix_search_keywords(idx().c_str(), "borrow", 10, &res), VEMRIX_OK);
    EXPECT_EQ(res.len, 0u);
    vemrix_search_results_free(res.results, res.len);
    EXPECT_EQ(cap.sink().count_containing("Failed to load segment"), 1u);
    EXPECT_EQ(cap.sink().count_containing("vectors.bin: its contents changed"), 1u);
    VemrixIndexInfo info{};
    EXPECT_EQ(vemrix_index_info(idx().c_str(), &info), VEMRIX_ERROR_MODEL_NOT_FOUND);
    EXPECT_NE(std::string(vemrix_last_error_message()).find("vectors.bin"), std::string::npos);
}

// A FIFO under the name of an index file is refused at once (a blocking open
// would wait for a writer for ever), naming the file.
TEST_F(CapiIndexFixture, FifosInTheIndexAreRefusedAtOnce) {
    const fs::path config = dir / "index" / "config.json";
    const fs::path meta = dir / "index" / "segments" / "seg_000000" / "segment.json";
    fs::remove(config);
    ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);
    VemrixIndexInfo info{};
    EXPECT_EQ(vemrix_index_info(idx().c_str(), &info), VEMRIX_ERROR_MODEL_NOT_FOUND);
    EXPECT_NE(std::string(vemrix_last_error_message()).find("not a regular file: " + config.string()),
              std::string::npos)
        << vemrix_last_error_message();
    VemrixSearchResults res{};
    EXPECT_EQ(vemrix_search_keywords(idx().c_str(), "borrow", 10, &res),
              VEMRIX_ERROR_INFERENCE_FAILED);
    EXPECT_NE(vemrix_index_delete(idx().c_str()), VEMRIX_OK);  // not an index: kept
    EXPECT_TRUE(fs::exists(dir / "index" / "segments"));

    fs::remove(config);
    IndexConfig c;
    c.dimension = 2;
    spit_bytes(config, c.to_json());
    fs::remove(meta);
    ASSERT_EQ(::mkfifo(meta.c_str(), 0600), 0);
    SegmentCache::shared().clear();
    EXPECT_EQ(vemrix_index_info(idx().c_str(), &info), VEMRIX_ERROR_MODEL_NOT_FOUND);
    EXPECT_NE(std::string(vemrix_last_error_message()).find("not a regular file: " + meta.string()),
              std::string::npos)
        << vemrix_last_error_message();
    ASSERT_EQ(vemrix_search_keywords(idx().c_str(), "borrow", 10, &res), VEMRIX_OK);
    EXPECT_EQ(res.len, 0u);
    vemrix_search_results_free(res.results, res.len);
    EXPECT_EQ(vemrix_index_delete(idx().c_str()), VEMRIX_OK);
    EXPECT_FALSE(fs::exists(dir / "index"));
}

}  // namespace
}  // namespace vemrix
