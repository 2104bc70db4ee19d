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
};

}  // namespace transcribe::gigaam
