// Scoring against the scalar reference, block by block (through the dump
// trace), and the streaming rules: blocks of 256, state kept between calls,
// reset, abort, empty calls and the dumps written at reset.
#include <filesystem>
#include <fstream>
#include <iterator>

#include "arch/silero_vad/decoder.h"
#include "runtime/session_compute.h"
#include "silero_fixture.h"

namespace silero_test {
namespace {

// Largest |a - b| / (1 + |b|).
double max_rel(const std::vector<float> & a, const std::vector<double> & b) {
    double worst = 0;
    EXPECT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        worst = std::max(worst, std::fabs(a[i] - b[i]) / (1.0 + std::fabs(b[i])));
    }
    return worst;
}

double max_abs(const std::vector<float> & a, const std::vector<float> & b) {
    double worst = 0;
    EXPECT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) worst = std::max(worst, double(std::fabs(a[i] - b[i])));
    return worst;
}

TEST(SileroExp, MatchesTheLibraryOverTheWholeRange) {
    // The polynomial is accurate to a few units in the last place; the clamp
    // keeps the result finite and non-zero at both ends.
    double worst = 0;
    for (float a = -87.0f; a <= 88.0f; a += 0.0137f) {
        const double want = std::exp(double(a));
        worst = std::max(worst, std::fabs(sv::fast_exp(a) - want) / want);
    }
    EXPECT_LT(worst, 4e-7);
    EXPECT_EQ(sv::fast_exp(-1000.0f), sv::fast_exp(-87.0f));
    EXPECT_EQ(sv::fast_exp(1000.0f), sv::fast_exp(88.0f));
    EXPECT_TRUE(std::isfinite(sv::fast_exp(88.0f)));
    EXPECT_NEAR(sv::fast_tanh(-3.0f), std::tanh(-3.0), 1e-6);
    EXPECT_NEAR(sv::fast_sigmoid(2.5f), 1.0 / (1.0 + std::exp(-2.5)), 1e-7);
}

// Each block's output, frame by frame, against the reference. Tolerances:
// F32 products over at most a few hundred terms with inputs of order 1 stay
// within 1e-4 relative; the recurrent state carries that through 40 frames.
void check_blocks(const mw::Plan & plan, int frames, uint64_t seed) {
    ASSERT_TRUE(k_dumps_on);
    TempDir dir;
    ModelPtr m = load(write_gguf(dir, plan, "vad.gguf", seed));
    ASSERT_NE(m, nullptr);
    const sv::Model & model = model_of(m.get());
    const int F = model.hp.frame_samples;
    const std::vector<float> audio = random_audio(static_cast<size_t>(F) * frames, seed + 1);

    Reference ref(model);
    std::vector<double> mag, enc[4], h, c, probs;
    for (int i = 0; i < frames; ++i) {
        const Reference::Frame f = ref.step(audio.data() + static_cast<size_t>(i) * F);
        mag.insert(mag.end(), f.mag.begin(), f.mag.end());
        for (int l = 0; l < 4; ++l) enc[l].insert(enc[l].end(), f.enc[l].begin(), f.enc[l].end());
        h.insert(h.end(), f.h.begin(), f.h.end());
        c.insert(c.end(), f.c.begin(), f.c.end());
        probs.push_back(f.prob);
    }
    Vad vad(m.get());
    const std::vector<float> got = vad.score(audio.data(), frames);
    const sv::DumpTrace & tr = vad.s().trace;
    EXPECT_EQ(vad.s().trace_frames, frames);
    EXPECT_LT(max_rel(tr.stft_mag, mag), 1e-5) << "STFT magnitude";
    for (int l = 0; l < 4; ++l) EXPECT_LT(max_rel(tr.enc[l], enc[l]), 1e-4) << "encoder layer " << l;
    EXPECT_LT(max_rel(tr.lstm_h, h), 1e-4) << "hidden state";
    EXPECT_LT(max_rel(tr.lstm_c, c), 1e-4) << "cell state";
    EXPECT_LT(max_rel(tr.probs, probs), 1e-5) << "probabilities (trace)";
    EXPECT_LT(max_rel(got, probs), 1e-5) << "probabilities";
    for (float p : got) {
        EXPECT_GE(p, 0.0f);
        EXPECT_LE(p, 1.0f);
    }
}

TEST(SileroBlocks, TinyNetworkMatchesTheReference) { check_blocks(mw::Plan{}, 40, 11); }

TEST(SileroBlocks, StandardGeometryMatchesTheReference) {
    // 129 bins padded to 136: the padding rows must add nothing.
    mw::Plan p = mw::standard_plan();
    p.scale = 0.08f;
    check_blocks(p, 12, 5);
}

TEST(SileroBlocks, OddGeometryMatchesTheReference) {
    // No context, a hop that does not divide the window, strides 2, 1, 2, 2.
    mw::Plan p;
    p.n_fft = 24;
    p.hop = 10;
    p.frame = 50;
    p.context = 0;
    p.reflect = 6;
    p.hidden = 8;
    p.channels = {13, 8, 8, 16, 8};
    p.strides = {2, 1, 2, 2};
    check_blocks(p, 9, 3);
}

TEST(SileroBlocks, OneFrameAfterResetIsComputedInABatchOfFour) {
    TempDir dir;
    ModelPtr m = load(write_gguf(dir, mw::Plan{}));
    ASSERT_NE(m, nullptr);
    const std::vector<float> audio = random_audio(64, 2);
    Reference ref(model_of(m.get()));
    Vad vad(m.get());
    const std::vector<float> got = vad.score(audio.data(), 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(vad.s().graph_batch, sv::k_min_batch);
    EXPECT_NEAR(got[0], ref.step(audio.data()).prob, 1e-5);
}

class SileroStream : public ::testing::Test {
protected:
    void SetUp() override {
        m_ = load(write_gguf(dir_, mw::Plan{}));
        ASSERT_NE(m_, nullptr);
        audio_ = random_audio(64 * 300, 9);
    }
    TempDir dir_;
    ModelPtr m_;
    std::vector<float> audio_;
};

TEST_F(SileroStream, SplitCallsEqualOneCall) {
    Vad one(m_.get(), 2);
    const std::vector<float> whole = one.score(audio_.data(), 300);
    ASSERT_EQ(whole.size(), 300u);
    EXPECT_EQ(one.s().graph_batch, 44) << "300 frames end with a block of 44";

    Vad two(m_.get(), 2);
    std::vector<float> split = two.score(audio_.data(), 256);
    const std::vector<float> rest = two.score(audio_.data() + 64 * 256, 44);
    split.insert(split.end(), rest.begin(), rest.end());
    EXPECT_LT(max_abs(split, whole), 1e-5);

    // Frame by frame: the batched products round differently, nothing more.
    Vad single(m_.get(), 1);
    std::vector<float> each;
    for (int i = 0; i < 300; ++i) each.push_back(single.score(audio_.data() + 64 * i, 1).at(0));
    EXPECT_LT(max_abs(each, whole), 1e-4);
}

TEST_F(SileroStream, ResetStartsTheStreamAgain) {
    Vad vad(m_.get());
    const std::vector<float> first = vad.score(audio_.data(), 20);
    const std::vector<float> carried = vad.score(audio_.data(), 20);
    EXPECT_GT(max_abs(carried, first), 1e-6) << "state carried between calls changes the scores";
    vad.ops->reset(vad.session.get());
    EXPECT_LT(max_abs(vad.score(audio_.data(), 20), first), 1e-7);
}

TEST_F(SileroStream, ReleasedScratchBuildsTheGraphAgain) {
    Vad vad(m_.get());
    const std::vector<float> a = vad.score(audio_.data(), 30);
    vad.session->release_scratch();
    EXPECT_EQ(vad.s().graph_batch, 0);
    vad.ops->reset(vad.session.get());
    EXPECT_LT(max_abs(vad.score(audio_.data(), 30), a), 1e-7);
}

TEST_F(SileroStream, EmptyCallsAndAborts) {
    Vad vad(m_.get());
    std::vector<float> out = {42.0f};
    for (int64_t n : {int64_t(0), int64_t(-5)}) {
        EXPECT_EQ(vad.ops->score(vad.session.get(), audio_.data(), n, out), TRANSCRIBE_STATUS_OK);
        EXPECT_EQ(out, std::vector<float>{42.0f}) << "a count below 1 writes nothing";
    }

    // An abort before the first block: ABORTED, no probability.
    int calls = 0;
    vad.session->abort_callback = [](void * u) { return ++*static_cast<int *>(u) >= 1; };
    vad.session->abort_user_data = &calls;
    transcribe_status st = 0;
    EXPECT_TRUE(vad.score(audio_.data(), 300, &st).empty());
    EXPECT_EQ(st, TRANSCRIBE_STATUS_ABORTED);
    EXPECT_TRUE(vad.session->aborted);

    // An abort before the second block keeps the first block's 256 scores,
    // and the stream has advanced through them.
    Vad ref(m_.get());
    const std::vector<float> want = ref.score(audio_.data(), 300);
    vad.ops->reset(vad.session.get());
    vad.session->aborted = false;
    calls = -1;
    const std::vector<float> part = vad.score(audio_.data(), 300, &st);
    EXPECT_EQ(st, TRANSCRIBE_STATUS_ABORTED);
    ASSERT_EQ(part.size(), 256u);
    EXPECT_LT(max_abs(part, std::vector<float>(want.begin(), want.begin() + 256)), 1e-7);
    vad.session->abort_callback = nullptr;
    EXPECT_LT(max_abs(vad.score(audio_.data() + 64 * 256, 44), std::vector<float>(want.begin() + 256, want.end())),
              1e-5);
}

// A block that fails before its recurrent step leaves the whole stream where
// it was, the tail of the previous frame included: scoring the same frames
// again goes on as if the failed call had not been made.
TEST_F(SileroStream, AFailedBlockLeavesTheStreamWhereItWas) {
    Vad ref(m_.get());
    const std::vector<float> want = ref.score(audio_.data(), 40);

    Vad vad(m_.get());
    std::vector<float> got = vad.score(audio_.data(), 20);
    vad.session->release_scratch();  // the next block needs a new scheduler
    {
        engine_test::ScopedFault<bool> fault(transcribe::testing::fail_scheduler_creation, true);
        transcribe_status st = TRANSCRIBE_STATUS_OK;
        EXPECT_TRUE(vad.score(audio_.data() + 64 * 20, 20, &st).empty());
        EXPECT_EQ(st, TRANSCRIBE_STATUS_OUT_OF_MEMORY);
    }
    const std::vector<float> rest = vad.score(audio_.data() + 64 * 20, 20);
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_LT(max_abs(got, want), 1e-7);
}

TEST(SileroDumps, ResetWritesTheTraceOfTheFramesScored) {
    ASSERT_TRUE(k_dumps_on);
    TempDir dir;
    ModelPtr m = load(write_gguf(dir, mw::standard_plan()));
    ASSERT_NE(m, nullptr);
    Vad vad(m.get());
    std::filesystem::remove_all(dump_dir());
    std::filesystem::create_directories(dump_dir());
    vad.ops->reset(vad.session.get());
    EXPECT_TRUE(std::filesystem::is_empty(dump_dir())) << "a reset with no scored frames writes nothing";

    const std::vector<float> audio = random_audio(512 * 10, 4);
    vad.score(audio.data(), 10);
    vad.ops->reset(vad.session.get());
    const std::string mag = read_bytes(dump_dir() + "/fe.stft_mag.json");
    EXPECT_NE(mag.find("[10, 4, 129]"), std::string::npos) << mag;
    EXPECT_EQ(std::filesystem::file_size(dump_dir() + "/fe.stft_mag.f32"), 10u * 4 * 129 * 4);
    EXPECT_EQ(std::filesystem::file_size(dump_dir() + "/vad.probs.f32"), 10u * 4);
    EXPECT_EQ(std::filesystem::file_size(dump_dir() + "/enc.1.out.f32"), 10u * 2 * 64 * 4);
    EXPECT_EQ(std::filesystem::file_size(dump_dir() + "/dec.lstm_h.f32"), 10u * 128 * 4);
    EXPECT_EQ(vad.s().trace_frames, 0);
    EXPECT_TRUE(vad.s().trace.probs.empty());
}

}  // namespace
}  // namespace silero_test
