/*
 * Builds the small vocabulary and its tokenizer keys. Both entry points go through build(), so the
 * pieces a test looks up carry the ids written to the file.
 */
#include "profiles/voxtral_vocab.h"

#include "profiles/qwen3_asr_vocab.h"

namespace modelwriter::voxtral_vocab {

namespace {

void build(uint32_t size, std::vector<std::string> & p, std::vector<std::string> & merges) {
    qwen_vocab::byte_level_vocabulary(
        size, {{"l", "ang"}},
        {"<s>", "</s>", "[INST]", "[/INST]", "[BEGIN_AUDIO]", "[TRANSCRIBE]", "[AUDIO]", "[STREAMING_PAD]"}, p, merges);
}

}  // namespace

std::vector<std::string> pieces(uint32_t size) {
    std::vector<std::string> p, m;
    build(size, p, m);
    return p;
}

void write_tokenizer(GgufBuilder & b, uint32_t size, const std::string & skip) {
    std::vector<std::string> p, m;
    build(size, p, m);
    for (size_t id = 0; id < p.size(); ++id) {
        // Renamed in place, not erased, so later ids stay put: leaving out "[AUDIO]" turns id 265
        // into "<filler_265>" and "[STREAMING_PAD]" remains 266.
        if (!skip.empty() && p[id] == skip) p[id] = "<filler_" + std::to_string(id) + ">";
    }
    qwen_vocab::write_byte_bpe_keys(
        b, {.pieces = p, .merges = m, .control_first = kBos, .control_last = kStreamingPad, .bos = kBos, .eos = kEos});
}

}  // namespace modelwriter::voxtral_vocab
