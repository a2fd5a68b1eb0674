#include "rag/index_reader.h"

#include "engine/base/pool.h"

#include <algorithm>
#include <system_error>
#include <unordered_map>

#include "engine/base/log.h"

namespace vemrix {

namespace fs = std::filesystem;

namespace {
constexpr const char* kIndexReaderLogTarget = "vemrix_rag::index_reader";

size_t times(size_t k, size_t m) { return k > SIZE_MAX / m ? SIZE_MAX : k * m; }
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
    const fs::path segs = index_path / kSegmentsDir;
    std::error_code ec;
    const auto st = fs::status(segs, ec);
    if (!ec && fs::exists(st)) {
        fs::directory_iterator it(segs, ec);
        if (ec) return make_error("failed to list {}: {}", segs.string(), ec.message());
        std::vector<fs::path> dirs;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            std::error_code ec2;
            if (fs::is_directory(it->path(), ec2)) dirs.push_back(it->path());
        }
        std::stable_sort(dirs.begin(), dirs.end(), [](const fs::path& a, const fs::path& b) {
            return a.filename().string() < b.filename().string();
        });
        if (cache) cache->retain_only(segs, dirs);
        for (const auto& d : dirs) {
            Result<std::shared_ptr<const Segment>> seg = make_error("not opened");
            if (cache) {
                seg = cache->open(d);
            } else if (auto fresh = Segment::open(d); fresh.ok()) {
                seg = std::make_shared<const Segment>(std::move(fresh).value());
            } else {
                seg = std::move(fresh).error();
            }
            if (!seg.ok()) {
                VEMRIX_WARN(kIndexReaderLogTarget, "Failed to load segment {}: {}", d.string(),
                            seg.error().to_string());
                continue;
            }
            r.first_id_.push_back(r.total_docs_);
            r.total_docs_ += (*seg)->doc_count();
            r.segments_.push_back(std::move(seg).value());
        }
    } else if (cache) {
        cache->forget_below(index_path);
    }
    VEMRIX_INFO(kIndexReaderLogTarget, "Opened index with {} segments, {} documents",
                r.segments_.size(), r.total_docs_);
    return r;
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
    if (cands.size() > k) cands.resize(k);
    std::vector<SearchHit> hits;
    hits.reserve(cands.size());
    for (const auto& c : cands) resolve(c.segment, c.local, c.score, hits);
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
    if (k == 0) return {};
    // Segments are scored side by side; candidates are gathered in segment
    // order afterwards, so the result does not depend on the thread count.
    std::vector<std::vector<std::pair<uint64_t, float>>> per_segment(segments_.size());
    pool::parallel_for(0, segments_.size(), [&](size_t s) {
        per_segment[s] = segments_[s]->keyword_index().search(query, k);
    });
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
    return filter_hits(search_semantic(query, std::min<uint64_t>(times(k, 3), total_docs_)), filter, k);
}

std::vector<SearchHit> IndexReader::search_keyword_filtered(std::string_view query, size_t k,
                                                            const MetadataFilter& filter) const {
    return filter_hits(search_keyword(query, std::min<uint64_t>(times(k, 3), total_docs_)), filter, k);
}

std::vector<SearchHit> IndexReader::search_hybrid_filtered(std::string_view text,
                                                           std::span<const float> vector, size_t k,
                                                           const MetadataFilter& filter) const {
    return filter_hits(search_hybrid(text, vector, std::min<uint64_t>(times(k, 3), total_docs_)), filter, k);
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
