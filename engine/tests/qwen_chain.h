// Decoder chains on the byte-level vocabulary of the small audio-language
// model files: the vocabulary's ids, a path through a text, and the table of
// how a decode of such a chain ends, shared by the families that use this
// vocabulary.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "audio_lm_fixture.h"
#include "profiles/qwen3_asr_decoder.h"
#include "profiles/qwen3_asr_vocab.h"

namespace audio_lm_test {

namespace qv = modelwriter::qwen_vocab;

inline constexpr int32_t NL = '\n';  // id of the newline piece that ends the prompt

// The tiny model description `Tiny` whose decoder follows `path`.
template <class Tiny>
Tiny chained_tiny(const std::vector<int32_t> & path) {
    Tiny t;
    t.decoder.chain = modelwriter::chain_path(path);
    return t;
}

// The model of a chain for a family whose tiny description is `Tiny`:
// `write` (the family's tiny-file writer) writes it in `dir`, then it loads.
template <class Tiny>
ChainModel chain_model(const TempDir & dir,
                       std::string (*write)(const TempDir &, const std::string &, const Tiny &, const FileEdits &)) {
    return [&dir, write](const std::string & name, const std::vector<int32_t> & path) {
        return load_model(write(dir, name, chained_tiny<Tiny>(path), {}));
    };
}

// `path`, the byte pieces of `text`, then `tail`.
inline std::vector<int32_t> with(std::vector<int32_t> path, const std::string & text, std::vector<int32_t> tail) {
    for (unsigned char c : text) path.push_back(modelwriter::qwen_vocab::byte_id(c));
    path.insert(path.end(), tail.begin(), tail.end());
    return path;
}

// The chains from the prompt's last piece `first`: the end token at once,
// a text and the end token, a repetition, and one that runs to the budget.
inline std::vector<DecodeEnd> qwen_decode_ends(int32_t first) {
    const int32_t end = modelwriter::qwen_vocab::kImEnd;
    return {
        {"end token first", {first, end}, TRANSCRIBE_STATUS_OK, ""},
        {"text then end", with({first}, "Hi now", {end}), TRANSCRIBE_STATUS_OK, "Hi now"},
        {"repetition", {first, 'a', 'b', 'a'}, TRANSCRIBE_STATUS_OUTPUT_REPETITION, "ab"},
        {"budget", endless_path(first), TRANSCRIBE_STATUS_OUTPUT_TRUNCATED, endless_text()},
    };
}

// The chains from `first` whose decodes stop short of the end token: one
// that runs to the budget, and a repetition.
inline std::vector<std::vector<int32_t>> qwen_stopping_paths(int32_t first) {
    return {endless_path(first), {first, 'a', 'b', 'a'}};
}

}  // namespace audio_lm_test
