/*
 * Builds the ggml graphs that run the decoder: a whole prompt, one chunk of a long prompt, a
 * single token, and the batched forms of prompt and token. The builders share one path: check the
 * arguments and the cache, create the input tensors, look up embeddings and put the audio rows in
 * place, scale, run the layers, then apply the final norm and the output head. Nothing is computed
 * here; the inputs still have to be allocated and filled before a graph runs. The graph field of a
 * result is assigned last, so a refusal or a failed layer returns a record without a graph.
 */
#include "audio_lm/graphs.h"

#include <cstdio>

#include "audio_lm/say.h"
#include "blocks/graph_util.h"
#include "core/log.h"
#include "debug/transcribe_debug.h"

namespace transcribe::audio_lm {

namespace {

// An input tensor of rank `n` (1 to 4) with the given extents.
ggml_tensor * input(ggml_context * ctx, ggml_type type, const char * name, int n, int64_t a, int64_t b = 1,
                    int64_t c = 1, int64_t d = 1) {
    // ggml_new_tensor reads only the first n extents, so the trailing ones of a lower rank have no
    // effect.
    const int64_t ne[4] = {a, b, c, d};
    ggml_tensor * t = ggml_new_tensor(ctx, type, n, ne);
    ggml_set_name(t, name);
    // The flag makes the graph allocator give the tensor memory up front, so it can be filled
    // before the graph runs.
    ggml_set_input(t);
    return t;
}

// Passes the tensor through so calls can be nested. A null name leaves it as it was, which lets a
// family switch a name off.
ggml_tensor * named(ggml_tensor * t, const char * name) {
    if (t && name) ggml_set_name(t, name);
    return t;
}

// The name is set before the tensor is marked, so the marking sees the final name.
ggml_tensor * dumped(ggml_tensor * t, const char * name) { return debug::mark_tensor_for_dump(named(t, name)); }

// Final RMS norm times the output norm weight.
ggml_tensor * final_norm(ggml_context * ctx, const DecoderView & dec, ggml_tensor * x) {
    // The weight is the second operand because ggml_mul repeats its second operand to fit the
    // first: one [H] vector serves every row.
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, dec.params.rms_eps), dec.output_norm);
}

// The input rows times the decoder's embedding factor.
ggml_tensor * scale_input(ggml_context * ctx, const DecoderView & dec, ggml_tensor * x) {
    // A factor of exactly 1 adds no node and returns x itself, so the result may be the same
    // tensor as the argument.
    return dec.embed_scale == 1.0f ? x : ggml_scale(ctx, x, dec.embed_scale);
}

// The output head times the decoder's logits factor.
ggml_tensor * head(ggml_context * ctx, const DecoderView & dec, ggml_tensor * h) {
    ggml_tensor * y = blocks::weight_matmul(ctx, dec.output, h, dec.params.q8);
    return dec.logits_scale == 1.0f ? y : ggml_scale(ctx, y, dec.logits_scale);
}

// The refusals the prefill and chunk builders share, then their graph: a
// cache to write into that holds n_kv positions (else `too_long` with n_kv
// and the cache's positions). Null after a refusal.
ggml_cgraph * prefill_graph(ggml_context * ctx, const causal_lm::KvCache & cache, int32_t n_kv, const char * too_long,
                            const GraphTexts & t) {
    // Tested before the length, so a missing cache is reported as such and not as a prompt that is
    // too long.
    if (!cache.k || !cache.v) {
        say(t.prefill_no_cache);
        return nullptr;
    }
    // A prompt that fills the cache exactly is accepted. Both numbers go to the message, whose
    // text the caller chooses.
    if (n_kv > cache.n_ctx) {
        say(too_long, n_kv, cache.n_ctx);
        return nullptr;
    }
    // 16384 is the node capacity of the graph; false leaves out gradients, as nothing is trained.
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 16384, false);
    if (!gf) say(t.prefill_no_graph);
    return gf;
}

// The embedded text rows before the audio, the audio rows (none when
// `audio` is null) and the embedded text rows after it, one after another.
ggml_tensor * splice(ggml_context * ctx, ggml_tensor * emb, int64_t H, int32_t before, ggml_tensor * audio,
                     int32_t n_audio, int32_t after) {
    ggml_tensor * x = nullptr;
    // Joins along dimension 1, the rows. The first piece is taken as it is, so a prompt of one
    // piece needs no concat.
    auto append = [&](ggml_tensor * p) { x = x ? ggml_concat(ctx, x, p, 1) : p; };
    // emb is touched only when there are text rows, so a caller with audio alone may pass null for
    // it.
    if (before > 0) append(ggml_cont(ctx, ggml_view_2d(ctx, emb, H, before, emb->nb[1], 0)));
    if (audio) append(audio);
    if (after > 0) {
        // emb also has a row for each audio placeholder, and the view skips those. With before 3,
        // n_audio 10 and after 2, emb has 15 rows and this view starts at row 13.
        append(ggml_cont(ctx, ggml_view_2d(ctx, emb, H, after, emb->nb[1],
                                           static_cast<size_t>(before + n_audio) * emb->nb[1])));
    }
    return x;
}

// The logits [V] of the last of the normed rows h [H, n].
ggml_tensor * last_row_logits(ggml_context * ctx, const DecoderView & dec, ggml_tensor * h) {
    // With 7 rows the view starts at row 6. Cutting before the head means the product with the
    // vocabulary matrix is made for one row, not for the whole prompt. A last layer that already
    // kept one row skips this.
    if (h->ne[1] > 1) {
        h = ggml_cont(ctx, ggml_view_2d(ctx, h, dec.hidden, 1, h->nb[1], static_cast<size_t>(h->ne[1] - 1) * h->nb[1]));
    }
    return ggml_reshape_1d(ctx, head(ctx, dec, h), dec.vocab);
}

}  // namespace

PrefillGraph build_prefill(ggml_context * ctx, const DecoderView & dec, const causal_lm::KvCache & cache,
                           const PrefillShape & shape, const Family & family) {
    PrefillGraph r;
    r.shape = shape;
    const GraphTexts & t = family.graph;
    const GraphNames & nm = family.names;
    const int32_t T = shape.T, N = shape.n_audio;
    // A prompt without audio passes only if the family clears prefill_needs_audio; a negative
    // audio count is refused either way.
    if (!ctx || T <= 0 || N < 0 || (N == 0 && t.prefill_needs_audio)) {
        say(t.prefill_invalid, T, N);
        return r;
    }
    // The three parts must cover the prompt exactly, for example 3 + 10 + 2 = 15, because splice
    // derives the start of the suffix from them.
    if (shape.prefix < 0 || shape.suffix < 0 || shape.prefix + N + shape.suffix != T) {
        say(t.prefill_split, shape.prefix, N, shape.suffix, T);
        return r;
    }
    ggml_cgraph * gf = prefill_graph(ctx, cache, T, t.prefill_too_long, t);
    if (!gf) return r;
    const int64_t H = dec.hidden;
    r.ids = input(ctx, GGML_TYPE_I32, "dec.input_ids", 1, T);
    // The mask form creates both inputs even when N is 0, since its multiply and add are built
    // regardless. The other form creates an audio input only when there are audio rows, so r.audio
    // can stay unset.
    if (nm.keep_mask) {
        r.audio = input(ctx, GGML_TYPE_F32, "dec.audio_dense", 2, H, T);
        r.keep = input(ctx, GGML_TYPE_F32, "dec.keep_mask", 2, 1, T);
    } else if (N > 0) {
        r.audio = input(ctx, GGML_TYPE_F32, nm.audio_in, 2, H, N);
    }
    r.positions = input(ctx, GGML_TYPE_I32, "dec.positions", 1, T);
    // Square, because a whole prompt attends only to its own T positions.
    r.mask = input(ctx, GGML_TYPE_F16, "dec.attn_mask", 2, T, T);

    // 1. Embeddings with the audio rows in place of the placeholders.
    ggml_tensor * emb = ggml_get_rows(ctx, dec.token_embd, r.ids);  // [H, T]
    if (nm.token_emb) r.token_emb = dumped(emb, nm.token_emb);
    ggml_tensor * x = emb;
    if (nm.keep_mask) {
        // keep is [1, T] and is repeated over the H values of each row, so a 0 wipes the
        // placeholder's embedding before the audio row is added.
        x = dumped(ggml_add(ctx, ggml_mul(ctx, emb, r.keep), r.audio), nm.injected);
    } else if (N > 0) {
        // The audio rows take the place of the placeholder rows, so x keeps T rows.
        x = dumped(splice(ctx, emb, H, shape.prefix, r.audio, N, shape.suffix), nm.injected);
    } else if (!nm.token_emb) {
        x = dumped(emb, nm.injected);
    }
    r.injected = x;
    // Applied after the injection, so the factor multiplies the audio rows as well as the text
    // rows. The injected tensor kept in r is the one before scaling.
    x = scale_input(ctx, dec, x);

    // 2. The layers; the last keeps only the last row when asked.
    const int32_t n_layers = dec.n_layers();
    // -1 matches no layer index and so turns the middle dump off. With 28 layers the middle is
    // block 14.
    const int32_t mid = nm.mid_block ? n_layers / 2 : -1;
    char name[64];
    for (int32_t i = 0; i < n_layers; ++i) {
        causal_lm::BlockOpts o;
        o.flags = shape.flash ? causal_lm::kPrefillFlash : 0;
        // Only the last layer may drop rows: the layers before it must hand on all T rows, as
        // later layers attend to them.
        if (shape.last_only && i == n_layers - 1) o.flags |= causal_lm::kPrefillLastOnly;
        o.seq = shape.seq;
        o.n_seq = shape.n_seq;
        x = causal_lm::block_prefill(ctx, gf, x, dec.blocks[static_cast<size_t>(i)], dec.params, cache, i, T, r.mask,
                                     r.positions, o);
        // gf may already hold nodes of earlier layers; it is given up by returning before r.graph
        // is set.
        if (!x) return r;
        // ggml_set_name copies the text into the tensor, so one buffer serves all layers.
        std::snprintf(name, sizeof name, "dec.block.%d.out", i);
        // The branches exclude each other, so a layer fills at most one slot, and the first layer
        // goes to block0 before the other tests are tried.
        if (i == 0) {
            r.block0 = dumped(x, name);
        } else if (i == mid) {
            r.block_mid = dumped(x, name);
        } else if (i == n_layers - 1) {
            r.block_last = dumped(x, name);
        }
    }

    // 3. Final norm and the head on the last row.
    ggml_tensor * h = dumped(final_norm(ctx, dec, x), "dec.out_before_head");
    r.before_head = h;
    r.logits = dumped(last_row_logits(ctx, dec, h), nm.logits);
    // Marked as an output so the allocator does not reuse its memory before the logits are read.
    ggml_set_output(r.logits);
    ggml_build_forward_expand(gf, r.logits);
    // Makes sure the captured tensors belong to the graph. Expanding one that is already there
    // adds nothing, and slots that were not filled are passed over.
    for (ggml_tensor * m : {r.token_emb, r.injected, r.block0, r.block_mid, r.block_last, r.before_head})
        if (m) ggml_build_forward_expand(gf, m);
    r.graph = gf;
    return r;
}

ChunkGraph build_prefill_chunk(ggml_context * ctx, const DecoderView & dec, const causal_lm::KvCache & cache,
                               const ChunkShape & shape, const Family & family) {
    ChunkGraph r;
    r.shape = shape;
    const GraphTexts & t = family.graph;
    // The chunk covers positions first to first + n - 1 and attends to everything up to its own
    // end. With first 512 and n 256, n_kv is 768.
    const int32_t n = shape.n, n_kv = shape.first + shape.n;
    if (!ctx || n <= 0 || shape.first < 0) {
        say(t.chunk_invalid, n, n_kv);
        return r;
    }
    if (shape.text_before < 0 || shape.n_audio < 0 || shape.text_after < 0 ||
        shape.text_before + shape.n_audio + shape.text_after != n) {
        say(t.chunk_split, shape.text_before, shape.n_audio, shape.text_after, n);
        return r;
    }
    // The cache must hold the prompt up to the end of this chunk, not just the chunk's own rows.
    ggml_cgraph * gf = prefill_graph(ctx, cache, n_kv, t.chunk_too_long, t);
    if (!gf) return r;
    const int64_t H = dec.hidden;
    const bool dense = family.names.keep_mask;
    const bool text = shape.text_before + shape.text_after > 0;
    // Created only when the chunk has text, so r.ids must be tested before it is filled.
    if (text) r.ids = input(ctx, GGML_TYPE_I32, "dec.chunk.input_ids", 1, n);
    if (dense) {
        r.audio = input(ctx, GGML_TYPE_F32, "dec.chunk.audio_dense", 2, H, n);
        r.keep = input(ctx, GGML_TYPE_F32, "dec.chunk.keep_mask", 2, 1, n);
    } else if (shape.n_audio > 0) {
        r.audio = input(ctx, GGML_TYPE_F32, "dec.chunk.enc_out", 2, H, shape.n_audio);
    }
    r.positions = input(ctx, GGML_TYPE_I32, "dec.chunk.positions", 1, n);
    // One cache slot per row of the chunk, given as data, so the graph itself does not fix where
    // the rows are written.
    r.kv_idx = input(ctx, GGML_TYPE_I64, "dec.chunk.kv_idx", 1, n);
    // One row per new position and one column per cached position: [768, 256] in the example
    // above.
    r.mask = input(ctx, GGML_TYPE_F16, "dec.chunk.attn_mask", 2, n_kv, n);

    ggml_tensor * emb = text ? ggml_get_rows(ctx, dec.token_embd, r.ids) : nullptr;  // [H, n]
    ggml_tensor * x = dense ? ggml_add(ctx, ggml_mul(ctx, emb, r.keep), r.audio)
                            : splice(ctx, emb, H, shape.text_before, r.audio, shape.n_audio, shape.text_after);
    // The same order as in build_prefill, audio first and then the factor, so that a prompt gives
    // the same rows whether or not it is cut into chunks.
    x = scale_input(ctx, dec, x);
    for (int32_t i = 0; i < dec.n_layers(); ++i) {
        x = causal_lm::block_step_n(ctx, gf, x, dec.blocks[static_cast<size_t>(i)], dec.params, cache, i, n, n_kv,
                                    r.mask, r.positions, r.kv_idx, shape.flash);
        if (!x) return r;
    }
    r.out = x;
    // Only the chunk that ends the prompt yields logits to pick the next token from. The others
    // skip the final norm and the head, and end at the last layer's rows.
    if (shape.last) {
        r.logits = dumped(last_row_logits(ctx, dec, final_norm(ctx, dec, x)), "dec.logits_raw");
        ggml_set_output(r.logits);
        ggml_build_forward_expand(gf, r.logits);
    } else {
        // Expanding x pulls in the layers it depends on; without this the graph would have no
        // result to reach them by.
        ggml_build_forward_expand(gf, x);
    }
    r.graph = gf;
    return r;
}

// The graph depends on the window n_kv but not on the token: the token, its position, its cache
// slot and the mask are all inputs. It can therefore be run again for following tokens with new
// input values for as long as they fit the window.
StepGraph build_step(ggml_context * ctx, const DecoderView & dec, const causal_lm::KvCache & cache, int32_t n_kv,
                     bool flash, const Family & family) {
    StepGraph r;
    r.n_kv = n_kv;
    const GraphTexts & t = family.graph;
    if (!ctx || n_kv <= 0) {
        say(t.step_invalid, n_kv);
        return r;
    }
    if (!cache.k) {
        say(t.step_no_cache);
        return r;
    }
    if (n_kv > cache.n_ctx) {
        say(t.step_too_long, n_kv, cache.n_ctx);
        return r;
    }
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 8192, false);
    if (!gf) {
        say(t.step_no_graph);
        return r;
    }
    r.token = input(ctx, GGML_TYPE_I32, "step.input_id", 1, 1);
    r.position = input(ctx, GGML_TYPE_I32, "step.position", 1, 1);
    r.kv_idx = input(ctx, GGML_TYPE_I64, "step.kv_idx", 1, 1);
    // A single row over the whole window; it has to hide the slots that are not yet written.
    r.mask = input(ctx, GGML_TYPE_F16, "step.mask", 2, n_kv, 1);

    ggml_tensor * x = scale_input(ctx, dec, ggml_get_rows(ctx, dec.token_embd, r.token));  // [H, 1]
    for (int32_t i = 0; i < dec.n_layers(); ++i) {
        x = causal_lm::block_step(ctx, gf, x, dec.blocks[static_cast<size_t>(i)], dec.params, cache, i, n_kv, r.mask,
                                  r.position, r.kv_idx, flash);
        if (!x) return r;
    }
    ggml_tensor * h = final_norm(ctx, dec, x);
    // The head gives [V, 1]; the reshape drops the second extent.
    r.logits = named(ggml_reshape_1d(ctx, head(ctx, dec, h), dec.vocab), "step.logits");
    r.argmax = named(ggml_argmax(ctx, r.logits), "step.argmax");
    // Both results are marked, so the chosen token and the full logits can each be read after the
    // run.
    ggml_set_output(r.logits);
    ggml_set_output(r.argmax);
    ggml_build_forward_expand(gf, r.argmax);
    ggml_build_forward_expand(gf, r.logits);
    r.graph = gf;
    return r;
}

// Runs B prompts padded to T_max in one graph. Audio enters only in the mask form here, because
// the utterances can have different audio spans and a single concatenation could not place them
// all.
BatchedPrefillGraph build_prefill_batched(ggml_context * ctx, const DecoderView & dec, const causal_lm::KvCache & cache,
                                          int32_t T_max, int32_t n_audio_max, int32_t B, bool flash,
                                          const Family & family) {
    BatchedPrefillGraph r;
    r.T_max = T_max;
    r.n_audio_max = n_audio_max;
    r.B = B;
    const GraphTexts & t = family.graph;
    if (!ctx || T_max <= 0 || n_audio_max <= 0 || B <= 0) {
        say(t.bprefill_invalid, T_max, n_audio_max, B);
        return r;
    }
    // The cache is laid out for a fixed number of sequences, so one made for another batch size is
    // refused even if it is larger.
    if (!cache.k || !cache.v || cache.n_seq != B) {
        say(t.bprefill_cache);
        return r;
    }
    // Flash attention is a precondition: the layers below are called with a fixed true.
    if (!flash) {
        say(t.bprefill_flash);
        return r;
    }
    if (T_max > cache.n_ctx) {
        say(t.bprefill_too_long, T_max, cache.n_ctx);
        return r;
    }
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 16384, false);
    if (!gf) {
        say(t.bprefill_no_graph);
        return r;
    }
    // Widened before multiplying so the product is not formed in 32 bits. Position p of utterance
    // b is row b * T_max + p: with T_max 500, position 10 of utterance 2 is row 1010.
    const int64_t H = dec.hidden, rows = static_cast<int64_t>(T_max) * B;
    r.ids = input(ctx, GGML_TYPE_I32, "prefill.input_ids", 2, T_max, B);
    r.audio = input(ctx, GGML_TYPE_F32, "prefill.audio_dense", 2, H, rows);
    r.keep = input(ctx, GGML_TYPE_F32, "prefill.keep_mask", 2, 1, rows);
    // Positions and mask have no batch extent, so all utterances share them; what differs between
    // utterances is carried by kv_idx and last_idx.
    r.positions = input(ctx, GGML_TYPE_I32, "prefill.positions", 1, T_max);
    r.mask = input(ctx, GGML_TYPE_F16, "prefill.mask", 2, T_max, T_max);
    r.kv_idx = input(ctx, GGML_TYPE_I64, "prefill.kv_idx", 2, T_max, B);
    r.last_idx = input(ctx, GGML_TYPE_I32, "prefill.last_idx", 2, 1, B);

    // Text rows keep their embedding, audio rows take the dense input.
    ggml_tensor * emb = ggml_get_rows(ctx, dec.token_embd, ggml_reshape_1d(ctx, r.ids, rows));  // [H, T*B]
    ggml_tensor * x = scale_input(ctx, dec, ggml_add(ctx, ggml_mul(ctx, emb, r.keep), r.audio));
    // Splits the flat rows back into utterances, which the batched layers expect as the third
    // extent.
    x = ggml_reshape_3d(ctx, x, H, T_max, B);
    for (int32_t i = 0; i < dec.n_layers(); ++i) {
        x = causal_lm::block_prefill_batched(ctx, gf, x, dec.blocks[static_cast<size_t>(i)], dec.params, cache, i,
                                             T_max, B, r.mask, r.positions, r.kv_idx, true);
        if (!x) {
            say(t.bprefill_block, i);
            return r;
        }
    }
    // Picks one row per utterance, by an index that counts within that utterance and not over the
    // flat rows: 299 for one whose 300 rows start at 0. Doing this before the norm and the head
    // spares both for the other T_max - 1 rows.
    ggml_tensor * last = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, r.last_idx), H, B);  // [H, B]
    ggml_tensor * h = final_norm(ctx, dec, last);
    r.logits = named(head(ctx, dec, h), "prefill.logits");  // [V, B]
    // One token id per utterance, taken along the vocabulary.
    r.argmax = named(ggml_argmax(ctx, r.logits), "prefill.argmax");
    // Only the argmax is marked as an output, so the logits' memory is not guaranteed to survive
    // the run.
    ggml_set_output(r.argmax);
    ggml_build_forward_expand(gf, r.argmax);
    ggml_build_forward_expand(gf, r.logits);
    r.graph = gf;
    return r;
}

BatchedStepGraph build_step_batched(ggml_context * ctx, const DecoderView & dec, const causal_lm::KvCache & cache,
                                    int32_t n_kv, int32_t B, bool flash, const Family & family) {
    BatchedStepGraph r;
    r.n_kv = n_kv;
    r.B = B;
    const GraphTexts & t = family.graph;
    if (!ctx || n_kv <= 0 || B <= 0) {
        say(t.bstep_invalid, n_kv, B);
        return r;
    }
    if (!cache.k) {
        say(t.bstep_no_cache);
        return r;
    }
    // The step must use the batch size of the cache; a smaller B is refused too, so finished
    // sequences keep their place in the batch.
    if (cache.n_seq != B) {
        say(t.bstep_batch, cache.n_seq, B);
        return r;
    }
    if (n_kv > cache.n_ctx) {
        say(t.bstep_too_long, n_kv, cache.n_ctx);
        return r;
    }
    if (!flash) {
        say(t.bstep_flash);
        return r;
    }
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 8192, false);
    if (!gf) {
        say(t.bstep_no_graph);
        return r;
    }
    r.tokens = input(ctx, GGML_TYPE_I32, "step.input_ids", 1, B);
    // Each sequence has its own position and cache slot, since prompts of different lengths
    // continue from different places.
    r.positions = input(ctx, GGML_TYPE_I32, "step.position", 1, B);
    r.kv_idx = input(ctx, GGML_TYPE_I64, "step.kv_idx", 2, 1, B);
    // The last extent gives each sequence its own mask row over the window; the extents of 1 stand
    // for the single query row and for a row shared by all heads.
    r.mask = input(ctx, GGML_TYPE_F16, "step.mask", 4, n_kv, 1, 1, B);

    // One row per sequence, so [H, B] here means B separate sequences and not B successive
    // positions.
    ggml_tensor * x = scale_input(ctx, dec, ggml_get_rows(ctx, dec.token_embd, r.tokens));  // [H, B]
    for (int32_t i = 0; i < dec.n_layers(); ++i) {
        x = causal_lm::block_step_batched(ctx, gf, x, dec.blocks[static_cast<size_t>(i)], dec.params, cache, i, n_kv,
                                          B, r.mask, r.positions, r.kv_idx, true);
        if (!x) {
            say(t.bstep_block, i);
            return r;
        }
    }
    ggml_tensor * h = final_norm(ctx, dec, x);
    r.logits = named(head(ctx, dec, h), "step.logits");
    r.argmax = named(ggml_argmax(ctx, r.logits), "step.argmax");
    // As in the batched prefill, the token ids are the result to read back, and the logits are not
    // marked.
    ggml_set_output(r.argmax);
    ggml_build_forward_expand(gf, r.argmax);
    ggml_build_forward_expand(gf, r.logits);
    r.graph = gf;
    return r;
}

}  // namespace transcribe::audio_lm
