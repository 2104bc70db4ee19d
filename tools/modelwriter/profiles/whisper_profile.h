// Whisper model files for tests and benchmarks, in both forms (GGUF and the
// legacy .bin format) from the same weights. The vocabulary has the real
// size (51865 multilingual, 51864 English-only) so that every special id
// sits where real files put it; its ordinary pieces are synthetic: the 256
// single bytes, a few words built by merges from id 600 on, and filler
// pieces that no merge reaches.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "modelwriter.h"

namespace modelwriter {

struct WhisperSpec {
    bool multilingual = true;
    // 0: 51865 when multilingual, else 51864; 51866: the 100-language vocabulary.
    int32_t vocab = 0;
    uint32_t d = 64;  // model width; heads of d / heads values
    uint32_t heads = 4;
    uint32_t enc_layers = 2;
    uint32_t dec_layers = 2;
    uint32_t n_mels = 80;
    uint32_t n_audio_ctx = 1500;  // 3000 mel frames per window
    uint32_t n_text_ctx = 448;
    ggml_type matrix_type = GGML_TYPE_F16;  // F32 or F16 for files that also go to .bin
    // Decoder chain: chain[a] is the token that follows token a, whatever the
    // audio; empty: random decoder weights. At most d / 2 distinct tokens.
    std::map<int32_t, int32_t> chain;
    uint64_t seed = 7;
};

// Special ids of the real vocabularies.
struct WhisperTokenIds {
    int32_t vocab, eot, sot, translate, transcribe, solm, prev, nospeech, no_timestamps, ts_begin, first_language;
    int32_t n_languages;
    // The timestamp token of `seconds` (a multiple of 0.02).
    int32_t ts(double seconds) const { return ts_begin + static_cast<int32_t>(seconds / 0.02 + 0.5); }
};
WhisperTokenIds whisper_token_ids(bool multilingual);
WhisperTokenIds whisper_token_ids_for(int32_t vocab);

// The vocabulary as raw bytes, index = id.
std::vector<std::string> whisper_vocabulary(bool multilingual);
std::vector<std::string> whisper_vocabulary_for(int32_t vocab);
// Id of a piece of the vocabulary (raw bytes), -1 when absent.
int32_t whisper_piece_id(bool multilingual, const std::string & piece);

// The language codes of a multilingual vocabulary (99, or 100 for 51866), in token order.
std::vector<std::string> whisper_language_codes(int32_t vocab = 51865);

// The slaney mel filterbank of the front end (n_mels rows of 201 values).
std::vector<float> whisper_mel_filters(uint32_t n_mels);

// Every key and tensor of the GGUF form.
void build_whisper(GgufBuilder & b, const WhisperSpec & spec);

// The legacy .bin form of the weights `b` holds (built by build_whisper);
// `edit` may change the record before it is written (damaged files).
bool write_whisper_bin_from(const GgufBuilder & b, const WhisperSpec & spec, const std::string & path,
                            const std::function<void(WhisperBinSpec &)> & edit = {});

// Both forms of one spec; false when a write fails.
bool write_whisper_pair(const WhisperSpec & spec, const std::string & gguf_path, const std::string & bin_path);

// A story decoder: whatever the audio, it says
//   T(0.00) hello world T(1.00) T(1.02) the cat T(2.50) <end>
// (with timestamps off "hello world the cat" after the no-timestamps token).
// The multilingual story maps the start of transcript to the German language
// token, so language detection finds "de".
std::map<int32_t, int32_t> whisper_story_chain(bool multilingual);

// The multilingual story model with 48 text positions and `matrix_type`
// matrices, the convolution kernels (rows of 3, shorter than a Q8_0 block)
// kept F16: every next token leads clearly, where a random decoder's 51865
// logits part near-ties apart on any rounding.
void build_whisper_story(GgufBuilder & b, ggml_type matrix_type);

// The real dimensions of "tiny" (d 384, 6 heads, 4 + 4 layers) and "base"
// (d 512, 8 heads, 6 + 6 layers), F16 weights, with a decoder chain of
// `tokens` text tokens between two timestamps (0: random decoder).
WhisperSpec whisper_real_size(const std::string & geometry, int32_t tokens);

}  // namespace modelwriter
