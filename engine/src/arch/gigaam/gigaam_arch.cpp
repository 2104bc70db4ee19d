// The gigaam operation table: load, sessions, single and batch runs. No
// stream operations, no run extensions, no run validation.
#include "arch/gigaam/gigaam.h"

namespace transcribe::gigaam {

const ArchOps arch = {
    .name = "gigaam",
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

}  // namespace transcribe::gigaam
