// core_mel: mono PCM to a log-mel feature matrix. Everything it needs comes
// in as arguments: the samples, the analysis window, the filterbank, an FFT
// routine and a Params record; it keeps no state between calls.
//
// Threads: each stage may run on short-lived threads started and joined
// inside the call (the free processors, at most 8, when n_threads ≤ 0), so the FFT
// callback is called from several threads at once and must not share
// mutable state. BRENVOX_MEL_SERIAL (present at all) keeps every stage on
// the calling thread; BRENVOX_MEL_TIMING (present at all) prints one timing
// line per stage to standard error.
//
// Limits (not checked): n_fft ≥ 1, hop_length ≥ 1, win_length ≤ n_fft,
// n_freq ≤ n_fft. Input too short for one frame gives an empty result and
// 0 frames; that is not an error.
#pragma once

#include <cstdint>
#include <vector>

namespace core_mel {

enum FbLayout : int32_t {
    mels_freqs = 0,  // band m, bin k at m·n_freq + k
    freqs_mels = 1,  // at k·n_mels + m
};

struct Params {
    int32_t n_fft;         // FFT and frame length in samples
    int32_t hop_length;    // distance between frame starts
    int32_t win_length;    // carried only; the window length is an argument
    int32_t n_mels;
    int32_t log_base;      // 0 natural, 1 base 10, 2 no logarithm
    int32_t log_guard;     // 0 log(x + eps), 1 log(max(x, eps)); other values as 0
    int32_t spectrum;      // 1 magnitude, other values power
    int32_t normalize;     // 0 per feature, 1 Whisper-style with the maximum, 2 with fixed_max, other none
    int32_t layout;        // 0 frames × mels, other mels × frames
    int32_t fb_layout;     // FbLayout of the filterbank argument (non-zero: freqs_mels)
    int32_t projection;    // 1 double-accumulating loop (threaded), other one single-precision BLAS product
    float log_eps;
    float fixed_max;
    bool center;           // pad n_fft/2 on both sides
    bool reflect_pad;      // with center: reflect instead of zeros
    float preemphasis;     // 0 = none
    bool drop_last_frame;  // (L − n_fft)/hop frames instead of one more
    bool even_frames;      // an odd frame count drops the first frame
    int32_t min_frames;    // pad the output to at least this many frames; ≤ 0 off
    int32_t stack_frames;  // frames side by side per output row; < 2 off (layout 0 only)
    bool reserved;
    int32_t n_threads;     // ≤ 0 automatic
};

// Writes at least n_freq complex bins (interleaved re, im) of one windowed
// frame of n real samples; `out` holds 2·n floats.
using FftFn = void (*)(const float * frame, int n, float * out);

// The feature matrix (n_frames_out × n_mels with layout 0).
std::vector<float> compute(const float * samples, int n_samples, const float * window, int win_length,
                           const float * mel_fb, int n_freq, FftFn fft, const Params & params, int & n_frames_out);

// Triangular filterbanks of n_mels × (n_fft/2 + 1) weights; f_max ≤ 0 means
// sample_rate / 2.
std::vector<float> build_htk_fb(int sample_rate, int n_fft, int n_mels, float f_min, float f_max, FbLayout layout);
std::vector<float> build_slaney_fb(int sample_rate, int n_fft, int n_mels, float f_min, float f_max, FbLayout layout);

namespace testing {
// Overrides the processor count the automatic setting reads (0: the real one).
void set_hardware_threads(unsigned n);
}  // namespace testing

}  // namespace core_mel
