// Encode and decode arbitrary bytes with small vocabularies of every kind.
// The first input byte picks the pre-tokenizer; the rest is the text, and is
// also read as token ids for decoding. Malformed UTF-8 may only surface as
// std::invalid_argument; whatever encodes must decode back to its text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "gguf.h"
#include "text/prompting.h"
#include "text/tokenizer.h"
#include "text/unicode.h"
#include "transcribe.h"

namespace {

using transcribe::Tokenizer;

// Builds small vocabularies as in-memory GGUF contexts, loads a Tokenizer from each and keeps them
// for the whole process. Every non-empty input then runs through one byte-level tokenizer, the
// raw-byte one and the sentencepiece one, and a wrong round trip, status or id range traps. The
// first byte also supplies the sentencepiece arguments, and one ids buffer serves the three
// encodes in turn.
void set_strings(gguf_context * ctx, const char * key, const std::vector<std::string> & values) {
    std::vector<const char *> ptrs;
    for (const auto & v : values) ptrs.push_back(v.c_str());
    gguf_set_arr_str(ctx, key, ptrs.data(), ptrs.size());
}

// A null pre and empty merges or types leave their key out instead of writing an empty one. The
// vocabularies are fixed, so a failed load aborts at once. The context is freed before the
// Tokenizer is returned.
Tokenizer load(const char * model, const char * pre, const std::vector<std::string> & tokens,
               const std::vector<std::string> & merges, const std::vector<int32_t> & types) {
    gguf_context * ctx = gguf_init_empty();
    gguf_set_val_str(ctx, "tokenizer.ggml.model", model);
    if (pre) gguf_set_val_str(ctx, "tokenizer.ggml.pre", pre);
    set_strings(ctx, "tokenizer.ggml.tokens", tokens);
    if (!merges.empty()) set_strings(ctx, "tokenizer.ggml.merges", merges);
    if (!types.empty()) {
        gguf_set_arr_data(ctx, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types.data(), types.size());
    }
    gguf_set_val_i32(ctx, "tokenizer.ggml.unknown_token_id", 0);
    Tokenizer tok;
    if (tok.load(ctx) != TRANSCRIBE_STATUS_OK) std::abort();
    gguf_free(ctx);
    return tok;
}

struct Vocabularies {
    std::vector<Tokenizer> byte_level;  // one per pre-tokenizer name
    Tokenizer raw_bytes;
    Tokenizer sentencepiece;

    Vocabularies() {
        transcribe_log_set(transcribe_log_disabled, nullptr);
        // Every byte piece, and merges over common English pieces.
        std::vector<std::string> tokens;
        for (int b = 0; b < 256; ++b) tokens.push_back(transcribe::unicode::byte_to_unicode(static_cast<uint8_t>(b)));
        const std::string sp = transcribe::unicode::byte_to_unicode(' ');
        // Later pairs build on earlier results: "the" needs "th" first. The last pair is the
        // mapped form of bytes C3 and A9, so it joins the two bytes of one UTF-8 character.
        const std::vector<std::pair<std::string, std::string>> pairs = {
            {"t", "h"}, {"th", "e"}, {sp, "the"}, {"i", "n"}, {sp, "a"}, {"e", "r"}, {sp, sp}, {"1", "2"},
            {"\xC3\x83", "\xC2\xA9"},
        };
        std::vector<std::string> merges;
        for (const auto & [l, r] : pairs) {
            // A plain space can separate the two halves because a space inside a piece is already
            // in its mapped form, sp.
            merges.push_back(l + " " + r);
            tokens.push_back(l + r);
        }
        for (const char * pre : {"gpt2", "qwen2", "granite", "tekken", "unknown-name"}) {
            byte_level.push_back(load("gpt2", pre, tokens, merges, {}));
        }

        std::vector<std::string> raw = {"th", "he", "the", " t", "in", "\xC3\xA9"};
        // Starts at 1 because set_strings passes C strings, where byte 0 would become an empty
        // piece.
        for (int b = 1; b < 256; ++b) raw.emplace_back(1, static_cast<char>(b));
        raw_bytes = load("char", "gpt2", raw, {}, {});

        std::vector<std::string> pieces = {"<unk>", "<s>", "\xE2\x96\x81", "\xE2\x96\x81the", "th", "he", "<0x0A>"};
        std::vector<int32_t> types = {2, 3, 1, 1, 1, 1, 6};
        // pieces and types run in parallel, so both grow together: 7 entries above plus 94
        // characters give 101.
        for (char c = '!'; c <= '~'; ++c) {
            pieces.emplace_back(1, c);
            types.push_back(1);
        }
        sentencepiece = load("unigram", nullptr, pieces, {}, types);
    }
};

// Whether decoding and re-encoding the code points gives the same bytes (no
// overlong forms); only then does a byte-level encoding decode to the text.
bool canonical_utf8(const std::string & text) {
    // An overlong pair such as C1 81, if decoded to U+0041, would come back as the single byte 41
    // and compare unequal.
    std::string again;
    for (uint32_t cpt : transcribe::unicode::cpts_from_utf8(text)) again += transcribe::unicode::cpt_to_utf8(cpt);
    return again == text;
}

// Traps instead of throwing, so the handlers around the encode calls cannot swallow a failed
// check.
void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    static const Vocabularies vocab;
    // Without this, data[0] would be read out of bounds and size - 1 would wrap.
    if (size == 0) return 0;
    const uint8_t selector = data[0];
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    std::vector<int32_t> ids;

    // With five tokenizers, selector 7 picks index 2, "granite".
    const Tokenizer & bl = vocab.byte_level[selector % vocab.byte_level.size()];
    try {
        if (bl.encode(text, ids) == TRANSCRIBE_STATUS_OK && canonical_utf8(text)) {
            check(bl.decode(ids.data(), static_cast<int32_t>(ids.size())) == text);
        }
    } catch (const std::invalid_argument &) {
    }

    try {
        const transcribe_status st = vocab.raw_bytes.encode(text, ids);
        if (st == TRANSCRIBE_STATUS_OK) {
            // Needs no canonical_utf8 test: the pieces are the bytes themselves, so overlong forms
            // must come back unchanged too.
            check(vocab.raw_bytes.decode(ids.data(), static_cast<int32_t>(ids.size())) == text);
        }
    } catch (const std::invalid_argument &) {
    }

    // Selector 0x6A gives lo 10, hi 14 and collapse true; 0x0F gives lo 15 and hi 8, so lo may
    // exceed hi. Bit 0x40 feeds both hi and collapse.
    const int32_t lo = selector & 0x0F;
    const int32_t hi = (selector & 0x80) ? -1 : 8 + (selector >> 4);
    const bool collapse = (selector & 0x40) != 0;
    // Stands outside any try block: malformed text must give OK here, not an exception.
    check(vocab.sentencepiece.encode_sentencepiece_bpe(text, ids, lo, hi, collapse) == TRANSCRIBE_STATUS_OK);
    for (int32_t id : ids) check(id >= 0 && static_cast<size_t>(id) < vocab.sentencepiece.tokens.size());
    (void)vocab.sentencepiece.decode(ids.data(), static_cast<int32_t>(ids.size()));

    (void)transcribe::prompting::check_plain_text(bl, text, "prompt");

    // The bytes as token ids, in range or not.
    std::vector<int32_t> raw_ids((size - 1) / sizeof(int32_t));
    // Copied because data + 1 need not be aligned for int32_t. Up to three trailing bytes are
    // dropped: size 12 leaves 11 bytes, which make two ids.
    if (!raw_ids.empty()) std::memcpy(raw_ids.data(), data + 1, raw_ids.size() * sizeof(int32_t));
    const auto n = static_cast<int32_t>(raw_ids.size());
    (void)bl.decode(raw_ids.data(), n);
    (void)vocab.raw_bytes.decode(raw_ids.data(), n);
    (void)vocab.sentencepiece.decode(raw_ids.data(), n);
    for (int32_t id : raw_ids) (void)bl.is_strippable_special(id);
    return 0;
}
