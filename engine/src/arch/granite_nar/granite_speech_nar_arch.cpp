// The granite_nar operation table, registered as "granite_speech_nar": load,
// sessions and the single run. No batch run, stream operations, run
// extensions or run validation; ASR role only.
#include "arch/granite_nar/granite_nar.h"

namespace transcribe::granite_speech_nar {

const ArchOps arch = {
    .name = "granite_speech_nar",
    .load = granite_nar::load,
    .init_context = granite_nar::init_context,
    .run = granite_nar::run,
};

}  // namespace transcribe::granite_speech_nar
