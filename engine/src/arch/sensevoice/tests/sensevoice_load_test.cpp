// Every refusal of a sensevoice file's keys and tensors, with its status and
// exact message; the files that must load; sessions of the family only.
#include <functional>

#include "arch/granite5_ctc/granite5_ctc.h"
#include "profiles/granite5_ctc_profile.h"
#include "sensevoice_fixture.h"
#include "refusals.h"

namespace sensevoice_test {
namespace {

using modelwriter::GgufBuilder;

using Case = engine_test::PlanRefusal<mw::Plan>;

// Writes small sensevoice model files from a plan, loads them and checks the outcome. A refusal
// row starts from the default plan and brings in a fault, either by editing the plan or by
// changing keys in the builder, and names the message that must come back. Plans that must be
// accepted go through a load and a short run as well, since a file can pass the loader and still
// fail in the graph. The last two tests take the block limit from its accepted side and a file of
// another family. The two empty functions fill the half of a row that changes nothing.
void same(mw::Plan &) {}
void no_keys(GgufBuilder &) {}

// Key prefixes as std::string, because two string literals cannot be joined with +. At namespace
// scope the captureless lambdas below can use them.
const std::string E = "stt.sensevoice.encoder.", S = "stt.sensevoice.special.", F = "stt.frontend.";

// The messages quote values of the default plan (n_blocks=3, tp_blocks=2, d_model=16, d_input=24,
// 4 heads, 8 mels), so a new default in the fixture changes the expected texts here too. The
// kernel clause is fixed text: the row with one main block gets it although its kernel of 5 is
// odd.
std::vector<Case> cases() {
    // A row holds a name, the plan edit, the key edit and the message. Wrong-type rows can keep a
    // valid value: d_model is written as the usual 16 but signed, so the type alone is refused.
    // Limits are hit at their edge: 16 table rows have indices 0 to 15, so lang_ko = 16 is the
    // first one outside.
    return {
        // Keys missing or of another type.
        {"required encoder key missing", same, [](GgufBuilder & b) { b.remove(E + "n_blocks"); },
         "sensevoice: required KV \"stt.sensevoice.encoder.n_blocks\" missing or wrong type"},
        {"encoder key of another type", same, [](GgufBuilder & b) { b.i32(E + "d_model", 16); },
         "sensevoice: required KV \"stt.sensevoice.encoder.d_model\" missing or wrong type"},
        {"attention type missing", same, [](GgufBuilder & b) { b.remove(E + "attention_type"); },
         "sensevoice: required KV \"stt.sensevoice.encoder.attention_type\" missing or wrong type"},
        {"normalize_before of another type", same, [](GgufBuilder & b) { b.u32(E + "normalize_before", 1); },
         "sensevoice: optional KV \"stt.sensevoice.encoder.normalize_before\" has wrong type"},
        {"query row missing", same, [](GgufBuilder & b) { b.remove(S + "woitn"); },
         "sensevoice: required KV \"stt.sensevoice.special.woitn\" missing or wrong type"},
        {"dither of another type", same, [](GgufBuilder & b) { b.u32(F + "dither", 0); },
         "sensevoice: required KV \"stt.frontend.dither\" missing or wrong type"},
        {"upscale_samples of another type", same, [](GgufBuilder & b) { b.u32(F + "upscale_samples", 1); },
         "sensevoice: optional KV \"stt.frontend.upscale_samples\" has wrong type"},
        {"lfr_n missing", same, [](GgufBuilder & b) { b.remove(F + "lfr_n"); },
         "sensevoice: required KV \"stt.frontend.lfr_n\" missing or wrong type"},
        {"capability of another type", same, [](GgufBuilder & b) { b.u32("stt.capability.lang_detect", 1); },
         "sensevoice: stt.capability.* keys must be BOOL"},
        {"languages of another type", same, [](GgufBuilder & b) { b.str("general.languages", "en"); },
         "sensevoice: language keys have wrong type"},
        {"no vocabulary", same, [](GgufBuilder & b) { b.remove("tokenizer.ggml.tokens"); },
         "sensevoice: tokenizer could not be read (gguf load error)"},
        // Checks of the values.
        {"one main block", [](mw::Plan & p) { p.n_blocks = 1; }, no_keys,
         "sensevoice: encoder hparams invalid (n_blocks=1 tp_blocks=2 d_model=16 d_input=24 n_heads=4 d_ff=24 "
         "kernel=5 — kernel must be positive and odd)"},
        {"even kernel", [](mw::Plan & p) { p.kernel = 4; }, no_keys,
         "sensevoice: encoder hparams invalid (n_blocks=3 tp_blocks=2 d_model=16 d_input=24 n_heads=4 d_ff=24 "
         "kernel=4 — kernel must be positive and odd)"},
        {"heads do not divide the width", [](mw::Plan & p) { p.heads = 3; }, no_keys,
         "sensevoice: encoder d_model (16) not divisible by n_heads (3)"},
        {"hop zero", [](mw::Plan & p) { p.hop = 0; }, no_keys, "sensevoice: frontend dimensions must be positive"},
        {"input width differs from mels times lfr_m", [](mw::Plan & p) { p.lfr_m = 2; }, no_keys,
         "sensevoice: encoder d_input (24) must equal num_mels (8) × lfr_m (2) = 16"},
        {"attention type", [](mw::Plan & p) { p.attention_type = "transformer"; }, no_keys,
         "sensevoice: unsupported attention type \"transformer\" (only \"sanm\" is implemented)"},
        {"front-end type", [](mw::Plan & p) { p.frontend_type = "fbank"; }, no_keys,
         "sensevoice: unsupported frontend type \"fbank\" (only \"kaldi_fbank_lfr\" is implemented)"},
        {"hann window", [](mw::Plan & p) { p.window = "hann"; }, no_keys,
         "sensevoice: unsupported frontend window \"hann\" (only \"hamming\" is implemented)"},
        {"capitalised window", [](mw::Plan & p) { p.window = "Hamming"; }, no_keys,
         "sensevoice: unsupported frontend window \"Hamming\" (only \"hamming\" is implemented)"},
        {"normalisation", [](mw::Plan & p) { p.normalize = "global"; }, no_keys,
         "sensevoice: unsupported frontend normalize \"global\" (only \"per_feature\" is implemented)"},
        {"filterbank style", [](mw::Plan & p) { p.fbank_style = "librosa"; }, no_keys,
         "sensevoice: unsupported fbank_style \"librosa\" (only \"kaldi_htk\" is implemented)"},
        {"more blocks than one graph holds",
         [](mw::Plan & p) {
             // The limit is on the sum of both stacks: 100 + 13 = 113, one more than the 112
             // allowed, while neither count exceeds it alone.
             p.n_blocks = 100;
             p.tp_blocks = 13;
         },
         no_keys, "sensevoice: 113 SAN-M blocks do not fit the encoder graph (at most 112)"},
        {"query row beyond the table", [](mw::Plan & p) { p.lang_ko = 16; }, no_keys,
         "sensevoice: stt.sensevoice.special.lang_ko = 16 lies outside the 16 rows of enc.embed.weight"},
        // Tensors.
        {"embedding table with 15 rows", [](mw::Plan & p) { p.shapes["enc.embed.weight"] = {24, 15}; }, no_keys,
         "sensevoice: tensor \"enc.embed.weight\" shape mismatch: expected ne[1]=16, got 15"},
        {"embedding table with 17 rows", [](mw::Plan & p) { p.shapes["enc.embed.weight"] = {24, 17}; }, no_keys,
         "sensevoice: tensor \"enc.embed.weight\" shape mismatch: expected ne[1]=16, got 17"},
        {"CTC head in Q2_K",
         [](mw::Plan & p) {
             // The expected message is about the type although the width of 256 does not fit
             // d_model = 16 either, so the type has to be checked before the shape.
             p.types["ctc.head.weight"] = GGML_TYPE_Q2_K;
             // Q2_K packs 256 values to a block, so a row of the default 16 values could not be
             // stored in that type. The 24 is the vocabulary size.
             p.shapes["ctc.head.weight"] = {256, 24};
         },
         no_keys,
         "sensevoice: tensor \"ctc.head.weight\" type mismatch: expected one of "
         "{f32,f16,bf16,q4_0,q4_1,q5_0,q5_1,q8_0,q4_K,q5_K,q6_K}, got q2_K"},
        {"memory kernel in BF16", [](mw::Plan & p) { p.types["enc.encoders.1.attn.fsmn.weight"] = GGML_TYPE_BF16; },
         no_keys,
         "sensevoice: tensor \"enc.encoders.1.attn.fsmn.weight\" type mismatch: expected one of {f32,f16}, got bf16"},
        {"norm of another type", [](mw::Plan & p) { p.types["enc.after_norm.bias"] = GGML_TYPE_F16; }, no_keys,
         "sensevoice: tensor \"enc.after_norm.bias\" type mismatch: expected one of {f32}, got f16"},
        {"CMVN vector missing", [](mw::Plan & p) { p.skip.insert("frontend.cmvn.scale"); }, no_keys,
         "sensevoice: missing tensor \"frontend.cmvn.scale\""},
        {"second-stack norm missing without second stack",
         [](mw::Plan & p) {
             // The second stack's norm is required even with no blocks in that stack. Without the
             // skip below, the same plan loads (row "no second stack" in FilesThatLoad).
             p.tp_blocks = 0;
             p.skip.insert("enc.tp_norm.bias");
         },
         no_keys, "sensevoice: missing tensor \"enc.tp_norm.bias\""},
        {"extra dimension", [](mw::Plan & p) { p.shapes["enc.encoders0.0.attn.qkv.bias"] = {48, 2}; }, no_keys,
         "sensevoice: tensor \"enc.encoders0.0.attn.qkv.bias\" has unexpected non-1 ne[1]=2 (rank too high)"},
        {"CTC head narrower than the vocabulary", [](mw::Plan & p) { p.shapes["ctc.head.weight"] = {16, 23}; }, no_keys,
         "sensevoice: tensor \"ctc.head.weight\" shape mismatch: expected ne[1]=24, got 23"},
    };
}

// No row names a status, so the same one is expected throughout. A new check in the loader needs
// just a new row in cases().
TEST(SenseVoiceLoad, EveryRefusalHasItsStatusAndMessage) {
    engine_test::expect_every_refusal(cases(), mw::build, engine_test::ErrorLines::first);
}

TEST(SenseVoiceLoad, FilesThatLoad) {
    // `plan` edits a default plan; `variant` is the name the loaded model must report, which is
    // not always the one in the file.
    struct Row {
        const char * name;
        std::function<void(mw::Plan &)> plan;
        std::string variant;
    };
    // A missing and an empty variant both fall back to "sensevoice-small"; a name in the file is
    // kept as it is.
    const std::vector<Row> rows = {
        {"no variant", same, "sensevoice-small"},
        {"empty variant", [](mw::Plan & p) { p.variant = ""; }, "sensevoice-small"},
        {"named variant", [](mw::Plan & p) { p.variant = "sensevoice-tiny"; }, "sensevoice-tiny"},
        {"no second stack", [](mw::Plan & p) { p.tp_blocks = 0; }, "sensevoice-small"},
        {"Q8_0 head and F16 memory kernels",
         [](mw::Plan & p) {
             // Q8_0 stores 32 values to a block, so the head's rows need a width that is a
             // multiple of 32. The default 16 is not; 32 also stays divisible by the 4 heads.
             p.d_model = 32;
             p.types["ctc.head.weight"] = GGML_TYPE_Q8_0;
             // These are the blocks of the default plan: three in the main stack (one under
             // encoders0, two under encoders) and two in the second. A change of its block counts
             // must be followed here.
             for (const char * b : {"enc.encoders0.0", "enc.encoders.0", "enc.encoders.1", "enc.tp_encoders.0",
                                    "enc.tp_encoders.1"}) {
                 p.types[std::string(b) + ".attn.fsmn.weight"] = GGML_TYPE_F16;
             }
         },
         "sensevoice-small"},
        {"80 mels stacked by 7", [](mw::Plan & p) {
             // The three values go together: the loader wants d_input = mels × lfr_m, here 80 × 7
             // = 560. With the default 24 left in place the file would be refused.
             p.mels = 80;
             p.lfr_m = 7;
             p.d_input = 560;
         }, "sensevoice-small"},
    };
    for (const Row & r : rows) {
        // Declared before the model and the session, so it is destroyed after them: session first,
        // then model, then directory.
        TempDir dir;
        mw::Plan plan;
        r.plan(plan);
        // Compared as std::string, since == on two char pointers would compare addresses. This row
        // writes the key itself, so that the file surely holds an empty string and does not merely
        // lack the key.
        if (r.name == std::string("empty variant")) {
            GgufBuilder b(3);
            mw::build(b, plan);
            // After build, so that nothing written there replaces the empty value, and before
            // write, which puts the file on disk.
            b.str("stt.variant", "");
            ASSERT_TRUE(b.write(dir.file("m.gguf")));
        } else {
            write_model(dir, plan, "m.gguf");
        }
        transcribe_status st = TRANSCRIBE_STATUS_OK;
        ModelPtr m = load(dir.file("m.gguf"), &st);
        // Fatal, because m is dereferenced next. It leaves the whole test, so the rows after a
        // failing one are not tried.
        ASSERT_EQ(st, TRANSCRIBE_STATUS_OK) << r.name;
        EXPECT_EQ(m->variant, r.variant) << r.name;
        EXPECT_EQ(model_of(m.get()).hp.vocab_size, 24) << r.name;
        // Exact equality: a further role bit on the model would fail here.
        EXPECT_EQ(m->roles, TRANSCRIBE_ROLE_ASR) << r.name;
        // A session of the loaded model transcribes.
        SessionPtr s = session(m.get());
        // 6000 samples are 375 ms at 16 kHz. The run is judged by its status alone, as these
        // weights give no text known beforehand.
        const std::vector<float> pcm = audio(6000);
        EXPECT_EQ(transcribe_run(s.get(), pcm.data(), 6000, nullptr), TRANSCRIBE_STATUS_OK) << r.name;
    }
}

// The largest stack the loader accepts fits one graph and its scheduler,
// ragged batch included.
TEST(SenseVoiceLoad, LargestStackFitsTheGraph) {
    TempDir dir;
    mw::Plan plan;
    // The two counts add up to exactly k_max_blocks, the accepted neighbour of the refused 113
    // above: 92 + 20 = 112.
    plan.n_blocks = sv::k_max_blocks - 20;
    plan.tp_blocks = 20;
    ModelPtr model = load(write_model(dir, plan));
    ASSERT_TRUE(model);
    SessionPtr s = session(model.get());
    // Different lengths on purpose: the shorter utterance has to be padded, so the graph also
    // carries the masking of a ragged batch.
    const std::vector<float> a = audio(3000, 1), b = audio(2000, 2);
    const float * ptrs[2] = {a.data(), b.data()};
    const int32_t n[2] = {3000, 2000};
    ASSERT_EQ(transcribe_run_batch(s.get(), ptrs, n, 2, nullptr), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(s->results.size(), 2u);
}

TEST(SenseVoiceLoad, SessionsOnlyForTheFamilysModels) {
    // The helper gets this family's session function and a builder for a granite5_ctc file, so a
    // valid model of the wrong family reaches init_context.
    engine_test::expect_no_session_for_file(sv::init_context, [](modelwriter::GgufBuilder & b) {
        modelwriter::granite5_ctc::build(b, modelwriter::granite5_ctc::Plan{});
    });
}

}  // namespace
}  // namespace sensevoice_test
