/*
 * Turns PCM samples into a band-major log mel matrix, one row of frames per band, and normalises
 * it by a configured recipe. The constructor checks the configuration, maps its strings to enums
 * and builds the window, the filterbank, the band ranges and one of two transforms. compute
 * validates the input, sizes the output, runs log_mel_pow2 for power-of-two FFT sizes or
 * log_mel_general for the others, and calls normalise last. The work is shared between threads
 * that write separate tiles or rows, so the output needs no lock.
 */
#include "frontend/mel_frontend.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#include "runtime/parallel.h"

namespace transcribe {

namespace {

constexpr int32_t kMaxFft = 1 << 16;
constexpr int32_t kMaxMels = 4096;
constexpr size_t kMaxSamples = static_cast<size_t>(std::numeric_limits<int32_t>::max());
constexpr float kLogOffset = 5.9604644775390625e-08f;      // 2^-24
constexpr double kStdFloor = 9.999999747378752e-06;         // 1e-5f widened

bool all_finite(const std::vector<float> & v) {
    return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

bool all_finite(const float * p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (!std::isfinite(p[i])) {
            return false;
        }
    }
    return true;
}

// Power and band sums that overflowed float range (or became NaN through
// inf - inf in the transform) are held at the largest float, so no recipe
// ever sees an infinity; negative sums (only possible with a stored
// filterbank) are held at 0.
inline float clamp_power(double p) { return p <= static_cast<double>(FLT_MAX) ? static_cast<float>(p) : FLT_MAX; }

inline double sanitize_sum(double s) {
    // Negated so that NaN, for which every comparison is false, takes this branch too; s > FLT_MAX
    // would let it through.
    if (!(s <= static_cast<double>(FLT_MAX))) {
        return FLT_MAX;
    }
    return s < 0.0 ? 0.0 : s;
}

// Four interleaved partial sums let the compiler use vector instructions without reordering float
// additions. The number of sums, the tail going into s0 and the final pairing all decide the
// rounding, so changing them can change the last bits of the features. An empty range gives 0.
inline float dot_f32(const float * a, const float * b, int32_t n) {
    float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
    int32_t k = 0;
    for (; k + 4 <= n; k += 4) {
        s0 += a[k] * b[k];
        s1 += a[k + 1] * b[k + 1];
        s2 += a[k + 2] * b[k + 2];
        s3 += a[k + 3] * b[k + 3];
    }
    for (; k < n; ++k) {
        s0 += a[k] * b[k];
    }
    return (s0 + s1) + (s2 + s3);
}

}  // namespace

// The first failing check decides the answer, and later checks lean on earlier ones: win_length is
// compared with an n_fft already known to be in range, and the filterbank size is computed from a
// valid num_mels and n_fft. The texts are string literals, so the pointer stays valid.
const char * mel_config_problem(const MelConfig & c) {
    if (c.sample_rate < 1) {
        return "sample_rate must be at least 1";
    }
    if (c.num_mels < 1 || c.num_mels > kMaxMels) {
        return "num_mels must be between 1 and 4096";
    }
    if (c.n_fft < 1 || c.n_fft > kMaxFft) {
        return "n_fft must be between 1 and 65536";
    }
    if (c.win_length < 1 || c.win_length > c.n_fft) {
        return "win_length must be between 1 and n_fft";
    }
    if (c.hop_length < 1) {
        return "hop_length must be at least 1";
    }
    if (!std::isfinite(c.pre_emphasis)) {
        return "pre_emphasis is not finite";
    }
    // f_min and f_max matter only when the filterbank has to be built, so they are not checked
    // beside a stored one.
    if (c.mel_filterbank.empty()) {
        if (!std::isfinite(c.f_min) || !std::isfinite(c.f_max) || !(c.f_max > c.f_min)) {
            return "f_min and f_max must be finite with f_min < f_max";
        }
    } else {
        // For 80 bands and n_fft 400 this is 80 x 201 = 16080 weights, one row of bins per band.
        const size_t want = static_cast<size_t>(c.num_mels) * static_cast<size_t>(c.n_fft / 2 + 1);
        if (c.mel_filterbank.size() != want) {
            return "stored mel_filterbank does not hold num_mels x (n_fft/2 + 1) values";
        }
        if (!all_finite(c.mel_filterbank)) {
            return "stored mel_filterbank holds a non-finite value";
        }
    }
    if (!all_finite(c.window_weights)) {
        return "stored window holds a non-finite value";
    }
    if (c.normalize == "global" && !std::isfinite(c.global_log_mel_max)) {
        return "global_log_mel_max is not finite";
    }
    return nullptr;
}

MelFrontend::MelFrontend(const MelConfig & cfg) : cfg_(cfg) {
    problem_ = mel_config_problem(cfg_);
    if (problem_ != nullptr) {
        return;
    }
    if (cfg_.pad_mode == "none") {
        pad_ = Pad::None;
    } else if (cfg_.pad_mode == "constant") {
        pad_ = Pad::Constant;
    } else {
        // Every string other than the two above means reflect padding; mel_config_problem does not
        // look at the mode.
        pad_ = Pad::Reflect;
    }
    if (cfg_.normalize == "none") {
        recipe_ = Recipe::None;
    } else if (cfg_.normalize == "per_utterance") {
        recipe_ = Recipe::PerUtterance;
    } else if (cfg_.normalize == "global") {
        recipe_ = Recipe::Global;
    } else if (cfg_.normalize == "sentence_mean") {
        recipe_ = Recipe::SentenceMean;
    } else {
        // Likewise the fallback for every other string.
        recipe_ = Recipe::PerFeature;
    }

    const int32_t n_fft = cfg_.n_fft;
    n_bins_ = n_fft / 2 + 1;
    pow2_ = is_power_of_two(n_fft);

    if (cfg_.window_weights.empty()) {
        window_ = analysis_window(cfg_.window, n_fft, cfg_.win_length);
    } else {
        window_.assign(static_cast<size_t>(n_fft), 0.0);
        // In the padded modes a short window sits in the middle of the FFT frame: win_length 400
        // in n_fft 512 starts at 56. Without padding it sits at the front, because frame_count
        // then promises only win_length real samples per frame and whatever lies behind them must
        // weigh 0.
        const size_t offset = pad_ == Pad::None ? 0 : static_cast<size_t>((n_fft - cfg_.win_length) / 2);
        // A stored window shorter than win_length leaves zeros at its end, a longer one is cut.
        const size_t count = std::min(static_cast<size_t>(cfg_.win_length), cfg_.window_weights.size());
        for (size_t i = 0; i < count; ++i) {
            window_[offset + i] = cfg_.window_weights[i];
        }
    }

    filterbank_ = cfg_.mel_filterbank.empty()
                      ? slaney_filterbank(cfg_.sample_rate, n_fft, cfg_.num_mels, cfg_.f_min, cfg_.f_max)
                      : cfg_.mel_filterbank;
    bands_ = band_ranges(filterbank_, cfg_.num_mels, n_bins_);

    // Only the transform for this size is built, and window_f32_ is filled only for the
    // mixed-radix one. compute picks its path by the same flag, so the two choices have to stay in
    // step.
    if (pow2_) {
        fft_ = RealFft(n_fft);
    } else {
        window_f32_.assign(window_.begin(), window_.end());
        mixed_ = MixedRadixFft(n_fft);
    }
}

// Has to agree with PaddedSignal, which reads the frames counted here, and with min_samples, which
// gives the smallest n with a non-zero count.
int64_t MelFrontend::frame_count(size_t n) const {
    if (problem_ != nullptr) {
        return 0;
    }
    const size_t hop = static_cast<size_t>(cfg_.hop_length);
    if (pad_ == Pad::None) {
        const size_t win = static_cast<size_t>(cfg_.win_length);
        return n >= win ? static_cast<int64_t>((n - win) / hop + 1) : 0;
    }
    // Reflection reaches n_fft/2 samples past the edge without repeating the edge sample, so it
    // needs n_fft/2 + 1 input samples: 257 for n_fft 512.
    if (pad_ == Pad::Reflect && n < static_cast<size_t>(cfg_.n_fft / 2 + 1)) {
        return 0;
    }
    // With hop 160, 16000 samples give 100 frames when ceil_frames is set and 101 otherwise; 16001
    // samples give 101 either way.
    const size_t t = cfg_.ceil_frames ? n / hop + (n % hop != 0 ? 1 : 0) : n / hop + 1;
    // One frame is not enough in the padded modes, since normalise may drop the trailing frame or
    // leave it out of the statistics, and nothing would remain to take a peak or mean from.
    return t < 2 ? 0 : static_cast<int64_t>(std::min<size_t>(t, static_cast<size_t>(INT64_MAX)));
}

size_t MelFrontend::min_samples() const {
    if (problem_ != nullptr) {
        return 0;
    }
    const size_t hop = static_cast<size_t>(cfg_.hop_length);
    if (pad_ == Pad::None) {
        return static_cast<size_t>(cfg_.win_length);
    }
    // The smallest n that gives two frames: n / hop + 1 reaches 2 at hop samples, the rounded-up
    // form only at hop + 1.
    size_t n = cfg_.ceil_frames ? hop + 1 : hop;
    if (pad_ == Pad::Reflect) {
        n = std::max(n, static_cast<size_t>(cfg_.n_fft / 2 + 1));
    }
    return n;
}

// Expects a value from sanitize_sum, finite and not negative, so every branch gives a finite
// result.
float MelFrontend::log_pow2(float x) const {
    switch (recipe_) {
    case Recipe::SentenceMean: {
        const double eps = cfg_.log_clamp_min > 0.0f ? static_cast<double>(cfg_.log_clamp_min)
                                                     : static_cast<double>(1e-10f);
        // Decibels; the default floor of 1e-10 puts silence at about -100.
        return static_cast<float>(10.0 * std::log10(std::max(static_cast<double>(x), eps)));
    }
    case Recipe::PerUtterance:
    case Recipe::Global:
        // Plain log10 without the factor 10, so the same floor gives -10. normalise counts on this
        // unit when it subtracts 8.
        return static_cast<float>(std::log10(std::max(static_cast<double>(x), 1e-10)));
    default:
        if (cfg_.log_clamp_min > 0.0f) {
            return std::log(std::max(x, cfg_.log_clamp_min));
        }
        // A zero sum becomes log(2^-24), about -16.64.
        return std::log(x + kLogOffset);
    }
}

// The counterpart for log_mel_general, whose band sums are double: the value is rounded to float
// only once, after the logarithm.
float MelFrontend::log_general(double s) const {
    switch (recipe_) {
    case Recipe::SentenceMean: {
        const double eps = cfg_.log_clamp_min > 0.0f ? static_cast<double>(cfg_.log_clamp_min)
                                                     : static_cast<double>(1e-10f);
        return static_cast<float>(10.0 * std::log10(std::max(s, eps)));
    }
    case Recipe::PerUtterance:
    case Recipe::Global:
        return static_cast<float>(std::log10(std::max(s, 1e-10)));
    default:
        return static_cast<float>(std::log(s + static_cast<double>(kLogOffset)));
    }
}

namespace {

// Frames per unit of work. Workers write whole tiles of band-major rows, so
// only the edges of a tile can share a cache line with another worker.
constexpr int64_t kTile = 64;

// The analysed signal: pre-emphasised input (in the precision Real) with
// the pad mode's edges, read without materialising the padded copy. Frame t
// starts at padded sample t * hop, i.e. at input sample t * hop - offset.
template <class Real>
struct PaddedSignal {
    const float * x;
    int64_t n;
    Real pre;
    int64_t offset;   // n_fft/2 in the padded modes, 0 for "none"
    bool reflect;

    Real y(int64_t s) const {
        // The first input sample has no predecessor and passes unchanged. frame repeats this rule
        // in its fast path, and the two must agree.
        if (pre == Real(0) || s == 0) {
            return static_cast<Real>(x[s]);
        }
        return static_cast<Real>(x[s]) - pre * static_cast<Real>(x[s - 1]);
    }

    // Padded sample at input position s (may lie outside [0, n)).
    Real at(int64_t s) const {
        // Inside the input no padding applies; s must lie in [0, n) for y to read valid memory.
        if (s >= 0 && s < n) {
            return y(s);
        }
        if (reflect) {
            // Reflection without repeating the edge sample, n_fft/2 deep on
            // each side; anything further out (odd FFT sizes) is zero.
            if (s < 0 && -s <= offset) {
                // Mirrors the pre-emphasised signal, not the raw one: position -3 gets y(3), whose
                // predecessor is x[2]. Emphasising after padding would give other values at the
                // edges.
                return y(-s);
            }
            if (s >= n && s < n + offset) {
                // For n = 1000, position 1000 reads y(998), so the last sample, 999, is not
                // repeated. The minimum length in frame_count keeps the index from going below 0.
                return y(2 * (n - 1) - s);
            }
        }
        return Real(0);
    }

    void frame(int64_t t, int64_t hop, int32_t n_fft, const Real * window, Real * dst) const {
        const int64_t start = t * hop - offset;
        // Frames wholly inside the input are read straight from memory; only those that touch an
        // edge pay for the range tests in at. Both ways must yield the same values.
        if (start >= 0 && start + n_fft <= n) {
            const float * src = x + start;
            if (pre == Real(0)) {
                for (int32_t j = 0; j < n_fft; ++j) {
                    dst[j] = static_cast<Real>(src[j]) * window[j];
                }
                return;
            }
            int32_t j = 0;
            // Only a frame at the very start of the input lacks an earlier sample. For other
            // frames src[j - 1] at j = 0 is the input sample just before the frame, which exists
            // because start is above 0.
            if (start == 0) {
                dst[0] = static_cast<Real>(src[0]) * window[0];
                j = 1;
            }
            for (; j < n_fft; ++j) {
                dst[j] = (static_cast<Real>(src[j]) - pre * static_cast<Real>(src[j - 1])) * window[j];
            }
            return;
        }
        for (int32_t j = 0; j < n_fft; ++j) {
            dst[j] = at(start + j) * window[j];
        }
    }
};

// Runs fn(worker, tile_start, tile_end) over [0, T) in tiles of kTile
// frames, handed out in order from one counter so that a worker that gets
// less CPU time (or a thread that could not start) simply takes fewer tiles.
template <class Fn>
void for_tiles(int64_t T, int32_t n_workers, Fn && fn) {
    std::atomic<int64_t> next{0};
    share_on_threads(n_workers, [&](int32_t w) {
        // For T = 150 the tiles are [0, 64), [64, 128) and [128, 150). Each worker stops at its
        // first start at or past T, so the counter ends only a few tiles beyond it.
        for (int64_t t0 = next.fetch_add(kTile); t0 < T; t0 = next.fetch_add(kTile)) {
            fn(w, t0, std::min(T, t0 + kTile));
        }
    });
}

// Runs fn(m) for every band, the bands handed out from one counter.
template <class Fn>
void for_bands(int32_t n_bands, int32_t n_workers, Fn && fn) {
    // More workers than bands would find nothing to do, and at least one is kept.
    const int32_t workers = std::max(1, std::min(n_workers, n_bands));
    std::atomic<int32_t> next{0};
    share_on_threads(workers, [&](int32_t) {
        for (int32_t m = next.fetch_add(1); m < n_bands; m = next.fetch_add(1)) {
            fn(m);
        }
    });
}

}  // namespace

// Works tile by tile: the worker computes frame after frame into its own frame-major s.tile, then
// transposes it into out, where band m of frame t is at m * T + t. Frames and transform are in
// double here, while the band sums are float.
void MelFrontend::log_mel_pow2(const float * pcm, size_t n, int64_t T, int32_t n_workers, float * out) const {
    const int32_t n_fft = cfg_.n_fft;
    const size_t M = static_cast<size_t>(cfg_.num_mels);
    const size_t Tz = static_cast<size_t>(T);
    const int64_t hop = cfg_.hop_length;
    const PaddedSignal<double> sig{pcm, static_cast<int64_t>(n), static_cast<double>(cfg_.pre_emphasis),
                                   pad_ == Pad::None ? 0 : n_fft / 2, pad_ == Pad::Reflect};
    struct Scratch {
        std::vector<double> frame, fft, power;
        std::vector<float> power_f32, tile;
    };
    // One slot per worker number, sized inside the worker at its first tile, so a worker that gets
    // no tile allocates nothing and none of them share buffers.
    std::vector<Scratch> scratch(static_cast<size_t>(n_workers));
    for_tiles(T, n_workers, [&](int32_t w, int64_t t0, int64_t t1) {
        Scratch & s = scratch[static_cast<size_t>(w)];
        if (s.frame.empty()) {
            s.frame.resize(static_cast<size_t>(n_fft));
            s.fft.resize(fft_.scratch_size());
            s.power.resize(static_cast<size_t>(n_bins_));
            s.power_f32.resize(static_cast<size_t>(n_bins_));
            s.tile.resize(static_cast<size_t>(kTile) * M);
        }
        for (int64_t t = t0; t < t1; ++t) {
            sig.frame(t, hop, n_fft, window_.data(), s.frame.data());
            fft_.power(s.frame.data(), s.power.data(), s.fft.data());
            for (int32_t k = 0; k < n_bins_; ++k) {
                // Held within float range before the narrowing, so the float product below starts
                // from finite powers.
                s.power_f32[static_cast<size_t>(k)] = clamp_power(s.power[static_cast<size_t>(k)]);
            }
            float * dst = s.tile.data() + static_cast<size_t>(t - t0) * M;
            for (size_t m = 0; m < M; ++m) {
                // Only bins from first up to end are summed.
                const BandRange r = bands_[m];
                const float * row = filterbank_.data() + m * static_cast<size_t>(n_bins_);
                const float v = dot_f32(row + r.first, s.power_f32.data() + r.first, r.end - r.first);
                // The float sum can still overflow when several bins are near the limit, so it is
                // cleaned before the logarithm.
                dst[m] = log_pow2(static_cast<float>(sanitize_sum(v)));
            }
        }
        // Band by band, so each write to out is a run of up to 64 neighbouring values instead of
        // one value in each distant row.
        for (size_t m = 0; m < M; ++m) {
            for (int64_t t = t0; t < t1; ++t) {
                out[m * Tz + static_cast<size_t>(t)] = s.tile[static_cast<size_t>(t - t0) * M + m];
            }
        }
    });
}

// The path for sizes that are not powers of two: the same tiles and transpose as log_mel_pow2, but
// the precisions are swapped, with float frames and spectrum and the band sums in double.
void MelFrontend::log_mel_general(const float * pcm, size_t n, int64_t T, int32_t n_workers, float * out) const {
    const int32_t n_fft = cfg_.n_fft;
    const size_t M = static_cast<size_t>(cfg_.num_mels);
    const size_t Tz = static_cast<size_t>(T);
    const int64_t hop = cfg_.hop_length;
    const PaddedSignal<float> sig{pcm, static_cast<int64_t>(n), cfg_.pre_emphasis, pad_ == Pad::None ? 0 : n_fft / 2,
                                  pad_ == Pad::Reflect};
    struct Scratch {
        std::vector<float> frame, spectrum, power, tile;
    };
    std::vector<Scratch> scratch(static_cast<size_t>(n_workers));
    for_tiles(T, n_workers, [&](int32_t w, int64_t t0, int64_t t1) {
        Scratch & s = scratch[static_cast<size_t>(w)];
        if (s.frame.empty()) {
            s.frame.resize(static_cast<size_t>(n_fft));
            // Interleaved real and imaginary parts for all n_fft bins. Only the first n_bins_ are
            // read, since the spectrum of real input mirrors itself beyond them.
            s.spectrum.resize(2 * static_cast<size_t>(n_fft));
            s.power.resize(static_cast<size_t>(n_bins_));
            s.tile.resize(static_cast<size_t>(kTile) * M);
        }
        for (int64_t t = t0; t < t1; ++t) {
            sig.frame(t, hop, n_fft, window_f32_.data(), s.frame.data());
            mixed_.forward(s.frame.data(), s.spectrum.data());
            for (int32_t k = 0; k < n_bins_; ++k) {
                const float re = s.spectrum[2 * static_cast<size_t>(k)];
                const float im = s.spectrum[2 * static_cast<size_t>(k) + 1];
                // Not clamped here: a square that overflows can make the band sum infinite, or NaN
                // when infinity meets a zero weight, and sanitize_sum then holds the sum at the
                // largest float.
                s.power[static_cast<size_t>(k)] = re * re + im * im;
            }
            float * dst = s.tile.data() + static_cast<size_t>(t - t0) * M;
            for (size_t m = 0; m < M; ++m) {
                const BandRange r = bands_[m];
                const float * row = filterbank_.data() + m * static_cast<size_t>(n_bins_);
                double v = 0.0;
                for (int32_t k = r.first; k < r.end; ++k) {
                    v += static_cast<double>(s.power[static_cast<size_t>(k)]) * static_cast<double>(row[k]);
                }
                dst[m] = log_general(sanitize_sum(v));
            }
        }
        for (size_t m = 0; m < M; ++m) {
            for (int64_t t = t0; t < t1; ++t) {
                out[m * Tz + static_cast<size_t>(t)] = s.tile[static_cast<size_t>(t - t0) * M + m];
            }
        }
    });
}

// Works in place on the M rows of T frames and returns how many frames per band remain: K for the
// per-utterance and global recipes, which also shrink out, and T for the others.
int64_t MelFrontend::normalise(size_t n, int64_t T, int64_t K, int32_t n_workers, std::vector<float> & out) const {
    const int32_t M = cfg_.num_mels;
    const size_t Tz = static_cast<size_t>(T);
    auto row = [&](int32_t m) { return out.data() + static_cast<size_t>(m) * Tz; };

    if (recipe_ == Recipe::PerUtterance || recipe_ == Recipe::Global) {
        const size_t Kz = static_cast<size_t>(K);
        double top = static_cast<double>(cfg_.global_log_mel_max);
        // The peak is taken over the K kept frames only, so a loud dropped frame does not shift
        // the others. The global recipe keeps the configured peak instead.
        if (recipe_ == Recipe::PerUtterance) {
            std::vector<double> band_max(static_cast<size_t>(M));
            for_bands(M, n_workers, [&](int32_t m) {
                const float * r = row(m);
                band_max[static_cast<size_t>(m)] = *std::max_element(r, r + Kz);
            });
            top = *std::max_element(band_max.begin(), band_max.end());
        }
        // Values are log10, so the floor lies eight decades below the peak and the scaled range
        // spans at most 2 below it: a peak of 1.5 gives a floor of -6.5, and the two map to 1.375
        // and -0.625.
        const double floor = top - 8.0;
        for_bands(M, n_workers, [&](int32_t m) {
            float * r = row(m);
            for (size_t t = 0; t < Kz; ++t) {
                r[t] = static_cast<float>((std::max(static_cast<double>(r[t]), floor) + 4.0) * 0.25);
            }
        });
        if (Kz < Tz) {
            // Keep the first K frames of every band; rows move towards the
            // front, so copying them in band order never overwrites a row
            // that is still to be moved.
            for (int32_t m = 1; m < M; ++m) {
                // Row 0 is already in place. With T = 101 and K = 100, row 1 moves from offset 101
                // to 100; source and target overlap, which memmove allows and memcpy does not.
                std::memmove(out.data() + static_cast<size_t>(m) * Kz, row(m), Kz * sizeof(float));
            }
            out.resize(static_cast<size_t>(M) * Kz);
        }
        return K;
    }

    if (recipe_ == Recipe::SentenceMean) {
        // Clipping comes before the mean, which is taken from the clipped values. A peak of -20
        // with top_db 80 raises everything below -100 to -100; a top_db of 0 or less turns this
        // off.
        if (cfg_.top_db > 0.0f) {
            std::vector<float> band_max(static_cast<size_t>(M));
            for_bands(M, n_workers, [&](int32_t m) {
                band_max[static_cast<size_t>(m)] = *std::max_element(row(m), row(m) + Tz);
            });
            const double top = *std::max_element(band_max.begin(), band_max.end());
            const float floor = static_cast<float>(top - static_cast<double>(cfg_.top_db));
            for_bands(M, n_workers, [&](int32_t m) {
                float * r = row(m);
                for (size_t t = 0; t < Tz; ++t) {
                    r[t] = std::max(r[t], floor);
                }
            });
        }
        // Subtracts each band's own mean over all T frames; the spread is left as it is.
        for_bands(M, n_workers, [&](int32_t m) {
            float * r = row(m);
            double sum = 0.0;
            for (size_t t = 0; t < Tz; ++t) {
                sum += r[t];
            }
            const double mean = sum / static_cast<double>(Tz);
            for (size_t t = 0; t < Tz; ++t) {
                r[t] = static_cast<float>(r[t] - mean);
            }
        });
        return T;
    }

    if (recipe_ == Recipe::None) {
        if (pad_ != Pad::None) {
            // Frames from n / hop on are zeroed: 16000 samples at hop 160 without ceil_frames have
            // 101 frames, and frame 100, centred on the end of the input, becomes 0. With
            // ceil_frames there are 100 and none is cleared.
            const size_t first_silent = std::min(Tz, n / static_cast<size_t>(cfg_.hop_length));
            for_bands(M, n_workers, [&](int32_t m) { std::fill(row(m) + first_silent, row(m) + Tz, 0.0f); });
        }
        return T;
    }

    // Per-feature: with constant padding the trailing frame stays out of the
    // statistics and is zeroed.
    const size_t V = pad_ == Pad::Constant ? Tz - 1 : Tz;
    // V is at least 1 here, because frame_count gives at least two frames in the constant mode, so
    // the mean never divides by 0.
    for_bands(M, n_workers, [&](int32_t m) {
        float * r = row(m);
        double sum = 0.0;
        for (size_t t = 0; t < V; ++t) {
            sum += r[t];
        }
        const double mean = sum / static_cast<double>(V);
        double ss = 0.0;
        for (size_t t = 0; t < V; ++t) {
            const double d = r[t] - mean;
            ss += d * d;
        }
        // A single valid frame has no spread; it normalises to 0.
        const double var = V > 1 ? ss / static_cast<double>(V - 1) : 0.0;
        // The small addend keeps a constant band from dividing by zero: its differences from the
        // mean are 0 and stay 0.
        const double inv = 1.0 / (std::sqrt(var) + kStdFloor);
        for (size_t t = 0; t < V; ++t) {
            r[t] = static_cast<float>((r[t] - mean) * inv);
        }
        if (pad_ == Pad::Constant) {
            // V is T - 1 in this mode, the index of the trailing frame.
            r[V] = 0.0f;
        }
    });
    return T;
}

// A failed check returns before out, n_mels_out or n_frames_out is written, so the caller's
// earlier results survive an error.
transcribe_status MelFrontend::compute(const float * pcm, size_t n_samples, std::vector<float> & out,
                                       int32_t & n_mels_out, int32_t & n_frames_out, int32_t n_threads,
                                       int32_t n_keep_frames) const {
    if (pcm == nullptr || problem_ != nullptr || n_samples > kMaxSamples) {
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    const int64_t T = frame_count(n_samples);
    if (T < 1 || T > std::numeric_limits<int32_t>::max()) {
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    // Runs after the cheaper checks because it reads the whole input.
    if (!all_finite(pcm, n_samples)) {
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    const bool trimmed = recipe_ == Recipe::PerUtterance || recipe_ == Recipe::Global;
    // By default the trailing frame is dropped: 16000 samples at hop 160 without ceil_frames give
    // T = 101 and K = 100. n_keep_frames can shorten further or keep all T, but asking for more
    // than T is an error, not a request for padding. The other recipes ignore K.
    const int64_t K = n_keep_frames > 0 ? n_keep_frames : T - 1;
    if (trimmed && (K < 1 || K > T)) {
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }

    int32_t n_workers = n_threads > 0 ? n_threads : default_n_threads(8);
    // More workers than frames could not all get work, and the scratch list has one entry per
    // worker.
    if (n_workers > T) {
        n_workers = static_cast<int32_t>(std::max<int64_t>(T, 1));
    }

    // Every check is done: from here on the caller's vector is the work
    // area (its capacity is reused across calls).
    out.resize(static_cast<size_t>(cfg_.num_mels) * static_cast<size_t>(T));
    if (pow2_) {
        log_mel_pow2(pcm, n_samples, T, n_workers, out.data());
    } else {
        log_mel_general(pcm, n_samples, T, n_workers, out.data());
    }
    // Needs every frame in place, since peaks and means are taken over whole rows.
    const int64_t frames = normalise(n_samples, T, K, n_workers, out);
    n_mels_out = cfg_.num_mels;
    n_frames_out = static_cast<int32_t>(frames);
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe
