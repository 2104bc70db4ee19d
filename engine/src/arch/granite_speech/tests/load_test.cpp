// Every refusal of a granite_speech file with its exact message; what a file
// may leave out; the figures a load derives (longest audio, milliseconds per
// audio token, capabilities); the folded batch norms; session creation and
// the run-parameter checks.
#include <cmath>

#include "folded_batch_norm.h"
#include "granite_fixture.h"

namespace granite_test {
namespace {

// Key prefixes at namespace scope, so the edit lambdas below can use them without a capture.
const std::string E = "stt.granite.encoder.", P = "stt.granite.projector.", D = "stt.granite.decoder.",
                  F = "stt.frontend.";

std::vector<RefusedFile> cases() {
    // Each row has a name, the edit applied to the default file and the exact message expected. An
    // edit has to pass the checks that come before the one it aims at: the two range cases for
    // cat_hidden_layers also set the projector's input width to 16 * (1 + 1) = 32, or the width
    // message would come instead.
    return {
        {"required key missing", keys([](GgufBuilder & b) { b.remove(E + "context_size"); }),
         "granite: required KV \"stt.granite.encoder.context_size\" missing or wrong type"},
        {"required float of another type", keys([](GgufBuilder & b) { b.u32(D + "logits_scaling", 2); }),
         "granite: required KV \"stt.granite.decoder.logits_scaling\" missing or wrong type"},
        {"zero encoder size", keys([](GgufBuilder & b) { b.u32(E + "conv_expansion", 0); }),
         "granite: encoder hparams must be positive"},
        {"encoder size past 2^31", keys([](GgufBuilder & b) { b.u32(E + "output_dim", 0x80000000u); }),
         "granite: encoder hparams must be positive"},
        {"encoder heads do not span the width", keys([](GgufBuilder & b) { b.u32(E + "head_dim", 4); }),
         "granite: encoder n_heads * head_dim (2 * 4) != hidden (16)"},
        {"blocks longer than the position table", keys([](GgufBuilder & b) { b.u32(E + "context_size", 9); }),
         "granite: context_size (9) > max_pos_emb (8)"},
        {"concatenation width", keys([](GgufBuilder & b) { b.i32s(E + "cat_hidden_layers", {1}); }),
         "granite: prj.encoder_hidden_size (16) does not match hidden*(1+|cat_hidden_layers|) = 16 * (1 + 1) = 32"},
        {"negative concatenation entry",
         keys([](GgufBuilder & b) { b.i32s(E + "cat_hidden_layers", {-1}).u32(P + "encoder_hidden_size", 32); }),
         "granite: cat_hidden_layers entry -1 out of range [0, 2)"},
        {"concatenation entry past the blocks",
         keys([](GgufBuilder & b) { b.i32s(E + "cat_hidden_layers", {2}).u32(P + "encoder_hidden_size", 32); }),
         "granite: cat_hidden_layers entry 2 out of range [0, 2)"},
        {"concatenation list of strings", keys([](GgufBuilder & b) { b.strings(E + "cat_hidden_layers", {"1"}); }),
         "granite: stt.granite.encoder.cat_hidden_layers has wrong type"},
        {"zero projector size", keys([](GgufBuilder & b) { b.u32(P + "intermediate", 0); }),
         "granite: projector hparams must be positive"},
        {"projector heads", keys([](GgufBuilder & b) { b.u32(P + "n_heads", 3); }),
         "granite: projector hidden (16) not divisible by n_heads (3)"},
        {"projector activation", keys([](GgufBuilder & b) { b.str(P + "hidden_act", "relu"); }),
         "granite: unsupported projector hidden_act \"relu\" (only gelu)"},
        {"projector positions", keys([](GgufBuilder & b) { b.str(P + "position_embedding_type", "relative"); }),
         "granite: unsupported projector position_embedding_type \"relative\" (only absolute)"},
        {"zero decoder layers", keys([](GgufBuilder & b) { b.u32(D + "n_layers", 0); }),
         "granite: decoder hparams must be positive"},
        {"kv heads do not divide the heads", keys([](GgufBuilder & b) { b.u32(D + "n_kv_heads", 3); }),
         "granite: dec n_heads (4) not divisible by n_kv_heads (3)"},
        {"decoder heads do not span the width", keys([](GgufBuilder & b) { b.u32(D + "head_dim", 8); }),
         "granite: dec n_heads * head_dim (4 * 8) != hidden (64)"},
        {"decoder activation", keys([](GgufBuilder & b) { b.str(D + "hidden_act", "gelu"); }),
         "granite: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
        {"zero residual factor", keys([](GgufBuilder & b) { b.f32(D + "residual_multiplier", 0.0f); }),
         "granite: decoder multipliers must be > 0 (emb=2, logits=1.5, attn=0.25, residual=0)"},
        {"NaN embedding factor", keys([](GgufBuilder & b) { b.f32(D + "embedding_multiplier", NAN); }),
         "granite: decoder multipliers must be > 0 (emb=nan, logits=1.5, attn=0.25, residual=0.75)"},
        {"front-end type", keys([](GgufBuilder & b) { b.str(F + "type", "fbank"); }),
         "granite: unsupported frontend type \"fbank\""},
        {"front-end normalisation", keys([](GgufBuilder & b) { b.str(F + "normalize", "per_feature"); }),
         "granite: unsupported frontend normalize \"per_feature\" (only \"per_utterance\")"},
        {"mel scale", keys([](GgufBuilder & b) { b.str(F + "mel_norm", "slaney"); }),
         "granite: unsupported frontend mel_norm \"slaney\" (only \"htk\")"},
        {"tokenizer of another size", keys([](GgufBuilder & b) { b.u32(D + "vocab_size", 321); }),
         "granite: tokenizer vocab (320) != decoder vocab_size (321)"},
        {"no end token", keys([](GgufBuilder & b) { b.remove("tokenizer.ggml.eos_token_id"); }),
         "granite: tokenizer has no eos_token_id"},
        {"audio piece missing",
         keys([](GgufBuilder & b) {
             // Swaps one piece in the full default list, so the vocabulary keeps its size and the
             // load gets past the size check to the search for the piece.
             auto p = gp::pieces(gp::Plan{});
             p[gp::kAudio] = "<|sound|>";
             b.strings("tokenizer.ggml.tokens", p);
         }),
         "granite: tokenizer missing required piece \"<|audio|>\""},
        {"pad piece missing",
         keys([](GgufBuilder & b) {
             auto p = gp::pieces(gp::Plan{});
             p[gp::kPad] = "<|padding|>";
             b.strings("tokenizer.ggml.tokens", p);
         }),
         "granite: tokenizer missing required piece \"<|pad|>\""},
        {"stored window of another length", keys([](GgufBuilder & b) { b.tensor("frontend.window", GGML_TYPE_F32, {399}); }),
         "granite: tensor \"frontend.window\" has 399 elements, expected 400"},
        {"projector tensor missing",
         tensors([](TensorSpec & t) { return t.name != "proj.qformer.blocks.0.cross_attn.v.bias"; }),
         "granite: missing tensor \"proj.qformer.blocks.0.cross_attn.v.bias\""},
        {"batch-norm statistics quantised",
         tensors([](TensorSpec & t) {
             // Changes the type and keeps the tensor. Returning true leaves it in the file; the
             // missing-tensor case above returns false for the one it drops.
             if (t.name == "enc.blocks.1.conv.bn.running_var") t.type = GGML_TYPE_F16;
             return true;
         }),
         "granite: tensor \"enc.blocks.1.conv.bn.running_var\" type mismatch: expected one of {f32}, got f16"},
        {"gate and up of two types",
         tensors([](TensorSpec & t) {
             // Changes the up matrix of block 1 alone, so its gate keeps the old type and the
             // message has to name layer 1.
             if (t.name == "dec.blocks.1.ffn.up.weight") t.type = GGML_TYPE_F16;
             return true;
         }),
         "granite: ffn gate/up dtype mismatch at dec layer 1"},
        {"untied head missing",
         {[](GgufBuilder & b) { b.boolean(D + "tie_word_embeddings", false); }, nullptr},
         "granite: missing tensor \"dec.output.weight\""},
    };
}

TEST(GraniteLoad, EveryRefusalGivesItsMessage) {
    expect_every_refusal(cases(), write_model, gp::Plan{}, ErrorLines::some);
}

// Files whose tensors agree with their keys but whose encoder graph could
// not be run as they say: refused at load.
TEST(GraniteLoad, RefusedConsistentFiles) {
    // Carries a whole plan instead of an edit, because the writer must lay out tensors that match
    // the unusual keys; editing a key alone would run into another check.
    struct Row {
        const char * name;
        gp::Plan plan;
        std::string message;
    };
    // The encoder remembers a block output once however often the list names
    // it, so the concatenation would be narrower than the projector's input.
    gp::Plan repeated;
    // Two entries declare an input width of 16 * (1 + 2) = 48, while one output kept once gives 16
    // * 2 = 32.
    repeated.cat_hidden_layers = {1, 1};
    // The depthwise convolution pads (K - 1) / 2 frames at each end: an even
    // kernel returns one frame fewer than the block's input.
    gp::Plan even_kernel;
    // With K = 4 the padding is 1 at each end, so T frames become T + 2 - 3 = T - 1. With K = 5 it
    // is 2 at each end and T + 4 - 4 = T.
    even_kernel.conv_kernel = 4;
    const Row rows[] = {
        {"concatenation entry named twice", repeated,
         "granite: cat_hidden_layers entry 1 repeated (each block output is concatenated once)"},
        {"even convolution kernel", even_kernel, "granite: encoder conv_kernel_size (4) must be odd"},
    };
    for (const Row & r : rows) {
        SCOPED_TRACE(r.name);
        // The edits are empty: the file is refused exactly as the plan wrote it. Rows go in one at
        // a time because each has its own plan.
        expect_every_refusal({{r.name, {}, r.message}}, write_model, r.plan, ErrorLines::some);
    }
}

TEST(GraniteLoad, LongestAudio) {
    // The first row traced: 4096 positions less the reserves of 64 and 256 leave 3776; at 3
    // queries per window that is 1258 whole windows, the remainder of 2 being dropped. A frame is
    // two hops of 160 samples at 16000 Hz, 20 ms, so 1258 * 15 * 20 = 377400 ms.
    struct Row {
        int32_t window, rate, hop, sr, positions;
        // Zero stands for every setting from which no length can be derived. The last rows hold
        // this for a zero window, hop and sample rate, values the calculation must not divide by.
        int64_t ms;
    } rows[] = {
        {15, 5, 160, 16000, 4096, 377400},  // 1258 windows of 15 frames of 20 ms
        {16, 5, 160, 16000, 4096, 402560},  // 3 queries, longer windows
        {15, 0, 160, 16000, 4096, 377400},  // no rate: 3 queries
        {15, 5, 160, 16000, 320, 0},        // nothing left after the reserve
        {15, 5, 160, 16000, 322, 0},        // two positions: no whole window of 3 queries
        {15, 5, 160, 16000, 323, 300},      // one window of 15 frames of 20 ms
        {4, 5, 160, 16000, 4096, 0},        // window shorter than the rate
        {0, 0, 160, 16000, 4096, 0},
        {15, 5, 0, 16000, 4096, 0},
        {15, 5, 160, 0, 4096, 0},
    };
    for (const Row & r : rows) {
        // A fresh struct for each row, so no value carries over. It needs no file or model: the
        // figure follows from these five fields.
        gs::GraniteHParams hp;
        hp.window_size = r.window, hp.downsample_rate = r.rate, hp.hop_length = r.hop, hp.sample_rate = r.sr;
        hp.dec_max_position_embeddings = r.positions;
        EXPECT_EQ(gs::granite_max_audio_ms(hp), r.ms) << r.window << " " << r.rate << " " << r.positions;
    }
}

TEST(GraniteLoad, DefaultsFiguresAndFixUps) {
    TempDir dir;
    LogCapture log;
    transcribe_status st;
    // The file is written through a local builder and not through write_model, because the
    // batch-norm check at the end needs the statistics as they were stored.
    GgufBuilder b(3);
    gp::build(b, gp::Plan{});
    const std::string path = dir.file("m.gguf");
    ASSERT_TRUE(b.write(path));
    ModelPtr m = load_model(path, &st);
    ASSERT_EQ(st, TRANSCRIBE_STATUS_OK) << log.all();
    const auto & model = static_cast<const gs::GraniteModel &>(*m);
    // No "stt.variant": the model's default name, plain prompt wording.
    EXPECT_EQ(model.variant, "granite-speech");
    // The parameters keep the empty value as read, while the model gets the default name; the two
    // must not be mixed up when the variant is tested.
    EXPECT_EQ(model.hp.variant, "");
    const transcribe_capabilities * caps = transcribe_model_capabilities(m.get());
    // The same figure as the first row of LongestAudio, here reached through a real file and the
    // public interface.
    EXPECT_EQ(caps->max_audio_ms, 377400);
    EXPECT_EQ(caps->max_timestamps, TRANSCRIBE_TIMESTAMPS_WORD);
    EXPECT_TRUE(caps->translate);
    // Compares just the bits under the mask, so other feature flags may be set without failing the
    // test.
    EXPECT_EQ(caps->features & 0x4C8u,
              0x08u | TRANSCRIBE_FEATURE_DIARIZATION | TRANSCRIBE_FEATURE_VOCABULARY |
                  TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX);
    // A window of 15 frames of 20 ms lasts 300 ms and gives 3 audio tokens, hence 100 ms each.
    EXPECT_EQ(model.decoder_context.audio_ms_per_token, 100.0);
    // This reserve and the next add up to 320 positions, which is why LongestAudio expects 0 for a
    // decoder of exactly that size.
    EXPECT_EQ(model.decoder_context.prompt_reserve, 64);
    EXPECT_EQ(model.decoder_context.output_reserve, 256);
    // The 16 is the width of one decoder head, 64 over 4 heads; the product is 128 values for each
    // token.
    EXPECT_EQ(model.decoder_context.kv_values_per_token, 2 * 2 * 16 * 2);
    EXPECT_EQ(model.hp.eos_token_id, gp::kEndOfText);
    EXPECT_EQ(model.hp.pad_token_id, gp::kPad);
    EXPECT_EQ(model.chat.end_of_role, gp::kEndOfRole);
    // The default plan ties the output to the embeddings, so no separate head may be set.
    EXPECT_EQ(model.w.output, nullptr);
    EXPECT_NE(model.w.dec[0].gate_up, nullptr);

    // The folded batch norm follows the stored statistics.
    engine_test::expect_folded_batch_norm(b, "enc.blocks.1.conv.bn.", model.w.enc[1].bn_scale, model.w.enc[1].bn_shift,
                                          1e-5);
}

// What a file may do: leave out capabilities and role pieces, concatenate
// earlier block outputs, store an output head it says is tied.
TEST(GraniteLoad, VariationsThatLoad) {
    TempDir dir;
    struct Row {
        const char * name;
        gp::Plan plan;
        FileEdits edits;
    };
    gp::Plan no_caps;
    // The four flags are cleared together; the branch for this row below checks the timestamps and
    // the feature bits that depend on them.
    no_caps.word_timestamps = no_caps.speaker_diarization = no_caps.vocabulary = no_caps.transcript_prefix = false;
    gp::Plan no_roles;
    no_roles.role_pieces = false;
    gp::Plan cat;
    cat.cat_hidden_layers = {0, 1};
    gp::Plan untied;
    // Makes the writer store a separate head. The same plan serves two rows: in one an edit sets
    // the key back to tied, so key and tensors disagree on purpose.
    untied.tied = false;
    const Row rows[] = {
        {"no capabilities", no_caps, {}},
        {"no role pieces", no_roles, {}},
        {"two concatenated outputs", cat, {}},
        {"stored head, tied", untied, keys([](GgufBuilder & b) { b.boolean(D + "tie_word_embeddings", true); })},
        {"stored head, untied", untied, {}},
    };
    // Numbers the files, so that each row gets its own one in the shared directory.
    int k = 0;
    for (const Row & r : rows) {
        LogCapture log;
        transcribe_status st;
        ModelPtr m = load_model(write_model(dir, std::to_string(k++) + ".gguf", r.plan, r.edits), &st);
        ASSERT_EQ(st, TRANSCRIBE_STATUS_OK) << r.name << "\n" << log.all();
        const auto & model = static_cast<const gs::GraniteModel &>(*m);
        const transcribe_capabilities * caps = transcribe_model_capabilities(m.get());
        // The checks are chosen by the row's name, and the last branch takes whatever no other
        // name matched. A renamed or added row therefore ends up in the checks for an untied head
        // unless it gets a branch here.
        if (std::string(r.name) == "no capabilities") {
            EXPECT_EQ(caps->max_timestamps, TRANSCRIBE_TIMESTAMPS_NONE);
            EXPECT_EQ(caps->features & 0x4C0u, 0u);
            // A word-timestamp request is refused by the engine before the run.
            SessionPtr s = make_session(m.get());
            // The other parameters are plain, so the timestamps are the one thing the engine can
            // object to.
            transcribe_run_params p = plain_params();
            p.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
            const std::vector<float> pcm = test_audio(0.3);
            EXPECT_EQ(transcribe_run(s.get(), pcm.data(), static_cast<int32_t>(pcm.size()), &p),
                      TRANSCRIBE_STATUS_UNSUPPORTED_TIMESTAMPS);
        } else if (std::string(r.name) == "no role pieces") {
            // Missing role pieces are marked with -1 and do not stop the load, in contrast to the
            // audio and pad pieces, whose absence is refused.
            EXPECT_EQ(model.chat.start_of_role, -1);
            EXPECT_EQ(model.chat.end_of_role, -1);
        } else if (std::string(r.name) == "two concatenated outputs") {
            // Width 16 for the last block and for each of the two listed outputs: 16 * (1 + 2) =
            // 48.
            EXPECT_EQ(model.hp.prj_encoder_hidden, 48);
        } else if (std::string(r.name) == "stored head, tied") {
            // The key decides, not the tensor: a head that is stored but declared tied is left
            // unused.
            EXPECT_EQ(model.w.output, nullptr);
        } else {
            EXPECT_NE(model.w.output, nullptr);
            // The decoder must use the very head that was loaded, not a tensor of its own.
            EXPECT_EQ(model.decoder.output, model.w.output);
        }
    }
}

// The run-parameter checks, on a model that advertises speaker attribution
// and one that does not.
TEST(GraniteLoad, RunValidation) {
    TempDir dir;
    ModelPtr m = load_model(write_model(dir, "m.gguf", gp::Plan{}));
    gp::Plan plain;
    plain.speaker_diarization = false;
    ModelPtr no_saa = load_model(write_model(dir, "n.gguf", plain));
    ASSERT_NE(m, nullptr);
    ASSERT_NE(no_saa, nullptr);
    // Both sessions are declared after their models and so are destroyed before them.
    SessionPtr s = make_session(m.get()), n = make_session(no_saa.get());
    const int32_t ON = TRANSCRIBE_TOGGLE_ON;
    // saa_model picks the session, the next four fields are copied into the run parameters, and
    // want is the verdict of run_validate alone. In the last row diarization, segment times and a
    // prefix all pass on the model without speaker attribution, so the speaker rules apply where
    // the model advertises it.
    struct Row {
        const char * name;
        bool saa_model;
        int32_t task, timestamps, diarize;
        const char * prefix;
        transcribe_status want;
    } rows[] = {
        {"plain", true, TRANSCRIBE_TASK_TRANSCRIBE, TRANSCRIBE_TIMESTAMPS_NONE, 0, nullptr, TRANSCRIBE_STATUS_OK},
        {"prefix in plain transcription", true, TRANSCRIBE_TASK_TRANSCRIBE, TRANSCRIBE_TIMESTAMPS_NONE, 0, "so",
         TRANSCRIBE_STATUS_OK},
        {"prefix with word timestamps", true, TRANSCRIBE_TASK_TRANSCRIBE, TRANSCRIBE_TIMESTAMPS_WORD, 0, "so",
         TRANSCRIBE_STATUS_INVALID_ARGUMENT},
        {"prefix with speakers", true, TRANSCRIBE_TASK_TRANSCRIBE, TRANSCRIBE_TIMESTAMPS_NONE, ON, "so",
         TRANSCRIBE_STATUS_INVALID_ARGUMENT},
        {"speakers when translating", true, TRANSCRIBE_TASK_TRANSLATE, TRANSCRIBE_TIMESTAMPS_NONE, ON, nullptr,
         TRANSCRIBE_STATUS_INVALID_ARGUMENT},
        {"speakers with segment times", true, TRANSCRIBE_TASK_TRANSCRIBE, TRANSCRIBE_TIMESTAMPS_SEGMENT, ON, nullptr,
         TRANSCRIBE_STATUS_UNSUPPORTED_TIMESTAMPS},
        {"speakers with word times", true, TRANSCRIBE_TASK_TRANSCRIBE, TRANSCRIBE_TIMESTAMPS_WORD, ON, nullptr,
         TRANSCRIBE_STATUS_UNSUPPORTED_TIMESTAMPS},
        {"speakers, automatic times", true, TRANSCRIBE_TASK_TRANSCRIBE, TRANSCRIBE_TIMESTAMPS_AUTO, ON, nullptr,
         TRANSCRIBE_STATUS_OK},
        {"speakers off", true, TRANSCRIBE_TASK_TRANSCRIBE, TRANSCRIBE_TIMESTAMPS_WORD, TRANSCRIBE_TOGGLE_OFF, nullptr,
         TRANSCRIBE_STATUS_OK},
        {"speakers on a model without them", false, TRANSCRIBE_TASK_TRANSCRIBE, TRANSCRIBE_TIMESTAMPS_SEGMENT, ON,
         "so", TRANSCRIBE_STATUS_OK},
    };
    for (const Row & r : rows) {
        // Starts from initialised parameters each time, so the fields a row does not set keep
        // their defaults.
        transcribe_run_params p = plain_params();
        p.task = r.task, p.timestamps = r.timestamps, p.diarize = r.diarize, p.prefix = r.prefix;
        // A new capture for each row: a message logged for an earlier row cannot satisfy a later
        // one.
        LogCapture log;
        EXPECT_EQ(gs::run_validate(r.saa_model ? s.get() : n.get(), &p), r.want) << r.name;
        // The status alone does not tell the reasons apart: speakers when translating also gives
        // INVALID_ARGUMENT, but has no prefix and so must not be held to this message.
        if (r.prefix && r.want == TRANSCRIBE_STATUS_INVALID_ARGUMENT) {
            EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR,
                                     "granite: a transcript prefix is supported in plain transcription only (not word "
                                     "timestamps or speaker attribution)"))
                << r.name;
        }
    }
    // With neither session nor parameters there is nothing to object to, and the call must not
    // read through either pointer.
    EXPECT_EQ(gs::run_validate(nullptr, nullptr), TRANSCRIBE_STATUS_OK);
    // The engine asks before every run.
    transcribe_run_params p = plain_params();
    // The combination of the row with speakers and word times, now sent through the public call to
    // show that its refusal reaches the caller with the same status.
    p.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
    p.diarize = ON;
    const std::vector<float> pcm = test_audio(0.3);
    EXPECT_EQ(transcribe_run(s.get(), pcm.data(), static_cast<int32_t>(pcm.size()), &p),
              TRANSCRIBE_STATUS_UNSUPPORTED_TIMESTAMPS);
}

}  // namespace
}  // namespace granite_test
