// Log-mel front end: frame counts and shapes of every pad mode and recipe,
// values against a plain double-precision pipeline, threads, bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "frontend/mel_frontend.h"
#include "frontend/mel_tables.h"
#include "engine_test_support.h"
#include "threadless_child.h"
#include "frontend_reference.h"

namespace {

using transcribe::MelConfig;
using transcribe::MelFrontend;

// The result of one compute() call. The counts start at -1, which no successful call gives, so a
// call that left them alone can be told apart.
struct Features {
    int status = -1;
    std::vector<float> v;
    int32_t mels = -1, frames = -1;
    // Band-major: all frames of band 0, then those of band 1. Use it only after a successful run,
    // since frames is -1 before that.
    float at(int32_t m, int32_t t) const { return v[static_cast<size_t>(m) * static_cast<size_t>(frames) + static_cast<size_t>(t)]; }
};

// keep is the number of frames to return. With 0 the recipe decides, which for "per_utterance" and
// "global" means all but the last.
Features run(const MelFrontend & fe, const std::vector<float> & x, int32_t threads = 1, int32_t keep = 0) {
    Features f;
    f.status = fe.compute(x.data(), x.size(), f.v, f.mels, f.frames, threads, keep);
    return f;
}

// The whole recipe in double precision with a direct DFT, written from the
// definition: pre-emphasis, padding, window, |DFT|^2, filterbank, log,
// normalisation. Band-major like the front end.
std::vector<double> reference(const MelConfig & c, const std::vector<float> & x, int32_t keep, int32_t * frames_out) {
    const size_t n = x.size();
    const int32_t n_fft = c.n_fft, hop = c.hop_length, win = c.win_length, M = c.num_mels;
    const int32_t half = n_fft / 2;
    const int32_t n_bins = n_fft / 2 + 1;
    // Any other pad name falls through to reflection, as the front end is expected to do for
    // "wrap" in FrameCountsAndShapes.
    const bool none = c.pad_mode == "none", constant = c.pad_mode == "constant";

    std::vector<double> y(n);
    for (size_t i = 0; i < n; ++i) {
        // The first sample has no predecessor and is taken as it is. This differs from the Kaldi
        // front end, which scales its first sample, and works on the whole signal rather than on
        // each frame.
        y[i] = x[i] - (i > 0 ? static_cast<double>(c.pre_emphasis) * x[i - 1] : 0.0);
    }
    std::vector<double> padded;
    if (none) {
        padded = y;
        // Frames are read n_fft long although only win samples have to exist. The zeros at the end
        // let the last window be read as a full frame.
        padded.resize(n + static_cast<size_t>(n_fft - win), 0.0);
    } else {
        // Mirrors around the first sample without repeating it: y[half] down to y[1], then y[0].
        // The signal must therefore hold at least half + 1 samples, 257 for an FFT of 512.
        for (int32_t i = half; i >= 1; --i) {
            padded.push_back(constant ? 0.0 : y[static_cast<size_t>(i)]);
        }
        padded.insert(padded.end(), y.begin(), y.end());
        for (int32_t i = 0; i < half; ++i) {
            // The same at the end, from y[n - 2] backwards. With n = 257 and half = 256 the last
            // index read is 0, which is the shortest signal that works.
            padded.push_back(constant ? 0.0 : y[n - 2 - static_cast<size_t>(i)]);
        }
    }
    // Without padding 1000 samples give (1000 - 400) / 160 + 1 = 4 frames. With padding 16000
    // samples give 16000 / 160 + 1 = 101, or 100 when the count is rounded up instead, and 16001
    // samples then give 101.
    const int32_t T = none ? static_cast<int32_t>((n - static_cast<size_t>(win)) / static_cast<size_t>(hop) + 1)
                           : (c.ceil_frames ? static_cast<int32_t>((n + static_cast<size_t>(hop) - 1) / static_cast<size_t>(hop))
                                            : static_cast<int32_t>(n / static_cast<size_t>(hop) + 1));
    // For an odd FFT size two halves are one short of n_fft. With 500 samples, a hop of 5 and an
    // FFT of 25, the last frame ends at 100 * 5 + 25 = 525 but the padded signal has only 524, so
    // a zero is added.
    padded.resize(std::max(padded.size(), static_cast<size_t>(T - 1) * hop + n_fft), 0.0);

    std::vector<double> w(static_cast<size_t>(n_fft), 0.0);
    if (!c.window_weights.empty()) {
        // A stored window starts at the beginning of the frame when there is no padding and is
        // centred otherwise. The computed windows below are centred in each pad mode.
        const int32_t off = none ? 0 : (n_fft - win) / 2;
        // Takes at most win values. A shorter stored window leaves the remaining weights zero, and
        // a longer one is cut off.
        for (size_t i = 0; i < std::min<size_t>(win, c.window_weights.size()); ++i) {
            w[off + i] = c.window_weights[i];
        }
    } else {
        const int32_t off = (n_fft - win) / 2;
        for (int32_t i = 0; i < win; ++i) {
            double v;
            if (c.window == "hann_periodic") {
                v = 0.5 * (1 - std::cos(2 * frontend_ref::kPi * i / win));
            } else if (c.window == "hamming_periodic") {
                v = 0.54 - 0.46 * std::cos(2 * frontend_ref::kPi * i / win);
            } else {
                // The symmetric Hann window, also used for any name not listed above. It divides
                // by win - 1 and so needs a window of at least two samples.
                v = 0.5 * (1 - std::cos(2 * frontend_ref::kPi * i / (win - 1)));
            }
            w[static_cast<size_t>(off + i)] = v;
        }
    }
    // The default filterbank comes from the library's own function, so an error in it would not
    // show in this comparison. The mel table tests check that function by itself.
    const std::vector<float> fb = c.mel_filterbank.empty()
                                      ? transcribe::slaney_filterbank(c.sample_rate, n_fft, M, c.f_min, c.f_max)
                                      : c.mel_filterbank;
    // A power of two shares no bit with the number below it: 512 & 511 is 0, while 400 & 399 is
    // 384. In the natural-log recipes the size also decides whether log_clamp_min counts.
    const bool pow2 = (n_fft & (n_fft - 1)) == 0;
    const std::string & rec = c.normalize;
    const bool db = rec == "sentence_mean";
    const bool log10_recipe = rec == "per_utterance" || rec == "global";

    std::vector<double> mel(static_cast<size_t>(M) * T);
    std::vector<double> frame(static_cast<size_t>(n_fft));
    for (int32_t t = 0; t < T; ++t) {
        for (int32_t j = 0; j < n_fft; ++j) {
            frame[static_cast<size_t>(j)] = padded[static_cast<size_t>(t) * hop + j] * w[static_cast<size_t>(j)];
        }
        const auto p = frontend_ref::dft_power(frame);
        for (int32_t m = 0; m < M; ++m) {
            double s = 0.0;
            for (int32_t k = 0; k < n_bins; ++k) {
                s += static_cast<double>(fb[static_cast<size_t>(m) * n_bins + k]) * p[static_cast<size_t>(k)];
            }
            double v;
            if (db) {
                // The default floor is the float nearest to 1e-10, widened to double, while the
                // log10 recipes below use the double itself.
                v = 10.0 * std::log10(std::max(s, c.log_clamp_min > 0 ? double(c.log_clamp_min) : double(1e-10f)));
            } else if (log10_recipe) {
                v = std::log10(std::max(s, 1e-10));
            } else if (pow2 && c.log_clamp_min > 0) {
                // Clamped here, but offset in the branch below: with a clamp of 1e-3 a band of
                // 1e-4 gives ln(1e-3). FFT sizes that are not a power of two ignore the clamp.
                v = std::log(std::max(s, double(c.log_clamp_min)));
            } else {
                // The added 2^-24 keeps the logarithm finite for silence without a hard floor.
                v = std::log(s + 5.9604644775390625e-08);
            }
            mel[static_cast<size_t>(m) * T + t] = v;
        }
    }

    if (log10_recipe) {
        // By default the last frame is dropped: 480000 samples give T = 3001 and 3000 are
        // returned. A given keep replaces that number and may be as large as T.
        const int32_t K = keep > 0 ? keep : T - 1;
        double top = c.global_log_mel_max;
        // "global" takes its maximum from the configuration. "per_utterance" searches for it, and
        // only among the frames that are returned, so a loud dropped frame does not change the
        // others.
        if (rec == "per_utterance") {
            top = -1e300;
            for (int32_t m = 0; m < M; ++m) {
                for (int32_t t = 0; t < K; ++t) {
                    top = std::max(top, mel[static_cast<size_t>(m) * T + t]);
                }
            }
        }
        std::vector<double> out(static_cast<size_t>(M) * K);
        for (int32_t m = 0; m < M; ++m) {
            for (int32_t t = 0; t < K; ++t) {
                // Limits each value to 8 decades below the top, then shifts and scales it. With a
                // top of 0 the results lie between (-8 + 4) / 4 = -1 and (0 + 4) / 4 = 1.
                out[static_cast<size_t>(m) * K + t] = (std::max(mel[static_cast<size_t>(m) * T + t], top - 8) + 4) / 4;
            }
        }
        *frames_out = K;
        return out;
    }
    *frames_out = T;
    if (db) {
        if (c.top_db > 0) {
            // The limit hangs on the loudest value of all bands together and is applied before the
            // means are taken out. Done afterwards, it would compare bands that had already been
            // shifted.
            const double top = *std::max_element(mel.begin(), mel.end());
            for (double & v : mel) {
                v = std::max(v, top - c.top_db);
            }
        }
        for (int32_t m = 0; m < M; ++m) {
            double mean = 0;
            for (int32_t t = 0; t < T; ++t) {
                // One mean per band over all T frames, the padded last one included. The deviation
                // is not scaled.
                mean += mel[static_cast<size_t>(m) * T + t] / T;
            }
            for (int32_t t = 0; t < T; ++t) {
                mel[static_cast<size_t>(m) * T + t] -= mean;
            }
        }
    } else if (rec == "none") {
        // Padded modes have frames centred at or past the end of the signal, and these are set to
        // zero. With 1000 samples that is from frame 1000 / 160 = 6 on. Unpadded frames lie wholly
        // inside the signal, so nothing is cleared.
        if (!none) {
            for (int32_t m = 0; m < M; ++m) {
                for (int32_t t = static_cast<int32_t>(n / hop); t < T; ++t) {
                    mel[static_cast<size_t>(m) * T + t] = 0;
                }
            }
        }
    } else {
        // With zero padding the last frame is kept out of the mean and the deviation and is set to
        // zero below. Reflection uses all T frames.
        const int32_t V = constant ? T - 1 : T;
        for (int32_t m = 0; m < M; ++m) {
            double * row = mel.data() + static_cast<size_t>(m) * T;
            double mean = 0, ss = 0;
            for (int32_t t = 0; t < V; ++t) {
                mean += row[t] / V;
            }
            for (int32_t t = 0; t < V; ++t) {
                ss += (row[t] - mean) * (row[t] - mean);
            }
            // The sample deviation, which divides by V - 1 and needs at least two frames. The 1e-5
            // is added outside the root and keeps a band of constant value from dividing by zero.
            const double sd = std::sqrt(ss / (V - 1)) + 1e-5;
            for (int32_t t = 0; t < V; ++t) {
                row[t] = (row[t] - mean) / sd;
            }
            if (constant) {
                row[V] = 0;
            }
        }
    }
    return mel;
}

void expect_matches_reference(const MelConfig & c, const std::vector<float> & x, int32_t keep, const std::string & label) {
    MelFrontend fe(c);
    ASSERT_EQ(fe.config_problem(), nullptr) << label;
    // Runs with three threads, so the comparison also covers features put together from several
    // threads' work.
    const Features f = run(fe, x, 3, keep);
    ASSERT_EQ(f.status, 0) << label;
    int32_t ref_frames = 0;
    const auto ref = reference(c, x, keep, &ref_frames);
    ASSERT_EQ(f.mels, c.num_mels) << label;
    // Both shapes must agree before the values are compared: the loop walks the two arrays with
    // one index.
    ASSERT_EQ(f.frames, ref_frames) << label;
    ASSERT_EQ(f.v.size(), ref.size()) << label;
    int bad = 0;
    // Reports at most five wrong values for each recipe.
    for (size_t i = 0; i < ref.size() && bad < 5; ++i) {
        if (!frontend_ref::close(f.v[i], ref[i], 1e-4)) {
            // In band-major order the band is the index divided by the frame count and the frame
            // is the remainder.
            ADD_FAILURE() << label << ": band " << i / f.frames << " frame " << i % f.frames << " got " << f.v[i]
                          << " want " << ref[i];
            ++bad;
        }
    }
}

// Forty bands and the given FFT size, with the window, hop and other settings left at their
// defaults. The 512 default selects the double-precision path and 400 the single-precision one.
MelConfig small(const std::string & pad, const std::string & norm, int32_t n_fft = 512) {
    MelConfig c;
    c.num_mels = 40;
    c.n_fft = n_fft;
    c.pad_mode = pad;
    c.normalize = norm;
    return c;
}

// Each case is a label, a configuration and the keep value for compute(). The same list serves
// both FFT sizes, and the label says which path a failure belongs to.
std::vector<std::pair<std::string, std::pair<MelConfig, int32_t>>> recipe_cases(int32_t n_fft) {
    const std::string path = n_fft == 512 ? " (double path)" : " (single path)";
    std::vector<std::pair<std::string, std::pair<MelConfig, int32_t>>> cases;
    auto add = [&](const std::string & label, const MelConfig & c, int32_t keep = 0) {
        cases.push_back({label + path, {c, keep}});
    };
    // All fifteen pairs of pad mode and normalisation, because several rules (zeroed frames, the
    // excluded last frame) depend on both together.
    for (const char * pad : {"reflect", "constant", "none"}) {
        for (const char * norm : {"per_feature", "none", "per_utterance", "global", "sentence_mean"}) {
            add(std::string(pad) + "/" + norm, small(pad, norm, n_fft));
        }
    }
    MelConfig c = small("reflect", "none", n_fft);
    c.window = "hann_periodic";
    add("hann_periodic", c);
    // c is reused, so this case inherits everything set before except what is changed here. Later
    // cases start again from small().
    c.window = "hamming_periodic";
    c.pre_emphasis = 0.0f;
    add("hamming_periodic, no pre-emphasis", c);
    c = small("constant", "per_feature", n_fft);
    // The clamp takes effect at 512 only. At 400 the reference uses the added offset instead, so
    // the same case also checks that the clamp is ignored there.
    c.log_clamp_min = 1e-3f;
    add("log_clamp_min", c);
    c = small("reflect", "sentence_mean", n_fft);
    // sentence_mean uses this floor at both FFT sizes.
    c.log_clamp_min = 1e-6f;
    c.top_db = 30.0f;
    add("sentence_mean top_db 30", c);
    c = small("reflect", "per_utterance", n_fft);
    add("per_utterance keep 10", c, 10);
    c = small("constant", "per_feature", n_fft);
    // Rounding the count up gives 4000 / 160 = 25 frames instead of 26, and zero padding then
    // leaves 24 of them for the mean and deviation.
    c.ceil_frames = true;
    c.f_min = 60.0f;
    c.f_max = 7600.0f;
    c.num_mels = 80;
    add("ceil_frames, 80 bands 60-7600 Hz", c);
    return cases;
}

// Every pad mode, recipe and window of the double-precision path against the
// reference, on tones about 40 dB above the noise (so weak bands are small).
TEST(MelFrontend, DoublePathMatchesTheReference) {
    const auto x = frontend_ref::test_signal(4000);
    // The pair holds the configuration first and the keep value second.
    for (const auto & [label, c] : recipe_cases(512)) {
        expect_matches_reference(c.first, x, c.second, label);
    }
}

// The single-precision path (FFT sizes that are not a power of two) on a
// broadband signal, where no band is tiny next to the frame's peak.
TEST(MelFrontend, SinglePathMatchesTheReferenceOnBroadbandAudio) {
    const auto x = frontend_ref::test_signal(4000, 16000, 7, 20.0);
    for (const auto & [label, c] : recipe_cases(400)) {
        expect_matches_reference(c.first, x, c.second, label);
    }
}

// On the tonal signal the single-precision transform's error is bounded by
// the frame's peak band power rather than by each weak band's own power.
TEST(MelFrontend, SinglePathErrorIsSmallNextToTheFramePeak) {
    const auto x = frontend_ref::test_signal(4000);
    for (const char * pad : {"reflect", "none"}) {
        // Without normalisation the output is the plain natural logarithm of the band power, which
        // exp() below can undo.
        MelConfig c = small(pad, "none", 400);
        const Features f = run(MelFrontend(c), x, 2);
        ASSERT_EQ(f.status, 0);
        int32_t frames = 0;
        const auto ref = reference(c, x, 0, &frames);
        ASSERT_EQ(f.frames, frames);
        // Padded modes store zeros from frame 4000 / 160 = 25 on. Those are not log powers and are
        // left out. The 160 is the default hop and must follow it.
        const int32_t valid = std::string(pad) == "none" ? frames : static_cast<int32_t>(x.size() / 160);
        for (int32_t t = 0; t < valid; ++t) {
            double peak = 0;
            for (int32_t m = 0; m < f.mels; ++m) {
                peak = std::max(peak, std::exp(ref[static_cast<size_t>(m) * frames + t]));
            }
            for (int32_t m = 0; m < f.mels; ++m) {
                const double got = std::exp(static_cast<double>(f.at(m, t)));
                const double want = std::exp(ref[static_cast<size_t>(m) * frames + t]);
                // Compared as powers, not as logarithms. In a band a million times weaker than the
                // peak, an error of 1e-5 of the peak is larger than the band itself, though it is
                // harmless next to the frame.
                EXPECT_LE(std::fabs(got - want), 1e-5 * peak) << pad << " frame " << t << " band " << m;
            }
        }
    }
}

// Frame counts and shapes for the documented cases.
TEST(MelFrontend, FrameCountsAndShapes) {
    struct Case {
        std::string label;
        MelConfig cfg;
        size_t n;
        int want_status;
        int32_t want_frames;
        // Comes last with a default of 0, so that rows without a keep value can leave it out.
        int32_t keep = 0;
    };
    auto cfg = [](auto && edit) {
        MelConfig c;
        edit(c);
        return c;
    };
    // The refused rows sit next to the shortest accepted ones: 399 and 400 samples without
    // padding, 256 and 257 with reflection, 159 and 160 with zeros. 257 samples give 257 / 160 + 1
    // = 2 frames.
    const Case cases[] = {
        {"defaults, 1 s", MelConfig{}, 16000, 0, 101},
        {"constant, 1 s", cfg([](MelConfig & c) { c.pad_mode = "constant"; }), 16000, 0, 101},
        {"ceil_frames, 1 s", cfg([](MelConfig & c) { c.ceil_frames = true; }), 16000, 0, 100},
        {"ceil_frames, 1 s + 1", cfg([](MelConfig & c) { c.ceil_frames = true; }), 16001, 0, 101},
        {"none, 1000 samples", cfg([](MelConfig & c) { c.pad_mode = "none"; }), 1000, 0, 4},
        {"none, 400 samples", cfg([](MelConfig & c) { c.pad_mode = "none"; }), 400, 0, 1},
        {"none, 399 samples", cfg([](MelConfig & c) { c.pad_mode = "none"; }), 399, 1, -1},
        {"reflect, n_fft/2 samples", MelConfig{}, 256, 1, -1},
        {"reflect, n_fft/2 + 1 samples", MelConfig{}, 257, 0, 2},
        {"constant, hop - 1 samples", cfg([](MelConfig & c) { c.pad_mode = "constant"; }), 159, 1, -1},
        {"constant, hop samples", cfg([](MelConfig & c) { c.pad_mode = "constant"; }), 160, 0, 2},
        {"unknown pad acts as reflect", cfg([](MelConfig & c) { c.pad_mode = "wrap"; }), 256, 1, -1},
        {"empty input", MelConfig{}, 0, 1, -1},
        {"per_utterance 30 s keeps T - 1",
         cfg([](MelConfig & c) {
             // 480000 samples with a hop of 160 give 3001 frames, and the recipe drops the last
             // one.
             c.n_fft = 400;
             c.normalize = "per_utterance";
             c.num_mels = 80;
         }),
         480000, 0, 3000},
        {"per_utterance keep 3001",
         cfg([](MelConfig & c) {
             // Asking for all 3001 frames is allowed, which brings back the one dropped by
             // default.
             c.n_fft = 400;
             c.normalize = "per_utterance";
             c.num_mels = 80;
         }),
         480000, 0, 3001, 3001},
        {"per_utterance keep 3002",
         cfg([](MelConfig & c) {
             // One more than the 3001 frames there are: refused, not filled up.
             c.n_fft = 400;
             c.normalize = "per_utterance";
             c.num_mels = 80;
         }),
         480000, 1, -1, 3002},
        {"global keep 5", cfg([](MelConfig & c) { c.normalize = "global"; }), 16000, 0, 5, 5},
        {"per_utterance with one frame", cfg([](MelConfig & c) {
             // 400 samples without padding make one frame. Dropping the last one leaves nothing,
             // so the call is refused although the signal holds a whole window.
             c.normalize = "per_utterance";
             c.pad_mode = "none";
         }),
         400, 1, -1},
    };
    for (const auto & c : cases) {
        MelFrontend fe(c.cfg);
        const auto x = frontend_ref::test_signal(c.n);
        Features f;
        // A marker value: it must be replaced on success and still be there after a refusal.
        f.v = {42.0f};
        f.status = fe.compute(x.data(), x.size(), f.v, f.mels, f.frames, 0, c.keep);
        EXPECT_EQ(f.status, c.want_status) << c.label;
        if (c.want_status == 0) {
            EXPECT_EQ(f.mels, c.cfg.num_mels) << c.label;
            EXPECT_EQ(f.frames, c.want_frames) << c.label;
            EXPECT_EQ(f.v.size(), static_cast<size_t>(c.cfg.num_mels) * static_cast<size_t>(c.want_frames)) << c.label;
        } else {
            // A refused call leaves every output as it was.
            EXPECT_EQ(f.mels, -1) << c.label;
            EXPECT_EQ(f.frames, -1) << c.label;
            EXPECT_EQ(f.v, std::vector<float>{42.0f}) << c.label;
        }
        const int64_t t = fe.frame_count(c.n);
        // frame_count() looks at the signal length and not at the recipe or at keep. The
        // per_utterance rows refused above for 3002 frames, or for having one frame only,
        // therefore still have a positive count.
        EXPECT_EQ(t > 0, c.want_status == 0 || c.keep > 0 || c.cfg.normalize == "per_utterance") << c.label;
    }
}

// The smallest accepted input is exactly min_samples(); one sample less is
// refused with INVALID_ARGUMENT (callers map that to their too-short status).
TEST(MelFrontend, MinSamplesIsTheAcceptanceEdge) {
    for (const char * pad : {"reflect", "constant", "none"}) {
        for (bool ceil : {false, true}) {
            // The hops lie below and above half the FFT size (256), and 600 is longer than the
            // whole FFT, so the edge cannot simply be one fixed length.
            for (int32_t hop : {1, 160, 300, 600}) {
                MelConfig c;
                c.pad_mode = pad;
                c.ceil_frames = ceil;
                c.hop_length = hop;
                // Without normalisation no recipe rule, such as dropping the last frame, moves the
                // edge.
                c.normalize = "none";
                MelFrontend fe(c);
                const size_t n = fe.min_samples();
                // Needed for n - 1 below, which would wrap around for an unsigned zero.
                ASSERT_GT(n, 0u);
                const auto x = frontend_ref::test_signal(n);
                std::vector<float> out;
                int32_t m = 0, t = 0;
                EXPECT_EQ(fe.compute(x.data(), n, out, m, t, 1, 0), 0) << pad << " ceil " << ceil << " hop " << hop;
                // compute() and frame_count() must agree on both sides of the edge, since a caller
                // may use one to predict the other.
                EXPECT_EQ(t, fe.frame_count(n));
                EXPECT_EQ(fe.compute(x.data(), n - 1, out, m, t, 1, 0), 1) << pad << " ceil " << ceil << " hop " << hop;
                EXPECT_EQ(fe.frame_count(n - 1), 0);
            }
        }
    }
}

TEST(MelFrontend, PerFeatureBandsHaveZeroMeanAndUnitSpread) {
    const auto x = frontend_ref::test_signal(16000);
    for (const char * pad : {"reflect", "constant"}) {
        MelConfig c;
        c.pad_mode = pad;
        const Features f = run(MelFrontend(c), x, 4);
        ASSERT_EQ(f.status, 0);
        // 16000 samples give 101 frames. Zero padding leaves the last one out of the statistics,
        // so only 100 are summed.
        const int32_t V = std::string(pad) == "constant" ? 100 : 101;
        for (int32_t m = 0; m < f.mels; ++m) {
            double sum = 0, ss = 0;
            for (int32_t t = 0; t < V; ++t) {
                sum += f.at(m, t);
            }
            for (int32_t t = 0; t < V; ++t) {
                ss += (f.at(m, t) - sum / V) * (f.at(m, t) - sum / V);
            }
            EXPECT_NEAR(sum / V, 0.0, 1e-4) << pad << " band " << m;
            // Divides by V - 1 like the recipe does. The tolerance leaves room for the small
            // constant that the recipe adds to the deviation.
            EXPECT_NEAR(std::sqrt(ss / (V - 1)), 1.0, 1e-3) << pad << " band " << m;
            if (V == 100) {
                // The excluded last frame must be exactly zero, not merely small.
                EXPECT_EQ(f.at(m, 100), 0.0f) << "band " << m;
            }
        }
    }
}

TEST(MelFrontend, UnnormalisedPaddedFramesPastTheSignalAreZero) {
    const auto x = frontend_ref::test_signal(1000);  // 1000 / 160 = 6: frame 6 lies past the end
    for (const char * pad : {"reflect", "constant"}) {
        MelConfig c;
        c.pad_mode = pad;
        c.normalize = "none";
        const Features f = run(MelFrontend(c), x);
        ASSERT_EQ(f.status, 0);
        // 1000 / 160 + 1 = 7, so the last index is 6.
        ASSERT_EQ(f.frames, 7);
        for (int32_t m = 0; m < f.mels; ++m) {
            EXPECT_EQ(f.at(m, 6), 0.0f);
            // Frame 5 is centred on sample 800, inside the signal, so a clearing loop that started
            // one frame early would fail here.
            EXPECT_NE(f.at(m, 5), 0.0f);
        }
    }
}

TEST(MelFrontend, PerUtteranceValuesStayWithinEightDecadesOfTheMaximum) {
    MelConfig c;
    c.n_fft = 400;
    c.num_mels = 80;
    c.normalize = "per_utterance";
    auto x = frontend_ref::test_signal(48000);
    // The gap is 10000 samples, far longer than a window of 400, so many frames hold nothing but
    // zeros.
    std::fill(x.begin() + 20000, x.begin() + 30000, 0.0f);  // silence reaches the floor
    const Features f = run(MelFrontend(c), x, 4);
    ASSERT_EQ(f.status, 0);
    // 48000 / 160 + 1 = 301 frames, less the dropped last one.
    ASSERT_EQ(f.frames, 300);
    const float hi = *std::max_element(f.v.begin(), f.v.end());
    const float lo = *std::min_element(f.v.begin(), f.v.end());
    EXPECT_NEAR(hi - lo, 2.0f, 1e-5f);  // (M + 4)/4 - (M - 8 + 4)/4
}

TEST(MelFrontend, SentenceMeanTopDbLimitsEveryBandsRange) {
    MelConfig c;
    c.num_mels = 64;
    c.normalize = "sentence_mean";
    c.top_db = 80.0f;
    auto x = frontend_ref::test_signal(16000);
    // Half of the signal is silent. Without the limit the range would run down to the logarithm's
    // own floor.
    std::fill(x.begin() + 4000, x.begin() + 12000, 0.0f);
    const Features f = run(MelFrontend(c), x, 2);
    ASSERT_EQ(f.status, 0);
    bool floor_reached = false;
    for (int32_t m = 0; m < f.mels; ++m) {
        double sum = 0;
        float lo = FLT_MAX, hi = -FLT_MAX;
        for (int32_t t = 0; t < f.frames; ++t) {
            sum += f.at(m, t);
            lo = std::min(lo, f.at(m, t));
            hi = std::max(hi, f.at(m, t));
        }
        // The mean of each band is removed after the limit. Taking out a constant does not change
        // the range checked next.
        EXPECT_NEAR(sum, 0.0, 1e-2) << "band " << m;
        EXPECT_LE(hi - lo, 80.0f + 1e-3f) << "band " << m;
        // At least one band has to come near the full 80 dB. Otherwise the upper bound above would
        // also hold for a signal that never met the limit.
        floor_reached = floor_reached || hi - lo > 79.0f;
    }
    EXPECT_TRUE(floor_reached);  // the silent stretch is far below -80 dB
}

// A stored filterbank is used as given: one unit weight per band picks a
// single FFT bin, so the output is ln(|X_k|^2 + 2^-24) of the reference DFT.
TEST(MelFrontend, StoredFilterbankAndWindowAreUsedAsGiven) {
    const auto x = frontend_ref::test_signal(3200);
    for (const char * pad : {"none", "reflect"}) {
        MelConfig c;
        c.num_mels = 16;
        c.pad_mode = pad;
        c.normalize = "none";
        c.pre_emphasis = 0.0f;
        const int32_t n_bins = c.n_fft / 2 + 1;
        c.mel_filterbank.assign(static_cast<size_t>(c.num_mels) * n_bins, 0.0f);
        for (int32_t m = 0; m < c.num_mels; ++m) {
            // Band m reads bin 3 + 15m, from bin 3 up to bin 228 for the last band, within the 257
            // there are.
            c.mel_filterbank[static_cast<size_t>(m) * n_bins + 3 + 15 * m] = 1.0f;
        }
        c.window_weights.resize(static_cast<size_t>(c.win_length));
        for (size_t i = 0; i < c.window_weights.size(); ++i) {
            // Falls from 1 to about 0.5 without any symmetry, so a window that was shifted or
            // reversed would change the result.
            c.window_weights[i] = 1.0f - static_cast<float>(i) / 800.0f;  // a ramp: placement matters
        }
        MelFrontend fe(c);
        const Features f = run(fe, x);
        ASSERT_EQ(f.status, 0);
        // The stored window starts at 0 without padding and at (512 - 400) / 2 = 56 with it. The
        // padding also moves the frame back by half the FFT size, 256.
        const size_t off = std::string(pad) == "none" ? 0 : (c.n_fft - c.win_length) / 2;
        const size_t half = std::string(pad) == "none" ? 0 : c.n_fft / 2;
        // Both frames lie wholly inside the signal in either pad mode. With reflection frame 2
        // starts its window at 320 - 256 + 56 = 120, whereas frame 1 would start at -40 and need
        // mirrored samples.
        for (int32_t t : {2, 5}) {
            std::vector<double> frame(static_cast<size_t>(c.n_fft), 0.0);
            for (size_t i = 0; i < c.window_weights.size(); ++i) {
                // frame t starts at signal sample t*hop - half
                const size_t s = static_cast<size_t>(t) * c.hop_length + off + i - half;
                // Pre-emphasis is off in this test, so the raw samples can be used directly.
                frame[off + i] = x[s] * static_cast<double>(c.window_weights[i]);
            }
            const auto p = frontend_ref::dft_power(frame);
            for (int32_t m = 0; m < c.num_mels; ++m) {
                const double want = std::log(p[static_cast<size_t>(3 + 15 * m)] + 5.9604644775390625e-08);
                EXPECT_TRUE(frontend_ref::close(f.at(m, t), want, 1e-4))
                    << pad << " frame " << t << " band " << m << " got " << f.at(m, t) << " want " << want;
            }
        }
    }
}

TEST(MelFrontend, ResultsDoNotDependOnTheThreadCount) {
    struct Case {
        int32_t n_fft;
        size_t n;
    };
    // 480 samples make only 4 frames, fewer than the 8 and 16 threads asked for below, so some
    // threads can have no frame to work on.
    for (const Case c : {Case{512, 480}, Case{512, 16000}, Case{400, 16000}, Case{400, 480}}) {
        MelConfig cfg;
        cfg.n_fft = c.n_fft;
        const auto x = frontend_ref::test_signal(c.n);
        MelFrontend fe(cfg);
        const Features one = run(fe, x, 1);
        ASSERT_EQ(one.status, 0);
        // A thread count of 0 has to be accepted as well and must give the same result.
        for (int32_t threads : {0, 2, 3, 8, 16}) {
            const Features many = run(fe, x, threads);
            ASSERT_EQ(many.status, 0);
            EXPECT_EQ(many.frames, one.frames);
            // Bit for bit the same. Sums split between threads and then added up would in general
            // differ in the last digits.
            EXPECT_EQ(many.v, one.v) << "n_fft " << c.n_fft << " samples " << c.n << " threads " << threads;
        }
    }
}

// Where no thread can be started (a limit on the tasks of a user or a
// container), the features are computed on the calling thread, the same as
// with one thread. In a child of fork(), whose every new thread asks for a
// stack larger than the address space.
TEST(MelFrontend, NoThreadCanStartTheCallerComputesAlone) {
    struct Case {
        int32_t n_fft;
        const char * norm;
    };
    const Case cases[] = {{512, "per_feature"}, {400, "per_feature"}, {512, "per_utterance"}, {400, "none"}};
    const auto x = frontend_ref::test_signal(16000);
    for (const Case & c : cases) {
        MelConfig cfg;
        cfg.n_fft = c.n_fft;
        cfg.normalize = c.norm;
        const MelFrontend fe(cfg);
        // Computed before the child exists. The child sees this result through its copy of the
        // memory and compares its own against it.
        const Features one = run(fe, x, 1);
        ASSERT_EQ(one.status, 0);
        int code = -1;
        // The helper may fail fatally inside. Without this wrapper the test would go on and judge
        // an exit code that was never set.
        ASSERT_NO_FATAL_FAILURE(engine_test::exit_code_without_threads(
            [&] {
                Features many;
                try {
                    many = run(fe, x, 4);
                } catch (...) {
                    return 5;
                }
                return many.status == 0 && many.frames == one.frames && many.v == one.v ? 0 : 1;
            },
            code));
        // The function above returns only 0, 1 or 5, so a 4 comes from the helper itself and means
        // that the condition could not be set up.
        if (code == 4) GTEST_SKIP() << "this system grants a stack of any size";
        EXPECT_EQ(code, 0) << "n_fft " << c.n_fft << " " << c.norm
                           << (code == 5 ? ": the thread failure left the front end" : "");
    }
}

TEST(MelFrontend, BadSamplesAreRefusedWithoutTouchingTheOutput) {
    // One front end serves all the cases, so a refused call must also leave it fit for the next
    // one.
    MelFrontend fe{MelConfig{}};
    const auto good = frontend_ref::test_signal(4000);
    const frontend_ref::BadSample cases[] = {
        {"NaN first", 0, std::numeric_limits<float>::quiet_NaN()},
        {"NaN in the middle", 2000, std::numeric_limits<float>::quiet_NaN()},
        {"+inf last", 3999, std::numeric_limits<float>::infinity()},
        {"-inf", 17, -std::numeric_limits<float>::infinity()},
    };
    for (const auto & c : cases) {
        const std::vector<float> x = frontend_ref::with_bad_sample(good, c);
        // The marker and the two -1 values show whether anything was written before the bad sample
        // was found, even when it is the very last one.
        std::vector<float> out{7.0f};
        int32_t m = -1, t = -1;
        EXPECT_EQ(fe.compute(x.data(), x.size(), out, m, t, 2, 0), 1) << c.label;
        EXPECT_EQ(out, std::vector<float>{7.0f}) << c.label;
        EXPECT_EQ(m, -1);
        EXPECT_EQ(t, -1);
    }
    std::vector<float> out;
    int32_t m = -1, t = -1;
    EXPECT_EQ(fe.compute(nullptr, 16000, out, m, t, 1, 0), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    // An absurd count is refused before a single sample is read.
    EXPECT_EQ(fe.compute(good.data(), static_cast<size_t>(1) << 40, out, m, t, 1, 0),
              TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    // With the largest possible count, a sum such as n + hop - 1 wraps to a small number. The
    // limit has to be tested before any such arithmetic.
    EXPECT_EQ(fe.compute(good.data(), static_cast<size_t>(-1), out, m, t, 1, 0), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(out.empty());
}

// Finite but enormous samples overflow float power; every recipe still
// yields finite features.
TEST(MelFrontend, HugeSamplesGiveFiniteFeatures) {
    std::vector<float> x(4000);
    for (size_t i = 0; i < x.size(); ++i) {
        // The square is about 9e76, far beyond a float but well within a double. The uneven
        // pattern of three and four signs keeps the signal from being constant.
        x[i] = (i % 7 < 3 ? 1.0f : -1.0f) * 3.0e38f;
    }
    for (int32_t n_fft : {512, 400}) {
        for (const char * norm : {"per_feature", "none", "per_utterance", "global", "sentence_mean"}) {
            MelConfig c;
            c.n_fft = n_fft;
            c.normalize = norm;
            const Features f = run(MelFrontend(c), x, 2);
            ASSERT_EQ(f.status, 0) << norm;
            for (float v : f.v) {
                ASSERT_TRUE(std::isfinite(v)) << "n_fft " << n_fft << " " << norm;
            }
        }
    }
}

// Configurations a model file could carry that no front end can run: the
// problem is named and compute() refuses instead of dividing by zero or
// reading past a table.
TEST(MelFrontend, UnusableConfigurationsAreNamedAndRefused) {
    struct Case {
        std::string label;
        // Applied to a default configuration, which the last check of this test shows to be
        // usable, so each refusal comes from the edit alone.
        void (*edit)(MelConfig &);
    };
    const Case cases[] = {
        {"hop 0", [](MelConfig & c) { c.hop_length = 0; }},
        {"hop negative", [](MelConfig & c) { c.hop_length = -160; }},
        {"n_fft 0", [](MelConfig & c) { c.n_fft = 0; }},
        {"n_fft absurd", [](MelConfig & c) { c.n_fft = 1 << 30; }},
        {"win_length 0", [](MelConfig & c) { c.win_length = 0; }},
        {"win_length above n_fft", [](MelConfig & c) { c.win_length = 600; }},
        {"num_mels 0", [](MelConfig & c) { c.num_mels = 0; }},
        {"sample_rate 0", [](MelConfig & c) { c.sample_rate = 0; }},
        {"f_max below f_min", [](MelConfig & c) { c.f_min = 8000.0f; c.f_max = 100.0f; }},
        {"f_max NaN", [](MelConfig & c) { c.f_max = std::numeric_limits<float>::quiet_NaN(); }},
        {"stored filterbank too short", [](MelConfig & c) { c.mel_filterbank.assign(100, 0.5f); }},
        {"stored filterbank NaN",
         [](MelConfig & c) {
             // The size is right for the default FFT (257 bins per band), which leaves the value
             // at index 9 as the only fault.
             c.mel_filterbank.assign(static_cast<size_t>(c.num_mels) * 257, 0.0f);
             c.mel_filterbank[9] = std::numeric_limits<float>::quiet_NaN();
         }},
        {"stored window infinite", [](MelConfig & c) { c.window_weights.assign(400, std::numeric_limits<float>::infinity()); }},
        {"pre_emphasis NaN", [](MelConfig & c) { c.pre_emphasis = std::numeric_limits<float>::quiet_NaN(); }},
    };
    const auto x = frontend_ref::test_signal(16000);
    for (const auto & c : cases) {
        MelConfig cfg;
        c.edit(cfg);
        // The problem must be reported by the free function and by the object alike. Building the
        // object from such a configuration must itself work.
        EXPECT_NE(transcribe::mel_config_problem(cfg), nullptr) << c.label;
        MelFrontend fe(cfg);
        EXPECT_NE(fe.config_problem(), nullptr) << c.label;
        std::vector<float> out;
        int32_t m = -1, t = -1;
        EXPECT_EQ(fe.compute(x.data(), x.size(), out, m, t, 2, 0), 1) << c.label;
        // frame_count() divides by the hop, so it too has to check the configuration and answer 0.
        EXPECT_EQ(fe.frame_count(x.size()), 0) << c.label;
        EXPECT_EQ(t, -1) << c.label;
    }
    EXPECT_EQ(transcribe::mel_config_problem(MelConfig{}), nullptr);
}

// Odd FFT sizes: the last frame still fits inside the padded signal.
TEST(MelFrontend, OddFftSizesStayInsideThePaddedSignal) {
    // Two halves of an odd size are one short of it: 25 gives 12 + 12, so 500 samples become 524
    // while the last of the 101 frames ends at 525.
    for (int32_t n_fft : {25, 75, 401}) {
        MelConfig c;
        c.n_fft = n_fft;
        c.win_length = n_fft;
        c.hop_length = 5;
        c.num_mels = 8;
        // With zero padding the missing sample has a plain value, zero, which is also what the
        // reference adds.
        c.pad_mode = "constant";
        c.normalize = "none";
        const auto x = frontend_ref::test_signal(500);
        expect_matches_reference(c, x, 0, "n_fft " + std::to_string(n_fft));
    }
}

}  // namespace
