// Every refusal of a granite5_ctc file's keys and tensors, with its status and
// exact message; the files that must load; the batch-norm folding; sessions
// of the family only.
#include <functional>

#include "arch/sensevoice/sensevoice.h"
#include "granite5_ctc_fixture.h"
#include "refusals.h"
#include "profiles/sensevoice_profile.h"

namespace granite_test {
namespace {

using modelwriter::GgufBuilder;

using Case = engine_test::PlanRefusal<mw::Plan>;

// Leaves the plan at its defaults, for a row whose only change is made in the keys, and for the
// row of files that must load unchanged.
void same(mw::Plan &) {}
// The counterpart for rows that change only the plan: the keys stay as the writer put them.
void no_keys(GgufBuilder &) {}

// Key prefixes. The lambdas below capture nothing and still name E and F, which works because both
// live at namespace scope; as locals of cases() they would have to be captured.
const std::string E = "stt.granite5_ctc.encoder.", F = "stt.frontend.";

// One row per refusal: a name, an edit of the plan the file is built from, an edit of the keys,
// and the expected message. The key edits remove a key or write one with another type; bad values,
// tensor shapes, tensor types and skipped tensors go through the plan. The messages carry numbers
// of the default plan, such as 3 blocks, 8 mel bands and a max_pos_emb of 8, so changing those
// defaults means changing the texts here.
std::vector<Case> cases() {
    // The position rows belong together. A max_pos_emb of 8 gives a table of 2 * 8 + 1 = 17 rows,
    // for the distances -8 to 8. Blocks of 10 frames reach distance 9, whose row would be 8 + 9 =
    // 17, one past the last row 16, hence the demand for at least 9. The input width follows a
    // product too: 8 bands x 2 with deltas x 2 stacked frames = 32.
    return {
        // Keys missing or of another type.
        {"required encoder key missing", same, [](GgufBuilder & b) { b.remove(E + "hidden"); },
         "granite5_ctc: required KV \"stt.granite5_ctc.encoder.hidden\" missing or wrong type"},
        {"encoder key of another type", same, [](GgufBuilder & b) { b.i32(E + "context_size", 8); },
         "granite5_ctc: required KV \"stt.granite5_ctc.encoder.context_size\" missing or wrong type"},
        {"blank id missing", same, [](GgufBuilder & b) { b.remove("stt.granite5_ctc.blank_id"); },
         "granite5_ctc: required KV \"stt.granite5_ctc.blank_id\" missing or wrong type"},
        {"subsampling layers of another type", same, [](GgufBuilder & b) { b.f32s(E + "subsample_layers", {1.0f}); },
         "granite5_ctc: stt.granite5_ctc.encoder.subsample_layers has wrong type"},
        {"subsampling layer past the last block", [](mw::Plan & p) { p.subsample_layers = {1, 3}; }, no_keys,
         "granite5_ctc: subsample_layers entry 3 out of range [0, 3)"},
        {"negative subsampling layer", [](mw::Plan & p) { p.subsample_layers = {-1}; }, no_keys,
         "granite5_ctc: subsample_layers entry -1 out of range [0, 3)"},
        {"front-end type missing", same, [](GgufBuilder & b) { b.remove(F + "type"); },
         "granite5_ctc: required KV \"stt.frontend.type\" missing or wrong type"},
        {"pad mode of another type", same, [](GgufBuilder & b) { b.u32(F + "pad_mode", 1); },
         "granite5_ctc: optional KV \"stt.frontend.pad_mode\" has wrong type"},
        {"deltas of another type", same, [](GgufBuilder & b) { b.u32(F + "deltas", 1); },
         "granite5_ctc: optional KV \"stt.frontend.deltas\" has wrong type"},
        {"log-mel floor missing", same, [](GgufBuilder & b) { b.remove(F + "logmel_floor_db"); },
         "granite5_ctc: required KV \"stt.frontend.logmel_floor_db\" missing or wrong type"},
        {"capability of another type", same, [](GgufBuilder & b) { b.str("stt.capability.streaming", "no"); },
         "granite5_ctc: stt.capability.* keys must be BOOL"},
        {"no vocabulary", same, [](GgufBuilder & b) { b.remove("tokenizer.ggml.model"); },
         "granite5_ctc: tokenizer could not be read (gguf load error)"},
        // Checks of the values.
        {"normalisation", [](mw::Plan & p) { p.normalize = "per_feature"; }, no_keys,
         "granite5_ctc: unsupported frontend normalize \"per_feature\" (only \"per_utterance\")"},
        {"window", [](mw::Plan & p) { p.window = "hann_symmetric"; }, no_keys,
         "granite5_ctc: unsupported frontend window \"hann_symmetric\" (only \"hann_periodic\")"},
        {"mel norm", [](mw::Plan & p) { p.mel_norm = "slaney"; }, no_keys,
         "granite5_ctc: unsupported frontend mel_norm \"slaney\" (only \"htk\")"},
        {"stack factor", [](mw::Plan & p) { p.stack = 3; }, no_keys,
         "granite5_ctc: unsupported frontend stack_factor 3 (only 2)"},
        {"delta window", [](mw::Plan & p) { p.delta_win = 5; }, no_keys,
         "granite5_ctc: unsupported frontend delta_win_length 5 (only 3; the host delta kernel is the win_length=3 "
         "special case)"},
        {"input width of a file without deltas", [](mw::Plan & p) { p.deltas = true, p.input_dim = 16; }, no_keys,
         "granite5_ctc: frontend produces 32 features (8 mel x 2 delta x 2 stack) but encoder.input_dim is 16"},
        {"even convolution kernel", [](mw::Plan & p) { p.conv_kernel = 0; }, no_keys,
         "granite5_ctc: conv_kernel_size 0 is even; SAME padding requires an odd kernel"},
        {"context size zero", [](mw::Plan & p) { p.context_size = 0; }, no_keys,
         "granite5_ctc: context_size must be positive, got 0"},
        {"more layers than one graph holds", [](mw::Plan & p) { p.n_layers = 128; }, no_keys,
         "granite5_ctc: 128 encoder layers do not fit the encoder graph (at most 127)"},
        {"self-conditioning past the last block", [](mw::Plan & p) { p.self_cond_layer = 4; }, no_keys,
         "granite5_ctc: self_cond_layer 4 out of range [0, 3]"},
        {"blocks longer than the position table", [](mw::Plan & p) { p.context_size = 10; }, no_keys,
         "granite5_ctc: context_size 10 needs max_pos_emb >= 9, got 8 (the relative positions would fall outside "
         "attn.rel_pos_emb)"},
        {"no usable front end", [](mw::Plan & p) { p.hop = 0; }, no_keys,
         "granite5_ctc: frontend config unusable: hop_length must be at least 1"},
        // Tensors.
        {"window one value too long", [](mw::Plan & p) { p.shapes["frontend.window"] = {401}; }, no_keys,
         "granite5_ctc: tensor \"frontend.window\" has 401 elements, expected 400"},
        {"filterbank missing", [](mw::Plan & p) { p.skip.insert("frontend.mel_filterbank"); }, no_keys,
         "granite5_ctc: missing tensor \"frontend.mel_filterbank\""},
        {"filterbank in F16", [](mw::Plan & p) { p.types["frontend.mel_filterbank"] = GGML_TYPE_F16; }, no_keys,
         "granite5_ctc: tensor \"frontend.mel_filterbank\" has type 1, expected F32 (0)"},
        {"position table one row short",
         [](mw::Plan & p) { p.shapes["enc.blocks.1.attn.rel_pos_emb.weight"] = {8, 16}; }, no_keys,
         "granite5_ctc: tensor \"enc.blocks.1.attn.rel_pos_emb.weight\" shape mismatch: expected ne[1]=17, got 16"},
        {"depthwise kernel in Q8_0",
         [](mw::Plan & p) {
             p.types["enc.blocks.0.conv.depthwise.weight"] = GGML_TYPE_Q8_0;
             // Q8_0 stores rows in blocks of 32 values, so the first dimension is set to a whole
             // block for the tensor to be writable in that type. The message expected below is
             // about the type, not about this changed shape.
             p.shapes["enc.blocks.0.conv.depthwise.weight"] = {32, 1, 1};
         },
         no_keys,
         "granite5_ctc: tensor \"enc.blocks.0.conv.depthwise.weight\" type mismatch: expected one of {f32,f16}, got "
         "q8_0"},
        {"running variance missing", [](mw::Plan & p) { p.skip.insert("enc.blocks.2.conv.bn.running_var"); }, no_keys,
         "granite5_ctc: missing tensor \"enc.blocks.2.conv.bn.running_var\""},
        {"bypass of the wrong width", [](mw::Plan & p) { p.shapes["enc.ctc_bypass.weight"] = {12, 15}; }, no_keys,
         "granite5_ctc: tensor \"enc.ctc_bypass.weight\" shape mismatch: expected ne[1]=16, got 15"},
    };
}

// Each row goes through the same model writer as the files that load, so a refusal comes from the
// row's own edit and not from a different base file.
TEST(GraniteLoad, EveryRefusalHasItsStatusAndMessage) {
    engine_test::expect_every_refusal(cases(), mw::build, engine_test::ErrorLines::first);
}

TEST(GraniteLoad, FilesThatLoad) {
    // The subsample and variant columns are what the loaded model must report, which can differ
    // from what the plan wrote: layers written as {2, 0} come back as {0, 2}.
    struct Row {
        const char * name;
        std::function<void(mw::Plan &)> plan;
        std::vector<int32_t> subsample;
        std::string variant;
    };
    const std::vector<Row> rows = {
        {"defaults", same, {1}, "granite-speech-5.0-470m-turboctc"},
        {"named variant", [](mw::Plan & p) { p.variant = "granite-tiny"; }, {1}, "granite-tiny"},
        {"no subsampling key", [](mw::Plan & p) { p.subsample_layers = {}; }, {}, "granite-speech-5.0-470m-turboctc"},
        {"subsampling layers sorted", [](mw::Plan & p) { p.subsample_layers = {2, 0}; }, {0, 2},
         "granite-speech-5.0-470m-turboctc"},
        {"no deltas", [](mw::Plan & p) {
             // Both fields have to change together: without deltas the front end gives 8 bands x 2
             // stacked frames = 16 values per row, and a width that disagrees with that product is
             // refused.
             p.deltas = false;
             p.input_dim = 16;
         }, {1}, "granite-speech-5.0-470m-turboctc"},
        {"self-conditioning after the last block", [](mw::Plan & p) { p.self_cond_layer = 3; }, {1},
         "granite-speech-5.0-470m-turboctc"},
        {"pad mode and mel norm absent",
         [](mw::Plan & p) {
             // These two may be left out, although a pad mode of the wrong type and a mel norm
             // other than "htk" are both refused in cases().
             p.pad_mode.clear();
             p.mel_norm.clear();
         },
         {1}, "granite-speech-5.0-470m-turboctc"},
        {"Q8_0 and F16 weights",
         [](mw::Plan & p) {
             // The default width of 16 is only half a Q8_0 block. At 32, the rows of the two Q8_0
             // matrices below, which take hidden values as input, fill exactly one block.
             p.hidden = 32;
             p.types["enc.ctc_proj.weight"] = GGML_TYPE_Q8_0;
             p.types["enc.blocks.0.ff1.linear1.weight"] = GGML_TYPE_Q8_0;
             // The depthwise kernel may be F32 or F16 only, so F16 is the one other type that can
             // be tried here.
             p.types["enc.blocks.1.conv.depthwise.weight"] = GGML_TYPE_F16;
             p.types["enc.blocks.2.attn.q.weight"] = GGML_TYPE_F16;
         },
         {1}, "granite-speech-5.0-470m-turboctc"},
    };
    for (const Row & r : rows) {
        // Declared first in the loop body and so destroyed last: the session goes before the model
        // it was made from, and both go before the folder with the file.
        TempDir dir;
        mw::Plan plan;
        r.plan(plan);
        transcribe_status st = TRANSCRIBE_STATUS_OK;
        ModelPtr m = load(write_model(dir, plan), &st);
        // Has to stay fatal and ahead of the checks below, which dereference the model. A failure
        // ends the whole test, so later rows do not run; the row name tells how far it came.
        ASSERT_EQ(st, TRANSCRIBE_STATUS_OK) << r.name;
        EXPECT_EQ(m->variant, r.variant) << r.name;
        EXPECT_EQ(model_of(m.get()).hp.subsample_layers, r.subsample) << r.name;
        EXPECT_EQ(m->roles, TRANSCRIBE_ROLE_ASR) << r.name;
        SessionPtr s = session(m.get());
        // Loading alone would not show that the weights can be computed with, so each file also
        // runs once. 8000 samples are 50 mel frames and 25 encoder frames; a subsampling layer
        // halves that to 12, and the row with two of them ends with 6.
        const std::vector<float> pcm = audio(8000);
        EXPECT_EQ(transcribe_run(s.get(), pcm.data(), 8000, nullptr), TRANSCRIBE_STATUS_OK) << r.name;
    }
}

TEST(GraniteLoad, CapabilitiesOfTheFamily) {
    TempDir dir;
    ModelPtr m = load(engine_test::write_gguf(
        dir, "m.gguf", 3, [](GgufBuilder & b) { mw::build(b, mw::Plan{}); },
        [](GgufBuilder & b) {
            // Applied on top of the default plan's keys. The language count and the detection flag
            // checked below come from these two entries.
            b.strings("general.languages", {"en", "de"}).boolean("stt.capability.lang_detect", true);
        }));
    ASSERT_TRUE(m);
    const transcribe_capabilities & caps = *transcribe_model_capabilities(m.get());
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_FALSE(caps.translate);
    EXPECT_TRUE(caps.lang_detect);
    EXPECT_EQ(caps.max_timestamps, TRANSCRIBE_TIMESTAMPS_NONE);
    EXPECT_EQ(caps.max_audio_ms, 0);
    // The mask looks at two bits only: 0x08 must be set and 0x20 clear. Other feature bits may
    // change without failing this test.
    EXPECT_EQ(caps.features & 0x28u, 0x08u);
    EXPECT_EQ(caps.n_languages, 2);
}

// scale = gamma / sqrt(var + 1e-5), shift = beta - mean scale, per channel; a
// variance of 0 is no failure.
TEST(GraniteLoad, BatchNormFolding) {
    TempDir dir;
    mw::Plan plan;
    // Channels of the convolution module in the default plan, not its hidden width of 16; the four
    // vectors replace whole tensors and must have this length.
    const size_t C = 32;
    std::vector<float> gamma(C), beta(C), mean(C), var(C);
    for (size_t c = 0; c < C; ++c) {
        gamma[c] = 0.5f + 0.1f * static_cast<float>(c);
        beta[c] = -0.2f * static_cast<float>(c);
        mean[c] = 0.05f * static_cast<float>(c);
        // Channel 3 gets the zero variance, where only the 1e-5 keeps the division finite: gamma
        // 0.8 gives a scale of 0.8 / sqrt(1e-5), about 253, and with beta -0.6 and mean 0.15 a
        // shift of about -38.5.
        var[c] = c == 3 ? 0.0f : 0.25f * static_cast<float>(c + 1);
    }
    // Set on the middle block only, and read back from blocks[1], so folding the statistics of
    // another block into this one would show.
    plan.values["enc.blocks.1.conv.bn.weight"] = gamma;
    plan.values["enc.blocks.1.conv.bn.bias"] = beta;
    plan.values["enc.blocks.1.conv.bn.running_mean"] = mean;
    plan.values["enc.blocks.1.conv.bn.running_var"] = var;
    ModelPtr m = load(write_model(dir, plan));
    ASSERT_TRUE(m);
    const auto & blk = model_of(m.get()).w.blocks[1];
    const std::vector<double> scale = weights(blk.bn_scale), shift = weights(blk.bn_shift);
    for (size_t c = 0; c < C; ++c) {
        const double want = gamma[c] / std::sqrt(static_cast<double>(var[c]) + 1e-5);
        // The tolerance is relative because channel 3 is near 253 while the other scales lie
        // around 1; one absolute bound would be too tight for the first or too loose for the rest.
        EXPECT_NEAR(scale[c], want, 1e-5 * want) << c;
        EXPECT_NEAR(shift[c], beta[c] - mean[c] * want, 1e-4) << c;
    }
}

// The largest stack the loader accepts fits one graph and its scheduler,
// ragged batch included.
TEST(GraniteLoad, LargestStackFitsTheGraph) {
    TempDir dir;
    mw::Plan plan;
    plan.n_layers = gc::k_max_layers;
    // Self-conditioning adds its own nodes to the graph, so it is switched on to count against the
    // limit. Half the depth puts it well inside the stack, neither at the first block nor after
    // the last.
    plan.self_cond_layer = gc::k_max_layers / 2;
    plan.subsample_layers = {0};
    ModelPtr model = load(write_model(dir, plan));
    ASSERT_TRUE(model);
    SessionPtr s = session(model.get());
    const std::vector<float> a = audio(3200, 1), b = audio(2000, 2);
    const float * ptrs[2] = {a.data(), b.data()};
    // The lengths must differ, since equal lengths build no frame masks and leave a smaller graph.
    // 3200 samples give 10 encoder frames and 2000 give 6, which the subsampling in block 0 turns
    // into 5 and 3.
    const int32_t n[2] = {3200, 2000};
    ASSERT_EQ(transcribe_run_batch(s.get(), ptrs, n, 2, nullptr), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(s->results.size(), 2u);
    // The second utterance is the shorter, padded one, so its own status is checked besides that
    // of the whole batch.
    EXPECT_EQ(s->results[1].status, TRANSCRIBE_STATUS_OK);
}

TEST(GraniteLoad, SessionsOnlyForTheFamilysModels) {
    // The file is a valid model of another family, so the refusal must come from init_context
    // telling the families apart and not from a failed load.
    engine_test::expect_no_session_for_file(
        gc::init_context, [](GgufBuilder & b) { modelwriter::sensevoice::build(b, modelwriter::sensevoice::Plan{}); });
    // A null session has to be answered with a status before anything is read through it.
    EXPECT_EQ(gc::run(nullptr, nullptr, 0, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace granite_test
