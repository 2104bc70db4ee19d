// The legacy whisper .bin reader: every header rule and truncation gives the
// documented status and message; payloads are never trusted to fit.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "engine_test_support.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "loader/bin_loader.h"
#include "modelwriter.h"

namespace {

using engine_test::LogCapture;
using engine_test::TempDir;
using modelwriter::WhisperBinSpec;
using transcribe::bin_loader::WhisperBinModel;

// The baseline both table tests start from: a 3x2 tensor of type 0 (4 bytes a value, so 24 bytes)
// and an 8-value tensor of type 1 (2 bytes a value, so 16). The sizes, names and order matter,
// because other tests compute cut points, offsets and messages from them.
WhisperBinSpec valid() {
    WhisperBinSpec s;
    s.tensors.push_back({"encoder.conv1.weight", 0, {3, 2}, {}, -1});
    s.tensors.push_back({"decoder.ln.bias", 1, {8}, {}, -1});
    return s;
}

struct Case {
    const char * label;
    std::function<void(WhisperBinSpec &)> edit;
    // Zero leaves the file whole. A negative value is not a cut but the size to keep: -20 keeps
    // the first 20 bytes, which are the 4-byte magic and 16 of the 44 hparams bytes.
    int truncate_by; // bytes cut from the end of the written file
    transcribe_status status;
    // Text looked for in the captured log; a fragment is enough, as the row ending in "(offset="
    // shows. Null means only the status is checked.
    const char * message;
};

// Each row edits a fresh valid spec, so one rule is broken at a time. "96 mels" changes the
// filter's count as well, otherwise the row would also break the rule that the two counts agree.
// The huge claim is 65536^3 values of 2 bytes, or 2^49 bytes, backed by 16; the reader has to
// refuse it by comparing sizes, not by trying to hold it.
TEST(WhisperBin, RefusalsAndMessages) {
    const std::vector<Case> cases = {
        {"bad magic", [](WhisperBinSpec & s) { s.magic = 0x46554747; }, 0, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "whisper-bin: bad magic 0x46554747 (expected 0x67676d6c for legacy whisper.cpp .bin)"},
        {"unknown vocabulary size", [](WhisperBinSpec & s) { s.n_vocab = 51863; }, 0,
         TRANSCRIBE_STATUS_UNSUPPORTED_ARCHITECTURE,
         "whisper-bin: hparams do not match a known Whisper geometry (n_audio_layer=1 n_text_layer=1 n_mels=80 "
         "n_vocab=51863) — refusing to load as Whisper"},
        {"state not a multiple of heads", [](WhisperBinSpec & s) { s.n_audio_state = 9; }, 0,
         TRANSCRIBE_STATUS_UNSUPPORTED_ARCHITECTURE, nullptr},
        {"zero heads", [](WhisperBinSpec & s) { s.n_text_head = 0; }, 0, TRANSCRIBE_STATUS_UNSUPPORTED_ARCHITECTURE,
         nullptr},
        {"65 layers", [](WhisperBinSpec & s) { s.n_text_layer = 65; }, 0, TRANSCRIBE_STATUS_UNSUPPORTED_ARCHITECTURE,
         nullptr},
        {"audio context 4097", [](WhisperBinSpec & s) { s.n_audio_ctx = 4097; }, 0,
         TRANSCRIBE_STATUS_UNSUPPORTED_ARCHITECTURE, nullptr},
        {"96 mels", [](WhisperBinSpec & s) { s.n_mels = 96; s.filter_n_mel = 96; }, 0,
         TRANSCRIBE_STATUS_UNSUPPORTED_ARCHITECTURE, nullptr},
        {"ftype -1", [](WhisperBinSpec & s) { s.ftype = -1; }, 0, TRANSCRIBE_STATUS_UNSUPPORTED_ARCHITECTURE, nullptr},
        {"ftype 31", [](WhisperBinSpec & s) { s.ftype = 31; }, 0, TRANSCRIBE_STATUS_UNSUPPORTED_ARCHITECTURE, nullptr},
        {"filter mels disagree", [](WhisperBinSpec & s) { s.filter_n_mel = 128; }, 0,
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "whisper-bin: mel filter n_mel=128 disagrees with hparams n_mels=80"},
        {"filter bins not 201", [](WhisperBinSpec & s) { s.filter_n_fft = 200; }, 0,
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "whisper-bin: mel filter n_fft=200 is not 201 (whisper canonical n_fft=400 → n_fft/2+1=201); refusing to load"},
        {"filter bins zero", [](WhisperBinSpec & s) { s.filter_n_fft = 0; }, 0, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "whisper-bin: invalid mel filter dims n_mel=80 n_fft=0"},
        {"vocabulary count zero", [](WhisperBinSpec & s) { s.vocab_count = 0; }, 0, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "whisper-bin: implausible vocab count 0 (hparams n_vocab=51864)"},
        {"vocabulary count too large", [](WhisperBinSpec & s) { s.vocab_count = 51864 + 65; }, 0,
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "whisper-bin: implausible vocab count 51929 (hparams n_vocab=51864)"},
        {"absurd token length", [](WhisperBinSpec & s) { s.vocab = {"a", std::string(1025, 'x')}; }, 0,
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "whisper-bin: vocab token 1 claims absurd length 1025"},
        {"no tensors", [](WhisperBinSpec & s) { s.tensors.clear(); }, 0, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "whisper-bin: file declares no tensors"},
        {"five dimensions", [](WhisperBinSpec & s) { s.tensors[0].ne = {1, 1, 1, 1, 1}; }, 0,
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "whisper-bin: tensor n_dims=5 out of range"},
        {"empty name", [](WhisperBinSpec & s) { s.tensors[0].name = ""; }, 0, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "whisper-bin: tensor name_len=0 out of range"},
        {"unknown type", [](WhisperBinSpec & s) { s.tensors[0].ttype = 4; }, 0, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "whisper-bin: unknown ttype 4"},
        {"non-positive dimension", [](WhisperBinSpec & s) { s.tensors[0].ne = {3, 0}; }, 0,
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "whisper-bin: tensor dim ne[1]=0 non-positive"},
        {"Q4_0 row of 33", [](WhisperBinSpec & s) { s.tensors[0] = {"q", 2, {33}, {}, 0}; }, 0,
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "whisper-bin: tensor \"q\" has 0 nbytes (type=q4_0, ne=[33,1,1,1] not a multiple of block size)"},
        {"last payload one byte short", [](WhisperBinSpec &) {}, 1, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "whisper-bin: tensor \"decoder.ln.bias\" payload runs past end of file (offset="},
        {"huge tensor claim", [](WhisperBinSpec & s) { s.tensors[1].ne = {65536, 65536, 65536}; s.tensors[1].payload_bytes = 16; },
         0, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "payload runs past end of file"},
        {"header cut inside the hparams", [](WhisperBinSpec &) {}, -20, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "whisper-bin: short read on hparams"},
    };
    TempDir dir;
    for (const auto & c : cases) {
        SCOPED_TRACE(c.label);
        WhisperBinSpec s = valid();
        c.edit(s);
        const std::string path = dir.file("m.bin");
        // Fatal on purpose: the path is reused, so after a failed write the parser could read the
        // previous row's file and report a misleading result.
        ASSERT_TRUE(modelwriter::write_whisper_bin(s, path));
        if (c.truncate_by > 0) {
            std::filesystem::resize_file(path, std::filesystem::file_size(path) - static_cast<size_t>(c.truncate_by));
        } else if (c.truncate_by < 0) {
            std::filesystem::resize_file(path, static_cast<size_t>(-c.truncate_by));
        }
        // Opened per row and after the write, so a message logged for an earlier row cannot
        // satisfy this one.
        LogCapture log;
        WhisperBinModel m;
        EXPECT_EQ(transcribe::bin_loader::parse_whisper_bin(path.c_str(), m), c.status);
        if (c.message) {
            EXPECT_TRUE(log.contains(c.message)) << log.all();
        }
    }
}

// Cuts a valid file inside successive parts of the layout and expects the message of the part that
// was being read. The cut points rest on the default header and vocabulary of valid(): changing
// either shifts those after the filterbank.
TEST(WhisperBin, ShortReadsAtEveryStage) {
    TempDir dir;
    const std::string path = dir.file("m.bin");
    ASSERT_TRUE(modelwriter::write_whisper_bin(valid(), path));
    const auto full = std::filesystem::file_size(path);
    // Cut points inside each stage of the layout and the message each gives.
    const size_t filters_end = 4 + 44 + 8 + 80 * 201 * 4;
    // Sizes add up the layout: 4 magic, 44 hparams, 8 filter dims and 64320 filter bytes end at
    // 64376. Then come 4 for the vocab count, 10 for the tokens with their lengths, 12 for a
    // tensor header and 8 for two dims. The last row keeps 3 of the 20 name bytes: 64376 + 4 + 10
    // + 12 + 8 + 3 = 64413.
    const struct {
        size_t size;
        const char * message;
    } cases[] = {
        {2, "short read on magic"},
        {4 + 44 + 4, "short read on mel filter dims"},
        {4 + 44 + 8 + 10, "short read on mel filterbank (16080 floats)"},
        {filters_end + 2, "short read on vocab count"},
        {filters_end + 4 + 2, "short read on vocab token 0 length"},
        {filters_end + 4 + 4, "short read on vocab token 0 body"},
        {filters_end + 4 + 10 + 3, "truncated tensor header (after 0 tensors)"},
        {filters_end + 4 + 10 + 12 + 2, "truncated tensor dims"},
        {filters_end + 4 + 10 + 12 + 8 + 3, "truncated tensor name"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.message);
        // The file has to be written anew because the previous round shortened it. The sizes grow
        // down the table, and resize_file would fill the gap with zeros instead of bringing the
        // real bytes back.
        ASSERT_TRUE(modelwriter::write_whisper_bin(valid(), path));
        // A size at or past the full length would cut nothing, and the case would no longer test a
        // short read.
        ASSERT_LT(c.size, full);
        std::filesystem::resize_file(path, c.size);
        LogCapture log;
        WhisperBinModel m;
        EXPECT_EQ(transcribe::bin_loader::parse_whisper_bin(path.c_str(), m), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
        EXPECT_TRUE(log.contains(std::string("whisper-bin: ") + c.message)) << log.all();
    }
    WhisperBinModel m;
    // A missing file and a null path are told apart by status, and neither counts as a load error.
    EXPECT_EQ(transcribe::bin_loader::parse_whisper_bin(dir.file("absent").c_str(), m), TRANSCRIBE_STATUS_FILE_NOT_FOUND);
    EXPECT_EQ(transcribe::bin_loader::parse_whisper_bin(nullptr, m), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
}

TEST(WhisperBin, ValidFileRecordsEverything) {
    TempDir dir;
    // The vocabulary size decides both expectations: 51864 is not multilingual yet still reports
    // 99 languages, and 51866 reports 100. Ftype 1001 must load although 31 is refused above, so
    // the ftype check cannot be a plain upper limit.
    const struct {
        int32_t n_vocab;
        int32_t ftype;
        bool multilingual;
        int32_t languages;
    } cases[] = {{51864, 0, false, 99}, {51865, 1, true, 99}, {51866, 1001, true, 100}};
    for (const auto & c : cases) {
        WhisperBinSpec s = valid();
        s.n_vocab = c.n_vocab;
        s.ftype = c.ftype;
        // Three tokens are accepted against an n_vocab above 51000, so the stored count may fall
        // far below it. The empty token must keep its place, or "ccc" would move to another index.
        s.vocab = {"a", "", "ccc"};
        s.filters.assign(80 * 201, 0.0f);
        // A single non-zero value at a known index shows up a filterbank read from the wrong
        // position.
        s.filters[5] = 0.75f;
        const std::string path = dir.file("ok.bin");
        ASSERT_TRUE(modelwriter::write_whisper_bin(s, path));
        WhisperBinModel m;
        ASSERT_EQ(transcribe::bin_loader::parse_whisper_bin(path.c_str(), m), TRANSCRIBE_STATUS_OK);
        EXPECT_EQ(m.multilingual, c.multilingual);
        EXPECT_EQ(m.num_languages, c.languages);
        EXPECT_EQ(m.vocab, (std::vector<std::string>{"a", "", "ccc"}));
        EXPECT_EQ(m.mel_filters.size(), 80u * 201u);
        EXPECT_EQ(m.mel_filters[5], 0.75f);
        // Fatal because the lines below index both entries.
        ASSERT_EQ(m.tensors.size(), 2u);
        EXPECT_EQ(m.tensors[0].name, "encoder.conv1.weight");
        EXPECT_EQ(m.tensors[0].nbytes, 24u);
        EXPECT_EQ(m.tensors[0].ne[1], 2);
        // Dimensions the file does not give are recorded as 1, not 0.
        EXPECT_EQ(m.tensors[0].ne[2], 1);
        EXPECT_EQ(m.tensors[1].nbytes, 16u);
        // The second payload starts 55 bytes after the first: 24 of payload, then a 12-byte
        // header, 4 for its one dimension and 15 for the name "decoder.ln.bias". No padding is
        // expected between tensors.
        EXPECT_EQ(m.tensors[1].offset, m.tensors[0].offset + 24 + 12 + 4 + 15);
    }
}

// Takes the offset and size recorded by the parser, streams those bytes into a backend tensor and
// reads them back, then tries slots that must be refused.
TEST(WhisperBin, StreamsPayloadsIntoTensors) {
    TempDir dir;
    WhisperBinSpec s = valid();
    std::vector<uint8_t> payload(24);
    const float vals[6] = {1, 2, 3, 4, 5, 6};
    std::memcpy(payload.data(), vals, 24);
    s.tensors[0].payload = payload;
    const std::string path = dir.file("ok.bin");
    ASSERT_TRUE(modelwriter::write_whisper_bin(s, path));
    WhisperBinModel m;
    ASSERT_EQ(transcribe::bin_loader::parse_whisper_bin(path.c_str(), m), TRANSCRIBE_STATUS_OK);

    ggml_backend_t cpu = ggml_backend_cpu_init();
    // The final true is no_alloc: the context holds only tensor metadata, with room for four, and
    // the data comes from the backend buffer below.
    ggml_init_params ip = {ggml_tensor_overhead() * 4, nullptr, true};
    ggml_context * ctx = ggml_init(ip);
    ggml_tensor * t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 2);
    ggml_set_name(t, "w");
    // Five floats are 20 bytes against the 24 recorded in the file, which sets up the size
    // mismatch checked later.
    ggml_tensor * wrong = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 5);
    ggml_set_name(wrong, "wrong");
    // Must follow the creation of both tensors, since it allocates memory for those already in the
    // context.
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);

    using transcribe::bin_loader::BinStreamSlot;
    // An empty slot list is a success, not an error.
    EXPECT_EQ(transcribe::bin_loader::stream_tensor_data_from_bin(path.c_str(), {}, "w"), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(transcribe::bin_loader::stream_tensor_data_from_bin(
                  path.c_str(), {BinStreamSlot{t, m.tensors[0].offset, m.tensors[0].nbytes}}, "w"),
              TRANSCRIBE_STATUS_OK);
    float back[6];
    ggml_backend_tensor_get(t, back, 0, sizeof back);
    // The last of the six values is right only if the copy reached the end of the 24 bytes.
    EXPECT_EQ(back[5], 6.0f);

    LogCapture log;
    EXPECT_EQ(transcribe::bin_loader::stream_tensor_data_from_bin(
                  path.c_str(), {BinStreamSlot{wrong, m.tensors[0].offset, m.tensors[0].nbytes}}, "fam"),
              TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.contains("fam: tensor \"wrong\" byte-size mismatch (.bin says 24, ggml expects 20)")) << log.all();
    EXPECT_EQ(transcribe::bin_loader::stream_tensor_data_from_bin(path.c_str(), {BinStreamSlot{nullptr, 0, 0}}, "fam"),
              TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.contains("fam: stream slot has null dst tensor"));
    // The size matches the tensor here, so the refusal has to come from the offset: 1 GiB into a
    // file of roughly 64 KB.
    EXPECT_EQ(transcribe::bin_loader::stream_tensor_data_from_bin(path.c_str(), {BinStreamSlot{t, 1u << 30, 24}}, "fam"),
              TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);

    // The buffer is freed separately because the context does not own the tensor data, and it goes
    // before the backend it was allocated from.
    ggml_backend_buffer_free(buf);
    ggml_free(ctx);
    ggml_backend_free(cpu);
}

}  // namespace
