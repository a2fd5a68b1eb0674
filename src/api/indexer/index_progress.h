// What an indexing run tells its caller while it works: the stage records
// handed to a progress callback, and the cancellation flag it reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace vemrix {

// Phases of an indexing run (3 is never reported).
enum class IndexStage : uint32_t { Discovering = 0, Loading = 1, Embedding = 2, Finalizing = 4 };

struct IndexProgress {
    IndexStage stage = IndexStage::Discovering;
    uint64_t current = 0;
    std::optional<uint64_t> total;
    // Borrowed for the duration of the callback.
    std::optional<std::string_view> message;
};

using IndexProgressHook = std::function<void(const IndexProgress&)>;

// A flag any thread may set; the indexer only reads it.
using CancelFlag = std::shared_ptr<const std::atomic<bool>>;

// The two hooks of one run: where progress goes and where cancellation comes
// from. Either may be empty (no reports, never cancelled).
struct IndexRunHooks {
    IndexProgressHook progress;
    std::function<bool()> cancelled;

    // total 0 means absent.
    void report(IndexStage stage, uint64_t current, uint64_t total,
                std::optional<std::string_view> message) const {
        if (!progress) return;
        IndexProgress p;
        p.stage = stage;
        p.current = current;
        if (total != 0) p.total = total;
        p.message = message;
        progress(p);
    }
    bool is_cancelled() const { return cancelled ? cancelled() : false; }
};

}  // namespace vemrix
