// Kaldi-style log mel filterbank with low-frame-rate stacking and CMVN,
// for the SAN-M encoder families. Frames are taken without edge padding,
// no dither is added, and the FFT length is the smallest power of two that
// holds one window. Output is frame-major: value d of output frame t at
// t * out_dim + d.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace transcribe {

struct KaldiFbankParams {
    int32_t num_mels = 80;
    int32_t sample_rate = 16000;
    int32_t win_length = 400;
    int32_t hop_length = 160;
    int32_t lfr_m = 1;          // frames stacked into one output frame
    int32_t lfr_n = 1;          // step between output frames, in frames
    int32_t out_dim = 80;       // num_mels * lfr_m
    bool upscale_samples = false;  // multiply samples by 32768 first
    bool apply_cmvn = false;
    std::vector<float> cmvn_shift;  // out_dim values added ...
    std::vector<float> cmvn_scale;  // ... then out_dim values multiplied
};

// Why the parameters cannot build a working front end (non-positive or
// absurd sizes, out_dim below num_mels * lfr_m, CMVN vectors shorter than
// out_dim or holding a non-finite value), or null when they can. lfr_n 0
// is allowed and yields no frames.
const char * kaldi_fbank_params_problem(const KaldiFbankParams & p);

class KaldiFbankFrontend {
public:
    explicit KaldiFbankFrontend(KaldiFbankParams params);

    const KaldiFbankParams & params() const { return p_; }
    const char * params_problem() const { return problem_; }
    int32_t fft_length() const { return n_fft_; }

    // Number of output frames F; out holds F * out_dim values. Returns 0
    // with out emptied for a null pcm, fewer than win_length samples, more
    // than 2^31 - 1 samples, a NaN or infinite sample, or unusable
    // parameters.
    int32_t compute(const float * pcm, size_t n_samples, std::vector<float> & out) const;

private:
    KaldiFbankParams p_;
    const char * problem_ = nullptr;
    int32_t n_fft_ = 1;
    std::vector<float> filterbank_;   // num_mels x (n_fft/2 + 1)
    std::vector<int32_t> row_first_;  // non-zero range of every row
    std::vector<int32_t> row_end_;
    std::vector<float> window_;       // win_length values
};

}  // namespace transcribe
