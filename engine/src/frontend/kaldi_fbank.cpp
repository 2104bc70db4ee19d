/*
 * Turns PCM samples into log mel features, stacks neighbouring frames and, if configured, applies
 * a stored shift and scale. The constructor checks the parameters once and, when they hold, builds
 * the window, the mel weights and each band's non-zero bin range. compute only reads those tables
 * and keeps its work buffers local. When the parameters fail, the tables stay empty and compute
 * returns 0 before it would use them.
 */
#include "frontend/kaldi_fbank.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#include "frontend/real_fft.h"

namespace transcribe {

namespace {

constexpr int32_t kMaxWindow = 1 << 16;
constexpr int32_t kMaxMels = 4096;
constexpr int32_t kMaxOutDim = 1 << 20;
constexpr size_t kMaxSamples = static_cast<size_t>(std::numeric_limits<int32_t>::max());
constexpr double kTwoPi = 6.283185307179586;
constexpr float kEnergyFloor = 1.1920929e-07f;  // float epsilon
constexpr float kPreemph = 0.97f;
constexpr float kPreemphFirst = 0.029999971f;   // float value of 1 - 0.97

// The two functions are inverses; 1000 Hz is about 1000 mel.
double htk_mel(double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); }
double htk_hz(double mel) { return 700.0 * (std::exp(mel / 1127.0) - 1.0); }

}  // namespace

// The first failing check decides the answer. All texts are string literals, so the pointer kept
// in problem_ stays valid.
const char * kaldi_fbank_params_problem(const KaldiFbankParams & p) {
    if (p.num_mels < 1 || p.num_mels > kMaxMels) {
        return "num_mels must be between 1 and 4096";
    }
    if (p.sample_rate < 1) {
        return "sample_rate must be at least 1";
    }
    if (p.win_length < 1 || p.win_length > kMaxWindow) {
        return "win_length must be between 1 and 65536";
    }
    if (p.hop_length < 1) {
        return "hop_length must be at least 1";
    }
    if (p.lfr_m < 1 || p.lfr_n < 0) {
        return "lfr_m must be at least 1 and lfr_n not negative";
    }
    // Widened to 64 bits because num_mels x lfr_m can pass the 32-bit range. Passing also proves
    // out_dim is at least 1, which the casts to size_t in the next check rely on.
    if (p.out_dim > kMaxOutDim || static_cast<int64_t>(p.out_dim) < static_cast<int64_t>(p.num_mels) * p.lfr_m) {
        return "out_dim must hold num_mels x lfr_m values";
    }
    if (p.apply_cmvn && (p.cmvn_shift.size() < static_cast<size_t>(p.out_dim) ||
                         p.cmvn_scale.size() < static_cast<size_t>(p.out_dim))) {
        return "CMVN shift and scale must hold out_dim values";
    }
    if (p.apply_cmvn) {
        const auto finite = [](float v) { return std::isfinite(v); };
        if (!std::all_of(p.cmvn_shift.begin(), p.cmvn_shift.end(), finite) ||
            !std::all_of(p.cmvn_scale.begin(), p.cmvn_scale.end(), finite)) {
            return "CMVN shift and scale must be finite";
        }
    }
    return nullptr;
}

KaldiFbankFrontend::KaldiFbankFrontend(KaldiFbankParams params) : p_(std::move(params)) {
    problem_ = kaldi_fbank_params_problem(p_);
    if (problem_ != nullptr) {
        return;
    }
    // win_length is at most 65536, itself a power of two, so the doubling ends there at the
    // latest; 400 gives 512.
    while (n_fft_ < p_.win_length) {
        n_fft_ *= 2;
    }
    const int32_t n_bins = n_fft_ / 2 + 1;

    // HTK mel triangles from 20 Hz to Nyquist, linear in Hz between the Hz
    // images of equally spaced mel points.
    const double mel_low = htk_mel(20.0);
    const double nyquist = static_cast<double>(static_cast<float>(p_.sample_rate) / 2.0f);
    const double mel_high = htk_mel(nyquist);
    // Band m uses mel points m, m + 1 and m + 2, so neighbours overlap by half; 80 bands need 82
    // points and therefore 81 gaps.
    const double delta = (mel_high - mel_low) / (p_.num_mels + 1);
    const double bin_hz = static_cast<double>(p_.sample_rate) / n_fft_;
    filterbank_.assign(static_cast<size_t>(p_.num_mels) * static_cast<size_t>(n_bins), 0.0f);
    row_first_.assign(static_cast<size_t>(p_.num_mels), 0);
    row_end_.assign(static_cast<size_t>(p_.num_mels), 0);
    for (int32_t m = 0; m < p_.num_mels; ++m) {
        const double l = htk_hz(mel_low + m * delta);
        const double c = htk_hz(mel_low + (m + 1) * delta);
        const double r = htk_hz(mel_low + (m + 2) * delta);
        float * row = filterbank_.data() + static_cast<size_t>(m) * static_cast<size_t>(n_bins);
        int32_t first = -1, last = -1;
        for (int32_t k = 0; k < n_bins; ++k) {
            const double f = k * bin_hz;
            double w = 0.0;
            // Each branch can hold only when its two edges differ, so neither division has a zero
            // divisor even if the points coincide.
            if (l < f && f <= c) {
                w = (f - l) / (c - l);
            } else if (c < f && f < r) {
                w = (r - f) / (r - c);
            }
            row[k] = static_cast<float>(std::max(w, 0.0));
            if (row[k] != 0.0f) {
                if (first < 0) {
                    first = k;
                }
                last = k;
            }
        }
        // A band too narrow to contain a bin keeps the empty range 0 to 0; its sum is then 0 and
        // its output the logarithm of the energy floor.
        if (first >= 0) {
            row_first_[static_cast<size_t>(m)] = first;
            row_end_[static_cast<size_t>(m)] = last + 1;
        }
    }

    window_.resize(static_cast<size_t>(p_.win_length));
    // A symmetric Hamming window with ends of 0.08. The divisor win_length - 1 is 0 for a single
    // sample, hence the separate case.
    for (int32_t j = 0; j < p_.win_length; ++j) {
        window_[static_cast<size_t>(j)] =
            p_.win_length == 1 ? 1.0f
                               : static_cast<float>(0.54 - 0.46 * std::cos(kTwoPi * j / (p_.win_length - 1)));
    }
}

int32_t KaldiFbankFrontend::compute(const float * pcm, size_t n_samples, std::vector<float> & out) const {
    const size_t win = static_cast<size_t>(p_.win_length);
    // The n_samples < win test also keeps the unsigned subtraction in the frame count from
    // wrapping.
    if (problem_ != nullptr || pcm == nullptr || n_samples < win || n_samples > kMaxSamples) {
        out.clear();
        return 0;
    }
    for (size_t i = 0; i < n_samples; ++i) {
        if (!std::isfinite(pcm[i])) {
            out.clear();
            return 0;
        }
    }
    const size_t hop = static_cast<size_t>(p_.hop_length);
    // Only whole windows count: 16000 samples with window 400 and hop 160 give 15600 / 160 + 1 =
    // 98 frames, and the last 80 samples are unused.
    const size_t T = (n_samples - win) / hop + 1;
    const size_t M = static_cast<size_t>(p_.num_mels);
    const size_t n_bins = static_cast<size_t>(n_fft_ / 2 + 1);
    const float scale = p_.upscale_samples ? 32768.0f : 1.0f;

    RealFft fft(n_fft_);
    std::vector<double> scratch(fft.scratch_size());
    // The frame loop writes only the first win entries, so this zero fill is the FFT padding for
    // every frame, such as entries 400 to 511 of 512.
    std::vector<double> frame_d(static_cast<size_t>(n_fft_), 0.0);
    std::vector<double> power_d(n_bins);
    std::vector<float> power(n_bins);
    std::vector<float> x(win);
    std::vector<float> fbank(T * M);

    for (size_t t = 0; t < T; ++t) {
        const float * src = pcm + t * hop;
        double sum = 0.0;
        for (size_t j = 0; j < win; ++j) {
            x[j] = src[j] * scale;
            sum += x[j];
        }
        const float mean = static_cast<float>(sum / static_cast<double>(win));
        for (size_t j = 0; j < win; ++j) {
            x[j] -= mean;
        }
        // Runs from the back so that x[j - 1] is still the unfiltered sample; going forward would
        // feed filtered values into the next step.
        for (size_t j = win - 1; j >= 1; --j) {
            x[j] = std::fma(-kPreemph, x[j - 1], x[j]);
        }
        // The first sample has no predecessor and acts as its own: x[0] - 0.97 * x[0].
        x[0] *= kPreemphFirst;
        for (size_t j = 0; j < win; ++j) {
            frame_d[j] = static_cast<double>(x[j] * window_[j]);
        }
        fft.power(frame_d.data(), power_d.data(), scratch.data());
        for (size_t k = 0; k < n_bins; ++k) {
            // Overflowed (or NaN after inf - inf) energies are held at the
            // largest float so the logarithm stays finite.
            power[k] = power_d[k] <= static_cast<double>(FLT_MAX) ? static_cast<float>(power_d[k]) : FLT_MAX;
        }
        float * dst = fbank.data() + t * M;
        for (size_t m = 0; m < M; ++m) {
            const float * row = filterbank_.data() + m * n_bins;
            float s = 0.0f;
            // Outside the row's non-zero range every term is exactly 0.
            for (int32_t k = row_first_[m]; k < row_end_[m]; ++k) {
                s = std::fma(row[k], power[static_cast<size_t>(k)], s);
            }
            // The negated comparison is true for NaN as well as for infinity.
            if (!(s <= FLT_MAX)) {
                s = FLT_MAX;
            }
            // Silence lands on the floor, about -15.94, instead of minus infinity.
            dst[m] = std::log(std::max(s, kEnergyFloor));
        }
    }

    // Must stay ahead of the divisions by lfr_n below.
    if (p_.lfr_n == 0) {
        out.clear();
        return 0;
    }
    const size_t lfr_m = static_cast<size_t>(p_.lfr_m);
    const size_t lfr_n = static_cast<size_t>(p_.lfr_n);
    // Rounded up, so a partly filled last group still yields a frame: 98 frames with lfr_n 6 give
    // 17.
    const size_t F = (T + lfr_n - 1) / lfr_n;
    const size_t D = static_cast<size_t>(p_.out_dim);
    const int64_t left = (p_.lfr_m - 1) / 2;
    // When out_dim is larger than num_mels x lfr_m, the values past the stacked frames keep this 0
    // until the shift and scale, which cover all of out_dim.
    out.assign(F * D, 0.0f);
    for (size_t f = 0; f < F; ++f) {
        float * dst = out.data() + f * D;
        for (size_t k = 0; k < lfr_m; ++k) {
            int64_t s = static_cast<int64_t>(f * lfr_n + k) - left;
            // Positions beyond either end repeat the edge frame. With lfr_m 7, left is 3 and
            // output frame 0 stacks input frames 0, 0, 0, 0, 1, 2, 3.
            s = std::clamp<int64_t>(s, 0, static_cast<int64_t>(T) - 1);
            std::copy_n(fbank.data() + static_cast<size_t>(s) * M, M, dst + k * M);
        }
    }
    if (p_.apply_cmvn && D > 0) {
        for (size_t f = 0; f < F; ++f) {
            float * v = out.data() + f * D;
            for (size_t d = 0; d < D; ++d) {
                v[d] = (v[d] + p_.cmvn_shift[d]) * p_.cmvn_scale[d];
            }
        }
    }
    return static_cast<int32_t>(F);
}

}  // namespace transcribe
