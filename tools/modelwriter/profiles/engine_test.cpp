// The small frame-classifier family that the engine's own tests define: each
// frame of `engine_test.frame` samples is scored against every vocabulary
// piece by one linear layer, and the best piece of each frame is emitted
// (repeats and the blank piece 0 collapsed). With the default weights a frame
// holding 1.0 at sample k yields piece k, and a silent frame the blank.
#include "modelwriter.h"

namespace {

using modelwriter::GgufBuilder;
using modelwriter::ProfileOptions;

MODELWRITER_PROFILE("engine_test", "frame classifier of the engine tests (identity weights)",
                    [](GgufBuilder & b, const ProfileOptions & o) {
                        const uint32_t frame = o.real_size ? 400 : 16;
                        const std::vector<std::string> pieces = {"<blank>", " hello", " world", " again", "!",
                                                                 " one",    " two",   " three", " four",  " five",
                                                                 " six",    " seven", " eight", " nine",  " ten",
                                                                 " eleven"};
                        const uint32_t n_vocab = static_cast<uint32_t>(pieces.size());
                        std::vector<float> w(static_cast<size_t>(frame) * n_vocab, 0.0f);
                        for (uint32_t k = 0; k < n_vocab && k < frame; ++k) w[static_cast<size_t>(k) * frame + k] = 1.0f;
                        // A silent frame scores the blank piece highest.
                        std::vector<float> bias(n_vocab, 0.0f);
                        bias[0] = 0.5f;
                        b.str("general.architecture", "engine_test")
                            .str("stt.variant", "tiny")
                            .u32("engine_test.frame", frame)
                            .u32("engine_test.max_tokens", 64)
                            .strings("tokenizer.ggml.tokens", pieces)
                            .strings("general.languages", {"en", "de"})
                            .tensor("frame.weight", GGML_TYPE_F32, {frame, n_vocab}, w)
                            .tensor("frame.bias", GGML_TYPE_F32, {n_vocab}, bias);
                    });

}  // namespace
