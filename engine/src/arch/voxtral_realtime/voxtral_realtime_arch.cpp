// The voxtral_realtime operation table: one-utterance and batch runs, the
// live-stream slots and the stream extension test.
#include "arch/voxtral_realtime/voxtral_realtime.h"

namespace transcribe::voxtral_realtime {

const ArchOps arch = {
    "voxtral_realtime", load,           init_context,  run,          run_batch, stream_validate, stream_begin,
    stream_feed,        stream_finalize, stream_reset, accepts_ext_kind, nullptr,   nullptr,         nullptr,
    nullptr,
};

}  // namespace transcribe::voxtral_realtime
