/*
 * Turns audio samples into a transcript held in the session, and creates those sessions. A run
 * checks its arguments, clears the old result, then picks a multi-speaker, long-form or
 * single-pass route. The single pass computes mel features, builds and allocates an encoder graph,
 * fills its inputs, computes it, copies the output to host memory and decodes that greedily into
 * raw tokens. These become token, word and segment entries, which are finally trimmed to the
 * requested timestamp detail. The session's buffers are overwritten from run to run, while the
 * model is only read.
 */
#include "arch/parakeet/parakeet_run.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "arch/parakeet/encoder_graph.h"
#include "arch/parakeet/longform.h"
#include "arch/parakeet/multitalker.h"
#include "arch/parakeet/session_scratch.h"
#include "core/stage_clock.h"
#include "arch/kit/run_guard.h"
#include "arch/kit/out_of_memory.h"
#include "blocks/graph_util.h"
#include "core/log.h"
#include "debug/transcribe_debug.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "runtime/parallel.h"
#include "runtime/session_compute.h"

namespace transcribe::parakeet {

extern const ArchOps arch;

namespace {

using stage_clock::Clock;
using stage_clock::us_since;

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_alpha(char c) { return is_lower(c) || (c >= 'A' && c <= 'Z'); }

// "<" + two or three lower-case letters + "-" + two to four letters + ">".
bool is_locale_tag(const std::string & p) {
    // The length test comes first so that front() and back() are never called on an empty string.
    // Seven is the shortest match: "<en-US>".
    if (p.size() < 7 || p.front() != '<' || p.back() != '>') return false;
    const size_t dash = p.find('-');
    // The index of the dash equals one plus the number of letters before it, so 3 means two
    // letters and 4 means three.
    if (dash == std::string::npos || dash < 3 || dash > 4) return false;
    for (size_t i = 1; i < dash; ++i) {
        if (!is_lower(p[i])) return false;
    }
    // Counts the characters between the dash and the closing bracket. For "<en-US>" the size is 7
    // and the dash is at 3, giving 7 - 1 - 4 = 2.
    const size_t tail = p.size() - 1 - (dash + 1);
    if (tail < 2 || tail > 4) return false;
    for (size_t i = dash + 1; i + 1 < p.size(); ++i) {
        if (!is_alpha(p[i])) return false;
    }
    return true;
}

bool starts_word(const std::string & piece) {
    // These are the UTF-8 bytes of U+2581, the SentencePiece word mark. The casts matter: where
    // plain char is signed, a byte such as 0xE2 would be negative and never compare equal.
    return piece.size() > 2 && static_cast<unsigned char>(piece[0]) == 0xE2 &&
           static_cast<unsigned char>(piece[1]) == 0x96 && static_cast<unsigned char>(piece[2]) == 0x81;
}

// Runs of U+0020 become one; leading and trailing ones go.
std::string normalise_spaces(const std::string & s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        // An empty output counts as a preceding space, which is what drops leading spaces. "  a  b
        // " leaves the loop as "a b ", and the trailing space is popped afterwards.
        if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
        out.push_back(c);
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

transcribe_status ensure_scheduler(ParakeetSession & s, const ParakeetModel & m) {
    // The node limit is the one used to size the graph's context in run_one_shot_inner, so the two
    // must change together.
    return ensure_session_sched(s, m.plan, kEncoderGraphNodes, "parakeet") ? TRANSCRIBE_STATUS_OK
                                                                             : TRANSCRIBE_STATUS_BACKEND_ERROR;
}

}  // namespace

// Dumps whichever of the two block outputs the graph kept; a null one is skipped. The caller
// supplies the stage names, while the tensor names carry the real block indices.
void dump_block_outputs(const EncoderBuild & b, const char * mid_stage, const char * last_stage) {
    char name[64];
    if (b.mid_out) {
        std::snprintf(name, sizeof name, "enc.block.%d.out", b.mid_index);
        debug::dump_tensor(name, b.mid_out, mid_stage);
    }
    if (b.last_out) {
        std::snprintf(name, sizeof name, "enc.block.%d.out", b.last_index);
        debug::dump_tensor(name, b.last_out, last_stage);
    }
}

namespace {

// Must run after the graph has been computed. With length_masked set, enc.final is left out here
// because run_one_shot_inner dumps it later, cut to the valid frames.
void dump_encoder(const EncoderBuild & b, bool length_masked) {
    if (!debug::enabled()) return;
    static const char * const kNames[5] = {"enc.block.0.ff1", "enc.block.0.attn", "enc.block.0.conv", "enc.block.0.ff2",
                                           "enc.block.0.out"};
    static const char * const kStages[5] = {"encoder.block0.ff1", "encoder.block0.attn", "encoder.block0.conv",
                                            "encoder.block0.ff2", "encoder.block0.out"};
    if (b.pre_encode_out) debug::dump_tensor("enc.pre_encode.out", b.pre_encode_out, "encoder.pre_encode");
    // The name and stage tables follow the order of block0, so index i must mean the same tensor
    // in all three arrays.
    for (int i = 0; i < 5; ++i) {
        if (b.block0[i]) debug::dump_tensor(kNames[i], b.block0[i], kStages[i]);
    }
    dump_block_outputs(b, "encoder.block.mid.out", "encoder.block.last.out");
    if (b.enc_final && !length_masked) debug::dump_tensor("enc.final", b.enc_final, "encoder.final");
    if (b.enc_prompted) debug::dump_tensor("enc.prompted", b.enc_prompted, "encoder.prompted");
}

}  // namespace

// Halves round away from zero, so 2.5 becomes 3.
int64_t round_ms(double v) { return static_cast<int64_t>(std::llround(v)); }

// Adds locale tags such as "<en-US>" to the ids the tokenizer itself reports as strippable.
bool is_strippable_special(const Tokenizer & tok, int32_t id) {
    return tok.is_strippable_special(id) || is_locale_tag(tok.token(id));
}

// Returns the prompt index for a language, or -1 if the model takes no prompt or the language is
// not listed. A null or empty language selects the automatic prompt if there is one, otherwise the
// first listed index.
int32_t resolve_prompt_id(const ParakeetHParams & hp, const char * language) {
    if (!hp.has_prompt) return -1;
    if (!language || !*language) {
        if (hp.prompt_auto_id >= 0) return hp.prompt_auto_id;
        return hp.prompt_indices.empty() ? -1 : hp.prompt_indices.front();
    }
    // prompt_indices runs parallel to prompt_locales. The match is exact and case-sensitive, so
    // "en-us" does not find "en-US".
    for (size_t i = 0; i < hp.prompt_locales.size(); ++i) {
        if (hp.prompt_locales[i] == language) return hp.prompt_indices[i];
    }
    return -1;
}

// Fills B x T rows of P floats, each row with a single 1 at its batch item's prompt id. Returns
// false for an empty id list or an id outside [0, P); the buffer may then be partly filled and
// should not be used.
bool fill_prompt_one_hot(std::vector<float> & out, int32_t P, int32_t T, int32_t B, const std::vector<int32_t> & ids) {
    out.assign(static_cast<size_t>(P) * T * B, 0.0f);
    if (ids.empty()) return false;
    for (int32_t b = 0; b < B; ++b) {
        // A batch item beyond the end of ids reuses the first id, so one id can serve the whole
        // batch.
        const int32_t id = static_cast<size_t>(b) < ids.size() ? ids[static_cast<size_t>(b)] : ids.front();
        if (id < 0 || id >= P) return false;
        // With P = 4, T = 3, b = 1, t = 2 and id = 3 the index is (1 * 3 + 2) * 4 + 3 = 23, the
        // last float of a batch of two.
        for (int32_t t = 0; t < T; ++t) out[(static_cast<size_t>(b) * T + t) * P + id] = 1.0f;
    }
    return true;
}

// Removes detail finer than requested, in cumulative steps: word level drops tokens, segment level
// also drops words, and none also zeroes the segment times. AUTO means token level, and the
// resolved value is what timestamp_kind records.
void apply_granularity(transcribe_session & s, int32_t timestamps) {
    const int32_t g = timestamps == TRANSCRIBE_TIMESTAMPS_AUTO ? TRANSCRIBE_TIMESTAMPS_TOKEN : timestamps;
    if (g != TRANSCRIBE_TIMESTAMPS_TOKEN) {
        s.tokens.clear();
        // The token ranges must be zeroed with the list, or they would index entries that no
        // longer exist.
        for (auto & w : s.words) w.first_token = w.n_tokens = 0;
        for (auto & seg : s.segments) seg.first_token = seg.n_tokens = 0;
    }
    if (g == TRANSCRIBE_TIMESTAMPS_SEGMENT || g == TRANSCRIBE_TIMESTAMPS_NONE) {
        s.words.clear();
        for (auto & seg : s.segments) seg.first_word = seg.n_words = 0;
    }
    if (g == TRANSCRIBE_TIMESTAMPS_NONE) {
        for (auto & seg : s.segments) seg.t0_ms = seg.t1_ms = 0;
    }
    s.timestamp_kind = g;
}

// Builds the result from s.raw_tokens. The session's token, word and segment lists must be empty
// on entry, because kept and s.tokens are walked with the same index and the new segment's ranges
// start at 0.
transcribe_status build_result_from_raw_tokens(ParakeetSession & s, const ParakeetModel & m,
                                               const transcribe_run_params & params) {
    const Tokenizer & tok = m.tok;
    const double x = ms_per_encoder_frame(m.hp);
    std::vector<int32_t> kept;
    for (const TdtToken & r : s.raw_tokens) {
        if (!params.keep_special_tokens && is_strippable_special(tok, r.id)) continue;
        transcribe_session::TokenEntry e;
        e.id = r.id;
        e.p = r.confidence;
        e.t0_ms = round_ms(x * r.frame);
        // The frame is widened to double before the addition, so the sum cannot overflow an
        // integer. At 80 ms per frame, frame 10 with duration 3 gives 800 to 1040 ms. A token
        // starting at frame 13 begins at exactly that 1040.
        e.t1_ms = round_ms(x * (static_cast<double>(r.frame) + r.duration));
        e.text = tok.decode(&r.id, 1);
        e.segment = 0;
        s.tokens.push_back(std::move(e));
        kept.push_back(r.id);
    }
    // Silence, or output made up only of stripped tokens, is a success with no segment; has_result
    // is not set here.
    if (kept.empty()) return TRANSCRIBE_STATUS_OK;

    // Words open at pieces that begin with the word mark.
    const int32_t n = static_cast<int32_t>(s.tokens.size());
    // Closes the word over the half-open token range [first, end). The range must not be empty,
    // since token end - 1 supplies the end time.
    auto close_word = [&](int32_t first, int32_t end) {
        transcribe_session::WordEntry w;
        w.t0_ms = s.tokens[static_cast<size_t>(first)].t0_ms;
        w.t1_ms = s.tokens[static_cast<size_t>(end - 1)].t1_ms;
        w.first_token = first;
        w.n_tokens = end - first;
        w.text = tok.decode(kept.data() + first, end - first);
        // Decoding a piece with the word mark can yield a leading space, which does not belong in
        // the word's text.
        if (!w.text.empty() && w.text.front() == ' ') w.text.erase(0, 1);
        const int32_t index = static_cast<int32_t>(s.words.size());
        for (int32_t i = first; i < end; ++i) s.tokens[static_cast<size_t>(i)].word = index;
        s.words.push_back(std::move(w));
    };
    // The scan starts at 1, so token 0 opens a word even without the mark and no range is empty.
    // If only tokens 0 and 2 of three carry the mark, the words are [0, 2) and [2, 3).
    int32_t first = 0;
    for (int32_t i = 1; i < n; ++i) {
        if (starts_word(tok.token(kept[static_cast<size_t>(i)]))) {
            close_word(first, i);
            first = i;
        }
    }
    close_word(first, n);

    transcribe_session::SegmentEntry seg;
    // Decodes the kept ids together instead of joining the word texts, so the tokenizer decides
    // the spacing between words.
    s.full_text = normalise_spaces(tok.decode(kept.data(), static_cast<int32_t>(kept.size())));
    seg.text = s.full_text;
    seg.t0_ms = s.tokens.front().t0_ms;
    seg.t1_ms = s.tokens.back().t1_ms;
    seg.first_word = 0;
    seg.n_words = static_cast<int32_t>(s.words.size());
    seg.first_token = 0;
    seg.n_tokens = n;
    s.segments.push_back(std::move(seg));

    // raw_text is decoded from all raw tokens, including the special ones left out of full_text,
    // and its spaces are not normalised.
    std::vector<int32_t> raw_ids;
    raw_ids.reserve(s.raw_tokens.size());
    for (const TdtToken & r : s.raw_tokens) raw_ids.push_back(r.id);
    s.raw_text = tok.decode(raw_ids.data(), static_cast<int32_t>(raw_ids.size()));

    // Has to come after the word and segment entries are built, because it may clear the tokens
    // and words they were derived from.
    apply_granularity(s, params.timestamps);
    s.has_result = true;
    return TRANSCRIBE_STATUS_OK;
}

// Decodes n_frames rows of width floats, stored frame after frame, and builds the result.
// dump_name and batch_index affect only the debug dump; a negative batch_index adds no suffix.
transcribe_status decode_and_populate(ParakeetSession & s, const ParakeetModel & m, const transcribe_run_params & params,
                                      const float * enc, int32_t n_frames, int32_t width, int32_t batch_index,
                                      const char * dump_name) {
    if (debug::enabled()) {
        std::string name = dump_name ? dump_name : "dec.enc_out";
        if (batch_index >= 0) name += ".b" + std::to_string(batch_index);
        const int64_t shape[2] = {n_frames, width};
        debug::dump_host_f32(name.c_str(), enc, static_cast<int64_t>(n_frames) * width, shape, 2,
                             dump_name ? "decoder.enc_out_prompted" : "decoder.enc_out");
    }
    s.raw_tokens.clear();
    const auto t0 = Clock::now();
    transcribe_status st;
    const StepCompute on = decoder_steps(s);
    // Anything other than TDT or RNNT is decoded as CTC.
    switch (m.decoder.head_kind) {
        case HEAD_TDT: st = decode_tdt_greedy(m.decoder, enc, n_frames, width, on, s.raw_tokens); break;
        case HEAD_RNNT: st = decode_rnnt_greedy(m.decoder, enc, n_frames, width, on, s.raw_tokens); break;
        default: st = decode_ctc_greedy(m.decoder, enc, n_frames, width, on, s.raw_tokens); break;
    }
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // Stops the clock before the text is assembled, so decode_us covers the decoder alone.
    s.decode_us = us_since(t0);
    return build_result_from_raw_tokens(s, m, params);
}

// Runs the whole recording through one encoder graph. It does not clear earlier results, so the
// caller must, as run does. A null pass means ordinary transcription; otherwise the pass restricts
// the run to its speaker.
transcribe_status run_one_shot_inner(ParakeetSession & s, const ParakeetModel & m, const float * samples,
                                     int64_t n_samples, const transcribe_run_params & params,
                                     const MultitalkerPass * pass) {
    if (kit::stop_asked(s)) return TRANSCRIBE_STATUS_ABORTED;
    debug::init();
    if (!m.mel) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet run: model has no MelFrontend (load skipped?)");
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }

    // Features.
    auto t0 = Clock::now();
    int32_t n_mels = 0, n_frames = 0;
    transcribe_status st = m.mel->compute(samples, static_cast<size_t>(n_samples), s.features, n_mels, n_frames,
                                          s.n_threads, 0);
    if (st != TRANSCRIBE_STATUS_OK) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet run: MelFrontend::compute failed (%s)", transcribe_status_string(st));
        return st;
    }
    s.mel_us = us_since(t0);
    // A pass works in one of two ways. Without kernel mode it masks the mel features before the
    // graph sees them; in kernel mode the features stay as computed and the graph receives speaker
    // inputs through fill_pass_inputs.
    const bool kernel_pass = pass && pass->kernel_mode;
    if (pass && !kernel_pass) mask_features_for_pass(*pass, s.features, n_mels, n_frames, m.hp.subsampling_factor);

    // A fresh metadata context for this graph.
    s.encoder_out = nullptr;
    // An upper allowance for tensor headers, not tensor data, which the scheduler allocates later.
    // With 24 layers the first two terms give 24 * 256 + 1024 = 7168, before the pre-encoder
    // chunks are added. A graph change that creates more tensors must raise this.
    const size_t n_tensors = static_cast<size_t>(m.hp.n_layers) * 256 + 1024 +
                             static_cast<size_t>(kMaxPreEncodeChunks) * kPreEncodeChunkNodes;
    const size_t ctx_bytes = std::max<size_t>(
        size_t(4) << 20, ggml_graph_overhead_custom(kEncoderGraphNodes, false) + n_tensors * ggml_tensor_overhead());
    if (!renew_compute_context(s, ctx_bytes)) {
        return kit::oom("parakeet run: ggml_init for compute_ctx failed");
    }

    // Stays empty outside kernel mode, so the graph builder is then given a count of 0.
    const std::vector<int32_t> kept = kernel_pass ? kept_encoder_frames(*pass, m.hp, n_frames) : std::vector<int32_t>{};
    EncoderBuild b = build_encoder_graph(s.compute_ctx, m.w, m.hp, n_frames, kv_cast_for(s.kv_type), m.choices, 1, m.hp.length_mask, kPreEncodeChunkFrames,
                                         nullptr, kernel_pass, static_cast<int32_t>(kept.size()));
    if (!b.mel_in || !b.output || !b.graph) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (kernel_pass && !b.spk_mask_in) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet run: speaker supervision requested but model has no spk kernel");
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }

    st = ensure_scheduler(s, m);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // The order is fixed: reset drops the previous graph's allocation, allocation gives the new
    // tensors memory, and only then can inputs be written.
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, b.graph, "parakeet", __LINE__, n_frames)) {
        return kit::oom("parakeet run: ggml_backend_sched_alloc_graph failed");
    }
    ggml_backend_tensor_set(b.mel_in, s.features.data(), 0, ggml_nbytes(b.mel_in));
    if (debug::enabled()) {
        const int64_t shape[2] = {n_mels, n_frames};
        debug::dump_host_f32("enc.mel.in", s.features.data(), static_cast<int64_t>(n_mels) * n_frames, shape, 2,
                             "encoder.mel");
    }

    // T counts encoder frames after subsampling, whereas n_frames counts mel frames. Masks and
    // prompt rows use T.
    const int32_t T = b.n_frames;
    int32_t valid = T;
    const bool length_masked = m.hp.length_mask;
    if (length_masked) {
        const std::vector<std::vector<int64_t>> stages = {pre_encode_stage_lengths(m.hp, n_samples, n_frames)};
        // The batch holds one recording, so element 0 is its number of encoder frames that are not
        // padding.
        valid = fill_length_masks(b.pre_chunks, b.key_pad_mask_in, b.conv_pad_mask_in, stages, {n_frames}, T)[0];
    }

    if (kernel_pass) fill_pass_inputs(*pass, kept, b);

    if (b.prompt_in) {
        const int32_t id = resolve_prompt_id(m.hp, params.language);
        if (id < 0) {
            const bool has = params.language != nullptr;
            log_msg(TRANSCRIBE_LOG_ERROR, "parakeet run: language %s%s%s not in prompt dictionary", has ? "\"" : "",
                    has ? params.language : "<null>", has ? "\"" : "");
            return TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE;
        }
        const int32_t width = static_cast<int32_t>(b.prompt_in->ne[0]);
        // The width comes from the graph's input tensor. An id that resolved but does not fit it
        // means the model's own values disagree, hence a load error and not a language error.
        if (!fill_prompt_one_hot(s.prompt_scratch, width, T, 1, {id})) {
            log_msg(TRANSCRIBE_LOG_ERROR, "parakeet run: prompt_id %d out of range [0, %d)", id, width);
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
        ggml_backend_tensor_set(b.prompt_in, s.prompt_scratch.data(), 0, ggml_nbytes(b.prompt_in));
    }

    fill_attention_inputs(b, m.hp.d_model, s.pos_scratch);

    // Restarting the clock here keeps graph building, allocation and input filling out of
    // encode_us.
    t0 = Clock::now();
    configure_session_threads(s, s.n_threads);
    const ggml_status cst = ggml_backend_sched_graph_compute(s.sched, b.graph);
    if (cst != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet run: ggml_backend_sched_graph_compute failed (%d)", static_cast<int>(cst));
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    s.encode_us = us_since(t0);
    // Cleared so that a failed decode does not leave the previous run's time behind.
    s.decode_us = 0;

    dump_encoder(b, length_masked);
    // For a prompted model the decoder input is dumped under another name, so the encoder output
    // before the prompt is written here as dec.enc_out.
    if (debug::enabled() && b.enc_final && b.enc_prompted) {
        std::vector<float> pre(static_cast<size_t>(ggml_nelements(b.enc_final)));
        ggml_backend_tensor_get(b.enc_final, pre.data(), 0, ggml_nbytes(b.enc_final));
        const int64_t shape[2] = {b.enc_final->ne[1], b.enc_final->ne[0]};
        debug::dump_host_f32("dec.enc_out", pre.data(), static_cast<int64_t>(pre.size()), shape, 2, "decoder.enc_out");
    }

    s.encoder_out = b.output;
    // ggml puts the fastest-varying dimension first, so ne[0] is the feature width and frame f
    // starts at f * W in enc_host.
    const int32_t W = static_cast<int32_t>(b.output->ne[0]);
    const int32_t frames = static_cast<int32_t>(b.output->ne[1]);
    if (W < 1 || frames < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet run: encoder output has degenerate shape [%d, %d]", W, frames);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    s.enc_host.resize(static_cast<size_t>(W) * frames);
    ggml_backend_tensor_get(b.output, s.enc_host.data(), 0, s.enc_host.size() * sizeof(float));
    if (debug::enabled() && length_masked) {
        const int64_t shape[2] = {valid, W};
        debug::dump_host_f32("enc.final", s.enc_host.data(), static_cast<int64_t>(valid) * W, shape, 2, "encoder.final");
    }
    // Padding frames are kept from the decoder, which could otherwise emit tokens for them. With
    // 125 output frames of which 120 are valid, it sees 120.
    const int32_t n_dec = length_masked ? std::min(valid, frames) : frames;
    return decode_and_populate(s, m, params, s.enc_host.data(), n_dec, W, -1,
                               m.hp.has_prompt ? "dec.enc_out_prompted" : nullptr);
}

// On success the caller owns the new session, which keeps a plain pointer to the model, so the
// model must outlive it. On failure a non-null out receives null.
transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out) {
    if (!out) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    *out = nullptr;
    // The address of the operation table identifies the family, so a model of another architecture
    // is refused.
    if (!model || model->ops != &arch) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto * s = new ParakeetSession();
    s->model = model;
    s->apply_session_params(params);
    *out = s;
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status run(transcribe_session * session, const float * samples, int32_t n_samples,
                      const transcribe_run_params * params) {
    auto * s = dynamic_cast<ParakeetSession *>(session);
    if (!s || !samples || n_samples <= 0 || !params) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const auto * m = dynamic_cast<const ParakeetModel *>(s->model);
    if (!m || m->plan.backends.empty()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    // Comes after the argument checks, so a rejected call leaves the previous result in place.
    s->clear_result();
    // Both conditions are needed: asking for diarization on a model without an embedded diarizer
    // falls through to ordinary transcription.
    if (params->diarize == TRANSCRIBE_TOGGLE_ON && m->diarizer) return run_multitalker(*s, *m, samples, n_samples, *params);
    // Only models with a VAD head can split long audio. Without one, a recording of any length
    // goes through the single pass.
    if (m->hp.has_vad_head) {
        const longform::Params lp = longform::longform_params(m->hp);
        if (!longform::fits_one_segment(n_samples, lp)) return longform::run_longform(*s, *m, samples, n_samples, *params);
    }
    return run_one_shot_inner(*s, *m, samples, n_samples, *params);
}

// Stream extensions are accepted only if they match the model's attention style, and the two kinds
// exclude each other. A null or foreign model fails the cast and gives false.
bool accepts_ext_kind(const transcribe_model * model, transcribe_ext_slot slot, uint32_t kind) {
    const auto * m = dynamic_cast<const ParakeetModel *>(model);
    if (!m || slot != TRANSCRIBE_EXT_SLOT_STREAM) return false;
    if (kind == TRANSCRIBE_EXT_KIND_PKST) return m->hp.att_context_style == ATT_CHUNKED_LIMITED;
    if (kind == TRANSCRIBE_EXT_KIND_PKBS) return m->hp.att_context_style == ATT_CHUNKED_LIMITED_WITH_RC;
    return false;
}

}  // namespace transcribe::parakeet
