// The control-token check of a run's prompting texts.
#pragma once

#include "core/model.h"

namespace transcribe {

// When the model has a tokenizer, checks every vocabulary term, then the
// prompt, then the prefix of the (already prepared) run parameters for control
// tokens; the first refusal's status is returned. Without a tokenizer: OK.
transcribe_status check_prompting_texts(const transcribe_model & model, const transcribe_run_params & params);

}  // namespace transcribe
