// The moonshine_streaming operation table: load, sessions, one-shot and batch
// runs, and live streams with the "MSST" stream extension.
#include "arch/moonshine_streaming/moonshine_streaming.h"

namespace transcribe::moonshine_streaming {

const ArchOps arch = {
    .name = "moonshine_streaming",
    .load = load,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
    .stream_validate = stream_validate,
    .stream_begin = stream_begin,
    .stream_feed = stream_feed,
    .stream_finalize = stream_finalize,
    .stream_reset = stream_reset,
    .accepts_ext_kind = accepts_ext_kind,
};

}  // namespace transcribe::moonshine_streaming
