// Runs against the scalar reference, block by block (through the dumps), and
// the run's rules: logits in label order, too-short input, abort, labels
// with aliases, Q8_0 weights widened at load.
#include "ecapa_fixture.h"

namespace ecapa_test {
namespace {

// Largest |a - b| / (1 + |b|).
double max_rel(const std::vector<float> & a, const std::vector<double> & b) {
    EXPECT_EQ(a.size(), b.size());
    double worst = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]) / (1.0 + std::fabs(b[i])));
    return worst;
}

struct RunOut {
    ModelPtr model;
    std::vector<float> logits;
    std::vector<float> feats;
    int T = 0;
};

RunOut run_model(const TempDir & dir, const mw::Plan & plan, size_t n_samples, uint64_t seed = 3, int threads = 1) {
    RunOut r;
    r.model = load(write_gguf(dir, plan));
    EXPECT_NE(r.model, nullptr);
    if (!r.model) return r;
    Lid lid(r.model.get(), threads);
    EXPECT_EQ(lid.run(random_audio(n_samples, seed), r.logits), TRANSCRIBE_STATUS_OK);
    r.feats = read_dump("fe.mel");
    r.T = static_cast<int>(r.feats.size()) / static_cast<int>(plan.mels);
    return r;
}

// Each block against the reference. Tolerances: F32 products over at most a
// few hundred terms stay within 1e-5 relative; the pooled statistics and the
// layers after them within 1e-4.
void check_blocks(const mw::Plan & plan, size_t n_samples, double tol_weights = 1.0) {
    ASSERT_TRUE(k_dumps_on);
    TempDir dir;
    RunOut r = run_model(dir, plan, n_samples);
    ASSERT_NE(r.model, nullptr);
    ASSERT_GT(r.T, 0);
    const Reference ref(model_of(r.model.get()), r.feats, r.T);
    const double t = 1e-5 * tol_weights, t2 = 1e-4 * tol_weights;
    EXPECT_LT(max_rel(read_dump("enc.blk.0.out"), ref.blk0), t) << "block 0";
    EXPECT_LT(max_rel(read_dump("enc.blk.1.tdnn1.out"), ref.tdnn1), t) << "block 1 first 1x1";
    EXPECT_LT(max_rel(read_dump("enc.blk.1.res2.out"), ref.res2), t) << "block 1 Res2Net";
    EXPECT_LT(max_rel(read_dump("enc.blk.1.se.out"), ref.se), t) << "block 1 squeeze-excitation";
    for (int b = 0; b < 3; ++b) {
        EXPECT_LT(max_rel(read_dump("enc.blk." + std::to_string(b + 1) + ".out"), ref.blk[b]), t) << "block " << b + 1;
    }
    EXPECT_LT(max_rel(read_dump("enc.mfa.out"), ref.mfa), t) << "MFA";
    EXPECT_LT(max_rel(read_dump("enc.asp.out"), ref.pooled), t2) << "pooling";
    EXPECT_LT(max_rel(read_dump("enc.emb"), ref.emb), t2) << "embedding";
    EXPECT_LT(max_rel(read_dump("cls.hidden"), ref.hidden), t2) << "classifier hidden";
    EXPECT_LT(max_rel(r.logits, ref.logits), t2) << "logits";
    EXPECT_EQ(read_dump("cls.logits_raw"), r.logits);
}

TEST(EcapaBlocks, TinyNetworkMatchesTheReference) { check_blocks(mw::Plan{}, 16000 / 4); }

TEST(EcapaBlocks, OtherKernelsAndDilationsMatchTheReference) {
    // Block 0 with a dilation, no padding in block 2, wider groups.
    mw::Plan p;
    p.kernels = {3, 5, 1, 3, 1};
    p.dilations = {2, 1, 1, 2, 1};
    p.channels = {64, 64, 64, 64, 192};
    p.mels = 11; // k0 M = 33: the im2col is padded to 64 columns
    check_blocks(p, 3000);
}

TEST(EcapaBlocks, HalfWeightsMatchTheReferenceOfTheirValues) {
    mw::Plan p;
    for (const char * n : {"blk.2.res2.3.conv.weight", "blk.1.tdnn1.weight", "mfa.w2.weight", "asp.attn.weight",
                           "fc.weight"}) {
        p.types[n] = GGML_TYPE_F16;
    }
    // Products with F16 weights take their activations (of order 1) in F16:
    // 2^-11 relative rounding over up to a hundred terms.
    check_blocks(p, 4000, 100.0);
}

TEST(EcapaBlocks, HalfBlockZeroMatchesTheReferenceOfItsValues) {
    mw::Plan p;
    p.types["blk.0.conv.weight"] = GGML_TYPE_F16;
    // Block 0 takes the features in dB (tens of dB) in F16: 2^-11 relative
    // rounding of values up to about 60 over k0 x M = 40 terms.
    check_blocks(p, 4000, 2000.0);
}

TEST(EcapaBlocks, Q8WeightsAreWidenedAtLoad) {
    mw::Plan p;
    for (const char * n : {"blk.1.tdnn1.weight", "blk.3.tdnn2.weight", "mfa.w3.weight", "blk.2.se.c1.weight"}) {
        p.types[n] = GGML_TYPE_Q8_0;
    }
    LogCapture log;
    TempDir dir;
    ModelPtr m = load(write_gguf(dir, p));
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_INFO, "ecapa_tdnn: 4 Q8_0 weights widened to F16 at load")) << log.all();
    EXPECT_EQ(model_of(m.get()).w.blocks[0].tdnn1.weight->type, GGML_TYPE_F16);
    m.reset();
    check_blocks(p, 4000, 100.0);
}

TEST(EcapaBlocks, ThreadsGiveTheSameLogits) {
    TempDir dir;
    const RunOut one = run_model(dir, mw::Plan{}, 8000, 9, 1);
    const RunOut four = run_model(dir, mw::Plan{}, 8000, 9, 4);
    ASSERT_EQ(one.logits.size(), 3u);
    for (size_t i = 0; i < one.logits.size(); ++i) EXPECT_NEAR(one.logits[i], four.logits[i], 1e-5);
}

TEST(EcapaRun, LabelsAndResultOrder) {
    TempDir dir;
    mw::Plan p;
    p.codes = {"en", "de", "fr", "it"};
    p.names = {"English", "German", "French", "Italian"};
    ModelPtr m = load(write_gguf(dir, p));
    ASSERT_NE(m, nullptr);
    const transcribe::LangidLabels & labels = m->ops->langid_ops->labels(m.get());
    EXPECT_EQ(labels.codes, p.codes);
    EXPECT_EQ(labels.names, p.names);
    EXPECT_EQ(labels.index.at("eng"), 0);
    EXPECT_EQ(labels.index.at("deu"), 1);
    EXPECT_EQ(labels.index.at("it"), 3);
    EXPECT_EQ(m->roles, TRANSCRIBE_ROLE_LANGID);
    EXPECT_EQ(m->variant, "lang-id-voxlingua107-ecapa");
    Lid lid(m.get());
    std::vector<float> scores = {7.0f};
    ASSERT_EQ(lid.run(random_audio(5000, 1), scores), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(scores.size(), 4u) << "one logit per code, nothing kept from before";

    // Without aliases the table holds codes only.
    p.aliases.clear();
    ModelPtr plain = load(write_gguf(dir, p, "plain.gguf"));
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->ops->langid_ops->labels(plain.get()).index.size(), 4u);
}

TEST(EcapaRun, TooShortInputAndAbort) {
    TempDir dir;
    ModelPtr m = load(write_gguf(dir, mw::Plan{}));
    ASSERT_NE(m, nullptr);
    const et::Model & model = model_of(m.get());
    // The smallest input giving 4 frames: stage 3 pads 4 frames.
    size_t n = 1;
    while (model.mel->frame_count(n) < 4) ++n;
    ASSERT_EQ(model.mel->frame_count(n), 4);
    Lid lid(m.get());
    std::vector<float> scores = {1.0f};
    {
        LogCapture log;
        EXPECT_EQ(lid.run(random_audio(n, 2), scores), TRANSCRIBE_STATUS_INPUT_TOO_SHORT);
        EXPECT_EQ(log.errors(), std::vector<std::string>{"ecapa_tdnn run: T=4 is too short for reflect padding 4"});
        EXPECT_EQ(scores, std::vector<float>{1.0f}) << "the result is filled only on success";
    }
    size_t n5 = n;
    while (model.mel->frame_count(n5) < 5) ++n5;
    EXPECT_EQ(lid.run(random_audio(n5, 2), scores), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(scores.size(), 3u);

    // An abort at once: nothing is computed.
    lid.session->abort_callback = [](void *) { return true; };
    lid.session->mel_us = 0;
    EXPECT_EQ(lid.run(random_audio(8000, 2), scores), TRANSCRIBE_STATUS_ABORTED);
    EXPECT_TRUE(lid.session->aborted);
    EXPECT_EQ(lid.session->mel_us, 0);
}

}  // namespace
}  // namespace ecapa_test
