#include "api/indexer/index_admin.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <system_error>

#include "api/indexer/file_discovery.h"
#include "engine/files/file_paths.h"
#include "rag/index_files.h"
#include "rag/index_lock.h"
#include "rag/index_reader.h"
#include "rag/segment_cache.h"

namespace vemrix {

namespace fs = std::filesystem;

IndexerResult<IndexInfo> index_info(const std::string& path) {
    if (!exists_following_links(path)) return IndexerError::IndexNotFound(path);
    IndexInfo info;
    {
        // Every file is read and checked: an index whose segments do not all
        // load, or whose files changed since they were written, is reported
        // as damaged rather than described by the part that still reads.
        // Segments checked before with the same files come from the cache.
        auto reader = IndexReader::open(path, &SegmentCache::shared());
        if (!reader.ok()) {
            // Removed meanwhile, or changed by writers for longer than the
            // reader waits: not damage.
            if (!exists_following_links(path)) return IndexerError::IndexNotFound(path);
            if (reader.error().detail<IndexSegmentsUnsettled>())
                return IndexerError::IndexingFailed(std::move(reader).error());
            return IndexerError::IndexDamaged(path, std::move(reader).error());
        }
        if (Status whole = reader->verify(); !whole.ok())
            return IndexerError::IndexDamaged(path, std::move(whole).error());
        info.document_count = reader->total_docs();
        info.segment_count = reader->segment_count();
        info.dimension = reader->config().dimension;
    }
    info.size_bytes = directory_size(path);
    auto config = read_index_config(fs::path(path) / kConfigFile);
    if (config.ok()) info.embedding_model = config->embedding_model;
    info.path = path;
    return info;
}

namespace {

// Renames the folder at `path` to a hidden name beside it, for removal: the
// new path, none when it cannot be moved (a mount point, the root, a parent
// that refuses).
std::optional<fs::path> move_aside_for_removal(const std::string& path) {
    fs::path p = fs::path(path).lexically_normal();
    if (!p.has_filename()) p = p.parent_path();  // "idx/" names "idx"
    const std::string name = p.filename().string();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    static std::atomic<unsigned> counter{0};
    const fs::path aside =
        p.parent_path() / fmt::format(".{}.removing-{}-{}", name, ::getpid(), ++counter);
    std::error_code ec;
    fs::rename(p, aside, ec);
    if (ec) return std::nullopt;
    return aside;
}

}  // namespace

IndexerResult<void> delete_index(const std::string& path) {
    if (!exists_following_links(path)) return IndexerError::IndexNotFound(path);
    // A writer of this index finishes first: it never loses the directory
    // under its feet, and nothing it writes survives the removal.
    auto lock = IndexWriteLock::acquire(path, IndexWriteLock::WhenMissing::Fail);
    if (!lock.ok()) {
        const IndexLockFailure* why = lock.error().detail<IndexLockFailure>();
        if (why && *why == IndexLockFailure::Missing) return IndexerError::IndexNotFound(path);
        return IndexerError::IndexingFailed(std::move(lock).error());
    }
    // Only an index is removed: a mistyped path must not cost a folder of
    // the caller's own files.
    auto config = read_index_config(fs::path(path) / kConfigFile);
    if (!config.ok())
        return IndexerError::IndexingFailed(
            make_error("refusing to delete {}: not an index ({})", path, config.error().message()));
    const auto identity = SegmentCache::index_identity(path);
    std::error_code ec;
    const fs::file_status own = fs::symlink_status(path, ec);
    fs::path removed = path;
    if (!ec && fs::is_symlink(own)) {
        fs::remove(path, ec);
    } else {
        // The folder leaves its path in one rename before it is emptied, so
        // that a search beside finds the whole index or none (never segments
        // half removed); where it cannot be moved it is removed in place.
        if (auto aside = move_aside_for_removal(path)) removed = *aside;
        fs::remove_all(removed, ec);
    }
    // Segments that searches kept open let go of the removed files now,
    // whatever path the searches named the index by.
    SegmentCache::shared().forget_index(path, identity);
    if (ec)
        return IndexerError::IndexingFailed(
            make_error("failed to remove {}: {}", removed.string(), ec.message()));
    return {};
}

}  // namespace vemrix
