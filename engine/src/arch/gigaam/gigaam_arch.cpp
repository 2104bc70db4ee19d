// The gigaam operation table: load, sessions, single and batch runs. No
// stream operations, no run extensions, no run validation.
#include "arch/gigaam/gigaam.h"

namespace transcribe::gigaam {

const ArchOps arch = {
    "gigaam", load,    init_context, run,     run_batch, nullptr, nullptr, nullptr,
    nullptr,  nullptr, nullptr,      nullptr, nullptr,   nullptr, nullptr,
};

}  // namespace transcribe::gigaam
