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
    .init_context = nullptr,
    .run = nullptr,
    .run_batch = nullptr,
    .stream_validate = nullptr,
    .stream_begin = nullptr,
    .stream_feed = nullptr,
    .stream_finalize = nullptr,
    .stream_reset = nullptr,
    .accepts_ext_kind = nullptr,
    .run_validate = nullptr,
    .diarize_ops = nullptr,
    .langid_ops = &k_langid_ops,
    .vad_ops = nullptr,
};

}  // namespace transcribe::ecapa_tdnn
