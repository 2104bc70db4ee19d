// Loading: one row per refusal of a GGUF or legacy .bin file with its exact
// message and status, what a successful load makes of each form (variant,
// special ids, languages, capabilities), and sessions.
#include <gtest/gtest.h>

#include <functional>

#include "arch/whisper/whisper_tables.h"
#include "modelwriter.h"
#include "whisper_fixture.h"

namespace {

using namespace whisper_test;
using modelwriter::GgufBuilder;
using modelwriter::WhisperBinSpec;

// A small multilingual spec: short contexts keep the files small.
WhisperSpec small_spec() {
    // Several expected messages below are worked out from these numbers. A width of 32 over 4
    // heads gives 8 per head, the feed-forward width stored in the file is 4 * 32 = 128, and two
    // decoder layers are blocks 0 and 1. Changing one of them means changing the messages that
    // quote it.
    WhisperSpec s;
    s.d = 32;
    s.heads = 4;
    s.enc_layers = 1;
    s.dec_layers = 2;
    s.n_audio_ctx = 8;
    s.n_text_ctx = 8;
    s.matrix_type = GGML_TYPE_F32;
    return s;
}

// Holds what is left of a load once its log capture is gone. The strings are copies and the model
// is held here, so a test can look at them in any order. Assigning a new Outcome to the same
// variable lets go of the former model, and references into it end there.
struct Outcome {
    transcribe_status status;
    std::vector<std::string> errors;
    std::string log;
    ModelPtr model;
};

// A refused load: its status, no model, and (when given) its first error
// line.
void expect_load_refused(const Outcome & o, transcribe_status status, const char * first_error, const char * name) {
    EXPECT_EQ(o.status, status) << name << "\n" << o.log;
    EXPECT_EQ(o.model, nullptr) << name;
    // With a null first_error the error lines are not looked at, so such a row passes whether the
    // load logged an error or none.
    if (first_error) {
        // Guards front(), which must not be called on an empty vector. A fatal failure returns
        // from this helper only, so the caller's loop goes on with its next row. Just the first
        // line is compared; further error lines are allowed.
        ASSERT_FALSE(o.errors.empty()) << name;
        EXPECT_EQ(o.errors.front(), first_error) << name;
    }
}

// Loads the file, keeping its status and what the load logged.
Outcome load_logged(const std::string & path) {
    // The capture has to exist before load runs, and both reads have to happen before it goes out
    // of scope at the return.
    LogCapture log;
    Outcome o;
    o.model = load(path, &o.status);
    o.errors = log.errors();
    o.log = log.all();
    return o;
}

// Builds a complete model, lets the edit change it and writes the result, so a row differs from
// the plain file by its edit alone.
Outcome load_gguf(const TempDir & dir, const std::function<void(GgufBuilder &)> & edit,
                  const WhisperSpec & spec = small_spec()) {
    GgufBuilder b(3);
    modelwriter::build_whisper(b, spec);
    // An empty std::function tests false here; calling it would throw std::bad_function_call. The
    // edit follows build_whisper because many rows remove or override keys that the builder must
    // already hold.
    if (edit) edit(b);
    const std::string path = dir.file("m.gguf");
    // ASSERT_TRUE would not compile here: its bare return does not fit a function that returns an
    // Outcome. A failed write is therefore recorded and the load still goes ahead.
    EXPECT_TRUE(b.write(path));
    return load_logged(path);
}

Outcome load_bin(const TempDir & dir, const std::function<void(WhisperBinSpec &)> & edit,
                 const WhisperSpec & spec = small_spec()) {
    GgufBuilder b(3);
    modelwriter::build_whisper(b, spec);
    const std::string path = dir.file("ggml-m.bin");
    // The edit is handed on without a test for emptiness; LegacyFilesBecomeTheSameModel passes {}
    // this way.
    EXPECT_TRUE(modelwriter::write_whisper_bin_from(b, spec, path, edit));
    return load_logged(path);
}

TEST(WhisperLoad, GgufRefusalsNameTheirKey) {
    TempDir dir;
    const std::string w = "stt.whisper.";
    // The type rows show that the stored type is compared, not the value: a layer count of 1
    // stored as INT32 is refused like a missing key. The value rows are tuned to pass the
    // neighbouring checks. 32 % 5 = 2 and 32 % 3 = 2 break the split into heads, while a decoder
    // width of 16 still divides by 4 and so gets as far as the comparison with the encoder's 32.
    // 0x80000000 is 2147483648, one more than int32_t holds, and is reported like an id that was
    // not set.
    struct Case {
        const char * name;
        // Changing a key alone is enough to make a tensor wrong, since tensors are checked against
        // the keys: 3 decoder layers ask for block 2 where the file ends with block 1, and a
        // feed-forward width of 64 meets the stored 128. Zero heads must be refused as not
        // positive before the divisibility test, which would otherwise take 32 % 0.
        std::function<void(GgufBuilder &)> edit;
        const char * message;  // null: a status without a message of this family
        transcribe_status status;
    } cases[] = {
        {"required key missing", [&](GgufBuilder & b) { b.remove(w + "encoder.n_layers"); },
         "whisper: required KV \"stt.whisper.encoder.n_layers\" missing or wrong type", 4},
        {"required key stored as INT32", [&](GgufBuilder & b) { b.remove(w + "encoder.n_layers").i32(w + "encoder.n_layers", 1); },
         "whisper: required KV \"stt.whisper.encoder.n_layers\" missing or wrong type", 4},
        {"optional integer stored as INT32",
         [&](GgufBuilder & b) { b.remove(w + "transcribe_token_id").i32(w + "transcribe_token_id", 50359); },
         "whisper: KV stt.whisper.transcribe_token_id has wrong type", 4},
        {"suppress list of strings", [&](GgufBuilder & b) { b.remove(w + "suppress_tokens").strings(w + "suppress_tokens", {"1"}); },
         "whisper: KV stt.whisper.suppress_tokens has wrong type (expected int32 array)", 4},
        {"dither stored as an integer", [](GgufBuilder & b) { b.u32("stt.frontend.dither", 0); },
         "whisper: KV stt.frontend.dither has wrong type", 4},
        {"tied embeddings stored as an integer",
         [&](GgufBuilder & b) { b.remove(w + "decoder.tie_word_embeddings").u32(w + "decoder.tie_word_embeddings", 1); },
         "whisper: optional KV \"stt.whisper.decoder.tie_word_embeddings\" has wrong type", 4},
        {"no encoder heads", [&](GgufBuilder & b) { b.u32(w + "encoder.n_heads", 0); }, "whisper: encoder hparams must be positive", 4},
        {"encoder width not divisible", [&](GgufBuilder & b) { b.u32(w + "encoder.n_heads", 5); },
         "whisper: encoder d_model (32) not divisible by n_heads (5)", 4},
        {"empty vocabulary", [&](GgufBuilder & b) { b.u32(w + "decoder.vocab_size", 0); },
         "whisper: decoder hparams must be positive", 4},
        {"decoder width not divisible", [&](GgufBuilder & b) { b.u32(w + "decoder.n_heads", 3); },
         "whisper: decoder d_model (32) not divisible by n_heads (3)", 4},
        {"widths differ", [&](GgufBuilder & b) { b.u32(w + "decoder.d_model", 16); },
         "whisper: encoder d_model (32) != decoder d_model (16); cross-attention would mismatch", 4},
        {"another activation", [&](GgufBuilder & b) { b.str(w + "encoder.activation", "relu"); },
         "whisper: only \"gelu\" activation is supported (enc=\"relu\", dec=\"gelu\")", 4},
        {"untied embeddings", [&](GgufBuilder & b) { b.boolean(w + "decoder.tie_word_embeddings", false); },
         "whisper: stt.whisper.decoder.tie_word_embeddings=false is not supported (no separate lm_head tensor in the "
         "catalog)",
         4},
        {"scaled embeddings", [&](GgufBuilder & b) { b.boolean(w + "decoder.scale_embedding", true); },
         "whisper: stt.whisper.decoder.scale_embedding=true is not supported (decoder graph does not apply the "
         "sqrt(d_model) embed scale)",
         4},
        {"start token past 2^31", [&](GgufBuilder & b) { b.u32(w + "decoder_start_token_id", 0x80000000u); },
         "whisper: decoder_start_token_id / no_timestamps_token_id must be set", 4},
        {"no hop", [](GgufBuilder & b) { b.u32("stt.frontend.hop_length", 0); }, "whisper: frontend dimensions must be positive", 4},
        {"short window", [](GgufBuilder & b) { b.u32("stt.frontend.win_length", 320); },
         "whisper: frontend win_length (320) != n_fft (400); only full-length window is supported", 4},
        {"mel counts differ", [](GgufBuilder & b) { b.u32("stt.frontend.num_mels", 128); },
         "whisper: frontend num_mels (128) != encoder num_mel_bins (80)", 4},
        {"another front end", [](GgufBuilder & b) { b.str("stt.frontend.type", "fbank"); },
         "whisper: unsupported frontend type \"fbank\" (only \"mel\")", 4},
        {"symmetric window", [](GgufBuilder & b) { b.str("stt.frontend.window", "hann_symmetric"); },
         "whisper: unsupported frontend window \"hann_symmetric\" (only \"hann\"/\"hann_periodic\" is supported)", 4},
        {"another normalisation", [](GgufBuilder & b) { b.str("stt.frontend.normalize", "per_feature"); },
         "whisper: unsupported frontend normalize \"per_feature\" (only \"whisper_logmel\" is supported)", 4},
        {"htk mel norm", [](GgufBuilder & b) { b.str("stt.frontend.mel_norm", "htk"); },
         "whisper: unsupported frontend mel_norm \"htk\" (only \"slaney\" is supported)", 4},
        {"constant padding", [](GgufBuilder & b) { b.str("stt.frontend.pad_mode", "constant"); },
         "whisper: unsupported frontend pad_mode \"constant\" (only \"reflect\" is supported)", 4},
        {"not centred", [](GgufBuilder & b) { b.boolean("stt.frontend.center", false); },
         "whisper: non-centered STFT is not supported", 4},
        {"dither", [](GgufBuilder & b) { b.f32("stt.frontend.dither", 1e-5f); },
         "whisper: stt.frontend.dither=1e-05 is not supported (frontend is deterministic; expected 0.0)", 4},
        {"a layer the file lacks", [&](GgufBuilder & b) { b.u32(w + "decoder.n_layers", 3); },
         "whisper: missing tensor \"dec.blocks.2.norm_self.weight\"", 4},
        {"a tensor of another shape", [&](GgufBuilder & b) { b.u32(w + "decoder.ffn_dim", 64); },
         "whisper: tensor \"dec.blocks.0.ffn.fc1.weight\" shape mismatch: expected ne[1]=64, got 128", 4},
        {"a language without its token", [](GgufBuilder & b) { b.strings("general.languages", {"en", "xx"}); },
         "whisper: language 'xx' has no '<|xx|>' token in tokenizer vocab", 4},
        {"no vocabulary", [](GgufBuilder & b) { b.remove("tokenizer.ggml.tokens"); }, nullptr, 4},
    };
    for (const Case & c : cases) {
        // Each row writes and loads its own file, so rows do not depend on their order. The name
        // goes into every assertion because all rows fail at the same source line.
        expect_load_refused(load_gguf(dir, c.edit), c.status, c.message, c.name);
    }
}

TEST(WhisperLoad, GgufDefaultsAndWhatTheFileSays) {
    TempDir dir;
    const std::string w = "stt.whisper.";
    // A missing start-of-transcript id takes the decoder start's.
    Outcome o = load_gguf(dir, [&](GgufBuilder & b) { b.remove(w + "sot_token_id"); });
    // Fatal, because everything after it reads through the model pointer.
    ASSERT_EQ(o.status, TRANSCRIBE_STATUS_OK) << o.log;
    // A reference into the model that o holds, so it must not be used after o is assigned again
    // further down.
    const auto & m = family_model(o.model.get());
    EXPECT_EQ(m.hp.sot_token_id, 50258);
    EXPECT_EQ(m.hp.decoder_start_token_id, 50258);
    EXPECT_EQ(m.variant, "whisper");
    EXPECT_EQ(m.tok.pre, "gpt2");
    EXPECT_EQ(m.hp.frontend.f_max, 8000.0f);
    EXPECT_EQ(m.lang_codes.size(), 99u);
    EXPECT_EQ(m.lang_tokens.front(), 50259);
    // The language ids are consecutive: 99 codes starting at 50259 end at 50259 + 98 = 50357.
    EXPECT_EQ(m.lang_tokens.back(), 50357);
    EXPECT_TRUE(m.caps.lang_detect);
    EXPECT_EQ(m.caps.max_timestamps, TRANSCRIBE_TIMESTAMPS_SEGMENT);
    // The mask asks for seven bits (0 to 3, 7, 8 and 10) and leaves the others open, so a further
    // feature bit does not fail the test.
    EXPECT_EQ(m.caps.features & 0x58F, 0x58Fu);
    EXPECT_EQ(m.caps.sample_rate, 16000);
    ASSERT_NE(m.mel, nullptr);

    // Language detection off: codes without tokens are fine.
    o = load_gguf(dir, [](GgufBuilder & b) {
        // The same list with "xx" is refused in the table above while detection is on. With
        // detection off the codes are kept and no ids are looked up, not even for "en", which does
        // have a token.
        b.boolean("stt.capability.lang_detect", false).strings("general.languages", {"en", "xx"});
    });
    ASSERT_EQ(o.status, TRANSCRIBE_STATUS_OK) << o.log;
    EXPECT_FALSE(family_model(o.model.get()).caps.lang_detect);
    EXPECT_EQ(family_model(o.model.get()).lang_codes, (std::vector<std::string>{"en", "xx"}));
    EXPECT_TRUE(family_model(o.model.get()).lang_tokens.empty());
    // No language list at all; another sample rate and a window named "hann" pass.
    o = load_gguf(dir, [](GgufBuilder & b) {
        b.remove("general.languages").u32("stt.frontend.sample_rate", 8000).str("stt.frontend.window", "hann");
    });
    ASSERT_EQ(o.status, TRANSCRIBE_STATUS_OK) << o.log;
    EXPECT_EQ(family_model(o.model.get()).caps.n_languages, 0);
    EXPECT_TRUE(family_model(o.model.get()).lang_tokens.empty());
    // The file said 8000, yet the capability stays at 16000: the front end key does not reach it.
    EXPECT_EQ(family_model(o.model.get()).caps.sample_rate, 16000);
    // The file's variant.
    o = load_gguf(dir, [](GgufBuilder & b) { b.str("stt.variant", "tiny-test"); });
    ASSERT_EQ(o.status, TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(o.model->variant, "tiny-test");

    // Sessions: any context length gives the same session; another family's model is refused.
    for (int32_t n_ctx : {0, 5, 100000}) {
        // The text context of this model is 8, so the three values lie below, inside and far
        // beyond it. The status is what gets compared, and each session is freed before the next
        // is made.
        transcribe_session_params sp;
        transcribe_session_params_init(&sp);
        sp.n_ctx = n_ctx;
        transcribe_session * s = nullptr;
        EXPECT_EQ(transcribe_session_init(o.model.get(), &sp, &s), TRANSCRIBE_STATUS_OK) << n_ctx;
        transcribe_session_free(s);
    }
    transcribe_model other;
    transcribe_session * s = nullptr;
    // Calls the family's own function instead of transcribe_session_init, so the refusal tested is
    // the one made there. s starts as null and must still be null afterwards.
    EXPECT_EQ(wh::whisper_init_context(&other, nullptr, &s), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(s, nullptr);
}

TEST(WhisperLoad, LegacyFileRefusals) {
    TempDir dir;
    // An edit changes the tensor list or the header values before writing. The duplicate row
    // repeats the last tensor, which belongs to block 1, the second of the two decoder layers.
    // Rows with a null error still have to be refused: the unconsumed tensor is reported on an
    // info line, and for the unknown geometry the status alone is compared.
    struct Case {
        const char * name;
        std::function<void(WhisperBinSpec &)> edit;
        const char * error;  // first error line, or null
        const char * info;   // an info line that must be there, or null
        transcribe_status status;
    } cases[] = {
        {"a tensor missing",
         [](WhisperBinSpec & s) {
             std::erase_if(s.tensors, [](const auto & t) { return t.name == "decoder.ln.bias"; });
         },
         "whisper-bin: missing tensor \"decoder.ln.bias\" (canonical \"dec.final_norm.bias\") — .bin is incomplete or "
         "not a whisper model",
         nullptr, 4},
        {"a tensor twice", [](WhisperBinSpec & s) { s.tensors.push_back(s.tensors.back()); },
         "whisper-bin: duplicate tensor \"decoder.blocks.1.mlp.2.bias\" in .bin", nullptr, 4},
        {"a tensor no rename consumes",
         [](WhisperBinSpec & s) { s.tensors.push_back({"decoder.extra.weight", 0, {4}, {}, -1}); }, nullptr,
         "whisper-bin: unconsumed .bin tensor \"decoder.extra.weight\" — this loader does not yet support it", 4},
        {"a tensor of another shape",
         [](WhisperBinSpec & s) {
             // Alters only the declared shape. The message is the one GGUF tensors get, under the
             // canonical name, so both formats share this check.
             for (auto & t : s.tensors) {
                 if (t.name == "decoder.ln.bias") t.ne = {16};
             }
         },
         "whisper: tensor \"dec.final_norm.bias\" shape mismatch: expected ne[0]=32, got 16", nullptr, 4},
        {"a convolution bias of two rows",
         [](WhisperBinSpec & s) {
             // Both dimensions are folded into one before the comparison, which is why the message
             // says 64 = 2 * 32 and not 2.
             for (auto & t : s.tensors) {
                 if (t.name == "encoder.conv1.bias") t.ne = {2, 32};
             }
         },
         "whisper: tensor \"enc.conv.0.bias\" shape mismatch: expected ne[0]=32, got 64", nullptr, 4},
        {"an unknown geometry", [](WhisperBinSpec & s) { s.n_vocab = 51000; }, nullptr, nullptr,
         TRANSCRIBE_STATUS_UNSUPPORTED_ARCHITECTURE},
    };
    for (const Case & c : cases) {
        const Outcome o = load_bin(dir, c.edit);
        expect_load_refused(o, c.status, c.error, c.name);
        if (c.info) {
            // Searches the whole log, so the line may stand anywhere in it, but the text must
            // directly follow its "1: " mark.
            EXPECT_NE(o.log.find(std::string("1: ") + c.info), std::string::npos) << c.name << "\n" << o.log;
        }
    }
}

TEST(WhisperLoad, LegacyFilesBecomeTheSameModel) {
    TempDir dir;
    // The file name is the same for every row, so the variant has to come from the contents. Audio
    // depth 4 or 6 names tiny or base even with one text layer; at depth 32 the vocabulary size
    // separates large from large v3, and 4 text layers make the turbo. Depth 2 matches no name and
    // falls back to "whisper".
    struct Case {
        const char * name;
        bool multilingual;
        int32_t vocab;
        uint32_t audio_layers, text_layers, mels;
        const char * variant;
        size_t languages;
        const char * last_language;
        int32_t translate, no_timestamps, ts_begin;
    } cases[] = {
        {"tiny English", false, 51864, 4, 1, 80, "whisper-tiny.en", 1, "en", -1, 50362, 50363},
        {"base", true, 51865, 6, 1, 80, "whisper-base", 99, "su", 50358, 50363, 50364},
        {"large v3 turbo", true, 51866, 32, 4, 128, "whisper-large-v3-turbo", 100, "yue", 50359, 50364, 50365},
        {"large v3", true, 51866, 32, 32, 128, "whisper-large-v3", 100, "yue", 50359, 50364, 50365},
        {"large", true, 51865, 32, 32, 80, "whisper-large", 99, "su", 50358, 50363, 50364},
        {"an unnamed depth", true, 51865, 2, 1, 80, "whisper", 99, "su", 50358, 50363, 50364},
    };
    for (const Case & c : cases) {
        WhisperSpec s = small_spec();
        // Shrinks width and contexts so that even 32 + 32 layers make a small file. The expected
        // feed-forward width below, 4 * 8, follows from this 8.
        s.d = 8;
        s.heads = 2;
        s.n_audio_ctx = 4;
        s.n_text_ctx = 4;
        s.multilingual = c.multilingual;
        s.vocab = c.vocab;
        s.enc_layers = c.audio_layers;
        s.dec_layers = c.text_layers;
        s.n_mels = c.mels;
        const Outcome o = load_bin(dir, {}, s);
        ASSERT_EQ(o.status, TRANSCRIBE_STATUS_OK) << c.name << "\n" << o.log;
        const auto & m = family_model(o.model.get());
        EXPECT_EQ(m.variant, c.variant) << c.name;
        EXPECT_EQ(static_cast<size_t>(m.caps.n_languages), c.languages) << c.name;
        EXPECT_STREQ(m.caps.languages[m.caps.n_languages - 1], c.last_language) << c.name;
        // An English model still lists one language, "en", but has no language tokens, and so
        // neither detection nor translation.
        EXPECT_EQ(m.lang_tokens.size(), c.multilingual ? c.languages : 0u) << c.name;
        EXPECT_EQ(m.caps.lang_detect, c.multilingual) << c.name;
        EXPECT_EQ(m.caps.translate, c.multilingual) << c.name;
        EXPECT_EQ(m.hp.translate_token_id, c.translate) << c.name;
        EXPECT_EQ(m.hp.no_timestamps_token_id, c.no_timestamps) << c.name;
        EXPECT_EQ(m.tok.find("<|0.00|>"), c.ts_begin) << c.name;
        // Timestamps step by 0.02 s, so 30.00 lies 30 / 0.02 = 1500 ids after 0.00. For tiny
        // English that is 50363 + 1500 = 51863, the last id of a vocabulary of 51864.
        EXPECT_EQ(m.tok.find("<|30.00|>"), c.ts_begin + 1500) << c.name;
        EXPECT_EQ(m.tok.find("<|startofprev|>"), m.hp.prev_sot_token_id) << c.name;
        // Stays at 3000 although n_audio_ctx is 4 here, so it is not worked out from the context.
        EXPECT_EQ(m.hp.frontend.nb_max_frames, 3000) << c.name;
        EXPECT_EQ(m.hp.encoder.ffn_dim, 4 * 8) << c.name;
        if (c.multilingual) {
            EXPECT_EQ(m.lang_tokens.back(), 50259 + static_cast<int32_t>(c.languages) - 1) << c.name;
        }
        // The suppress list: the non-speech table of the kind, then six specials.
        const auto & table = c.multilingual ? wh::k_whisper_multilingual_non_speech_tokens
                                            : wh::k_whisper_english_non_speech_tokens;
        // Fatal, because end() - 6 below needs at least six elements.
        ASSERT_EQ(m.hp.suppress_tokens.size(), table.size() + 6) << c.name;
        const std::vector<int32_t> tail(m.hp.suppress_tokens.end() - 6, m.hp.suppress_tokens.end());
        // For base the tail is 50258 and then 50358 to 50362; the no-timestamps id 50363 stays
        // out. The English ids are spelled out because translate is -1 there and cannot serve as a
        // base.
        const std::vector<int32_t> want_tail =
            c.multilingual ? std::vector<int32_t>{50258, c.translate, c.translate + 1, c.translate + 2, c.translate + 3,
                                                  c.translate + 4}
                           : std::vector<int32_t>{50257, 50357, 50358, 50359, 50360, 50361};
        EXPECT_EQ(tail, want_tail) << c.name;
        EXPECT_EQ(m.hp.begin_suppress_tokens, (std::vector<int32_t>{220, c.multilingual ? 50257 : 50256})) << c.name;
    }
}

TEST(WhisperLoad, HannWindowAndSpecialIdTables) {
    const auto w = wh::hann_periodic(4);
    ASSERT_EQ(w.size(), 4u);
    EXPECT_FLOAT_EQ(w[0], 0.0f);
    // Tells the periodic window from the symmetric one: dividing by N = 4 gives 0.5 - 0.5 * cos(pi
    // / 2) = 0.5, while dividing by N - 1 = 3 would give 0.75.
    EXPECT_FLOAT_EQ(w[1], 0.5f);
    EXPECT_FLOAT_EQ(w[2], 1.0f);
    EXPECT_TRUE(wh::hann_periodic(0).empty());
    const auto en = wh::special_ids_for_vocab(51864);
    EXPECT_FALSE(en.multilingual);
    EXPECT_EQ(en.eot, 50256);
    EXPECT_EQ(en.translate, -1);
    const auto ml = wh::special_ids_for_vocab(51866);
    EXPECT_EQ(ml.translate, 50359);
    EXPECT_EQ(ml.no_timestamps, 50364);
    EXPECT_EQ(ml.ts_begin, 50365);
    EXPECT_EQ(wh::k_whisper_multilingual_non_speech_tokens.size(), 82u);
    EXPECT_EQ(wh::k_whisper_english_non_speech_tokens.size(), 84u);
    // Index 99 is the hundredth code, reached only by the models with 100 languages; those with 99
    // end one earlier, at "su".
    EXPECT_STREQ(wh::k_whisper_lang_codes[99], "yue");
}

}  // namespace
