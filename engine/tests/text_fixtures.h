// Small synthetic vocabularies for the text tests, written with ggml's GGUF
// writer into an in-memory context, and a capture of the engine log.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gguf.h"
#include "text/tokenizer.h"
#include "text/unicode.h"
#include "transcribe.h"

namespace text_test {

struct SyntheticVocab {
    std::optional<std::string> model = "gpt2";
    std::optional<std::string> pre;
    std::vector<std::string> tokens;
    std::vector<float> scores;
    std::vector<int32_t> types;
    std::vector<std::string> merges;
    std::optional<int32_t> unknown_id, bos_id, eos_id, blank_id;
};

using GgufPtr = std::unique_ptr<gguf_context, decltype(&gguf_free)>;

inline void set_strings(gguf_context * ctx, const char * key, const std::vector<std::string> & values) {
    std::vector<const char *> ptrs;
    for (const auto & v : values) ptrs.push_back(v.c_str());
    gguf_set_arr_str(ctx, key, ptrs.data(), ptrs.size());
}

inline GgufPtr make_gguf(const SyntheticVocab & v) {
    GgufPtr ctx(gguf_init_empty(), gguf_free);
    if (v.model) gguf_set_val_str(ctx.get(), "tokenizer.ggml.model", v.model->c_str());
    if (v.pre) gguf_set_val_str(ctx.get(), "tokenizer.ggml.pre", v.pre->c_str());
    if (!v.tokens.empty()) set_strings(ctx.get(), "tokenizer.ggml.tokens", v.tokens);
    if (!v.scores.empty()) {
        gguf_set_arr_data(ctx.get(), "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, v.scores.data(), v.scores.size());
    }
    if (!v.types.empty()) {
        gguf_set_arr_data(ctx.get(), "tokenizer.ggml.token_type", GGUF_TYPE_INT32, v.types.data(), v.types.size());
    }
    if (!v.merges.empty()) set_strings(ctx.get(), "tokenizer.ggml.merges", v.merges);
    if (v.unknown_id) gguf_set_val_i32(ctx.get(), "tokenizer.ggml.unknown_token_id", *v.unknown_id);
    if (v.bos_id) gguf_set_val_i32(ctx.get(), "tokenizer.ggml.bos_token_id", *v.bos_id);
    if (v.eos_id) gguf_set_val_i32(ctx.get(), "tokenizer.ggml.eos_token_id", *v.eos_id);
    if (v.blank_id) gguf_set_val_i32(ctx.get(), "tokenizer.ggml.blank_token_id", *v.blank_id);
    return ctx;
}

inline transcribe::Tokenizer make_tokenizer(const SyntheticVocab & v) {
    transcribe::Tokenizer tok;
    const GgufPtr ctx = make_gguf(v);
    const transcribe_status st = tok.load(ctx.get());
    EXPECT_EQ(st, TRANSCRIBE_STATUS_OK) << "synthetic vocabulary did not load";
    return tok;
}

// The byte-map text of a plain string.
inline std::string mapped(const std::string & plain) {
    std::string out;
    for (char b : plain) out += transcribe::unicode::byte_to_unicode(static_cast<uint8_t>(b));
    return out;
}

// A byte-level vocabulary: the 256 byte pieces (id = byte value), then the
// results of the merges in order. Merges are written in plain text with a
// space between the two parts and are mapped here.
inline SyntheticVocab byte_level_vocab(const std::vector<std::pair<std::string, std::string>> & merges,
                                  std::optional<std::string> pre = std::nullopt) {
    SyntheticVocab v;
    v.model = "gpt2";
    v.pre = std::move(pre);
    for (int b = 0; b < 256; ++b) v.tokens.push_back(transcribe::unicode::byte_to_unicode(static_cast<uint8_t>(b)));
    for (const auto & [l, r] : merges) {
        v.merges.push_back(mapped(l) + " " + mapped(r));
        v.tokens.push_back(mapped(l + r));
    }
    return v;
}

// Pieces of encoded ids, for readable expectations.
inline std::vector<std::string> pieces(const transcribe::Tokenizer & tok, const std::vector<int32_t> & ids) {
    std::vector<std::string> out;
    for (int32_t id : ids) out.push_back(tok.token(id));
    return out;
}

// Collects engine log lines while alive.
class LogCapture {
public:
    struct Line {
        transcribe_log_level level;
        std::string text;
    };

    LogCapture() { transcribe_log_set(&LogCapture::collect, this); }
    ~LogCapture() { transcribe_log_set(nullptr, nullptr); }
    LogCapture(const LogCapture &) = delete;
    LogCapture & operator=(const LogCapture &) = delete;

    const std::vector<Line> & lines() const { return lines_; }
    void clear() { lines_.clear(); }

private:
    static void collect(transcribe_log_level level, const char * message, void * self) {
        static_cast<LogCapture *>(self)->lines_.push_back({level, message});
    }
    std::vector<Line> lines_;
};

}  // namespace text_test
