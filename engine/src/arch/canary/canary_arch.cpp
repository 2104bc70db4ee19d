// The canary operation table: load, sessions, single and batch runs, and the
// run validation of a transcript prefix. No stream operations and no run
// extensions.
#include "arch/canary/canary.h"

namespace transcribe::canary {

const ArchOps arch = {
    .name = "canary",
    .load = load,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
    .run_validate = run_validate,
};

}  // namespace transcribe::canary
