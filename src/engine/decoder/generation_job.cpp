#include "engine/decoder/generation_job.h"

#include <exception>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "engine/common/sampling.h"
#include "engine/decoder/generation_loop.h"

namespace vemrix {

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
    try {
        std::thread worker(
            [](GenerationJob j) noexcept { run_generation_job(std::move(j)); }, std::move(job));
        worker.detach();
    } catch (const std::system_error& e) {
        return make_error("OS can't spawn worker thread: {}", e.what());
    }
    return ok_status();
}

}  // namespace vemrix
