// Loading medasr files: what a good file yields (capabilities, folded batch
// norm, the front end from the file's tables, the flash switch), and every
// refusal with its status and message.
#include "medasr_fixture.h"
#include "refusals.h"

namespace medasr_test {
namespace {

using Builder = modelwriter::GgufBuilder;

// Loads the unmodified default plan, so the expected numbers below are those of that plan;
// changing its defaults means changing them here.
TEST(MedAsrLoad, GoodFileGivesItsRecordAndCapabilities) {
    TempDir dir;
    ModelPtr model = load(write_model(dir, mw::Plan{}));
    ASSERT_TRUE(model);
    const auto & m = model_of(model.get());
    EXPECT_EQ(m.variant, "medasr");
    const transcribe_capabilities & caps = *transcribe_model_capabilities(model.get());
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_EQ(caps.max_timestamps, TRANSCRIBE_TIMESTAMPS_TOKEN);
    EXPECT_FALSE(caps.translate);
    EXPECT_FALSE(caps.lang_detect);
    EXPECT_FALSE(caps.streaming);
    EXPECT_EQ(caps.features & 0x08, 0x08u);
    // The limit is the duration of one encoder frame times the number of trained positions: 40 ms
    // * 64 = 2560 ms.
    EXPECT_EQ(caps.max_audio_ms, 40 * 64);
    // The front end takes the file's window and its filterbank, transposed to
    // mel-major.
    const transcribe::MelConfig & mc = m.mel->config();
    EXPECT_EQ(mc.pad_mode, "none");
    EXPECT_EQ(mc.normalize, "none");
    EXPECT_EQ(mc.pre_emphasis, 0.0f);
    EXPECT_FLOAT_EQ(mc.log_clamp_min, 1e-5f);
    EXPECT_EQ(mc.window_weights.size(), 400u);
    const Vec fb = weights(m.w.mel_filterbank);
    const size_t bins = 257, mels = 8;
    ASSERT_EQ(mc.mel_filterbank.size(), bins * mels);
    // Samples the first, a middle and the last bin for the first and last mel. The file stores
    // mels side by side for each bin and the front end the reverse: bin 100 of mel 7 is entry
    // 100*8+7 = 807 in the file and 7*257+100 = 1899 in the configuration.
    for (size_t k : {size_t(0), size_t(100), size_t(256)})
        for (size_t mm : {size_t(0), size_t(7)}) EXPECT_EQ(mc.mel_filterbank[mm * bins + k], fb[k * mels + mm]);
    // The raw batch norm tensors are needed only for folding; the list is empty once loading is
    // done.
    EXPECT_TRUE(m.w.raw_bn.empty());
}

TEST(MedAsrLoad, BatchNormIsFoldedPerChannel) {
    TempDir dir;
    mw::Plan plan;
    // Layer 1 gets the neutral batch norm: weight 1, bias 0, mean 0, variance 1. Folding should
    // then give a shift of 0 and a scale that differs from 1 only through the epsilon added to the
    // variance.
    plan.values["enc.blocks.1.conv_bn.weight"] = std::vector<float>(16, 1.0f);
    plan.values["enc.blocks.1.conv_bn.bias"] = std::vector<float>(16, 0.0f);
    plan.values["enc.blocks.1.conv_bn.running_mean"] = std::vector<float>(16, 0.0f);
    plan.values["enc.blocks.1.conv_bn.running_var"] = std::vector<float>(16, 1.0f);
    ModelPtr model = load(write_model(dir, plan));
    ASSERT_TRUE(model);
    const auto & m = model_of(model.get());
    ASSERT_EQ(m.w.bn_scale.size(), 2u);
    for (size_t c = 0; c < 16; ++c) {
        // Compared bit for bit, so the fold has to come to the same single-precision result as
        // this expression: 1 divided by the root of 1 + 1e-5.
        EXPECT_EQ(m.w.bn_scale[1][c], 1.0f / std::sqrt(1.00001f));
        EXPECT_EQ(m.w.bn_shift[1][c], 0.0f);
    }
}

// The flash switches are read once, at load: the environment at load time
// decides, a later change does not.
TEST(MedAsrLoad, FlashSwitchReadAtLoad) {
    // A null entry stands for a variable that is not set. The last row fixes the precedence: with
    // both set, forcing wins and fused attention stays on.
    struct Case {
        const char * no_flash;
        const char * force_flash;
        bool flash;
    };
    const Case cases[] = {{nullptr, nullptr, true}, {"1", nullptr, false}, {nullptr, "1", true}, {"1", "1", true}};
    TempDir dir;
    const std::string path = write_model(dir, mw::Plan{});
    for (const Case & c : cases) {
        ModelPtr model;
        {
            // Both overrides end with this inner block, right after loading, so the checks below
            // run without them.
            ScopedEnv no("TRANSCRIBE_NO_FLASH", c.no_flash);
            ScopedEnv force("TRANSCRIBE_FORCE_FLASH", c.force_flash);
            model = load(path);
        }
        ASSERT_TRUE(model);
        const auto & m = model_of(model.get());
        EXPECT_EQ(m.flash, c.flash) << (c.no_flash ? "no " : "") << (c.force_flash ? "force" : "");
        // Sets the environment to the opposite of what was decided at load. The graph built next
        // must still follow m.flash; if the variable were read again at build time, the node count
        // below would be wrong.
        ScopedEnv flipped("TRANSCRIBE_NO_FLASH", c.flash ? "1" : nullptr);
        ggml_init_params ip = {ma::k_compute_ctx_bytes, nullptr, true};
        ggml_context * ctx = ggml_init(ip);
        const ma::EncoderBuild g =
            ma::build_encoder_graph(ctx, m.w, m.hp, 100, m.backend_name.c_str(), m.conv_switches, m.flash, 1, false);
        ASSERT_NE(g.graph, nullptr);
        int fused = 0;
        for (int i = 0; i < ggml_graph_n_nodes(g.graph); ++i)
            fused += ggml_graph_node(g.graph, i)->op == GGML_OP_FLASH_ATTN_EXT;
        // One fused node for each layer, or none at all: a graph mixing both attention forms would
        // fail.
        EXPECT_EQ(fused, c.flash ? m.hp.n_layers : 0);
        ggml_free(ctx);
    }
}

// The variant reported by the model is taken from the key stt.variant, so medasr-v2 in the file
// comes back as medasr-v2 and not as the architecture's own name.
TEST(MedAsrLoad, VariantFromTheFile) {
    for (const auto & [value, want] : {std::pair<std::string, std::string>{"medasr-v2", "medasr-v2"}, {"", "medasr"}}) {
        TempDir dir;
        ModelPtr model = load(write_model(dir, mw::Plan{}, [&](Builder & b) { b.str("stt.variant", value); }));
        ASSERT_TRUE(model);
        EXPECT_EQ(model_of(model.get()).variant, want);
    }
}

TEST(MedAsrLoad, Refusals) {
    using Case = engine_test::PlanRefusal<mw::Plan>;  // the message is the first error line
    // Each row is a name, a change to the plan, a change to the finished file builder and the
    // expected message. The builder change reaches what the plan can't express, such as a removed
    // key or a value of the wrong type. Numbers in the messages follow from the plan: 16 hidden
    // units over 2 heads give head size 8, over 16 heads 1, which rotary pairs can't use; with 12
    // classes the last valid blank is 11.
    const Case cases[] = {
        {"heads_do_not_divide", [](mw::Plan & p) { p.heads = 6; p.hidden = 512; }, {},
         "medasr: invariant hidden % n_heads != 0 (hidden=512, n_heads=6)"},
        {"no_heads", [](mw::Plan & p) { p.heads = 0; }, {},
         "medasr: invariant hidden % n_heads != 0 (hidden=16, n_heads=0)"},
        // Refused before any CTC or front-end key is read.
        {"three_subsampling_layers", [](mw::Plan & p) { p.sub_layers = 3; },
         [](Builder & b) { b.remove("stt.medasr.ctc.vocab_size").remove("stt.frontend.type"); },
         "medasr: unsupported subsampling shape (n_layers=3, stride=2) — only 2 stride-2 convs implemented"},
        {"stride_four", [](mw::Plan & p) { p.sub_stride = 4; }, {},
         "medasr: unsupported subsampling shape (n_layers=2, stride=4) — only 2 stride-2 convs implemented"},
        {"linear_rope", [](mw::Plan & p) { p.rope_type = "linear"; }, {},
         "medasr: unsupported rope_type=linear (expected default)"},
        {"last_key_missing", {}, [](Builder & b) { b.remove("stt.frontend.mel_upper_hz"); },
         "medasr: required KV \"stt.frontend.mel_upper_hz\" missing or wrong type"},
        {"string_where_integer", {}, [](Builder & b) { b.str("stt.medasr.encoder.hidden", "16"); },
         "medasr: required KV \"stt.medasr.encoder.hidden\" missing or wrong type"},
        {"running_var_of_layer_3_missing",
         [](mw::Plan & p) {
             // Four layers are needed for layer 3 to exist. Only its running variance is left out,
             // which shows that the tensor check reaches the last layer and names the exact
             // tensor.
             p.n_layers = 4;
             p.skip.insert("enc.blocks.3.conv_bn.running_var");
         },
         {}, "medasr: missing tensor \"enc.blocks.3.conv_bn.running_var\""},
        {"ctc_projection_bf16", [](mw::Plan & p) { p.types["ctc.proj.weight"] = GGML_TYPE_BF16; }, {},
         "medasr: tensor \"ctc.proj.weight\" type mismatch: expected one of {f32,f16}, got bf16"},
        {"mel_bins_differ_from_front_end", [](mw::Plan & p) { p.mel_bins = 10; }, {},
         "medasr: unusable network shape (n_layers=2, num_mel_bins=10, num_mels=8, sub_kernel=3, conv_kernel=5, "
         "head size=8)"},
        {"odd_head_size", [](mw::Plan & p) { p.heads = 16; }, {},
         "medasr: unusable network shape (n_layers=2, num_mel_bins=8, num_mels=8, sub_kernel=3, conv_kernel=5, "
         "head size=1)"},
        {"blank_outside_the_classes", [](mw::Plan & p) { p.blank = 12; }, {},
         "medasr: ctc.blank_id 12 outside the 12 classes"},
    };
    for (const Case & c : cases) engine_test::expect_refused_row(c, mw::build, engine_test::ErrorLines::first, {}, 5);
}

// Calls the folding directly on hand-made structures, since a file that loads normally never
// brings it a catalogue of the wrong size.
TEST(MedAsrLoad, FoldingChecksItsCatalogue) {
    ma::MedAsrHParams hp;
    ma::MedAsrWeights w;
    // With no layers, the empty catalogue would match the layer count, so this must be refused as
    // a bad argument and not pass as a fold with nothing to do.
    hp.n_layers = 0;
    hp.hidden = 16;
    EXPECT_EQ(ma::fuse_batch_norm(hp, w), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    hp.n_layers = 2;
    w.raw_bn.resize(1);
    LogCapture log;
    EXPECT_EQ(ma::fuse_batch_norm(hp, w), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR, "medasr fuse_batch_norm: raw BN catalog size 1 != n_layers 2"));
    // The size is right now, but the new entries hold no tensors. The first incomplete layer is
    // reported, here layer 0.
    w.raw_bn.resize(2);
    EXPECT_EQ(ma::fuse_batch_norm(hp, w), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR, "medasr fuse_batch_norm: missing raw BN tensor at layer 0"));
    // Null sources are refused with a status, for the hyperparameters and for the weights alike.
    EXPECT_EQ(ma::read_medasr_hparams(nullptr, hp), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(ma::build_medasr_weights(nullptr, hp, w), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace medasr_test
