// Log-mel front end shared by the model families that take log-mel input.
//
// A family's loader fills a MelConfig from its model file, builds one
// MelFrontend at load time and calls compute() for every utterance. The
// recipe is chosen by the strings of the configuration:
//   "per_feature" (default) natural-log mel, each band normalised to mean 0
//                 and unit deviation;
//   "none"        natural-log mel as it comes;
//   "per_utterance", "global"  clamped log10 mel scaled to about [-1, 1];
//   "sentence_mean"            dB mel with each band's mean subtracted.
// No dither is ever added. Output is band-major: band m of frame t at
// m * n_frames + t.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "frontend/mel_tables.h"
#include "frontend/mixed_radix_fft.h"
#include "frontend/real_fft.h"
#include "transcribe.h"

namespace transcribe {

struct MelConfig {
    int32_t sample_rate = 16000;
    int32_t num_mels = 128;
    int32_t n_fft = 512;        // power of two: double-precision path; other sizes: single precision
    int32_t win_length = 400;   // at most n_fft
    int32_t hop_length = 160;   // at least 1
    float pre_emphasis = 0.97f; // exactly 0 switches it off
    float f_min = 0.0f;
    float f_max = 8000.0f;
    std::string pad_mode = "reflect";        // "reflect", "constant", "none"; others act as "reflect"
    std::string window = "hann_symmetric";   // "hann_periodic", "hamming_periodic"; others: symmetric Hann
    std::string normalize = "per_feature";   // see above; others act as "per_feature"
    float global_log_mel_max = 1.5f;
    std::vector<float> mel_filterbank;       // num_mels x (n_fft/2 + 1), row-major; replaces the computed one
    float log_clamp_min = 0.0f;              // <= 0: not set
    float top_db = 0.0f;                     // "sentence_mean" only; <= 0: off
    std::vector<float> window_weights;       // up to win_length values; replaces the computed window
    bool ceil_frames = false;                // padded modes: ceil(n / hop) frames instead of n / hop + 1
};

// Why a configuration cannot build a working front end (non-positive or
// absurd sizes, win_length > n_fft, an empty or inverted frequency range, a
// stored filterbank of the wrong size, non-finite stored values), or null
// when it can. Loaders use it to refuse a model file before building.
const char * mel_config_problem(const MelConfig & cfg);

class MelFrontend {
public:
    // Builds the window, filterbank and FFT tables. A configuration with a
    // problem builds an inert front end whose compute() returns INVALID_ARGUMENT.
    explicit MelFrontend(const MelConfig & cfg);

    const MelConfig & config() const { return cfg_; }
    // Null when the configuration is usable; otherwise the reason.
    const char * config_problem() const { return problem_; }

    // Frames the configured recipe yields for n_samples before the
    // "per_utterance"/"global" trim (0 when the input is too short).
    int64_t frame_count(size_t n_samples) const;
    // Fewest samples compute() accepts; callers that must tell "too short"
    // apart from other failures compare against it.
    size_t min_samples() const;

    // Log-mel features of pcm[0, n_samples). TRANSCRIBE_STATUS_INVALID_ARGUMENT
    // for a null pcm, an unusable configuration, a NaN or infinite sample,
    // more than 2^31 - 1 samples, too few samples for the pad mode, or a keep
    // count outside [1, T]; then the three outputs are left untouched.
    // n_threads <= 0 means default_n_threads(8); never more than the frame
    // count. n_keep_frames: "per_utterance"/"global" only; <= 0 means T - 1.
    transcribe_status compute(const float * pcm, size_t n_samples, std::vector<float> & out, int32_t & n_mels_out,
                              int32_t & n_frames_out, int32_t n_threads, int32_t n_keep_frames) const;

private:
    enum class Pad { Reflect, Constant, None };
    enum class Recipe { PerFeature, None, PerUtterance, Global, SentenceMean };

    // Log-mel value of every band and frame into out, band-major, T frames.
    void log_mel_pow2(const float * pcm, size_t n, int64_t T, int32_t n_workers, float * out) const;
    void log_mel_general(const float * pcm, size_t n, int64_t T, int32_t n_workers, float * out) const;
    // The recipe's normalisation in place; returns the frames kept.
    int64_t normalise(size_t n, int64_t T, int64_t K, int32_t n_workers, std::vector<float> & out) const;
    float log_pow2(float x) const;
    float log_general(double s) const;

    MelConfig cfg_;
    const char * problem_ = nullptr;
    Pad pad_ = Pad::Reflect;
    Recipe recipe_ = Recipe::PerFeature;
    bool pow2_ = false;
    int32_t n_bins_ = 0;
    std::vector<double> window_;          // n_fft values
    std::vector<float> window_f32_;       // the same, single precision (general path)
    std::vector<float> filterbank_;       // num_mels x n_bins
    std::vector<BandRange> bands_;
    RealFft fft_{0};                      // power-of-two path
    MixedRadixFft mixed_{0};              // other sizes
};

}  // namespace transcribe
