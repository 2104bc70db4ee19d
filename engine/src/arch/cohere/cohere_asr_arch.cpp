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

}  // namespace transcribe::cohere_asr
