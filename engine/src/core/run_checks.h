// The checks every entry point that takes run parameters makes before an
// architecture sees them.
#pragma once

#include "core/model.h"
#include "transcribe.h"

namespace transcribe {

// Copies the caller's run parameters (null: defaults) into p and checks them
// against the session's model: struct size, the RUN extension, task,
// granularity, languages, vocabulary and prompting, then the architecture's
// run_validate. With refuse_active_stream, a session whose stream is active
// is refused with INVALID_ARGUMENT.
transcribe_status checked_run_params(transcribe_session * s, const transcribe_run_params * params,
                                     transcribe_run_params & p, bool refuse_active_stream);

}  // namespace transcribe
