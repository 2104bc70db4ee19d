// The ecapa_tdnn operation table: load and the language-identification table
// only; every other slot is empty, so transcription calls answer "not
// implemented".
#include "arch/ecapa_tdnn/ecapa_tdnn.h"

namespace transcribe::ecapa_tdnn {

namespace {
const LangidOps k_langid_ops = {langid_labels, langid_new_session, langid_run};
}

const ArchOps arch = {
    .name = "ecapa_tdnn",
    .load = load,
    .langid_ops = &k_langid_ops,
};

}  // namespace transcribe::ecapa_tdnn
