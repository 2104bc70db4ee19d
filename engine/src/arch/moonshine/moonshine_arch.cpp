// The moonshine operation table: load, sessions, single and batch runs. No
// stream operations and no run extensions.
#include "arch/moonshine/moonshine.h"

namespace transcribe::moonshine {

const ArchOps arch = {
    "moonshine", load,    init_context, run,     run_batch, nullptr, nullptr, nullptr,
    nullptr,     nullptr, nullptr,      nullptr, nullptr,   nullptr, nullptr,
};

}  // namespace transcribe::moonshine
