// The operation table of the parakeet family.
#include "arch/parakeet/parakeet_batch.h"
#include "arch/parakeet/parakeet_model.h"
#include "arch/parakeet/parakeet_run.h"
#include "arch/parakeet/streaming.h"

namespace transcribe::parakeet {

// Binds the family's loading, running, batch and streaming functions into one constant table. The
// extern declaration comes first because a const object at namespace scope otherwise has internal
// linkage.
extern const ArchOps arch;

const ArchOps arch = {
    .name = "parakeet",
    .load = &load,
    .init_context = &init_context,
    .run = &run,
    .run_batch = &run_batch,
    .stream_validate = &stream_validate,
    .stream_begin = &stream_begin,
    .stream_feed = &stream_feed,
    .stream_finalize = &stream_finalize,
    .stream_reset = &stream_reset,
    .accepts_ext_kind = &accepts_ext_kind,
};

}  // namespace transcribe::parakeet
