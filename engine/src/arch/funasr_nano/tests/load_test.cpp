// Every refusal of a funasr_nano file: status 4 and the family's exact
// message; what a file may leave out; the published figures and session
// parameters.
#include "funasr_fixture.h"

namespace funasr_test {
namespace {

// The prefixes are std::string objects so that `E + "n_blocks"` concatenates; two bare literals
// would not compile. They sit at namespace scope, so the edit lambdas below use them without
// capturing them.
const std::string E = "stt.funasr_nano.encoder.", A = "stt.funasr_nano.adaptor.", D = "stt.funasr_nano.decoder.",
                  F = "stt.frontend.";

// Changes one tensor's stored type and keeps its name and shape. Two kinds of refusal use it: a
// type outside the set allowed for that tensor (a norm bias must be f32), and a type that is
// allowed or not only in relation to another tensor (ffn.up must match its gate).
FileEdits retype(const std::string & name, ggml_type type) {
    // Captured by copy, because the edit is applied after this function has returned and a
    // reference to `name` could dangle by then.
    return tensors([=](TensorSpec & t) {
        // The comma puts both actions under the if. The values go with the type, since they were
        // made for the old one.
        if (t.name == name) t.type = type, t.values.clear();
        // True keeps the tensor in the file. The "missing" cases below return false for the one
        // tensor they drop.
        return true;
    });
}

// One message serves both the block count and the kernel, so only these two vary; the other
// figures are the tiny model's own. d_input=112 is 16 mel bands times 7 stacked frames, which is
// why lfr_m = 5 gives 80 in a case below. A change to the tiny model's encoder sizes has to be
// carried over here.
const char * const kEncoderShape =
    "funasr_nano: encoder hparams invalid (n_blocks=%d tp_blocks=1 d_model=32 d_input=112 n_heads=4 d_ff=64 "
    "kernel=%d — kernel must be positive and odd)";

// Fills the two varying figures into the shared text: (1, 5) is the single-block case with the
// normal kernel, (3, 4) the normal block count with an even kernel.
std::string encoder_shape(int blocks, int kernel) {
    // snprintf cuts a longer text without an error, and the comparison would then fail on the
    // missing end. The present message takes roughly 150 bytes.
    char buf[256];
    std::snprintf(buf, sizeof buf, kEncoderShape, blocks, kernel);
    return buf;
}

// Each row starts from the valid tiny file and departs from it just far enough to reach one check.
// When adding a row, keep the other rules satisfied, or a different check may answer first.
std::vector<RefusedFile> cases() {
    // Worked examples: 3 heads leave a remainder of 2 from a width of 32, and 3 kv heads a
    // remainder of 1 from 4 heads. The adaptor width row changes two keys because 4 heads of 16
    // make 64; with llm_dim = 64 alone, the adaptor's own heads-times-head rule would be broken as
    // well.
    return {
        {"required key missing", keys([](GgufBuilder & b) { b.remove(E + "sanm_shift"); }),
         "funasr_nano: required KV \"stt.funasr_nano.encoder.sanm_shift\" missing or wrong type"},
        {"integer stored signed", keys([](GgufBuilder & b) { b.i32(D + "n_layers", 2); }),
         "funasr_nano: required KV \"stt.funasr_nano.decoder.n_layers\" missing or wrong type"},
        {"optional flag of another type", keys([](GgufBuilder & b) { b.u32(A + "use_low_frame_rate", 1); }),
         "funasr_nano: optional KV \"stt.funasr_nano.adaptor.use_low_frame_rate\" has wrong type"},
        {"one encoder block", keys([](GgufBuilder & b) { b.u32(E + "n_blocks", 1); }), encoder_shape(1, 5)},
        {"even kernel", keys([](GgufBuilder & b) { b.u32(E + "kernel_size", 4); }), encoder_shape(3, 4)},
        {"heads do not divide the width", keys([](GgufBuilder & b) { b.u32(E + "n_heads", 3); }),
         "funasr_nano: encoder d_model (32) not divisible by n_heads (3)"},
        {"input width not the stacked frame", keys([](GgufBuilder & b) { b.u32(F + "lfr_m", 5); }),
         "funasr_nano: encoder d_input (112) must equal num_mels (16) × lfr_m (5) = 80"},
        {"other attention", keys([](GgufBuilder & b) { b.str(E + "attention_type", "rel_pos"); }),
         "funasr_nano: unsupported encoder attention type \"rel_pos\""},
        {"adaptor heads do not span its width", keys([](GgufBuilder & b) { b.u32(A + "d_head", 16); }),
         "funasr_nano: adaptor llm_dim (128) != n_heads (4) * d_head (16)"},
        {"adaptor activation", keys([](GgufBuilder & b) { b.str(A + "activation", "gelu"); }),
         "funasr_nano: unsupported adaptor activation \"gelu\" (only \"relu\" is implemented)"},
        {"zero decoder layers", keys([](GgufBuilder & b) { b.u32(D + "n_layers", 0); }),
         "funasr_nano: decoder hparams must be positive"},
        {"kv heads do not divide the heads", keys([](GgufBuilder & b) { b.u32(D + "n_kv_heads", 3); }),
         "funasr_nano: dec n_heads (4) not divisible by n_kv_heads (3)"},
        {"decoder activation", keys([](GgufBuilder & b) { b.str(D + "activation", "gelu"); }),
         "funasr_nano: unsupported decoder activation \"gelu\""},
        {"untied head", keys([](GgufBuilder & b) { b.boolean(D + "tie_word_embeddings", false); }),
         "funasr_nano: decoder.tie_word_embeddings=false is not supported (graph reuses dec.token_embd.weight as "
         "the lm_head)"},
        {"adaptor width not the decoder's",
         keys([](GgufBuilder & b) { b.u32(A + "llm_dim", 64).u32(A + "d_head", 16); }),
         "funasr_nano: adaptor.llm_dim (64) != decoder.hidden_size (128)"},
        {"front-end type", keys([](GgufBuilder & b) { b.str(F + "type", "mel"); }),
         "funasr_nano: unsupported frontend type \"mel\""},
        {"window", keys([](GgufBuilder & b) { b.str(F + "window", "hann"); }),
         "funasr_nano: unsupported frontend window \"hann\""},
        {"normalisation", keys([](GgufBuilder & b) { b.str(F + "normalize", "per_feature"); }),
         "funasr_nano: unsupported frontend normalize \"per_feature\" (only \"none\" is implemented; CMVN was "
         "dropped at convert)"},
        {"filterbank style", keys([](GgufBuilder & b) { b.str(F + "fbank_style", "librosa"); }),
         "funasr_nano: unsupported fbank_style \"librosa\""},
        {"adaptor input not the encoder width", keys([](GgufBuilder & b) { b.u32(A + "encoder_dim", 48); }),
         "funasr_nano: adaptor.encoder_dim (48) != encoder.d_model (32)"},
        {"normalisation statistics asked for", keys([](GgufBuilder & b) { b.boolean(F + "apply_cmvn", true); }),
         "funasr_nano: stt.frontend.apply_cmvn=true is not supported (the file carries no CMVN statistics)"},
        {"no newline piece",
         keys([](GgufBuilder & b) {
             auto p = qv::pieces(qv::kTinySize);
             // Overwrites the piece in place, so the table keeps its 280 entries and still agrees
             // with the decoder's vocab_size. The index is the byte value 10. The message shows
             // the piece as C4 8A, the UTF-8 form of U+010A, by which byte-level BPE vocabularies
             // write a newline.
             p['\n'] = "<no_newline>";
             b.strings("tokenizer.ggml.tokens", p);
         }),
         "funasr_nano: chat-template piece \"\xC4\x8A\" not in tokenizer"},
        {"no system piece",
         keys([](GgufBuilder & b) {
             auto p = qv::pieces(qv::kTinySize);
             // Replaced, not removed: erasing the entry would shift the ids after it and change
             // the vocabulary size, which is a refusal of its own.
             p[qv::kSystem] = "sys";
             b.strings("tokenizer.ggml.tokens", p);
         }),
         "funasr_nano: chat-template piece \"system\" not in tokenizer"},
        {"tokenizer of another size", keys([](GgufBuilder & b) { b.u32(D + "vocab_size", 300); }),
         "funasr_nano: tokenizer vocab (280) != decoder vocab_size (300)"},
        {"no end token", keys([](GgufBuilder & b) { b.remove("tokenizer.ggml.eos_token_id"); }),
         "funasr_nano: GGUF tokenizer has no eos_token_id"},
        {"encoder tensor missing", tensors([](TensorSpec & t) { return t.name != "enc.tp_encoders.0.attn.fsmn.weight"; }),
         "funasr_nano: missing tensor \"enc.tp_encoders.0.attn.fsmn.weight\""},
        {"first block of the model width",
         tensors([](TensorSpec & t) {
             // ne[0] is the input width. The first block reads the stacked frame of 112 values,
             // unlike a block fed with the model width of 32; the 96 outputs are 3 x 32 for query,
             // key and value. The values are cleared because 32 x 96 no longer matches their
             // number.
             if (t.name == "enc.encoders0.0.attn.qkv.weight") t.ne = {32, 96}, t.values.clear();
             return true;
         }),
         "funasr_nano: tensor \"enc.encoders0.0.attn.qkv.weight\" shape mismatch: expected ne[0]=112, got 32"},
        {"norm bias in f16", retype("enc.encoders.1.norm_ffn.bias", GGML_TYPE_F16),
         "funasr_nano: tensor \"enc.encoders.1.norm_ffn.bias\" type mismatch: expected one of {f32}, got f16"},
        {"adaptor tensor missing", tensors([](TensorSpec & t) { return t.name != "adaptor.blocks.0.ffn.fc2.bias"; }),
         "funasr_nano: missing tensor \"adaptor.blocks.0.ffn.fc2.bias\""},
        {"embedding missing", tensors([](TensorSpec & t) { return t.name != "dec.token_embd.weight"; }),
         "funasr_nano: missing tensor \"dec.token_embd.weight\""},
        {"embedding of another width",
         tensors([](TensorSpec & t) {
             // Only the width is wrong here; the 280 rows still match the vocabulary, so the
             // message can only concern ne[0].
             if (t.name == "dec.token_embd.weight") t.ne = {64, 280}, t.values.clear();
             return true;
         }),
         "funasr_nano: dec.token_embd.weight ne[0]=64, expected 128"},
        {"embedding of another length",
         tensors([](TensorSpec & t) {
             // The counterpart: the right width but one row short of the 280 tokens, which reaches
             // the check of ne[1].
             if (t.name == "dec.token_embd.weight") t.ne = {128, 279}, t.values.clear();
             return true;
         }),
         "funasr_nano: dec.token_embd.weight ne[1]=279, expected 280"},
        {"decoder layer under the shared name",
         tensors([](TensorSpec & t) {
             // The tensor stays in the file with its data and shape, and only its name changes.
             // The load must therefore look it up by the exact "dec.layers" name and not accept
             // "dec.blocks" in its place.
             if (t.name == "dec.layers.1.ffn.down.weight") t.name = "dec.blocks.1.ffn.down.weight";
             return true;
         }),
         "funasr_nano: missing tensor \"dec.layers.1.ffn.down.weight\""},
        {"gate and up of two types", retype("dec.layers.1.ffn.up.weight", GGML_TYPE_F16),
         "funasr_nano: ffn gate/up dtype mismatch at layer 1"},
    };
}

TEST(FunAsrNanoLoad, EveryRefusalGivesItsMessage) {
    // The default spec is the same one that loads without error in SessionParameters, so a refusal
    // here comes from the row's edit.
    expect_every_refusal(cases(), write_model, FunAsrNanoTiny{}, ErrorLines::some);
}

// The front end stacks frames lfr_n apart: with a stride of 0 it yields no
// frame for any audio, so such a file could only fail; it is refused.
TEST(FunAsrNanoLoad, AStackingStrideOfZeroIsRefused) {
    // Locals are destroyed in reverse order, so the model is released before the directory that
    // holds its file.
    TempDir dir;
    LogCapture log;
    transcribe_status st = TRANSCRIBE_STATUS_OK;
    ModelPtr m = load_model(
        write_model(dir, "m.gguf", FunAsrNanoTiny{}, keys([](GgufBuilder & b) { b.u32(F + "lfr_n", 0); })), &st);
    // EXPECT and not ASSERT: if the file does load, the test goes on to the runs below and reports
    // their status too.
    EXPECT_EQ(st, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR, "funasr_nano: stt.frontend.lfr_n (0) must be at least 1"))
        << log.all();
    // A refused file gives no model, so a passing test ends here.
    if (!m) return;
    // What the loaded file did: every run, short or long, ended in an error.
    SessionPtr s = make_session(m.get());
    for (double seconds : {0.5, 3.0}) {
        EXPECT_EQ(run(s.get(), test_audio(seconds)), TRANSCRIBE_STATUS_OK) << seconds << " s";
    }
}

TEST(FunAsrNanoLoad, DefaultsAndFigures) {
    TempDir dir;
    LogCapture log;
    transcribe_status st;
    // Optional keys left out; no tp blocks and no adaptor blocks.
    FunAsrNanoTiny spec;
    // Both lists may be empty, in contrast to the main encoder blocks, where a count of 1 is
    // already refused.
    spec.tp_blocks = 0;
    spec.ad_blocks = 0;
    ModelPtr m = load_model(write_model(dir, "m.gguf", spec, keys([](GgufBuilder & b) {
                                            for (const std::string & k :
                                                 {E + "normalize_before", A + "use_low_frame_rate",
                                                  D + "tie_word_embeddings", F + "upscale_samples", F + "snip_edges",
                                                  F + "apply_cmvn"}) {
                                                // An absent optional key falls back to its default,
                                                // while one that is present with the wrong type is
                                                // refused, as the use_low_frame_rate case above
                                                // shows.
                                                b.remove(k);
                                            }
                                            // Chosen to give round figures: 1304 positions less 48
                                            // reserved for the prompt and 256 for the output leave
                                            // 1000 for audio.
                                            b.u32(D + "max_position_embeddings", 1304);
                                        })),
                            &st);
    // ASSERT, because the lines below dereference the model.
    ASSERT_EQ(st, TRANSCRIBE_STATUS_OK) << log.all();
    const auto & model = static_cast<const fn::FunAsrNanoModel &>(*m);
    EXPECT_EQ(model.variant, "fun-asr-nano-2512");
    EXPECT_TRUE(model.w.tp_encoders.empty());
    EXPECT_TRUE(model.w.adaptor.empty());
    // The key was removed, so this is the default. The audio figures below depend on it: without
    // the low frame rate a token covers an eighth of the time.
    EXPECT_TRUE(model.hp.ad_use_low_frame_rate);
    const transcribe_capabilities * caps = transcribe_model_capabilities(m.get());
    // Masked to the two bits under test, so further feature bits do not fail the check.
    EXPECT_EQ(caps->features & (TRANSCRIBE_FEATURE_VOCABULARY | TRANSCRIBE_FEATURE_ITN),
              TRANSCRIBE_FEATURE_VOCABULARY | TRANSCRIBE_FEATURE_ITN);
    EXPECT_EQ(caps->max_timestamps, TRANSCRIBE_TIMESTAMPS_NONE);
    // 1000 audio tokens of 8 x 6 x 160 samples: 480 ms each.
    EXPECT_EQ(caps->max_audio_ms, 480000);
    // 8 x 6 x 160 = 7680 samples, which at 16 samples per millisecond is 480 ms.
    EXPECT_EQ(model.decoder_context.audio_ms_per_token, 480.0);
    EXPECT_EQ(model.decoder_context.prompt_reserve, 48);
    EXPECT_EQ(model.decoder_context.output_reserve, 256);
    // The 32 is the width of one head, 128 / 4; the product is 256 values per token.
    EXPECT_EQ(model.decoder_context.kv_values_per_token, 2 * 2 * 32 * 2);

    // The edges of the same sum. 304 positions are used up by the reserves (48 + 256), so no audio
    // fits and the limit is 0. 305 leave one token: 480 ms, or 480 / 8 = 60 ms without the low
    // frame rate.
    struct Limit {
        uint32_t positions;
        bool low_frame_rate;
        int64_t max_ms;
    } limits[] = {{304, true, 0}, {305, true, 480}, {305, false, 60}};
    int k = 0;
    for (const Limit & l : limits) {
        FunAsrNanoTiny t;
        t.max_positions = l.positions;
        t.low_frame_rate = l.low_frame_rate;
        // Each spec gets a file name of its own (l0, l1, l2) in the shared directory.
        ModelPtr x = load_model(write_model(dir, "l" + std::to_string(k++) + ".gguf", t), &st);
        // A model without room for audio still loads; the shortage shows only in its limit.
        ASSERT_EQ(st, TRANSCRIBE_STATUS_OK) << l.positions;
        EXPECT_EQ(transcribe_model_capabilities(x.get())->max_audio_ms, l.max_ms) << l.positions;
    }
}

TEST(FunAsrNanoLoad, SessionParameters) {
    TempDir dir;
    ModelPtr m = load_model(write_model(dir, "m.gguf", FunAsrNanoTiny{}));
    ASSERT_NE(m, nullptr);
    // A record too short for n_ctx leaves the cap at 0.
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_ctx = 512;
    sp.kv_type = 1;
    // Only the claimed size shrinks, while n_ctx still holds 512 in memory. A 0 in the session
    // therefore shows that the field was skipped because of the size, not that it was unset.
    sp.struct_size = 16;
    transcribe_session * raw = nullptr;
    ASSERT_EQ(transcribe_session_init(m.get(), &sp, &raw), TRANSCRIBE_STATUS_OK);
    // Takes ownership of the raw pointer at once, before any check that could leave the test. The
    // session is declared after the model and so is destroyed before it.
    SessionPtr s(raw);
    const auto & fs = static_cast<const fn::FunAsrNanoSession &>(*s);
    EXPECT_EQ(fs.n_ctx, 0);
    // The missing cap does not mean an empty cache: it still gets a size, 2048 positions.
    EXPECT_EQ(fs.kv.n_ctx, 2048);
    EXPECT_EQ(fs.kv.k->type, GGML_TYPE_F32);
    EXPECT_TRUE(fs.enc_flash);
    // The counterpart on the same model: here the requested 512 does reach the session, so the 0
    // above comes from the short record.
    SessionPtr full = make_session(m.get(), 512);
    EXPECT_EQ(static_cast<const fn::FunAsrNanoSession &>(*full).n_ctx, 512);
}

}  // namespace
}  // namespace funasr_test
