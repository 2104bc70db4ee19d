// Every refusal of an ecapa_tdnn file: status 4 and exactly one error line
// with its message; and the edge forms a model file may take and still load.
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "ecapa_fixture.h"
#include "refusals.h"

namespace ecapa_test {
namespace {

using modelwriter::GgufBuilder;

using Case = engine_test::PlanRefusal<mw::Plan>;

// For rows that leave the plan as it is and edit the written keys instead.
void same(mw::Plan &) {}
// The counterpart for rows whose fault lies in the plan.
void no_keys(GgufBuilder &) {}

// Prefix shared by the family's error lines; the expected texts are compared with it included.
const std::string P = "ecapa_tdnn: ";

// One row per refusal: a name, an edit of the plan, an edit of the builder, and the full message.
// A row should break a single rule, since an earlier check would otherwise answer in place of the
// one meant. The widths {12, 12, 12, 12, 36} show this: 36 = 3 x 12 satisfies the MFA rule, so the
// load gets as far as the division by 8. The numbers in the messages come from the default plan,
// such as an FFT of 32 and a window of 24, and change with it.
std::vector<Case> cases() {
    return {
        // Keys.
        {"window length missing", same, [](GgufBuilder & b) { b.remove("stt.frontend.win_length"); },
         P + "required KV \"stt.frontend.win_length\" missing or wrong type"},
        {"log floor stored as UINT32", same, [](GgufBuilder & b) { b.u32("stt.frontend.log_clamp_min", 1); },
         P + "required KV \"stt.frontend.log_clamp_min\" missing or wrong type"},
        {"window stored as UINT32", same, [](GgufBuilder & b) { b.u32("stt.frontend.window", 1); },
         P + "required KV \"stt.frontend.window\" missing or wrong type"},
        {"slope missing", same, [](GgufBuilder & b) { b.remove("stt.ecapa_tdnn.classifier_leaky_slope"); },
         P + "required KV \"stt.ecapa_tdnn.classifier_leaky_slope\" missing or wrong type"},
        {"channels missing", same, [](GgufBuilder & b) { b.remove("stt.ecapa_tdnn.channels"); },
         P + "required KV \"stt.ecapa_tdnn.channels\" missing or not an int32 array"},
        {"dilations of floats", same, [](GgufBuilder & b) { b.f32s("stt.ecapa_tdnn.dilations", {1, 2, 3, 4, 1}); },
         P + "required KV \"stt.ecapa_tdnn.dilations\" missing or not an int32 array"},
        {"channels of 4 entries", same,
         [](GgufBuilder & b) { b.i32s("stt.ecapa_tdnn.channels", {1024, 1024, 1024, 1024}); },
         P + "KV \"stt.ecapa_tdnn.channels\" has 4 entries, expected 5"},
        // Checks in their order.
        {"8 kHz", [](mw::Plan & p) { p.sample_rate = 8000; }, no_keys,
         P + "stt.frontend.sample_rate is 8000; only 16000 is supported"},
        {"no mel bands", [](mw::Plan & p) { p.mels = 0; }, no_keys,
         P + "frontend dimensions must be positive (n_fft=32 hop_length=8 win_length=24 num_mels=0)"},
        {"window longer than the FFT", [](mw::Plan & p) { p.win = 40; }, no_keys,
         P + "frontend win_length (40) > n_fft (32)"},
        {"periodic Hann window", [](mw::Plan & p) { p.window = "hann_periodic"; }, no_keys,
         P + "unsupported front end (window=hann_periodic pad_mode=constant normalize=sentence_mean)"},
        {"reflect framing", [](mw::Plan & p) { p.pad_mode = "reflect"; }, no_keys,
         P + "unsupported front end (window=hamming_periodic pad_mode=reflect normalize=sentence_mean)"},
        {"even kernel", [](mw::Plan & p) { p.kernels[2] = 4; }, no_keys,
         P + "stage 2 needs an odd kernel and positive dilation (k=4 d=3)"},
        {"no dilation", [](mw::Plan & p) { p.dilations[0] = 0; }, no_keys,
         P + "stage 0 needs an odd kernel and positive dilation (k=5 d=0)"},
        {"MFA of kernel 3", [](mw::Plan & p) { p.kernels[4] = 3; }, no_keys, P + "MFA stage must be k=1 d=1, got k=3 d=1"},
        {"a block of other width", [](mw::Plan & p) { p.channels[2] = 16; }, no_keys,
         P + "channels[2] = 16 differs from channels[0] = 32"},
        {"MFA width 3000 for blocks of 1024",
         [](mw::Plan & p) {
             // The four block widths agree, so the equal-width check passes and the MFA rule is
             // reached: 3 x 1024 = 3072, not 3000.
             p.channels = {1024, 1024, 1024, 1024, 3000};
             // The fault is found among the keys, so tensors of this width need not be written.
             p.keys_only = true;
         },
         no_keys,
         P + "MFA channels 3000 must equal 3 x block channels 1024"},
        {"scale 4", [](mw::Plan & p) { p.scale = 4; }, no_keys,
         P + "res2net_scale must be 8 and divide channels[0] (got 4, 32)"},
        {"channels not divisible by 8", [](mw::Plan & p) { p.channels = {12, 12, 12, 12, 36}; }, no_keys,
         P + "res2net_scale must be 8 and divide channels[0] (got 8, 12)"},
        // Labels.
        {"codes missing", same, [](GgufBuilder & b) { b.remove("stt.langid.labels.codes"); },
         P + "stt.langid.labels.codes / names missing or not string arrays"},
        {"names of numbers", same, [](GgufBuilder & b) { b.i32s("stt.langid.labels.names", {1, 2, 3}); },
         P + "stt.langid.labels.codes / names missing or not string arrays"},
        {"aliases of numbers", same, [](GgufBuilder & b) { b.i32s("stt.langid.labels.aliases", {1}); },
         P + "stt.langid.labels.aliases is not a string array"},
        {"alias without equals sign", [](mw::Plan & p) { p.aliases = {"english"}; }, no_keys,
         P + "label table: malformed alias (want alias=code) 'english'"},
        {"alias of an unknown code", [](mw::Plan & p) { p.aliases = {"eng=xx"}; }, no_keys,
         P + "label table: alias names an unknown code 'eng=xx'"},
        {"fewer names than codes", [](mw::Plan & p) { p.names.pop_back(); }, no_keys,
         P + "label table: 3 codes vs 2 names"},
        // Filterbank and tensors.
        {"filterbank missing", [](mw::Plan & p) { p.skip.insert("frontend.mel_filterbank"); }, no_keys,
         P + "frontend.mel_filterbank missing or unreadable (expected 136 f32 values)"},
        {"tensor missing", [](mw::Plan & p) { p.skip.insert("asp.tdnn.std.weight"); }, no_keys,
         P + "missing tensor \"asp.tdnn.std.weight\""},
        {"bias stored as F16", [](mw::Plan & p) { p.types["blk.2.tdnn1.bias"] = GGML_TYPE_F16; }, no_keys,
         P + "tensor \"blk.2.tdnn1.bias\" type mismatch: expected one of {f32}, got f16"},
        {"block-0 weight as BF16", [](mw::Plan & p) { p.types["blk.0.conv.weight"] = GGML_TYPE_BF16; }, no_keys,
         P + "tensor \"blk.0.conv.weight\" type mismatch: expected one of {f32,f16}, got bf16"},
        {"output weight for 4 labels", [](mw::Plan & p) { p.shapes["cls.out.weight"] = {10, 4}; }, no_keys,
         P + "tensor \"cls.out.weight\" shape mismatch: expected ne[1]=3, got 4"},
    };
}

// The mode asks that the expected message be the only error line, so a second line for the same
// fault fails the row too.
TEST(EcapaLoad, Refusals) {
    engine_test::expect_every_refusal(cases(), mw::build, engine_test::ErrorLines::only);
}

// Loads the same wide plan twice, first as it is and then with one Res2Net weight in Q8_0. The
// first load shows that the sizes are accepted, which leaves the type as the sole cause of the
// refusal.
TEST(EcapaLoad, Q8ResNetWeightIsRefusedAndWideGroupsLoad) {
    // Groups of 32 channels, so that Q8_0 rows fit the Res2Net weights.
    mw::Plan p;
    // Q8_0 packs values in blocks of 32, so a row length must be a multiple of 32. 256 / 8 gives
    // groups of exactly 32, where the default 32 channels would give 4. The last width keeps the
    // MFA rule, 3 x 256 = 768.
    p.channels = {256, 256, 256, 256, 768};
    TempDir dir;
    ModelPtr ok = load(write_gguf(dir, p, "wide.gguf"));
    EXPECT_NE(ok, nullptr);
    p.types["blk.1.res2.0.conv.weight"] = GGML_TYPE_Q8_0;
    // Capture starts after the good load, so the list compared below belongs to the refused one.
    LogCapture log;
    transcribe_status st = 0;
    EXPECT_EQ(load(write_gguf(dir, p, "q8.gguf"), &st), nullptr);
    EXPECT_EQ(st, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(log.errors(), std::vector<std::string>{P + "tensor \"blk.1.res2.0.conv.weight\" type mismatch: expected "
                                                         "one of {f32,f16}, got q8_0"});
}

// Where no thread can be started (a limit on the tasks of a user or a
// container), the loader widens the Q8_0 weights on the calling thread and
// the model loads. In a child of fork(), whose every new thread asks for a
// stack larger than the address space.
TEST(EcapaLoad, NoThreadCanStartQ8WeightsStillWiden) {
    mw::Plan p;
    p.channels = {256, 256, 256, 256, 768};
    // This is a 1x1 layer, where Q8_0 is accepted and widened to F16 on load, unlike the Res2Net
    // weight of the test above.
    p.types["blk.1.tdnn1.weight"] = GGML_TYPE_Q8_0;
    TempDir dir;
    // The file is written before the fork, so the child has nothing to do but load it.
    const std::string path = write_gguf(dir, p, "q8.gguf");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child reports through its exit code: 0 for a widened weight, 1 for a weight of another
    // type, 5 for an exception, 10 and up for a failed load, or the code of the setup helper. It
    // leaves by _exit, which runs no destructors or exit handlers; an ordinary return would let
    // the child remove the scratch folder and go on with the test program as a second copy.
    if (pid == 0) {
        if (const int e = engine_test::make_every_thread_start_fail()) ::_exit(e);
        transcribe_status st = 0;
        // An exception must not leave this block, or it would unwind into the child's copy of the
        // test runner.
        try {
            ModelPtr m = load(path, &st);
            // The mask keeps six bits of the status, so the code is at most 10 + 63 = 73 and fits
            // the eight bits an exit status has. A load refused with status 4 ends as 14, and the
            // parent takes the 10 off again.
            if (!m) ::_exit(10 + (st & 0x3f));
            ::_exit(model_of(m.get()).w.blocks[0].tdnn1.weight->type == GGML_TYPE_F16 ? 0 : 1);
        } catch (...) {
            ::_exit(5);
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The exit code has meaning only after a normal exit, so this check has to come before
    // WEXITSTATUS is used.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    // Code 4 means that the failing thread start could not be arranged, so nothing was tested. It
    // has to be handled before the comparison with 0, which would count it as a failure.
    if (WEXITSTATUS(status) == 4) GTEST_SKIP() << "this system grants a stack of any size";
    EXPECT_EQ(WEXITSTATUS(status), 0) << (WEXITSTATUS(status) >= 10 ? "the load failed with status " : "exit ")
                                      << (WEXITSTATUS(status) >= 10 ? WEXITSTATUS(status) - 10 : WEXITSTATUS(status));
}

TEST(EcapaLoad, PublishedSizesPassTheChecks) {
    // 1024-channel blocks with a 3072-channel MFA pass every key check: the
    // load goes on to the front end's filterbank (left out here).
    TempDir dir;
    mw::Plan p;
    // 3072 = 3 x 1024 meets the MFA rule, and 1024 / 8 = 128 channels per group meets the scale
    // rule.
    p.channels = {1024, 1024, 1024, 1024, 3072};
    p.keys_only = true;
    LogCapture log;
    EXPECT_EQ(load(write_gguf(dir, p)), nullptr);
    // The missing filterbank must be the one error reported, since a failed key check would have
    // stopped the load earlier with its own message. The 136 values are (32 / 2 + 1) x 8: 17 FFT
    // bins for each of 8 mel bands.
    EXPECT_EQ(log.errors(), std::vector<std::string>{P + "frontend.mel_filterbank missing or unreadable (expected 136 "
                                                         "f32 values)"});
}

TEST(EcapaLoad, VariantAndDerivedWeight) {
    TempDir dir;
    mw::Plan p;
    p.variant = "my-lid";
    ModelPtr m = load(write_gguf(dir, p));
    ASSERT_NE(m, nullptr);
    const et::Model & model = model_of(m.get());
    // The name written in the file must win over the family's default variant.
    EXPECT_EQ(m->variant, "my-lid");
    EXPECT_EQ(model.hp.n_labels, 3);
    // k0_cols computes (5 x 8 + 31) / 32 * 32: 71 / 32 is 2 in integer division, which gives 64.
    // The other dimension is the block width C.
    EXPECT_EQ(model.w.blk0_w_im2col->ne[0], 64) << "k0 M = 40 rounded up to 64";
    EXPECT_EQ(model.w.blk0_w_im2col->ne[1], 32);
    EXPECT_EQ(m->caps.features & 0x08, 0x08u);
    // Slots that the family's operation table does not name stay null, which marks the roles it
    // does not serve.
    EXPECT_EQ(m->ops->vad_ops, nullptr);
    EXPECT_EQ(m->ops->run, nullptr);
    transcribe_session * s = nullptr;
    // The general transcription session is refused for this model; its sessions are opened through
    // the language-id table, as Lid does.
    EXPECT_EQ(transcribe_session_init(m.get(), nullptr, &s), TRANSCRIBE_STATUS_ROLE_NOT_SERVED);
}

}  // namespace
}  // namespace ecapa_test
