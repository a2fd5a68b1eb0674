#include "engine/generation/generation_job.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "engine/generation/generation_loop.h"
#include "engine/sampling/sampling.h"

namespace vemrix {

namespace {

// The running jobs of the process. At exit, every job is asked to end at its
// next step, every send of a job is refused (a job waiting at a full channel
// whose reader will never read again wakes and ends) and the exit waits a
// while for them, so that no job thread is still inside the library while its
// static objects are destroyed. Never destroyed itself: a job that outlives
// the wait may still count down.
class LiveGenerationJobs {
  public:
    using Breaker = ChannelSendBreaker<TokenStreamItem>;

    static LiveGenerationJobs& get() {
        static LiveGenerationJobs* jobs = [] {
            auto* j = new LiveGenerationJobs();
            std::atexit([] { LiveGenerationJobs::get().drain(std::chrono::seconds(5)); });
            return j;
        }();
        return *jobs;
    }

    // Registers a job whose sends `breaker` can refuse; returns its key.
    uint64_t add(Breaker breaker) {
        std::unique_lock lock(mu_);
        const uint64_t key = next_key_++;
        const bool closing = closing_.load(std::memory_order_relaxed);
        breakers_.emplace(key, breaker);
        lock.unlock();
        // A job that starts while the process exits ends at once.
        if (closing) breaker.refuse_sends();
        return key;
    }
    void remove(uint64_t key) {
        std::lock_guard lock(mu_);
        breakers_.erase(key);
        if (breakers_.empty()) idle_.notify_all();
    }
    bool closing() const { return closing_.load(std::memory_order_relaxed); }
    size_t count() {
        std::lock_guard lock(mu_);
        return breakers_.size();
    }

  private:
    void drain(std::chrono::seconds limit) {
        std::vector<Breaker> running;
        {
            std::lock_guard lock(mu_);
            closing_.store(true, std::memory_order_relaxed);
            for (const auto& [key, breaker] : breakers_) running.push_back(breaker);
        }
        for (const Breaker& b : running) b.refuse_sends();
        std::unique_lock lock(mu_);
        idle_.wait_for(lock, limit, [&] { return breakers_.empty(); });
    }

    std::mutex mu_;
    std::condition_variable idle_;
    std::map<uint64_t, Breaker> breakers_;
    uint64_t next_key_ = 0;
    std::atomic<bool> closing_{false};
};

}  // namespace

bool generation_jobs_closing() { return LiveGenerationJobs::get().closing(); }
size_t running_generation_jobs() { return LiveGenerationJobs::get().count(); }

void run_generation_job(GenerationJob job) {
    Status outcome;
    try {
        if (job.config.seed) seed_sampling_rng(*job.config.seed);
        outcome = generation_loop(job.config, job.prompt_ids, job.model, job.sender, job.backend,
                                  job.cancel);
    } catch (const std::bad_alloc&) {
        outcome = Error("generation failed: out of memory");
    } catch (const std::exception& e) {
        outcome = make_error("generation failed: {}", e.what());
    } catch (...) {
        outcome = Error("generation failed: unknown exception");
    }
    // Nothing of the model may be held once the consumer sees the end.
    job.model.reset();
    job.backend = AnyDecoderBackend();
    job.prompt_ids = {};
    if (!outcome.ok()) {
        try {
            (void)job.sender.send(std::move(outcome).error());
        } catch (...) {
            // No room even for the error item: the stream ends after what was sent.
        }
    }
    job.sender.reset();
}

Status spawn_generation_job(GenerationJob job) {
    LiveGenerationJobs& live = LiveGenerationJobs::get();
    const uint64_t key = live.add(job.sender.send_breaker());
    try {
        std::thread worker(
            [&live, key](GenerationJob j) noexcept {
                run_generation_job(std::move(j));
                live.remove(key);
            },
            std::move(job));
        worker.detach();
    } catch (const std::system_error& e) {
        live.remove(key);
        return make_error("OS can't spawn worker thread: {}", e.what());
    }
    return ok_status();
}

}  // namespace vemrix
