// The moonshine operation table: load, sessions, single and batch runs. No
// stream operations and no run extensions.
#include "arch/moonshine/moonshine.h"

namespace transcribe::moonshine {

const ArchOps arch = {
    .name = "moonshine",
    .load = load,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
    .stream_validate = nullptr,
    .stream_begin = nullptr,
    .stream_feed = nullptr,
    .stream_finalize = nullptr,
    .stream_reset = nullptr,
    .accepts_ext_kind = nullptr,
    .run_validate = nullptr,
    .diarize_ops = nullptr,
    .langid_ops = nullptr,
    .vad_ops = nullptr,
};

}  // namespace transcribe::moonshine
