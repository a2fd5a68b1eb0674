// The job that runs one generation on a thread of its own and fills the
// token channel.
//
// The job owns everything it uses (configuration, prompt ids, shared handles
// to the model and the backend, its sending end), so it outlives neither
// model nor backend whoever else lets them go. The stream it fills holds the
// Prompt items, then the Generated items, then at most one error item; a
// failure of any kind (an error value, an invariant stop, an exception, a
// failed allocation) becomes that error item, never a silent end and never a
// terminated process. It releases the model and the backend before its
// sending end, so a consumer that has seen the end of the stream knows the
// job holds nothing any more.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/base/result.h"
#include "engine/generation/decoder_backend.h"
#include "engine/config/generation_config.h"
#include "engine/generation/token_channel.h"
#include "engine/model_interfaces/decoder_language_model.h"

namespace vemrix {

struct GenerationJob {
    GenerationConfig config;
    std::vector<uint32_t> prompt_ids;
    std::shared_ptr<const DecoderLanguageModel> model;
    AnyDecoderBackend backend;
    TokenSender sender;
    CancelFlag cancel;
};

// Runs the job on the calling thread to its end.
void run_generation_job(GenerationJob job);

// Jobs started by spawn_generation_job and not yet ended.
size_t running_generation_jobs();
// True once the process has begun to exit: running jobs end at their next
// prompt token or step (as if cancelled), every send of theirs fails (one
// waiting at a full channel wakes at once), and the exit waits up to 5 s for them.
bool generation_jobs_closing();

// Starts the job on a new detached thread. Fails (the job is released
// unrun) with "OS can't spawn worker thread: {}" when no thread can be made.
Status spawn_generation_job(GenerationJob job);

}  // namespace vemrix
