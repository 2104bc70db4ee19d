// The silero_vad operation table: load and the voice-activity table only;
// every other slot is empty, so transcription calls answer "not implemented".
#include "arch/silero_vad/silero_vad.h"

namespace transcribe::silero_vad {

namespace {
const VadOps k_vad_ops = {vad_frame_samples, vad_new_session, vad_reset, vad_score};
}

const ArchOps arch = {
    .name = "silero_vad",
    .load = load,
    .init_context = nullptr,
    .run = nullptr,
    .run_batch = nullptr,
    .stream_validate = nullptr,
    .stream_begin = nullptr,
    .stream_feed = nullptr,
    .stream_finalize = nullptr,
    .stream_reset = nullptr,
    .accepts_ext_kind = nullptr,
    .run_validate = nullptr,
    .diarize_ops = nullptr,
    .langid_ops = nullptr,
    .vad_ops = &k_vad_ops,
};

}  // namespace transcribe::silero_vad
