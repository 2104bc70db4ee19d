// Host-side inputs of the granite5_ctc encoder: the stacked log-mel frames
// with their deltas, the relative-position rows and the two masks.
#include <algorithm>

#include "arch/granite5_ctc/granite5_ctc.h"
#include "core/log.h"

namespace transcribe::granite5_ctc {

// Turns PCM samples into the rows the encoder graph takes as input, and builds the integer and
// float tables uploaded beside them. compute_encoder_input runs the mel front end, then stacks its
// frames into T_enc rows of input_dim values. The other functions work from their arguments alone:
// one lists table rows by relative offset, two derive masks from the valid lengths. None of them
// keeps state of its own, which run_batch relies on when it prepares utterances in parallel.
transcribe_status compute_encoder_input(const MelFrontend & mel, const Granite5CtcHParams & hp, const float * samples,
                                        int32_t count, int32_t threads, std::vector<float> & out, int32_t & T_enc) {
    // 1.
    if (!samples || count <= 0 || hp.hop_length <= 0 || hp.stack_factor <= 0) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const int32_t F0 = count / hp.hop_length;
    if (F0 <= 0) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;

    // 2. F mel frames, a multiple of the stack factor; short input is padded
    //    with zeros until the front end yields F frames.
    const int32_t S = hp.stack_factor;
    const int32_t F = (F0 + S - 1) / S * S;
    // Index of the sample F - 1 hops in, which has to exist for the last frame. With hop 160, S =
    // 2 and 800 samples, F0 is 5, F is 6 and need is 800, so one zero is appended to reach 801.
    const int64_t need = int64_t(hp.hop_length) * (F - 1);
    std::vector<float> padded;
    const float * pcm = samples;
    size_t n = static_cast<size_t>(count);
    if (count <= need) {
        padded.assign(static_cast<size_t>(need + 1), 0.0f);
        std::copy(samples, samples + count, padded.begin());
        pcm = padded.data();
        n = padded.size();
    }

    // 3. Mel-major: band m of frame t at m F + t.
    std::vector<float> bands;
    int32_t mels = 0, frames = 0;
    const transcribe_status st = mel.compute(pcm, n, bands, mels, frames, threads, F);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // The stacking loops index bands as m F + t, so any other shape would read wrong values or run
    // past the end.
    if (mels != hp.num_mels || frames != F) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite5_ctc: frontend produced [%d, %d], expected [%d, %d]", mels, frames,
                hp.num_mels, F);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }

    // 5.
    const int32_t M = hp.num_mels, per_frame = hp.deltas ? 2 * M : M, width = per_frame * S;
    if (width != hp.input_dim) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite5_ctc: stacked width %d != encoder input_dim %d", width, hp.input_dim);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }

    // 4, 6. Row i joins frames S i .. S i + S - 1, each its mel vector and,
    //       with deltas, (x[t + 1] - x[t - 1]) / 2 with the edges held.
    T_enc = F / S;
    out.assign(static_cast<size_t>(T_enc) * static_cast<size_t>(width), 0.0f);
    for (int32_t i = 0; i < T_enc; ++i) {
        float * row = out.data() + static_cast<size_t>(i) * static_cast<size_t>(width);
        for (int32_t k = 0; k < S; ++k) {
            const int32_t t = S * i + k;
            float * slot = row + static_cast<size_t>(k) * static_cast<size_t>(per_frame);
            // Neighbours come from the whole recording, across row borders. A band of 1, 3, 7, 7
            // gives the deltas 1, 3, 2, 0.
            const int32_t next = std::min(t + 1, F - 1), prev = std::max(t - 1, 0);
            for (int32_t m = 0; m < M; ++m) {
                const float * band = bands.data() + static_cast<size_t>(m) * static_cast<size_t>(F);
                slot[m] = band[t];
                if (hp.deltas) slot[M + m] = (band[next] - band[prev]) * 0.5f;
            }
        }
    }
    return TRANSCRIBE_STATUS_OK;
}

// Entry k is the table row for offset C - 1 - k, so offsets fall from C - 1 to -(C - 1). With C =
// 3 and max_pos_emb = 4 the rows are 6, 5, 4, 3, 2.
std::vector<int32_t> precompute_pos_rows(int32_t context_size, int32_t max_pos_emb) {
    const int32_t C = context_size;
    std::vector<int32_t> rows(static_cast<size_t>(std::max(2 * C - 1, 0)));
    for (int32_t k = 0; k < 2 * C - 1; ++k) {
        rows[static_cast<size_t>(k)] = max_pos_emb + std::clamp(C - 1 - k, -C, C);
    }
    return rows;
}

// One C x C block per utterance and context window, 0 on valid columns and -1e30 on padded ones. C
// must be positive, since it divides T.
std::vector<float> precompute_pad_mask(int32_t context_size, int32_t T, const std::vector<int32_t> & valid) {
    const int32_t C = context_size;
    const int32_t n = (T + C - 1) / C;
    const size_t B = std::max<size_t>(valid.size(), 1);
    std::vector<float> mask(B * static_cast<size_t>(n) * static_cast<size_t>(C) * static_cast<size_t>(C), 0.0f);
    for (size_t b = 0; b < B; ++b) {
        const int32_t len = valid.empty() ? T : std::min(valid[b], T);
        for (int32_t j = 0; j < n; ++j) {
            // Valid columns of window j. With C = 4, T = 10 and len = 6 the three windows get 4, 2
            // and 0; the last is then masked throughout, with a finite value rather than infinity.
            const int32_t v = std::clamp(len - j * C, 0, C);
            float * block = mask.data() + (b * static_cast<size_t>(n) + static_cast<size_t>(j)) * static_cast<size_t>(C) *
                                              static_cast<size_t>(C);
            for (int32_t q = 0; q < C; ++q) {
                std::fill(block + static_cast<size_t>(q) * C + v, block + static_cast<size_t>(q + 1) * C, -1e30f);
            }
        }
    }
    return mask;
}

// 1 on valid frames, 0 after them: T = 5 with lengths 3 and 5 gives 1 1 1 0 0, then five ones. An
// empty list means one utterance that fills T.
std::vector<float> precompute_frame_mask(int32_t T, const std::vector<int32_t> & valid) {
    const size_t B = std::max<size_t>(valid.size(), 1);
    std::vector<float> mask(B * static_cast<size_t>(T), 1.0f);
    for (size_t b = 0; b < valid.size(); ++b) {
        const int32_t len = std::clamp(valid[b], 0, T);
        std::fill(mask.begin() + static_cast<std::ptrdiff_t>(b * T + len),
                  mask.begin() + static_cast<std::ptrdiff_t>((b + 1) * T), 0.0f);
    }
    return mask;
}

}  // namespace transcribe::granite5_ctc
