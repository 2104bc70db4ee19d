// The medasr operation table: load, sessions, single and batch runs. No
// stream operations, run extensions or run validation; ASR role only.
#include "arch/medasr/medasr.h"

namespace transcribe::medasr {

const ArchOps arch = {
    .name = "medasr",
    .load = load,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
};

}  // namespace transcribe::medasr
