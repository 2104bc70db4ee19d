// Every refusal of a moss file: status 4 and the family's exact message;
// what a file may leave out; the hotword test and the published figures.
#include "moss_fixture.h"
#include "profiles/funasr_nano.h"

namespace moss_test {
namespace {

// The expected messages below spell their keys out in full, so changing one of these prefixes
// alters the edits but not the text they are checked against.
const std::string E = "stt.moss.encoder.", D = "stt.moss.decoder.", M = "stt.moss.", F = "stt.frontend.";

// Gives n byte ids of the characters '0' to '9', starting again after ten, so digits(11) ends in a
// second '0'. They all lie below the vocabulary of 280, which leaves a list of nine or eleven
// wrong in its count alone.
std::vector<int32_t> digits(int n) {
    std::vector<int32_t> v;
    for (int i = 0; i < n; ++i) v.push_back('0' + i % 10);
    return v;
}

// Builds one row per refusal: a name, an edit and the exact message. The keys edits change
// metadata; the tensors edits look at one tensor spec at a time, where false drops the tensor and
// true keeps it as changed. An edit has to leave the checks that run earlier satisfied, or a
// different message appears.
std::vector<RefusedFile> cases() {
    // Some rows also pin the order of the checks. The nine-digit file lacks the front-end type
    // too, yet the digit count is what gets reported. The 64-wide encoder is given 4 heads, which
    // divide it, so loading gets as far as comparing the adaptor input 256 with 64 * 2 = 128.
    return {
        {"required key missing", keys([](GgufBuilder & b) { b.remove(E + "ffn_dim"); }),
         "moss: required KV \"stt.moss.encoder.ffn_dim\" missing or wrong type"},
        {"integer stored signed", keys([](GgufBuilder & b) { b.i32(D + "n_layers", 2); }),
         "moss: required KV \"stt.moss.decoder.n_layers\" missing or wrong type"},
        {"prompt ids missing", keys([](GgufBuilder & b) { b.remove(M + "prompt_suffix_tokens"); }),
         "moss: missing required KV stt.moss.prompt_suffix_tokens"},
        {"prompt ids as strings", keys([](GgufBuilder & b) { b.strings(M + "prompt_prefix_tokens", {"a"}); }),
         "moss: KV stt.moss.prompt_prefix_tokens has wrong type (want i32 array)"},
        {"no digit ids", keys([](GgufBuilder & b) { b.i32s(M + "digit_tokens", {}); }),
         "moss: KV stt.moss.digit_tokens is an empty array"},
        {"nine digits, before any front-end key",
         keys([](GgufBuilder & b) { b.i32s(M + "digit_tokens", digits(9)).remove(F + "type"); }),
         "moss: stt.moss.digit_tokens must have 10 entries, got 9"},
        {"eleven digits", keys([](GgufBuilder & b) { b.i32s(M + "digit_tokens", digits(11)); }),
         "moss: stt.moss.digit_tokens must have 10 entries, got 11"},
        {"window length as text", keys([](GgufBuilder & b) { b.str(F + "n_samples", "6400"); }),
         "moss: \"stt.frontend.n_samples\" has wrong type"},
        {"zero encoder layers", keys([](GgufBuilder & b) { b.u32(E + "n_layers", 0); }),
         "moss: encoder hparams must be positive"},
        {"heads do not divide the width", keys([](GgufBuilder & b) { b.u32(E + "n_heads", 3); }),
         "moss: encoder d_model (128) not divisible by n_heads (3)"},
        {"encoder activation", keys([](GgufBuilder & b) { b.str(E + "activation", "relu"); }),
         "moss: unsupported encoder activation \"relu\" (only gelu)"},
        {"adaptor input not merge decoder rows", keys([](GgufBuilder & b) { b.u32(M + "adaptor.input_dim", 128); }),
         "moss: adaptor_input_dim (128) != dec_hidden (128) * merge (2)"},
        {"adaptor input not merge encoder frames",
         keys([](GgufBuilder & b) { b.u32(E + "d_model", 64).u32(E + "n_heads", 4); }),
         "moss: adaptor_input_dim (256) != encoder d_model (64) * merge (2)"},
        {"zero decoder heads", keys([](GgufBuilder & b) { b.u32(D + "n_heads", 0); }),
         "moss: decoder hparams must be positive"},
        {"kv heads do not divide the heads", keys([](GgufBuilder & b) { b.u32(D + "n_kv_heads", 3); }),
         "moss: n_heads (4) not divisible by n_kv_heads (3)"},
        {"decoder activation", keys([](GgufBuilder & b) { b.str(D + "hidden_act", "gelu"); }),
         "moss: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
        {"front-end type", keys([](GgufBuilder & b) { b.str(F + "type", "kaldi_fbank_lfr"); }),
         "moss: unsupported frontend type \"kaldi_fbank_lfr\""},
        {"untied head", keys([](GgufBuilder & b) { b.boolean(D + "tie_word_embeddings", false); }),
         "moss: decoder.tie_word_embeddings=false is not supported (graph assumes tied lm_head)"},
        // Every id of the prompt is looked up in the token embedding.
        {"audio placeholder past the vocabulary", keys([](GgufBuilder & b) { b.u32(M + "audio_token_id", 280); }),
         "moss: audio_token_id (280) must be below vocab_size (280)"},
        {"prefix id past the vocabulary", keys([](GgufBuilder & b) { b.i32s(M + "prompt_prefix_tokens", {1, 280}); }),
         "moss: stt.moss.prompt_prefix_tokens holds token id 280 outside the vocabulary (280)"},
        {"negative suffix id", keys([](GgufBuilder & b) { b.i32s(M + "prompt_suffix_tokens", {2, -1}); }),
         "moss: stt.moss.prompt_suffix_tokens holds token id -1 outside the vocabulary (280)"},
        {"digit id past the vocabulary",
         keys([](GgufBuilder & b) {
             // Ten entries satisfy the count check, so the range check on the ids is the one that
             // refuses.
             std::vector<int32_t> d = digits(10);
             // The bad id sits inside the list, so looking at the first and last entries would not
             // be enough to find it.
             d[7] = 100000;
             b.i32s(M + "digit_tokens", d);
         }),
         "moss: stt.moss.digit_tokens holds token id 100000 outside the vocabulary (280)"},
        {"tokenizer of another size", keys([](GgufBuilder & b) { b.u32(D + "vocab_size", 300); }),
         "moss: tokenizer vocab (280) != decoder vocab_size (300)"},
        {"no end token", keys([](GgufBuilder & b) { b.remove("tokenizer.ggml.eos_token_id"); }),
         "moss: GGUF tokenizer has no eos_token_id"},
        {"mel rows not the encoder's", keys([](GgufBuilder & b) { b.u32(F + "num_mels", 20); }),
         "moss: stt.frontend.num_mels (20) != encoder num_mel_bins (16)"},
        {"stored window of another length",
         keys([](GgufBuilder & b) { b.tensor("frontend.window", GGML_TYPE_F32, {399}); }),
         "moss: tensor \"frontend.window\" has 399 elements, expected 400"},
        {"encoder tensor missing", tensors([](TensorSpec & t) { return t.name != "enc.blocks.1.attn.v.bias"; }),
         "moss: missing tensor \"enc.blocks.1.attn.v.bias\""},
        {"positions too short",
         tensors([](TensorSpec & t) {
             // The comma puts both changes under the if. Values made for 20 positions do not fit
             // 19, so they are cleared together with the shape change.
             if (t.name == "enc.pos_emb.weight") t.ne = {128, 19}, t.values.clear();
             // Returning true keeps the tensor in the file, which leads to the shape message and
             // not to the one for a missing tensor.
             return true;
         }),
         "moss: tensor \"enc.pos_emb.weight\" shape mismatch: expected ne[1]=20, got 19"},
        {"embedding missing", tensors([](TensorSpec & t) { return t.name != "dec.token_embd.weight"; }),
         "moss: missing tensor \"dec.token_embd.weight\""},
        {"embedding of another shape",
         tensors([](TensorSpec & t) {
             // One row short of the 280 ids. The vocabulary size in the metadata stays at 280 and
             // agrees with the tokenizer, so the tensor's shape is the only disagreement.
             if (t.name == "dec.token_embd.weight") t.ne = {128, 279}, t.values.clear();
             return true;
         }),
         "moss: dec.token_embd.weight shape [128,279], expected [128,280]"},
        {"gate and up of two types",
         tensors([](TensorSpec & t) {
             // Only the gate changes type while the up tensor of the same layer keeps its own.
             // Choosing layer 1 shows that the comparison goes on past layer 0.
             if (t.name == "dec.blocks.1.ffn.gate.weight") t.type = GGML_TYPE_F16;
             return true;
         }),
         "moss: ffn gate/up dtype mismatch at layer 1"},
    };
}

TEST(MossLoad, EveryRefusalGivesItsMessage) {
    // The family's own writer and a default MossTiny are handed over, so each edit is applied to a
    // file that differs from a loadable one only by that edit.
    expect_every_refusal(cases(), write_model, MossTiny{}, ErrorLines::some);
}

// Optional keys left out; the hotword instruction and its ids; capability
// keys read after the family's own settings.
TEST(MossLoad, DefaultsHotwordSupportAndFigures) {
    // Each row's file must still load. The rows may differ in hotword support, and the
    // expectations in the loop are otherwise shared, apart from the last check for the file
    // without tail ids.
    struct Row {
        const char * name;
        std::function<void(GgufBuilder &)> edit;
        // Whether the vocabulary feature is expected. It takes the instruction, the tail ids and a
        // suffix that matches them id for id; losing one of these turns the feature off without
        // refusing the file.
        bool vocabulary;
    } rows[] = {
        {"as written", [](GgufBuilder &) {}, true},
        {"no tail ids",
         [](GgufBuilder & b) { b.remove(M + "prompt_instruction_tail_tokens"); }, false},
        {"suffix one id off",
         [](GgufBuilder & b) {
             // Starts from the suffix that the instruction gives and spoils its last id. Length
             // and all other ids stay right, so only a comparison of the full list notices the
             // difference.
             std::vector<int32_t> s = modelwriter::moss_suffix_ids("Transcribe the audio.");
             s.back() = 'x';
             b.i32s(M + "prompt_suffix_tokens", s);
         },
         false},
        {"no instruction", [](GgufBuilder & b) { b.remove(M + "prompt_instruction"); }, false},
    };
    TempDir dir;
    // Numbers the files 0.gguf, 1.gguf and so on, so that each row loads a file of its own from
    // the shared directory.
    int k = 0;
    for (const Row & r : rows) {
        // Made anew for each row, so a failed load prints the log lines of that row alone.
        LogCapture log;
        transcribe_status st;
        ModelPtr m = load_model(write_model(dir, std::to_string(k++) + ".gguf", MossTiny{}, keys([&](GgufBuilder & b) {
                                                // The row's own edit runs first, then the changes
                                                // that all rows share.
                                                r.edit(b);
                                                // These keys are optional. With them gone, the
                                                // values checked below (reflect, slaney, time
                                                // markers on, chunk length 0) can only be the
                                                // loader's defaults.
                                                for (const std::string & key :
                                                     {D + "tie_word_embeddings", M + "enable_time_marker",
                                                      F + "pad_mode", F + "mel_norm", F + "center", F + "chunk_length",
                                                      F + "nb_max_frames"}) {
                                                    b.remove(key);
                                                }
                                                b.boolean("stt.capability.translate", true);
                                            })),
                                &st);
        // Must stop the test on failure, because the model is dereferenced right after it.
        ASSERT_EQ(st, TRANSCRIBE_STATUS_OK) << r.name << "\n" << log.all();
        const auto & model = static_cast<const ms::MossModel &>(*m);
        const transcribe_capabilities * caps = transcribe_model_capabilities(m.get());
        EXPECT_EQ((caps->features & TRANSCRIBE_FEATURE_VOCABULARY) != 0, r.vocabulary) << r.name;
        // Speaker support does not hang on the hotword keys, so it is expected for each row.
        EXPECT_TRUE(caps->features & TRANSCRIBE_FEATURE_DIARIZATION);
        EXPECT_EQ(caps->max_timestamps, TRANSCRIBE_TIMESTAMPS_SEGMENT);
        EXPECT_TRUE(caps->translate);  // the capability key wins
        EXPECT_EQ(caps->max_audio_ms, 0);
        EXPECT_EQ(model.variant, "moss-transcribe-diarize");
        EXPECT_EQ(model.hp.pad_mode, "reflect");
        EXPECT_EQ(model.hp.mel_norm, "slaney");
        EXPECT_TRUE(model.hp.enable_time_marker);
        EXPECT_EQ(model.hp.chunk_length, 0);
        // The window length is still stored in the file, so it stays 6400 although the chunk
        // length was removed.
        EXPECT_EQ(model.hp.n_samples, 6400);
        // One token covers 640 samples, and 640 samples in 40 ms are 16 samples per millisecond.
        EXPECT_EQ(model.decoder_context.audio_ms_per_token, 40.0);  // 160 x 2 x 2 samples
        // The reserve counts only the fixed ids before and after the audio. Placeholders and time
        // markers depend on the length of the audio and are not part of it.
        EXPECT_EQ(model.decoder_context.prompt_reserve,
                  static_cast<int32_t>(model.hp.prompt_prefix_tokens.size() + model.hp.prompt_suffix_tokens.size()));
        // Without the tail ids the instruction and its head ids are emptied as well, so a
        // half-complete set of hotword parts does not stay behind in the model.
        if (std::string(r.name) == "no tail ids") {
            EXPECT_TRUE(model.hp.prompt_instruction.empty());
            EXPECT_TRUE(model.hp.prompt_instruction_head_tokens.empty());
        }
    }
}

TEST(MossLoad, SessionsBelongToTheirFamily) {
    TempDir dir;
    ModelPtr m = load_model(write_model(dir, "m.gguf", MossTiny{}));
    // The session below is made from this pointer, so a failed load has to end the test here.
    ASSERT_NE(m, nullptr);
    // Declared after the model, so it is destroyed first and the model outlives its session.
    SessionPtr s = make_session(m.get(), 0, 1);
    // The downcast holds because the session was made from a moss model; it gives access to the
    // key/value cache checked next.
    const auto & own = static_cast<const ms::MossSession &>(*s);
    EXPECT_EQ(own.kv.n_ctx, 2048);
    EXPECT_EQ(own.kv.k->type, GGML_TYPE_F32);
    // A model of another family is refused and gets no session.
    engine_test::expect_no_session_for_file(ms::init_context, [](GgufBuilder & b) {
        modelwriter::build_funasr_nano_tiny(b, modelwriter::FunAsrNanoTiny{});
    });
}

}  // namespace
}  // namespace moss_test
