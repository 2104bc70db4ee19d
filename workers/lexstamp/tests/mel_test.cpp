// The log-mel front end and the model's FFT against plain references.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <mutex>
#include <random>

#include "core/mel.h"
#include "encoder/encoder.h"
#include "encoder/fft.h"
#include "env_guard.h"

namespace {

using lexstamp_test::EnvGuard;

// The worker's settings, as the model makes them from its front-end keys.
core_mel::Params worker_params() {
    cohere_v2_hparams hp;
    hp.n_fft = 512;
    hp.hop_length = 160;
    hp.win_length = 400;
    hp.n_mels = 128;
    return cohere_v2_mel_params(hp);
}

std::vector<float> hann(int n) {
    std::vector<float> w(n);
    for (int i = 0; i < n; ++i) w[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * i / n));
    return w;
}

std::vector<float> noise(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-0.5f, 0.5f);
    std::vector<float> v(n);
    for (float & x : v) x = d(rng);
    return v;
}

struct Features {
    std::vector<float> out;
    int frames = -1;
};

Features run(const std::vector<float> & samples, const core_mel::Params & p, const std::vector<float> & window,
        const std::vector<float> & fb, core_mel::FftFn fft = cohere_v2_fft) {
    Features r;
    r.out = core_mel::compute(samples.data(), static_cast<int>(samples.size()), window.data(), static_cast<int>(window.size()),
                              fb.data(), p.n_fft / 2 + 1, fft, p, r.frames);
    return r;
}

class WorkerMel : public ::testing::Test {
protected:
    core_mel::Params p = worker_params();
    std::vector<float> window = hann(400);
    std::vector<float> fb = core_mel::build_slaney_fb(16000, 512, 128, 0.0f, 8000.0f, core_mel::mels_freqs);
};

TEST_F(WorkerMel, OneSecondGivesOneHundredFramesAndSilenceIsTheLogFloor) {
    const Features speech = run(noise(16000, 1), p, window, fb);
    EXPECT_EQ(speech.frames, 100);
    ASSERT_EQ(speech.out.size(), 100u * 128u);
    // Per-band normalisation: every band has mean 0 over the frames.
    for (int m = 0; m < 128; ++m) {
        double sum = 0;
        for (int t = 0; t < 100; ++t) sum += speech.out[t * 128 + m];
        EXPECT_NEAR(sum / 100, 0.0, 1e-5) << m;
    }
    // Digital silence: power 0 everywhere, ln(0 + 2^-24) before normalisation.
    p.normalize = 3;
    const Features silence = run(std::vector<float>(16000, 0.0f), p, window, fb);
    ASSERT_EQ(silence.frames, 100);
    for (float v : silence.out) ASSERT_FLOAT_EQ(v, -16.635532f);
}

TEST_F(WorkerMel, TooShortForOneFrameIsEmptyAndPrintsNothing) {
    EnvGuard timing("BRENVOX_MEL_TIMING", "1");
    for (size_t n : {0u, 1u, 159u}) {
        testing::internal::CaptureStderr();
        const Features r = run(noise(n, 2), p, window, fb);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(r.frames, 0);
        EXPECT_TRUE(r.out.empty());
    }
    p.min_frames = 10;  // padding needs at least one real frame
    const Features r = run(noise(159, 2), p, window, fb);
    EXPECT_EQ(r.frames, 0);
    EXPECT_TRUE(r.out.empty());
}

TEST_F(WorkerMel, ThreadedStagesGiveTheSerialResult) {
    const auto samples = noise(16000 * 12, 3);  // 1,200 frames: every stage splits
    const Features threaded = run(samples, p, window, fb);
    p.projection = 1;
    const Features loop = run(samples, p, window, fb);
    EnvGuard serial("BRENVOX_MEL_SERIAL", "");
    const Features one = run(samples, p, window, fb);
    p.projection = 0;
    const Features blas_serial = run(samples, p, window, fb);
    EXPECT_EQ(threaded.out, blas_serial.out);
    EXPECT_EQ(loop.out, one.out);
    // The double-accumulating loop and the BLAS product agree to rounding.
    double worst = 0;
    for (size_t i = 0; i < loop.out.size(); ++i) worst = std::max(worst, (double) std::abs(loop.out[i] - threaded.out[i]));
    EXPECT_LT(worst, 1e-3);
}

TEST_F(WorkerMel, TimingLinesNameTheThreads) {
    EnvGuard timing("BRENVOX_MEL_TIMING", "");
    auto stft_line = [&](size_t samples) {
        testing::internal::CaptureStderr();
        run(noise(samples, 4), p, window, fb);
        const std::string out = testing::internal::GetCapturedStderr();
        return out.substr(0, out.find('\n'));
    };
    EXPECT_NE(stft_line(16000).find("STFT 100 frames (n_fft=512)"), std::string::npos);
    EXPECT_NE(stft_line(16000).find("[1 thread(s), serial]"), std::string::npos);
    p.n_threads = 1;
    EXPECT_NE(stft_line(160000).find("[1 thread(s)]"), std::string::npos);
    p.n_threads = 0;
    core_mel::testing::set_hardware_threads(10);
    EXPECT_NE(stft_line(160000).find("[8 thread(s)]"), std::string::npos);
    core_mel::testing::set_hardware_threads(0);
    testing::internal::CaptureStderr();
    run(noise(16000, 4), p, window, fb);
    const std::string both = testing::internal::GetCapturedStderr();
    EXPECT_NE(both.find("core_mel: projection 100 frames"), std::string::npos);
    EXPECT_NE(both.find("ms [1 thread(s)]\n"), std::string::npos);
}

// Small settings where the spectrum is visible: rectangular window, the
// identity as filterbank, no logarithm, no normalisation, one serial stage.
class SmallMel : public ::testing::Test {
protected:
    void SetUp() override {
        p = worker_params();
        p.n_fft = 8;
        p.hop_length = 2;
        p.win_length = 8;
        p.n_mels = 5;
        p.log_base = 2;
        p.normalize = 3;
        p.projection = 1;
        p.drop_last_frame = false;
        window.assign(8, 1.0f);
        fb.assign(25, 0.0f);
        for (int i = 0; i < 5; ++i) fb[i * 5 + i] = 1.0f;
    }
    core_mel::Params p{};
    std::vector<float> window, fb;
    EnvGuard serial{"BRENVOX_MEL_SERIAL", "1"};
};

std::mutex frames_lock;
std::vector<std::vector<float>> seen_frames;

void recording_fft(const float * frame, int n, float * out) {
    {
        std::lock_guard<std::mutex> hold(frames_lock);
        seen_frames.emplace_back(frame, frame + n);
    }
    cohere_v2_fft(frame, n, out);
}

TEST_F(SmallMel, ReflectPaddingRepeatsTheEndsOfShortSignals) {
    struct Case {
        std::vector<float> signal;
        std::vector<float> first_frame;  // padding 4 + the signal's start
    } cases[] = {
        {{5}, {5, 5, 5, 5, 5, 5, 5, 5}},
        // Left position 3-i takes sample min(i+1, 2), right position 7+j sample max(1-j, 0).
        {{1, 2, 3}, {3, 3, 3, 2, 1, 2, 3, 2}},
    };
    p.reflect_pad = true;
    for (const auto & c : cases) {
        seen_frames.clear();
        run(c.signal, p, window, fb, recording_fft);
        ASSERT_FALSE(seen_frames.empty());
        EXPECT_EQ(seen_frames.front(), c.first_frame);
    }
    // The second frame ends in the right padding: 2, 1, 1, 1.
    EXPECT_EQ(seen_frames.back(), (std::vector<float>{3, 2, 1, 2, 3, 2, 1, 1}));
    // Zero padding for comparison.
    p.reflect_pad = false;
    seen_frames.clear();
    run({5}, p, window, fb, recording_fft);
    EXPECT_EQ(seen_frames.front(), (std::vector<float>{0, 0, 0, 0, 5, 0, 0, 0}));
}

TEST_F(SmallMel, EvenFramesDropTheFirstFrame) {
    p.center = false;
    const auto signal = noise(8 + 6 * 2, 5);  // 7 frames
    const Features all = run(signal, p, window, fb);
    ASSERT_EQ(all.frames, 7);
    p.even_frames = true;
    const Features even = run(signal, p, window, fb);
    ASSERT_EQ(even.frames, 6);
    EXPECT_EQ(even.out, std::vector<float>(all.out.begin() + 5, all.out.end()));
    const Features one = run(noise(8, 6), p, window, fb);
    EXPECT_EQ(one.frames, 0);
    EXPECT_TRUE(one.out.empty());
}

TEST_F(SmallMel, MinimumFramesPadWithTheLogOfTheGuard) {
    p.center = false;
    p.min_frames = 4;
    const Features linear = run(noise(8, 7), p, window, fb);
    ASSERT_EQ(linear.frames, 4);
    for (int i = 5; i < 20; ++i) EXPECT_EQ(linear.out[i], 0.0f);
    p.log_base = 1;
    p.log_guard = 1;
    p.log_eps = 1e-10f;
    const Features logs = run(noise(8, 7), p, window, fb);
    for (int i = 5; i < 20; ++i) EXPECT_FLOAT_EQ(logs.out[i], -10.0f);
}

TEST_F(SmallMel, NormalisationModes) {
    p.center = false;
    p.log_base = 0;
    // Per feature over one frame: divisor 1, variance 0, every value 0.
    p.normalize = 0;
    for (float v : run(noise(8, 8), p, window, fb).out) EXPECT_EQ(v, 0.0f);
    // Fixed ceiling 1.5: floor −6.5, smallest output (−6.5 + 4) / 4.
    p.normalize = 2;
    const Features fixed = run(std::vector<float>(12, 0.0f), p, window, fb);
    for (float v : fixed.out) EXPECT_FLOAT_EQ(v, -0.625f);
    // The maximum of the matrix: values more than 8 below it are floored.
    p.normalize = 1;
    p.log_base = 2;
    const Features mx = run(std::vector<float>{1, 0, 0, 0, 0, 0, 0, 0}, p, window, fb);
    for (float v : mx.out) EXPECT_FLOAT_EQ(v, 1.25f);  // power 1 in every bin: (1 + 4) / 4
}

TEST_F(SmallMel, StackingJoinsFramesOnlyInTheFramesByMelsLayout) {
    p.center = false;
    const auto ten = noise(8 + 9 * 2, 9);
    const Features plain = run(ten, p, window, fb);
    ASSERT_EQ(plain.frames, 10);
    p.stack_frames = 4;
    const Features stacked = run(ten, p, window, fb);
    EXPECT_EQ(stacked.frames, 2);
    EXPECT_EQ(stacked.out, std::vector<float>(plain.out.begin(), plain.out.begin() + 40));
    const Features three = run(noise(8 + 2 * 2, 9), p, window, fb);
    EXPECT_EQ(three.frames, 0);
    EXPECT_TRUE(three.out.empty());
    p.layout = 1;
    const Features transposed = run(ten, p, window, fb);
    EXPECT_EQ(transposed.frames, 10);
    EXPECT_EQ(transposed.out[3 * 10 + 7], plain.out[7 * 5 + 3]);
}

TEST(MelFilterbank, DefaultsAndEmpty) {
    EXPECT_EQ(core_mel::build_htk_fb(16000, 512, 40, 0, 0, core_mel::mels_freqs),
              core_mel::build_htk_fb(16000, 512, 40, 0, 8000, core_mel::mels_freqs));
    EXPECT_TRUE(core_mel::build_slaney_fb(16000, 512, 0, 0, 0, core_mel::mels_freqs).empty());
    const auto a = core_mel::build_slaney_fb(16000, 512, 80, 0, 8000, core_mel::mels_freqs);
    const auto b = core_mel::build_slaney_fb(16000, 512, 80, 0, 8000, core_mel::freqs_mels);
    EXPECT_EQ(a[10 * 257 + 30], b[30 * 80 + 10]);
    // Slaney bands are area-normalised: a band's weights sum to about 2/(r − l) × its width / 2 bins.
    double sum = 0;
    for (int k = 0; k < 257; ++k) sum += a[40 * 257 + k];
    EXPECT_GT(sum, 0.0);
}

// The FFT against the direct DFT in double precision; the error is measured
// against the sum of |x| (the largest a bin can be). Power-of-two lengths
// stay near float rounding (about 1e-7); odd factors run a direct transform
// whose angles, up to 2π·(m − 1)²/m, are rounded to float first, which
// costs up to about 3e-6.
TEST(Fft, MatchesTheDirectTransform) {
    for (int n : {1, 2, 3, 5, 8, 25, 400, 512}) {
        const auto x = noise(n, 10 + n);
        std::vector<float> out(2 * n);
        cohere_v2_fft(x.data(), n, out.data());
        double bound = 0;
        for (float v : x) bound += std::abs(v);
        double worst = 0;
        for (int k = 0; k < n; ++k) {
            std::complex<double> want = 0;
            for (int j = 0; j < n; ++j) want += static_cast<double>(x[j]) * std::polar(1.0, -2.0 * M_PI * j * k / n);
            worst = std::max(worst, std::abs(std::complex<double>(out[2 * k], out[2 * k + 1]) - want));
        }
        EXPECT_LT(worst / bound, (n & (n - 1)) == 0 ? 5e-7 : 1e-5) << "n = " << n;
    }
    float one[2];
    const float x = 0.75f;
    cohere_v2_fft(&x, 1, one);
    EXPECT_EQ(one[0], 0.75f);
    EXPECT_EQ(one[1], 0.0f);
}

}  // namespace
