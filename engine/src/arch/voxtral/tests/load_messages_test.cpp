// Every refusal of a voxtral file: status 4 and the family's exact message;
// what a file may leave out; and the figures published at load.
#include "voxtral_fixture.h"

namespace voxtral_test {
namespace {

// Key prefixes, so E + "d_model" spells "stt.voxtral.encoder.d_model". They have static storage,
// which is why the lambdas in cases() can use them with an empty capture list.
const std::string E = "stt.voxtral.encoder.", P = "stt.voxtral.projector.", D = "stt.voxtral.decoder.";

// An edit that changes the type of one named tensor and passes the others on as they are. The
// callback's result says whether a tensor stays in the file: it is true throughout here, while the
// "missing tensor" rows return false for the name they drop. Name and type are captured by value
// because the edit runs after this function has returned.
FileEdits retype(const std::string & name, ggml_type type) {
    return tensors([name, type](TensorSpec & t) {
        if (t.name == name) t.type = type;
        return true;
    });
}

// Each row holds a label, an edit to a tiny file that otherwise loads, and the error expected from
// it. The messages show the tiny model's figures: width 32, head size 8, 8 positions, 272 tokens,
// and a projector width of 128 for a downsample of 4. A row must break only the rule it names, so
// "positions not divisible" also sets input_dim to 32 * 3 = 96; otherwise the projector width
// would be wrong as well.
std::vector<RefusedFile> cases() {
    return {
        {"required key missing", keys([](GgufBuilder & b) { b.remove(E + "d_model"); }),
         "voxtral: required KV \"stt.voxtral.encoder.d_model\" missing or wrong type"},
        {"window key of another type", keys([](GgufBuilder & b) { b.str("stt.frontend.nb_max_frames", "16"); }),
         "voxtral: \"stt.frontend.nb_max_frames\" has wrong type"},
        {"zero encoder layers", keys([](GgufBuilder & b) { b.u32(E + "n_layers", 0); }),
         "voxtral: encoder hparams must be positive"},
        {"encoder heads do not divide the width", keys([](GgufBuilder & b) { b.u32(E + "n_heads", 3); }),
         "voxtral: encoder d_model (32) not divisible by n_heads (3)"},
        {"head size off", keys([](GgufBuilder & b) { b.u32(E + "head_dim", 4); }),
         "voxtral: encoder head_dim (4) != d_model/n_heads (8)"},
        {"zero downsample", keys([](GgufBuilder & b) { b.u32(P + "downsample_factor", 0); }),
         "voxtral: projector hparams must be positive"},
        // Refused even though every tensor would match the stated width.
        {"projector width off", keys([](GgufBuilder & b) { b.u32(P + "input_dim", 96); }),
         "voxtral: projector input_dim (96) != enc_d_model*downsample (128)"},
        {"positions not divisible", keys([](GgufBuilder & b) { b.u32(P + "downsample_factor", 3).u32(P + "input_dim", 96); }),
         "voxtral: max_source_positions (8) not divisible by downsample (3)"},
        {"zero decoder heads", keys([](GgufBuilder & b) { b.u32(D + "n_heads", 0); }),
         "voxtral: decoder hparams must be positive"},
        {"kv heads do not divide the heads", keys([](GgufBuilder & b) { b.u32(D + "n_kv_heads", 3); }),
         "voxtral: n_heads (4) not divisible by n_kv_heads (3)"},
        {"decoder activation", keys([](GgufBuilder & b) { b.str(D + "hidden_act", "gelu"); }),
         "voxtral: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
        {"encoder activation", keys([](GgufBuilder & b) { b.str(E + "activation", "relu"); }),
         "voxtral: unsupported encoder activation \"relu\" (only gelu)"},
        {"projector activation", keys([](GgufBuilder & b) { b.str(P + "hidden_act", "silu"); }),
         "voxtral: unsupported projector hidden_act \"silu\" (only gelu)"},
        {"front-end type", keys([](GgufBuilder & b) { b.str("stt.frontend.type", "fbank"); }),
         "voxtral: unsupported frontend type \"fbank\""},
        {"audio placeholder past the vocabulary", keys([](GgufBuilder & b) { b.u32("stt.voxtral.audio_token_id", 272); }),
         "voxtral: audio_token_id (272) must be below vocab_size (272)"},
        {"tokenizer of another size", keys([](GgufBuilder & b) { b.u32(D + "vocab_size", 300); }),
         "voxtral: tokenizer vocab (272) != decoder vocab_size (300)"},
        {"no end token", keys([](GgufBuilder & b) { b.remove("tokenizer.ggml.eos_token_id"); }),
         "voxtral: GGUF tokenizer has no eos_token_id"},
        {"no begin token", keys([](GgufBuilder & b) { b.remove("tokenizer.ggml.bos_token_id"); }),
         "voxtral: tokenizer missing bos/eos id"},
        {"begin token past the vocabulary", keys([](GgufBuilder & b) { b.u32("tokenizer.ggml.bos_token_id", 272); }),
         "voxtral: bos_token_id (272) must be below vocab_size (272)"},
        {"stored window of another size", keys([](GgufBuilder & b) { b.tensor("frontend.window", GGML_TYPE_F32, {10}); }),
         "voxtral: tensor \"frontend.window\" has 10 elements, expected 400"},
        {"encoder tensor missing", tensors([](TensorSpec & t) { return t.name != "enc.blocks.1.attn.v.bias"; }),
         "voxtral: missing tensor \"enc.blocks.1.attn.v.bias\""},
        {"positions of another length",
         tensors([](TensorSpec & t) {
             // One position more than the encoder's 8. The values are cleared with the shape,
             // since a list made for 32 * 8 elements would not fill 32 * 9.
             if (t.name == "enc.pos_emb.weight") t.ne = {32, 9}, t.values.clear();
             return true;
         }),
         "voxtral: tensor \"enc.pos_emb.weight\" shape mismatch"},
        {"convolution kernel quantised", retype("enc.conv.1.weight", GGML_TYPE_BF16),
         "voxtral: tensor \"enc.conv.1.weight\" type mismatch: expected one of {f32,f16}, got bf16"},
        {"output matrix missing", tensors([](TensorSpec & t) { return t.name != "dec.output.weight"; }),
         "voxtral: missing tensor \"dec.output.weight\""},
        {"gate and up of two types", retype("dec.blocks.1.ffn.gate.weight", GGML_TYPE_Q8_0),
         "voxtral: ffn gate/up dtype mismatch at layer 1 (8 vs 0)"},
        {"output norm missing", tensors([](TensorSpec & t) { return t.name != "dec.output_norm.weight"; }),
         "voxtral: missing tensor \"dec.output_norm.weight\""},
    };
}

// The table covers edits of keys and tensors. Control tokens need the loop below, because they are
// left out of the vocabulary through the model spec and not through a file edit.
TEST(VoxtralLoad, EveryRefusalGivesItsMessage) {
    expect_every_refusal(cases(), write_model, VoxtralTiny{}, ErrorLines::some_starting);
    TempDir dir;
    // Every control token is needed, even by layouts that do not use it.
    for (const char * piece : {"[INST]", "[BEGIN_AUDIO]", "[/INST]", "[TRANSCRIBE]"}) {
        // A fresh spec on each turn, so exactly one control token is missing and the message must
        // name that one.
        VoxtralTiny t;
        t.skip_piece = piece;
        // Created before the load, to catch its lines, and anew for each piece, so that an earlier
        // refusal cannot satisfy this check.
        LogCapture log;
        transcribe_status st = TRANSCRIBE_STATUS_OK;
        ModelPtr m = load_model(write_model(dir, "skip.gguf", t), &st);
        EXPECT_EQ(st, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR) << piece;
        EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR, std::string("voxtral: control token \"") + piece +
                                                           "\" not in tokenizer"))
            << log.all();
    }
}

// Loads files that leave keys out or state unusual figures, and compares what the model publishes
// with numbers worked out by hand. The last part shows a mismatch that loading accepts and only a
// run reports.
TEST(VoxtralLoad, DefaultsAndPublishedFigures) {
    TempDir dir;
    transcribe_status st;
    // Two allowances in one file: "swish" is accepted as another name for "silu", and
    // tie_word_embeddings may be absent because the output matrix is a tensor of its own either
    // way.
    ModelPtr m = load_model(write_model(dir, "m.gguf", VoxtralTiny{}, keys([](GgufBuilder & b) {
                                            b.str(D + "hidden_act", "swish").remove(D + "tie_word_embeddings");
                                        })),
                            &st);
    ASSERT_EQ(st, TRANSCRIBE_STATUS_OK);
    const auto & model = static_cast<const vx::VoxtralModel &>(*m);
    EXPECT_EQ(model.variant, "voxtral-mini-3b-2507");
    const transcribe_capabilities * caps = transcribe_model_capabilities(m.get());
    EXPECT_TRUE(caps->translate);
    EXPECT_TRUE(transcribe_model_supports(m.get(), TRANSCRIBE_FEATURE_INSTRUCT));
    EXPECT_EQ(caps->max_timestamps, TRANSCRIBE_TIMESTAMPS_NONE);
    // 160 ms windows of 2 tokens; 1024 positions less the 464 reserved.
    EXPECT_EQ(caps->max_audio_ms, 160 * (1024 - 464) / 2);
    EXPECT_TRUE(model.decoder_context.present);
    // A window of 160 ms gives 2 audio tokens, hence 80 ms for each.
    EXPECT_EQ(model.decoder_context.audio_ms_per_token, 80.0);
    EXPECT_EQ(model.decoder_context.kv_values_per_token, 2 * 2 * 32 * 2);
    EXPECT_EQ(model.specials.inst, vv::kInst);
    EXPECT_EQ(model.specials.transcribe, vv::kTranscribe);
    EXPECT_EQ(model.specials.bos, vv::kBos);
    EXPECT_EQ(model.specials.eos, vv::kEos);

    // The variant comes from the file when it names one; without a frame
    // count (the window's 16 frames then come from its 2560 samples) there
    // is no audio limit and no decoder-context record; 464 and
    // 465 positions give nothing and one token's share of a window.
    struct Row {
        // The audio limit and the context record are separate results: at 464 positions the limit
        // is 0 and the record is still present. At 465 one token is left over the reserve, worth 1
        // * 160 / 2 = 80 ms.
        const char * name;
        bool window_keys;
        uint32_t positions;
        int64_t max_ms;
        bool context;
    } rows[] = {
        {"no frame count", false, 1024, 0, false},
        {"464 positions", true, 464, 0, true},
        {"465 positions", true, 465, 80, true},
    };
    for (const Row & r : rows) {
        VoxtralTiny t;
        t.window_keys = r.window_keys;
        t.max_positions = r.positions;
        ModelPtr mr = load_model(write_model(dir, "r.gguf", t, keys([&](GgufBuilder & b) {
                                                 b.str("stt.variant", "mine");
                                                 // The sample count has to be stated here. With
                                                 // neither window key the file would mean 3000 mel
                                                 // frames, which the 8 encoder positions refuse at
                                                 // load.
                                                 if (!r.window_keys) b.u32("stt.frontend.n_samples", 2560);
                                             })),
                                 &st);
        // An assertion and not an expectation, because the lines after it dereference the model.
        ASSERT_EQ(st, TRANSCRIBE_STATUS_OK) << r.name;
        EXPECT_EQ(transcribe_model_capabilities(mr.get())->max_audio_ms, r.max_ms) << r.name;
        EXPECT_EQ(mr->decoder_context.present, r.context) << r.name;
        EXPECT_EQ(mr->variant, "mine");
    }

    // A front end of another mel count loads; every run then fails.
    ModelPtr bad = load_model(write_model(dir, "b.gguf", VoxtralTiny{}, keys([](GgufBuilder & b) {
                                              // The encoder still expects 16 mel bins, so the
                                              // front end and the encoder now disagree.
                                              b.u32("stt.frontend.num_mels", 20);
                                          })),
                              &st);
    ASSERT_EQ(st, TRANSCRIBE_STATUS_OK);
    SessionPtr s = make_session(bad.get());
    LogCapture log;
    // The status is named after loading but comes from the run; the load above returned OK.
    EXPECT_EQ(run(s.get(), test_audio(0.1)), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR, "voxtral run: mel bins 20 != 16")) << log.all();
}

// The cache type follows the session's kv argument: 1 gives F32, while 0 and 2 both give F16. The
// cache has 4096 positions in all three cases, although the tiny model states only 1024.
TEST(VoxtralLoad, SessionCaches) {
    TempDir dir;
    ModelPtr m = load_model(write_model(dir, "m.gguf"));
    ASSERT_NE(m, nullptr);
    for (int kv : {0, 1, 2}) {
        // The session lives for one turn of the loop, and the model, declared outside it, outlives
        // all three.
        SessionPtr s = make_session(m.get(), 0, kv);
        const auto & vs = static_cast<const vx::VoxtralSession &>(*s);
        EXPECT_EQ(vs.kv.k->type, kv == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16) << kv;
        EXPECT_EQ(vs.kv.n_ctx, 4096);
    }
}

}  // namespace
}  // namespace voxtral_test
