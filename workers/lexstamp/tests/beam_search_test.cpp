// Beam search against a scripted decoder: the state is the token history,
// snapshots copy it, and the step answers from a table of probabilities.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>

#include "core/beam_decode.h"
#include "env_guard.h"

namespace {

using core_beam_decode::Config;
using core_beam_decode::Result;
using History = std::vector<int32_t>;

constexpr int V = 6;
constexpr int32_t EOS = 5;
constexpr int kPrompt = 3;

// Logits of a distribution given as {token: probability}; unlisted tokens
// share a tiny remainder.
std::vector<float> logits_of(const std::map<int32_t, double> & probs) {
    std::vector<float> row(V, std::log(1e-6f));
    for (const auto & [t, p] : probs) row[t] = static_cast<float>(std::log(p));
    return row;
}

class ScriptedDecoder {
public:
    using Script = std::function<std::map<int32_t, double>(const History &)>;
    explicit ScriptedDecoder(Script s) : script_(std::move(s)) {}

    core_beam_decode::Callbacks callbacks() {
        core_beam_decode::Callbacks cb;
        cb.save_state = [this] {
            const auto h = next_++;
            saved_[h] = state_;
            return h;
        };
        cb.restore_state = [this](core_beam_decode::Snapshot h) { state_ = saved_.at(h); };
        cb.release_state = [this](core_beam_decode::Snapshot h) { saved_.erase(h); };
        cb.step = [this](void *, const History & tokens, int n_past, std::vector<float> & logits) {
            EXPECT_EQ(n_past, kPrompt + static_cast<int>(state_.size())) << "the step's position follows the history";
            state_.push_back(tokens.at(0));
            ++steps_;
            if (fail_after && state_ == *fail_after) return false;
            logits = logits_of(script_(state_));
            return true;
        };
        return cb;
    }
    Result run(Config c) {
        c.n_vocab = V;
        c.eos_id = EOS;
        c.n_past = kPrompt;
        const auto first = logits_of(script_({}));
        Result r = core_beam_decode::run_with_probs_branched(nullptr, first.data(), callbacks(), c);
        EXPECT_TRUE(saved_.empty()) << "every snapshot is released";
        return r;
    }
    std::optional<History> fail_after;
    int steps() const { return steps_; }

private:
    Script script_;
    History state_;
    std::map<core_beam_decode::Snapshot, History> saved_;
    core_beam_decode::Snapshot next_ = 1;
    int steps_ = 0;
};

Config config(int beam, int max_new) {
    Config c;
    c.beam_size = beam;
    c.max_new_tokens = max_new;
    return c;
}

TEST(BeamSearch, EmptyForNoBudgetOrNoLogits) {
    ScriptedDecoder d([](const History &) { return std::map<int32_t, double>{{0, 1.0}}; });
    EXPECT_TRUE(d.run(config(2, 0)).tokens.empty());
    EXPECT_TRUE(d.run(config(2, -1)).tokens.empty());
    auto c = config(2, 3);
    c.n_vocab = V;
    EXPECT_TRUE(core_beam_decode::run_with_probs_branched(nullptr, nullptr, d.callbacks(), c).tokens.empty());
}

TEST(BeamSearch, OneTokenBudgetFinishesEveryCandidate) {
    ScriptedDecoder d([](const History &) { return std::map<int32_t, double>{{2, 0.6}, {1, 0.3}, {EOS, 0.1}}; });
    const Result r = d.run(config(3, 1));
    EXPECT_EQ(r.tokens, (History{2}));
    ASSERT_EQ(r.probs.size(), 1u);
    EXPECT_NEAR(r.probs[0], 0.6, 1e-5);
    EXPECT_EQ(d.steps(), 0);
}

// With one beam the end token in pool position 1 cannot enter the finished
// set, so the search goes on with token 0 although [end] would score higher
// than anything after it.
TEST(BeamSearch, FinishedCandidateBeyondTheBeamWidthIsNotKept) {
    ScriptedDecoder d([](const History & h) -> std::map<int32_t, double> {
        if (h.empty()) return {{0, 0.5}, {EOS, 0.45}};
        return {{0, 0.2}, {1, 0.2}, {2, 0.2}, {3, 0.2}, {EOS, 0.2}};
    });
    const Result r = d.run(config(1, 2));
    EXPECT_EQ(r.tokens, (History{0, 0}));
}

// Two finished hypotheses fill the set after one step with early stopping 1;
// without it the search finds the longer, better-normalised [b, x, end].
TEST(BeamSearch, EarlyStopping) {
    auto script = [](const History & h) -> std::map<int32_t, double> {
        if (h.empty()) return {{EOS, 0.4}, {0, 0.35}, {1, 0.25}};
        if (h == History{0}) return {{EOS, 0.9}, {2, 0.1}};
        if (h == History{1}) return {{3, 0.99}, {EOS, 0.01}};
        return {{EOS, 0.99}, {4, 0.01}};
    };
    auto stop_early = config(2, 5);
    stop_early.early_stopping = 1;
    ScriptedDecoder a(script), b(script);
    EXPECT_EQ(a.run(stop_early).tokens, (History{0, EOS}));
    EXPECT_EQ(b.run(config(2, 5)).tokens, (History{1, 3, EOS}));
}

// End tokens are forbidden for three steps; the probability reported for
// each token is the model's, before the suppression.
TEST(BeamSearch, MinimumNewTokens) {
    ScriptedDecoder d([](const History &) { return std::map<int32_t, double>{{EOS, 0.6}, {0, 0.4}}; });
    auto c = config(1, 6);
    c.min_new_tokens = 3;
    const Result r = d.run(c);
    EXPECT_EQ(r.tokens, (History{0, 0, 0, EOS}));
    ASSERT_EQ(r.probs.size(), 4u);
    EXPECT_NEAR(r.probs[0], 0.4, 1e-5);
    EXPECT_NEAR(r.probs[3], 0.6, 1e-5);
}

TEST(BeamSearch, SeveralEndTokens) {
    ScriptedDecoder d([](const History & h) -> std::map<int32_t, double> {
        if (h.empty()) return {{0, 0.7}, {1, 0.3}};
        return {{4, 0.9}, {0, 0.1}};  // 4 ends too
    });
    auto c = config(2, 4);
    c.eos_ids = {EOS, 4};
    EXPECT_EQ(d.run(c).tokens, (History{0, 4}));
}

TEST(LegacyBeamSearch, StopsWhenTheBestHypothesisEnds) {
    lexstamp_test::EnvGuard legacy("BRENVOX_BEAM_SEMANTICS", "legacy");
    ScriptedDecoder d([](const History & h) -> std::map<int32_t, double> {
        if (h.empty()) return {{0, 0.6}, {1, 0.4}};
        if (h == History{0}) return {{EOS, 0.9}, {2, 0.1}};
        return {{3, 0.99}, {EOS, 0.01}};
    });
    const Result r = d.run(config(2, 6));
    EXPECT_EQ(r.tokens, (History{0, EOS}));
    EXPECT_EQ(d.steps(), 2);  // one round: both hypotheses stepped once, then [0, end] leads and has ended
}

TEST(LegacyBeamSearch, AFailedStepDropsThatHypothesis) {
    ScriptedDecoder d([](const History & h) -> std::map<int32_t, double> {
        if (h.empty()) return {{0, 0.6}, {1, 0.4}};
        if (h.size() < 3) return {{2, 0.7}, {3, 0.3}};
        return {{EOS, 1.0}};
    });
    d.fail_after = History{0};
    auto c = config(2, 6);
    c.semantics = 0;
    EXPECT_EQ(d.run(c).tokens, (History{1, 2, 2, EOS}));
}

TEST(TopK, LargestLogitsWithLowIndicesOnTies) {
    std::vector<int32_t> ids;
    std::vector<double> lp;
    const float logits[] = {1.0f, 3.0f, 3.0f, 0.5f, 3.0f};
    core_beam_decode::detail::top_k_log_softmax(logits, 5, 2, ids, lp);
    EXPECT_EQ(ids, (std::vector<int32_t>{1, 2}));
    double z = 0;
    for (float x : logits) z += std::exp(static_cast<double>(x));
    EXPECT_NEAR(lp[0], 3.0 - std::log(z), 1e-9);
    core_beam_decode::detail::top_k_log_softmax(logits, 5, 9, ids, lp);
    ASSERT_EQ(ids.size(), 5u);
    EXPECT_EQ(ids.back(), 3);
}

}  // namespace
