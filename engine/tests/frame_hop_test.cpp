// Each front-end frame reads win_length samples from (or around) its hop: a
// model file whose hop is longer than its window would leave the audio
// between frames unheard, so every family refuses it at load, naming both.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "arch_fixture.h"
#include "engine_test_support.h"
#include "gguf.h"
#include "model_files.h"
#include "modelwriter.h"
#include "transcribe.h"

namespace {

using engine_test::LogCapture;
using engine_test::ModelPtr;
using engine_test::TempDir;

// A stored setting of the profile's file, or -1 when it has none.
int64_t stored_u32(const std::string & path, const char * key) {
    gguf_init_params ip = {true, nullptr};
    gguf_context * g = gguf_init_from_file(path.c_str(), ip);
    if (!g) return -1;
    const int64_t id = gguf_find_key(g, key);
    const int64_t v = id >= 0 && gguf_get_kv_type(g, id) == GGUF_TYPE_UINT32 ? gguf_get_val_u32(g, id) : -1;
    gguf_free(g);
    return v;
}

TEST(FrameHop, EveryFamilyRefusesAHopLongerThanItsWindow) {
    // The profile and the family's name in its messages.
    struct Row {
        const char * profile;
        const char * family;
    } rows[] = {
        {"canary", "canary"},
        {"canary_qwen", "canary_qwen"},
        {"cohere", "cohere"},
        {"ecapa_tdnn", "ecapa_tdnn"},
        {"funasr_nano", "funasr_nano"},
        {"gigaam", "gigaam"},
        {"gigaam_ctc", "gigaam"},
        {"granite5_ctc", "granite5_ctc"},
        {"granite_nar", "granite_nar"},
        {"granite_speech", "granite"},
        {"medasr", "medasr"},
        {"moss", "moss"},
        {"parakeet", "parakeet"},
        {"parakeet_rnnt", "parakeet"},
        {"parakeet_ctc", "parakeet"},
        {"qwen3_asr", "qwen3_asr"},
        {"sensevoice", "sensevoice"},
        {"sortformer", "sortformer"},
        {"voxtral", "voxtral"},
        {"voxtral_realtime", "voxtral_realtime"},
        {"whisper", "whisper"},
        {"whisper-en", "whisper"},
    };
    TempDir dir;
    for (const Row & r : rows) {
        SCOPED_TRACE(r.profile);
        const std::string plain = dir.file(std::string(r.profile) + ".gguf");
        ASSERT_TRUE(modelwriter::write_profile(r.profile, plain));
        {
            transcribe_status st = TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
            ASSERT_TRUE(engine_test::load(plain, &st, TRANSCRIBE_BACKEND_CPU)) << "the plain file loads";
        }
        const int64_t win = stored_u32(plain, "stt.frontend.win_length");
        const int64_t hop = stored_u32(plain, "stt.frontend.hop_length");
        const int64_t samples = stored_u32(plain, "stt.frontend.n_samples");
        ASSERT_GT(win, 0);
        ASSERT_GT(hop, 0);
        // Twice the window: every other window's worth of samples is skipped.
        // A stored encoder window keeps its count of frames.
        const int64_t longer = 2 * win;
        const std::string path = engine_test::write_gguf(
            dir, std::string(r.profile) + "-hop.gguf", 1,
            [&](modelwriter::GgufBuilder & b) { modelwriter::find_profile(r.profile)->build(b, {}); },
            [&](modelwriter::GgufBuilder & b) {
                b.u32("stt.frontend.hop_length", static_cast<uint32_t>(longer));
                if (samples > 0) b.u32("stt.frontend.n_samples", static_cast<uint32_t>(samples / hop * longer));
            });
        ASSERT_FALSE(path.empty());
        LogCapture log;
        transcribe_status st = TRANSCRIBE_STATUS_OK;
        const ModelPtr m = engine_test::load(path, &st, TRANSCRIBE_BACKEND_CPU);
        EXPECT_FALSE(m) << "the file loaded";
        EXPECT_EQ(st, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
        const std::string line = std::string(r.family) + ": hop_length (" + std::to_string(longer) +
                                 ") is more than win_length (" + std::to_string(win) + ")";
        EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR, line)) << line << "\n" << log.all();
    }
}

}  // namespace
