#include "engine/generation/generation_job.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "engine/sampling/sampling.h"
#include "engine/generation/generation_loop.h"

namespace vemrix {

namespace {

// The running jobs of the process. At exit, every job is asked to end at its
// next step and the exit waits a while for them, so that no job thread is
// still inside the library while its static objects are destroyed. Never
// destroyed itself: a job that outlives the wait may still count down.
class LiveGenerationJobs {
  public:
    static LiveGenerationJobs& get() {
        static LiveGenerationJobs* jobs = [] {
            auto* j = new LiveGenerationJobs();
            std::atexit([] { LiveGenerationJobs::get().drain(std::chrono::seconds(5)); });
            return j;
        }();
        return *jobs;
    }

    void add() {
        std::lock_guard lock(mu_);
        ++count_;
    }
    void remove() {
        std::lock_guard lock(mu_);
        if (--count_ == 0) idle_.notify_all();
    }
    bool closing() const { return closing_.load(std::memory_order_relaxed); }
    size_t count() {
        std::lock_guard lock(mu_);
        return count_;
    }

  private:
    void drain(std::chrono::seconds limit) {
        closing_.store(true, std::memory_order_relaxed);
        std::unique_lock lock(mu_);
        idle_.wait_for(lock, limit, [&] { return count_ == 0; });
    }

    std::mutex mu_;
    std::condition_variable idle_;
    size_t count_ = 0;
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
    live.add();
    try {
        std::thread worker(
            [&live](GenerationJob j) noexcept {
                run_generation_job(std::move(j));
                live.remove();
            },
            std::move(job));
        worker.detach();
    } catch (const std::system_error& e) {
        live.remove();
        return make_error("OS can't spawn worker thread: {}", e.what());
    }
    return ok_status();
}

}  // namespace vemrix
