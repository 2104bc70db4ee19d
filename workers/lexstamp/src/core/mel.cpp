/*
 * Turns audio samples into a matrix of mel-band values and builds the triangular filterbanks that
 * the projection needs. compute() runs its stages in a fixed order: padding and pre-emphasis, a
 * windowed FFT per frame, projection onto the bands, logarithm, padding to a minimum length,
 * normalisation, then stacking or transposing. From the projection on, the stages work on one
 * row-major frames × mels buffer. split() cuts the larger loops into disjoint index ranges, so the
 * workers need no locks. Both public filterbank builders go through build_fb() and differ in mel
 * scale and area scaling.
 */
#include "core/mel.h"

#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <system_error>
#include <thread>

#include "core/env_switch.h"
#include "cpus.h"

namespace core_mel {

namespace testing {
namespace {
std::atomic<unsigned> hardware_override{0};
}
void set_hardware_threads(unsigned n) { hardware_override = n; }
}  // namespace testing

namespace {

// An explicit n_threads is taken as it stands, while the test override is limited to 8: n_threads
// = 12 gives 12, an override of 12 gives 8. The result is an upper bound, because the stages lower
// it to their number of items.
int thread_setting(const Params & p) {
    if (p.n_threads > 0) return p.n_threads;
    const unsigned forced = testing::hardware_override.load();
    if (forced) return static_cast<int>(std::min(forced, 8u));
    return cpus::default_threads(8);
}

// Runs fn(begin, end) over W items in P chunks: new threads take chunks 1,
// 2, … whose start lies below W, the calling thread takes chunk 0 and every
// chunk whose thread could not be started, then joins the others in start
// order.
void split(int W, int P, const std::function<void(int, int)> & fn) {
    // With no items fn still runs once, on an empty range, so it has to accept that.
    if (P <= 1 || W <= 0) {
        fn(0, W);
        return;
    }
    // Rounding up makes P chunks enough to cover W, but fewer may be used. W = 10, P = 4 gives
    // chunks of 3: the caller takes 0–3, threads take 3–6, 6–9 and 9–10. W = 5, P = 4 gives chunks
    // of 2, and only two threads start, at 2 and 4.
    const int chunk = (W + P - 1) / P;
    std::vector<std::thread> pool;
    int k = 1;
    try {
        // k moves on only after a thread has started. If the start throws, k still names the chunk
        // nobody took, and the loop after the caller's own chunk resumes from there.
        for (; chunk * k < W; ++k) pool.emplace_back(fn, chunk * k, std::min(chunk * (k + 1), W));
    } catch (const std::system_error &) {
        // No more threads (a limit on tasks, no room for a stack): the rest
        // is the caller's.
    }
    fn(0, std::min(chunk, W));
    for (; chunk * k < W; ++k) fn(chunk * k, std::min(chunk * (k + 1), W));
    // The callbacks refer to locals of compute(), so the threads must end before this returns.
    // Destroying a thread that is still joinable would also terminate the program.
    for (auto & t : pool) t.join();
}

double ms_since(std::chrono::steady_clock::time_point t0) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count()) / 1e6;
}

float apply_log(float x, const Params & p) {
    // For x = 0 both guards give log(eps), so eps = 1e-10 in base 10 yields -10. For larger x,
    // guard 1 leaves the value as it is, while guard 0 shifts it by eps.
    const float v = p.log_guard == 1 ? std::max(x, p.log_eps) : x + p.log_eps;
    return p.log_base == 1 ? std::log10(v) : std::log(v);
}

}  // namespace

std::vector<float> compute(const float * samples, int n_samples, const float * window, int win_length,
                           const float * mel_fb, int n_freq, FftFn fft, const Params & p, int & n_frames_out) {
    n_frames_out = 0;
    const int n = std::max(n_samples, 0);
    const int n_fft = p.n_fft;
    const int hop = p.hop_length;

    // 1. Signal preparation.
    std::vector<float> prepared;
    const float * signal = samples;
    long L = n;
    auto emphasise = [&](float * dst) {
        dst[0] = samples[0];
        // Reads the untouched input and not dst, so this is y[i] = x[i] − a·x[i−1] without
        // feedback. The first sample has no predecessor and is copied, which requires n ≥ 1. fma
        // rounds once, so a separate multiply and add could change the last bits.
        for (int i = 1; i < n; ++i) dst[i] = std::fma(-p.preemphasis, samples[i - 1], samples[i]);
    };
    if (p.center) {
        const int pad = n_fft / 2;
        // The zeros are the padding when reflect_pad is off, and the whole signal when n is 0.
        // With an even n_fft, empty input therefore still has L = n_fft and gives one frame of
        // silence, unless drop_last_frame or even_frames removes it.
        prepared.assign(static_cast<size_t>(n) + 2 * static_cast<size_t>(pad), 0.0f);
        if (n > 0) {
            if (p.preemphasis != 0.0f) {
                emphasise(prepared.data() + pad);
            } else {
                std::copy(samples, samples + n, prepared.begin() + pad);
            }
        }
        if (p.reflect_pad && n_fft >= 2 && n >= 1) {
            const float * s = prepared.data() + pad;
            // The edge sample is not repeated: samples a b c with pad 2 become c b a b c b a. The
            // clamped index covers input shorter than the padding, so pad 4 gives c c c b a b c b
            // a a a. The source is the prepared copy, so reflected values are already
            // pre-emphasised.
            for (int i = 0; i < pad; ++i) prepared[pad - 1 - i] = s[std::min(i + 1, n - 1)];
            for (int j = 0; j < pad; ++j) prepared[pad + n + j] = s[std::max(n - 2 - j, 0)];
        }
        signal = prepared.data();
        L = static_cast<long>(prepared.size());
    } else if (p.preemphasis != 0.0f && n >= 1) {
        prepared.resize(n);
        emphasise(prepared.data());
        signal = prepared.data();
    }

    // 2. Analysis window centred in n_fft zeros.
    std::vector<float> win(n_fft, 0.0f);
    // With n_fft = 512 and win_length = 400 the window starts at 56. Frames still span n_fft
    // samples, so the window length does not affect the frame count.
    const int off = (n_fft - win_length) / 2;
    for (int i = 0; i < std::min(n_fft, win_length); ++i) win[off + i] = window[i];

    // 3. Frame count.
    long frames = 0;
    // The test must precede the division, which rounds toward zero and could turn a negative
    // difference into q = 0 and one frame past the end. L = 1000, n_fft = 400, hop = 160 gives q =
    // 3, hence 4 frames, the last covering 480–880, or 3 with drop_last_frame.
    if (L >= n_fft) {
        const long q = (L - n_fft) / hop;
        frames = p.drop_last_frame ? q : q + 1;
    }
    long first = 0;
    // Five frames become the last four by moving the start one hop on. A single frame becomes
    // none, and the result is then empty.
    if (p.even_frames && frames >= 1 && frames % 2 == 1) {
        --frames;
        first = hop;
    }
    // 4. Nothing to do.
    if (frames <= 0) return {};

    // 5. Switches.
    const bool timing = core_env::present("BRENVOX_MEL_TIMING");
    const bool serial = core_env::present("BRENVOX_MEL_SERIAL");
    const int setting = thread_setting(p);
    const int F = static_cast<int>(frames);
    auto t0 = std::chrono::steady_clock::now();

    // 6. Short-time spectrum.
    std::vector<float> power(static_cast<size_t>(F) * n_freq);
    auto stft = [&](int begin, int end) {
        // Scratch buffers belong to one chunk. Threads share just the read-only inputs and write
        // separate rows of power.
        std::vector<float> frame(n_fft), out(2 * static_cast<size_t>(n_fft));
        for (int t = begin; t < end; ++t) {
            const float * src = signal + first + static_cast<long>(t) * hop;
            for (int i = 0; i < n_fft; ++i) frame[i] = src[i] * win[i];
            fft(frame.data(), n_fft, out.data());
            float * row = power.data() + static_cast<size_t>(t) * n_freq;
            for (int k = 0; k < n_freq; ++k) {
                const float re = out[2 * k], im = out[2 * k + 1];
                const float pw = re * re + im * im;
                row[k] = p.spectrum == 1 ? std::sqrt(pw) : pw;
            }
        }
    };
    const bool stft_serial = serial || F < 256;
    const int stft_threads = stft_serial ? 1 : std::min(F, setting);
    split(F, stft_threads, stft);
    if (timing)
        std::fprintf(stderr, "core_mel: STFT %d frames (n_fft=%d) %.2f ms [%d thread(s)%s]\n", F, n_fft, ms_since(t0),
                     stft_threads, stft_serial ? ", serial" : "");

    // 7. Projection to mel bands.
    const int M = p.n_mels;
    std::vector<float> mel(static_cast<size_t>(F) * M);
    t0 = std::chrono::steady_clock::now();
    int proj_threads = 1;
    if (p.projection == 1) {
        auto project = [&](int begin, int end) {
            for (int t = begin; t < end; ++t) {
                const float * row = power.data() + static_cast<size_t>(t) * n_freq;
                for (int m = 0; m < M; ++m) {
                    // Summing in double keeps low bits that a float sum would lose, so results can
                    // differ slightly from the BLAS branch.
                    double s = 0.0;
                    for (int k = 0; k < n_freq; ++k) {
                        const float w = p.fb_layout == mels_freqs ? mel_fb[static_cast<size_t>(m) * n_freq + k]
                                                                  : mel_fb[static_cast<size_t>(k) * M + m];
                        s += static_cast<double>(row[k]) * static_cast<double>(w);
                    }
                    mel[static_cast<size_t>(t) * M + m] = static_cast<float>(s);
                }
            }
        };
        proj_threads = (!serial && F >= 64 && setting >= 2) ? std::min(F, setting) : 1;
        split(F, proj_threads, project);
    } else if (n_freq > 0 && M > 0) {
        // The product is power (F × n_freq) times the bank as n_freq × M. A mels_freqs bank is
        // stored the other way round, so it is passed as transposed with row length n_freq.
        const bool banded = p.fb_layout == mels_freqs;
        cblas_sgemm(CblasRowMajor, CblasNoTrans, banded ? CblasTrans : CblasNoTrans, F, M, n_freq, 1.0f, power.data(),
                    n_freq, mel_fb, banded ? n_freq : M, 0.0f, mel.data(), M);
    }
    if (timing) std::fprintf(stderr, "core_mel: projection %d frames %.3f ms [%d thread(s)]\n", F, ms_since(t0), proj_threads);

    // 8. Logarithm.
    if (p.log_base != 2) {
        const int values = F * M;
        auto take_log = [&](int begin, int end) {
            for (int i = begin; i < end; ++i) mel[i] = apply_log(mel[i], p);
        };
        split(values, (!serial && values >= 2048) ? std::min(values, setting) : 1, take_log);
    }

    // 9. Minimum frames.
    int T = F;
    if (p.min_frames > 0 && p.min_frames > F) {
        T = p.min_frames;
        // The fill is what a band with zero energy would hold at this point. Padding comes before
        // normalisation, so these rows count in the mean, variance or maximum. A call without
        // frames has already returned, so min_frames does not pad an empty result.
        const float fill = p.log_base == 2 ? 0.0f : apply_log(0.0f, p);
        mel.resize(static_cast<size_t>(T) * M, fill);
    }
    n_frames_out = T;

    // 10. Normalisation.
    if (p.normalize == 0) {
        auto norm = [&](int begin, int end) {
            for (int m = begin; m < end; ++m) {
                double sum = 0.0;
                for (int t = 0; t < T; ++t) sum += mel[static_cast<size_t>(t) * M + m];
                const double mean = sum / T;
                double var = 0.0;
                for (int t = 0; t < T; ++t) {
                    const double d = mel[static_cast<size_t>(t) * M + m] - mean;
                    var += d * d;
                }
                // The divisor is T − 1, held at 1 for a single frame. There the variance is 0 and
                // x − mean is 0, so a finite value becomes 0.
                var /= std::max(T - 1, 1);
                float scale = 1.0f / (std::sqrt(static_cast<float>(var)) + 1e-5f);
                // An infinite or NaN value makes its band's variance NaN. The replacement is the
                // scale a zero variance gives, 1 / 1e-5; other bands are unaffected.
                if (std::isnan(var)) scale = 100000.0f;
                for (int t = 0; t < T; ++t) {
                    float & x = mel[static_cast<size_t>(t) * M + m];
                    x = static_cast<float>(x - mean) * scale;
                }
            }
        };
        split(M, (!serial && M >= 2) ? std::min(M, setting) : 1, norm);
    } else if (p.normalize == 1 || p.normalize == 2) {
        float floor_v;
        if (p.normalize == 1) {
            float mx = -1e30f;
            // The argument order matters: std::max keeps mx when v is NaN, so a NaN does not spoil
            // the maximum.
            for (float v : mel) mx = std::max(mx, v);
            floor_v = mx - 8.0f;
        } else {
            floor_v = p.fixed_max - 8.0f;
        }
        // With a maximum of 1.5 the floor is -6.5, which maps to -0.625, and the maximum maps to
        // 1.375. With fixed_max, values above it are not clipped.
        for (float & v : mel) v = (std::max(v, floor_v) + 4.0f) * 0.25f;
    }

    // 11. Frame stacking (frames × mels layout only).
    if (p.stack_frames >= 2 && p.layout == 0) {
        const int k = p.stack_frames;
        // Frames already lie next to each other, so cutting the tail is all that stacking takes. T
        // = 7, k = 2 gives 3 rows from frames 0–5; frame 6 is dropped, though normalisation has
        // counted it.
        n_frames_out = T / k;
        if (n_frames_out == 0) return {};
        mel.resize(static_cast<size_t>(n_frames_out) * k * M);
        return mel;
    }

    // 12. Output layout.
    if (p.layout == 0) return mel;
    std::vector<float> out(mel.size());
    auto transpose = [&](int begin, int end) {
        for (int m = begin; m < end; ++m)
            for (int t = 0; t < T; ++t) out[static_cast<size_t>(m) * T + t] = mel[static_cast<size_t>(t) * M + m];
    };
    split(M, (!serial && static_cast<long>(T) * M >= 2048) ? std::min(M, setting) : 1, transpose);
    return out;
}

namespace {

using Scale = float (*)(float);

// mel_of and hz_of must be inverses. The n_mels + 2 points are evenly spaced in mel; band m rises
// from point m to m + 1 and falls to m + 2, so neighbouring bands overlap.
std::vector<float> build_fb(int sample_rate, int n_fft, int n_mels, float f_min, float f_max, FbLayout layout, Scale mel_of,
                            Scale hz_of, bool area_norm) {
    if (n_mels <= 0) return {};
    if (f_max <= 0.0f) f_max = static_cast<float>(sample_rate) / 2.0f;
    const int n_freq = n_fft / 2 + 1;
    const float lo = mel_of(f_min), hi = mel_of(f_max);
    std::vector<float> pts(n_mels + 2);
    for (int i = 0; i < n_mels + 2; ++i) pts[i] = hz_of(lo + (hi - lo) * static_cast<float>(i) / static_cast<float>(n_mels + 1));
    std::vector<float> fb(static_cast<size_t>(n_mels) * n_freq, 0.0f);
    for (int m = 0; m < n_mels; ++m) {
        const float l = pts[m], c = pts[m + 1], r = pts[m + 2];
        // A triangle of height 1 has area (r − l)/2, so this factor brings it to 1: a band 200 Hz
        // wide peaks at 0.01.
        const float norm = area_norm ? (l < r ? 2.0f / (r - l) : 0.0f) : 1.0f;
        for (int k = 0; k < n_freq; ++k) {
            // At 16000 Hz with n_fft = 400 the bins are 40 Hz apart. A triangle from 81 to 119 Hz
            // meets none of them, and its band stays all zero.
            const float f = static_cast<float>(sample_rate * k) / static_cast<float>(n_fft);
            float w = 0.0f;
            // When l equals c there is no rising side, and testing first avoids dividing by zero.
            // A bin exactly at c then gets its weight from the falling side.
            if (l < c) {
                if (l <= f && f <= c) {
                    w = (f - l) / (c - l);
                } else if (c < r && c <= f && f <= r) {
                    w = (r - f) / (r - c);
                }
            } else if (c < r && c <= f && f <= r) {
                w = (r - f) / (r - c);
            }
            w = std::max(w, 0.0f) * norm;
            if (layout == mels_freqs) {
                fb[static_cast<size_t>(m) * n_freq + k] = w;
            } else {
                fb[static_cast<size_t>(k) * n_mels + m] = w;
            }
        }
    }
    return fb;
}

float htk_mel(float f) { return 2595.0f * std::log10(1.0f + f / 700.0f); }
float htk_hz(float m) { return 700.0f * (std::pow(10.0f, m / 2595.0f) - 1.0f); }

constexpr float kSlaneyStep = 66.666664f;  // 200/3
constexpr float kSlaneyLog = 0.068751775f; // ln(6.4)/27
constexpr float kSlaneyKnee = 15.000001f;  // 1000/(200/3)

// Linear below 1000 Hz, logarithmic from there: 500 Hz is about 7.5, 1000 Hz is 15 and 6400 Hz is
// about 42. The knee goes to the logarithmic branch in both directions, so 1000 Hz converts back
// exactly.
float slaney_mel(float f) { return f < 1000.0f ? f / kSlaneyStep : kSlaneyKnee + std::log(f / 1000.0f) / kSlaneyLog; }
float slaney_hz(float m) { return m >= kSlaneyKnee ? 1000.0f * std::exp((m - kSlaneyKnee) * kSlaneyLog) : m * kSlaneyStep; }

}  // namespace

std::vector<float> build_htk_fb(int sample_rate, int n_fft, int n_mels, float f_min, float f_max, FbLayout layout) {
    // Layout values other than mels_freqs count as freqs_mels, matching how compute() reads
    // fb_layout.
    return build_fb(sample_rate, n_fft, n_mels, f_min, f_max, layout == mels_freqs ? mels_freqs : freqs_mels, htk_mel,
                    htk_hz, false);
}

std::vector<float> build_slaney_fb(int sample_rate, int n_fft, int n_mels, float f_min, float f_max, FbLayout layout) {
    return build_fb(sample_rate, n_fft, n_mels, f_min, f_max, layout == mels_freqs ? mels_freqs : freqs_mels,
                    slaney_mel, slaney_hz, true);
}

}  // namespace core_mel
