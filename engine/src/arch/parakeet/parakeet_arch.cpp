// The operation table of the parakeet family.
#include "arch/parakeet/parakeet_batch.h"
#include "arch/parakeet/parakeet_model.h"
#include "arch/parakeet/parakeet_run.h"
#include "arch/parakeet/streaming.h"

namespace transcribe::parakeet {

extern const ArchOps arch;

const ArchOps arch = {
    "parakeet",
    &load,
    &init_context,
    &run,
    &run_batch,
    &stream_validate,
    &stream_begin,
    &stream_feed,
    &stream_finalize,
    &stream_reset,
    &accepts_ext_kind,
    nullptr,  // run_validate
    nullptr,  // diarize operations
    nullptr,  // language-id operations
    nullptr,  // voice-activity operations
};

}  // namespace transcribe::parakeet
