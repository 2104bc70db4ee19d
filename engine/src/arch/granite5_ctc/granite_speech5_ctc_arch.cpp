// The granite5_ctc operation table, registered as "granite_speech5_ctc":
// load, sessions, single and batch runs. No stream operations, no run
// extensions, no run validation; ASR role only.
#include "arch/granite5_ctc/granite5_ctc.h"

namespace transcribe::granite_speech5_ctc {

const ArchOps arch = {
    .name = "granite_speech5_ctc",
    .load = granite5_ctc::load,
    .init_context = granite5_ctc::init_context,
    .run = granite5_ctc::run,
    .run_batch = granite5_ctc::run_batch,
};

}  // namespace transcribe::granite_speech5_ctc
