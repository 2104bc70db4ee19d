// The whisper operation table: load, sessions, single and batch runs, the
// WHRN run extension and its validation. No stream operations.
#include "arch/whisper/whisper.h"

namespace transcribe::whisper {

const ArchOps arch = {
    .name = "whisper",
    .load = whisper_load,
    .init_context = whisper_init_context,
    .run = whisper_run,
    .run_batch = whisper_run_batch,
    .accepts_ext_kind = whisper_accepts_ext_kind,
    .run_validate = whisper_run_validate,
};

}  // namespace transcribe::whisper
