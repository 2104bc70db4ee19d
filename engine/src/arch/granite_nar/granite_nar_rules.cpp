// Host-side steps of a granite_nar run: mel frames stacked in pairs, the
// collapse of the BPE windows into a hypothesis, the insertion slots around
// its tokens, and the collapse of the decoder's per-position classes.
#include <algorithm>

#include "arch/granite_nar/granite_nar.h"
#include "core/log.h"

namespace transcribe::granite_nar {

transcribe_status compute_mel_encoder_input(const MelFrontend & mel, const float * samples, int32_t count,
                                            int32_t threads, std::vector<float> & out, int32_t & T) {
    // 1.
    if (!samples || count < 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    // 2. Mel-major: band m of frame t at m * stride + t.
    std::vector<float> bands;
    int32_t mels = 0, frames = 0;
    const transcribe_status st = mel.compute(samples, static_cast<size_t>(count), bands, mels, frames, threads, 0);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // 3.
    const int32_t used = frames - frames % 2;
    if (used < 2 || mels < 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    // 4.
    const int64_t stride = static_cast<int64_t>(bands.size()) / mels;
    if (stride < frames) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite_nar: mel buffer stride (%d) < expected frames (%d)",
                static_cast<int32_t>(stride), frames);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    // 5. Row i: every band of frame 2i, then every band of frame 2i + 1.
    T = used / 2;
    const size_t width = 2 * static_cast<size_t>(mels);
    out.assign(static_cast<size_t>(T) * width, 0.0f);
    for (int32_t i = 0; i < T; ++i) {
        float * row = out.data() + static_cast<size_t>(i) * width;
        for (int32_t half = 0; half < 2; ++half) {
            const int64_t t = 2 * int64_t(i) + half;
            for (int32_t m = 0; m < mels; ++m) row[half * mels + m] = bands[static_cast<size_t>(m * stride + t)];
        }
    }
    return TRANSCRIBE_STATUS_OK;
}

bool collapse_bpe_window_ids(const std::vector<int32_t> & ids, const std::vector<float> & masses, int32_t blank_id,
                             std::vector<int32_t> & out) {
    out.clear();
    if (ids.size() != masses.size()) return false;
    int32_t prev = -1;
    for (size_t i = 0; i < ids.size(); ++i) {
        // A window without non-blank mass counts as blank whatever its class.
        const int32_t c = masses[i] <= 1e-9f ? blank_id : ids[i];
        if (c != blank_id && c != prev) out.push_back(blank_id == 0 ? c - 1 : c);
        prev = c;
    }
    return true;
}

void add_insertion_slots(const std::vector<int32_t> & hypothesis, int32_t slot, std::vector<int32_t> & out) {
    const size_t n = hypothesis.size();
    out.assign(std::max<size_t>(2 * n + 1, 8), slot);
    for (size_t i = 0; i < n; ++i) out[2 * i + 1] = hypothesis[i];
}

void collapse_drop_eos(const std::vector<int32_t> & ids, int32_t eos, std::vector<int32_t> & out) {
    out.clear();
    int32_t prev = -1;
    for (int32_t c : ids) {
        if (c == eos) {
            prev = eos;
        } else if (c != prev) {
            out.push_back(c);
            prev = c;
        }
    }
}

void argmax_collapse_drop_eos(const float * logits, int32_t V, int32_t n, int32_t eos, std::vector<int32_t> & out) {
    out.clear();
    if (n <= 0 || !logits) return;
    std::vector<int32_t> ids(static_cast<size_t>(n), 0);
    for (int32_t p = 0; p < n; ++p) {
        const float * row = logits + static_cast<size_t>(p) * static_cast<size_t>(std::max(V, 0));
        int32_t best = 0;
        for (int32_t c = 1; c < V; ++c) {
            if (row[c] > row[best]) best = c;
        }
        ids[static_cast<size_t>(p)] = best;
    }
    collapse_drop_eos(ids, eos, out);
}

}  // namespace transcribe::granite_nar
