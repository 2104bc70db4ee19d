/*
 * Loads a speaker-activity model made of a conformer encoder followed by a transformer and speaker
 * heads. Loading goes in a fixed order: read and validate the keys, derive the encoder's conformer
 * settings from them, then resolve the encoder tensors through the recogniser's own lookup and the
 * remaining tensors through a local one. Batch-norm folding is a separate later step, because it
 * needs the resolved blocks and their values. The derived mel settings must describe the same
 * front end the encoder shapes were computed from.
 */
#include "arch/parakeet/sortformer_embedded.h"

#include <cmath>
#include <cstdio>

#include "arch/parakeet/host_decoder.h"
#include "arch/kit/batch_norm_fold.h"
#include "arch/kit/keys.h"
#include "arch/kit/frame_keys.h"
#include "arch/kit/mel_geometry.h"
#include "arch/kit/try.h"
#include "backend/transcribe_backend.h"
#include "core/log.h"
#include "gguf.h"
#include "loader/file_limits.h"
#include "loader/loader.h"

namespace transcribe::sortformer {

namespace {

constexpr transcribe_status kBad = TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;

// Shared by the typed readers below, so that a missing key and a key of the wrong type are
// reported alike whatever the value type. The reader's output type must match T.
template <typename T, typename Reader>
transcribe_status read_key(const gguf_context * ctx, const char * key, T & out, Reader reader) {
    switch (reader(ctx, key, out)) {
        case KV_READ: return TRANSCRIBE_STATUS_OK;
        case KV_ABSENT: log_msg(TRANSCRIBE_LOG_ERROR, "sortformer: missing KV %s", key); return kBad;
        case KV_WRONG_TYPE: break;
    }
    log_msg(TRANSCRIBE_LOG_ERROR, "sortformer: KV %s has wrong type", key);
    return kBad;
}

// Read as unsigned, stored as signed: 4294967295 arrives as -1. That is why the checks after
// reading test for negative values and not just zero. On failure the output keeps its previous
// value.
transcribe_status u32(const gguf_context * ctx, const char * key, int32_t & out) {
    uint32_t v = 0;
    const transcribe_status st = read_key(ctx, key, v, read_uint32_kv);
    if (st == TRANSCRIBE_STATUS_OK) out = static_cast<int32_t>(v);
    return st;
}

transcribe_status str(const gguf_context * ctx, const char * key, std::string & out) {
    return read_key(ctx, key, out, read_string_kv);
}

transcribe_status f32(const gguf_context * ctx, const char * key, float & out) {
    return read_key(ctx, key, out, read_float32_kv);
}

// Resolves the diarizer's own tensors under one prefix, with the same sticky flag as the conformer
// lookup: the first failure is logged and later calls return null.
struct TensorLookup {
    ggml_context * meta;
    std::string prefix;
    bool failed = false;

    // want1 < 0: a vector (second dimension 1).
    ggml_tensor * get(const std::string & name, int64_t want0, int64_t want1) {
        if (failed) return nullptr;
        const std::string full = prefix + name;
        // A full name above 160 characters is not looked up and counts as missing.
        ggml_tensor * t = full.size() <= 160 ? ggml_get_tensor(meta, full.c_str()) : nullptr;
        if (!t) {
            log_msg(TRANSCRIBE_LOG_ERROR, "sortformer: missing tensor %s", full.c_str());
            failed = true;
            return nullptr;
        }
        // ggml fills unused dimensions with 1, so this rejects tensors of higher rank whose first
        // two sizes happen to match.
        const bool rest_one = t->ne[2] == 1 && t->ne[3] == 1;
        // A vector request such as (I, -1) accepts exactly [I, 1, 1, 1]. The message below prints
        // the request as passed, so a wanted vector shows -1 there.
        if (t->ne[0] != want0 || t->ne[1] != (want1 < 0 ? 1 : want1) || !rest_one) {
            log_msg(TRANSCRIBE_LOG_ERROR, "sortformer: tensor %s shape mismatch: have [%lld,%lld] want [%lld,%lld]",
                    full.c_str(), (long long) t->ne[0], (long long) t->ne[1], (long long) want0, (long long) want1);
            failed = true;
            return nullptr;
        }
        return t;
    }
};

}  // namespace

// Stops at the first key that cannot be read, leaving earlier fields already written. The
// relations between values are checked after the reads, since they combine several keys.
transcribe_status read_sortformer_hparams(const gguf_context * ctx, SortformerHParams & hp) {
    if (!ctx) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    TRANSCRIBE_TRY(u32(ctx, "stt.sortformer.max_speakers", hp.max_speakers));
    TRANSCRIBE_TRY(u32(ctx, "stt.sortformer.frame_hop", hp.frame_hop));
    TRANSCRIBE_TRY(kit::read_conformer_sizes(ctx, "sortformer", "stt.sortformer.encoder.",
                                             {&hp.enc_n_layers, &hp.enc_d_model, &hp.enc_n_heads, &hp.enc_d_ff,
                                              &hp.enc_conv_kernel, &hp.enc_subsampling_factor},
                                             u32));
    TRANSCRIBE_TRY(u32(ctx, "stt.sortformer.encoder.subsampling_channels", hp.enc_subsampling_channels));
    TRANSCRIBE_TRY(u32(ctx, "stt.sortformer.encoder.feat_in", hp.enc_feat_in));
    TRANSCRIBE_TRY(u32(ctx, "stt.sortformer.encoder.pos_emb_max_len", hp.enc_pos_emb_max_len));
    TRANSCRIBE_TRY(str(ctx, "stt.sortformer.encoder.conv_norm_type", hp.enc_conv_norm_type));
    TRANSCRIBE_TRY(kit::read_layer_count(ctx, "sortformer", "stt.sortformer.transformer.n_layers", hp.tf_n_layers, u32));
    TRANSCRIBE_TRY(u32(ctx, "stt.sortformer.transformer.d_model", hp.tf_d_model));
    TRANSCRIBE_TRY(u32(ctx, "stt.sortformer.transformer.n_heads", hp.tf_n_heads));
    TRANSCRIBE_TRY(u32(ctx, "stt.sortformer.transformer.d_ff", hp.tf_d_ff));
    TRANSCRIBE_TRY(str(ctx, "stt.sortformer.transformer.activation", hp.tf_activation));
    // This key is optional: absence keeps the false set here, and a wrong type is still an error.
    // Setting it first also clears a value left from an earlier use of the struct.
    hp.tf_pre_ln = false;
    if (read_bool_kv(ctx, "stt.sortformer.transformer.pre_ln", hp.tf_pre_ln) == KV_WRONG_TYPE) {
        log_msg(TRANSCRIBE_LOG_ERROR, "sortformer: KV %s has wrong type", "stt.sortformer.transformer.pre_ln");
        return kBad;
    }
    // Fills the inherited front-end fields, which later feed both the mel configuration and the
    // encoder's shapes.
    TRANSCRIBE_TRY(kit::read_frame_keys(ctx, hp, u32, str, f32));
    TRANSCRIBE_TRY(u32(ctx, "stt.sortformer.stream.chunk_len", hp.stream_chunk_len));
    TRANSCRIBE_TRY(u32(ctx, "stt.sortformer.stream.spkcache_len", hp.stream_spkcache_len));
    TRANSCRIBE_TRY(u32(ctx, "stt.sortformer.stream.fifo_len", hp.stream_fifo_len));
    TRANSCRIBE_TRY(u32(ctx, "stt.sortformer.stream.spkcache_update_period", hp.stream_spkcache_update_period));

    // Attention splits the width evenly among heads, for example 192 / 8 = 24 each. The zero test
    // comes first because the remainder would otherwise divide by zero.
    if (hp.tf_n_heads <= 0 || hp.tf_d_model % hp.tf_n_heads != 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "sortformer: tf_d_model %d not divisible by tf_n_heads %d", hp.tf_d_model,
                hp.tf_n_heads);
        return kBad;
    }
    // The key is read so that such a file is refused here: its tensor shapes would not reveal the
    // different order of normalisation.
    if (hp.tf_pre_ln) {
        log_msg(TRANSCRIBE_LOG_ERROR, "sortformer: pre_ln=true transformer not supported (post-LN only)");
        return kBad;
    }
    // The encoder's head width divides its model width, or its tensor shapes
    // cannot even be stated.
    if (hp.enc_n_heads <= 0 || hp.enc_d_model <= 0 || hp.enc_d_model % hp.enc_n_heads != 0 || hp.enc_n_layers < 0 ||
        hp.tf_n_layers < 0 || hp.max_speakers <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "sortformer: encoder d_model %d / n_heads %d / layers %d or %d speakers invalid",
                hp.enc_d_model, hp.enc_n_heads, hp.enc_n_layers, hp.max_speakers);
        return kBad;
    }
    // Output times are frames x frame_hop samples.
    if (hp.frame_hop < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "sortformer: frame_hop %d must be at least 1", hp.frame_hop);
        return kBad;
    }
    // The streaming loop steps by chunk_len x subsampling_factor mel frames
    // through an encoder of at least one block, in a stand-alone file and in
    // a recogniser that embeds the diarizer alike.
    if (hp.enc_n_layers < 1 || hp.enc_subsampling_factor != 8) {
        log_msg(TRANSCRIBE_LOG_ERROR, "sortformer: encoder n_layers %d < 1 or subsampling_factor %d is not 8",
                hp.enc_n_layers, hp.enc_subsampling_factor);
        return kBad;
    }
    // The encoder's convolution runs with the symmetric context.
    return parakeet::check_conv_context("sortformer", hp.enc_conv_kernel, -1, -1);
}

// Translates the diarizer's keys into the recogniser's settings, so the encoder can reuse the
// conformer code. Values from the file are copied and the rest are fixed by this architecture.
void derive_encoder_hparams(const SortformerHParams & hp, parakeet::ParakeetHParams & out) {
    // Starting from defaults keeps heads, prompts and other optional features of a recogniser
    // switched off.
    out = parakeet::ParakeetHParams{};
    out.n_layers = hp.enc_n_layers;
    out.d_model = hp.enc_d_model;
    out.n_heads = hp.enc_n_heads;
    out.d_ff = hp.enc_d_ff;
    out.conv_kernel = hp.enc_conv_kernel;
    out.subsampling_factor = hp.enc_subsampling_factor;
    out.subsampling_channels = hp.enc_subsampling_channels;
    out.pos_emb_max_len = hp.enc_pos_emb_max_len;
    // Makes the conformer lookup require the bias tensors as well.
    out.use_bias = true;
    out.xscaling = true;
    out.att_context_left = -1;
    out.att_context_right = -1;
    // Also selects the non-causal bin count in subsampled_bins: 80 mel bands become 10, where the
    // chunked style would give 11.
    out.att_context_style = parakeet::ATT_REGULAR;
    out.conv_context_left = -1;
    out.conv_context_right = -1;
    // With this the lookup requires the running statistics that the later fold consumes.
    out.conv_norm_type = parakeet::CONV_NORM_BATCH;
    // The band count determines the width of the subsampler's projection, so a file whose mel keys
    // disagree with its tensors fails at load.
    out.num_mels = hp.num_mels;
    out.sample_rate = hp.sample_rate;
    out.n_fft = hp.n_fft;
    out.win_length = hp.win_length;
    out.hop_length = hp.hop_length;
    out.normalize = hp.normalize;
    out.dither = hp.dither;
    out.pre_emphasis = hp.pre_emphasis;
}

// Resolves what lies behind the encoder: the projection, transformer blocks and speaker heads. A
// null prefix means the names are used as they stand.
transcribe_status build_sortformer_weights(ggml_context * meta, const SortformerHParams & hp, SortformerWeights & w,
                                           const char * prefix) {
    if (!meta) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    TensorLookup L{meta, prefix ? prefix : ""};
    const int64_t I = hp.tf_d_model, E = hp.enc_d_model, F = hp.tf_d_ff, S = hp.max_speakers;
    // Bridges the two widths: encoder frames of size E become transformer inputs of size I.
    w.encoder_proj_w = L.get("diar.encoder_proj.weight", E, I);
    w.encoder_proj_b = L.get("diar.encoder_proj.bias", I, -1);
    w.blocks.clear();
    // Blocks are added one at a time and the loop ends at the first failure, so an oversized layer
    // count costs no large allocation.
    for (int n = 0; n < hp.tf_n_layers && !L.failed; ++n) {
        SortformerTfBlock & b = w.blocks.emplace_back();
        // Puts the block number into the name: block 2 with "attn.q.weight" looks up
        // "tf.blocks.2.attn.q.weight" after the prefix.
        auto g = [&](const char * rest, int64_t a, int64_t c) {
            char buf[96];
            std::snprintf(buf, sizeof buf, "tf.blocks.%d.%s", n, rest);
            return L.get(buf, a, c);
        };
        b.norm1_w = g("norm_1.weight", I, -1);
        b.norm1_b = g("norm_1.bias", I, -1);
        // The attention matrices span the full width, so the head count never shows in a shape. A
        // bad count has to be caught when the keys are read.
        b.q_w = g("attn.q.weight", I, I);
        b.q_b = g("attn.q.bias", I, -1);
        b.k_w = g("attn.k.weight", I, I);
        b.k_b = g("attn.k.bias", I, -1);
        b.v_w = g("attn.v.weight", I, I);
        b.v_b = g("attn.v.bias", I, -1);
        b.out_w = g("attn.out.weight", I, I);
        b.out_b = g("attn.out.bias", I, -1);
        b.norm2_w = g("norm_2.weight", I, -1);
        b.norm2_b = g("norm_2.bias", I, -1);
        b.ff_in_w = g("ff.in.weight", I, F);
        b.ff_in_b = g("ff.in.bias", F, -1);
        b.ff_out_w = g("ff.out.weight", F, I);
        b.ff_out_b = g("ff.out.bias", I, -1);
    }
    w.fc1_w = L.get("diar.fc1.weight", I, I);
    w.fc1_b = L.get("diar.fc1.bias", I, -1);
    w.single_spk_head_w = L.get("diar.single_spk_head.weight", I, S);
    w.single_spk_head_b = L.get("diar.single_spk_head.bias", S, -1);
    // This head takes inputs twice the transformer width, unlike the single-speaker head above: I
    // = 192 means 384 inputs here and 192 there.
    w.spk_head_w = L.get("diar.spk_head.weight", 2 * I, S);
    w.spk_head_b = L.get("diar.spk_head.bias", S, -1);
    return L.failed ? kBad : TRANSCRIBE_STATUS_OK;
}

// The prefix applies to tensor names; the metadata keys have fixed names. The steps depend on each
// other, since each lookup takes its shapes from the settings filled before it. After a failure
// the output may be partly filled.
transcribe_status init_embedded_diarizer(const gguf_context * gguf, ggml_context * meta, const char * prefix,
                                         SortformerEmbedded & out) {
    if (!gguf || !meta) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    TRANSCRIBE_TRY(read_sortformer_hparams(gguf, out.hp));
    derive_encoder_hparams(out.hp, out.enc_hp);
    // The encoder's tensors carry the recogniser's names under the prefix and
    // are checked like the recogniser's own, so that folding and any later
    // graph read them safely.
    TRANSCRIBE_TRY(parakeet::build_conformer_weights(meta, out.enc_hp, prefix, "sortformer", out.enc));
    return build_sortformer_weights(meta, out.hp, out.w, prefix);
}

// Batch norm at inference is a fixed scale and shift per channel. With mean 2, variance 4, weight
// 1 and bias 0.5, ignoring epsilon, the scale is 0.5 and the shift 0.5 - 2 * 0.5 = -0.5; an input
// of 4 gives 1.5 either way.
transcribe_status fuse_conformer_bn_core(std::vector<parakeet::ParakeetBlock> & blocks, int32_t d_model,
                                         const BackendPlan & plan, ggml_context *& out_ctx,
                                         ggml_backend_buffer_t & out_buffer) {
    return kit::fold_batch_norm({}, blocks, d_model, plan, out_ctx, out_buffer, kit::fma_shift);
}

// Call it after init_embedded_diarizer has bound the blocks and the tensor data has been loaded,
// because folding computes with the stored values.
transcribe_status fuse_embedded_diar_bn(SortformerEmbedded & diar, const BackendPlan & plan, ggml_context *& out_ctx,
                                        ggml_backend_buffer_t & out_buffer) {
    return fuse_conformer_bn_core(diar.enc.blocks, diar.enc_hp.d_model, plan, out_ctx, out_buffer);
}

// Sizes, normalisation and pre-emphasis come from the file; the settings below are fixed for this
// model.
MelConfig diarizer_mel_config(const SortformerHParams & hp) {
    MelConfig c = kit::mel_geometry(hp);
    c.pre_emphasis = hp.pre_emphasis;
    c.f_min = 0.0f;
    // A fixed upper edge, not derived from the sample rate; it equals half the rate for 16 kHz
    // audio.
    c.f_max = 8000.0f;
    c.normalize = hp.normalize;
    c.pad_mode = "constant";
    c.window = "hann_symmetric";
    // A partial last hop still yields a frame: 1000 samples with a hop of 160 give 7 frames, not
    // 6.
    c.ceil_frames = true;
    return c;
}

}  // namespace transcribe::sortformer
