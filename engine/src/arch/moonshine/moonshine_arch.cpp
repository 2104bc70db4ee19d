// The moonshine operation table: load, sessions, single and batch runs. No
// stream operations and no run extensions.
#include "arch/moonshine/moonshine.h"

namespace transcribe::moonshine {

const ArchOps arch = {
    .name = "moonshine",
    .load = load,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
};

}  // namespace transcribe::moonshine
