// The sensevoice operation table: load, sessions, single and batch runs. No
// stream operations, no run extensions, no run validation; ASR role only.
#include "arch/sensevoice/sensevoice.h"

namespace transcribe::sensevoice {

const ArchOps arch = {
    "sensevoice", load,    init_context, run,     run_batch, nullptr, nullptr, nullptr,
    nullptr,      nullptr, nullptr,      nullptr, nullptr,   nullptr, nullptr,
};

}  // namespace transcribe::sensevoice
