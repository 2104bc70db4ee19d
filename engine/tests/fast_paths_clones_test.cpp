// Host code compiled twice, for processors with fused multiply-add and for
// the baseline, of which the loader picks one: where the code promises that
// both give the same bits, a recording must get the same result on any
// processor. The test reaches both versions on one processor by asking the
// loader's chooser again with the processor's FMA flag cleared in the
// compiler run time's feature record (the chooser reads only that record),
// then runs both on the same inputs and compares every bit.
//
// - The voice-activity model's recurrent step (arch/silero_vad/decoder.h):
//   gates, cell update, head and sigmoid, with its own polynomial
//   exponential, over many frames so that a difference in the state shows.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "arch/silero_vad/decoder.h"
#include "same_bits.h"

// The compiler run time's record of the processor's features (libgcc's
// cpuinfo), which every target-clone chooser reads: FMA is bit 14 of the
// first feature word (its enumeration is part of that run time's interface).
extern "C" {
struct ProcessorModel {
    unsigned int vendor, type, subtype;
    unsigned int features[1];
};
extern ProcessorModel __cpu_model;
}

using SileroStep = float (*)(const float *, const float *, const float *, float, int32_t, float *, float *, float *);

// The chooser the compiler made for the recurrent step's two versions.
SileroStep choose_silero_step() __asm__("_ZN10transcribe10silero_vad14recurrent_stepEPKfS2_S2_fiPfS3_S3_.resolver");

namespace {

using Step = SileroStep;

constexpr unsigned int kFmaBit = 1u << 14;

// The version the chooser takes with FMA present (`fma`) or cleared.
Step step_for(bool fma) {
    const unsigned int saved = __cpu_model.features[0];
    __cpu_model.features[0] = fma ? (saved | kFmaBit) : (saved & ~kFmaBit);
    const Step s = choose_silero_step();
    __cpu_model.features[0] = saved;
    return s;
}

// Runs `frames` recurrent steps of a random LSTM of `H` units from a zero
// state: every probability and the final state.
std::vector<float> run_steps(Step step, int32_t H, int frames, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> n(0.0f, 1.0f);
    const size_t G = 4 * static_cast<size_t>(H);
    std::vector<float> w(static_cast<size_t>(H) * G), head(static_cast<size_t>(H)), gates_in(G * frames);
    for (float & v : w) v = 0.3f * n(rng);
    for (float & v : head) v = 0.5f * n(rng);
    for (float & v : gates_in) v = 1.5f * n(rng);
    std::vector<float> h(static_cast<size_t>(H), 0.0f), c(static_cast<size_t>(H), 0.0f), scratch(G);
    std::vector<float> out;
    for (int f = 0; f < frames; ++f) {
        out.push_back(step(gates_in.data() + G * static_cast<size_t>(f), w.data(), head.data(), 0.1f, H, h.data(),
                           c.data(), scratch.data()));
    }
    out.insert(out.end(), h.begin(), h.end());
    out.insert(out.end(), c.begin(), c.end());
    return out;
}

TEST(HostClones, VoiceActivityStepGivesTheSameBitsWithAndWithoutFma) {
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("fma")) GTEST_SKIP() << "this processor runs only the baseline version";
    ASSERT_NE(__cpu_model.features[0] & kFmaBit, 0u) << "the feature record's FMA bit";
    const Step fused = step_for(true), baseline = step_for(false);
    ASSERT_NE(fused, baseline) << "the chooser gives each version";
    for (const int32_t H : {8, 64, 128}) {
        SCOPED_TRACE(std::to_string(H) + " units");
        const std::vector<float> want = run_steps(baseline, H, 200, 5);
        const std::vector<float> got = run_steps(fused, H, 200, 5);
        engine_test::expect_same_bits(got, want, "the baseline version");
    }
}

}  // namespace
