// Every refusal of a voxtral_realtime file: status 4 and the family's exact
// message; the defaults a file may rely on; capabilities and sessions.
#include "realtime_fixture.h"

namespace realtime_test {
namespace {

// Key prefixes for the whole family and for its encoder, projector and decoder; the edits below
// add the last part of the key.
const std::string R = "stt.voxtral_realtime.", E = "stt.voxtral_realtime.encoder.",
                  P = "stt.voxtral_realtime.projector.", D = "stt.voxtral_realtime.decoder.";

// An edit that stores one tensor in another type and leaves the keys alone. The callback sees
// every tensor, may change it, and returns whether to keep it, so it must return true here. A name
// that matches no tensor changes nothing, and the file would then load. The arguments are captured
// by value because the edit runs after this function has returned.
FileEdits retype(const std::string & name, ggml_type type) {
    return {nullptr, [name, type](TensorSpec & t) {
                if (t.name == name) t.type = type;
                return true;
            }};
}

// One row per refusal: a label, the edit to an otherwise valid tiny model, and the full message.
// Each edit breaks a single rule, so that no earlier check answers first; a new row should do the
// same. Where a message quotes numbers, the edited value stands against one the tiny model keeps,
// as in the projector's 96 against 128 or 3 kv heads that do not divide 4 heads.
std::vector<RefusedFile> cases() {
    // Limits are tried at their edge where possible: the vocabulary has 272 entries, so ids run
    // from 0 to 271 and a pad id of 272 is the first one refused. The pad id written as the string
    // "32" is refused for its type, although its digits would be a valid id. The two feed-forward
    // rows use encoder layer 1 and decoder layer 0, so the layer number in the message is tested
    // as well.
    return {
        {"required key missing", keys([](GgufBuilder & b) { b.remove(E + "sliding_window"); }),
         "voxtral_realtime: required KV \"stt.voxtral_realtime.encoder.sliding_window\" missing or wrong type"},
        {"log-mel maximum missing", keys([](GgufBuilder & b) { b.remove("stt.frontend.global_log_mel_max"); }),
         "voxtral_realtime: required KV \"stt.frontend.global_log_mel_max\" missing or wrong type"},
        {"pad id of another type", keys([](GgufBuilder & b) { b.str(R + "streaming_pad_token_id", "32"); }),
         "voxtral_realtime: streaming_pad_token_id wrong type"},
        {"zero encoder window", keys([](GgufBuilder & b) { b.u32(E + "sliding_window", 0); }),
         "voxtral_realtime: encoder hparams must be positive"},
        {"grouped encoder heads", keys([](GgufBuilder & b) { b.u32(E + "n_kv_heads", 2); }),
         "voxtral_realtime: encoder expects full MHA (n_heads==n_kv_heads)"},
        {"projector width off", keys([](GgufBuilder & b) { b.u32(P + "input_dim", 96); }),
         "voxtral_realtime: projector input_dim (96) != enc_d_model*downsample (128)"},
        {"zero decoder layers", keys([](GgufBuilder & b) { b.u32(D + "n_layers", 0); }),
         "voxtral_realtime: decoder hparams must be positive"},
        {"kv heads do not divide the heads", keys([](GgufBuilder & b) { b.u32(D + "n_kv_heads", 3); }),
         "voxtral_realtime: n_heads (4) not divisible by n_kv_heads (3)"},
        {"untied head", keys([](GgufBuilder & b) { b.boolean(D + "tie_word_embeddings", false); }),
         "voxtral_realtime: decoder expects tied lm_head"},
        {"decoder activation", keys([](GgufBuilder & b) { b.str(D + "hidden_act", "gelu"); }),
         "voxtral_realtime: unsupported decoder hidden_act \"gelu\""},
        {"encoder activation", keys([](GgufBuilder & b) { b.str(E + "hidden_act", "gelu"); }),
         "voxtral_realtime: unsupported encoder hidden_act \"gelu\""},
        {"projector activation", keys([](GgufBuilder & b) { b.str(P + "hidden_act", "silu"); }),
         "voxtral_realtime: unsupported projector hidden_act \"silu\""},
        {"time embedding width", keys([](GgufBuilder & b) { b.u32("stt.voxtral_realtime.time.embed_dim", 64); }),
         "voxtral_realtime: time_embed_dim (64) != dec_hidden (128)"},
        {"front-end type", keys([](GgufBuilder & b) { b.str("stt.frontend.type", "fbank"); }),
         "voxtral_realtime: unsupported frontend type \"fbank\""},
        {"zero token length", keys([](GgufBuilder & b) { b.u32(P + "audio_length_per_tok", 0); }),
         "voxtral_realtime: downsample_factor, audio_length_per_tok, hop_length and sample_rate must be positive"},
        {"tokenizer of another size", keys([](GgufBuilder & b) { b.u32(D + "vocab_size", 300); }),
         "voxtral_realtime: tokenizer vocab (272) != decoder vocab_size (300)"},
        {"no end token", keys([](GgufBuilder & b) { b.remove("tokenizer.ggml.eos_token_id"); }),
         "voxtral_realtime: tokenizer missing bos/eos id"},
        {"begin token past the vocabulary", keys([](GgufBuilder & b) { b.u32("tokenizer.ggml.bos_token_id", 100000); }),
         "voxtral_realtime: bos_token_id (100000) must be below vocab_size (272)"},
        {"pad past the vocabulary", keys([](GgufBuilder & b) { b.u32(R + "streaming_pad_token_id", 272); }),
         "voxtral_realtime: invalid streaming_pad token id"},
        {"stored window of another size", keys([](GgufBuilder & b) { b.tensor("frontend.window", GGML_TYPE_F32, {10}); }),
         "voxtral_realtime: tensor \"frontend.window\" has 10 elements, expected 400"},
        {"inverse frequencies missing",
         {nullptr, [](TensorSpec & t) { return t.name != "dec.time_embed.inv_freq"; }},
         "voxtral_realtime: missing tensor \"dec.time_embed.inv_freq\""},
        {"encoder gate and up of two types", retype("enc.blocks.1.ffn.gate.weight", GGML_TYPE_Q8_0),
         "voxtral_realtime: enc ffn gate/up dtype mismatch at layer 1"},
        {"decoder gate and up of two types", retype("dec.blocks.0.ffn.up.weight", GGML_TYPE_F16),
         "voxtral_realtime: dec ffn gate/up dtype mismatch at layer 0"},
    };
}

// The writer is passed as a function because every row needs a file of its own, written from the
// same default model with that row's edit applied.
TEST(RealtimeLoad, EveryRefusalGivesItsMessage) {
    expect_every_refusal(cases(), write_model, VoxtralRealtimeTiny{}, ErrorLines::some_starting);
}

// Loads a file that lacks two optional keys, then checks the values filled in for them, the
// reported capabilities and the state of a new session.
TEST(RealtimeLoad, DefaultsCapabilitiesAndSessions) {
    TempDir dir;
    transcribe_status st;
    // Grouped decoder heads load; without a pad key the pad is id 32.
    ModelPtr m = load_model(write_model(dir, "m.gguf", VoxtralRealtimeTiny{}, keys([](GgufBuilder & b) {
                                            // A missing tie_word_embeddings counts as tied: the
                                            // file loads, while an explicit false is refused in
                                            // the table above.
                                            b.remove(R + "streaming_pad_token_id").remove(D + "tie_word_embeddings");
                                        })),
                            &st);
    // Must stop here on failure, because the next line dereferences the model.
    ASSERT_EQ(st, TRANSCRIBE_STATUS_OK);
    const auto & model = static_cast<const vr::Model &>(*m);
    EXPECT_EQ(model.variant, "voxtral-mini-4b-realtime-2602");
    EXPECT_EQ(model.sp.streaming_pad, 32);
    EXPECT_EQ(model.sp.n_left_pad, 32);
    EXPECT_EQ(model.sp.bos, vv::kBos);
    EXPECT_EQ(model.sp.eos, vv::kEos);
    const transcribe_capabilities * caps = transcribe_model_capabilities(m.get());
    EXPECT_EQ(caps->max_audio_ms, 0);
    EXPECT_TRUE(caps->streaming);
    EXPECT_TRUE(caps->realtime);
    EXPECT_FALSE(caps->translate);
    EXPECT_FALSE(model.decoder_context.present);
    // The three values of the session's kv setting: 1 gives an F32 decoder cache, 0 and 2 both
    // give F16.
    for (int kv : {0, 1, 2}) {
        // The 100000 asked for here is far above the cache size expected below: the decoder cache
        // starts at 2048 positions whatever the kv type.
        SessionPtr s = make_session(m.get(), kv, 100000);
        EXPECT_EQ(state(s).dec_kv.k->type, kv == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16) << kv;
        EXPECT_EQ(state(s).dec_kv.n_ctx, 2048);
        // -1 marks conditioning that has not been computed. It cannot be mistaken for a real
        // delay, not even 0, so the first run or stream has to compute it.
        EXPECT_EQ(state(s).ada_delay, -1);
        // The encoder ring belongs to streaming and is not allocated with the session, so sessions
        // that only run offline do without it.
        EXPECT_EQ(state(s).enc_ring.k, nullptr);
    }
}

}  // namespace
}  // namespace realtime_test
