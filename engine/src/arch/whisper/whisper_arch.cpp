// The whisper operation table: load, sessions, single and batch runs, the
// WHRN run extension and its validation. No stream operations.
#include "arch/whisper/whisper.h"

namespace transcribe::whisper {

const ArchOps arch = {
    "whisper",
    whisper_load,
    whisper_init_context,
    whisper_run,
    whisper_run_batch,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    whisper_accepts_ext_kind,
    whisper_run_validate,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace transcribe::whisper
