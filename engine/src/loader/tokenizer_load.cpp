// Reading the vocabulary from a model file's "tokenizer.ggml.*" keys. It sits
// with the loader, whose key readers it uses, so that the tokenizer itself
// (text/) needs nothing of model files.

#include "core/log.h"
#include "gguf.h"
#include "loader/loader.h"
#include "text/tokenizer.h"

namespace transcribe {

// Fills the tokenizer in dependency order: the model name picks the kind, then the tokens are
// read, since scores and token types are checked against their count. A failure returns at once
// and leaves the fields read so far in place, so the object is usable only after an OK status.
transcribe_status Tokenizer::load(const gguf_context * ctx) {
    if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;

    if (read_string_kv(ctx, "tokenizer.ggml.model", model) != KV_READ) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (model == "gpt2") {
        kind = TokenizerKind::BYTE_LEVEL;
    } else if (model == "char") {
        kind = TokenizerKind::RAW_BYTES;
    } else if (model == "unigram" || model == "bpe") {
        kind = TokenizerKind::SENTENCEPIECE;
    } else {
        // An unknown model name gets its own status, so a caller can tell an unsupported tokenizer
        // from a damaged file.
        return TRANSCRIBE_STATUS_NOT_IMPLEMENTED;
    }

    pre.clear();
    switch (read_string_kv(ctx, "tokenizer.ggml.pre", pre)) {
        case KV_ABSENT: pre = "qwen2"; break;
        case KV_WRONG_TYPE: return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        case KV_READ: break;
    }

    if (read_string_array_kv(ctx, "tokenizer.ggml.tokens", tokens) != KV_READ || tokens.empty()) {
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    piece_ids.clear();
    special_ids.clear();
    piece_ids.reserve(tokens.size());
    // A token's id is its index in the list. If a text occurs twice, emplace keeps the first id:
    // for "a", "b", "a" the piece "a" maps to 0.
    for (size_t i = 0; i < tokens.size(); ++i) piece_ids.emplace(tokens[i], static_cast<int32_t>(i));

    scores.clear();
    switch (read_float32_array_kv(ctx, "tokenizer.ggml.scores", scores)) {
        case KV_ABSENT: break;
        case KV_WRONG_TYPE: return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        case KV_READ:
            // Scores run parallel to tokens and are optional, but a list of another length could
            // not be matched to ids.
            if (scores.size() != tokens.size()) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
            break;
    }

    token_types.clear();
    switch (read_int32_array_kv(ctx, "tokenizer.ggml.token_type", token_types)) {
        case KV_ABSENT: break;
        case KV_WRONG_TYPE: return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        case KV_READ:
            if (token_types.size() != tokens.size()) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
            break;
    }

    merge_ranks.clear();
    std::vector<std::string> merges;
    // Only a wrong type is an error; without the key merges stays empty and the loop below does
    // nothing.
    if (read_string_array_kv(ctx, "tokenizer.ggml.merges", merges) == KV_WRONG_TYPE) {
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    merge_ranks.reserve(merges.size());
    for (size_t i = 0; i < merges.size(); ++i) {
        const std::string & m = merges[i];
        // Split at the first space that is not the first byte: a piece may
        // itself be a space.
        const size_t space = m.empty() ? std::string::npos : m.find(' ', 1);
        if (space == std::string::npos) {
            log_msg(TRANSCRIBE_LOG_ERROR, "tokenizer.load: merge %zu has no space separator: \"%s\"", i, m.c_str());
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
        // The key is left piece, separator, right piece, and its rank is the position in the list.
        // "ab cd" splits at 2 into "ab" and "cd"; two spaces followed by "x" split at 1 into " "
        // and "x".
        std::string key = m.substr(0, space);
        key.push_back(MERGE_KEY_SEPARATOR);
        key.append(m, space + 1, std::string::npos);
        merge_ranks.emplace(std::move(key), static_cast<int32_t>(i));
    }

    struct SpecialKey {
        const char * key;
        int32_t * id;
    };
    const SpecialKey specials[] = {
        {"tokenizer.ggml.unknown_token_id", &unknown_id},
        {"tokenizer.ggml.bos_token_id", &bos_id},
        {"tokenizer.ggml.eos_token_id", &eos_id},
        {"tokenizer.ggml.blank_token_id", &blank_id},
    };
    for (const SpecialKey & s : specials) {
        // A missing special token is accepted, as not every vocabulary has all four.
        if (read_token_id_kv(ctx, s.key, *s.id) == KV_WRONG_TYPE) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe
