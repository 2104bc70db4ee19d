/*
 * Builds the ggml graphs of the parakeet encoder and of its voice activity head, and computes the
 * host data for their inputs. Mel frames pass through a subsampler that shortens time eightfold,
 * in chunks when the input is long, then through the Conformer blocks and an optional prompt
 * stage. The attention layout is chosen from the context limits and the frame count and recorded
 * in EncoderBuild. The fill functions read that record, so masks and position rows must follow the
 * same block, window and origin values. Building comes first, and the inputs are filled once the
 * graph's tensors have memory.
 */
#include "arch/parakeet/encoder_graph.h"
#include "arch/kit/new_graph.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "blocks/conformer.h"
#include "blocks/conv.h"
#include "blocks/graph_util.h"
#include "blocks/heads_attention.h"
#include "core/env.h"
#include "core/log.h"
#include "debug/transcribe_debug.h"
#include "ggml-backend.h"
#include "runtime/batch.h"

namespace transcribe::parakeet {

// Starts from the caller's choices and overwrites what the model itself decides. The causal flag
// has to agree with pre_encode_stage_lengths, which switches its length formula on the same
// attention style.
conformer::ConvPolicy conv_policy(const ParakeetHParams & hp, const EncoderChoices & choices) {
    conformer::ConvPolicy p = choices.conv;
    p.causal_subsampling = hp.att_context_style == ATT_CHUNKED_LIMITED;
    p.mask_depthwise_stages = hp.length_mask && !hp.length_mask_transformers;
    p.pointwise_f32 = hp.length_mask;
    return p;
}

namespace {

using blocks::input;

// Picks the number of queries handled together, growing with the reach w0 = left + right. Limits
// of 128 on both sides give w0 = 256 and blocks of 64.
int32_t banded_block_size(int32_t w0) {
    if (w0 < 128) return 16;
    if (w0 < 256) return 32;
    if (w0 < 512) return 64;
    if (w0 < 1024) return 128;
    return 256;
}

// Chooses the attention layout for T frames.
void choose_layout(EncoderBuild & b, const ParakeetHParams & hp, int32_t T) {
    const int32_t left = hp.att_context_left, right = hp.att_context_right;
    b.att_left = left;
    b.att_right = right;
    b.block_size = b.left_reach = b.window = 0;
    // Factor by which T must exceed the window before blocks are used: 12 for chunked attention, 1
    // for local.
    int32_t scale = 1;
    if (hp.att_context_style == ATT_CHUNKED_LIMITED) {
        scale = 12;
        b.layout = AttnLayout::ChunkedFull;
        // Blocks need both limits. With left 70 and right 13 a block is 14 frames, the reach 14 *
        // (70 / 14) = 70 and the window 84, so the banded form starts above 12 * 84 = 1008 frames.
        if (left >= 0 && right >= 0) {
            b.block_size = right + 1;
            // The integer division rounds the left context down to whole blocks, as chunked
            // attention sees whole chunks only.
            b.left_reach = b.block_size * (left / b.block_size);
            b.window = b.left_reach + b.block_size;
            b.layout = AttnLayout::BandedChunked;
        }
    } else if (left < 0 || right < 0 || std::min(left, right) >= T - 1) {
        b.layout = AttnLayout::Full;
        // Marks finite limits that happen to cover all frames. The block parameters then receive
        // -1 in place of the limits.
        b.full_attention = left >= 0 && right >= 0;
    } else if (left < right) {
        b.layout = AttnLayout::Local;
    } else {
        const int32_t w0 = left + right;
        b.block_size = banded_block_size(w0);
        b.left_reach = left;
        // The query at place j of a block needs columns j to j + w0. The last one, j = block size
        // - 1, therefore sets the width to w0 plus the block size.
        b.window = w0 + b.block_size;
        b.layout = AttnLayout::BandedLocal;
    }
    const bool banded = b.layout == AttnLayout::BandedLocal || b.layout == AttnLayout::BandedChunked;
    // The product is taken in 64 bits so that a large window cannot overflow it.
    if (banded && !(static_cast<int64_t>(scale) * b.window < T && b.block_size > 0)) {
        b.layout = b.layout == AttnLayout::BandedChunked ? AttnLayout::ChunkedFull : AttnLayout::Local;
        // Cleared because the plain layouts have no blocks, and the later code reads these sizes.
        b.block_size = b.left_reach = b.window = 0;
    }
    switch (b.layout) {
        case AttnLayout::BandedLocal:
        case AttnLayout::BandedChunked:
            // Query minus key runs from left reach + block - 1 down to left reach - window + 1.
            // For reach 70, block 14 and window 84 that is 83 down to -13, which makes 97 rows
            // with the origin at 83.
            b.n_pos = b.window + b.block_size - 1;
            b.pos_origin = b.left_reach + b.block_size - 1;
            break;
        case AttnLayout::Local:
            b.n_pos = left + right + 1;
            b.pos_origin = left;
            break;
        default:
            // Without blocks or a band, distances run from T - 1 down to -(T - 1).
            b.n_pos = 2 * T - 1;
            b.pos_origin = T - 1;
            break;
    }
}

// Receives the intermediate tensors of the first block while it is being built. It holds a plain
// pointer to the build, which must outlive the construction of that block.
struct Block0Observer {
    EncoderBuild * build;
    static void on(void * user, const char * stage, ggml_tensor * t) {
        auto * self = static_cast<Block0Observer *>(user);
        // The order of the names fixes the index in block0; stages with other names are passed
        // over.
        static const char * const kStages[5] = {"after_ff1", "after_attn", "after_conv", "after_ff2", "out"};
        for (int i = 0; i < 5; ++i) {
            if (std::strcmp(stage, kStages[i]) == 0) {
                char name[64];
                std::snprintf(name, sizeof name, "enc.block.0.%s", stage);
                ggml_set_name(t, name);
                self->build->block0[i] = debug::mark_tensor_for_dump(t);
            }
        }
    }
};

ggml_tensor * ff_kernel(ggml_context * ctx, ggml_tensor * v, ggml_tensor * w0, ggml_tensor * b0, ggml_tensor * w3,
                        ggml_tensor * b3) {
    ggml_tensor * h = ggml_relu(ctx, blocks::linear(ctx, w0, v, b0));
    return blocks::linear(ctx, w3, h, b3);
}

}  // namespace

// Adds the output of small feed-forward kernels to the subsampled frames, using only those
// assigned to layer 0. With both masks the speaker kernel sees the frames scaled by the speaker
// mask and the background kernel those scaled by the background mask. Without them the result is
// that of a speaker mask of ones and a background mask of zeros.
ggml_tensor * apply_spk_kernel_injection(ggml_context * ctx, ggml_tensor * x, const ParakeetWeights & w,
                                         const ParakeetHParams & hp, ggml_tensor * spk_mask, ggml_tensor * bg_mask) {
    if (!hp.has_spk_kernel) return x;
    for (const ParakeetSpkKernel & k : w.spk_kernels) {
        if (k.layer != 0) continue;
        if (spk_mask && bg_mask) {
            x = ggml_add(ctx, x, ff_kernel(ctx, ggml_mul(ctx, x, spk_mask), k.w0, k.b0, k.w3, k.b3));
            // x already includes the speaker kernel's output here, so the order of the two
            // additions matters.
            if (k.has_bg) x = ggml_add(ctx, x, ff_kernel(ctx, ggml_mul(ctx, x, bg_mask), k.bg_w0, k.bg_b0, k.bg_w3, k.bg_b3));
        } else {
            x = ggml_add(ctx, x, ff_kernel(ctx, x, k.w0, k.b0, k.w3, k.b3));
            if (k.has_bg) {
                // The background kernel of a zero input, added to every frame.
                ggml_tensor * h = ggml_relu(ctx, k.bg_b0);
                // The bias is shaped as a matrix of one frame. The result is a single column,
                // which ggml_add repeats over all frames.
                ggml_tensor * c = blocks::linear(ctx, k.bg_w3, ggml_reshape_2d(ctx, h, h->ne[0], 1), k.bg_b3);
                x = ggml_add(ctx, x, c);
            }
        }
    }
    return conformer::named(x, "enc.pre_encode.spk_injected");
}

// Runs the subsampler over overlapping pieces of the mel input and joins their outputs into the
// frames one pass would give. For 1000 mel frames and a request of 300, chunks start at 0, 296,
// 592 and 888. On failure it returns null; chunks receives one entry per piece, with its mel
// offset and masks, for fill_length_masks.
ggml_tensor * build_chunked_pre_encode(ggml_context * ctx, const conformer::PreEncodeView & w, ggml_tensor * mel,
                                       const conformer::ConvPolicy & policy, const char * prefix, const char * family,
                                       bool masks, int32_t chunk_frames, std::vector<PreEncodeChunk> & chunks) {
    chunks.clear();
    const int64_t F = mel->ne[0];
    const int64_t margin = kPreEncodeChunkMargin;
    // Chunk starts must fall on multiples of 8, the mel frames per output frame, or the outputs of
    // two pieces would not line up.
    int64_t chunk = chunk_frames / 8 * 8;
    if (chunk >= 8 && (F + chunk - 1) / chunk > kMaxPreEncodeChunks) {
        // Too many pieces: the length is raised to the input divided by the permitted number,
        // rounded up to a multiple of 8, so the count stays within the limit.
        chunk = ((F + kMaxPreEncodeChunks - 1) / kMaxPreEncodeChunks + 7) / 8 * 8;
    }
    // A request below 8, or an input hardly longer than one chunk, is processed whole, with a
    // single entry at offset 0.
    if (chunk < 8 || F <= chunk + margin) {
        chunks.emplace_back();
        return conformer::build_pre_encode(ctx, w, mel, policy, prefix, family, masks ? &chunks.back().masks : nullptr);
    }
    // Output frame i is centred on mel frame 8 i and reaches at most 14 mel
    // frames back and 7 forward; chunks start at multiples of 8 and carry 16
    // more frames on each side whose outputs are dropped.
    auto stage = [&](int64_t f) {
        // One halving per stage. For 100 mel frames the symmetric form gives 50, 25, 13 and the
        // causal one 51, 26, 14.
        for (int i = 0; i < 3; ++i) f = policy.causal_subsampling ? f / 2 + 1 : (f - 1) / 2 + 1;
        return f;
    };
    const int64_t T = stage(F);
    ggml_tensor * out = nullptr;
    for (int64_t c0 = 0; c0 < F; c0 += chunk) {
        const int64_t c1 = std::min(F, c0 + chunk);
        // The margin is cut off at both ends of the input, where the subsampler's own padding
        // applies just as in a single pass.
        const int64_t a = std::max<int64_t>(0, c0 - margin), b = std::min(F, c1 + margin);
        // Only the time axis is narrowed. The strides stay those of the full mel tensor, so no
        // data is copied.
        ggml_tensor * view = ggml_view_4d(ctx, mel, b - a, mel->ne[1], mel->ne[2], mel->ne[3], mel->nb[1], mel->nb[2],
                                          mel->nb[3], static_cast<size_t>(a) * mel->nb[0]);
        chunks.emplace_back();
        chunks.back().mel_offset = a;
        ggml_tensor * y = conformer::build_pre_encode_features(ctx, w, view, policy, prefix, family,
                                                               masks ? &chunks.back().masks : nullptr);
        if (!y) return nullptr;
        // Number of leading outputs that belong to the margin. The chunk from 296 to 592 with 16
        // extra frames starts at 280, so 296 / 8 - 280 / 8 = 2 outputs are skipped.
        const int64_t first = c0 / 8 - a / 8;
        // Inner chunks keep one output per 8 mel frames, here 74 - 37 = 37. The last one keeps
        // everything up to T, because the stage formulas can give more frames than F / 8.
        const int64_t keep = (c1 == F ? T : c1 / 8) - c0 / 8;
        if (keep <= 0 || first + keep > y->ne[1]) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s encoder: subsampler chunk [%lld, %lld) gave %lld frames", family,
                    static_cast<long long>(a), static_cast<long long>(b), static_cast<long long>(y->ne[1]));
            return nullptr;
        }
        ggml_tensor * part = ggml_view_3d(ctx, y, y->ne[0], keep, y->ne[2], y->nb[1], y->nb[2],
                                          static_cast<size_t>(first) * y->nb[1]);
        // Each chunk's frames go straight to their place in one tensor of
        // all T frames (the first chunk's padded to T, then the others set
        // in place), so every frame is copied once however many chunks.
        GGML_ASSERT(c0 / 8 + keep <= T);
        if (!out) {
            out = ggml_pad(ctx, ggml_cont(ctx, part), 0, static_cast<int>(T - keep), 0, 0);
        } else {
            out = ggml_set_inplace(ctx, out, part, out->nb[1], out->nb[2], out->nb[3],
                                   static_cast<size_t>(c0 / 8) * out->nb[1]);
        }
    }
    // The output matrix once over the kept frames of every chunk.
    return conformer::pre_encode_output(ctx, w, out, prefix);
}

// Builds the whole encoder graph and returns its inputs and outputs in one record. An error
// returns the record early, and the graph pointer is assigned only near the end, after the output
// exists. speaker_pass adds the frame selection and the speaker masks.
EncoderBuild build_encoder_graph(ggml_context * ctx, const ParakeetWeights & w, const ParakeetHParams & hp,
                                 int32_t n_mel_frames, blocks::KvCast kv_cast, const EncoderChoices & choices,
                                 int32_t batch, bool length_mask_flag, int32_t chunk_frames,
                                 const BufferedStreamMaskOverride * buffered, bool speaker_pass, int32_t keep_count) {
    EncoderBuild b;
    if (!ctx || n_mel_frames < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void *>(ctx),
                n_mel_frames);
        return b;
    }
    if (hp.subsampling_factor != 8) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet encoder: unsupported subsampling_factor=%d (only 8 implemented)",
                hp.subsampling_factor);
        return b;
    }
    if (hp.num_mels <= 0 || hp.num_mels % 8 != 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet encoder: n_mels=%d not divisible by subsampling_factor=%d", hp.num_mels,
                hp.subsampling_factor);
        return b;
    }
    // Counts below 2, zero and negative ones included, mean a single utterance.
    if (batch < 2) batch = 1;
    b.batch = batch;
    // Two or more utterances can differ in length, so a batch needs masks. A single one gets them
    // when the caller or the model asks.
    const bool masking = length_mask_flag || (batch == 1 && hp.length_mask) || batch >= 2;
    const conformer::ConvPolicy policy = conv_policy(hp, choices);

    b.mel_in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, n_mel_frames, hp.num_mels, 1, batch);
    if (!b.mel_in) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet encoder: failed to allocate mel_in tensor");
        return b;
    }
    ggml_set_name(b.mel_in, "mel.in");
    ggml_set_input(b.mel_in);
    ggml_tensor * x = build_chunked_pre_encode(ctx, w.pre_encode, b.mel_in, policy, "enc.pre_encode", "parakeet",
                                               masking, chunk_frames, b.pre_chunks);
    if (!x) return b;
    b.pre_encode_out = debug::mark_tensor_for_dump(x);
    if (hp.xscaling) x = conformer::named(ggml_scale(ctx, x, std::sqrt(static_cast<float>(hp.d_model))), "enc.pre_encode.xscaled");
    // Counts the subsampler's frames before any selection, whereas n_frames below holds what the
    // blocks really see.
    b.n_pre_frames = static_cast<int32_t>(x->ne[1]);
    if (speaker_pass && keep_count > 0 && batch == 1) {
        b.mt_keep_in = input(ctx, GGML_TYPE_I32, "mt_keep.in", keep_count);
        // Keeps only the listed frames, in the order of the list. Flattening to two dimensions
        // drops the batch axis, hence the condition of a single utterance above.
        x = ggml_get_rows(ctx, ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1]), b.mt_keep_in);
        x = conformer::named(ggml_reshape_3d(ctx, x, x->ne[0], x->ne[1], 1), "enc.pre_encode.mt_gathered");
    }
    // The masks are sized after the selection and have one value per frame, which spreads over the
    // feature width.
    if (speaker_pass && hp.has_spk_kernel) {
        const int64_t frames = x->ne[1];
        b.spk_mask_in = input(ctx, GGML_TYPE_F32, "spk_mask.in", 1, frames);
        b.bg_mask_in = input(ctx, GGML_TYPE_F32, "bg_mask.in", 1, frames);
    }
    x = apply_spk_kernel_injection(ctx, x, w, hp, b.spk_mask_in, b.bg_mask_in);

    const int32_t T = static_cast<int32_t>(x->ne[1]);
    b.n_frames = T;
    ggml_tensor * out = x;
    // Without blocks the subsampled frames go on directly, and no attention inputs are created.
    if (hp.n_layers > 0 && !w.blocks.empty()) {
        choose_layout(b, hp, T);
        // A buffered stream works with a full T x T mask, whatever layout was chosen. The position
        // table has to be reset with it, as it may have been sized for a window.
        if (buffered) {
            b.layout = AttnLayout::ChunkedFull;
            b.full_attention = false;
            b.block_size = b.left_reach = b.window = 0;
            b.n_pos = 2 * T - 1;
            b.pos_origin = T - 1;
        }
        const bool banded = b.layout == AttnLayout::BandedLocal || b.layout == AttnLayout::BandedChunked;
        const bool chunked = b.layout == AttnLayout::ChunkedFull || b.layout == AttnLayout::BandedChunked;
        b.pos_in = input(ctx, GGML_TYPE_F32, "pos_emb.in", hp.d_model, b.n_pos);
        if (banded) {
            // Rounded up, so a last block that is only partly filled still gets its own mask.
            // Utterances of a batch follow one another along the last axis.
            const int64_t n_blocks = (T + b.block_size - 1) / b.block_size;
            b.attn_mask_in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, b.window, b.block_size, 1, n_blocks * batch);
        } else if (chunked) {
            // One T x T mask serves the whole batch, since it depends on the limits and T only.
            b.attn_mask_in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, T, T, 1, 1);
        }
        if (b.attn_mask_in) {
            ggml_set_name(b.attn_mask_in, "attn.chunked_mask.in");
            ggml_set_input(b.attn_mask_in);
        }
        // Needed only when some frames at the end are not valid; with all T valid there is nothing
        // to blank.
        if (buffered && buffered->valid >= 0 && buffered->valid < T) {
            b.conv_pad_mask_in = input(ctx, GGML_TYPE_F32, "conv.pad_mask.in", T, 1, 1, 1);
        }
        if (masking) {
            if (!banded) {
                b.key_pad_mask_in = input(ctx, GGML_TYPE_F32, "attn.pad_mask.in", T, 1, 1, batch);
            }
            // The batch is on the third axis here but on the fourth in the key mask, following the
            // layouts of convolution and attention.
            b.conv_pad_mask_in = input(ctx, GGML_TYPE_F32, "conv.pad_mask.batch.in", T, 1, batch, 1);
        }

        conformer::BlockParams p = block_params(hp, kv_cast, policy, choices.flash);
        // -1 stands for no limit.
        p.att_left = b.full_attention ? -1 : b.att_left;
        p.att_right = b.full_attention ? -1 : b.att_right;
        if (b.layout == AttnLayout::Full) p.att_left = p.att_right = -1;
        p.att_style = chunked ? conformer::AttStyle::ChunkMask : conformer::AttStyle::Band;
        p.chunk_size = banded ? b.block_size : 0;
        p.chunk_left_pad = b.left_reach;
        p.chunk_window = b.window;
        p.chunk_mask = b.attn_mask_in;
        p.att_mask = b.key_pad_mask_in;
        p.conv_time_mask = b.conv_pad_mask_in;

        const bool layer_norm_conv = hp.conv_norm_type == CONV_NORM_LAYER;
        Block0Observer obs_state{&b};
        // Both objects live on the stack, which is enough because the observer is called only
        // while block 0 is being built.
        conformer::BlockObserver obs{&Block0Observer::on, &obs_state};
        // With a single layer the middle and the last index are both 0.
        b.mid_index = hp.n_layers / 2;
        b.last_index = hp.n_layers - 1;
        for (int32_t i = 0; i < hp.n_layers; ++i) {
            const conformer::BlockView v = w.blocks[static_cast<size_t>(i)].view(layer_norm_conv);
            out = conformer::build_conformer_block(ctx, out, b.pos_in, v, p, i == 0 ? &obs : nullptr);
            if (!out) {
                log_msg(TRANSCRIBE_LOG_ERROR, "parakeet encoder: conformer block %d could not be built", i);
                return b;
            }
            if (i == b.mid_index) b.mid_out = debug::mark_tensor_for_dump(out);
            if (i == b.last_index) b.last_out = out;
        }
    }
    b.enc_final = conformer::named(out, "enc.final");
    if (hp.has_prompt) {
        // Marked as an output because the prompt stage consumes it; otherwise the allocator could
        // reuse its memory before it is read.
        ggml_set_output(b.enc_final);
        b.prompt_in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, hp.num_prompts, T, batch, 1);
        if (!b.prompt_in) {
            log_msg(TRANSCRIBE_LOG_ERROR, "parakeet encoder: failed to allocate prompt.one_hot.in tensor");
            return b;
        }
        ggml_set_name(b.prompt_in, "prompt.one_hot.in");
        ggml_set_input(b.prompt_in);
        // Joins the one-hot prompt to the features of each frame, so the first prompt layer takes
        // the encoder width plus num_prompts.
        ggml_tensor * cat = ggml_concat(ctx, out, ggml_reshape_3d(ctx, b.prompt_in, hp.num_prompts, T, batch), 0);
        ggml_tensor * h = ggml_relu(ctx, blocks::linear(ctx, w.prompt_w0, cat, w.prompt_b0));
        out = conformer::named(blocks::linear(ctx, w.prompt_w2, h, w.prompt_b2), "enc.prompted");
        b.enc_prompted = out;
    }
    b.output = out;
    ggml_set_output(out);
    b.graph = kit::new_graph(ctx, kEncoderGraphNodes, "parakeet encoder: ggml_new_graph_custom failed");
    if (!b.graph) {
        // Cleared so that a record without a graph does not offer an output either.
        b.output = nullptr;
        return b;
    }
    ggml_build_forward_expand(b.graph, out);
    if (hp.has_prompt) ggml_build_forward_expand(b.graph, b.enc_final);
    return b;
}

// Builds the speech detector: the encoder's subsampler, a projection, a convolution over
// neighbouring frames and a sigmoid that leaves one probability per subsampled frame. A missing
// head or empty input returns a record without a graph.
VadBuild build_vad_graph(ggml_context * ctx, const ParakeetWeights & w, const ParakeetHParams & hp,
                         int32_t n_mel_frames, const EncoderChoices & choices, int32_t chunk_frames) {
    VadBuild v;
    if (!ctx || n_mel_frames < 1 || !hp.has_vad_head || !w.vad_proj_w) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet vad: invalid arg (no vad head or empty mel)");
        return v;
    }
    conformer::ConvPolicy policy = conv_policy(hp, choices);
    // The detector subsamples symmetrically even for a model whose encoder is causal, so the two
    // can differ in frame count: 13 against 14 for 100 mel frames.
    policy.causal_subsampling = false;
    v.mel_in = input(ctx, GGML_TYPE_F32, "vad.mel.in", n_mel_frames, hp.num_mels, 1, 1);
    ggml_tensor * x = build_chunked_pre_encode(ctx, w.pre_encode, v.mel_in, policy, "vad.pre_encode", "parakeet vad",
                                               true, chunk_frames, v.pre_chunks);
    if (!x) return v;
    v.pre_encode_out = debug::mark_tensor_for_dump(x);
    const int64_t T = x->ne[1], D = hp.d_model, Hv = hp.vad_hidden, K = hp.vad_context_kernel;
    v.n_frames = static_cast<int32_t>(T);
    x = ggml_reshape_2d(ctx, x, D, T);
    ggml_tensor * proj = ggml_silu(ctx, blocks::linear(ctx, ggml_reshape_2d(ctx, w.vad_proj_w, D, Hv), x, w.vad_proj_b));
    v.proj = debug::mark_tensor_for_dump(conformer::named(proj, "vad.proj"));
    // The convolution wants time on the first axis. A transpose only swaps strides, so ggml_cont
    // lays the data out anew.
    ggml_tensor * tm = ggml_cont(ctx, ggml_transpose(ctx, proj));  // [T, Hv]
    // Padding by K / 2 on both sides keeps the T frames when K is odd, for example 2 for a kernel
    // of 5. The reshape to T frames below relies on that.
    ggml_tensor * c = conformer::conv_1d_f32(ctx, w.vad_ctx_w, ggml_reshape_3d(ctx, tm, T, Hv, 1), 1,
                                             static_cast<int>(K / 2), 1);  // [T, Hv, 1]
    c = ggml_add(ctx, c, ggml_reshape_2d(ctx, w.vad_ctx_b, 1, Hv));
    c = ggml_silu(ctx, c);
    ggml_tensor * cc = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, c, T, Hv)));  // [Hv, T]
    v.ctx = debug::mark_tensor_for_dump(conformer::named(cc, "vad.ctx"));
    ggml_tensor * logit = blocks::linear(ctx, ggml_reshape_2d(ctx, w.vad_out_w, Hv, 1), cc, w.vad_out_b);
    v.prob = conformer::named(ggml_sigmoid(ctx, logit), "vad.prob");
    ggml_set_output(v.prob);
    v.graph = kit::new_graph(ctx, kVadGraphNodes, "parakeet vad: ggml_new_graph_custom failed");
    if (!v.graph) {
        v.prob = nullptr;
        return v;
    }
    ggml_build_forward_expand(v.graph, v.prob);
    return v;
}

// Fills the mask of the banded local layout, 0 for visible and -infinity for hidden. Row j of
// block blk is query blk * B + j, and column c is key blk * B - left + c. With left 3, right 1 and
// B 2, query 3 is row 1 of block 1 and sees columns 1 to 5, which are keys 0 to 4.
void compute_local_window_mask(float * buf, int32_t T, int32_t B, int32_t left, int32_t right, int32_t W) {
    const int32_t n_blocks = (T + B - 1) / B;
    std::fill(buf, buf + static_cast<size_t>(n_blocks) * B * W, -INFINITY);
    for (int32_t blk = 0; blk < n_blocks; ++blk) {
        for (int32_t j = 0; j < B; ++j) {
            float * row = buf + (static_cast<size_t>(blk) * B + j) * W;
            const int32_t q = blk * B + j;
            if (q >= T) {
                // Rows past the last frame only fill up the block. One open column keeps softmax
                // from working on nothing but -infinity, which would give NaN.
                row[0] = 0.0f;
                continue;
            }
            for (int32_t c = j; c <= j + left + right && c < W; ++c) {
                const int32_t key = blk * B - left + c;
                // Windows at both ends reach beyond the frames; those columns stay closed.
                if (key >= 0 && key < T) row[c] = 0.0f;
            }
        }
    }
}

// Mask of the banded chunked layout. All queries of a block see the same keys, namely their own
// block and the L blocks before it, so the row's place j does not matter. With B 14 and L 5, block
// 2 starts at key -42 and its first 42 columns stay closed.
void compute_chunked_limited_window_mask(float * buf, int32_t T, int32_t B, int32_t L) {
    const int32_t n_blocks = (T + B - 1) / B;
    const int32_t W = B * (L + 1);
    std::fill(buf, buf + static_cast<size_t>(n_blocks) * B * W, -INFINITY);
    for (int32_t blk = 0; blk < n_blocks; ++blk) {
        for (int32_t j = 0; j < B; ++j) {
            float * row = buf + (static_cast<size_t>(blk) * B + j) * W;
            if (blk * B + j >= T) {
                row[0] = 0.0f;
                continue;
            }
            for (int32_t c = 0; c < W; ++c) {
                const int32_t key = (blk - L) * B + c;
                if (key >= 0 && key < T) row[c] = 0.0f;
            }
        }
    }
}

// The same chunk rule as one T x T matrix. With left 4 and right 1 chunks are 2 frames and L is 2,
// so frame 7 lies in chunk 3 and sees frames 2 to 7.
void compute_chunked_full_mask(float * buf, int32_t T, int32_t left, int32_t right) {
    std::fill(buf, buf + static_cast<size_t>(T) * T, -INFINITY);
    // A right limit of -1 would make the chunk size 0, which is a divisor below.
    if (right < 0) return;
    const int32_t B = right + 1;
    const int32_t L = left / B;
    for (int32_t i = 0; i < T; ++i) {
        const int32_t h = i / B;
        const int32_t lo = std::max(0, B * (h - L));
        const int32_t hi = std::min(T, B * (h + 1));
        for (int32_t k = lo; k < hi; ++k) buf[static_cast<size_t>(i) * T + k] = 0.0f;
    }
}

// Writes sine and cosine pairs for relative distances. Row i stands for distance origin - i, so
// row origin is distance 0 with sines 0 and cosines 1, and rows after it are negative. The buffer
// must hold n_pos * D values.
void fill_position_table(float * buf, int32_t D, int32_t n_pos, int32_t origin) {
    std::vector<float> freq(static_cast<size_t>(D / 2));
    for (int32_t k = 0; k < D / 2; ++k) {
        freq[static_cast<size_t>(k)] = std::exp(-std::log(10000.0f) * (2.0f * static_cast<float>(k)) / static_cast<float>(D));
    }
    for (int32_t i = 0; i < n_pos; ++i) {
        const float p = static_cast<float>(origin - i);
        float * row = buf + static_cast<size_t>(i) * D;
        for (int32_t k = 0; k < D / 2; ++k) {
            row[2 * k] = std::sin(p * freq[static_cast<size_t>(k)]);
            row[2 * k + 1] = std::cos(p * freq[static_cast<size_t>(k)]);
        }
        // An odd width leaves one column without a pair, which is set to 0 so that no old buffer
        // content remains in it.
        if (D % 2) row[D - 1] = 0.0f;
    }
}

// Computes and uploads the position table and the attention mask for the layout recorded in the
// build. The graph's tensors must already have backend memory. scratch is reused for both, so its
// content does not outlast the call.
void fill_attention_inputs(const EncoderBuild & b, int32_t d_model, std::vector<float> & scratch) {
    if (b.pos_in) {
        scratch.resize(static_cast<size_t>(d_model) * b.n_pos);
        fill_position_table(scratch.data(), d_model, b.n_pos, b.pos_origin);
        ggml_backend_tensor_set(b.pos_in, scratch.data(), 0, ggml_nbytes(b.pos_in));
        if (debug::enabled()) {
            const int64_t shape[2] = {b.n_pos, d_model};
            debug::dump_host_f32("enc.pos_emb", scratch.data(), static_cast<int64_t>(scratch.size()), shape, 2,
                                 "encoder.pos_emb");
        }
    }
    // The full and local layouts have no mask tensor; their limits go to the blocks as numbers.
    if (!b.attn_mask_in) return;
    const int32_t T = b.n_frames;
    scratch.resize(static_cast<size_t>(ggml_nelements(b.attn_mask_in)));
    if (b.layout == AttnLayout::BandedLocal || b.layout == AttnLayout::BandedChunked) {
        const size_t per_item = static_cast<size_t>((T + b.block_size - 1) / b.block_size) * b.block_size * b.window;
        if (b.layout == AttnLayout::BandedLocal) {
            compute_local_window_mask(scratch.data(), T, b.block_size, b.att_left, b.att_right, b.window);
        } else {
            // The mask function wants the reach in blocks, for example 70 / 14 = 5.
            compute_chunked_limited_window_mask(scratch.data(), T, b.block_size, b.left_reach / b.block_size);
        }
        // The window mask depends on T alone, so the first utterance's copy is repeated for the
        // others.
        for (int32_t i = 1; i < b.batch; ++i) std::copy_n(scratch.data(), per_item, scratch.data() + i * per_item);
    } else {
        compute_chunked_full_mask(scratch.data(), T, b.att_left, b.att_right);
    }
    ggml_backend_tensor_set(b.attn_mask_in, scratch.data(), 0, ggml_nbytes(b.attn_mask_in));
    if (debug::enabled()) {
        const int64_t n = static_cast<int64_t>(scratch.size());
        debug::dump_host_f32("enc.attn.chunked_mask", scratch.data(), n, &n, 1, "encoder.attn.chunked_mask");
    }
}

// Gives the valid length of one utterance before the subsampler and after each of its three
// halvings. With length masks it counts whole hops in the samples, otherwise it takes the mel
// frames. 100 symmetric frames give 100, 50, 25, 13.
std::vector<int64_t> pre_encode_stage_lengths(const ParakeetHParams & hp, int64_t n_samples, int64_t n_mel_frames) {
    std::vector<int64_t> s(4);
    s[0] = hp.length_mask ? n_samples / hp.hop_length : n_mel_frames;
    const int64_t d = hp.att_context_style == ATT_CHUNKED_LIMITED ? 0 : 1;
    for (int k = 1; k <= 3; ++k) {
        const int64_t num = s[static_cast<size_t>(k - 1)] - d;
        // Division that rounds down for negative numbers too. An empty symmetric input has num =
        // -1, giving -1 + 1 = 0 frames, where the built-in division would round to 0 and report
        // one.
        s[static_cast<size_t>(k)] = (num >= 0 ? num / 2 : -((-num + 1) / 2)) + 1;
    }
    return s;
}

// Fills the masks of each subsampler chunk and of the attention and convolution layers. stages
// holds one result of pre_encode_stage_lengths per utterance, and mel_frames needs an entry for
// each as well. Returns the valid frame counts after subsampling, limited to 0 to T.
std::vector<int32_t> fill_length_masks(const std::vector<PreEncodeChunk> & chunks, ggml_tensor * key_pad,
                                       ggml_tensor * conv_pad, const std::vector<std::vector<int64_t>> & stages,
                                       const std::vector<int64_t> & mel_frames, int32_t T) {
    const int32_t batch = static_cast<int32_t>(stages.size());
    std::vector<int32_t> valid(static_cast<size_t>(batch));
    for (int32_t i = 0; i < batch; ++i) {
        valid[static_cast<size_t>(i)] =
            static_cast<int32_t>(std::max<int64_t>(0, std::min<int64_t>(T, stages[static_cast<size_t>(i)][3])));
    }
    for (const PreEncodeChunk & c : chunks) {
        // A chunk's frames start `mel_offset >> k` frames into stage k.
        auto stage_mask = [&](ggml_tensor * t, int shift, auto length_of) {
            // Masks the graph did not create are null and are skipped.
            if (!t) return;
            const int32_t width = static_cast<int32_t>(t->ne[1]);
            // A chunk starting at mel frame 280 begins at frame 140, 70 and 35 of the three
            // stages.
            const int64_t offset = c.mel_offset >> shift;
            std::vector<int32_t> lens(static_cast<size_t>(batch));
            for (int32_t i = 0; i < batch; ++i) {
                // A chunk wholly past the utterance's end gets 0 valid frames, and one wholly
                // inside gets its full width.
                lens[static_cast<size_t>(i)] =
                    static_cast<int32_t>(std::max<int64_t>(0, std::min<int64_t>(length_of(i) - offset, width)));
            }
            fill_valid_frame_mask(t, lens, width, batch);
        };
        const auto & m = c.masks;
        stage_mask(m.valid_s1, 1, [&](int32_t i) { return stages[static_cast<size_t>(i)][1]; });
        stage_mask(m.valid_s2, 2, [&](int32_t i) { return stages[static_cast<size_t>(i)][2]; });
        stage_mask(m.valid_s3, 3, [&](int32_t i) { return stages[static_cast<size_t>(i)][3]; });
        // The extent masks follow the mel frame count instead of the valid length, rounded up
        // after division: 101 frames give 26 here and 13 one stage later.
        stage_mask(m.extent_s2, 2, [&](int32_t i) { return (mel_frames[static_cast<size_t>(i)] - 1) / 4 + 1; });
        stage_mask(m.extent_s3, 3, [&](int32_t i) { return (mel_frames[static_cast<size_t>(i)] - 1) / 8 + 1; });
    }
    // Either mask may be absent; the banded layouts, for example, have no key mask.
    if (key_pad) fill_keypad_mask(key_pad, valid, T, batch);
    if (conv_pad) fill_valid_frame_mask(conv_pad, valid, T, batch);
    return valid;
}

}  // namespace transcribe::parakeet
