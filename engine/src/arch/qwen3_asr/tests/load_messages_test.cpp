// Every refusal of a qwen3_asr file: status 4 and the family's exact message;
// and what a file may leave out.
#include "qwen3_fixture.h"

namespace qwen3_test {
namespace {

// Key prefixes for the edits below. The expected messages spell their keys out in full instead of
// reusing these strings, so a wrong prefix here fails the comparison rather than agreeing with
// itself.
const std::string E = "stt.qwen3_asr.encoder.", D = "stt.qwen3_asr.decoder.";

// Each row makes one edit to an otherwise loadable tiny file, so the message belongs to that edit
// alone. The numbers mix the edited value with the tiny model's own sizes, and changing those
// sizes means changing the texts. Setting rope_mrope_section_t to 5 brings the three sections to
// 15 against 32 / 2 = 16; the filterbank's 3216 is 16 mel bins times 201; audio token 280 is the
// first id outside a vocabulary of 280, whose ids end at 279.
std::vector<RefusedFile> cases() {
    return {
        {"required key missing", keys([](GgufBuilder & b) { b.remove(E + "d_model"); }),
         "qwen3_asr: required KV \"stt.qwen3_asr.encoder.d_model\" missing or wrong type"},
        {"required key of another type", keys([](GgufBuilder & b) { b.i32(E + "n_layers", 2); }),
         "qwen3_asr: required KV \"stt.qwen3_asr.encoder.n_layers\" missing or wrong type"},
        {"front-end string missing", keys([](GgufBuilder & b) { b.remove("stt.frontend.window"); }),
         "qwen3_asr: required KV \"stt.frontend.window\" missing or wrong type"},
        {"optional flag of another type", keys([](GgufBuilder & b) { b.u32(D + "rope_mrope_interleaved", 1); }),
         "qwen3_asr: optional KV \"stt.qwen3_asr.decoder.rope_mrope_interleaved\" has wrong type"},
        {"optional front-end number of another type", keys([](GgufBuilder & b) { b.str("stt.frontend.chunk_length", "30"); }),
         "qwen3_asr: \"stt.frontend.chunk_length\" has wrong type"},
        {"zero encoder heads", keys([](GgufBuilder & b) { b.u32(E + "n_heads", 0); }),
         "qwen3_asr: encoder hparams must be positive"},
        {"encoder heads do not divide the width", keys([](GgufBuilder & b) { b.u32(E + "n_heads", 3); }),
         "qwen3_asr: encoder d_model (32) not divisible by n_heads (3)"},
        {"zero decoder layers", keys([](GgufBuilder & b) { b.u32(D + "n_layers", 0); }),
         "qwen3_asr: decoder hparams must be positive"},
        {"kv heads do not divide the heads", keys([](GgufBuilder & b) { b.u32(D + "n_kv_heads", 3); }),
         "qwen3_asr: n_heads (4) not divisible by n_kv_heads (3)"},
        {"decoder activation", keys([](GgufBuilder & b) { b.str(D + "hidden_act", "gelu"); }),
         "qwen3_asr: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
        {"encoder activation", keys([](GgufBuilder & b) { b.str(E + "activation", "relu"); }),
         "qwen3_asr: unsupported encoder activation \"relu\" (only gelu)"},
        {"front-end type", keys([](GgufBuilder & b) { b.str("stt.frontend.type", "fbank"); }),
         "qwen3_asr: unsupported frontend type \"fbank\""},
        {"untied head", keys([](GgufBuilder & b) { b.boolean(D + "tie_word_embeddings", false); }),
         "qwen3_asr: decoder.tie_word_embeddings=false is not supported in this port (graph assumes tied lm_head)"},
        {"rotary sections short of half the head", keys([](GgufBuilder & b) { b.u32(D + "rope_mrope_section_t", 5); }),
         "qwen3_asr: mrope_section t+h+w (15) != head_dim/2 (16); single-modality RoPE reduction no longer valid"},
        {"rotary sections not interleaved", keys([](GgufBuilder & b) { b.boolean(D + "rope_mrope_interleaved", false); }),
         "qwen3_asr: dec_rope_mrope_interleaved=false is not supported; the decoder graph assumes the interleaved "
         "MRoPE layout"},
        {"encoder output of another width", keys([](GgufBuilder & b) { b.u32(E + "output_dim", 64); }),
         "qwen3_asr: enc_output_dim (64) != dec_hidden (128); audio injection requires matching dims"},
        {"front end of another mel count", keys([](GgufBuilder & b) { b.u32("stt.frontend.num_mels", 20); }),
         "qwen3_asr: stt.frontend.num_mels (20) != encoder.num_mel_bins (16)"},
        {"audio token past the vocabulary", keys([](GgufBuilder & b) { b.u32("stt.qwen3_asr.audio_token_id", 280); }),
         "qwen3_asr: audio token ids (280, 273, 274) must be below vocab_size (280)"},
        {"chat piece missing",
         keys([](GgufBuilder & b) {
             // One piece is renamed in place, so the list keeps its 280 entries. Dropping the
             // entry instead would change the tokenizer's size, which has a refusal of its own in
             // the next row.
             auto p = qv::pieces(qv::kTinySize);
             p[qv::kAssistant] = "helper";
             b.strings("tokenizer.ggml.tokens", p);
         }),
         "qwen3_asr: chat-template piece \"assistant\" not in tokenizer"},
        {"tokenizer of another size", keys([](GgufBuilder & b) { b.u32(D + "vocab_size", 300); }),
         "qwen3_asr: tokenizer vocab (280) != decoder vocab_size (300)"},
        {"no end token", keys([](GgufBuilder & b) { b.remove("tokenizer.ggml.eos_token_id"); }),
         "qwen3_asr: GGUF tokenizer has no eos_token_id"},
        {"stored filterbank of another size",
         keys([](GgufBuilder & b) { b.tensor("frontend.mel_filterbank", GGML_TYPE_F32, {10}); }),
         "qwen3_asr: tensor \"frontend.mel_filterbank\" has 10 elements, expected 3216"},
        {"unusable front end", keys([](GgufBuilder & b) { b.u32("stt.frontend.win_length", 800); }),
         "qwen3_asr: frontend config unusable"},
        {"encoder tensor missing", tensors([](TensorSpec & t) { return t.name != "enc.blocks.1.ffn.fc2.bias"; }),
         "qwen3_asr: missing tensor \"enc.blocks.1.ffn.fc2.bias\""},
        {"convolution kernel quantised",
         tensors([](TensorSpec & t) {
             // The kernel may be F32 or F16 only. BF16 takes two bytes a value just as F16 does,
             // so this row shows that the type itself is checked and not the size of the data.
             if (t.name == "enc.conv.1.weight") t.type = GGML_TYPE_BF16;
             // Returning true keeps the tensor in the file, edited or not. The rows for missing
             // tensors return false for the one name they drop.
             return true;
         }),
         "qwen3_asr: tensor \"enc.conv.1.weight\" type mismatch: expected one of {f32,f16}, got bf16"},
        {"token embedding missing", tensors([](TensorSpec & t) { return t.name != "dec.token_embd.weight"; }),
         "qwen3_asr: missing tensor \"dec.token_embd.weight\""},
        {"token embedding of another width",
         tensors([](TensorSpec & t) {
             // ne[0] is the width and ne[1] the number of rows. The values made for 128 x 280 no
             // longer fit 64 x 280, so they are cleared together with the change of shape.
             if (t.name == "dec.token_embd.weight") t.ne = {64, 280}, t.values.clear();
             return true;
         }),
         "qwen3_asr: dec.token_embd.weight ne[0]=64, expected 128"},
        {"token embedding of another length",
         tensors([](TensorSpec & t) {
             // One row more than the vocabulary, with the width left right, so the check of ne[1]
             // is the one that answers. A longer table is refused too, not just a shorter one.
             if (t.name == "dec.token_embd.weight") t.ne = {128, 281}, t.values.clear();
             return true;
         }),
         "qwen3_asr: dec.token_embd.weight ne[1]=281, expected 280"},
        {"gate and up of two types",
         tensors([](TensorSpec & t) {
             // Only the gate changes type while the up matrix beside it stays F32. The message
             // prints the ggml_type numbers, 8 for Q8_0 and 0 for F32. Editing layer 1 rather than
             // layer 0 also shows that the layer reported is the one at fault.
             if (t.name == "dec.blocks.1.ffn.gate.weight") t.type = GGML_TYPE_Q8_0;
             return true;
         }),
         "qwen3_asr: ffn gate/up dtype mismatch at layer 1 (8 vs 0)"},
        {"key norm of another length",
         tensors([](TensorSpec & t) {
             // The norm covers one head of 32 values. Here the first 16 values are kept, so that
             // the data still matches the shortened shape.
             if (t.name == "dec.blocks.0.attn.k_norm.weight") t.ne = {16}, t.values.resize(16);
             return true;
         }),
         "qwen3_asr: tensor \"dec.blocks.0.attn.k_norm.weight\" shape mismatch: expected ne[0]=32, got 16"},
        {"output norm missing", tensors([](TensorSpec & t) { return t.name != "dec.output_norm.weight"; }),
         "qwen3_asr: missing tensor \"dec.output_norm.weight\""},
    };
}

// Every row starts from the same default Qwen3AsrTiny, so a new row needs only its edit and its
// message.
TEST(Qwen3AsrLoad, EveryRefusalGivesItsMessage) {
    expect_every_refusal(cases(), write_model, Qwen3AsrTiny{}, ErrorLines::some_starting);
}

// The encoder cuts the features into chunks of 2 x n_window frames, counted
// in an int: a window of no frames (0, or a value past the signed range)
// cuts no chunk for any audio, and one of 2^30 frames or more has a chunk
// length past that range, so no run of such a file could cut its audio
// soundly; each is refused at load with its message. The largest window
// whose chunk still fits loads.
TEST(Qwen3AsrLoad, AWindowThatCutsNoSoundChunkIsRefused) {
    TempDir dir;
    const struct {
        // Unsigned, as the key is stored, so that 0x80000000 can be written at all. Read as a
        // signed 32-bit int it is negative, which is why it gets the same message as 0. The other
        // two are positive, but doubling them passes 2147483647: 2 x 0x40000000 is already 2^31.
        uint32_t window;
        std::string message;
    } rows[] = {
        {0u, "qwen3_asr: encoder hparams must be positive"},
        {0x80000000u, "qwen3_asr: encoder hparams must be positive"},
        {0x40000000u, "qwen3_asr: encoder n_window (1073741824) too large"},
        {0x7fffffffu, "qwen3_asr: encoder n_window (2147483647) too large"},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE("n_window " + std::to_string(r.window));
        // A new capture for each row, so a message logged for an earlier window cannot satisfy
        // this one. The first two rows expect the same text.
        LogCapture log;
        // Starts as OK so that the check below passes only if the load really stored its error.
        transcribe_status st = TRANSCRIBE_STATUS_OK;
        ModelPtr m = load_model(
            write_model(dir, "w.gguf", Qwen3AsrTiny{}, keys([&](GgufBuilder & b) { b.u32(E + "n_window", r.window); })),
            &st);
        EXPECT_EQ(m, nullptr);
        EXPECT_EQ(st, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
        EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR, r.message)) << log.all();
    }
    // The accepted side of the limit: 2 x 0x3fffffff = 2147483646, which still fits a signed
    // 32-bit int, while one frame more in the window gives 2^31 and is refused above.
    LogCapture log;
    transcribe_status st = TRANSCRIBE_STATUS_OK;
    ModelPtr m = load_model(
        write_model(dir, "w.gguf", Qwen3AsrTiny{}, keys([&](GgufBuilder & b) { b.u32(E + "n_window", 0x3fffffffu); })),
        &st);
    EXPECT_EQ(st, TRANSCRIBE_STATUS_OK) << log.all();
    // The status was OK before the call, so the model itself is the proof that the file loaded.
    EXPECT_NE(m, nullptr);
}

// The two flags default to true, "swish" is "silu", the stored tables are
// optional, and the figures published at load follow the keys.
TEST(Qwen3AsrLoad, DefaultsAndPublishedFigures) {
    TempDir dir;
    // Both flags are removed rather than set to true. Their false values are refused in the table
    // above, so a successful load shows that a missing flag counts as true.
    const std::string path = write_model(dir, "m.gguf", Qwen3AsrTiny{}, keys([](GgufBuilder & b) {
                                             b.remove(D + "rope_mrope_interleaved")
                                                 .remove(D + "tie_word_embeddings")
                                                 .str(D + "hidden_act", "swish")
                                                 .u32(D + "max_position_embeddings", 65536);
                                         }));
    transcribe_status st;
    ModelPtr m = load_model(path, &st);
    ASSERT_EQ(st, TRANSCRIBE_STATUS_OK);
    const transcribe_capabilities * caps = transcribe_model_capabilities(m.get());
    // 304 positions are held back from the context and each remaining one stands for 80 ms of
    // audio: 65232 x 80 = 5218560 ms, about 87 minutes.
    EXPECT_EQ(caps->max_audio_ms, (65536 - 304) * 80);
    EXPECT_TRUE(transcribe_model_supports(m.get(), TRANSCRIBE_FEATURE_VOCABULARY));
    EXPECT_TRUE(transcribe_model_supports(m.get(), TRANSCRIBE_FEATURE_CONTEXT_PROMPT));
    EXPECT_FALSE(transcribe_model_supports(m.get(), TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX));
    const auto & model = static_cast<const qa::QwenAsrModel &>(*m);
    EXPECT_EQ(model.variant, "qwen3-asr");
    EXPECT_TRUE(model.decoder_context.present);
    EXPECT_EQ(model.decoder_context.audio_ms_per_token, 80.0);
    // 256 values for each token: a key and a value for each of two layers, with two key/value
    // heads of 32.
    EXPECT_EQ(model.decoder_context.kv_values_per_token, 2 * 2 * 32 * 2);
    // The chat ids are looked up in the tokenizer at load, the same lookup that refuses a file
    // without the "assistant" piece.
    EXPECT_EQ(model.chat.newline, NL);
    EXPECT_EQ(model.chat.assistant, qv::kAssistant);
    EXPECT_EQ(model.hp.eos_token_id, qv::kImEnd);
    EXPECT_FALSE(model.chat_template.empty());

    // A short context publishes no audio limit.
    const std::string small = write_model(dir, "s.gguf", Qwen3AsrTiny{}, keys([](GgufBuilder & b) {
                                              b.u32(D + "max_position_embeddings", 304);
                                          }));
    ModelPtr ms = load_model(small, &st);
    ASSERT_EQ(st, TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(transcribe_model_capabilities(ms.get())->max_audio_ms, 0);
}

// Session parameters: the context request needs a record of at least 20
// bytes; precision selector 1 gives F32 caches, others F16.
TEST(Qwen3AsrLoad, SessionParameters) {
    TempDir dir;
    ModelPtr m = load_model(write_model(dir, "m.gguf", Qwen3AsrTiny{}));
    ASSERT_NE(m, nullptr);
    // Selectors 0 and 2 must both give F16, so the test rules out any reading in which every
    // non-zero value means F32. The cache length stays 2048 whichever type is chosen.
    for (int kv : {0, 1, 2}) {
        SessionPtr s = make_session(m.get(), 0, kv);
        const auto & qs = static_cast<const qa::QwenAsrSession &>(*s);
        EXPECT_EQ(qs.kv.k->type, kv == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16) << kv;
        EXPECT_EQ(qs.kv.n_ctx, 2048);
    }
    transcribe_session_params sp;
    // The initialiser comes first, since it fills the whole record; the two assignments after it
    // then replace only what this test is about.
    transcribe_session_params_init(&sp);
    sp.n_ctx = 777;
    // 16 bytes is short of the 20 needed to reach n_ctx. The 777 is there in memory, but the size
    // declares that the caller's record ends before it.
    sp.struct_size = 16;
    transcribe_session * raw = nullptr;
    // A short record is accepted, not refused: the field outside it is just left unread.
    ASSERT_EQ(transcribe_session_init(m.get(), &sp, &raw), TRANSCRIBE_STATUS_OK);
    // Takes ownership of the raw session at once, so it is released however the test ends.
    SessionPtr s(raw);
    // 0 rather than 777 shows that the request was ignored and the session kept its default.
    EXPECT_EQ(s->n_ctx, 0);
}

}  // namespace
}  // namespace qwen3_test
