// The moonshine_streaming operation table: load, sessions, one-shot and batch
// runs, and live streams with the "MSST" stream extension.
#include "arch/moonshine_streaming/moonshine_streaming.h"

namespace transcribe::moonshine_streaming {

const ArchOps arch = {
    "moonshine_streaming",
    load,
    init_context,
    run,
    run_batch,
    stream_validate,
    stream_begin,
    stream_feed,
    stream_finalize,
    stream_reset,
    accepts_ext_kind,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace transcribe::moonshine_streaming
