// The legacy single-file whisper model format (.bin).
//
// Layout (little-endian, no padding): magic 0x67676D6C; eleven int32 header
// values (n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer,
// n_text_ctx, n_text_state, n_text_head, n_text_layer, n_mels, ftype); the mel
// filterbank (int32 n_mel, int32 n_fft, n_mel x n_fft float32); the
// vocabulary (int32 count, then count x (uint32 length, bytes)); then tensor
// records until the end of the file (int32 n_dims, int32 name_len, int32
// ttype, n_dims x int32 ne, name bytes, payload of a size computed from type
// and shape).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"
#include "transcribe.h"

namespace transcribe::bin_loader {

struct WhisperBinHParams {
    int32_t n_vocab = 0;
    int32_t n_audio_ctx = 0;
    int32_t n_audio_state = 0;
    int32_t n_audio_head = 0;
    int32_t n_audio_layer = 0;
    int32_t n_text_ctx = 0;
    int32_t n_text_state = 0;
    int32_t n_text_head = 0;
    int32_t n_text_layer = 0;
    int32_t n_mels = 0;
    int32_t ftype = 0;
};

struct BinTensorEntry {
    std::string name;
    int32_t ttype = 0;
    int32_t n_dims = 0;
    int64_t ne[4] = {1, 1, 1, 1};
    uint64_t offset = 0; // payload position from the start of the file
    uint64_t nbytes = 0;
};

struct WhisperBinModel {
    std::string path;
    WhisperBinHParams hparams;
    bool multilingual = false;
    int32_t num_languages = 0;
    int32_t n_mel = 0;
    int32_t n_fft = 0;
    std::vector<float> mel_filters; // n_mel rows of n_fft
    std::vector<std::string> vocab; // index = token id
    std::vector<BinTensorEntry> tensors;
};

struct BinStreamSlot {
    ggml_tensor * dst = nullptr;
    uint64_t offset = 0;
    uint64_t nbytes = 0;
};

// Reads and validates the whole file except the tensor payloads, whose
// positions it records. The output is reset first; after a failure it holds
// what was read before it. Messages are logged as TRANSCRIBE_LOG_ERROR as
// "whisper-bin".
transcribe_status parse_whisper_bin(const char * path, WhisperBinModel & out);

// Reads each slot's bytes from the file and uploads them into its tensor.
transcribe_status stream_tensor_data_from_bin(const char * path, const std::vector<BinStreamSlot> & slots,
                                              const char * name);

}  // namespace transcribe::bin_loader
