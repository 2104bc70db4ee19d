// Loading granite_nar files: what a good file yields (hyper-parameters,
// capabilities, decoder description, folded batch norm), the optional keys
// and tensors, and every refusal with its status and message.
#include "granite_nar_fixture.h"
#include "refusals.h"

namespace granite_nar_test {
namespace {

using Builder = modelwriter::GgufBuilder;

// Loads the default plan and compares the record with the numbers that plan implies. A change to
// the plan's defaults moves these expectations too.
TEST(NarLoad, GoodFileGivesItsRecordAndCapabilities) {
    TempDir dir;
    ModelPtr model = load(write_model(dir, mw::Plan{}));
    ASSERT_TRUE(model);
    const auto & m = model_of(model.get());
    EXPECT_EQ(m.variant, "granite-speech-nar");
    // Negative entries stay as written: -1 is not turned into a block number at load, so code that
    // reads this list has to resolve it.
    EXPECT_EQ(m.hp.enc_layer_indices, (std::vector<int32_t>{2, -1}));
    EXPECT_EQ(m.hp.dec_eos_id, 1);
    EXPECT_EQ(m.hp.ctc_chars.size(), 4u);
    EXPECT_EQ(m.hp.pad_mode, "reflect");
    // Asserted before the dereference below, so a missing record ends the test instead of crashing
    // it.
    ASSERT_NE(transcribe_model_capabilities(model.get()), nullptr);
    const transcribe_capabilities & caps = *transcribe_model_capabilities(model.get());
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_EQ(caps.max_timestamps, TRANSCRIBE_TIMESTAMPS_NONE);
    EXPECT_FALSE(caps.translate);
    EXPECT_EQ(caps.features & 0x08, 0x08u);
    // Block 6, rate 3: q = 2; (512 - 256) / 2 = 128 windows of 6 frames of two 10 ms hops.
    EXPECT_EQ(caps.max_audio_ms, 6 * 160 * 128 * 2000 / 16000);
    const transcribe::DecoderContext & d = m.decoder_context;
    EXPECT_TRUE(d.present);
    EXPECT_FALSE(d.cross_attention);
    EXPECT_EQ(d.max_positions, 512);
    EXPECT_EQ(d.output_reserve, 256);
    // 3 encoder frames per token, each of two hops of 160 samples at 16 kHz, make 3 x 20 = 60 ms.
    // This agrees with the audio limit above: 256 tokens x 60 ms = 15360 ms.
    EXPECT_DOUBLE_EQ(d.audio_ms_per_token, 3.0 * 2 * 160 * 1000 / 16000);
    EXPECT_EQ(d.kv_values_per_token, 2 * 8 * 2 * 2);
}

// The loader turns batch norm into one scale and one shift per channel: scale = weight / sqrt(var
// + 1e-5) and shift = bias - mean x scale. Block 1 gets values whose result is known by hand,
// while block 0 keeps the plan's own and is checked against the formula.
TEST(NarLoad, BatchNormIsFoldedPerChannel) {
    TempDir dir;
    mw::Plan plan;
    // The norm runs on the expanded convolution channels, so each of the four vectors needs hidden
    // x expansion values, not hidden.
    const size_t C = plan.enc_hidden * plan.conv_expansion;
    plan.values["enc.blocks.1.conv_bn.weight"] = std::vector<float>(C, 1.0f);
    plan.values["enc.blocks.1.conv_bn.bias"] = std::vector<float>(C, 0.0f);
    plan.values["enc.blocks.1.conv_bn.running_mean"] = std::vector<float>(C, 0.0f);
    plan.values["enc.blocks.1.conv_bn.running_var"] = std::vector<float>(C, 1.0f);
    ModelPtr model = load(write_model(dir, plan));
    ASSERT_TRUE(model);
    const auto & m = model_of(model.get());
    const std::vector<float> scale = read<float>(m.w.enc[1].bn_scale), shift = read<float>(m.w.enc[1].bn_shift);
    for (size_t c = 0; c < C; ++c) {
        // The epsilon shows here: 1 / sqrt(1.00001) is about 0.999995, some 80 float steps below
        // 1, while EXPECT_FLOAT_EQ allows 4. A fold that left the epsilon out would fail.
        EXPECT_FLOAT_EQ(scale[c], 1.0f / std::sqrt(1.00001f));
        // Exact equality holds because a zero bias less a zero mean times the scale is exactly
        // zero.
        EXPECT_EQ(shift[c], 0.0f);
    }
    const gn::GraniteNarEncBlock & b = m.w.enc[0];
    // The four source tensors stay readable beside the folded pair, which lets the expected values
    // be worked out from the loaded model itself.
    const Vec g = weights(b.bn_w), be = weights(b.bn_b), mu = weights(b.bn_mean), var = weights(b.bn_var);
    const std::vector<float> s0 = read<float>(b.bn_scale), h0 = read<float>(b.bn_shift);
    for (size_t c = 0; c < C; ++c) {
        // Worked out in double, so the 1e-6 bounds below leave room for the rounding of the stored
        // float results. The shift uses the scale already divided by the deviation, not the raw
        // weight.
        const double sc = g[c] / std::sqrt(var[c] + 1e-5);
        EXPECT_NEAR(s0[c], sc, 1e-6);
        EXPECT_NEAR(h0[c], be[c] - mu[c] * sc, 1e-6);
    }
}

// Files that differ from the default in something optional must still load, and each row then
// checks what the loader put in its place.
TEST(NarLoad, OptionalKeysAndTensors) {
    // plan changes the description before the file is written, and tweak edits the keys of the
    // GGUF builder, for what the plan cannot express, such as removing a key or storing an empty
    // string. Either may be left empty. check receives the model and the lines logged while it
    // loaded.
    struct Case {
        const char * name;
        std::function<void(mw::Plan &)> plan;
        std::function<void(Builder &)> tweak;
        std::function<void(const gn::GraniteNarModel &, LogCapture &)> check;
    };
    const Case cases[] = {
        {"variant_from_file", [](mw::Plan & p) { p.variant = "nar-small"; }, {},
         [](const gn::GraniteNarModel & m, LogCapture &) { EXPECT_EQ(m.variant, "nar-small"); }},
        {"empty_variant_is_default", {}, [](Builder & b) { b.str("stt.variant", ""); },
         [](const gn::GraniteNarModel & m, LogCapture &) { EXPECT_EQ(m.variant, "granite-speech-nar"); }},
        {"no_bpe_blank_id_logs_once_and_uses_0", [](mw::Plan & p) { p.bpe_blank_id = -1; }, {},
         [](const gn::GraniteNarModel & m, LogCapture & log) {
             // A missing blank id is reported as an error line, yet the load succeeds and uses 0.
             // Comparing the whole list of errors proves that the line appears once and that no
             // other error comes with it.
             EXPECT_EQ(m.hp.enc_bpe_blank_id, 0);
             EXPECT_EQ(log.errors(), (std::vector<std::string>{
                                         "granite_nar: required KV \"stt.granite_nar.encoder.bpe_blank_id\" missing or "
                                         "wrong type"}));
         }},
        {"no_layer_indices_captures_the_last_block",
         [](mw::Plan & p) {
             p.layer_indices.clear();
             // Without the list the loader assumes a single entry, -1, so the projector's count
             // has to be 1. Left at 2, the file is refused, as the Refusals test shows.
             p.num_encoder_layers = 1;
         },
         {},
         [](const gn::GraniteNarModel & m, LogCapture &) {
             EXPECT_EQ(m.hp.enc_layer_indices, (std::vector<int32_t>{-1}));
             // There is one layer norm per captured layer, so the assumed list also decides how
             // many of these tensors are looked up.
             EXPECT_EQ(m.w.layer_norm_w.size(), 1u);
         }},
        {"no_bpe_head", [](mw::Plan & p) { p.bpe_output_dim = 0; }, {},
         [](const gn::GraniteNarModel & m, LogCapture &) { EXPECT_EQ(m.w.bpe_w, nullptr); }},
        {"two_dimensional_query_table",
         [](mw::Plan & p) { p.shapes["prj.query"] = {16, 2}; }, {},
         [](const gn::GraniteNarModel & m, LogCapture &) { EXPECT_EQ(m.w.query->ne[1], 2); }},
        {"half_precision_tables_and_matrices",
         [](mw::Plan & p) {
             // Matrices may be F16, and the two projector tables may have half-precision types
             // that differ from each other. Plain vectors are stricter: the Refusals test has an
             // F16 bias turned away.
             p.matrix_type = GGML_TYPE_F16;
             p.types["prj.query"] = GGML_TYPE_BF16;
             p.types["prj.window_positions"] = GGML_TYPE_F16;
         },
         {}, [](const gn::GraniteNarModel & m, LogCapture &) { EXPECT_EQ(m.w.token_embd->type, GGML_TYPE_F16); }},
        {"computed_front_end_tables", [](mw::Plan & p) { p.frontend_tables = false; }, {},
         [](const gn::GraniteNarModel & m, LogCapture &) {
             // An empty filterbank means that the file brought none. The null config_problem is
             // the other half of the check: the front end accepts the configuration without the
             // stored tables.
             EXPECT_TRUE(m.mel->config().mel_filterbank.empty());
             EXPECT_EQ(m.mel->config_problem(), nullptr);
         }},
        {"missing_pad_mode_and_mel_norm_use_defaults", {},
         [](Builder & b) { b.remove("stt.frontend.pad_mode").remove("stt.frontend.mel_norm"); },
         [](const gn::GraniteNarModel & m, LogCapture &) {
             EXPECT_EQ(m.hp.pad_mode, "reflect");
             EXPECT_EQ(m.hp.mel_norm, "htk");
         }},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the model, so the model is released first and the directory holding its
        // file goes last.
        TempDir dir;
        mw::Plan plan;
        // An empty std::function throws when called, so rows without a plan change must be skipped
        // here.
        if (c.plan) c.plan(plan);
        const std::string path = write_model(dir, plan, c.tweak);
        // Capturing starts after the file is written, so the log holds what the load says and
        // nothing from the writer.
        LogCapture log;
        transcribe_status st = TRANSCRIBE_STATUS_OK;
        ModelPtr model = load(path, &st);
        // A failed load ends the whole test, not just this row, because the check would
        // dereference a missing model. The captured log is printed to show why.
        ASSERT_EQ(st, TRANSCRIBE_STATUS_OK) << log.all();
        c.check(model_of(model.get()), log);
    }
}

// Each row makes a file that must be turned away and gives the status and the first error line.
// The exact text matters: it shows that the intended check fired, and not another one that also
// happened to refuse the file.
TEST(NarLoad, Refusals) {
    // The same two ways of altering a file as in the optional cases, here with the outcome of a
    // failed load. An empty message means that the row checks the status and leaves the error
    // lines unchecked.
    struct Case {
        const char * name;
        std::function<void(mw::Plan &)> plan;
        std::function<void(Builder &)> tweak;
        transcribe_status status;
        std::string message;  // the first error line
    };
    // The numbers in the messages follow from the default plan. A block size of 7 fails as 7 % 3 =
    // 1; an input width of 12 fails as two stacked frames of 8 mel bands need 16; a context of 10
    // needs a position table of at least 10 - 1 = 9 where the file has 8; and 4 heads cannot be
    // shared evenly by 3 key/value heads. When a default changes, these texts change with it.
    const Case cases[] = {
        {"missing_key", {}, [](Builder & b) { b.remove("stt.granite_nar.text.vocab_size"); },
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "granite_nar: required KV \"stt.granite_nar.text.vocab_size\" missing or wrong type"},
        {"float_where_integer", {}, [](Builder & b) { b.f32("stt.granite_nar.encoder.hidden", 16.0f); },
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "granite_nar: required KV \"stt.granite_nar.encoder.hidden\" missing or wrong type"},
        {"layer_indices_wrong_type", {},
         [](Builder & b) { b.f32s("stt.granite_nar.encoder.layer_indices", {1.0f, 2.0f}); },
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "granite_nar: encoder.layer_indices wrong type"},
        {"ctc_chars_wrong_type", {}, [](Builder & b) { b.i32s("stt.granite_nar.ctc_chars", {1}); },
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "granite_nar: ctc_chars wrong type"},
        {"flag_of_wrong_type", {}, [](Builder & b) { b.u32("stt.granite_nar.projector.attn_bias", 1); },
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "granite_nar: optional KV \"stt.granite_nar.projector.attn_bias\" has wrong type"},
        {"captured_count_mismatch", [](mw::Plan & p) { p.num_encoder_layers = 1; }, {},
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "granite_nar: prj_num_encoder_layers (1) != len(enc_layer_indices) (2)"},
        {"no_layer_indices_two_captured", [](mw::Plan & p) { p.layer_indices.clear(); }, {},
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "granite_nar: prj_num_encoder_layers (2) != len(enc_layer_indices) (1)"},
        {"decoder_width_mismatch", [](mw::Plan & p) { p.llm_dim = 16; }, {}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "granite_nar: dec_hidden (24) != prj_llm_dim (16)"},
        {"tokenizer_without_eos", {}, [](Builder & b) { b.remove("tokenizer.ggml.eos_token_id"); },
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "granite_nar: tokenizer has no eos_token_id"},
        {"vocabulary_mismatch", {}, [](Builder & b) { b.u32("stt.granite_nar.text.vocab_size", 21); },
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "granite_nar: tokenizer vocab (20) != dec_vocab_size (21)"},
        {"missing_tensor", [](mw::Plan & p) { p.skip.insert("dec.blocks.1.ffn.down.weight"); }, {},
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "granite_nar: missing tensor \"dec.blocks.1.ffn.down.weight\""},
        {"bpe_head_missing", [](mw::Plan & p) { p.skip.insert("enc.ctc_bpe.bias"); }, {},
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "granite_nar: missing tensor \"enc.ctc_bpe.bias\""},
        {"query_with_third_dimension", [](mw::Plan & p) { p.shapes["prj.query"] = {16, 2, 2}; }, {},
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "granite_nar: tensor \"prj.query\" shape mismatch: expected ne[2]=1, got 2"},
        {"quantised_vector", [](mw::Plan & p) { p.types["enc.ctc_proj.bias"] = GGML_TYPE_F16; }, {},
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "granite_nar: tensor \"enc.ctc_proj.bias\" type mismatch: expected one of {f32}, got f16"},
        {"window_table_of_wrong_size", [](mw::Plan & p) { p.shapes["frontend.window"] = {399}; }, {},
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, ""},
        // Files the graphs could not serve, refused before any tensor is read.
        {"one_encoder_block",
         [](mw::Plan & p) {
             p.enc_layers = 1;
             // Two entries keep the list as long as the projector's layer count, so the count
             // check passes and the message is about the stack's depth. It also shows that the
             // depth is checked before the entries are compared with the stack.
             p.layer_indices = {1, -1};
         },
         {}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "granite_nar: encoder.n_layers 1 < 2 (the middle CTC head needs two blocks)"},
        {"capture_beyond_the_stack", [](mw::Plan & p) { p.layer_indices = {5, -1}; }, {},
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "granite_nar: encoder.layer_indices entry 5 outside the 4 blocks"},
        {"capture_below_the_stack", [](mw::Plan & p) { p.layer_indices = {2, -5}; }, {},
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "granite_nar: encoder.layer_indices entry -5 outside the 4 blocks"},
        {"block_not_a_multiple_of_rate", [](mw::Plan & p) { p.block_size = 7; }, {},
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "granite_nar: projector.block_size 7 is not a positive multiple of downsample_rate 3"},
        {"input_not_two_mel_frames", [](mw::Plan & p) { p.input_dim = 12; }, {}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "granite_nar: encoder.input_dim 12 != 2 x num_mels (16)"},
        {"context_beyond_position_table", [](mw::Plan & p) { p.context_size = 10; }, {},
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "granite_nar: encoder.context_size 10 needs max_pos_emb >= 9, got 8"},
        {"projector_reads_other_width", [](mw::Plan & p) { p.encoder_dim = 8; }, {},
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "granite_nar: projector.encoder_dim 8 != encoder.hidden 16"},
        {"heads_not_grouped", [](mw::Plan & p) { p.dec_kv_heads = 3; }, {}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "granite_nar: decoder heads 4 / kv heads 3 / head size 8 do not form grouped attention"},
    };
    // Each row starts from a fresh plan and directory, so a change made for one refusal cannot
    // carry over into the next.
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        mw::Plan plan;
        if (c.plan) c.plan(plan);
        // Only the first error line is compared, as a failing load may log more after it. A new
        // check placed earlier in the loader can therefore change which message a row sees, even
        // though the file is still refused.
        engine_test::expect_refused(write_model(dir, plan, c.tweak),
                                    {.errors = {c.message},
                                     .match = c.message.empty() ? engine_test::ErrorLines::unchecked
                                                                : engine_test::ErrorLines::first,
                                     .status = c.status});
    }
}

}  // namespace
}  // namespace granite_nar_test
