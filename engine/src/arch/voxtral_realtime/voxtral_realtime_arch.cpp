// The voxtral_realtime operation table: one-utterance and batch runs, the
// live-stream slots and the stream extension test.
#include "arch/voxtral_realtime/voxtral_realtime.h"

namespace transcribe::voxtral_realtime {

const ArchOps arch = {
    .name = "voxtral_realtime",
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

}  // namespace transcribe::voxtral_realtime
