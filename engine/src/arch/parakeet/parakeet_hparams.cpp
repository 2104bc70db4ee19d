/*
 * Turns the key-value section of a GGUF model file into one ParakeetHParams and refuses the file
 * if a value cannot be run. The read_ functions go first, group by group, and write into the same
 * struct; the check_ functions then compare fields across groups, so they rely on those reads
 * being done. Optional keys fall back to defaults, and a mode read early (attention style, head
 * kind) decides which later keys are required. A refusal logs one line and travels up as a status.
 * The last functions are small calculations on frame timing, frame counts and convolution padding.
 */
#include "arch/parakeet/parakeet_hparams.h"

#include <cmath>
#include <cstdint>

#include "arch/kit/frame_keys.h"
#include "arch/kit/keys.h"
#include "arch/kit/mel_geometry.h"
#include "arch/kit/try.h"
#include "arch/kit/size_checks.h"
#include "core/log.h"
#include "frontend/real_fft.h"
#include "gguf.h"
#include "loader/file_limits.h"
#include "loader/loader.h"
#include "loader/tagged_keys.h"

namespace transcribe::parakeet {

namespace {

constexpr const char * kFamily = "parakeet";
// Shared status for refused values, so a missing key, an unsupported name and a failed range check
// look the same to the caller; the log line tells them apart.
constexpr transcribe_status kBad = TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;

// Logs and hands back the refusal status in one expression, so a check can end with `return
// fail(...)`. The arguments go straight into a printf-style format, which is why std::string
// values are passed as c_str() and size_t values use %zu.
template <typename... Args>
transcribe_status fail(const char * fmt, Args... args) {
    log_msg(TRANSCRIBE_LOG_ERROR, fmt, args...);
    return kBad;
}

// Chosen over the template when there is a message and no arguments, because a non-template wins
// an otherwise equal match. Sending the text through "%s" means a percent sign in it is printed
// and not taken as a conversion.
transcribe_status fail(const char * text) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s", text);
    return kBad;
}

// Required UINT32 key into an int32 field (values above INT32_MAX turn
// negative and are refused by the range checks that follow).
transcribe_status req_u32(const gguf_context * ctx, const char * key, int32_t & out) {
    return tagged_keys::required_i32(ctx, kFamily, key, out);
}

transcribe_status req_f32(const gguf_context * ctx, const char * key, float & out) {
    return read_required_f32_kv(ctx, key, kFamily, out);
}

transcribe_status req_str(const gguf_context * ctx, const char * key, std::string & out) {
    return read_required_string_kv(ctx, key, kFamily, out);
}

// A list of INT32 that may be absent (left empty).
transcribe_status opt_i32_list(const gguf_context * ctx, const char * key, std::vector<int32_t> & out) {
    // Clearing first means an absent key gives an empty list even if the vector held entries
    // before the call.
    out.clear();
    // Absent and read both count as success here. Whether an empty list is acceptable depends on
    // the attention style, which read_encoder decides later.
    if (read_int32_array_kv(ctx, key, out) == KV_WRONG_TYPE) {
        return fail("parakeet: %s has wrong type (expected int32 array)", key);
    }
    return TRANSCRIBE_STATUS_OK;
}

// Fills the encoder fields in an order that matters: the left and right context come before the
// list of choices that must agree with them, and the chunk lists come before the style that may
// require them. Sizes are not range-checked here; check_shapes does that once the head kind is
// known as well.
transcribe_status read_encoder(const gguf_context * ctx, ParakeetHParams & hp) {
    // 1. Scalars.
    TRANSCRIBE_TRY(kit::read_conformer_sizes(ctx, kFamily, "stt.parakeet.encoder.", hp, req_u32));
    TRANSCRIBE_TRY(req_u32(ctx, "stt.parakeet.encoder.subsampling_channels", hp.subsampling_channels));
    TRANSCRIBE_TRY(req_u32(ctx, "stt.parakeet.encoder.pos_emb_max_len", hp.pos_emb_max_len));
    TRANSCRIBE_TRY(read_optional_bool_kv(ctx, "stt.parakeet.encoder.use_bias", kFamily, false, hp.use_bias));
    TRANSCRIBE_TRY(read_optional_bool_kv(ctx, "stt.parakeet.encoder.xscaling", kFamily, false, hp.xscaling));
    // The default of -1 stands for an unlimited side. If both sides are still negative at the end,
    // read_masking_and_budget may replace them with a local window.
    TRANSCRIBE_TRY(read_optional_int32_kv(ctx, "stt.parakeet.encoder.att_context_left", kFamily, -1,
                                          hp.att_context_left));
    TRANSCRIBE_TRY(read_optional_int32_kv(ctx, "stt.parakeet.encoder.att_context_right", kFamily, -1,
                                          hp.att_context_right));

    // 2. Context-size choices, as (left, right) pairs.
    hp.att_context_size_choices.assign(1, {hp.att_context_left, hp.att_context_right});
    {
        // The file stores the pairs flattened: [70, 13, 70, 6] becomes (70, 13) and (70, 6). With
        // the key absent, the list keeps the single pair assigned just above, so it has at least
        // one entry either way.
        std::vector<int32_t> flat;
        const char * key = "stt.parakeet.encoder.att_context_size_choices";
        switch (read_int32_array_kv(ctx, key, flat)) {
            case KV_ABSENT: break;
            case KV_WRONG_TYPE: return fail("parakeet: %s has wrong type (expected int32 array)", key);
            case KV_READ:
                // Zero passes the modulo test, so emptiness needs its own check; after this line
                // flat[0] and flat[1] exist.
                if (flat.empty() || flat.size() % 2 != 0) {
                    return fail("parakeet: %s has odd length %zu (expected pairs)", key, flat.size());
                }
                // Entry 0 of the choices is the default context, so it has to match the scalar
                // keys. Otherwise code using the scalars and code using the list would run with
                // different windows.
                if (flat[0] != hp.att_context_left || flat[1] != hp.att_context_right) {
                    return fail("parakeet: att_context_size_choices[0] = (%d, %d) but att_context_left/right = "
                                "(%d, %d); GGUF is inconsistent",
                                flat[0], flat[1], hp.att_context_left, hp.att_context_right);
                }
                // Drops the pair assigned as the fallback; without this the default would appear
                // twice, since the file's list starts with the same pair.
                hp.att_context_size_choices.clear();
                for (size_t i = 0; i < flat.size(); i += 2) hp.att_context_size_choices.emplace_back(flat[i], flat[i + 1]);
                break;
        }
    }

    // 3. Chunk choices.
    TRANSCRIBE_TRY(opt_i32_list(ctx, "stt.parakeet.encoder.att_chunk_left_choices", hp.att_chunk_left_choices));
    TRANSCRIBE_TRY(opt_i32_list(ctx, "stt.parakeet.encoder.att_chunk_chunk_choices", hp.att_chunk_chunk_choices));
    TRANSCRIBE_TRY(opt_i32_list(ctx, "stt.parakeet.encoder.att_chunk_right_choices", hp.att_chunk_right_choices));

    // 4. Attention style.
    std::string style;
    TRANSCRIBE_TRY(read_optional_string_kv(ctx, "stt.parakeet.encoder.att_context_style", kFamily, "regular", style));
    if (style == "regular") {
        hp.att_context_style = ATT_REGULAR;
    } else if (style == "chunked_limited") {
        hp.att_context_style = ATT_CHUNKED_LIMITED;
    } else if (style == "chunked_limited_with_rc") {
        hp.att_context_style = ATT_CHUNKED_LIMITED_WITH_RC;
        // The other two styles accept missing chunk lists, but this one needs at least one entry
        // in each of the three.
        if (hp.att_chunk_left_choices.empty() || hp.att_chunk_chunk_choices.empty() ||
            hp.att_chunk_right_choices.empty()) {
            return fail("parakeet: att_context_style=chunked_limited_with_rc requires non-empty "
                        "att_chunk_{left,chunk,right}_choices arrays in the GGUF; got %zu/%zu/%zu entries",
                        hp.att_chunk_left_choices.size(), hp.att_chunk_chunk_choices.size(),
                        hp.att_chunk_right_choices.size());
        }
    } else {
        return fail("parakeet: unsupported att_context_style \"%s\" (allowed: regular, chunked_limited, "
                    "chunked_limited_with_rc)",
                    style.c_str());
    }

    // 5. Convolution context and norm.
    TRANSCRIBE_TRY(read_optional_int32_kv(ctx, "stt.parakeet.encoder.conv_context_left", kFamily, -1,
                                          hp.conv_context_left));
    // A negative value on either side later selects symmetric padding, see check_conv_context; the
    // default therefore gives (kernel - 1) / 2 on both.
    TRANSCRIBE_TRY(read_optional_int32_kv(ctx, "stt.parakeet.encoder.conv_context_right", kFamily, -1,
                                          hp.conv_context_right));
    std::string norm;
    TRANSCRIBE_TRY(read_optional_string_kv(ctx, "stt.parakeet.encoder.conv_norm_type", kFamily, "batch_norm", norm));
    if (norm == "batch_norm") {
        hp.conv_norm_type = CONV_NORM_BATCH;
    } else if (norm == "layer_norm") {
        hp.conv_norm_type = CONV_NORM_LAYER;
    } else {
        return fail("parakeet: unsupported conv_norm_type \"%s\" (allowed: batch_norm, layer_norm)", norm.c_str());
    }

    // 6. Streaming settings.
    TRANSCRIBE_TRY(read_optional_int32_kv(ctx, "stt.parakeet.encoder.streaming.pre_encode_cache_size", kFamily, 0,
                                          hp.pre_encode_cache_size));
    TRANSCRIBE_TRY(read_optional_int32_kv(ctx, "stt.parakeet.encoder.streaming.drop_extra_pre_encoded", kFamily, 0,
                                          hp.drop_extra_pre_encoded));
    TRANSCRIBE_TRY(read_optional_int32_kv(ctx, "stt.parakeet.encoder.streaming.sampling_frames_first", kFamily, 0,
                                          hp.sampling_frames_first));
    return TRANSCRIBE_STATUS_OK;
}

// Reads the head kind first and then just the keys that kind uses. CTC returns before the
// predictor and joint keys, so a CTC file need not carry them; RNNT returns before the duration
// keys.
transcribe_status read_head(const gguf_context * ctx, ParakeetHParams & hp) {
    // 7. Head kind.
    std::string head;
    TRANSCRIBE_TRY(read_optional_string_kv(ctx, "stt.parakeet.head_kind", kFamily, "tdt", head));
    if (head == "tdt") {
        hp.head_kind = HEAD_TDT;
    } else if (head == "rnnt") {
        hp.head_kind = HEAD_RNNT;
    } else if (head == "ctc") {
        hp.head_kind = HEAD_CTC;
    } else {
        return fail("parakeet: unsupported head_kind \"%s\" (allowed: tdt, rnnt, ctc)", head.c_str());
    }

    // 8. Head keys.
    if (hp.head_kind == HEAD_CTC) {
        // Resets what only the transducer heads use, so that the struct's default of 10 symbols
        // does not remain set for a CTC model.
        hp.tdt_durations.clear();
        hp.max_symbols = 0;
        return TRANSCRIBE_STATUS_OK;
    }
    TRANSCRIBE_TRY(req_u32(ctx, "stt.parakeet.predictor.hidden", hp.predictor_hidden));
    TRANSCRIBE_TRY(kit::read_layer_count(ctx, kFamily, "stt.parakeet.predictor.n_layers", hp.predictor_n_layers, req_u32));
    TRANSCRIBE_TRY(req_u32(ctx, "stt.parakeet.predictor.vocab", hp.predictor_vocab));
    TRANSCRIBE_TRY(req_u32(ctx, "stt.parakeet.joint.hidden", hp.joint_hidden));
    TRANSCRIBE_TRY(req_u32(ctx, "stt.parakeet.joint.num_extra_outputs", hp.joint_num_extra_outputs));
    TRANSCRIBE_TRY(req_str(ctx, "stt.parakeet.joint.activation", hp.joint_activation));
    if (hp.head_kind == HEAD_RNNT) {
        hp.tdt_durations.clear();
        // The symbol limit is fixed for RNNT; the tdt.max_symbols key is not looked up on this
        // path.
        hp.max_symbols = 10;
        return TRANSCRIBE_STATUS_OK;
    }
    // Unlike the optional lists, absent is an error here too. An empty array still passes this
    // test and is refused in check_shapes.
    if (read_int32_array_kv(ctx, "stt.parakeet.tdt.durations", hp.tdt_durations) != KV_READ) {
        return fail("parakeet: required KV \"stt.parakeet.tdt.durations\" missing or wrong type (head_kind=tdt)");
    }
    uint32_t max_symbols = 10;
    // An absent key is not an error and leaves the limit at 10.
    if (read_uint32_kv(ctx, "stt.parakeet.tdt.max_symbols", max_symbols) == KV_WRONG_TYPE) {
        return fail("parakeet: optional KV \"stt.parakeet.tdt.max_symbols\" has wrong type");
    }
    // A value above INT32_MAX turns negative in this cast, for example 3000000000 becomes
    // -1294967296, and check_shapes then refuses it. Zero is let through.
    hp.max_symbols = static_cast<int32_t>(max_symbols);
    return TRANSCRIBE_STATUS_OK;
}

// Only fetches the values. The supported types, window and normalization are tested in
// check_frontend, and the sample rate read here is also needed by check_segmenter_advances.
transcribe_status read_frontend(const gguf_context * ctx, ParakeetHParams & hp) {
    // 9.
    TRANSCRIBE_TRY(req_str(ctx, "stt.frontend.type", hp.frontend_type));
    TRANSCRIBE_TRY(kit::read_frame_keys(ctx, hp, req_u32, req_str, req_f32));
    TRANSCRIBE_TRY(req_f32(ctx, "stt.frontend.f_min", hp.f_min));
    TRANSCRIBE_TRY(req_f32(ctx, "stt.frontend.f_max", hp.f_max));
    return TRANSCRIBE_STATUS_OK;
}

// The presence of num_prompts switches the whole group on: without it the function succeeds and
// has_prompt stays as it was. With a positive count the hidden size, field, activation and both
// dictionary arrays become required, and auto_id stays optional.
transcribe_status read_prompt(const gguf_context * ctx, ParakeetHParams & hp) {
    // 10. Only when the prompt count exists.
    if (gguf_find_key(ctx, "stt.parakeet.prompt.num_prompts") < 0) return TRANSCRIBE_STATUS_OK;
    TRANSCRIBE_TRY(req_u32(ctx, "stt.parakeet.prompt.num_prompts", hp.num_prompts));
    // A count of zero is treated like an absent key: the remaining prompt keys are not read and
    // has_prompt is not set.
    if (hp.num_prompts < 1) return TRANSCRIBE_STATUS_OK;
    hp.has_prompt = true;
    TRANSCRIBE_TRY(req_u32(ctx, "stt.parakeet.prompt.hidden", hp.prompt_hidden));
    TRANSCRIBE_TRY(req_str(ctx, "stt.parakeet.prompt.field", hp.prompt_field));
    TRANSCRIBE_TRY(req_str(ctx, "stt.parakeet.prompt.activation", hp.prompt_activation));
    switch (read_string_array_kv(ctx, "stt.parakeet.prompt.dictionary.locales", hp.prompt_locales)) {
        case KV_WRONG_TYPE:
            return fail("parakeet: stt.parakeet.prompt.dictionary.locales has wrong type (expected string array)");
        case KV_ABSENT:
            return fail("parakeet: stt.parakeet.prompt.dictionary.locales is required when prompt.num_prompts > 0");
        case KV_READ: break;
    }
    switch (read_int32_array_kv(ctx, "stt.parakeet.prompt.dictionary.indices", hp.prompt_indices)) {
        case KV_WRONG_TYPE:
            return fail("parakeet: stt.parakeet.prompt.dictionary.indices has wrong type (expected int32 array)");
        case KV_ABSENT:
            return fail("parakeet: stt.parakeet.prompt.dictionary.indices is required when prompt.num_prompts > 0");
        case KV_READ: break;
    }
    // The two arrays form one dictionary, entry i of the locales belonging to entry i of the
    // indices, so a different length would leave entries without a partner.
    if (hp.prompt_locales.size() != hp.prompt_indices.size()) {
        return fail("parakeet: prompt dictionary locales/indices length mismatch (%zu vs %zu)",
                    hp.prompt_locales.size(), hp.prompt_indices.size());
    }
    // Kept outside the switch in its unsigned form because the range check at the end needs it.
    // After the cast, 4294967295 would be -1 and could not be told from "no auto id"; the raw
    // value still shows that it is too large.
    uint32_t auto_id = 0;
    switch (read_uint32_kv(ctx, "stt.parakeet.prompt.auto_id", auto_id)) {
        case KV_WRONG_TYPE: return fail("parakeet: optional KV \"stt.parakeet.prompt.auto_id\" has wrong type");
        case KV_ABSENT: hp.prompt_auto_id = -1; break;
        case KV_READ: hp.prompt_auto_id = static_cast<int32_t>(auto_id); break;
    }
    if (hp.prompt_activation != "relu") {
        return fail("parakeet: unsupported prompt activation \"%s\" (only \"relu\" is implemented)",
                    hp.prompt_activation.c_str());
    }
    if (hp.prompt_hidden < 1) return fail("parakeet: prompt.hidden must be > 0 (got %d)", hp.prompt_hidden);
    // Indices select one of num_prompts slots, so with 128 prompts the accepted values are 0 to
    // 127. Repeated indices are allowed, which lets several locales share a slot.
    for (int32_t idx : hp.prompt_indices) {
        if (idx < 0 || idx >= hp.num_prompts) {
            return fail("parakeet: prompt dictionary index %d out of range [0, %d)", idx, hp.num_prompts);
        }
    }
    // An auto id read from UINT32 above INT32_MAX is out of range as well.
    if (auto_id > static_cast<uint32_t>(INT32_MAX) || hp.prompt_auto_id >= hp.num_prompts) {
        return fail("parakeet: prompt.auto_id %d out of range [0, %d)", hp.prompt_auto_id, hp.num_prompts);
    }
    return TRANSCRIBE_STATUS_OK;
}

// Has to run after read_encoder, because the last step looks at the attention style and context,
// and that step also depends on the masking mode read first in this function.
transcribe_status read_masking_and_budget(const gguf_context * ctx, ParakeetHParams & hp) {
    // 11.
    std::string masking;
    TRANSCRIBE_TRY(read_optional_string_kv(ctx, "stt.parakeet.encoder.length_masking", kFamily, "none", masking));
    if (masking == "none") {
        hp.length_mask = false;
    } else if (masking == "kestrel" || masking == "transformers") {
        hp.length_mask = true;
        // Both names switch masking on; this second flag records which of the two variants was
        // asked for.
        hp.length_mask_transformers = masking == "transformers";
    } else {
        return fail("parakeet: unsupported encoder.length_masking \"%s\"", masking.c_str());
    }
    // 12.
    std::string budget;
    TRANSCRIBE_TRY(read_optional_string_kv(ctx, "stt.parakeet.tdt.symbol_budget", kFamily, "per_frame", budget));
    if (budget == "per_frame") {
        hp.symbol_budget_global = false;
    } else if (budget == "global") {
        hp.symbol_budget_global = true;
    } else {
        return fail("parakeet: unsupported tdt.symbol_budget \"%s\"", budget.c_str());
    }
    // 13. Full-attention checkpoints run with a local window.
    if (hp.att_context_style == ATT_REGULAR && hp.att_context_left < 0 && hp.att_context_right < 0 &&
        !hp.length_mask) {
        // Applies when both sides are negative, the style is regular and no length masking is set;
        // a file with one limited side keeps its values. The list of choices is replaced together
        // with the scalars so that its first pair still equals them, the rule read_encoder
        // enforces for the file's own list.
        hp.att_context_left = 256;
        hp.att_context_right = 256;
        hp.att_context_size_choices.assign(1, {256, 256});
        log_msg(TRANSCRIBE_LOG_INFO, "parakeet: full-attention checkpoint; using local attention [%d, %d]", 256, 256);
    }
    return TRANSCRIBE_STATUS_OK;
}

// The presence of vad.hidden makes the other VAD and segmenter keys required. Without it the
// fields keep the struct's defaults, and has_vad_head stays unset so that check_segmenter_advances
// skips them.
transcribe_status read_vad(const gguf_context * ctx, ParakeetHParams & hp) {
    // 14. Only when the head's width exists.
    if (gguf_find_key(ctx, "stt.parakeet.vad.hidden") < 0) return TRANSCRIBE_STATUS_OK;
    hp.has_vad_head = true;
    std::string activation;
    TRANSCRIBE_TRY(req_u32(ctx, "stt.parakeet.vad.hidden", hp.vad_hidden));
    TRANSCRIBE_TRY(req_u32(ctx, "stt.parakeet.vad.context_kernel", hp.vad_context_kernel));
    TRANSCRIBE_TRY(req_str(ctx, "stt.parakeet.vad.activation", activation));
    TRANSCRIBE_TRY(req_f32(ctx, "stt.parakeet.vad.speech_threshold", hp.speech_threshold));
    TRANSCRIBE_TRY(req_f32(ctx, "stt.parakeet.vad.min_speech_seconds", hp.min_speech_seconds));
    TRANSCRIBE_TRY(req_f32(ctx, "stt.parakeet.vad.min_gap_seconds", hp.min_gap_seconds));
    TRANSCRIBE_TRY(req_f32(ctx, "stt.parakeet.segmenter.max_segment_seconds", hp.max_segment_seconds));
    TRANSCRIBE_TRY(req_f32(ctx, "stt.parakeet.segmenter.min_segment_seconds", hp.min_segment_seconds));
    TRANSCRIBE_TRY(req_f32(ctx, "stt.parakeet.segmenter.min_pause_seconds", hp.min_pause_seconds));
    TRANSCRIBE_TRY(req_f32(ctx, "stt.parakeet.segmenter.scan_block_seconds", hp.scan_block_seconds));
    // The kernel must be odd, so it has a middle frame with equally many on each side. A scan
    // block has to hold at least one segment of maximum length, and the maximum must exceed the
    // minimum: 1, 30 and 120 seconds pass, while a 20 second block with 30 second segments is
    // refused. The activation is only compared here and not stored.
    const bool ok = activation == "silu" && hp.vad_hidden > 0 && hp.vad_context_kernel > 0 &&
                    hp.vad_context_kernel % 2 == 1 && hp.max_segment_seconds > hp.min_segment_seconds &&
                    hp.scan_block_seconds >= hp.max_segment_seconds;
    if (!ok) {
        return fail("parakeet: unsupported vad/segmenter config (activation \"%s\", hidden %d, kernel %d)",
                    activation.c_str(), hp.vad_hidden, hp.vad_context_kernel);
    }
    return TRANSCRIBE_STATUS_OK;
}

// Values with which the long-form loop could not advance: a cut shorter than
// one sample, a scan block shorter than the 0.5 s tail margin, or a value
// that is not a finite number.
transcribe_status check_segmenter_advances(const ParakeetHParams & hp) {
    // The defaults of a model without the head are not worth testing, and a refusal here would
    // reject a file over values it does not contain.
    if (!hp.has_vad_head) return TRANSCRIBE_STATUS_OK;
    const float values[] = {hp.speech_threshold,  hp.min_speech_seconds,  hp.min_gap_seconds,
                            hp.max_segment_seconds, hp.min_segment_seconds, hp.min_pause_seconds,
                            hp.scan_block_seconds};
    // Infinity has to be caught separately: an infinite scan block, for instance, would satisfy
    // the >= 0.5 comparison below.
    bool finite = true;
    for (float v : values) finite = finite && std::isfinite(v);
    const double rate = hp.sample_rate;
    // Written as negated comparisons because a comparison with NaN is false, so NaN is refused as
    // well. At 16000 Hz a minimum of 0.00005 s is 0.8 samples and fails, while 0.0001 s is 1.6 and
    // passes. The upper bound keeps a segment's sample count far inside the int64 range.
    if (!finite || !(static_cast<double>(hp.min_segment_seconds) * rate >= 1.0) ||
        !(hp.scan_block_seconds >= 0.5f) || !(static_cast<double>(hp.max_segment_seconds) * rate < 1e15)) {
        return fail("parakeet: segmenter values would stop long-form transcription from advancing "
                    "(min_segment_seconds %g, max_segment_seconds %g, scan_block_seconds %g at %d Hz)",
                    hp.min_segment_seconds, hp.max_segment_seconds, hp.scan_block_seconds, hp.sample_rate);
    }
    return TRANSCRIBE_STATUS_OK;
}

// An absent list and an empty one both mean that there are no speaker kernels, and the type key
// becomes required only once the list has an entry.
transcribe_status read_spk_kernels(const gguf_context * ctx, ParakeetHParams & hp) {
    // 16.
    const char * key = "stt.parakeet.encoder.spk_kernel_layers";
    switch (read_int32_array_kv(ctx, key, hp.spk_kernel_layers)) {
        case KV_ABSENT: return TRANSCRIBE_STATUS_OK;
        case KV_WRONG_TYPE: return fail("parakeet: %s has wrong type (expected int32 array)", key);
        case KV_READ: break;
    }
    if (hp.spk_kernel_layers.empty()) return TRANSCRIBE_STATUS_OK;
    hp.has_spk_kernel = true;
    TRANSCRIBE_TRY(req_str(ctx, "stt.parakeet.encoder.spk_kernel_type", hp.spk_kernel_type));
    if (hp.spk_kernel_type != "ff") {
        return fail("parakeet: unsupported spk_kernel_type \"%s\" (only \"ff\" is implemented)",
                    hp.spk_kernel_type.c_str());
    }
    TRANSCRIBE_TRY(read_optional_bool_kv(ctx, "stt.parakeet.encoder.add_bg_spk_kernel", kFamily, false,
                                         hp.add_bg_spk_kernel));
    // Each entry must be 0, so a list such as [0, 3] is refused as a whole and the second layer is
    // not silently dropped.
    for (int32_t layer : hp.spk_kernel_layers) {
        if (layer != 0) {
            return fail("parakeet: spk_kernel_layers entry %d unsupported (only layer-0 injection implemented)", layer);
        }
    }
    return TRANSCRIBE_STATUS_OK;
}

// Checks sizes common to all heads first, then narrows by head kind: CTC stops after the encoder,
// RNNT after the joint, and TDT goes on to its durations. Counts that turned negative when read
// from UINT32 are caught by these lower bounds.
transcribe_status check_shapes(const ParakeetHParams & hp) {
    // 17.
    TRANSCRIBE_TRY(kit::check_stack_sizes(kFamily, "encoder",
                                          {hp.n_layers, hp.d_model, hp.n_heads, hp.d_ff, hp.conv_kernel,
                                           hp.subsampling_factor, hp.subsampling_channels},
                                          "encoder d_model", hp.d_model, hp.n_heads));
    // For CTC the predictor and joint sizes were not read and are still zero, so the tests below
    // would refuse every such file.
    if (hp.head_kind == HEAD_CTC) return TRANSCRIBE_STATUS_OK;
    if (hp.predictor_hidden < 1 || hp.predictor_n_layers < 1 || hp.predictor_vocab < 2) {
        return fail("parakeet: predictor hparams must be positive");
    }
    if (hp.joint_hidden < 1 || hp.joint_num_extra_outputs < 0) return fail("parakeet: joint hparams invalid");
    if (hp.joint_activation != "relu" && hp.joint_activation != "sigmoid" && hp.joint_activation != "tanh") {
        return fail("parakeet: unsupported joint activation \"%s\" (only relu, sigmoid, tanh are implemented)",
                    hp.joint_activation.c_str());
    }
    if (hp.head_kind == HEAD_RNNT) {
        // The extra outputs hold scores for the TDT durations, which RNNT does not have.
        if (hp.joint_num_extra_outputs != 0) {
            return fail("parakeet: head_kind=rnnt requires joint.num_extra_outputs=0 (got %d)",
                        hp.joint_num_extra_outputs);
        }
        return TRANSCRIBE_STATUS_OK;
    }
    if (hp.tdt_durations.empty()) return fail("parakeet: stt.parakeet.tdt.durations must be non-empty (head_kind=tdt)");
    // Each duration needs its own joint output: [0, 1, 2, 3, 4] requires num_extra_outputs to be
    // 5. The size is cast to a signed type so that the comparison does not mix signed and
    // unsigned.
    if (static_cast<int64_t>(hp.tdt_durations.size()) != hp.joint_num_extra_outputs) {
        return fail("parakeet: stt.parakeet.tdt.durations length (%zu) must equal joint.num_extra_outputs (%d)",
                    hp.tdt_durations.size(), hp.joint_num_extra_outputs);
    }
    // A duration is a number of frames to move ahead. Zero is allowed and means staying on the
    // same frame; a negative one would move backwards.
    for (int32_t d : hp.tdt_durations) {
        if (d < 0) return fail("parakeet: stt.parakeet.tdt.durations contains negative value %d", d);
    }
    if (hp.max_symbols < 0) return fail("parakeet: stt.parakeet.tdt.max_symbols must be >= 0 (got %d)", hp.max_symbols);
    return TRANSCRIBE_STATUS_OK;
}

// Limits the front end to the settings that are implemented, so that a file asking for something
// else fails at load and does not produce features the model was not trained on.
transcribe_status check_frontend(const ParakeetHParams & hp) {
    // 18.
    TRANSCRIBE_TRY(kit::check_mel_frame(kFamily, hp));
    // The negated form also refuses NaN, which `dither < 0` would let through.
    if (!(hp.dither >= 0.0f)) return fail("parakeet: frontend dither must be >= 0 (got %f)", hp.dither);
    if (hp.frontend_type != "mel") {
        return fail("parakeet: unsupported frontend type \"%s\" (only \"mel\")", hp.frontend_type.c_str());
    }
    if (hp.window != "hann") {
        return fail("parakeet: unsupported frontend window \"%s\" (only \"hann\" is implemented)", hp.window.c_str());
    }
    if (hp.normalize != "per_feature" && hp.normalize != "none") {
        return fail("parakeet: unsupported frontend normalize \"%s\" (only \"per_feature\" and \"none\" are "
                    "implemented)",
                    hp.normalize.c_str());
    }
    // For example 512 passes and 400 is refused, since a radix-2 transform halves its length down
    // to 1.
    if (!is_power_of_two(hp.n_fft)) {
        return fail("parakeet: frontend n_fft (%d) must be a power of 2 (radix-2 FFT requirement)", hp.n_fft);
    }
    return TRANSCRIBE_STATUS_OK;
}

// A chunked_limited encoder masks every key outside [chunk start - left
// chunks, chunk end); a negative right context, or a left context of a whole
// chunk or more below zero, leaves rows with no key at all (an undefined
// softmax), so such files are refused.
transcribe_status check_chunked_context(const ParakeetHParams & hp) {
    if (hp.att_context_style != ATT_CHUNKED_LIMITED) return TRANSCRIBE_STATUS_OK;
    const int32_t right = hp.att_context_right, left = hp.att_context_left;
    // The right side is tested first so that a value of -1 cannot lead to a division by zero. A
    // chunk is right + 1 frames and the division truncates toward zero: with right = 3, a left of
    // -3 gives 0 and passes, while -4 gives -1 and is refused.
    if (right < 0 || left / (right + 1) < 0) {
        return fail("parakeet: chunked_limited attention needs att_context_right >= 0 and att_context_left > "
                    "-(right + 1) (got [%d, %d]); such a context masks every key of a row",
                    left, right);
    }
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace

// Expects a freshly constructed hp: the optional groups set has_prompt, has_vad_head and
// has_spk_kernel to true but do not reset them. Values are written as they are read, so after a
// failure hp is partly filled and should be discarded. A null context returns without a log line.
// ctc_vocab is not set here.
transcribe_status read_parakeet_hparams(const gguf_context * ctx, ParakeetHParams & hp) {
    if (!ctx) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    TRANSCRIBE_TRY(read_encoder(ctx, hp));
    TRANSCRIBE_TRY(read_head(ctx, hp));
    TRANSCRIBE_TRY(read_frontend(ctx, hp));
    TRANSCRIBE_TRY(read_prompt(ctx, hp));
    TRANSCRIBE_TRY(read_masking_and_budget(ctx, hp));
    TRANSCRIBE_TRY(read_vad(ctx, hp));
    // 15. Cross checks.
    if ((hp.length_mask || hp.has_vad_head) && hp.att_context_style != ATT_REGULAR) {
        return fail("parakeet: kestrel masking / VAD head require regular attention");
    }
    // The budget key is read for each head kind, so this test has to wait until both are known. An
    // absent key means per_frame and passes with each of the heads.
    if (hp.symbol_budget_global && hp.head_kind != HEAD_TDT) {
        return fail("parakeet: tdt.symbol_budget=global requires a TDT head");
    }
    TRANSCRIBE_TRY(read_spk_kernels(ctx, hp));
    TRANSCRIBE_TRY(check_shapes(hp));
    TRANSCRIBE_TRY(check_frontend(hp));
    TRANSCRIBE_TRY(check_segmenter_advances(hp));
    TRANSCRIBE_TRY(check_chunked_context(hp));
    TRANSCRIBE_TRY(check_conv_context(kFamily, hp.conv_kernel, hp.conv_context_left, hp.conv_context_right));
    return TRANSCRIBE_STATUS_OK;
}

// The family name is used only in the log line. The arithmetic is in 64 bits so that large left
// and right values from a damaged file cannot overflow when added.
transcribe_status check_conv_context(const char * family, int32_t kernel, int32_t left, int32_t right) {
    // One negative side is enough to select symmetric padding, and the value of the other side is
    // then ignored.
    const bool symmetric = left < 0 || right < 0;
    const int64_t pl = symmetric ? (int64_t{kernel} - 1) / 2 : left;
    const int64_t pr = symmetric ? pl : right;
    // With kernel 9, symmetric padding gives 4 + 4 = 8 and passes, as does an explicit [8, 0].
    // With kernel 8 it gives 3 + 3 = 6 where 7 is needed, so an even kernel must state both sides.
    // The largest symmetric kernel is 8191, with 4095 frames on each side.
    if (pl + pr == int64_t{kernel} - 1 && pl < 4096 && pr < 4096) return TRANSCRIBE_STATUS_OK;
    log_msg(TRANSCRIBE_LOG_ERROR,
            "%s: convolution context [%d, %d] does not fit conv_kernel %d (left + right must be conv_kernel - 1, each "
            "side below 4096 frames)",
            family, left, right, kernel);
    return kBad;
}

double ms_per_encoder_frame(const ParakeetHParams & hp) {
    // Avoids dividing by zero for hparams that have not been read yet; callers get 0 in that case.
    if (hp.sample_rate <= 0) return 0.0;
    // Converting the first factor makes the whole product floating point, so neither overflow nor
    // integer division can distort it. A factor of 8 with a hop of 160 at 16000 Hz gives 80 ms.
    return static_cast<double>(hp.subsampling_factor) * 1000.0 * hp.hop_length / hp.sample_rate;
}

// Applies the rounding of each stage in turn, because one division by 8 would give different
// counts. From 1000 frames the regular stages give 500, 250, 125 and the causal ones 501, 251,
// 126. The style with right context uses the regular formula. Zero frames come out as 1 in both
// cases, so callers must handle empty input themselves.
int64_t subsampled_length(const ParakeetHParams & hp, int64_t frames) {
    const bool causal = hp.att_context_style == ATT_CHUNKED_LIMITED;
    int64_t f = frames;
    for (int i = 0; i < 3; ++i) f = causal ? f / 2 + 1 : (f - 1) / 2 + 1;
    return f;
}

}  // namespace transcribe::parakeet
