// Model files are outside input: a layer or block count, or a size the loader
// derives from the settings, that no real file can have is refused as a
// damaged file before anything is sized from it.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "gguf.h"
#include "modelwriter.h"
#include "transcribe.h"

namespace {

using engine_test::LogCapture;
using engine_test::TempDir;

// The tiny files of every family whose loader reads layer or block counts.
const char * const k_profiles[] = {
    "canary", "canary_qwen", "cohere", "funasr_nano", "gigaam", "gigaam_ctc",
    "granite5_ctc", "granite_nar", "granite_speech", "medasr", "moonshine", "moonshine_streaming",
    "moss", "parakeet", "parakeet_rnnt", "parakeet_ctc", "qwen3_asr", "sensevoice",
    "sortformer", "voxtral", "voxtral_realtime", "whisper",
};

bool is_count_key(const std::string & key) {
    for (const char * tail : {"n_layers", "n_blocks", "tp_blocks", "num_encoder_layers"}) {
        if (key.ends_with(tail)) return true;
    }
    return false;
}

struct IntKey {
    std::string key;
    gguf_type type;
};

// The scalar integer keys of a written file that `pick` accepts.
std::vector<IntKey> int_keys(const std::string & path, const std::function<bool(const std::string &)> & pick) {
    std::vector<IntKey> out;
    gguf_init_params ip = {true, nullptr};
    gguf_context * g = gguf_init_from_file(path.c_str(), ip);
    if (!g) return out;
    for (int64_t i = 0; i < gguf_get_n_kv(g); ++i) {
        const gguf_type t = gguf_get_kv_type(g, i);
        const std::string key = gguf_get_key(g, i);
        if ((t == GGUF_TYPE_UINT32 || t == GGUF_TYPE_INT32) && pick(key)) out.push_back({key, t});
    }
    gguf_free(g);
    return out;
}

// Writes `profile` with `key` (of its own type) set to `value`.
bool write_with(const std::string & profile, const IntKey & k, uint32_t value, const std::string & path) {
    const modelwriter::Profile * p = modelwriter::find_profile(profile);
    if (!p || !p->build) return false;
    modelwriter::GgufBuilder b;
    p->build(b, {});
    if (k.type == GGUF_TYPE_UINT32) {
        b.u32(k.key, value);
    } else {
        b.i32(k.key, static_cast<int32_t>(value));
    }
    return b.write(path);
}

bool any_line_has(const std::vector<std::string> & lines, const std::string & a, const std::string & b) {
    for (const auto & l : lines) {
        if (l.find(a) != std::string::npos && l.find(b) != std::string::npos) return true;
    }
    return false;
}

// Loads `path`: the status, and the model freed when one came back.
transcribe_status load(const std::string & path) {
    transcribe_model * m = nullptr;
    const transcribe_status st = transcribe_model_load_file(path.c_str(), nullptr, &m);
    transcribe_model_free(m);
    return st;
}

TEST(DamagedModelCounts, HugeLayerCountsAreRefusedBeforeAnythingIsSized) {
    TempDir dir;
    for (const char * profile : k_profiles) {
        SCOPED_TRACE(profile);
        const std::string plain = dir.file(std::string(profile) + ".gguf");
        ASSERT_TRUE(modelwriter::write_profile(profile, plain));
        ASSERT_EQ(load(plain), TRANSCRIBE_STATUS_OK) << "the unchanged tiny file loads";
        const std::vector<IntKey> keys = int_keys(plain, is_count_key);
        ASSERT_FALSE(keys.empty()) << "the file has layer or block counts";
        for (const IntKey & k : keys) {
            for (const uint32_t value : {uint32_t(1) << 26, uint32_t(INT32_MAX)}) {
                SCOPED_TRACE(k.key + " = " + std::to_string(value));
                const std::string path = dir.file("count.gguf");
                ASSERT_TRUE(write_with(profile, k, value, path));
                LogCapture log;
                EXPECT_EQ(load(path), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
                EXPECT_TRUE(any_line_has(log.errors(), k.key + " = " + std::to_string(value), "damaged"));
            }
        }
    }
}

// Sizes the loaders compute from two or three settings, with one setting at
// the top of the 32-bit range or past it (stored as unsigned): refused with a
// message that shows the value computed without overflow (or an earlier
// check's refusal), never computed in 32 bits.
struct OverflowCase {
    const char * profile;
    std::string key;
    uint32_t value;
    const char * message;
};
const std::string G5 = "stt.granite5_ctc.encoder.", GN = "stt.granite_nar.encoder.", QD = "stt.qwen3_asr.decoder.",
                  CQ = "stt.canary_qwen.decoder.";
const OverflowCase k_overflow_cases[] = {
    {"granite5_ctc", G5 + "conv_expansion", 0x7fffffff, "conv_expansion = 34359738352 is out of range"},
    {"granite5_ctc", G5 + "conv_expansion", 0x80000000, "conv_expansion = -34359738368 is out of range"},
    {"granite5_ctc", G5 + "hidden", 0x7fffffff, "conv_expansion = 4294967294 is out of range"},
    {"granite5_ctc", G5 + "hidden", 0x80000000, "conv_expansion = -4294967296 is out of range"},
    {"granite_nar", GN + "conv_expansion", 0x7fffffff, "conv_expansion = 34359738352 is out of range"},
    {"granite_nar", GN + "conv_expansion", 0x80000000, "conv_expansion = -34359738368 is out of range"},
    {"granite_nar", GN + "hidden", 0x7fffffff, "conv_expansion = 4294967294 is out of range"},
    {"granite_nar", GN + "hidden", 0x80000000, "must be positive (-2147483648"},
    {"granite_nar", "stt.frontend.num_mels", 0x7fffffff, "2 x num_mels (4294967294)"},
    {"granite_nar", "stt.frontend.num_mels", 0x80000000, "2 x num_mels (-4294967296)"},
    {"qwen3_asr", QD + "rope_mrope_section_t", 0x7fffffff, "t+h+w = 2147483657 is out of range"},
    {"qwen3_asr", QD + "rope_mrope_section_t", 0x80000000, "t+h+w = -2147483638 is out of range"},
    {"qwen3_asr", QD + "rope_mrope_section_h", 0x7fffffff, "t+h+w = 2147483658 is out of range"},
    {"qwen3_asr", QD + "rope_mrope_section_h", 0x80000000, "t+h+w = -2147483637 is out of range"},
    {"qwen3_asr", QD + "rope_mrope_section_w", 0x7fffffff, "t+h+w = 2147483658 is out of range"},
    {"qwen3_asr", QD + "rope_mrope_section_w", 0x80000000, "t+h+w = -2147483637 is out of range"},
    {"canary_qwen", CQ + "n_heads", 0x7fffffff, "must be divisible by dec.n_kv_heads"},
    {"canary_qwen", CQ + "n_heads", 0x80000000, "head_dim = -68719476736 is out of range"},
    {"canary_qwen", CQ + "head_dim", 0x7fffffff, "head_dim = 8589934588 is out of range"},
    {"canary_qwen", CQ + "head_dim", 0x80000000, "head_dim = -8589934592 is out of range"},
};

TEST(DamagedModelCounts, SettingsWhoseProductsOverflowAreRefused) {
    TempDir dir;
    for (const OverflowCase & c : k_overflow_cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + std::to_string(c.value));
        const std::string plain = dir.file(std::string(c.profile) + ".gguf");
        ASSERT_TRUE(modelwriter::write_profile(c.profile, plain));
        const std::vector<IntKey> keys = int_keys(plain, [&](const std::string & k) { return k == c.key; });
        ASSERT_EQ(keys.size(), 1u);
        const std::string path = dir.file("size.gguf");
        ASSERT_TRUE(write_with(c.profile, keys[0], c.value, path));
        LogCapture log;
        EXPECT_EQ(load(path), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
        EXPECT_TRUE(any_line_has(log.errors(), c.message, ""));
    }
}

}  // namespace
