// The host-side token rules: greedy choice, sampling with the run's
// generator, log-probabilities, the timestamp rules, the compression ratio,
// the raw text, the temperature schedule and the extension records.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>

#include "whisper_fixture.h"

namespace {

using namespace whisper_test;

constexpr float kInf = std::numeric_limits<float>::infinity();
// Serves both as an input value and, in the expected columns, as the mark for "negative infinity
// expected".
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Reference for the normaliser of a log-probability. Taking the maximum out first keeps the
// largest exponent at 0, so nothing overflows: {1, 2} gives 2 + log(1 + exp(-1)), about 2.313.
// Callers leave masked and NaN entries out of the list.
double log_sum_exp(const std::vector<double> & x) {
    double m = -1e300, s = 0.0;
    for (double v : x) m = std::max(m, v);
    for (double v : x) s += std::exp(v - m);
    return m + std::log(s);
}

TEST(WhisperTokenRules, GreedyChoiceTakesTheFirstLargestValue) {
    struct Case {
        const char * name;
        std::vector<float> row;
        int32_t id;
        double logprob;  // NaN: negative infinity expected
    } cases[] = {
        {"tie goes to the first", {1.0f, 3.0f, 3.0f, 2.0f}, 1, 3.0 - log_sum_exp({1, 3, 3, 2})},
        {"masked values take no part", {-kInf, 0.5f, -kInf}, 1, 0.0},
        {"a later NaN never wins", {2.0f, kNaN, 1.0f}, 0, 2.0 - log_sum_exp({2, 1})},
        {"a NaN before a larger value loses to it", {1.0f, kNaN, 2.0f}, 2, 2.0 - log_sum_exp({1, 2})},
        {"nothing finite", {-kInf, -kInf}, 0, kNaN},
        {"empty row", {}, 0, kNaN},
    };
    for (const Case & c : cases) {
        // Starts at 0 so that the rows with nothing to choose show that the call itself writes
        // negative infinity.
        float lp = 0.0f;
        EXPECT_EQ(wh::sample_argmax_and_logprob(c.row, lp), c.id) << c.name;
        // NaN compares unequal to everything, itself included, so the mark has to be tested with
        // isnan.
        if (std::isnan(c.logprob)) {
            EXPECT_EQ(lp, -kInf) << c.name;
        } else {
            EXPECT_NEAR(lp, c.logprob, 1e-6) << c.name;
        }
    }
}

// Rows longer than the choice's 16 running maxima: the index is the one a
// single running comparison gives (the first largest; NaN never wins).
TEST(WhisperTokenRules, GreedyChoiceOverLongRowsIsTheFirstLargest) {
    // The strict comparison keeps the first of equal values. It is also false whenever a NaN is
    // involved: a NaN further on is never taken, but one at index 0 stays the choice, because no
    // later value compares greater than it.
    auto plain = [](const std::vector<float> & x) {
        int32_t best = 0;
        for (size_t i = 1; i < x.size(); ++i)
            if (x[i] > x[size_t(best)]) best = int32_t(i);
        return best;
    };
    auto row = [](size_t n, std::initializer_list<std::pair<size_t, float>> set) {
        std::vector<float> r(n);
        // The background cycles through seven values from -1.0 to 0.5. As 7 does not divide 16,
        // each block of 16 sees them at shifted positions, and planted values above 0.5 stand out.
        for (size_t i = 0; i < n; ++i) r[i] = float(i % 7) * 0.25f - 1.0f;
        for (auto [i, v] : set) r[i] = v;
        return r;
    };
    struct Case {
        const char * name;
        std::vector<float> row;
    } cases[] = {
        {"16 values, the largest last", row(16, {{15, 9.0f}})},
        {"17 values, the largest in the tail", row(17, {{16, 9.0f}})},
        {"a tie across lanes goes to the first", row(40, {{21, 5.0f}, {5, 5.0f}, {37, 5.0f}})},
        {"a NaN first wins over everything", row(50, {{0, kNaN}, {30, 9.0f}})},
        {"NaNs in the lanes are never taken", row(64, {{3, kNaN}, {19, kNaN}, {40, 2.0f}})},
        {"an infinity wins", row(70, {{33, kInf}, {50, kInf}})},
        {"negative and positive zero as the largest", row(33, {{0, -1.5f}})},
        {"a vocabulary's width, masked values", row(51865, {{1000, -kInf}, {51864, 3.0f}, {20000, 3.0f}})},
    };
    for (Case & c : cases) {
        // Only one case has "zero" in its name, and its row is rebuilt here. The two zeros compare
        // equal, so the first, -0.0 at index 9, must win over +0.0 at index 25; choosing by bit
        // pattern or sign would give 25. Another case with "zero" in its name would lose its own
        // row.
        if (std::string(c.name).find("zero") != std::string::npos) {
            std::fill(c.row.begin(), c.row.end(), -1.0f);
            c.row[9] = -0.0f;
            c.row[25] = 0.0f;
        }
        float lp = 0.0f;
        EXPECT_EQ(wh::sample_argmax_and_logprob(c.row, lp), plain(c.row)) << c.name;
    }
}

TEST(WhisperTokenRules, SamplingDrawsTwoGeneratorOutputsPerDraw) {
    // The draw: u = (a + b * 2^32) / 2^64 over the two next outputs, then the
    // first index whose running weight exceeds u times the total.
    const std::vector<float> row = {0.0f, std::log(3.0f), -kInf};  // weights 1/3 and 1 at T = 1
    // Several seeds, so that agreement does not hang on one lucky draw.
    for (uint32_t seed : {1u, 2u, 3u, 42u, 99u}) {
        // Two generators in the same state: one is consumed by the call, the other replays what
        // the call should have drawn.
        std::mt19937 gen(seed), expect(seed);
        // The order matters: the first output becomes the low 32 bits and the second the high
        // ones. Both are widened to 64 bits before the shift.
        const uint64_t a = expect(), b = expect();
        const double u = static_cast<double>(a + (b << 32)) / 18446744073709551616.0;
        // The weights are relative to the largest value, so the total is 4/3 and index 0 is chosen
        // while u is below 1/4. The masked third entry has no weight and can never be drawn.
        const int32_t want = u * (4.0 / 3.0) < 1.0 / 3.0 ? 0 : 1;
        std::vector<double> scratch;
        EXPECT_EQ(wh::sample_from_logits(row, 1.0f, gen, &scratch), want) << seed;
        // Equal next outputs mean that both generators stand at the same position; one draw more
        // or less would shift every later choice of a run.
        EXPECT_EQ(gen(), expect()) << "exactly two outputs consumed, seed " << seed;
    }
    // One finite value: that entry, still two outputs.
    std::mt19937 gen(5), expect(5);
    // Skips the two outputs that the call must use up even though there is only one possible
    // answer.
    expect.discard(2);
    EXPECT_EQ(wh::sample_from_logits({-kInf, -kInf, 1.5f, -kInf}, 0.7f, gen, nullptr), 2);
    EXPECT_EQ(gen(), expect());
    // Calls that end early consume nothing.
    struct Early {
        const char * name;
        std::vector<float> row;
        float temperature;
        int32_t id;
    } early[] = {
        {"temperature 0 is greedy", {0.0f, 2.0f, 2.0f}, 0.0f, 1},
        {"negative temperature is greedy", {3.0f, 2.0f}, -1.0f, 0},
        {"one value at temperature 0", {5.0f}, 0.0f, 0},
        {"nothing finite", {-kInf, kNaN}, 1.0f, 0},
        {"empty row", {}, 1.0f, 0},
    };
    for (const Early & c : early) {
        std::mt19937 g(7), e(7);
        EXPECT_EQ(wh::sample_from_logits(c.row, c.temperature, g, nullptr), c.id) << c.name;
        // The first output of both generators must still match, so a greedy or empty call leaves
        // the random sequence where it was.
        EXPECT_EQ(g(), e()) << c.name;
    }
}

// The vectorised exponential of the sums: within two ulp of the C library's
// over the whole range the sums use, and 0 for what takes no part.
TEST(WhisperTokenRules, ExponentialTermsAreAccurateToDoublePrecision) {
    std::vector<float> x;
    // The steps cover the range with about 41,000 points. exp(-708) is about 3e-308, just above
    // the smallest normal double, so relative errors stay meaningful down to the low end.
    for (float y = -708.0f; y <= 0.0f; y += 0.0173f) x.push_back(y);
    // The accumulated float steps need not land on 0 exactly, so the upper end is added by hand.
    x.push_back(0.0f);
    x.push_back(-1e-30f);
    std::vector<double> t(x.size());
    wh::exp_terms(x.data(), x.size(), 1.0f, 0.0, 1.0, t.data());
    double worst = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double want = std::exp(static_cast<double>(x[i]));
        worst = std::max(worst, std::abs(t[i] - want) / want);
    }
    // Two ulp at 1.0 are 2 * 2^-52, about 4.44e-16; the bound lies just above that.
    EXPECT_LT(worst, 4.5e-16);
    // Scale, shift and divisor: exp((2 * 3 - 10) / 4) = exp(-1).
    const float three = 3.0f;
    double one = 0.0;
    wh::exp_terms(&three, 1, 2.0f, 10.0, 4.0, &one);
    EXPECT_NEAR(one, std::exp(-1.0), 1e-16);
    // Nothing finite above the shift, nothing masked, nothing below -708.
    const std::vector<float> off = {-kInf, kNaN, kInf, 0.5f, -710.0f};
    // Filled with ones so that a zero afterwards must have been written by the call, not left
    // over.
    std::vector<double> zero(off.size(), 1.0);
    wh::exp_terms(off.data(), off.size(), 1.0f, 0.0, 1.0, zero.data());
    EXPECT_EQ(zero, std::vector<double>(off.size(), 0.0));
}

// Full-size rows: the sums of exponentials (computed by the family's own
// vectorised exp) agree with the C library's to double precision, so the
// scores and draws are those of a plain computation.
TEST(WhisperTokenRules, FullSizeRowsMatchAPlainComputation) {
    std::mt19937 rng(3);
    // The values span at most 55, so even divided by the lowest temperature, 0.3, the exponents
    // stay above about -184, well inside the range that is not cut to zero.
    std::uniform_real_distribution<float> u(-30.0f, 25.0f);
    std::vector<float> row(51865);
    for (float & x : row) x = u(rng);
    for (size_t i = 0; i < row.size(); i += 97) row[i] = -kInf;  // masked entries
    row[1234] = kNaN;
    // The same terms as exp_terms, summed one by one with the C library. The product with the
    // scale is rounded to float before the shift is taken off in double, and masked or NaN entries
    // are skipped.
    auto plain_sum = [&](float scale, double shift, double div) {
        double s = 0.0;
        for (float x : row) {
            const float v = scale * x;
            if (std::isfinite(v)) s += std::exp((static_cast<double>(v) - shift) / div);
        }
        return s;
    };
    float lp = 0.0f;
    const int32_t id = wh::sample_argmax_and_logprob(row, lp);
    const double m = row[static_cast<size_t>(id)];
    // The chosen value is also the shift, so the score comes down to minus the log of the sum.
    EXPECT_FLOAT_EQ(lp, static_cast<float>(row[static_cast<size_t>(id)] - (m + std::log(plain_sum(1.0f, m, 1.0)))));
    for (float t : {0.3f, 1.0f, 1.7f}) {
        // The sampled token's score at temperature t: the row scaled by t.
        float m_scaled = -kInf;
        for (float x : row) {
            if (std::isfinite(t * x)) m_scaled = std::max(m_scaled, t * x);
        }
        // Index 10 is neither a multiple of 97 nor the NaN entry, so it has a finite score.
        const double want = t * row[10] - (m_scaled + std::log(plain_sum(t, m_scaled, 1.0)));
        EXPECT_NEAR(wh::logprob_of_token_hf(row, 10, t), want, 1e-5) << t;
        // The draw: the first index whose running weight exceeds u times the total.
        std::mt19937 gen(11), expect(11);
        const uint64_t a = expect(), b = expect();
        // The draw divides by the temperature while the score above multiplies by it. Hence
        // plain_sum gets t as its divisor here and as its scale there; exchanging the two would
        // change both results.
        const double r = static_cast<double>(a + (b << 32)) / 18446744073709551616.0 * plain_sum(1.0f, m, t);
        double run = 0.0;
        // The fallback if rounding keeps the running sum from ever passing the threshold.
        int32_t want_id = static_cast<int32_t>(row.size()) - 1;
        for (size_t i = 0; i < row.size(); ++i) {
            if (std::isfinite(row[i])) run += std::exp((static_cast<double>(row[i]) - m) / t);
            if (run > r) {
                want_id = static_cast<int32_t>(i);
                break;
            }
        }
        // Demands the exact index, so the family's running sum has to cross the threshold at the
        // same entry as the plain one.
        EXPECT_EQ(wh::sample_from_logits(row, t, gen, nullptr), want_id) << t;
    }
}

// Checks the score on its own with small rows. For id 1 at temperature 2 the row becomes {2, 4,
// 1}, and the score is -log(1 + exp(-2) + exp(-3)), about -0.170. A masked id and ids outside the
// row give negative infinity.
TEST(WhisperTokenRules, SampledTokenLogProbabilityScalesTheRowByTheTemperature) {
    const std::vector<float> row = {1.0f, 2.0f, -kInf, 0.5f};
    struct Case {
        int32_t id;
        float temperature;
        double want;  // NaN: negative infinity
    } cases[] = {
        {1, 2.0f, 4.0 - log_sum_exp({2, 4, 1})},  // values multiplied by 2, not divided
        {0, 0.5f, 0.5 - log_sum_exp({0.5, 1, 0.25})},
        {3, 0.0f, 0.5 - log_sum_exp({1, 2, 0.5})},  // temperature 0 scales by 1
        {2, 1.0f, kNaN},                            // a masked token
        {4, 1.0f, kNaN},                            // beyond the row
        {-1, 1.0f, kNaN},
    };
    for (const Case & c : cases) {
        const float lp = wh::logprob_of_token_hf(row, c.id, c.temperature);
        if (std::isnan(c.want)) {
            EXPECT_EQ(lp, -kInf) << c.id;
        } else {
            EXPECT_NEAR(lp, c.want, 1e-6) << c.id << " at " << c.temperature;
        }
    }
}

// A small vocabulary: text 0..9, end-of-text 10, 11 another special,
// no-timestamps 12, timestamps 13..19.
TEST(WhisperTokenRules, TimestampRulesLeaveOnlyTheAllowedIds) {
    constexpr int32_t V = 20, eot = 10, no_ts = 12, tb = 13;
    struct Case {
        const char * name;
        std::vector<int32_t> tokens;
        // The highest first timestamp, counted from tb: 2 allows ids 13 to 15, and -1 sets no
        // limit. It binds only at the start of a window; later cases with limit 2 still allow 19.
        int32_t limit;
        std::vector<float> row;  // empty: all zeros
        std::set<int32_t> allowed;
    } cases[] = {
        {"a window starts with a timestamp up to the limit", {}, 2, {}, {13, 14, 15}},
        {"no limit", {}, -1, {}, {13, 14, 15, 16, 17, 18, 19}},
        {"a limit past the vocabulary masks nothing more", {}, 9, {}, {13, 14, 15, 16, 17, 18, 19}},
        {"after one timestamp text must follow", {13}, 2, {}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {"after a complete pair text must follow", {13, 4, 15, 15}, 2, {}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        // (end-of-text and one text token are made likely, so that the timestamps do not dominate)
        {"an open pair is closed by the same time, a later one or end-of-text", {13, 4, 15}, 2,
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5.0f, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {10, 11, 15, 16, 17, 18, 19}},
        {"after text, timestamps do not go back nor repeat", {13, 4, 16, 16, 5}, 2,
         {0, 0, 0, 0, 0, 3.0f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 17, 18, 19}},
        {"timestamps that outweigh every text token mask the text", {13, 4}, 2,
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f}, {14, 15, 16, 17, 18, 19}},
        {"one strong text token keeps the text", {13, 4}, 2,
         {0, 0, 0, 0, 0, 3.0f, 0, 0, 0, 0, 0, 0, 0, 0, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f},
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 14, 15, 16, 17, 18, 19}},
    };
    for (const Case & c : cases) {
        std::vector<float> row = c.row.empty() ? std::vector<float>(V, 0.0f) : c.row;
        // Works on the row in place, turning forbidden entries into negative infinity; the ids
        // still finite afterwards are the allowed ones.
        wh::apply_whisper_timestamp_rules(row, c.tokens, true, no_ts, tb, V, eot, c.limit);
        std::set<int32_t> allowed;
        for (int32_t i = 0; i < V; ++i) {
            if (std::isfinite(row[static_cast<size_t>(i)])) allowed.insert(i);
        }
        EXPECT_EQ(allowed, c.allowed) << c.name;
    }
    // Timestamps off: untouched.
    std::vector<float> row(V, 0.25f);
    // The flag alone decides: even the no-timestamps id keeps its value, which the cases above
    // mask throughout.
    wh::apply_whisper_timestamp_rules(row, {13}, false, no_ts, tb, V, eot, 2);
    EXPECT_EQ(row, std::vector<float>(V, 0.25f));
}

TEST(WhisperTokenRules, CompressionRatioOfDeflatedTokenBytes) {
    // zlib at its default level stands in for the deflate of the reference
    // implementation; the sizes below are zlib's.
    struct Case {
        const char * name;
        std::vector<int32_t> ids;
        // Sets the bytes per token. The expected sizes fit floor(log2(vocab) / 8) + 1: 51865 gives
        // 2, 1 gives 1 and 2^24 gives 4.
        int64_t vocab;
        float ratio;
    } cases[] = {
        {"empty", {}, 51865, 0.0f},
        {"ten identical tokens, two bytes each", std::vector<int32_t>(10, 7), 51865, 20.0f / 12.0f},
        {"two different tokens: header and checksum dominate", {3, 4}, 51865, 4.0f / 12.0f},
        {"a repeating run of timestamps", {}, 51865, 400.0f / 48.0f},
        {"a vocabulary of one: one byte per token", {5}, 1, 1.0f / 9.0f},
        {"a vocabulary of 2^24: four bytes per token", std::vector<int32_t>(100, 65), 16777216, 400.0f / 17.0f},
    };
    // Fills the timestamp case by its position in the table, so a case inserted before it would
    // receive these ids instead. 200 tokens of two bytes make the 400 in its ratio.
    for (int i = 0; i < 200; ++i) cases[3].ids.push_back(50364 + i % 20);
    for (const Case & c : cases) EXPECT_FLOAT_EQ(wh::compute_compression_ratio_hf(c.ids, c.vocab), c.ratio) << c.name;
    // Repetition pushes the ratio above 1, while a short varied row stays below it because the
    // deflate framing outweighs the content.
    EXPECT_GT(wh::compute_compression_ratio_hf(std::vector<int32_t>(10, 7), 51865), 1.0f);
    EXPECT_LT(wh::compute_compression_ratio_hf({3, 4}, 51865), 1.0f);
}

TEST(WhisperTokenRules, RawTextMarksTimestampsBetweenDecodedRuns) {
    ModelPtr model = load(files().random_ml().gguf);
    ASSERT_NE(model, nullptr);
    const auto & tok = family_model(model.get()).tok;
    const WhisperTokenIds t = ids();
    const int32_t hello = piece(" hello"), world = piece(" world");
    // 62 steps of 0.02 s are 1.24. The leading space of a piece is kept here, unlike in the
    // segments' text.
    EXPECT_EQ(wh::whisper_decode_raw(tok, {t.ts_begin, hello, world, t.ts_begin + 62}, t.ts_begin),
              "<|0.00|> hello world<|1.24|>");
    // End-of-text does not stop the decoding: it is written out as its marker, and the text after
    // it follows.
    EXPECT_EQ(wh::whisper_decode_raw(tok, {hello, t.ts(30.0), t.eot, world}, t.ts_begin),
              " hello<|30.00|><|endoftext|> world");
    EXPECT_EQ(wh::whisper_decode_raw(tok, {}, t.ts_begin), "");
}

// The schedule starts at the first value and adds the increment while the result stays at or below
// 1: 0.5 and 0.8, but not 1.1. Adding 1e-9 to 0.5 gives the same float again, so the schedule has
// to end there instead of repeating forever.
TEST(WhisperTokenRules, TemperatureScheduleAndFirstTimestampLimit) {
    struct Case {
        const char * name;
        float start, increment;
        std::vector<float> temps;
    } cases[] = {
        {"defaults", 0.0f, 0.2f, {0.0f, 0.2f, 0.4f, 0.6f, 0.8f, 1.0f}},
        {"no increment: one attempt", 0.3f, 0.0f, {0.3f}},
        {"negative increment: one attempt", 0.3f, -0.1f, {0.3f}},
        {"values stop at 1", 0.5f, 0.3f, {0.5f, 0.8f}},
        {"an increment too small to move the value", 0.5f, 1e-9f, {0.5f}},
        {"a start above 1 keeps only itself", 1.5f, 0.2f, {1.5f}},
    };
    for (const Case & c : cases) {
        transcribe_whisper_run_ext e = ext_defaults();
        e.temperature = c.start;
        e.temperature_increment = c.increment;
        const auto got = wh::temperature_schedule(e);
        // Stops the test on a length mismatch, since the loop below indexes both vectors.
        ASSERT_EQ(got.size(), c.temps.size()) << c.name;
        for (size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], c.temps[i]) << c.name << " " << i;
    }
    // Seconds to steps of 0.02 s: 1.0 gives 50. Negative, infinite and NaN limits give -1, the
    // value that the timestamp rules take as no limit, and a huge one is held at 2^24 instead of
    // overflowing the 32-bit index.
    struct Limit {
        float seconds;
        int32_t index;
    } limits[] = {{1.0f, 50}, {0.5f, 25}, {0.0f, 0}, {0.03f, 1}, {-0.5f, -1}, {kInf, -1}, {kNaN, -1}, {1e30f, 16777216}};
    for (const Limit & l : limits) {
        transcribe_whisper_run_ext e = ext_defaults();
        e.max_initial_timestamp = l.seconds;
        EXPECT_EQ(wh::max_initial_index(e), l.index) << l.seconds;
    }
}

TEST(WhisperTokenRules, ExtensionRecordsAndTheirInitialisers) {
    transcribe_whisper_run_ext e;
    // Garbage in every byte first, so a field that the initialiser misses cannot pass by happening
    // to be zero.
    std::memset(&e, 0xAB, sizeof e);
    ASSERT_EQ(transcribe_whisper_run_ext_init(&e), &e);
    // Pins the size of the record, so a change of its layout shows up here.
    EXPECT_EQ(e.struct_size, 80u);
    EXPECT_EQ(e.kind, TRANSCRIBE_EXT_KIND_WHRN);
    EXPECT_EQ(e.reserved0, 0u);
    EXPECT_EQ(e.initial_prompt, nullptr);
    EXPECT_EQ(e.prompt_tokens, nullptr);
    EXPECT_EQ(e.n_prompt_tokens, 0u);
    EXPECT_EQ(e.prompt_condition, TRANSCRIBE_WHISPER_PROMPT_FIRST_SEGMENT);
    EXPECT_FALSE(e.condition_on_prev_tokens);
    EXPECT_EQ(e.max_prompt_tokens, 223);
    EXPECT_EQ(e.temperature, 0.0f);
    EXPECT_EQ(e.temperature_increment, 0.2f);
    EXPECT_EQ(e.compression_ratio_threshold, 2.4f);
    EXPECT_EQ(e.logprob_threshold, -1.0f);
    EXPECT_EQ(e.no_speech_threshold, 0.6f);
    EXPECT_EQ(e.seed, 0u);
    EXPECT_EQ(e.max_initial_timestamp, 1.0f);
    const unsigned char * bytes = reinterpret_cast<const unsigned char *>(&e);
    // The kind's four characters lie in memory in reading order from byte 8, 'W' first and 'N'
    // last.
    EXPECT_EQ(bytes[8], 'W');
    EXPECT_EQ(bytes[11], 'N');
    // Zeros here show that these bytes were written too, not left at 0xAB.
    for (size_t i = 45; i < 48; ++i) EXPECT_EQ(bytes[i], 0) << i;
    EXPECT_EQ(transcribe_whisper_run_ext_init(nullptr), nullptr);

    transcribe_whisper_chunk_trace t;
    std::memset(&t, 0xFF, sizeof t);
    ASSERT_EQ(transcribe_whisper_chunk_trace_init(&t), &t);
    EXPECT_EQ(t.struct_size, 48u);
    const unsigned char * tb = reinterpret_cast<const unsigned char *>(&t);
    // Everything behind the leading size must be cleared; the 0xFF fill makes an untouched byte
    // visible.
    for (size_t i = 8; i < 48; ++i) EXPECT_EQ(tb[i], 0) << i;
    EXPECT_EQ(transcribe_whisper_chunk_trace_init(nullptr), nullptr);
}

}  // namespace
