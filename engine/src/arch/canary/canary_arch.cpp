// The canary operation table: load, sessions, single and batch runs, and the
// run validation of a transcript prefix. No stream operations and no run
// extensions.
#include "arch/canary/canary.h"

namespace transcribe::canary {

const ArchOps arch = {
    "canary", load,    init_context, run,          run_batch, nullptr, nullptr, nullptr,
    nullptr,  nullptr, nullptr,      run_validate, nullptr,   nullptr, nullptr,
};

}  // namespace transcribe::canary
