// Fixed tables of the legacy whisper file format: the language codes in
// language-token order, the non-speech tokens suppressed while decoding, and
// the special token ids, which follow from the vocabulary size alone.
#pragma once

#include <cstdint>
#include <vector>

namespace transcribe::whisper {

// 100 codes; code i belongs to the language token start-of-transcript + 1 + i.
extern const char * const k_whisper_lang_codes[100];

extern const std::vector<int32_t> k_whisper_multilingual_non_speech_tokens;  // 82 ids
extern const std::vector<int32_t> k_whisper_english_non_speech_tokens;       // 84 ids

// Special ids of a vocabulary of n tokens: multilingual from 51865 up,
// English-only below. Absent ids are -1.
struct SpecialIds {
    bool multilingual = false;
    int32_t eot = 0;
    int32_t sot = 0;  // also the decoder start
    int32_t translate = -1;
    int32_t transcribe = -1;
    int32_t solm = 0;  // start of language-model prompt
    int32_t prev = 0;  // start of previous text
    int32_t nospeech = 0;
    int32_t no_timestamps = 0;
    int32_t ts_begin = 0;
    int32_t first_language = -1;
    // The ids of the suppress list that follow the non-speech table: start of
    // transcript, translate, transcribe, start of language-model prompt, start
    // of previous text, no speech (English-only files name 50357 and 50358
    // for the two task tokens they lack).
    std::vector<int32_t> suppress_tail() const;
};

SpecialIds special_ids_for_vocab(int32_t n_vocab);

}  // namespace transcribe::whisper
