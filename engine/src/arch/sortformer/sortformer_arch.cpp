// The operation table of the stand-alone speaker-activity model: it serves
// the diarization role only.
#include "arch/sortformer/diarize_run.h"
#include "arch/sortformer/sortformer_model.h"

namespace transcribe::sortformer {

extern const DiarizeOps k_diarize_ops;
const DiarizeOps k_diarize_ops = {
    &diarize_max_speakers,
    &diarize_new_session,
    &diarize_run_validate,
    &diarize_run,
};

extern const ArchOps arch;
const ArchOps arch = {
    .name = "sortformer",
    .load = &load,
    .accepts_ext_kind = &accepts_ext_kind,
    .diarize_ops = &k_diarize_ops,
};

}  // namespace transcribe::sortformer
