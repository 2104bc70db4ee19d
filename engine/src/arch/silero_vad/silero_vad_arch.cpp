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
    .vad_ops = &k_vad_ops,
};

}  // namespace transcribe::silero_vad
