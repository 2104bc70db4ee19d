// Greedy decoding of several utterances at once: one cache sequence per
// utterance, one prefill graph over all prompts (padded to the longest), then
// one step graph per token for every utterance still running (the engine's
// batched step loop). Needs flash attention in the decoder; families take
// their serial path without it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "audio_lm/decoder.h"
#include "audio_lm/family.h"
#include "audio_lm/session.h"
#include "backend/transcribe_backend.h"
#include "blocks/step_loop.h"
#include "core/stage_clock.h"
#include "runtime/parallel.h"
#include "transcribe.h"

namespace transcribe::audio_lm {

struct BatchItem {
    bool valid = false;             // false: a padding row, never decoded
    std::vector<int32_t> prompt;    // placeholder ids where the audio rows go
    int32_t audio_at = 0;           // first audio row of the prompt
    int32_t n_audio = 0;
    const float * audio = nullptr;  // n_audio rows of the decoder width
    // The prompt row of each audio row when they are not audio_at ..
    // audio_at + n_audio - 1 (text rows may lie between them). Empty: those rows.
    std::vector<int32_t> audio_rows;
};

struct BatchDecoded {
    std::vector<std::vector<int32_t>> ids;  // per utterance: generated ids, the first included (empty when not valid)
    std::vector<uint8_t> reasons;           // per utterance: causal_lm::StopReason (0 also for invalid ones)
    causal_lm::StepLoopStats loop;
    int32_t n_kv = 0;  // cache positions per utterance
};

// Every utterance gets at most `budget` generated ids; the cache holds the
// smallest power of two (at least 1024, at most n_ctx) of positions that
// covers the longest prompt and the budget, and is kept for the next batch of
// the same count and length. Statuses: 0 (also when no item is valid); 4 for
// a refused graph; 7 for the cache, a context or an allocation (each with
// the family's message, when it names one); 8 for a failed computation; 13
// when the abort callback stops the step loop.
transcribe_status decode_batched(Session & s, const Family & family, const DecoderView & dec, const BackendPlan & plan,
                                 const std::vector<BatchItem> & items, int32_t n_ctx, int32_t budget, int32_t end_id,
                                 BatchDecoded & out);

// The utterances of one batch call as a family's encoder accepts them.
struct BatchPrompts {
    explicit BatchPrompts(size_t n) : items(n), audio(n), status(n, TRANSCRIBE_STATUS_INVALID_ARGUMENT) {}

    std::vector<BatchItem> items;
    std::vector<std::vector<float>> audio;  // the audio rows of each accepted utterance (its item points into them)
    std::vector<transcribe_status> status;  // the result status of each utterance that is not accepted
    int32_t max_audio = 0;                  // longest audio and prompt of the accepted ones
    int32_t max_prompt = 0;
    int32_t accepted = 0;

    // Accepts utterance `u` (its prompt with `n_audio` audio rows from
    // `audio_at`) when the prompt leaves `room` positions for the output
    // within `cap`. Else logs "<where>: utterance <u> input too long ...",
    // marks it TRANSCRIBE_STATUS_INPUT_TOO_LONG and gives false.
    bool accept(size_t u, std::vector<int32_t> prompt, int32_t audio_at, int32_t n_audio, std::vector<float> rows,
                int32_t cap, int32_t room, const char * where);
};

// One result per utterance, in input order, for a batch none of whose
// utterances was accepted: each with its status.
void push_refusals(transcribe_session & s, const BatchPrompts & b);

// Puts an accepted utterance's text into its result, given the utterance's
// index and its ids without a final end id.
using ResultFill = std::function<void(size_t, const std::vector<int32_t> &, transcribe_session::ResultSet &)>;

// One result per utterance, in input order: each utterance not accepted with
// its status; each accepted one with the status of its stop reason (and the
// session's truncation flag set when it did not end on the end id), the
// feature, encoder and decoder times shared evenly, and what `fill` puts in.
void push_results(transcribe_session & s, const BatchPrompts & b, const BatchDecoded & d, int32_t end_id,
                  int64_t mel_us, int64_t enc_us, const ResultFill & fill);

// A plain text result: full and raw text, no timestamps, one segment from 0
// to the utterance's length.
void fill_text_result(transcribe_session::ResultSet & r, const std::string & text, int32_t n_samples,
                      int32_t sample_rate);

// Features of every utterance of a batch call in parallel, one front-end
// thread each (the session's thread count, else default_n_threads(8)): for
// each utterance with samples, `one(samples, count, features[u])` fills its
// features and answers its frame count, kept in frames[u]; an utterance
// without samples keeps what frames[u] holds. The microseconds it took.
template <class F>
int64_t features_in_parallel(const transcribe_session & s, const float * const * pcm, const int32_t * n_samples,
                             int32_t n, std::vector<std::vector<float>> & features, std::vector<int32_t> & frames,
                             F && one) {
    const int64_t t0 = stage_clock::now_us();
    parallel_for_all(n, s.n_threads > 0 ? s.n_threads : default_n_threads(8), [&](int32_t i) {
        const size_t u = static_cast<size_t>(i);
        if (pcm[i] && n_samples[i] > 0) frames[u] = one(pcm[i], n_samples[i], features[u]);
        return true;
    });
    return stage_clock::now_us() - t0;
}

// A family's one-utterance run, as its operation table holds it.
using RunOne = transcribe_status (*)(transcribe_session *, const float *, int32_t, const transcribe_run_params *);

// Every utterance of a batch call through the family's `run`, one after
// another, with run_batch_serial's results and statuses.
transcribe_status run_serially(transcribe_session & s, RunOne run, const float * const * pcm,
                               const int32_t * n_samples, int32_t n, const transcribe_run_params * params);

// The last steps of a batch whose results are plain text, for a loaded model
// `M` (its decoder view, back ends, tokenizer and decoder-context figures).
// With no utterance accepted: the refusals, status 0. Else every accepted
// utterance decodes together with the longest one's budget (output_budget
// of the longest audio, at least 1, and the longest prompt within `cap`),
// then one result per utterance in input order, the decoded text through
// fill_text_result. A failed decode's status, else 0.
template <class M>
transcribe_status decode_text_batch(Session & s, const Family & family, const M & m, const BatchPrompts & b,
                                    int32_t cap, int32_t end_id, const int32_t * n_samples, int32_t sample_rate,
                                    int64_t mel_us, int64_t enc_us) {
    if (b.accepted == 0) {
        push_refusals(s, b);
        return TRANSCRIBE_STATUS_OK;
    }
    const int32_t budget =
        output_budget(m.decoder_context.audio_ms_per_token, std::max(b.max_audio, 1), cap, b.max_prompt);
    BatchDecoded d;
    const transcribe_status st = decode_batched(s, family, m.decoder, m.plan, b.items, cap, budget, end_id, d);
    if (st) return st;
    push_results(s, b, d, end_id, mel_us, enc_us,
                 [&](size_t u, const std::vector<int32_t> & ids, transcribe_session::ResultSet & r) {
                     fill_text_result(r, m.tok.decode(ids.data(), static_cast<int32_t>(ids.size())), n_samples[u],
                                      sample_rate);
                 });
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::audio_lm
