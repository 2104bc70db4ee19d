// Multi-speaker passes over cache-aware chunks: every chunk is encoded and
// decoded once for each listed speaker active around it, each speaker with
// its own encoder caches, decoder state and tokens.
#include <algorithm>
#include <cstdlib>
#include <utility>

#include "arch/parakeet/multitalker.h"
#include "arch/parakeet/parakeet_run.h"
#include "arch/parakeet/streaming.h"
#include "arch/kit/run_guard.h"
#include "core/stage_clock.h"
#include "core/switches.h"
#include "ggml-backend.h"

namespace transcribe::parakeet {

namespace {

using stage_clock::Clock;
using stage_clock::us_since;

// Computes the features of the whole input once, then walks them chunk by chunk, running the
// session's ordinary streaming step for each listed speaker active nearby. The session has room
// for one stream, so a speaker's caches, decoder state and tokens are swapped in before the step
// and out after it. Speakers skip chunks in which they are silent, so a per-speaker frame map
// later puts token frames back on the input's time line. Results are then built one speaker at a
// time in the session and moved out.
bool ref_bg_compat() {
    // The switch is read at the first call and the answer kept for the life of the process.
    static const bool on = switches::multitalker_ref_bg_compat.set();
    return on;
}

// One listed speaker's pass state.
struct Inst {
    int32_t column = 0;
    ParakeetStreamingCaches caches;
    ParakeetStreamingDecoderState decoder;
    std::vector<TdtToken> raw_tokens;
    std::vector<int32_t> frame_map;  // per decoded encoder frame: the global frame
    std::vector<float> activity;     // per diarizer frame
    std::vector<float> background;   // per diarizer frame
    // Caches are created at the speaker's first active chunk, so a listed speaker who never gets
    // one costs no cache memory.
    bool started = false;
};

// Swaps a speaker's stream state into the session and back.
void swap_in(ParakeetSession & s, Inst & in) {
    // The same call works in both directions, so each swap in needs a second one on every path
    // out, or the speaker's state stays in the session.
    std::swap(s.stream.caches, in.caches);
    std::swap(s.stream.decoder, in.decoder);
    std::swap(s.raw_tokens, in.raw_tokens);
}

}  // namespace

transcribe_status run_streaming_passes(ParakeetSession & s, const ParakeetModel & m, const float * samples,
                                       int64_t n_samples, const transcribe_run_params & params, const float * P,
                                       int32_t Q, int32_t S, const std::vector<int32_t> & speakers, bool kernel_mode,
                                       std::vector<SpeakerDecode> & out, int64_t & mel_us, int64_t & encode_us,
                                       int64_t & result_us) {
    auto t0 = Clock::now();
    std::vector<float> mel;
    int32_t n_mels = 0, T = 0;
    transcribe_status st = m.mel->compute(samples, static_cast<size_t>(n_samples), mel, n_mels, T, 0, 0);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    mel_us += us_since(t0);

    const size_t n = speakers.size();
    std::vector<Inst> inst(n);
    for (size_t i = 0; i < n; ++i) {
        Inst & in = inst[i];
        in.column = speakers[i];
        in.activity.assign(static_cast<size_t>(std::max(Q, 0)), 0.0f);
        in.background.assign(static_cast<size_t>(std::max(Q, 0)), 0.0f);
        for (int32_t f = 0; f < Q; ++f) {
            // P holds S values per diarizer frame, one per speaker. The activity keeps the raw
            // probability, while the background becomes 1 only where another listed speaker
            // exceeds 0.5.
            in.activity[static_cast<size_t>(f)] = P[static_cast<size_t>(f) * S + in.column];
            for (int32_t o : speakers) {
                if (o != in.column && P[static_cast<size_t>(f) * S + o] > 0.5f) in.background[static_cast<size_t>(f)] = 1.0f;
            }
        }
    }

    // The run parameters the chunk step reads, as a stream would hold them.
    const transcribe_run_params saved_params = s.stream.params;
    // The text is copied as well, because the saved parameters hold only a pointer, which may
    // point into the session string overwritten below.
    const std::string saved_language = s.stream.language;
    s.stream.params = params;
    s.stream.language = params.language ? params.language : "";
    if (params.language) s.stream.params.language = s.stream.language.c_str();
    struct Restore {
        ParakeetSession & s;
        const transcribe_run_params & p;
        const std::string & lang;
        // Runs on every return, errors and stops included. The language pointer is set again after
        // the string assignment, which may have moved the characters.
        ~Restore() {
            s.stream.params = p;
            s.stream.language = lang;
            if (p.language) s.stream.params.language = s.stream.language.c_str();
        }
    } restore{s, saved_params, saved_language};

    // Chunk geometry from the model's own values.
    const ParakeetHParams & hp = m.hp;
    // A chunk covers cs = R + 1 encoder frames. With sub 8, R 3 and first 1, the first chunk takes
    // 25 mel frames and each later one 32.
    const int32_t sub = hp.subsampling_factor, R = hp.att_context_right, cs = R + 1;
    const int32_t first = hp.sampling_frames_first, pre = hp.pre_encode_cache_size, drop = hp.drop_extra_pre_encoded;
    const int32_t first_len = first + sub * R, next_len = sub * (R + 1);

    t0 = Clock::now();
    std::vector<float> chunk;
    std::vector<float> compat_bg;
    // The stored chunk graph reads the caches of the speaker who built it;
    // another speaker's chunk builds its own.
    size_t graph_owner = n;
    // The owner starts at n, which is no speaker's index, so the first pass cannot reuse a graph
    // either.
    s.stream.chunk_graph.forget();
    for (int32_t v = 0;; ++v) {
        // New mel frames are [w, F), and G reaches back over the pre-encode context. With lengths
        // 25 and 32 and pre 9, chunk 1 has w 25, F 57 and G 16, so 41 columns. G can be negative
        // when pre exceeds w.
        const int64_t w = v == 0 ? 0 : static_cast<int64_t>(first_len) + static_cast<int64_t>(v - 1) * next_len;
        const int64_t F = std::min<int64_t>(T, w + (v == 0 ? first_len : next_len));
        const int64_t G = v == 0 ? 0 : w - pre;
        const int32_t chunk_drop = v == 0 ? 0 : drop;
        if (F - G < 1 || F - w < 1) break;
        // Every chunk costs a pass per active speaker: a stop asked meanwhile
        // ends the run here rather than after the whole input.
        if (kit::stop_asked(s)) {
            s.stream.chunk_graph.forget();
            return TRANSCRIBE_STATUS_ABORTED;
        }
        const int32_t J = v * cs;
        const int32_t width = static_cast<int32_t>(F - G);
        // The window is the previous chunk and this one. With cs 4, a speaker last active in frame
        // 5 is still decoded in chunk 2 (frames 4 to 11) and skipped in chunk 3.
        const int32_t lo = std::max(0, (v - 1) * cs), hi = std::min(Q, (v + 1) * cs);
        int32_t active_here = 0;
        for (Inst & in : inst) {
            for (int32_t f = lo; f < hi; ++f) {
                if (in.activity[static_cast<size_t>(f)] > 0.5f) {
                    ++active_here;
                    break;
                }
            }
        }

        for (size_t i = 0; i < n; ++i) {
            Inst & in = inst[i];
            float best = 0.0f;
            for (int32_t f = lo; f < hi; ++f) best = std::max(best, in.activity[static_cast<size_t>(f)]);
            // A skipped chunk leaves the speaker's caches and decoder untouched, so its own frame
            // count falls behind the input's.
            if (!(best > 0.5f)) continue;

            // The chunk's mel columns; columns before the input start are silence.
            chunk.assign(static_cast<size_t>(n_mels) * width, kLogZero);
            for (int32_t r = 0; r < n_mels; ++r) {
                for (int32_t j = 0; j < width; ++j) {
                    const int64_t c = G + j;
                    if (c >= 0 && c < T) chunk[static_cast<size_t>(r) * width + j] = mel[static_cast<size_t>(r) * T + c];
                }
            }
            const float * spk = nullptr, * bg = nullptr;
            int32_t K = 0;
            if (!kernel_mode) {
                const int32_t O = v == 0 ? 0 : pre;
                for (int32_t j = 0; j < width; ++j) {
                    // Context columns get -1 and so count as inactive. With pre 9, sub 8 and J 4,
                    // columns 9 to 16 belong to diarizer frame 4 and column 17 starts frame 5.
                    const int32_t h = j >= O ? J + (j - O) / std::max(sub, 1) : -1;
                    const bool on = h >= 0 && h < Q && in.activity[static_cast<size_t>(h)] > 0.5f;
                    for (int32_t r = 0; r < n_mels; ++r) {
                        float & x = chunk[static_cast<size_t>(r) * width + j];
                        // Same order of tests as in mask_features_for_pass: zeros become the
                        // silence value even in inactive frames.
                        if (x == 0.0f) {
                            x = kLogZero;
                        } else if (!on) {
                            x = 0.0f;
                        }
                    }
                }
            } else {
                // Diarizer frames left for this chunk: Q 10, J 8 and cs 4 give 2. With none left,
                // both mask pointers stay null.
                K = std::max(0, std::min(Q - J, cs));
                if (K >= 1) {
                    spk = in.activity.data() + J;
                    bg = in.background.data() + J;
                    // With the switch set, the background is taken from the first active_here
                    // columns of P instead of from the listed speakers.
                    if (ref_bg_compat()) {
                        compat_bg.assign(static_cast<size_t>(K), 0.0f);
                        for (int32_t k = 0; k < K; ++k) {
                            for (int32_t c = 0; c < active_here && c < S; ++c) {
                                if (c != in.column && P[static_cast<size_t>(J + k) * S + c] > 0.5f) {
                                    compat_bg[static_cast<size_t>(k)] = 1.0f;
                                }
                            }
                        }
                        bg = compat_bg.data();
                    }
                }
            }

            swap_in(s, in);
            // Consecutive chunks of one speaker keep the graph; it is dropped only when the
            // speaker changes.
            if (graph_owner != i) s.stream.chunk_graph.forget();
            graph_owner = i;
            if (!in.started) {
                st = init_streaming_caches(s, m);
                if (st != TRANSCRIBE_STATUS_OK) {
                    s.stream.chunk_graph.forget();
                    swap_in(s, in);
                    return st;
                }
                // The speaker's first chunk must see empty history, so the cache contents are
                // zeroed along with the counters below.
                if (s.stream.caches.buffer) ggml_backend_buffer_clear(s.stream.caches.buffer, 0);
                reset_streaming_decoder_state(s, m);
                s.stream.caches.left = hp.att_context_left;
                s.stream.caches.right = hp.att_context_right;
                s.stream.caches.valid_frames = 0;
                s.stream.caches.chunk_index = 0;
            }
            // The growth of frame_offset over the step is the number of encoder frames it decoded.
            // For a speaker whose first chunk has J 8, decoder frame 0 maps to input frame 8.
            const int64_t before = s.stream.decoder.frame_offset;
            st = emit_streaming_chunk(s, m, chunk.data(), width, chunk_drop, static_cast<int32_t>(F - w), spk, bg, K);
            if (st == TRANSCRIBE_STATUS_OK) {
                for (int64_t f = 0; f < s.stream.decoder.frame_offset - before; ++f) {
                    in.frame_map.push_back(J + static_cast<int32_t>(f));
                }
            }
            // Swapped back before the status is looked at, so a failed step also returns the
            // caches to their speaker.
            swap_in(s, in);
            in.started = true;
            if (st != TRANSCRIBE_STATUS_OK) {
                s.stream.chunk_graph.forget();
                return st;
            }
        }
        // Ends the walk once this chunk's nominal end covers the input, even if the chunk itself
        // was cut short at T.
        if (w + (v == 0 ? first_len : next_len) >= T) break;
    }
    s.stream.chunk_graph.forget();
    encode_us += us_since(t0);

    t0 = Clock::now();
    for (Inst & in : inst) {
        if (!in.raw_tokens.empty() && !in.frame_map.empty()) {
            const int32_t last = static_cast<int32_t>(in.frame_map.size()) - 1;
            for (TdtToken & tk : in.raw_tokens) {
                // Token frames count only the frames this speaker decoded; the clamp keeps a frame
                // outside the map on its first or last entry.
                tk.frame = in.frame_map[static_cast<size_t>(std::min(std::max(tk.frame, 0), last))];
            }
            transcribe_run_params p = params;
            p.timestamps = TRANSCRIBE_TIMESTAMPS_AUTO;
            // The previous speaker's results were moved out, which leaves the members in an
            // unspecified state, so they are cleared before reuse.
            s.clear_result();
            s.raw_tokens = std::move(in.raw_tokens);
            st = build_result_from_raw_tokens(s, m, p);
            if (st != TRANSCRIBE_STATUS_OK) return st;
            SpeakerDecode d;
            d.speaker = in.column;
            d.tokens = std::move(s.tokens);
            d.words = std::move(s.words);
            d.segments = std::move(s.segments);
            d.full_text = std::move(s.full_text);
            d.raw_text = std::move(s.raw_text);
            out.push_back(std::move(d));
        }
        in.caches.release();
    }
    result_us += us_since(t0);
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::parakeet
