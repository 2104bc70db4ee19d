// The sensevoice operation table: load, sessions, single and batch runs. No
// stream operations, no run extensions, no run validation; ASR role only.
#include "arch/sensevoice/sensevoice.h"

namespace transcribe::sensevoice {

const ArchOps arch = {
    .name = "sensevoice",
    .load = load,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
};

}  // namespace transcribe::sensevoice
