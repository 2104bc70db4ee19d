// The medasr operation table: load, sessions, single and batch runs. No
// stream operations, run extensions or run validation; ASR role only.
#include "arch/medasr/medasr.h"

namespace transcribe::medasr {

const ArchOps arch = {
    "medasr", load,    init_context, run,     run_batch, nullptr, nullptr, nullptr,
    nullptr,  nullptr, nullptr,      nullptr, nullptr,   nullptr, nullptr,
};

}  // namespace transcribe::medasr
