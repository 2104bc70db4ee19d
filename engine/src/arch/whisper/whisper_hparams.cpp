// The family's keys: read in table order, then checked; and the capabilities
// every whisper model has.
#include <cstdarg>
#include <cstdio>
#include <utility>

#include "arch/whisper/whisper.h"
#include "arch/kit/frame_keys.h"
#include "arch/kit/keys.h"
#include "arch/kit/mel_geometry.h"
#include "arch/kit/size_checks.h"
#include "arch/kit/try.h"
#include "core/log.h"
#include "loader/file_limits.h"
#include "loader/loader.h"
#include "loader/tagged_keys.h"

namespace transcribe::whisper {

namespace {

// Passed to the shared readers and checks as the family's tag. The texts given to fail() spell out
// "whisper:" themselves, so changing this constant alone would split the log prefix in two.
constexpr const char * k_tag = "whisper";

// 2^31 and above read as negative.
transcribe_status required_i32(const gguf_context * ctx, const char * key, int32_t & out) {
    // A stored 4294967295 therefore arrives as -1 without an error here, and refusing it is left
    // to check(). The signature matters too, since this function is also handed as a callback to
    // kit::read_layer_count and kit::read_frame_keys.
    return tagged_keys::required_i32(ctx, k_tag, key, out);
}

transcribe_status required_str(const gguf_context * ctx, const char * key, std::string & out) {
    return read_required_string_kv(ctx, key, k_tag, out);
}

transcribe_status optional_bool(const gguf_context * ctx, const char * key, bool def, bool & out) {
    return read_optional_bool_kv(ctx, key, k_tag, def, out);
}

transcribe_status optional_str(const gguf_context * ctx, const char * key, const char * def, std::string & out) {
    return read_optional_string_kv(ctx, key, k_tag, def, out);
}

// Absent: untouched.
transcribe_status read_optional_u32_kv(const gguf_context * ctx, const char * key, int32_t & out) {
    // Read into a local so that out keeps its earlier value both when the key is absent and when
    // its type is wrong.
    uint32_t v = 0;
    switch (read_uint32_kv(ctx, key, v)) {
        case KV_ABSENT: return TRANSCRIBE_STATUS_OK;
        // The cast wraps large values: 4294967295 becomes -1, which the sot_token_id fallback
        // below treats the same as an absent key.
        case KV_READ: out = static_cast<int32_t>(v); return TRANSCRIBE_STATUS_OK;
        case KV_WRONG_TYPE: break;
    }
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: KV %s has wrong type", k_tag, key);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

// Absent: untouched.
transcribe_status read_optional_i32_array_kv(const gguf_context * ctx, const char * key, std::vector<int32_t> & out) {
    // Absent and read both count as success, so a caller can't tell a missing list from one that
    // was read; only a wrong type stops the load.
    if (read_int32_array_kv(ctx, key, out) != KV_WRONG_TYPE) return TRANSCRIBE_STATUS_OK;
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: KV %s has wrong type (expected int32 array)", k_tag, key);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

// The attribute lets the compiler match the arguments against the printf format: fmt is parameter
// 1 and the variadic values start at 2.
transcribe_status fail(const char * fmt, ...) __attribute__((format(printf, 1, 2)));
// Logs the message and returns the load error in one expression, so that each refusal in check()
// is a single return statement.
transcribe_status fail(const char * fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    log_vmsg(TRANSCRIBE_LOG_ERROR, fmt, ap, 768);
    va_end(ap);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

// The first failing check decides.
transcribe_status check(const WhisperHParams & hp) {
    const auto & e = hp.encoder;
    const auto & d = hp.decoder;
    const auto & f = hp.frontend;
    // The sizes of both stacks are checked before the comparisons that rely on them, such as the
    // vocab_size bound on the token ids.
    TRANSCRIBE_TRY(kit::check_stack_sizes(
        k_tag, "encoder", {e.n_layers, e.d_model, e.n_heads, e.ffn_dim, e.num_mel_bins, e.max_source_positions},
        "encoder d_model", e.d_model, e.n_heads));
    TRANSCRIBE_TRY(kit::check_stack_sizes(
        k_tag, "decoder", {d.n_layers, d.d_model, d.n_heads, d.ffn_dim, d.max_target_positions, d.vocab_size},
        "decoder d_model", d.d_model, d.n_heads));
    // build_whisper_weights looks up the cross-attention key and value matrices as decoder width
    // by decoder width, although their input is the encoder's output. An encoder of 512 with a
    // decoder of 384 would have no matching shape.
    if (e.d_model != d.d_model) {
        return fail("whisper: encoder d_model (%d) != decoder d_model (%d); cross-attention would mismatch", e.d_model,
                    d.d_model);
    }
    if (e.activation != "gelu" || d.activation != "gelu") {
        return fail("whisper: only \"gelu\" activation is supported (enc=\"%s\", dec=\"%s\")", e.activation.c_str(),
                    d.activation.c_str());
    }
    // The reader defaults this to true, so only an explicit false in the file gets here. The
    // catalogue then has dec.token_embd.weight as its one vocabulary-sized matrix.
    if (!d.tie_word_embeddings) {
        return fail("whisper: stt.whisper.decoder.tie_word_embeddings=false is not supported (no separate lm_head "
                    "tensor in the catalog)");
    }
    if (d.scale_embedding) {
        return fail("whisper: stt.whisper.decoder.scale_embedding=true is not supported (decoder graph does not apply "
                    "the sqrt(d_model) embed scale)");
    }
    // Both keys are required, so a negative id here comes from a stored value of 2^31 or more.
    // Zero is accepted as an id.
    if (hp.decoder_start_token_id < 0 || hp.no_timestamps_token_id < 0) {
        return fail("whisper: decoder_start_token_id / no_timestamps_token_id must be set");
    }
    // Tokens a run puts in the decoder's prompt.
    for (const auto & [name, id] : {std::pair{"decoder_start_token_id", hp.decoder_start_token_id},
                                    std::pair{"no_timestamps_token_id", hp.no_timestamps_token_id},
                                    std::pair{"transcribe_token_id", hp.transcribe_token_id},
                                    std::pair{"translate_token_id", hp.translate_token_id},
                                    std::pair{"prev_sot_token_id", hp.prev_sot_token_id}}) {
        // Ids are zero-based: with a vocab_size of 51865 the last valid one is 51864. A negative
        // optional id passes, which lets a model go without that token.
        if (id >= d.vocab_size) return fail("whisper: %s (%d) must be below vocab_size (%d)", name, id, d.vocab_size);
    }
    TRANSCRIBE_TRY(kit::check_frame_sizes(k_tag, f));
    // A run pads the audio to one window and needs its mel frames to be the
    // encoder's window exactly.
    const int64_t window = f.n_samples >= 1 ? f.n_samples : 480000;
    const int64_t frames = f.nb_max_frames >= 1 ? f.nb_max_frames : 3000;
    // The product is taken in 64 bits, so large values from the file can't overflow it. With both
    // keys absent and a hop of 200 it gives 600000, not 480000, and the file is refused.
    if (window != frames * f.hop_length) {
        return fail("whisper: frontend n_samples (%lld) != nb_max_frames (%lld) x hop_length (%d)",
                    static_cast<long long>(window), static_cast<long long>(frames), f.hop_length);
    }
    // The catalogue expects frontend.window to hold n_fft values, so a shorter window would not
    // match the tensor.
    if (f.win_length != f.n_fft) {
        return fail("whisper: frontend win_length (%d) != n_fft (%d); only full-length window is supported",
                    f.win_length, f.n_fft);
    }
    TRANSCRIBE_TRY(kit::check_hop_within_window("whisper", f.hop_length, f.win_length));
    // num_mels sizes the filterbank table that load_into reads, while num_mel_bins sizes the
    // filterbank tensor and the input of the first convolution. They must be one number.
    if (f.num_mels != e.num_mel_bins) {
        return fail("whisper: frontend num_mels (%d) != encoder num_mel_bins (%d)", f.num_mels, e.num_mel_bins);
    }
    if (f.type != "mel") return fail("whisper: unsupported frontend type \"%s\" (only \"mel\")", f.type.c_str());
    if (f.window != "hann" && f.window != "hann_periodic") {
        return fail("whisper: unsupported frontend window \"%s\" (only \"hann\"/\"hann_periodic\" is supported)",
                    f.window.c_str());
    }
    // Narrower than install_mel_from_buffers, which also takes "per_utterance": on the load path
    // only "whisper_logmel" gets that far.
    if (f.normalize != "whisper_logmel") {
        return fail("whisper: unsupported frontend normalize \"%s\" (only \"whisper_logmel\" is supported)",
                    f.normalize.c_str());
    }
    // An absent key was read as "slaney" and passes; the same holds for pad_mode with "reflect"
    // and for center with true.
    if (f.mel_norm != "slaney") {
        return fail("whisper: unsupported frontend mel_norm \"%s\" (only \"slaney\" is supported)", f.mel_norm.c_str());
    }
    if (f.pad_mode != "reflect") {
        return fail("whisper: unsupported frontend pad_mode \"%s\" (only \"reflect\" is supported)", f.pad_mode.c_str());
    }
    if (!f.center) return fail("whisper: non-centered STFT is not supported");
    // An exact comparison is enough because an absent key yields exactly 0.0f. A NaN also compares
    // unequal and is refused.
    if (f.dither != 0.0f) {
        return fail("whisper: stt.frontend.dither=%g is not supported (frontend is deterministic; expected 0.0)",
                    static_cast<double>(f.dither));
    }
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace

// Stops at the first key that fails, leaving hp partly filled, so hp is usable only after an OK
// status. Optional keys read without a default keep the value hp came in with, so callers should
// pass a fresh one.
transcribe_status read_whisper_hparams(const gguf_context * ctx, WhisperHParams & hp) {
    if (!ctx) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto & e = hp.encoder;
    auto & d = hp.decoder;
    auto & f = hp.frontend;
    // The layer counts go through their own reader, with required_i32 as the callback;
    // build_whisper_weights later sizes its block lists from them.
    TRANSCRIBE_TRY(kit::read_layer_count(ctx, k_tag, "stt.whisper.encoder.n_layers", e.n_layers, required_i32));
    TRANSCRIBE_TRY(required_i32(ctx, "stt.whisper.encoder.d_model", e.d_model));
    TRANSCRIBE_TRY(required_i32(ctx, "stt.whisper.encoder.n_heads", e.n_heads));
    TRANSCRIBE_TRY(required_i32(ctx, "stt.whisper.encoder.ffn_dim", e.ffn_dim));
    TRANSCRIBE_TRY(required_i32(ctx, "stt.whisper.encoder.num_mel_bins", e.num_mel_bins));
    TRANSCRIBE_TRY(required_i32(ctx, "stt.whisper.encoder.max_source_positions", e.max_source_positions));
    TRANSCRIBE_TRY(required_str(ctx, "stt.whisper.encoder.activation", e.activation));
    TRANSCRIBE_TRY(kit::read_layer_count(ctx, k_tag, "stt.whisper.decoder.n_layers", d.n_layers, required_i32));
    TRANSCRIBE_TRY(required_i32(ctx, "stt.whisper.decoder.d_model", d.d_model));
    TRANSCRIBE_TRY(required_i32(ctx, "stt.whisper.decoder.n_heads", d.n_heads));
    TRANSCRIBE_TRY(required_i32(ctx, "stt.whisper.decoder.ffn_dim", d.ffn_dim));
    TRANSCRIBE_TRY(required_i32(ctx, "stt.whisper.decoder.max_target_positions", d.max_target_positions));
    TRANSCRIBE_TRY(required_i32(ctx, "stt.whisper.decoder.vocab_size", d.vocab_size));
    TRANSCRIBE_TRY(required_str(ctx, "stt.whisper.decoder.activation", d.activation));
    TRANSCRIBE_TRY(optional_bool(ctx, "stt.whisper.decoder.tie_word_embeddings", true, d.tie_word_embeddings));
    TRANSCRIBE_TRY(optional_bool(ctx, "stt.whisper.decoder.scale_embedding", false, d.scale_embedding));
    TRANSCRIBE_TRY(required_i32(ctx, "stt.whisper.decoder_start_token_id", hp.decoder_start_token_id));
    TRANSCRIBE_TRY(required_i32(ctx, "stt.whisper.no_timestamps_token_id", hp.no_timestamps_token_id));
    TRANSCRIBE_TRY(read_optional_u32_kv(ctx, "stt.whisper.sot_token_id", hp.sot_token_id));
    TRANSCRIBE_TRY(read_optional_u32_kv(ctx, "stt.whisper.transcribe_token_id", hp.transcribe_token_id));
    TRANSCRIBE_TRY(read_optional_u32_kv(ctx, "stt.whisper.translate_token_id", hp.translate_token_id));
    TRANSCRIBE_TRY(read_optional_u32_kv(ctx, "stt.whisper.prev_sot_token_id", hp.prev_sot_token_id));
    // Has to follow both reads. With decoder_start_token_id 50258 and no sot_token_id, both end up
    // as 50258.
    if (hp.sot_token_id < 0) hp.sot_token_id = hp.decoder_start_token_id;
    TRANSCRIBE_TRY(read_optional_i32_array_kv(ctx, "stt.whisper.suppress_tokens", hp.suppress_tokens));
    TRANSCRIBE_TRY(read_optional_i32_array_kv(ctx, "stt.whisper.begin_suppress_tokens", hp.begin_suppress_tokens));
    TRANSCRIBE_TRY(required_str(ctx, "stt.frontend.type", f.type));
    // dither and pre_emphasis are optional here (absent: 0).
    TRANSCRIBE_TRY(kit::read_frame_keys(ctx, f, required_i32, required_str,
                                        [](const gguf_context * c, const char * key, float & out) {
                                            // Adapts optional_f32 to the three-argument callback
                                            // by fixing the tag and the 0.0f default. It captures
                                            // nothing, as k_tag is a namespace constant.
                                            return transcribe::tagged_keys::optional_f32(c, k_tag, key, 0.0f, out);
                                        }));
    TRANSCRIBE_TRY(transcribe::tagged_keys::optional_f32(ctx, k_tag, "stt.frontend.f_min", 0.0f, f.f_min));
    // The default of 8000 Hz is half the 16000 Hz sample rate set in apply_family_invariants, the
    // highest frequency such audio can carry.
    TRANSCRIBE_TRY(transcribe::tagged_keys::optional_f32(ctx, k_tag, "stt.frontend.f_max", 8000.0f, f.f_max));
    TRANSCRIBE_TRY(optional_str(ctx, "stt.frontend.pad_mode", "reflect", f.pad_mode));
    TRANSCRIBE_TRY(optional_bool(ctx, "stt.frontend.center", true, f.center));
    TRANSCRIBE_TRY(optional_str(ctx, "stt.frontend.mel_norm", "slaney", f.mel_norm));
    TRANSCRIBE_TRY(read_optional_u32_kv(ctx, "stt.frontend.chunk_length", f.chunk_length));
    TRANSCRIBE_TRY(read_optional_u32_kv(ctx, "stt.frontend.n_samples", f.n_samples));
    TRANSCRIBE_TRY(read_optional_u32_kv(ctx, "stt.frontend.nb_max_frames", f.nb_max_frames));
    // These three land in hp.capability only. model.caps is filled separately, by
    // apply_family_invariants and then read_capability_kv in load_into.
    TRANSCRIBE_TRY(optional_bool(ctx, "stt.capability.lang_detect", false, hp.capability.lang_detect));
    TRANSCRIBE_TRY(optional_bool(ctx, "stt.capability.translate", false, hp.capability.translate));
    TRANSCRIBE_TRY(optional_bool(ctx, "stt.capability.timestamps", false, hp.capability.timestamps));
    // Checked only once everything is read, because several rules compare encoder, decoder and
    // front end values with each other.
    return check(hp);
}

// Runs in load_into before the file's capability keys are read, so these values are the starting
// point for that step. Moving it later would overwrite what the file says.
void apply_family_invariants(WhisperModel & model) {
    model.caps.sample_rate = 16000;
    model.caps.lang_detect = true;
    model.caps.translate = true;
    model.caps.max_timestamps = TRANSCRIBE_TIMESTAMPS_SEGMENT;
    // Or-ed in, so feature bits that are already set on the model stay set.
    model.caps.features |= 0x01 | 0x02 | 0x04 | 0x08 | TRANSCRIBE_FEATURE_VOCABULARY |
                           TRANSCRIBE_FEATURE_CONTEXT_PROMPT | TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX;
}

}  // namespace transcribe::whisper
