// The cohere operation table: load, sessions, single and batch runs. No
// stream operations, no run extensions, no run validation.
#include "arch/cohere/cohere.h"

namespace transcribe::cohere_asr {

const ArchOps arch = {
    "cohere_asr",  cohere::load, cohere::init_context, cohere::run, cohere::run_batch, nullptr, nullptr, nullptr,
    nullptr,       nullptr,      nullptr,              nullptr,     nullptr,           nullptr, nullptr,
};

}  // namespace transcribe::cohere_asr
