// The small key readers the audio-language families' loaders share. `tag` is
// the family's name in messages; every failure is logged at error level.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "audio_lm/decoder.h"
#include "gguf.h"
#include "text/tokenizer.h"
#include "transcribe.h"

namespace transcribe::audio_lm {

// Logs the formatted message at error level; returns
// TRANSCRIBE_STATUS_GGUF_LOAD_ERROR.
transcribe_status load_fail(const char * fmt, ...) __attribute__((format(printf, 1, 2)));

// A required unsigned key, stored as a signed size.
transcribe_status req_u32(const gguf_context * ctx, const char * tag, const std::string & key, int32_t & out);

// An optional unsigned key: absent leaves `out` as it is.
transcribe_status opt_u32(const gguf_context * ctx, const char * tag, const std::string & key, int32_t & out);

transcribe_status req_f32(const gguf_context * ctx, const char * tag, const std::string & key, float & out);
transcribe_status req_str(const gguf_context * ctx, const char * tag, const std::string & key, std::string & out);

// The decoder block of keys every audio-language family stores; a family's
// hyper-parameters derive from it and add their own.
struct DecoderHParams {
    int32_t dec_n_layers = 0;
    int32_t dec_hidden = 0;
    int32_t dec_intermediate = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_n_kv_heads = 0;
    int32_t dec_head_dim = 0;
    std::string dec_hidden_act;  // stays empty where the family stores no activation
    float dec_rms_norm_eps = 0.0f;
    float dec_rope_theta = 0.0f;
    int32_t dec_max_position_embeddings = 0;
    bool dec_tie_word_embeddings = true;
    int32_t dec_vocab_size = 0;

    // The shared decoder's shape from these keys, with plain factors.
    DecoderShape decoder_shape() const;
};

// Reads the decoder keys under `prefix` (e.g. "stt.<family>.decoder."), in
// this order: n_layers, hidden_size, intermediate_size, n_heads, n_kv_heads,
// head_dim, the activation `act_key` (not read when null), rms_norm_eps,
// rope_theta, max_position_embeddings, the optional tie_word_embeddings
// (absent: `tie_default`), vocab_size. The first failing key's status.
transcribe_status read_decoder_keys(const gguf_context * ctx, const char * tag, const std::string & prefix,
                                    const char * act_key, bool tie_default, DecoderHParams & hp);

// The decoder sizes its graphs divide by and shape tensors with: every layer
// count, width and head count positive ("<tag>: decoder hparams must be
// positive"), then the query heads a whole multiple of the key/value heads
// ("<tag>: <heads> (<n_heads>) not divisible by n_kv_heads (<n_kv_heads>)",
// `heads` is the family's word for the query heads, e.g. "n_heads"). The first
// failing check's status.
transcribe_status check_decoder_sizes(const DecoderHParams & hp, const char * tag, const char * heads);

// The decoder's activation must be SiLU, stored as "silu" or "swish": else
// "<tag>: unsupported decoder hidden_act \"<act>\" (only silu/swish)".
transcribe_status check_silu_decoder(const DecoderHParams & hp, const char * tag);

// The keys of a whisper-style audio encoder (stacks of audio_lm::EncoderBlock
// over log-mel frames) as the families store them; a family's
// hyper-parameters derive from it and add their own.
struct EncoderKeys {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_ffn_dim = 0;
    int32_t enc_num_mel_bins = 0;
    int32_t enc_max_source_positions = 0;
    std::string enc_activation;
};

// A family's own unsigned key and where it goes.
struct SizeKey {
    const char * key;
    int32_t * out;
};

// Reads the encoder keys under `prefix` (e.g. "stt.<family>.encoder."), in
// this order: n_layers (its count checked), d_model, n_heads, the family's
// `after_heads`, ffn_dim, num_mel_bins, its `after_mels`,
// max_source_positions, its `after_positions`, activation. The first failing
// key's status.
transcribe_status read_encoder_keys(const gguf_context * ctx, const char * tag, const std::string & prefix,
                                    EncoderKeys & hp, std::initializer_list<SizeKey> after_heads = {},
                                    std::initializer_list<SizeKey> after_mels = {},
                                    std::initializer_list<SizeKey> after_positions = {});

// The encoder's width a whole multiple of its heads: else "<tag>: encoder
// d_model (<d_model>) not divisible by n_heads (<n_heads>)". The heads must
// be positive (checked before).
transcribe_status check_encoder_heads(const EncoderKeys & hp, const char * tag);

// The encoder's activation must be GELU: else "<tag>: unsupported encoder
// activation \"<act>\" (only gelu)".
transcribe_status check_gelu_encoder(const EncoderKeys & hp, const char * tag);

// A piece the tokenizer must hold and where its id goes.
struct PieceSlot {
    const char * piece;
    int32_t * id;
};

// Looks the pieces up in order, each id into its slot; the first one missing
// is logged with `missing` (a format whose one %s is the piece) and refused.
transcribe_status find_pieces(const Tokenizer & tok, const char * missing, std::initializer_list<PieceSlot> pieces);

// The ids of the Qwen-style chat template's pieces, -1 until resolved.
struct ChatTokens {
    int32_t im_start = -1;
    int32_t im_end = -1;
    int32_t newline = -1;  // the byte-level piece of a line feed
    int32_t system = -1;
    int32_t user = -1;
    int32_t assistant = -1;
};

// find_pieces for all six, in the order of the struct.
transcribe_status find_chat_tokens(const Tokenizer & tok, const char * missing, ChatTokens & out);

}  // namespace transcribe::audio_lm
