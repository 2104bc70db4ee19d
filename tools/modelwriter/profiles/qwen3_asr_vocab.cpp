/*
 * Builds a small byte-level BPE vocabulary and writes it as tokenizer keys. A piece's id is its
 * position in the list, so the order of appending is what makes the header's id constants true.
 * The piece list, the merge list and the written keys all come from the same build() call path,
 * which keeps them consistent with each other.
 */
#include "profiles/qwen3_asr_vocab.h"

namespace modelwriter::qwen_vocab {

namespace {

// Encodes code points up to U+FFFF. For example 0x120 becomes the bytes 0xC4 0xA0.
std::string utf8(uint32_t cp) {
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
}

bool printable(unsigned c) { return (c >= 33 && c <= 126) || (c >= 161 && c <= 172) || (c >= 174 && c <= 255); }

}  // namespace

// Unprintable bytes are numbered from 256 in byte order, above every byte value, so no two bytes
// share a piece. Space has 32 such bytes below it and becomes code point 288.
std::string byte_piece(unsigned char c) {
    if (printable(c)) return utf8(c);
    uint32_t k = 0;
    for (unsigned b = 0; b < c; ++b)
        if (!printable(b)) ++k;
    return utf8(256 + k);
}

namespace {

// The chains take ids 256 to 262 and 263 to 269, and the ten specials 270 to 279. Any change to
// these lists must be matched in the header's constants.
void build(uint32_t size, std::vector<std::string> & pieces, std::vector<std::string> & merges) {
    // Two merge chains: "l a" .. "languag e" and " E" .. " Englis h".
    byte_level_vocabulary(size, {{"l", "anguage"}, {byte_piece(' '), "English"}},
                          {"<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|audio_start|>", "<|audio_end|>",
                           "<|audio_pad|>", "<asr_text>", "system", "user", "assistant"},
                          pieces, merges);
}

}  // namespace

void byte_level_vocabulary(uint32_t size, const std::vector<MergeChain> & chains,
                           const std::vector<std::string> & specials, std::vector<std::string> & pieces,
                           std::vector<std::string> & merges) {
    // Appends without clearing, so ids are right only if `pieces` starts empty.
    for (unsigned c = 0; c < 256; ++c) pieces.push_back(byte_piece(static_cast<unsigned char>(c)));
    for (const MergeChain & chain : chains) {
        std::string cur = chain.first;
        for (char ch : chain.rest) {
            merges.push_back(cur + " " + std::string(1, ch));
            cur += ch;
            pieces.push_back(cur);
        }
    }
    pieces.insert(pieces.end(), specials.begin(), specials.end());
    // A `size` at or below the current count adds nothing and does not shorten the list.
    for (uint32_t i = static_cast<uint32_t>(pieces.size()); i < size; ++i) {
        pieces.push_back("<filler_" + std::to_string(i) + ">");
    }
}

std::vector<std::string> pieces(uint32_t size) {
    std::vector<std::string> p, m;
    build(size, p, m);
    return p;
}

// Fillers bring no merges, so the smallest size gives the merges of every size.
std::vector<std::string> merges() {
    std::vector<std::string> p, m;
    build(kTinySize, p, m);
    return m;
}

void write_tokenizer(GgufBuilder & b, uint32_t size, int32_t eos) {
    std::vector<std::string> p, m;
    build(size, p, m);
    write_byte_bpe_keys(
        b, {.pieces = p, .merges = m, .control_first = kEndOfText, .control_last = kAsrText, .bos = kEndOfText, .eos = eos});
}

void write_byte_bpe_keys(GgufBuilder & b, const ByteBpeKeys & k) {
    std::vector<int32_t> types(k.pieces.size(), 1);
    // The range is inclusive and unchecked: control_last must be below the number of pieces. The
    // default range 0 to -1 marks none.
    for (int32_t id = k.control_first; id <= k.control_last; ++id) types[static_cast<size_t>(id)] = 3;
    b.str("tokenizer.ggml.model", "gpt2")
        .str("tokenizer.ggml.pre", "qwen2")
        .strings("tokenizer.ggml.tokens", k.pieces)
        .i32s("tokenizer.ggml.token_type", types)
        .strings("tokenizer.ggml.merges", k.merges)
        .u32("tokenizer.ggml.bos_token_id", static_cast<uint32_t>(k.bos))
        .u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(k.eos));
}

}  // namespace modelwriter::qwen_vocab
