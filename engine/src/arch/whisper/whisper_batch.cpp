// Several utterances in one call. On GPU-class back ends the utterances that
// fit one window are decoded together: features in parallel, encoders one
// after another, then one batched decoder that steps every utterance at once
// under the same temperature tiers, token rules and segment cutting as the
// single run. Longer utterances, and whatever cannot join, go through the
// single run; a call that cannot be batched at all takes the serial fallback.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "arch/whisper/whisper_decode.h"
#include "arch/kit/run_guard.h"
#include "arch/kit/out_of_memory.h"
#include "core/log.h"
#include "core/switches.h"
#include "debug/transcribe_debug.h"
#include "runtime/parallel.h"
#include "runtime/session_compute.h"

namespace transcribe::whisper {

namespace {

using ResultSet = transcribe_session::ResultSet;

// Serves two purposes: the mask value that hides an attention position, and the average
// log-probability of an attempt with no picks, which then fails any finite threshold.
constexpr float k_neg_inf = -std::numeric_limits<float>::infinity();
// Base seed when the extension gives seed 0. Unlike make_generator, which then draws from
// /dev/urandom, a batch with seed 0 starts from the same generator states on each call.
constexpr uint32_t k_batch_seed = 1463005566u;

// A result that carries a status and no text, for an input that was refused or whose run failed.
// It keeps one result per input even when some fail.
ResultSet status_only(transcribe_status st) {
    ResultSet r;
    r.status = st;
    return r;
}

// State of one input through the batch. `batched` and `serial` choose the route, and `finished`
// says that `result` is filled. Within a tier, `done` stops further picks and `ended` records that
// end-of-text was the reason; the two differ when the position limit cuts an attempt off.
// `final_set` keeps the input out of later tiers. The `last_` lists hold the latest judged
// attempt, so an input that no tier accepts still has tokens to report.
struct Item {
    bool finished = false;  // has its ResultSet
    bool serial = false;
    bool batched = false;
    bool done = false;  // in the current tier
    bool ended = false;
    bool final_set = false;  // finalised in an earlier tier
    std::vector<float> window;
    int32_t T_enc = 0;
    std::vector<float> enc_host;
    int32_t lang_token = -1;
    std::string language;
    std::vector<int32_t> prompt;
    int32_t cur = 0;
    std::vector<int32_t> tokens, text;
    std::vector<int32_t> last_tokens, last_text;
    bool last_ended = false;
    double sum = 0.0;
    int32_t count = 0;
    float no_speech = 0.0f;
    std::mt19937 gen;
    ResultSet result;
};

// Runs `item` through the single run and captures what it leaves.
ResultSet single_run(WhisperSession & s, const float * x, int32_t n, const transcribe_run_params * params) {
    // A failure here becomes the status of this one input; the caller goes on with the others.
    const transcribe_status st = whisper_run(&s, x, n, params);
    if (st == TRANSCRIBE_STATUS_OK) return s.capture_result(TRANSCRIBE_STATUS_OK);
    return status_only(st);
}

// Doubles `from` until it reaches n, so `from` must be at least 1 or the loop would not end. For
// example, n = 260 from 256 gives 512, and n = 200 from 256 stays at 256.
int32_t pow2_at_least(int32_t n, int32_t from) {
    int32_t p = from;
    while (p < n) p *= 2;
    return p;
}

}  // namespace

// Decodes the inputs in order and appends one result for each. A null or empty input, or a failed
// run, is recorded as that input's status and the loop continues; only a stop request between
// inputs ends the call early.
transcribe_status whisper_run_batch_serial(transcribe_session * session, const float * const * samples,
                                           const int32_t * n_samples, int32_t n_items,
                                           const transcribe_run_params * params) {
    if (!session || !samples || !n_samples || n_items < 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto & s = static_cast<WhisperSession &>(*session);
    for (int32_t i = 0; i < n_items; ++i) {
        if (kit::stop_asked(s)) return TRANSCRIBE_STATUS_ABORTED;
        if (samples[i] && n_samples[i] > 0) {
            s.results.push_back(single_run(s, samples[i], n_samples[i], params));
        } else {
            s.results.push_back(status_only(TRANSCRIBE_STATUS_INVALID_ARGUMENT));
        }
    }
    return TRANSCRIBE_STATUS_OK;
}

// Sorts the inputs into batched and serial ones, prepares features and encoder outputs, then
// decodes all batch rows in lockstep. Row i of the caches, masks and logits belongs to input i,
// even when that input is not batched, so no index mapping is needed. Results stay in the items
// until the end and are appended in input order.
transcribe_status whisper_run_batch(transcribe_session * session, const float * const * samples,
                                    const int32_t * n_samples, int32_t n, const transcribe_run_params * params) {
    // ---- entry
    if (!kit::session_of(session, arch) || !samples || !n_samples || n < 1) {
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    auto & s = static_cast<WhisperSession &>(*session);
    const auto & m = static_cast<const WhisperModel &>(*s.model);
    if (m.plan.backends.empty() || !m.mel) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    // The extension's kind and size are checked before run_extension reads it as the whisper run
    // extension.
    transcribe_status st = transcribe_ext_check(params ? params->ext : nullptr, TRANSCRIBE_EXT_KIND_WHRN,
                                                sizeof(transcribe_whisper_run_ext));
    if (st != TRANSCRIBE_STATUS_OK) return st;
    const transcribe_whisper_run_ext ext = run_extension(params);
    debug::init();
    const int32_t ts_kind = params ? params->timestamps : TRANSCRIBE_TIMESTAMPS_NONE;
    // The fallback passes the original arguments on unchanged, so anything the batch cannot
    // express is handled, or refused, by the single run for each input.
    auto serial = [&] { return whisper_run_batch_serial(session, samples, n_samples, n, params); };
    // A transcript prefix is honoured by the single run only, so a call that
    // carries one is decoded input by input rather than without it.
    const bool prefix = params && params->prefix && *params->prefix;
    // The batched path needs more than one input, flash attention in the decoder and a GPU-class
    // back end. Word timestamps, debugging and the all-segments prompt without conditioning on
    // previous tokens also go to the serial form.
    if (n == 1 || !s.dec_flash || !is_gpu_class(m.plan.primary_kind) || debug::enabled() ||
        ts_kind == TRANSCRIBE_TIMESTAMPS_WORD || prefix ||
        (ext.prompt_condition == TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS && !ext.condition_on_prev_tokens)) {
        return serial();
    }

    // ---- task and language: whatever the single run would refuse goes there
    const bool multilingual = m.caps.lang_detect;
    const int32_t task = params ? params->task : TRANSCRIBE_TASK_TRANSCRIBE;
    int32_t task_token = -1;
    if (multilingual) {
        task_token = task == TRANSCRIBE_TASK_TRANSLATE ? m.hp.translate_token_id : m.hp.transcribe_token_id;
        if (task_token < 0) return serial();
    } else if (task == TRANSCRIBE_TASK_TRANSLATE) {
        return serial();
    }
    int32_t lang_token = -1;
    const char * language = params ? params->language : nullptr;
    if (language && *language) {
        if (!multilingual) {
            // A model without language detection has no language token in its prompt, so "en"
            // needs no further work and any other code is left to the single run.
            if (std::strcmp(language, "en") != 0) return serial();
        } else {
            const auto it = std::find(m.lang_codes.begin(), m.lang_codes.end(), std::string(language));
            const size_t i = static_cast<size_t>(it - m.lang_codes.begin());
            // lang_tokens may be shorter than lang_codes, so the index is checked against it. A
            // code that is not found, or has no token, leaves lang_token negative and takes the
            // fallback below.
            if (it != m.lang_codes.end() && i < m.lang_tokens.size()) lang_token = m.lang_tokens[i];
            if (lang_token < 0) return serial();
        }
    }

    // ---- the shared prompt part
    const int32_t prev = prev_text_token(m);
    const int32_t n_ctx = m.hp.decoder.max_target_positions;
    std::vector<int32_t> shared;
    if (params && (params->n_vocabulary >= 1 || (params->prompt && *params->prompt))) {
        if (prev < 0) return serial();
        // Without an explicit limit the prompt gets half the decoder context less one: a context
        // of 448 gives 448 / 2 - 1 = 223 tokens.
        const int32_t budget = ext.max_prompt_tokens >= 1 ? ext.max_prompt_tokens : n_ctx / 2 - 1;
        std::vector<int32_t> ids;
        if (whisper_generic_prompt_ids(m, params, budget, end_of_text_id(m), ids) != TRANSCRIBE_STATUS_OK) {
            return serial();
        }
        // The previous-text token is written only in front of actual prompt ids; with none, the
        // decoder prompt begins directly at the start-of-transcript token.
        if (!ids.empty()) {
            shared.push_back(prev);
            shared.insert(shared.end(), ids.begin(), ids.end());
        }
    } else if (!batch_extension_prompt_ids(m, ext, shared)) {
        return serial();
    }
    const std::vector<float> temps = temperature_schedule(ext);
    const int32_t max_initial = max_initial_index(ext);
    // AUTO counts as segment timestamps here; the word kind has already left for the serial form.
    const bool timestamps = ts_kind == TRANSCRIBE_TIMESTAMPS_AUTO || ts_kind == TRANSCRIBE_TIMESTAMPS_SEGMENT;
    const TokenIds ids = TokenIds::of(m);
    const int32_t WF = window_frames(m);
    const int32_t WS = window_samples(m);
    const int32_t M = m.hp.encoder.num_mel_bins;
    const int32_t d = m.hp.decoder.d_model;
    const bool cpu_gelu = !is_gpu_class(m.plan.primary_kind);

    // ---- classification and features
    std::vector<Item> items(static_cast<size_t>(n));
    // Only inputs that fit one window can share the batched decoder, which has no loop over
    // windows. An input of exactly WS samples still fits.
    for (int32_t i = 0; i < n; ++i) {
        Item & it = items[static_cast<size_t>(i)];
        if (!samples[i] || n_samples[i] < 1) {
            it.finished = true;
            it.result = status_only(TRANSCRIBE_STATUS_INVALID_ARGUMENT);
        } else if (n_samples[i] > WS) {
            it.serial = true;
        } else {
            it.batched = true;
        }
    }
    const int64_t t_mel = now_us();
    const int32_t threads = s.n_threads >= 1 ? s.n_threads : default_n_threads(8);
    // Each worker writes to its own item only, so no lock is needed. The callback returns true
    // even when features fail, because the failure is kept in the item and must not affect the
    // others.
    parallel_for_all(n, threads, [&](int32_t i) {
        Item & it = items[static_cast<size_t>(i)];
        if (!it.batched) return true;
        // Short audio is padded with zeros to a whole window, which gives every batched input the
        // same frame count.
        std::vector<float> padded(static_cast<size_t>(WS), 0.0f);
        std::copy(samples[i], samples[i] + n_samples[i], padded.begin());
        std::vector<float> feats;
        int32_t nm = 0, nf = 0;
        const transcribe_status fs = m.mel->compute(padded.data(), padded.size(), feats, nm, nf, 1, 0);
        // A window of any other frame count is never encoded here; the single run reports it.
        if (fs != TRANSCRIBE_STATUS_OK || nm != M || nf < 1 || nf != WF) {
            it.batched = false;
            return true;
        }
        it.window.assign(static_cast<size_t>(WF) * static_cast<size_t>(M), 0.0f);
        for (int32_t b = 0; b < M; ++b) {
            // The features arrive band by band and the encoder window is stored frame by frame.
            // With 80 bands and 3000 frames, band 2 of frame 10 moves from index 2 * 3000 + 10 =
            // 6010 to 10 * 80 + 2 = 802.
            for (int32_t f = 0; f < nf; ++f) it.window[static_cast<size_t>(f) * M + b] = feats[static_cast<size_t>(b) * nf + f];
        }
        return true;
    });
    const int64_t mel_us = now_us() - t_mel;
    for (Item & it : items) {
        // Catches the inputs whose features failed above. Later failures in the encoder loop set
        // `serial` themselves.
        if (!it.finished && !it.serial && !it.batched) it.serial = true;
    }

    // ---- encoders and languages, one input after another
    const int64_t t_enc = now_us();
    int32_t T_enc_max = 0;
    int32_t n_batched = 0;
    for (int32_t i = 0; i < n; ++i) {
        Item & it = items[static_cast<size_t>(i)];
        if (!it.batched) continue;
        if (kit::stop_asked(s)) return TRANSCRIBE_STATUS_ABORTED;
        int32_t T = 0;
        // An encoder failure only moves this input to the single run. A failed language detection
        // further down ends the whole call instead.
        if (run_whisper_encoder_on_window(s, m, it.window.data(), M, WF, false, T) != TRANSCRIBE_STATUS_OK || T < 1) {
            it.batched = false;
            it.serial = true;
            continue;
        }
        // The session holds the output of one window at a time, so each input needs its own host
        // copy before the next encoder run.
        copy_encoder_output(s, it.enc_host);
        it.T_enc = T;
        T_enc_max = std::max(T_enc_max, T);
        it.lang_token = lang_token;
        if (multilingual && lang_token < 0 && !m.lang_codes.empty()) {
            st = detect_language(s, m, it.enc_host, T, it.lang_token, it.language);
            if (st != TRANSCRIBE_STATUS_OK) return st;
        }
        // Detection may be skipped or find no token; without a language token the prompt would be
        // shorter than the others and could not share their positions.
        if (multilingual && it.lang_token < 0) {
            it.batched = false;
            it.serial = true;
            continue;
        }
        // The order is shared part, start-of-transcript, language and task, then the no-timestamps
        // token. The optional pieces depend on the call, not on the input, so all batched prompts
        // have equal length. A multilingual call without prompt text or timestamps gives four
        // tokens.
        it.prompt = shared;
        it.prompt.push_back(ids.sot);
        if (multilingual) {
            it.prompt.push_back(it.lang_token);
            it.prompt.push_back(task_token);
        }
        if (!timestamps) it.prompt.push_back(ids.no_timestamps);
        // The input's index is added to the seed, so each input has its own random sequence: seed
        // 5 gives 7 for input 2. The generator is not reseeded between tiers.
        it.gen = std::mt19937((ext.seed != 0 ? ext.seed : k_batch_seed) + static_cast<uint32_t>(i));
        n_batched += 1;
    }
    const int64_t enc_us = now_us() - t_enc;

    // Moves one result per input into the session in input order. It must run once, after each
    // item has its result, because the items are left empty.
    auto append_all = [&] {
        for (Item & it : items) s.results.push_back(std::move(it.result));
    };

    if (n_batched == 0 || T_enc_max <= 0) {
        for (int32_t i = 0; i < n; ++i) {
            Item & it = items[static_cast<size_t>(i)];
            if (!it.finished) it.result = single_run(s, samples[i], n_samples[i], params);
        }
        append_all();
        return TRANSCRIBE_STATUS_OK;
    }

    // ---- batched decoding
    const int64_t t_dec = now_us();
    int32_t L = 0;
    for (const Item & it : items) {
        if (it.batched) {
            // Any batched input will do, since their prompts have the same length.
            L = static_cast<int32_t>(it.prompt.size());
            break;
        }
    }
    // The start-of-transcript token follows the shared part directly. With 10 shared tokens it
    // sits at position 10, which is where the no-speech probability is read.
    const int32_t sot_index = static_cast<int32_t>(shared.size());
    // Room for the prompt and up to 256 generated tokens, rounded up to a power of two and limited
    // by the model's context. For L = 4 this is 260, then 512, then 448 if the context is 448.
    const int32_t cap = std::min(pow2_at_least(L + 256, 256), n_ctx);
    const ggml_type kv_type = kv_element_type(s, m);
    // The cache is reused only when batch size, encoder length, capacity and element type all
    // match, since its layout depends on them. The buffer is tested first because self_k is read
    // only from a live cache.
    if (s.cache.buffer && s.cache.batch == n && s.cache.T_enc == T_enc_max && s.cache.n_ctx == cap &&
        s.cache.self_k->type == kv_type) {
        ggml_backend_buffer_clear(s.cache.buffer, 0);
        s.cache.n_past = s.cache.n_past_2 = 0;
        // The cross keys and values belong to the previous call's audio, so they count as missing
        // until the graph below has been computed.
        s.cache.cross_ready = false;
    } else {
        s.cache.free();
        if (!kv_cache_init_batched(s.cache, m.plan.primary, cap, T_enc_max, d, m.hp.decoder.n_layers, n, kv_type)) {
            return kit::oom("whisper run_batch: kv_cache_init_batched failed");
        }
    }
    // A context of `bytes` made anew: with no size on record, none is reused.
    auto fresh_ctx = [&](size_t bytes) {
        s.compute_size = 0;
        return ensure_compute_ctx(s, bytes);
    };

    // Cross keys and values of every input at once.
    if (!fresh_ctx(16 * k_mib)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    WhisperDecoderGraph cg = build_cross_kv_graph_batched(s.compute_ctx, m.w, m.hp, s.cache, T_enc_max, n);
    if (!cg.graph || !cg.encoder_out) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (!ensure_sched(s, m)) return TRANSCRIBE_STATUS_BACKEND_ERROR;
    ggml_backend_sched_reset(s.sched);
    // The graph must be allocated before its input is written, since the tensors have no memory to
    // write to until then.
    if (!alloc_sched_graph(s.sched, cg.graph, "whisper", __LINE__, -1)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    {
        // Each input's encoder output starts at i * d * T_enc_max. Rows of inputs that are not
        // batched, and positions past an input's own length, stay zero and are kept out by the
        // cross mask.
        std::vector<float> packed(static_cast<size_t>(d) * T_enc_max * n, 0.0f);
        for (int32_t i = 0; i < n; ++i) {
            const Item & it = items[static_cast<size_t>(i)];
            if (!it.batched) continue;
            std::copy(it.enc_host.begin(), it.enc_host.end(),
                      packed.begin() + static_cast<std::ptrdiff_t>(i) * d * T_enc_max);
        }
        ggml_backend_tensor_set(cg.encoder_out, packed.data(), 0, packed.size() * sizeof(float));
    }
    if (ggml_backend_sched_graph_compute(s.sched, cg.graph) != GGML_STATUS_SUCCESS) {
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    s.cache.cross_ready = true;

    // The step graph for a KV window that grows from 64 up to the cap.
    const ggml_fp16_t f16_zero = ggml_fp32_to_fp16(0.0f);
    const ggml_fp16_t f16_neg_inf = ggml_fp32_to_fp16(k_neg_inf);
    int32_t K = 64;
    // A small capacity starts with the largest power of two that fits: 40 gives 32. The window
    // must not be wider than the cache it reads.
    if (cap < 64) {
        K = 1;
        while (K * 2 <= cap) K *= 2;
    }
    const int32_t K_start = K;
    WhisperBatchedStepGraph g;
    std::vector<ggml_fp16_t> self_mask;
    std::vector<ggml_fp16_t> cross_mask(static_cast<size_t>(T_enc_max) * n, f16_neg_inf);
    for (int32_t i = 0; i < n; ++i) {
        const Item & it = items[static_cast<size_t>(i)];
        // A row that is not batched still runs through the decoder, so one zero position is left
        // open: a softmax over nothing but minus infinity would give NaN. Its logits are never
        // used.
        const int32_t open = it.batched ? it.T_enc : 1;
        for (int32_t c = 0; c < open; ++c) cross_mask[static_cast<size_t>(i) * T_enc_max + c] = f16_zero;
    }
    // Rebuilds the step graph for the current K. This replaces the compute context, so tensor
    // handles from the old graph must not be used afterwards. The new cross mask is filled at
    // once; the self mask is prepared on the host, with positions below `written` open, and
    // uploaded by each step.
    auto build_step = [&](int32_t written) -> transcribe_status {
        if (!fresh_ctx(32 * k_mib)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        g = build_step_graph_batched(s.compute_ctx, m.w, m.hp, s.cache, K, T_enc_max, n, s.dec_flash, cpu_gelu);
        if (!g.graph || !g.logits) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        ggml_backend_sched_reset(s.sched);
        if (!alloc_sched_graph(s.sched, g.graph, "whisper", __LINE__, -1)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        ggml_backend_tensor_set(g.cross_mask, cross_mask.data(), 0, cross_mask.size() * sizeof(ggml_fp16_t));
        self_mask.assign(static_cast<size_t>(K) * n, f16_neg_inf);
        for (int32_t i = 0; i < n; ++i) {
            for (int32_t c = 0; c < written && c < K; ++c) self_mask[static_cast<size_t>(i) * K + c] = f16_zero;
        }
        return TRANSCRIBE_STATUS_OK;
    };
    st = build_step(0);
    if (st != TRANSCRIBE_STATUS_OK) return st;

    const int32_t V = ids.vocab;
    std::vector<float> logits(static_cast<size_t>(V) * n);
    std::vector<int32_t> tok_in(static_cast<size_t>(n)), pos_in(static_cast<size_t>(n));
    std::vector<int64_t> idx_in(static_cast<size_t>(n));
    std::vector<float> row;
    // One batched step at position j with the tokens of `tok_in`.
    auto step = [&](int32_t j) -> transcribe_status {
        if (kit::stop_asked(s)) return TRANSCRIBE_STATUS_ABORTED;
        // The window doubles until it covers position j, and the last growth stops at the cap: 64,
        // 128, 256, then 448 for a cap of 448. Cached values stay in place, since the cache is
        // laid out by its capacity and not by K.
        if (j >= K) {
            while (K <= j && K < cap) K = std::min(K * 2, cap);
            const transcribe_status bs = build_step(j);
            if (bs != TRANSCRIBE_STATUS_OK) return bs;
        }
        for (int32_t i = 0; i < n; ++i) {
            pos_in[static_cast<size_t>(i)] = j;
            idx_in[static_cast<size_t>(i)] = j;
            // The position being written must be visible to its own query, so it is opened before
            // the mask is uploaded. Earlier positions stay open from the previous steps.
            self_mask[static_cast<size_t>(i) * K + j] = f16_zero;
        }
        ggml_backend_tensor_set(g.self_mask, self_mask.data(), 0, self_mask.size() * sizeof(ggml_fp16_t));
        ggml_backend_tensor_set(g.tokens, tok_in.data(), 0, tok_in.size() * sizeof(int32_t));
        ggml_backend_tensor_set(g.positions, pos_in.data(), 0, pos_in.size() * sizeof(int32_t));
        ggml_backend_tensor_set(g.kv_idx, idx_in.data(), 0, idx_in.size() * sizeof(int64_t));
        if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
            return TRANSCRIBE_STATUS_BACKEND_ERROR;
        }
        return TRANSCRIBE_STATUS_OK;
    };
    auto read_logits = [&] { ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float)); };
    auto row_of = [&](int32_t i) {
        // Takes a copy of the input's V values, so changes made to `row` while picking a token
        // cannot reach another input's logits.
        row.assign(logits.begin() + static_cast<std::ptrdiff_t>(i) * V,
                   logits.begin() + static_cast<std::ptrdiff_t>(i + 1) * V);
    };
    // An input's pick: ends it at end-of-text, else appends the token.
    auto take = [&](Item & it, bool first, float temperature) {
        float lp = 0.0f;
        const int32_t next = pick_token(row, m, ids, it.tokens, first, timestamps, max_initial, temperature, it.gen,
                                        &s.sample_scratch, lp, nullptr);
        // The log-probability of end-of-text counts as well, although that token is not stored.
        // Three tokens followed by end-of-text give a count of 4.
        it.sum += lp;
        it.count += 1;
        if (next == ids.eot) {
            it.done = true;
            it.ended = true;
            return;
        }
        it.cur = next;
        it.tokens.push_back(next);
        if (ids.is_text(next)) it.text.push_back(next);
    };
    auto finalise = [&](Item & it, bool with_lists) {
        it.final_set = true;
        if (!with_lists) {
            // An input judged as silent drops its tokens, so its result carries no recognised
            // text.
            it.last_tokens.clear();
            it.last_text.clear();
        }
    };

    int32_t tiers = 0;
    for (size_t ti = 0; ti < temps.size(); ++ti) {
        bool any_left = false;
        // Later temperatures run only while some batched input has not been accepted or judged
        // silent.
        for (const Item & it : items) any_left = any_left || (it.batched && !it.final_set);
        if (!any_left) break;
        ++tiers;
        const float temperature = temps[ti];
        // Hides the previous attempt's self-attention entries; the steps overwrite them one
        // position at a time and open each again. The cross keys and values depend on the audio
        // only and serve all tiers.
        std::fill(self_mask.begin(), self_mask.end(), f16_neg_inf);
        for (Item & it : items) {
            it.tokens.clear();
            it.text.clear();
            it.sum = 0.0;
            it.count = 0;
            it.ended = false;
            // Rows that are not batched or already settled start as done. They still take part in
            // each step, because the graph has a fixed batch size, but nothing is picked from
            // them.
            it.done = !it.batched || it.final_set;
        }
        // Prompt positions, one batched step each.
        for (int32_t j = 0; j < L; ++j) {
            for (int32_t i = 0; i < n; ++i) {
                const Item & it = items[static_cast<size_t>(i)];
                tok_in[static_cast<size_t>(i)] = it.batched ? it.prompt[static_cast<size_t>(j)] : ids.eot;
            }
            st = step(j);
            if (st != TRANSCRIBE_STATUS_OK) return st;
            // The prompt is the same in every tier, so the no-speech probability is measured once,
            // in the first.
            if (ti == 0 && j == sot_index) {
                read_logits();
                for (int32_t i = 0; i < n; ++i) {
                    Item & it = items[static_cast<size_t>(i)];
                    if (it.done) continue;
                    row_of(i);
                    it.no_speech = V > 0 ? no_speech_probability(row, ids.no_timestamps, V) : 0.0f;
                }
            }
        }
        // The logits of the last prompt position predict the first generated token. The prompt
        // holds at least the start-of-transcript token, so a step has always run by now.
        read_logits();
        for (int32_t i = 0; i < n; ++i) {
            Item & it = items[static_cast<size_t>(i)];
            if (it.done) continue;
            row_of(i);
            take(it, true, temperature);
        }
        // Generation positions.
        for (int32_t k = L;; ++k) {
            bool all_done = true;
            for (const Item & it : items) all_done = all_done && it.done;
            // One token comes from the prompt and at most 255 from this loop, 256 in all. With L =
            // 4 the last position fed is 258, unless the cap ends the loop earlier.
            if (all_done || k >= cap || k >= L + 255) break;
            for (int32_t i = 0; i < n; ++i) {
                const Item & it = items[static_cast<size_t>(i)];
                // A finished row needs some valid token id as input; end-of-text fills the slot
                // and its output is ignored.
                tok_in[static_cast<size_t>(i)] = it.done ? ids.eot : it.cur;
            }
            st = step(k);
            if (st != TRANSCRIBE_STATUS_OK) return st;
            read_logits();
            for (int32_t i = 0; i < n; ++i) {
                Item & it = items[static_cast<size_t>(i)];
                if (it.done) continue;
                row_of(i);
                take(it, false, temperature);
            }
        }
        // Judgement of every input still open.
        for (Item & it : items) {
            if (!it.batched || it.final_set) continue;
            std::vector<int32_t> scored = it.tokens;
            // End-of-text is put back for the compression ratio, so that it is measured over the
            // same tokens as the average log-probability.
            if (it.ended) scored.push_back(ids.eot);
            const float ratio = compute_compression_ratio_hf(scored, V);
            const float avg = it.count > 0 ? static_cast<float>(it.sum / it.count) : k_neg_inf;
            // Saved before the judgement, so if the last temperature is rejected too, its attempt
            // is still the one reported.
            it.last_tokens = it.tokens;
            it.last_text = it.text;
            it.last_ended = it.ended;
            // Silence is tested first and needs both signs: a high no-speech probability and a low
            // average. Otherwise the attempt is accepted when it is not too repetitive and likely
            // enough. With limits 2.4 and -1.0, a ratio of 1.8 and an average of -0.4 pass, while
            // a ratio of 3.0 leads to the next temperature.
            if (it.no_speech > ext.no_speech_threshold && avg < ext.logprob_threshold) {
                finalise(it, false);
            } else if (ratio <= ext.compression_ratio_threshold && avg >= ext.logprob_threshold) {
                finalise(it, true);
            }
        }
    }
    const int64_t dec_us = now_us() - t_dec;

    // Results of the batched inputs; an unfinished last segment goes to the single run.
    const int64_t div = std::max(n_batched, 1);
    for (int32_t i = 0; i < n; ++i) {
        Item & it = items[static_cast<size_t>(i)];
        if (!it.batched) continue;
        WhisperSegmentResult seg =
            whisper_retrieve_segment(it.last_tokens, m.tok, 0, WF, timestamps, ids.ts_begin, V);
        // The end of the real audio in milliseconds at 16 kHz: 40000 samples give 2500 ms. The
        // product is formed in 64 bits to avoid overflow.
        whisper_hold_segments_to(seg, static_cast<int64_t>(n_samples[i]) * 1000 / 16000);
        if (seg.seek_advance > 0 && seg.seek_advance < WF) {
            // The input stays unfinished, so the serial loop below decodes it again from its
            // samples and the batched attempt is dropped.
            it.serial = true;
            continue;
        }
        ResultSet & r = it.result;
        r.full_text = trim_blanks(m.tok.decode(it.last_text.data(), static_cast<int32_t>(it.last_text.size())));
        if (timestamps) {
            r.segments = std::move(seg.segments);
            r.timestamp_kind = TRANSCRIBE_TIMESTAMPS_SEGMENT;
        } else {
            // Without timestamps the whole text becomes a single segment with its default times.
            transcribe_session::SegmentEntry e;
            e.text = r.full_text;
            r.segments.push_back(e);
            r.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
        }
        r.raw_text = whisper_decode_raw(m.tok, it.last_tokens, ids.ts_begin);
        r.language = it.language;
        r.has_result = true;
        r.status = TRANSCRIBE_STATUS_OK;
        // The phases were timed for the whole batch, so each input reports an equal share: 90 ms
        // over 3 inputs gives 30 ms each.
        r.mel_us = mel_us / div;
        r.encode_us = enc_us / div;
        r.decode_us = dec_us / div;
        it.finished = true;
    }

    // ---- the serial part
    int32_t n_serial = 0;
    // The single run works in the same session, so it starts only after the batched results are
    // stored in the items. Long inputs, those that dropped out and those with a partly consumed
    // window all end up here.
    for (int32_t i = 0; i < n; ++i) {
        Item & it = items[static_cast<size_t>(i)];
        if (!it.serial || it.finished) continue;
        if (kit::stop_asked(s)) return TRANSCRIBE_STATUS_ABORTED;
        it.result = single_run(s, samples[i], n_samples[i], params);
        it.finished = true;
        ++n_serial;
    }
    if (switches::perf_debug.on()) {
        log_msg(TRANSCRIBE_LOG_DEBUG,
                "whisper run_batch: n=%d batched=%d serial=%d tiers=%d want_ts=%d T_enc_max=%d kv_window=%d (cap %d) "
                "prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms (serial x%d)  decode=%.1fms (batched)",
                n, n_batched, n_serial, static_cast<int32_t>(temps.size()), timestamps ? 1 : 0, T_enc_max, K_start,
                cap, L, static_cast<double>(mel_us) / 1000.0, static_cast<double>(enc_us) / 1000.0, n_batched,
                static_cast<double>(dec_us) / 1000.0);
    }
    (void)tiers;
    append_all();
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::whisper
