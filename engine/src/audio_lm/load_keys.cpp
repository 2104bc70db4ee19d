/*
 * Turns the metadata keys of a GGUF file into the plain hyper-parameter structs and then tests
 * those structs before anything is built from them. The block readers fill their struct key by key
 * through the small typed readers and stop at the first status that is not OK, so a failed read
 * leaves the struct partly filled. The check functions read no file: they take an already filled
 * struct and must run after its reader. The piece lookups work the same way on the tokenizer.
 * Nothing is kept between calls.
 */
#include "audio_lm/load_keys.h"

#include <cstdarg>
#include <cstdio>

#include "core/log.h"
#include "loader/file_limits.h"
#include "loader/loader.h"
#include "loader/tagged_keys.h"

namespace transcribe::audio_lm {

// Logging and status are joined in one call so that a check can refuse with a single return
// statement.
transcribe_status load_fail(const char * fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    log_vmsg(TRANSCRIBE_LOG_ERROR, fmt, ap, 512);
    va_end(ap);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

transcribe_status req_u32(const gguf_context * ctx, const char * tag, const std::string & key, int32_t & out) {
    return tagged_keys::required_i32(ctx, tag, key.c_str(), out);
}

transcribe_status opt_u32(const gguf_context * ctx, const char * tag, const std::string & key, int32_t & out) {
    uint32_t v = 0;
    // Only a wrong type leaves the switch and reaches the failure below. An absent key returns OK
    // without touching `out`, so the caller must have put its default there beforehand.
    switch (read_uint32_kv(ctx, key.c_str(), v)) {
        case KV_ABSENT: return TRANSCRIBE_STATUS_OK;
        case KV_READ: out = static_cast<int32_t>(v); return TRANSCRIBE_STATUS_OK;
        case KV_WRONG_TYPE: break;
    }
    return load_fail("%s: \"%s\" has wrong type", tag, key.c_str());
}

transcribe_status req_f32(const gguf_context * ctx, const char * tag, const std::string & key, float & out) {
    return read_required_f32_kv(ctx, key.c_str(), tag, out);
}

transcribe_status req_str(const gguf_context * ctx, const char * tag, const std::string & key, std::string & out) {
    return read_required_string_kv(ctx, key.c_str(), tag, out);
}

DecoderShape DecoderHParams::decoder_shape() const {
    // C++ requires these designators in the declaration order of DecoderShape, so reordering its
    // members breaks this initializer; members not named here keep their defaults. The activation
    // and the tied-embedding flag are not carried over.
    return {.n_layers = dec_n_layers, .hidden = dec_hidden, .intermediate = dec_intermediate, .n_heads = dec_n_heads,
            .n_kv_heads = dec_n_kv_heads, .head_dim = dec_head_dim, .vocab = dec_vocab_size,
            .max_positions = dec_max_position_embeddings, .rms_eps = dec_rms_norm_eps, .rope_theta = dec_rope_theta};
}

transcribe_status read_decoder_keys(const gguf_context * ctx, const char * tag, const std::string & prefix,
                                    const char * act_key, bool tie_default, DecoderHParams & hp) {
    // Each entry pairs a key suffix with the address of its field in `hp`, and the loop reads them
    // in table order. That order decides which key is reported when several are missing.
    const struct {
        const char * key;
        int32_t * out;
    } sizes[] = {{"n_layers", &hp.dec_n_layers},   {"hidden_size", &hp.dec_hidden},
                 {"intermediate_size", &hp.dec_intermediate}, {"n_heads", &hp.dec_n_heads},
                 {"n_kv_heads", &hp.dec_n_kv_heads}, {"head_dim", &hp.dec_head_dim}};
    transcribe_status st = TRANSCRIBE_STATUS_OK;
    for (const auto & s : sizes) {
        if ((st = req_u32(ctx, tag, prefix + s.key, *s.out))) return st;
    }
    // The count is tested only after all six sizes are read, so a missing head_dim is reported
    // before a bad layer count.
    if ((st = check_layer_count(ctx, tag, prefix + "n_layers", hp.dec_n_layers))) return st;
    // A null `act_key` ends the condition before the read and leaves dec_hidden_act as it was. A
    // family that passes null should therefore not call check_silu_decoder, which needs the stored
    // name.
    if (act_key && (st = req_str(ctx, tag, prefix + act_key, hp.dec_hidden_act))) return st;
    if ((st = req_f32(ctx, tag, prefix + "rms_norm_eps", hp.dec_rms_norm_eps))) return st;
    if ((st = req_f32(ctx, tag, prefix + "rope_theta", hp.dec_rope_theta))) return st;
    if ((st = req_u32(ctx, tag, prefix + "max_position_embeddings", hp.dec_max_position_embeddings))) return st;
    if ((st = read_optional_bool_kv(ctx, (prefix + "tie_word_embeddings").c_str(), tag, tie_default,
                                    hp.dec_tie_word_embeddings))) {
        return st;
    }
    return req_u32(ctx, tag, prefix + "vocab_size", hp.dec_vocab_size);
}

transcribe_status check_decoder_sizes(const DecoderHParams & hp, const char * tag, const char * heads) {
    // This test must stay ahead of the remainder below, because a remainder by zero key/value
    // heads is undefined.
    if (hp.dec_n_layers < 1 || hp.dec_hidden < 1 || hp.dec_n_heads < 1 || hp.dec_n_kv_heads < 1 ||
        hp.dec_head_dim < 1 || hp.dec_intermediate < 1) {
        return load_fail("%s: decoder hparams must be positive", tag);
    }
    // Each key/value head serves an equal group of query heads: 16 over 8 gives groups of 2, while
    // 16 over 6 leaves 4 and is refused. More key/value heads than query heads also fail, as 4 % 8
    // is 4.
    if (hp.dec_n_heads % hp.dec_n_kv_heads != 0) {
        return load_fail("%s: %s (%d) not divisible by n_kv_heads (%d)", tag, heads, hp.dec_n_heads,
                         hp.dec_n_kv_heads);
    }
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status check_silu_decoder(const DecoderHParams & hp, const char * tag) {
    // The comparison is exact and case-sensitive.
    if (hp.dec_hidden_act != "silu" && hp.dec_hidden_act != "swish") {
        return load_fail("%s: unsupported decoder hidden_act \"%s\" (only silu/swish)", tag,
                         hp.dec_hidden_act.c_str());
    }
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status read_encoder_keys(const gguf_context * ctx, const char * tag, const std::string & prefix,
                                    EncoderKeys & hp, std::initializer_list<SizeKey> after_heads,
                                    std::initializer_list<SizeKey> after_mels,
                                    std::initializer_list<SizeKey> after_positions) {
    // Runs one of the family's lists under the same prefix, writing straight through the stored
    // pointers, which must still be valid during the call. An empty list, the default, yields OK
    // and adds no reads.
    const auto read = [&](std::initializer_list<SizeKey> keys) -> transcribe_status {
        for (const SizeKey & k : keys) {
            if (const transcribe_status st = req_u32(ctx, tag, prefix + k.key, *k.out)) return st;
        }
        return TRANSCRIBE_STATUS_OK;
    };
    transcribe_status st = TRANSCRIBE_STATUS_OK;
    if ((st = req_u32(ctx, tag, prefix + "n_layers", hp.enc_n_layers))) return st;
    // Unlike the decoder reader, this tests the count at once, before any other encoder key is
    // read.
    if ((st = check_layer_count(ctx, tag, prefix + "n_layers", hp.enc_n_layers))) return st;
    if ((st = read({{"d_model", &hp.enc_d_model}, {"n_heads", &hp.enc_n_heads}}))) return st;
    if ((st = read(after_heads))) return st;
    if ((st = read({{"ffn_dim", &hp.enc_ffn_dim}, {"num_mel_bins", &hp.enc_num_mel_bins}}))) return st;
    if ((st = read(after_mels))) return st;
    if ((st = req_u32(ctx, tag, prefix + "max_source_positions", hp.enc_max_source_positions))) return st;
    if ((st = read(after_positions))) return st;
    return req_str(ctx, tag, prefix + "activation", hp.enc_activation);
}

transcribe_status check_encoder_heads(const EncoderKeys & hp, const char * tag) {
    // With 1280 and 20 heads the remainder is 0 and each head gets 64 values; with 24 heads it is
    // 8 and the load is refused. A width of 0 would pass, so this does not replace a positivity
    // check.
    if (hp.enc_d_model % hp.enc_n_heads != 0) {
        return load_fail("%s: encoder d_model (%d) not divisible by n_heads (%d)", tag, hp.enc_d_model,
                         hp.enc_n_heads);
    }
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status check_gelu_encoder(const EncoderKeys & hp, const char * tag) {
    if (hp.enc_activation != "gelu") {
        return load_fail("%s: unsupported encoder activation \"%s\" (only gelu)", tag, hp.enc_activation.c_str());
    }
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status find_pieces(const Tokenizer & tok, const char * missing, std::initializer_list<PieceSlot> pieces) {
    // The id is stored before it is tested: on a miss that slot holds the negative result, earlier
    // slots are filled and later ones are untouched.
    for (const PieceSlot & p : pieces) {
        *p.id = tok.find(p.piece);
        if (*p.id < 0) return load_fail(missing, p.piece);
    }
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status find_chat_tokens(const Tokenizer & tok, const char * missing, ChatTokens & out) {
    // The newline piece is written as the UTF-8 bytes of U+010A, since byte-level vocabularies
    // shift the line feed byte, 10, to code point 256 + 10 = 266. Looking up a raw line feed would
    // search for a different piece.
    return find_pieces(tok, missing,
                       {{"<|im_start|>", &out.im_start}, {"<|im_end|>", &out.im_end}, {"\xC4\x8A", &out.newline},
                        {"system", &out.system}, {"user", &out.user}, {"assistant", &out.assistant}});
}

}  // namespace transcribe::audio_lm
