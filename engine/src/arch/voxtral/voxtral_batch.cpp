// voxtral batch transcription: features of all utterances in parallel, one
// encoder graph over every window of every utterance, then one batched
// prefill and step loop (audio_lm/batch_decode.h). Runs without flash
// attention, with dumps, of one utterance, of the instruction task, or whose
// prompts would need a chunked prefill go one by one through `run`.
#include <algorithm>
#include <cstdio>
#include <utility>

#include "arch/voxtral/voxtral.h"
#include "core/stage_clock.h"
#include "arch/kit/lm_text_result.h"
#include "arch/kit/run_guard.h"
#include "audio_lm/batch_decode.h"
#include "audio_lm/decode.h"
#include "core/log.h"
#include "debug/transcribe_debug.h"
#include "runtime/batch.h"
#include "runtime/parallel.h"
#include "runtime/session_compute.h"
#include "text/prompting.h"

namespace transcribe::voxtral {

namespace {

using stage_clock::now_us;

// What one utterance carries from stage to stage. The feature stage fills K, frames and mel, the
// encoder stage audio, and the prompt stage prompt and n_audio. K stays 0 when the features fail,
// and that makes the item invalid. too_long only selects the status reported for an invalid item.
struct Item {
    bool valid = false;
    bool too_long = false;
    int32_t K = 0;  // windows
    int32_t frames = 0;
    std::vector<float> mel;
    std::vector<float> audio;
    std::vector<int32_t> prompt;
    int32_t n_audio = 0;
};

}  // namespace

// Failures come at two levels. A bad utterance gets a result with its own status, and the call
// still returns OK. A failure of shared work, such as the encoder graph or the decode, returns at
// once for the whole batch.
transcribe_status run_batch(transcribe_session * session, const float * const * pcm, const int32_t * n_samples, int32_t n,
                            const transcribe_run_params * params) {
    // The session is checked against this family's table first, because the static_cast below
    // checks nothing.
    if (!kit::session_of(session, arch) || !pcm || !n_samples || n < 1) {
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    auto & s = static_cast<VoxtralSession &>(*session);
    const auto & m = static_cast<const VoxtralModel &>(*s.model);
    const VoxtralHParams & hp = m.hp;
    if (m.plan.backends.empty() || !m.mel) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    debug::init();
    const bool instruct_task = params && params->task == TRANSCRIBE_TASK_INSTRUCT;
    if (!s.enc_flash || !s.dec_flash || n == 1 || debug::enabled() || instruct_task) {
        return audio_lm::run_serially(s, run, pcm, n_samples, n, params);
    }
    const WindowFigures wf = window_figures(hp);
    const int32_t C = s.prefill_chunk;
    // Looks for an utterance whose audio tokens alone overflow the prefill chunk; a single one
    // sends the whole batch down the serial path. With W = 2560 and q = 2, 5121 samples start 3
    // windows and need 6 tokens. Control tokens are not counted, hence the ">=" in the message.
    for (int32_t i = 0; i < n; ++i) {
        if (!pcm[i] || wf.q <= 0 || n_samples[i] <= 0 || wf.W <= 0) continue;
        const long long need = static_cast<long long>(wf.q) * ((n_samples[i] + wf.W - 1) / wf.W);
        if (need > C) {
            log_msg(TRANSCRIBE_LOG_DEBUG,
                    "voxtral run_batch: utterance %d needs >= %lld prompt tokens (> %d) — running the batch serially "
                    "so prefill can chunk",
                    i, need, C);
            return audio_lm::run_serially(s, run, pcm, n_samples, n, params);
        }
    }

    // 1. Features in parallel.
    std::string instruction;
    // The instruction task has already left for the serial path, so true here means a translation,
    // which shares the instruction prompt layout.
    const bool translate = instruct_instruction(params, instruction);
    const char * language = params ? params->language : nullptr;
    std::vector<Item> items(static_cast<size_t>(n));
    const int64_t t_mel = now_us();
    // Each call writes only its own item, so no lock is needed. An unusable utterance also returns
    // true and is recognised later by its K of 0.
    parallel_for_all(n, s.n_threads > 0 ? s.n_threads : default_n_threads(8), [&](int32_t i) {
        Item & it = items[static_cast<size_t>(i)];
        if (!pcm[i] || n_samples[i] <= 0) return true;
        const int32_t K = window_count(n_samples[i], wf.W);
        // The zero fill pads the last window with silence: 3000 samples at W = 2560 become 2
        // windows, or 5120 samples.
        std::vector<float> buf(static_cast<size_t>(K * wf.W), 0.0f);
        std::copy(pcm[i], pcm[i] + n_samples[i], buf.begin());
        int32_t bins = 0, frames = 0;
        // More frames than K * F are accepted and the surplus is never read; fewer would make the
        // stacking below read past the utterance's last frame.
        if (m.mel->compute(buf.data(), buf.size(), it.mel, bins, frames, 1, 0) == 0 && bins == hp.enc_num_mel_bins &&
            static_cast<int64_t>(frames) >= static_cast<int64_t>(K) * wf.F) {
            it.K = K;
            it.frames = frames;
        }
        return true;
    });
    const int64_t mel_us = now_us() - t_mel;
    // The position in this list is the window's index in the encoder batch. Utterances of 2 and 1
    // windows give (0,0), (0,1), (1,0). Stacking the input and handing out the output both go
    // through it.
    std::vector<std::pair<int32_t, int32_t>> windows;  // (utterance, window)
    for (int32_t i = 0; i < n; ++i) {
        Item & it = items[static_cast<size_t>(i)];
        it.valid = it.K > 0;
        for (int32_t w = 0; w < it.K; ++w) windows.push_back({i, w});
    }
    // For the two exits where no utterance is left to process. It still adds one result for each,
    // in input order.
    auto finish_all_invalid = [&]() {
        for (const Item & it : items) {
            transcribe_session::ResultSet r;
            r.status = it.too_long ? TRANSCRIBE_STATUS_INPUT_TOO_LONG : TRANSCRIBE_STATUS_INVALID_ARGUMENT;
            s.results.push_back(r);
        }
        return TRANSCRIBE_STATUS_OK;
    };
    if (windows.empty()) return finish_all_invalid();

    // 2. One encoder graph over every window.
    if (!ensure_session_sched(s, m.plan, 16384, k_tag)) return TRANSCRIBE_STATUS_BACKEND_ERROR;
    const size_t H = static_cast<size_t>(hp.dec_hidden), M = static_cast<size_t>(hp.enc_num_mel_bins);
    const int32_t nw = static_cast<int32_t>(windows.size());
    for (Item & it : items) {
        if (it.valid) it.audio.assign(static_cast<size_t>(it.K) * wf.q * H, 0.0f);
    }
    std::vector<float> stacked(M * wf.F * nw);
    for (int32_t v = 0; v < nw; ++v) {
        const Item & it = items[static_cast<size_t>(windows[static_cast<size_t>(v)].first)];
        const int32_t w = windows[static_cast<size_t>(v)].second;
        float * dst = stacked.data() + static_cast<size_t>(v) * M * wf.F;
        // Transposes while copying: the features keep all frames of one bin together, the graph
        // wants all bins of one frame together. The row stride is it.frames, which may be larger
        // than K * F. With F = 16, frame k = 3 of window w = 1 is read from frame 19.
        for (int32_t k = 0; k < wf.F; ++k)
            for (size_t b = 0; b < M; ++b)
                dst[static_cast<size_t>(k) * M + b] = it.mel[b * it.frames + static_cast<size_t>(w) * wf.F + k];
    }
    if (!audio_lm::reset_compute_ctx(s, 64)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral run_batch: ggml_init (encoder) failed — out of memory.");
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    BatchedEncoderGraph eg = build_encoder_graph_batched(s.compute_ctx, m.w, hp, wf.F, nw, s.enc_flash, cpu_gelu(m));
    if (!eg.graph || !eg.out) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    // Releases the scheduler's previous graph, which has to happen before a new one is allocated.
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, eg.graph, k_tag, __LINE__, -1)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral run_batch: encoder graph allocation failed — out of memory.");
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    // Possible only after the allocation, since the input tensor has no memory before it.
    ggml_backend_tensor_set(eg.in, stacked.data(), 0, stacked.size() * sizeof(float));
    configure_session_threads(s, s.n_threads);
    const int64_t t_enc = now_us();
    if (ggml_backend_sched_graph_compute(s.sched, eg.graph) != GGML_STATUS_SUCCESS) {
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    std::vector<float> enc(static_cast<size_t>(nw) * wf.q * H);
    ggml_backend_tensor_get(eg.out, enc.data(), 0, enc.size() * sizeof(float));
    const int64_t enc_us = now_us() - t_enc;
    for (int32_t v = 0; v < nw; ++v) {
        Item & it = items[static_cast<size_t>(windows[static_cast<size_t>(v)].first)];
        const int32_t w = windows[static_cast<size_t>(v)].second;
        // Puts the q rows of batch window v at place w of its own utterance, so each item ends up
        // with K * q consecutive rows in time order.
        std::copy(enc.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(v) * wf.q * H),
                  enc.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(v + 1) * wf.q * H),
                  it.audio.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(w) * wf.q * H));
    }

    // 3. Prompts and the context check.
    const int32_t L = audio_lm::context_cap(s.n_ctx, hp.dec_max_position_embeddings);
    // The longest prompt and the largest audio token count among the accepted utterances. Tm still
    // 0 after the loop means that none was accepted.
    int32_t Tm = 0, Nm = 0;
    for (int32_t i = 0; i < n; ++i) {
        Item & it = items[static_cast<size_t>(i)];
        if (!it.valid) continue;
        it.n_audio = it.K * wf.q;
        int32_t audio_start = 0, n_after = 0;
        const transcribe_status st =
            translate ? build_instruct_prompt(m, instruction, it.n_audio, it.prompt, audio_start, n_after)
                      : build_transcription_prompt(m, language, it.n_audio, it.prompt, audio_start, n_after);
        if (st) {
            it.valid = false;
            continue;
        }
        const int32_t T = static_cast<int32_t>(it.prompt.size());
        // The whole output reserve must fit behind the prompt. With L = 1024, a prompt of 576
        // tokens just passes and one of 577 is refused.
        if (T + k_output_reserve > L) {
            char who[64];
            std::snprintf(who, sizeof who, "voxtral run_batch: utterance %d", i);
            log_too_long(who, it.n_audio, T, L);
            it.valid = false;
            it.too_long = true;
            continue;
        }
        Tm = std::max(Tm, T);
        Nm = std::max(Nm, it.n_audio);
    }
    if (Tm == 0) return finish_all_invalid();

    // 4. Decode all together.
    std::vector<audio_lm::BatchItem> batch(static_cast<size_t>(n));
    // Invalid utterances keep their slot with valid left false, so d.ids and d.reasons can be
    // indexed by the input position.
    for (int32_t i = 0; i < n; ++i) {
        const Item & it = items[static_cast<size_t>(i)];
        audio_lm::BatchItem & b = batch[static_cast<size_t>(i)];
        if (!it.valid) continue;
        b.valid = true;
        b.prompt = it.prompt;
        // The audio rows replace the prompt from position 3 on, in both layouts. This must stay
        // equal to the audio_start that the prompt builders report.
        b.audio_at = 3;
        b.n_audio = it.n_audio;
        // Points into items without copying, so items must stay unchanged until the decode is
        // done.
        b.audio = it.audio.data();
    }
    // One budget for the whole batch, limited by the longest prompt. With L = 1024, Tm = 560 and
    // Nm = 540 it is min(540, 464) = 464. Each accepted prompt left room for the reserve, so it
    // does not fall below 448.
    const int32_t budget = std::max(0, std::min(std::max(Nm, k_output_reserve), L - Tm));
    audio_lm::BatchDecoded d;
    const transcribe_status st = audio_lm::decode_batched(s, family(), m.decoder, m.plan, batch, L, budget,
                                                          m.specials.eos, d);
    if (st) return st;
    const int64_t dec_us = s.stats.prefill_us + d.loop.elapsed_us;

    // 5. One result per utterance, in input order.
    int32_t n_valid = 0;
    for (const Item & it : items) n_valid += it.valid ? 1 : 0;
    n_valid = std::max(n_valid, 1);
    for (int32_t i = 0; i < n; ++i) {
        const Item & it = items[static_cast<size_t>(i)];
        transcribe_session::ResultSet r;
        if (!it.valid) {
            r.status = it.too_long ? TRANSCRIBE_STATUS_INPUT_TOO_LONG : TRANSCRIBE_STATUS_INVALID_ARGUMENT;
            s.results.push_back(r);
            continue;
        }
        std::vector<int32_t> ids = d.ids[static_cast<size_t>(i)];
        // The end token comes off before decoding, so that it cannot reach the text.
        audio_lm::drop_end(ids, m.specials.eos);
        std::string raw = m.tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
        // The stripped copy has to be made first, because raw is moved away on the next line.
        std::string full = prompting::strip(raw);
        kit::plain_text_result(r, std::move(raw), std::move(full), n_samples[i], hp.sample_rate);
        const uint8_t reason = d.reasons[static_cast<size_t>(i)];
        r.status = TRANSCRIBE_STATUS_OK;
        // Any stop other than the end token marks the session's output as truncated. The result
        // keeps its text, and its status tells a repetition from a spent budget or another early
        // stop.
        if (reason != causal_lm::kStopEnd) {
            s.output_truncated = true;
            r.status = reason == causal_lm::kStopRepetition ? TRANSCRIBE_STATUS_OUTPUT_REPETITION
                                                            : TRANSCRIBE_STATUS_OUTPUT_TRUNCATED;
        }
        // The stages were timed for the batch as a whole, so each valid utterance reports an equal
        // share: 1000 us over 3 gives 333.
        r.mel_us = mel_us / n_valid;
        r.encode_us = enc_us / n_valid;
        r.decode_us = dec_us / n_valid;
        s.results.push_back(r);
    }
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::voxtral
