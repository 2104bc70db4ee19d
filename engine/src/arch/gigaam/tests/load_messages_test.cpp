// Every refusal of a gigaam file's keys and tensors (status 4 and exactly one
// error line with its message), the files of either head that load, and what
// a loaded model reports.
#include <functional>

#include "gigaam_fixture.h"
#include "refusals.h"

namespace gigaam_test {
namespace {

using modelwriter::GgufBuilder;

using Case = engine_test::PlanRefusal<mw::Plan>;

// Leaves the plan at its defaults, which describe an RNN-T model, for rows that alter only keys.
void none(mw::Plan &) {}
// The counterpart for rows that alter only tensors: the keys stay as the plan produced them.
void no_keys(GgufBuilder &) {}
void ctc(mw::Plan & p) { p.head = "ctc"; }

// A std::string, so that G + "head_kind" concatenates. At namespace scope the lambdas in the table
// can use it without a capture.
const std::string G = "stt.gigaam.";

// Each row holds a name, an edit of the plan, an edit of the built keys and the exact message
// expected. A row breaks one thing only, because a second fault could change which message comes
// out.
std::vector<Case> cases() {
    // The numbers in the messages come from the default plan: width 16, 8 mel bands, 10 classes,
    // FFT length 320. With 7 heads, for example, 16 % 7 leaves 2. Changing a default in the plan
    // means changing these texts too.
    return {
        // Head kind: exact text only.
        {"head kind in capitals", none, [](GgufBuilder & b) { b.str(G + "head_kind", "RNNT"); },
         "gigaam: unsupported stt.gigaam.head_kind=RNNT"},
        {"head kind with a trailing blank", none, [](GgufBuilder & b) { b.str(G + "head_kind", "ctc "); },
         "gigaam: unsupported stt.gigaam.head_kind=ctc "},
        {"head kind missing", none, [](GgufBuilder & b) { b.remove(G + "head_kind"); },
         "gigaam: required KV \"stt.gigaam.head_kind\" missing or wrong type"},
        // Encoder keys and their invariants.
        {"encoder key missing", none, [](GgufBuilder & b) { b.remove(G + "encoder.d_ff"); },
         "gigaam: required KV \"stt.gigaam.encoder.d_ff\" missing or wrong type"},
        {"encoder key of another type", none, [](GgufBuilder & b) { b.i32(G + "encoder.n_layers", 2); },
         "gigaam: required KV \"stt.gigaam.encoder.n_layers\" missing or wrong type"},
        {"no heads", none, [](GgufBuilder & b) { b.u32(G + "encoder.n_heads", 0); },
         "gigaam: invariant d_model % n_heads != 0 (d_model=16, n_heads=0)"},
        {"heads not dividing the width", none, [](GgufBuilder & b) { b.u32(G + "encoder.n_heads", 7); },
         "gigaam: invariant d_model % n_heads != 0 (d_model=16, n_heads=7)"},
        {"relative attention", none, [](GgufBuilder & b) { b.str(G + "encoder.self_attention_model", "rel_pos"); },
         "gigaam: unsupported self_attention_model=rel_pos (expected rotary)"},
        {"batch norm in the convolution", none, [](GgufBuilder & b) { b.str(G + "encoder.conv_norm_type", "batch_norm"); },
         "gigaam: unsupported conv_norm_type=batch_norm (expected layer_norm)"},
        // Heads.
        {"ctc head width", ctc, [](GgufBuilder & b) { b.u32(G + "head.feat_in", 8); },
         "gigaam: ctc head.feat_in (8) != encoder.d_model (16)"},
        {"ctc class count missing", ctc, [](GgufBuilder & b) { b.remove(G + "head.num_classes"); },
         "gigaam: required KV \"stt.gigaam.head.num_classes\" missing or wrong type"},
        {"predictor vocabulary", none, [](GgufBuilder & b) { b.u32(G + "predictor.vocab", 9); },
         "gigaam: pred_vocab (9) != joint_n_classes (10)"},
        {"joint activation missing", none, [](GgufBuilder & b) { b.remove(G + "joint.activation"); },
         "gigaam: required KV \"stt.gigaam.joint.activation\" missing or wrong type"},
        // Front end: every key is required except the centring flag.
        {"unused clamp key missing", none, [](GgufBuilder & b) { b.remove("stt.frontend.log_clamp_max"); },
         "gigaam: required KV \"stt.frontend.log_clamp_max\" missing or wrong type"},
        {"dither of another type", none, [](GgufBuilder & b) { b.u32("stt.frontend.dither", 0); },
         "gigaam: required KV \"stt.frontend.dither\" missing or wrong type"},
        {"centring flag of another type", none, [](GgufBuilder & b) { b.u32("stt.frontend.center", 0); },
         "gigaam: optional KV \"stt.frontend.center\" has wrong type"},
        // Geometry the encoder and the front end cannot run.
        {"mel bands differ from the input channels", none, [](GgufBuilder & b) { b.u32(G + "encoder.feat_in", 6); },
         "gigaam: encoder.feat_in (6) != frontend.num_mels (8)"},
        {"even convolution kernel", none, [](GgufBuilder & b) { b.u32(G + "encoder.conv_kernel", 4); },
         "gigaam: conv_kernel (4) and subs_kernel_size (5) must be odd"},
        {"window longer than the FFT", none, [](GgufBuilder & b) { b.u32("stt.frontend.win_length", 400); },
         "gigaam: frontend needs 1 <= win_length <= n_fft (win_length=400, n_fft=320)"},
        {"predictor without layers", none, [](GgufBuilder & b) { b.u32(G + "predictor.n_layers", 0); },
         "gigaam: predictor.n_layers must be at least 1 (got 0)"},
        // Tensors.
        {"missing block tensor", [](mw::Plan & p) { p.skip.insert("enc.blocks.1.conv.ln.bias"); }, no_keys,
         "gigaam: missing tensor \"enc.blocks.1.conv.ln.bias\""},
        {"quantised pointwise weight",
         [](mw::Plan & p) {
             p.types["enc.blocks.0.conv.pointwise1.weight"] = GGML_TYPE_Q8_0;
             // Q8_0 packs each row in blocks of 32 values, so ne[0] has to be a multiple of 32.
             // This shape is wrong for a width of 16 as well, yet the row expects the type
             // message, so the loader has to test the type before the shape.
             p.shapes["enc.blocks.0.conv.pointwise1.weight"] = {32, 16, 32};
         },
         no_keys,
         "gigaam: tensor \"enc.blocks.0.conv.pointwise1.weight\" type mismatch: expected one of {f32,f16}, got q8_0"},
        {"quantised ctc head",
         [](mw::Plan & p) {
             // The default plan has the RNN-T head, so the head is switched first to bring
             // head.ctc.weight into the file.
             p.head = "ctc";
             p.types["head.ctc.weight"] = GGML_TYPE_Q8_0;
             p.shapes["head.ctc.weight"] = {32, 16, 10};
         },
         no_keys, "gigaam: tensor \"head.ctc.weight\" type mismatch: expected one of {f32,f16}, got q8_0"},
        {"window of another length", [](mw::Plan & p) { p.shapes["frontend.window"] = {300}; }, no_keys,
         "gigaam: tensor \"frontend.window\" shape mismatch: expected ne[0]=320, got 300"},
        {"missing second lstm layer", [](mw::Plan & p) { p.pred_layers = 2; p.skip.insert("pred.lstm.1.Wh"); },
         no_keys, "gigaam: missing tensor \"pred.lstm.1.Wh\""},
        {"joint output of another width", [](mw::Plan & p) { p.shapes["joint.out.weight"] = {14, 11}; }, no_keys,
         "gigaam: tensor \"joint.out.weight\" shape mismatch: expected ne[1]=10, got 11"},
    };
}

// Keeps the status beside the model so that a test can check it before touching the model. The
// status has no initial value; load() fills it in.
struct Loaded {
    transcribe_status status;
    ModelPtr model;
};

// Each call writes the same file name, so a second call with the same directory replaces the
// earlier file.
Loaded write_and_load(const TempDir & dir, const mw::Plan & plan, const std::function<void(GgufBuilder &)> & keys) {
    GgufBuilder b(3);
    mw::build(b, plan);
    // Runs after the build, so an edit can replace or remove a key that the plan has just written.
    keys(b);
    const std::string path = dir.file("m.gguf");
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
    // function returns a Loaded.
    EXPECT_TRUE(b.write(path));
    Loaded l;
    l.model = load(path, &l.status);
    return l;
}

// Has no state of its own; GetParam() gives the row, and each row runs as a separate test.
class GigaamLoadMessage : public ::testing::TestWithParam<Case> {};

TEST_P(GigaamLoadMessage, RefusedWithItsMessage) {
    engine_test::expect_refused_row(GetParam(), mw::build, engine_test::ErrorLines::only);
}

// gtest wants parameter names that are unique and made of letters, digits and underscores, while
// the row names contain blanks. A new row needs a name that still differs from the others once
// converted.
INSTANTIATE_TEST_SUITE_P(Gigaam, GigaamLoadMessage, ::testing::ValuesIn(cases()), engine_test::CaseName{});

// Files that load: each head without the other head's keys and tensors,
// defaults of absent optional keys, quantised matrices, what the model reports.
TEST(GigaamLoad, FilesThatLoad) {
    TempDir dir;
    {
        // Opened before the load, so that a failed status check can print what was logged during
        // it.
        LogCapture log;
        mw::Plan plan;
        // Leaves out the one optional front-end key; the model must then report centring as off.
        plan.write_center = false;
        plan.matrix_type = GGML_TYPE_Q8_0;  // rows of the quantised weights: multiples of 32
        plan.d_model = plan.d_ff = plan.pred_hidden = plan.joint_hidden = 32;
        // 32 / 4 gives 8 values per head. The width must divide evenly, and rotary attention pairs
        // the two halves of a head, so the head width must be even too.
        plan.heads = 4;
        Loaded l = write_and_load(dir, plan, no_keys);
        // ASSERT, because the lines below dereference the model.
        ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK) << log.all();
        const gg::GigaamModel & m = model_of(l.model.get());
        EXPECT_EQ(m.hp.head_kind, gg::HEAD_RNNT);
        EXPECT_FALSE(m.hp.center);
        EXPECT_EQ(m.variant, "gigaam-v3-e2e-rnnt");
        // The head that is not in use leaves both its tensor pointer and its host copy empty.
        EXPECT_TRUE(m.w.ctc_w == nullptr && m.host.ctc_w.empty());
        EXPECT_EQ(m.host.joint_out_w.size(), size_t(10 * 32));
        EXPECT_EQ(m.host.lstm_wx.size(), 1u);
        // The encoder weight keeps its quantised type after loading instead of being expanded to
        // floats.
        EXPECT_EQ(m.w.blocks[0].q_w->type, GGML_TYPE_Q8_0);
        // 320 / 2 + 1 = 161 bins for a real FFT of length 320.
        EXPECT_EQ(m.mel.bins, 161);
        EXPECT_EQ(m.mel.window.size(), 320u);
        // A periodic Hann window of 320 peaks at exactly 1 at index 160, whereas the symmetric
        // form gives about 0.99998 there, which is outside the tolerance.
        EXPECT_NEAR(m.mel.window[160], 1.0f, 1e-6);  // the file's Hann window, not a computed one
        const transcribe_capabilities * caps = transcribe_model_capabilities(l.model.get());
        ASSERT_NE(caps, nullptr);
        EXPECT_EQ(caps->sample_rate, 16000);
        EXPECT_EQ(caps->max_timestamps, TRANSCRIBE_TIMESTAMPS_TOKEN);
        EXPECT_EQ(caps->max_audio_ms, 0);
        EXPECT_FALSE(caps->translate);
        // Comparing with the whole mask requires both bits; a test for non-zero would pass with
        // either one.
        EXPECT_EQ(caps->features & 0x0C, 0x0Cu);
    }
    {
        LogCapture log;
        mw::Plan plan;
        plan.head = "ctc";
        plan.variant = "gigaam-v3-ctc";
        plan.d_model = 32;
        // 32 / 16 leaves 2 values per head, the smallest width that rotary attention can pair.
        plan.heads = 16;
        Loaded l = write_and_load(dir, plan, no_keys);
        ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK) << log.all();
        const gg::GigaamModel & m = model_of(l.model.get());
        EXPECT_EQ(m.hp.head_kind, gg::HEAD_CTC);
        EXPECT_EQ(m.variant, "gigaam-v3-ctc");
        EXPECT_TRUE(m.w.predictor.embed == nullptr && m.host.embed.empty());
        EXPECT_EQ(m.host.ctc_w.size(), size_t(32 * 10));
    }
}

TEST(GigaamLoad, SessionsOnlyForGigaamModels) {
    TempDir dir;
    Loaded l = write_and_load(dir, mw::Plan{}, no_keys);
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
    transcribe_session * s = nullptr;
    // A null model must come back as a status, not a crash.
    EXPECT_EQ(gg::init_context(nullptr, nullptr, &s), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    gg::GigaamModel & m = model_of(l.model.get());
    const transcribe::ArchOps * ops = m.ops;
    // The copy has the same contents at another address, so the refusal below shows that a model
    // is recognised by the address of its table, not by what the table holds.
    transcribe::ArchOps other = *ops;
    m.ops = &other;
    EXPECT_EQ(gg::init_context(l.model.get(), nullptr, &s), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    // Neither refused call may have written to the output pointer.
    EXPECT_EQ(s, nullptr);
    // Must be put back before the test ends: the copy is destroyed before the model, which would
    // otherwise be left with a dangling pointer.
    m.ops = ops;
    ASSERT_EQ(gg::init_context(l.model.get(), nullptr, &s), TRANSCRIBE_STATUS_OK);
    // Freed by hand while the model is still alive; the model goes when l leaves scope.
    transcribe_session_free(s);
}

}  // namespace
}  // namespace gigaam_test
