// The cohere operation table: load, sessions, single and batch runs. No
// stream operations, no run extensions, no run validation.
#include "arch/cohere/cohere.h"

namespace transcribe::cohere_asr {

const ArchOps arch = {
    .name = "cohere_asr",
    .load = cohere::load,
    .init_context = cohere::init_context,
    .run = cohere::run,
    .run_batch = cohere::run_batch,
};

}  // namespace transcribe::cohere_asr
