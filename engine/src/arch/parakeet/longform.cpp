/*
 * Cuts long audio at pauses and joins the transcripts of the pieces. run_longform gives
 * pause_segments a Scanner as its callback: each call runs the voice-activity graph on one block
 * and hands back speech regions in seconds, from which pause_segments derives sample ranges. Each
 * range then goes through run_one_shot_inner, which leaves its result in the session, and Joined
 * copies that out with shifted times and rebased indexes. The session is therefore working space
 * during the run: it is cleared before each segment and receives the joined result only at the
 * end.
 */
#include "arch/parakeet/longform.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "arch/parakeet/encoder_graph.h"
#include "arch/parakeet/parakeet_run.h"
#include "core/stage_clock.h"
#include "arch/kit/run_guard.h"
#include "arch/kit/out_of_memory.h"
#include "backend/transcribe_backend.h"
#include "core/log.h"
#include "debug/transcribe_debug.h"
#include "ggml-backend.h"
#include "runtime/parallel.h"
#include "runtime/session_compute.h"

namespace transcribe::parakeet::longform {

namespace {

using stage_clock::Clock;

// The stored float as its shortest "%.6g" text, read back as a double.
double as_printed(float v) {
    // Widening 0.1f directly gives 0.10000000149..., while the text "0.1" reads back as the double
    // nearest 0.1, so limits compare as the decimal values they were written as.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6g", static_cast<double>(v));
    return std::strtod(buf, nullptr);
}

// True when some region overlaps the window from 0 to limit; a region that ends at 0 or starts
// exactly at limit does not count.
bool has_speech_before(const std::vector<Span> & regions, double limit) {
    for (const Span & r : regions) {
        if (r.second > 0.0 && r.first < limit) return true;
    }
    return false;
}

// The voice-activity scan of one block.
struct Scanner {
    // run_longform initialises this struct by position, so the order of the fields matters.
    ParakeetSession & s;
    const ParakeetModel & m;
    const float * samples;
    const Params & p;
    int32_t blocks = 0;
    // Valid probabilities of the scanned blocks, end to end; run_longform reads them only for its
    // debug dump.
    std::vector<float> all_probs;
    std::vector<float> features;

    transcribe_status operator()(int64_t start, int64_t length, std::vector<Span> & regions) {
        regions.clear();
        // A block this short is reported as all speech without running the model, so it is not
        // lost as silence. With the default 320 at 16000 Hz, 200 samples give the region (0,
        // 0.0125).
        if (length < p.min_tail_samples) {
            regions.emplace_back(0.0, static_cast<double>(length) / p.sample_rate);
            return TRANSCRIBE_STATUS_OK;
        }
        if (kit::stop_asked(s)) return TRANSCRIBE_STATUS_ABORTED;
        ++blocks;
        int32_t n_mels = 0, n_frames = 0;
        transcribe_status st =
            m.mel->compute(samples + start, static_cast<size_t>(length), features, n_mels, n_frames, s.n_threads, 0);
        if (st != TRANSCRIBE_STATUS_OK) return st;

        // The context holds only graph and tensor records, not data (no_alloc is true), so its
        // size follows from node counts, with a floor of 1 MiB.
        const size_t ctx_bytes = ggml_graph_overhead_custom(kVadGraphNodes, false) +
                                 (256 + static_cast<size_t>(kMaxPreEncodeChunks) * kPreEncodeChunkNodes) *
                                     ggml_tensor_overhead();
        ggml_init_params ip = {std::max<size_t>(ctx_bytes, size_t(1) << 20), nullptr, true};
        ggml_context * ctx = ggml_init(ip);
        if (!ctx) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        // compute has many early returns; keeping it separate lets the context be freed once here
        // for all of them. The regions are host values and outlive it.
        st = compute(ctx, length, n_mels, n_frames, regions);
        ggml_free(ctx);
        return st;
    }

    transcribe_status compute(ggml_context * ctx, int64_t length, int32_t n_mels, int32_t n_frames,
                              std::vector<Span> & regions) {
        const VadBuild v = build_vad_graph(ctx, m.w, m.hp, n_frames, m.choices);
        if (!v.graph || !v.prob) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        if (!ensure_session_sched(s, m.plan, kEncoderGraphNodes, "parakeet")) return TRANSCRIBE_STATUS_BACKEND_ERROR;
        // The scheduler still holds the assignments of the previous graph and must be reset before
        // a new one is allocated.
        ggml_backend_sched_reset(s.sched);
        if (!alloc_sched_graph(s.sched, v.graph, "parakeet vad", __LINE__, n_frames)) {
            return kit::oom("parakeet vad: ggml_backend_sched_alloc_graph failed");
        }
        // The input tensor has no memory until the graph is allocated, so the features can be
        // written only now.
        ggml_backend_tensor_set(v.mel_in, features.data(), 0, ggml_nbytes(v.mel_in));
        const std::vector<int64_t> stages = pre_encode_stage_lengths(m.hp, length, n_frames);
        fill_length_masks(v.pre_chunks, nullptr, nullptr, {stages}, {n_frames}, v.n_frames);
        configure_session_threads(s, s.n_threads);
        const ggml_status cst = ggml_backend_sched_graph_compute(s.sched, v.graph);
        if (cst != GGML_STATUS_SUCCESS) {
            log_msg(TRANSCRIBE_LOG_ERROR, "parakeet vad: ggml_backend_sched_graph_compute failed (%d)",
                    static_cast<int>(cst));
            return TRANSCRIBE_STATUS_BACKEND_ERROR;
        }
        const int64_t n_out = ggml_nelements(v.prob);
        // stages[3] is the count of output frames backed by real audio; anything after it is
        // discarded. The clamp keeps the count within the tensor.
        const int64_t keep = std::max<int64_t>(0, std::min<int64_t>(stages[3], n_out));
        std::vector<float> probs(static_cast<size_t>(n_out));
        ggml_backend_tensor_get(v.prob, probs.data(), 0, ggml_nbytes(v.prob));
        probs.resize(static_cast<size_t>(keep));
        all_probs.insert(all_probs.end(), probs.begin(), probs.end());
        if (debug::enabled()) {
            char prefix[32];
            std::snprintf(prefix, sizeof prefix, "vad.b%d.", blocks);
            debug::push_name_prefix(prefix);
            const int64_t shape[2] = {n_mels, n_frames};
            debug::dump_host_f32("mel", features.data(), static_cast<int64_t>(n_mels) * n_frames, shape, 2, "vad.mel");
            if (v.pre_encode_out) debug::dump_tensor("pre_encode", v.pre_encode_out, "vad.pre_encode");
            if (v.proj) debug::dump_tensor("proj", v.proj, "vad.proj");
            if (v.ctx) debug::dump_tensor("ctx", v.ctx, "vad.ctx");
            debug::dump_host_f32("prob", probs.data(), keep, &keep, 1, "vad.prob");
            debug::pop_name_prefix();
        }
        const double duration = static_cast<double>(length) / p.sample_rate;
        regions = speech_regions(probs.data(), keep, p);
        // Regions end on whole frames, which can pass the end of the block: 13 frames of 0.08 s
        // end at 1.04 s in a 1.00 s block and are clipped to 1.00. Otherwise the region would
        // reach into the next block.
        for (Span & r : regions) r.second = std::min(r.second, duration);
        return TRANSCRIBE_STATUS_OK;
    }
};

// Appends one segment's result to the joined one.
struct Joined {
    std::vector<transcribe_session::TokenEntry> tokens;
    std::vector<transcribe_session::WordEntry> words;
    std::vector<transcribe_session::SegmentEntry> segments;
    std::string full_text, raw_text;
    int64_t mel_us = 0, encode_us = 0, decode_us = 0;

    // Puts one space between non-empty texts, so a segment without text leaves no double space.
    static void append_text(std::string & to, const std::string & text) {
        if (text.empty()) return;
        if (!to.empty()) to.push_back(' ');
        to += text;
    }

    // Reads the session's current result, so it must run before the next clear_result. Times
    // become relative to the whole audio and indexes relative to the joined lists.
    void add(const transcribe_session & s, const Segment & seg, int32_t rate) {
        const double g = static_cast<double>(seg.start) * 1000.0 / rate;
        const double e = static_cast<double>(seg.start + seg.length) * 1000.0 / rate;
        // Offsets a time and caps it at the segment's end. For a segment starting at sample 480000
        // with length 80000 at 16000 Hz, 1200 ms becomes 31200 and 5040 ms is capped at 35000.
        auto shift = [&](int64_t t) { return round_ms(std::min(e, g + static_cast<double>(t))); };
        // The bases are the list sizes before anything of this segment is appended; taken later,
        // they would count its own entries.
        const int32_t seg_index = static_cast<int32_t>(segments.size());
        const int32_t word_base = static_cast<int32_t>(words.size());
        const int32_t token_base = static_cast<int32_t>(tokens.size());
        for (auto t : s.tokens) {
            t.t0_ms = shift(t.t0_ms);
            t.t1_ms = shift(t.t1_ms);
            t.segment = seg_index;
            // A negative word index means the token belongs to no word, and it must stay negative.
            if (t.word >= 0) t.word += word_base;
            tokens.push_back(std::move(t));
        }
        for (auto w : s.words) {
            w.t0_ms = shift(w.t0_ms);
            w.t1_ms = shift(w.t1_ms);
            w.segment = seg_index;
            w.first_token += token_base;
            words.push_back(std::move(w));
        }
        for (auto sg : s.segments) {
            sg.t0_ms = shift(sg.t0_ms);
            sg.t1_ms = shift(sg.t1_ms);
            sg.first_word += word_base;
            sg.first_token += token_base;
            segments.push_back(std::move(sg));
        }
        append_text(full_text, s.full_text);
        append_text(raw_text, s.raw_text);
        mel_us += s.mel_us;
        encode_us += s.encode_us;
        decode_us += s.decode_us;
    }
};

}  // namespace

// nearbyint follows the current rounding mode; under the default one, 2.5 gives 2 and 3.5 gives 4.
int64_t round_half_even(double v) { return static_cast<int64_t>(std::nearbyint(v)); }

// The tail margins and min_tail_samples are not read from the model and keep the defaults of
// Params.
Params longform_params(const ParakeetHParams & hp) {
    Params p;
    p.sample_rate = hp.sample_rate;
    // Seconds per output frame: a hop of 160 at 16000 Hz with subsampling 8 gives 0.08. The cast
    // comes first to avoid an integer division.
    p.frame_seconds = static_cast<double>(hp.hop_length) / hp.sample_rate * hp.subsampling_factor;
    // Stays a float because it is compared with float probabilities.
    p.speech_threshold = hp.speech_threshold;
    p.min_speech_seconds = as_printed(hp.min_speech_seconds);
    p.min_gap_seconds = as_printed(hp.min_gap_seconds);
    p.max_segment_seconds = as_printed(hp.max_segment_seconds);
    p.min_segment_seconds = as_printed(hp.min_segment_seconds);
    p.min_pause_seconds = as_printed(hp.min_pause_seconds);
    p.scan_block_seconds = as_printed(hp.scan_block_seconds);
    return p;
}

// Uses the same rounding and the same inclusive limit as pause_segments, so both agree at the
// boundary: 30 s at 16000 Hz allows exactly 480000 samples.
bool fits_one_segment(int64_t n_samples, const Params & p) {
    return n_samples <= round_half_even(p.max_segment_seconds * p.sample_rate);
}

// Turns runs of frames at or above the threshold into spans, the end being exclusive: frames 2 to
// 4 at 0.08 s give (0.16, 0.40).
std::vector<Span> speech_regions(const float * probs, int64_t n, const Params & p) {
    std::vector<Span> out;
    int64_t i = 0;
    while (i < n) {
        // Written as a negation so that a NaN probability counts as silence.
        if (!(probs[i] >= p.speech_threshold)) {
            ++i;
            continue;
        }
        const int64_t a = i;
        while (i < n && probs[i] >= p.speech_threshold) ++i;
        const Span r{static_cast<double>(a) * p.frame_seconds, static_cast<double>(i) * p.frame_seconds};
        // Bridges short gaps: with 0.08 s frames and a 0.1 s minimum, one silent frame is joined
        // over and two are not.
        if (!out.empty() && r.first - out.back().second < p.min_gap_seconds) {
            out.back().second = r.second;
        } else {
            out.push_back(r);
        }
    }
    // Runs after the joining, so two single-frame bursts with one silent frame between them
    // survive as 0.24 s, while a lone 0.08 s burst is removed.
    out.erase(std::remove_if(out.begin(), out.end(),
                             [&](const Span & r) { return r.second - r.first < p.min_speech_seconds; }),
              out.end());
    return out;
}

// Returns the gaps between regions in ascending order, including those at the start and end of the
// window; pause_segments relies on that order.
std::vector<Span> pauses_from_speech(std::vector<Span> regions, const Params & p, double window_seconds) {
    std::sort(regions.begin(), regions.end());
    // The microsecond of slack keeps a pause of exactly the minimum length from being lost to
    // floating-point error.
    const double m = p.min_pause_seconds - 0.000001;
    double c = 0.0;
    std::vector<Span> out;
    for (const Span & r : regions) {
        if (r.first - c >= m) out.emplace_back(c, r.first);
        // Regions may overlap or nest, so the covered end must never move back.
        c = std::max(c, r.second);
    }
    if (window_seconds - c >= m) out.emplace_back(c, window_seconds);
    return out;
}

// Fills out with ascending, non-overlapping ranges; stretches without speech are left out, so
// ranges need not touch. A scan failure is returned at once.
transcribe_status pause_segments(int64_t n_samples, const Params & p, const ScanFn & scan, std::vector<Segment> & out) {
    out.clear();
    if (n_samples <= 0) return TRANSCRIBE_STATUS_OK;
    const double r = p.sample_rate;
    const int64_t S = round_half_even(p.max_segment_seconds * r);
    if (n_samples <= S) {
        out.push_back({0, n_samples});
        return TRANSCRIBE_STATUS_OK;
    }
    const int64_t M = std::max<int64_t>(
        4, std::max(round_half_even(p.tail_margin_seconds * r), round_half_even(p.tail_margin_min_seconds * r)));
    const int64_t Bk = round_half_even(p.scan_block_seconds * r);

    // The open window starts at sample s and holds A scanned samples; pending lists its speech in
    // seconds from s. After each block and each cut, off equals s + A.
    int64_t s = 0, A = 0;
    bool cut_made = false;
    std::vector<Span> pending, block_regions;
    for (int64_t off = 0; off < n_samples;) {
        const int64_t R = n_samples - off;
        // Holds back at least M samples so the last block is not a sliver. With Bk 1920000 and M
        // 8000, a rest of 1925000 is scanned as 1917000 and then 8000.
        int64_t len = R > Bk ? std::min(R - M, Bk) : R;
        if (len < 1) len = R;  // never stall, whatever the parameters say
        const transcribe_status st = scan(off, len, block_regions);
        if (st != TRANSCRIBE_STATUS_OK) return st;
        const double shift = static_cast<double>(A) / r;
        for (const Span & reg : block_regions) pending.emplace_back(reg.first + shift, reg.second + shift);
        A += len;
        off += len;

        // One block can hold several segments, so cutting repeats until at most S samples are
        // left; these wait for the next block.
        while (A > S) {
            const double max_s = p.max_segment_seconds, min_s = p.min_segment_seconds;
            const std::vector<Span> pauses = pauses_from_speech(pending, p, static_cast<double>(A) / r);
            double G = -1.0;
            // First choice is the middle of the last pause lying wholly between the limits, as
            // later matches overwrite earlier ones: (10, 11) and (27, 28) give 27.5.
            for (const Span & q : pauses) {
                if (q.first >= min_s && q.second <= max_s) G = 0.5 * (q.first + q.second);
            }
            if (G < 0.0) {
                // Second choice needs only the middle to be within the limits: (29, 30.8) gives
                // 29.9.
                for (const Span & q : pauses) {
                    const double mid = 0.5 * (q.first + q.second);
                    if (mid >= min_s && mid <= max_s) G = mid;
                }
            }
            // With no usable pause, the cut falls at the maximum length, even in the middle of
            // speech.
            if (G < 0.0) G = max_s;
            // At least one sample is cut, so the loop always advances.
            const int64_t C = std::max<int64_t>(1, std::min(round_half_even(G * r), A));
            const double cut = static_cast<double>(C) / r;
            // A silent piece is not emitted, but s still moves past it, so later starts stay
            // right.
            if (has_speech_before(pending, cut)) out.push_back({s, C});
            std::vector<Span> kept;
            for (const Span & q : pending) {
                // Speech crossing the cut is split and its rest rebased: (28, 33) cut at 30
                // becomes (0, 3).
                if (q.second > cut) kept.emplace_back(std::max(0.0, q.first - cut), q.second - cut);
            }
            pending.swap(kept);
            s += C;
            A -= C;
            cut_made = true;
        }
    }
    if (A > 0) {
        // After a cut, a remainder that is very short or has no speech is dropped.
        const bool drop = cut_made && (A < p.min_tail_samples || !has_speech_before(pending, static_cast<double>(A) / r));
        if (!drop) out.push_back({s, A});
    }
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status run_longform(ParakeetSession & s, const ParakeetModel & m, const float * samples, int64_t n_samples,
                               const transcribe_run_params & params) {
    debug::init();
    const Params p = longform_params(m.hp);
    const auto t0 = Clock::now();
    if (!m.mel) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet run: model has no MelFrontend (load skipped?)");
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    Scanner scanner{s, m, samples, p, 0, {}, {}};
    std::vector<Segment> segments;
    // The lambda captures the scanner by reference; handing the object itself to std::function
    // would copy it, and its block count and probabilities would be lost here.
    transcribe_status st = pause_segments(
        n_samples, p, [&](int64_t a, int64_t n, std::vector<Span> & regs) { return scanner(a, n, regs); }, segments);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    const int64_t scan_us = stage_clock::us_since(t0);
    if (debug::enabled()) {
        const int64_t n = static_cast<int64_t>(scanner.all_probs.size());
        debug::dump_host_f32("vad.prob", scanner.all_probs.data(), n, &n, 1, "vad.prob");
        std::vector<float> pairs;
        for (const Segment & g : segments) {
            pairs.push_back(static_cast<float>(g.start));
            pairs.push_back(static_cast<float>(g.length));
        }
        const int64_t shape[2] = {static_cast<int64_t>(segments.size()), 2};
        debug::dump_host_f32("longform.segments", pairs.data(), static_cast<int64_t>(pairs.size()), shape, 2,
                             "longform.segments");
    }
    log_msg(TRANSCRIBE_LOG_DEBUG, "parakeet long-form: %d scan blocks, %zu segments", scanner.blocks, segments.size());

    // Segments run with token timestamps whatever the caller chose; the caller's choice is applied
    // once to the joined result.
    transcribe_run_params seg_params = params;
    seg_params.timestamps = TRANSCRIBE_TIMESTAMPS_TOKEN;
    Joined joined;
    for (size_t k = 0; k < segments.size(); ++k) {
        if (kit::stop_asked(s)) return TRANSCRIBE_STATUS_ABORTED;
        s.clear_result();
        char prefix[32];
        std::snprintf(prefix, sizeof prefix, "seg.%zu.", k);
        debug::push_name_prefix(prefix);
        st = run_one_shot_inner(s, m, samples + segments[k].start, segments[k].length, seg_params);
        debug::pop_name_prefix();
        if (st != TRANSCRIBE_STATUS_OK) {
            // A failed segment fails the whole run: its partial result is cleared and the segments
            // joined so far are discarded.
            s.clear_result();
            return st;
        }
        joined.add(s, segments[k], p.sample_rate);
    }

    s.clear_result();
    s.tokens = std::move(joined.tokens);
    s.words = std::move(joined.words);
    s.segments = std::move(joined.segments);
    s.full_text = std::move(joined.full_text);
    s.raw_text = std::move(joined.raw_text);
    s.mel_us = joined.mel_us;
    // The scan, including its mel features, is booked as encoder time.
    s.encode_us = scan_us + joined.encode_us;
    s.decode_us = joined.decode_us;
    // With no segment entries this step is skipped and the status is still OK.
    if (!s.segments.empty()) {
        apply_granularity(s, params.timestamps);
        s.has_result = true;
    }
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::parakeet::longform
