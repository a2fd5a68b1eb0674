#include "rag/index_reader.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "engine/base/log.h"
#include "engine/base/pool.h"
#include "engine/text/debug_text.h"
#include "rag/segment_builder.h"
#include "rag/segment_list.h"

namespace vemrix {

namespace fs = std::filesystem;

namespace {
constexpr const char* kIndexReaderLogTarget = "vemrix_rag::index_reader";

size_t times(size_t k, size_t m) { return k > SIZE_MAX / m ? SIZE_MAX : k * m; }

// Up to this many documents in all, the segments of a keyword search are
// scored on the calling thread.
constexpr uint64_t kSerialKeywordDocs = 20000;
}  // namespace

Ranking reciprocal_rank_fusion(const Ranking& first, const Ranking& second, size_t k) {
    Ranking fused;
    std::unordered_map<uint64_t, size_t> at;
    for (const Ranking* r : {&first, &second}) {
        for (size_t p = 0; p < r->size(); ++p) {
            const float add = 1.0f / (static_cast<float>(p + 1) + 60.0f);
            const uint64_t id = (*r)[p].first;
            auto [it, inserted] = at.try_emplace(id, fused.size());
            if (inserted)
                fused.emplace_back(id, add);
            else
                fused[it->second].second += add;
        }
    }
    std::stable_sort(fused.begin(), fused.end(), [](const auto& a, const auto& b) {
        return score_ranks_before(a.second, b.second);
    });
    if (fused.size() > k) fused.resize(k);
    return fused;
}

namespace {

// A segment directory with nothing in it: left by an interrupted copy or
// made by hand, it holds no documents to lose.
bool index_reader_empty_dir(const fs::path& dir) {
    std::error_code ec;
    return fs::is_empty(dir, ec) && !ec;
}

// A folder under segments/ that is not a segment of the index, and why.
struct ForeignFolder {
    fs::path dir;
    std::string why;  // empty for a name that is not a segment name
};

// Folders under segments/ that are not segments of the index are named in
// one warning, once per process for the same folders: searches open the
// index again and again.
void warn_ignored_once(const fs::path& index_path, const std::vector<ForeignFolder>& ignored) {
    if (ignored.empty()) return;
    std::string names;
    for (const ForeignFolder& f : ignored) {
        if (!names.empty()) names += ", ";
        names += escape_controls(f.dir.filename().string());
        if (!f.why.empty()) names += " (" + f.why + ")";
    }
    static std::mutex mutex;
    static std::set<std::string> warned;
    {
        std::lock_guard lock(mutex);
        if (warned.size() > 4096) warned.clear();
        if (!warned.insert((index_path / kSegmentsDir).string() + "\n" + names).second) return;
    }
    VEMRIX_WARN(kIndexReaderLogTarget,
                "Ignoring {} folder{} under {} that {} not segments of this index: {}",
                ignored.size(), ignored.size() == 1 ? "" : "s",
                escape_controls((index_path / kSegmentsDir).string()),
                ignored.size() == 1 ? "is" : "are", names);
}

bool same_dirs(const std::vector<SegmentEntry>& a, const std::vector<SegmentEntry>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const SegmentEntry& x, const SegmentEntry& y) { return x.dir == y.dir; });
}

std::function<void()>& segment_listing_hook() {
    static std::function<void()> hook;
    return hook;
}

Result<SegmentListing> list_segments_seen(const fs::path& index_path) {
    Result<SegmentListing> listing = list_segments(index_path);
    if (const auto& hook = segment_listing_hook()) hook();
    return listing;
}

using OpenedSegment = Result<std::shared_ptr<const Segment>>;

// Why the folder of `entry` is not the segment its name gives, if it is
// not: its segment.json names another segment (a copy or a link under
// another name), or, for a merged segment, it holds fewer documents than the
// segments it would replace that are still there. A folder whose segment.json
// cannot be read is not judged here (it is damage).
std::optional<std::string> foreign_segment(const SegmentEntry& entry, const OpenedSegment& seg,
                                           const std::vector<SegmentEntry>& superseded) {
    std::optional<SegmentMeta> meta;
    if (seg.ok()) {
        meta = (*seg)->meta();
    } else if (auto read = read_segment_meta(entry.dir / kSegmentMetaFile); read.ok()) {
        meta = *read;
    }
    if (!meta) return std::nullopt;
    if (meta->id != entry.span->first)
        return fmt::format("its {} gives segment {}", kSegmentMetaFile, meta->id);
    if (!seg.ok() || entry.span->first == entry.span->last) return std::nullopt;
    uint64_t replaced = 0;
    for (const SegmentEntry& e : superseded) {
        if (!e.span || !entry.span->contains(*e.span)) continue;
        if (auto m = read_segment_meta(e.dir / kSegmentMetaFile); m.ok()) replaced += m->doc_count;
    }
    if ((*seg)->doc_count() < replaced)
        return fmt::format("it holds {} documents, the segments it would replace {}",
                           (*seg)->doc_count(), replaced);
    return std::nullopt;
}

}  // namespace

void set_segment_listing_hook(std::function<void()> hook) {
    segment_listing_hook() = std::move(hook);
}

Result<IndexReader> IndexReader::open(const fs::path& index_path, SegmentCache* cache) {
    IndexReader r;
    r.path_ = index_path;
    auto config = read_index_config(index_path / kConfigFile);
    if (!config.ok()) {
        // Nothing of an index that cannot be read stays cached.
        if (cache) cache->forget_below(index_path);
        return std::move(config).error();
    }
    r.config_ = std::move(config).value();
    // A writer changes the list of segments while readers read it: a
    // finished segment appears, and a merged one appears before the ones it
    // replaces are moved away, each in one rename. The list is read again
    // after the segments were opened; a list that changed meanwhile, or a
    // listed segment that is gone, sends the reader back to read it again,
    // so that what it reports is the index as one list of segments held it,
    // and what it reports as damage is damage of a segment that is there.
    // A list that never holds still within the bound is an error: never an
    // answer without some of the index's segments.
    constexpr int kAttempts = 50;
    VEMRIX_TRY(SegmentListing listing, list_segments_seen(index_path));
    for (int attempt = 1;; ++attempt) {
        if (!listing.exists) {
            if (cache) cache->forget_below(index_path);
            return make_error("the segments folder {} is missing",
                              (index_path / kSegmentsDir).string());
        }
        // Opened on the calling thread: the index writer opens indexes this
        // way too, also in processes forked from one whose pool is running.
        std::map<fs::path, OpenedSegment> opened;
        // A segment that fails to open because it is not there (a merge
        // moved it, the index is being removed) makes the round unsettled,
        // also when a folder of that name is back by the time of the second
        // listing (an index removed and made again).
        bool vanished = false;
        auto open_dir = [&](const fs::path& d) -> const OpenedSegment& {
            if (auto it = opened.find(d); it != opened.end()) return it->second;
            OpenedSegment seg = make_error("not opened");
            if (cache) {
                seg = cache->open(d);
            } else if (auto fresh = Segment::open(d); fresh.ok()) {
                seg = std::make_shared<const Segment>(std::move(fresh).value());
            } else {
                seg = std::move(fresh).error();
            }
            if (seg.ok()) {
                // Without one metadata line per document none of the
                // segment's documents could be returned.
                auto lines = (*seg)->metadata_line_count();
                if (!lines.ok()) {
                    seg = lines.error().with_prefix("corrupt segment " + d.string() + ": " +
                                                    kMetadataFile + ": ");
                } else if (*lines != (*seg)->doc_count()) {
                    seg = make_error("corrupt segment {}: {}: holds {} lines for {} documents",
                                     d.string(), kMetadataFile, *lines, (*seg)->doc_count());
                }
            }
            if (!seg.ok()) {
                std::error_code ec;
                if (!fs::exists(d, ec)) vanished = true;
            }
            return opened.emplace(d, std::move(seg)).first->second;
        };
        // Folders that are not what their names say are left out, and the
        // segments they seemed to replace come back.
        std::vector<ForeignFolder> foreign;
        std::vector<SegmentEntry> candidates = listing.live;
        candidates.insert(candidates.end(), listing.superseded.begin(), listing.superseded.end());
        SegmentListing arranged = listing;
        while (true) {
            bool left_out = false;
            for (const SegmentEntry& e : arranged.live) {
                auto why = foreign_segment(e, open_dir(e.dir), arranged.superseded);
                if (!why) continue;
                foreign.push_back({e.dir, std::move(*why)});
                std::erase_if(candidates, [&](const SegmentEntry& c) { return c.dir == e.dir; });
                left_out = true;
            }
            if (!left_out) break;
            arranged = arrange_segments(candidates);
        }
        std::vector<fs::path> dirs;
        dirs.reserve(arranged.live.size());
        for (const auto& e : arranged.live) dirs.push_back(e.dir);
        if (cache) {
            // Foreign folders stay cached too: they are judged again at
            // every opening.
            std::vector<fs::path> kept = dirs;
            for (const ForeignFolder& f : foreign) kept.push_back(f.dir);
            cache->retain_only(index_path / kSegmentsDir, kept);
        }
        r.segments_.clear();
        r.first_id_.clear();
        r.failures_.clear();
        r.superseded_.clear();
        r.total_docs_ = 0;
        std::vector<std::pair<fs::path, Error>> failed;
        for (const fs::path& d : dirs) {
            const OpenedSegment& seg = open_dir(d);
            if (!seg.ok()) {
                failed.emplace_back(d, seg.error());
                continue;
            }
            r.first_id_.push_back(r.total_docs_);
            r.total_docs_ += (*seg)->doc_count();
            r.segments_.push_back(*seg);
        }
        for (const SegmentEntry& e : arranged.superseded) r.superseded_.push_back(e.dir);
        VEMRIX_TRY(SegmentListing again, list_segments_seen(index_path));
        bool settled = again.exists == listing.exists && !again.replaced && !listing.replaced &&
                       again.dev == listing.dev && again.ino == listing.ino &&
                       !vanished && same_dirs(again.live, listing.live);
        for (const auto& [d, err] : failed) {
            std::error_code ec;
            if (!fs::exists(d, ec)) settled = false;
        }
        if (!settled) {
            if (attempt >= kAttempts)
                return Error(fmt::format("the segments of {} kept changing while they were read "
                                         "(a writer is busy with the index); try again",
                                         index_path.string()))
                    .with_detail(IndexSegmentsUnsettled{});
            listing = std::move(again);
            std::this_thread::sleep_for(
                std::min<std::chrono::microseconds>(std::chrono::microseconds(100) * attempt,
                                                    std::chrono::milliseconds(5)));
            continue;
        }
        if (!failed.empty()) {
            // An index removed while it was read (its segments going one
            // by one) is gone, not damaged.
            std::error_code ec;
            if (fs::symlink_status(index_path / kConfigFile, ec).type() ==
                fs::file_type::not_found) {
                if (cache) cache->forget_below(index_path);
                return make_error("the index {} was removed while it was read",
                                  index_path.string());
            }
        }
        std::vector<ForeignFolder> ignored = std::move(foreign);
        for (const SegmentEntry& e : again.ignored) ignored.push_back({e.dir, {}});
        std::sort(ignored.begin(), ignored.end(), [](const ForeignFolder& a, const ForeignFolder& b) {
            return a.dir.filename().string() < b.dir.filename().string();
        });
        warn_ignored_once(index_path, ignored);
        for (auto& [d, err] : failed) {
            VEMRIX_WARN(kIndexReaderLogTarget, "Failed to load segment {}: {}", d.string(),
                        err.to_string());
            if (!index_reader_empty_dir(d)) r.failures_.push_back({d, std::move(err)});
        }
        break;
    }
    VEMRIX_INFO(kIndexReaderLogTarget, "Opened index with {} segments, {} documents",
                r.segments_.size(), r.total_docs_);
    return r;
}

Status IndexReader::damage() const {
    if (failures_.empty()) return {};
    const SegmentFailure& f = failures_.front();
    std::string more;
    if (failures_.size() > 1)
        more = fmt::format(" (and {} more damaged segment{})", failures_.size() - 1,
                           failures_.size() > 2 ? "s" : "");
    return make_error("segment {} failed to load{}: {}", f.dir.filename().string(), more,
                      f.error.to_string());
}

Status IndexReader::verify() const {
    VEMRIX_TRY_STATUS(damage());
    for (const auto& seg : segments_) {
        Status st = seg->verify();
        if (!st.ok())
            return st.error().with_prefix("segment " + seg->dir().filename().string() + ": ");
    }
    return {};
}

bool IndexReader::resolve(size_t segment, uint64_t local, float score,
                          std::vector<SearchHit>& out) const {
    const Segment& s = *segments_[segment];
    auto text = s.get_text(local);
    if (!text.ok()) return false;
    auto meta = s.get_metadata(local);
    if (!meta.ok()) return false;
    out.push_back(SearchHit{std::move(text).value(), std::move(meta).value(),
                            first_id_[segment] + local, score});
    return true;
}

std::vector<SearchHit> IndexReader::merge_and_resolve(std::vector<Candidate> cands,
                                                      size_t k) const {
    std::stable_sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) {
        return score_ranks_before(a.score, b.score);
    });
    // A candidate whose text or metadata cannot be read gives its place to
    // the next one: every segment offered k, so k readable ones remain
    // whenever the readable documents hold them.
    std::vector<SearchHit> hits;
    hits.reserve(std::min(cands.size(), k));
    for (const auto& c : cands) {
        if (hits.size() >= k) break;
        resolve(c.segment, c.local, c.score, hits);
    }
    return hits;
}

std::vector<SearchHit> IndexReader::search_semantic(std::span<const float> query, size_t k) const {
    if (k == 0 || query.size() != config_.dimension) return {};
    // Segments are scanned side by side (each scan also splits its rows over
    // the pool); candidates are gathered in segment order afterwards.
    std::vector<std::vector<std::pair<uint64_t, float>>> per_segment(segments_.size());
    pool::parallel_for(0, segments_.size(),
                       [&](size_t s) { per_segment[s] = segments_[s]->search_semantic(query, k); });
    std::vector<Candidate> cands;
    for (size_t s = 0; s < segments_.size(); ++s)
        for (const auto& [d, score] : per_segment[s]) cands.push_back({s, d, score});
    return merge_and_resolve(std::move(cands), k);
}

std::vector<SearchHit> IndexReader::search_keyword(std::string_view query, size_t k) const {
    if (k == 0 || segments_.empty()) return {};
    const std::vector<std::string> terms = bm25_tokenize(query);
    if (terms.empty()) return {};
    // Each segment ranks its documents with its own statistics (document
    // count, average length, each term's document frequency).
    // Segments are scored side by side (those of a small index one after
    // the other: handing them to the pool costs more than scoring them);
    // candidates are gathered in segment order afterwards, so the result
    // does not depend on the thread count.
    std::vector<std::vector<std::pair<uint64_t, float>>> per_segment(segments_.size());
    auto score = [&](size_t s) {
        per_segment[s] = segments_[s]->keyword_index().search_terms(terms, k);
    };
    if (total_docs_ <= kSerialKeywordDocs) {
        for (size_t s = 0; s < segments_.size(); ++s) score(s);
    } else {
        pool::parallel_for(0, segments_.size(), score);
    }
    std::vector<Candidate> cands;
    for (size_t s = 0; s < segments_.size(); ++s)
        for (const auto& [d, score] : per_segment[s]) cands.push_back({s, d, score});
    return merge_and_resolve(std::move(cands), k);
}

namespace {
Ranking index_reader_ranking(const std::vector<SearchHit>& hits) {
    Ranking r;
    r.reserve(hits.size());
    for (const auto& h : hits) r.emplace_back(h.id, h.score);
    return r;
}
}  // namespace

size_t IndexReader::hybrid_inner(size_t k) const {
    // Neither ranking can hold more documents than the index.
    return std::min<uint64_t>(times(k, 2), total_docs_);
}

std::vector<SearchHit> IndexReader::fuse_and_resolve(const Ranking& keywords,
                                                     const Ranking& semantic, size_t k) const {
    const Ranking fused = reciprocal_rank_fusion(keywords, semantic, k);
    std::vector<SearchHit> hits;
    hits.reserve(fused.size());
    for (const auto& [id, score] : fused) {
        // The segment whose id range holds `id`.
        auto it = std::upper_bound(first_id_.begin(), first_id_.end(), id);
        if (it == first_id_.begin()) continue;
        const size_t s = static_cast<size_t>(it - first_id_.begin()) - 1;
        const uint64_t local = id - first_id_[s];
        if (local >= segments_[s]->doc_count()) continue;
        resolve(s, local, score, hits);
    }
    return hits;
}

std::vector<SearchHit> IndexReader::search_hybrid(std::string_view text,
                                                  std::span<const float> vector, size_t k) const {
    if (k == 0) return {};
    const size_t inner = hybrid_inner(k);
    Ranking keyword, semantic;
    pool::join([&] { keyword = index_reader_ranking(search_keyword(text, inner)); },
               [&] { semantic = index_reader_ranking(search_semantic(vector, inner)); });
    return fuse_and_resolve(keyword, semantic, k);
}

Ranking IndexReader::hybrid_keywords(std::string_view text, size_t k,
                                     const MetadataFilter* filter) const {
    // A filtered search ranks three times as many hits before filtering.
    if (filter) k = std::min<uint64_t>(times(k, 3), total_docs_);
    if (k == 0) return {};
    return index_reader_ranking(search_keyword(text, hybrid_inner(k)));
}

std::vector<SearchHit> IndexReader::hybrid_finish(const Ranking& keywords,
                                                  std::span<const float> vector, size_t k,
                                                  const MetadataFilter* filter) const {
    const size_t wanted = k;
    if (filter) k = std::min<uint64_t>(times(k, 3), total_docs_);
    if (k == 0) return {};
    const Ranking semantic = index_reader_ranking(search_semantic(vector, hybrid_inner(k)));
    std::vector<SearchHit> hits = fuse_and_resolve(keywords, semantic, k);
    return filter ? filter_hits(std::move(hits), *filter, wanted) : hits;
}

std::vector<SearchHit> IndexReader::filter_hits(std::vector<SearchHit> hits,
                                                const MetadataFilter& filter, size_t k) {
    std::vector<SearchHit> out;
    if (k == 0) return out;
    for (auto& h : hits) {
        if (!filter.matches(h.metadata)) continue;
        out.push_back(std::move(h));
        if (out.size() >= k) break;
    }
    return out;
}

std::vector<SearchHit> IndexReader::search_semantic_filtered(std::span<const float> query, size_t k,
                                                             const MetadataFilter& filter) const {
    return filter_hits(search_semantic(query, std::min<uint64_t>(times(k, 3), total_docs_)), filter,
                       k);
}

std::vector<SearchHit> IndexReader::search_keyword_filtered(std::string_view query, size_t k,
                                                            const MetadataFilter& filter) const {
    return filter_hits(search_keyword(query, std::min<uint64_t>(times(k, 3), total_docs_)), filter,
                       k);
}

std::vector<SearchHit> IndexReader::search_hybrid_filtered(std::string_view text,
                                                           std::span<const float> vector, size_t k,
                                                           const MetadataFilter& filter) const {
    return filter_hits(search_hybrid(text, vector, std::min<uint64_t>(times(k, 3), total_docs_)),
                       filter, k);
}

std::vector<SearchHit> IndexReader::search(SearchMode mode, std::string_view text,
                                           std::span<const float> vector, size_t k,
                                           const MetadataFilter* filter) const {
    switch (mode) {
        case SearchMode::Keyword:
            return filter ? search_keyword_filtered(text, k, *filter) : search_keyword(text, k);
        case SearchMode::Semantic:
            return filter ? search_semantic_filtered(vector, k, *filter)
                          : search_semantic(vector, k);
        case SearchMode::Hybrid:
            return filter ? search_hybrid_filtered(text, vector, k, *filter)
                          : search_hybrid(text, vector, k);
    }
    return {};
}

}  // namespace vemrix
