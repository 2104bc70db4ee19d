// Loading canary files: every refusal with its status and exactly the error
// lines it logs, what a loaded model publishes, and the keys that decide the
// language table, the tokenizer table and the transcript-prefix feature.
#include "canary_fixture.h"
#include "refusals.h"

namespace canary_test {
namespace {

namespace ca = transcribe::canary;
using modelwriter::GgufBuilder;

// Each row is a file with one fault. The refusal test applies the row's spec edit to a fresh tiny
// description, writes the file with the key edit and compares the logged errors. The later tests
// load files that must be accepted and read what the model publishes: capabilities, language and
// tokenizer tables, then folded weights. The last one checks two length functions without a file.
struct Case {
    const char * name;
    // Runs on the description before the file is built, so tensors and keys can change together: a
    // plan width of 24 gives a file that fails only at the comparison with the decoder's 16.
    std::function<void(mw::Spec &)> spec;
    std::function<void(GgufBuilder &)> keys;
    std::vector<std::string> errors;
};

// The tests call the spec edit of each row without asking whether it is set, and calling an empty
// std::function throws, so rows without such an edit name this one.
void none(mw::Spec &) {}
void no_keys(GgufBuilder &) {}

// These are std::string because the rows append key names with +, which two string literals do not
// allow. The trailing dot belongs to the prefix.
const std::string E = "stt.canary.encoder.", D = "stt.canary.decoder.", S = "stt.canary.special.",
                  F = "stt.frontend.";

// A new row must break one rule and satisfy the others, as its error list is compared in full. The
// numbers follow from the tiny model: 16 divided by 3 heads leaves 1, so the width is refused, and
// an embedding of 29 rows misses the vocabulary of 30. FFT sizes 500 and 1000 lie next to 512 and
// 1024 but are no powers of two; 0 needs its own row because the usual test n & (n - 1) gives 0
// for it as well.
std::vector<Case> cases() {
    return {
        {"prompt format missing", none, [](GgufBuilder & b) { b.remove("stt.canary.tokenizer.prompt_format"); },
         {"canary: required KV \"stt.canary.tokenizer.prompt_format\" missing or wrong type"}},
        {"vocabulary size missing", none, [](GgufBuilder & b) { b.remove(D + "vocab_size"); },
         {"canary: required KV \"stt.canary.decoder.vocab_size\" missing or wrong type"}},
        {"pre-norm flag of another type", none, [](GgufBuilder & b) { b.u32(D + "pre_ln", 1); },
         {"canary: optional KV \"stt.canary.decoder.pre_ln\" has wrong type"}},
        {"required special id missing", none, [](GgufBuilder & b) { b.remove(S + "pad_id"); },
         {"canary: required special-token KV missing: stt.canary.special.pad_id"}},
        {"required special id of another type", none, [](GgufBuilder & b) { b.str(S + "endoftext_id", "1"); },
         {"canary: special-token KV stt.canary.special.endoftext_id has wrong type"}},
        {"optional special id of another type", none, [](GgufBuilder & b) { b.f32(S + "nopnc_id", 12.0f); },
         {"canary: optional special-token KV stt.canary.special.nopnc_id has wrong type"}},
        {"language id of another type", none, [](GgufBuilder & b) { b.str(S + "lang.de_id", "7"); },
         {"canary: stt.canary.special.lang.de_id wrong type"}},
        {"zero encoder layers", none, [](GgufBuilder & b) { b.u32(E + "n_layers", 0); },
         {"canary: encoder hparams must be positive"}},
        {"encoder width not divisible", none, [](GgufBuilder & b) { b.u32(E + "n_heads", 3); },
         {"canary: encoder d_model (16) not divisible by n_heads (3)"}},
        {"even kernel (the convolution would change the frame count)", [](mw::Spec & s) { s.plan.conv_kernel = 4; },
         no_keys, {"canary: encoder conv_kernel (4) must be odd"}},
        {"zero vocabulary", none, [](GgufBuilder & b) { b.u32(D + "vocab_size", 0); },
         {"canary: decoder hparams must be positive"}},
        {"decoder width not divisible", none, [](GgufBuilder & b) { b.u32(D + "n_heads", 3); },
         {"canary: decoder d_model (16) not divisible by n_heads (3)"}},
        {"activation", none, [](GgufBuilder & b) { b.str(D + "activation", "tanh"); },
         {"canary: unsupported decoder activation \"tanh\" (only relu, silu, swish are implemented)"}},
        {"front-end type", none, [](GgufBuilder & b) { b.str(F + "type", "fbank"); },
         {"canary: unsupported frontend type \"fbank\" (only \"mel\")"}},
        {"window", none, [](GgufBuilder & b) { b.str(F + "window", "hamming"); },
         {"canary: unsupported frontend window \"hamming\" (only \"hann\")"}},
        {"normalisation", none, [](GgufBuilder & b) { b.str(F + "normalize", "none"); },
         {"canary: unsupported frontend normalize \"none\""}},
        {"FFT size 0", none, [](GgufBuilder & b) { b.u32(F + "n_fft", 0); },
         {"canary: frontend n_fft (0) must be a power of 2"}},
        {"FFT size 500", none, [](GgufBuilder & b) { b.u32(F + "n_fft", 500); },
         {"canary: frontend n_fft (500) must be a power of 2"}},
        {"FFT size 1000", none, [](GgufBuilder & b) { b.u32(F + "n_fft", 1000); },
         {"canary: frontend n_fft (1000) must be a power of 2"}},
        {"pad mode", none, [](GgufBuilder & b) { b.str(F + "pad_mode", "edge"); },
         {"canary: unsupported frontend pad_mode \"edge\""}},
        {"prompt format", none, [](GgufBuilder & b) { b.str("stt.canary.tokenizer.prompt_format", "whisper"); },
         {"canary: unsupported prompt_format \"whisper\" (only \"canary\" and \"canary2\")"}},
        {"widths differ without a map", [](mw::Spec & s) { s.plan.d_model = 24; }, no_keys,
         {"canary: encoder d_model (24) differs from decoder d_model (16) and "
          "stt.canary.decoder.encoder_decoder_proj is false"}},
        {"vocabulary size differs from the tokenizer", none, [](GgufBuilder & b) { b.u32(D + "vocab_size", 31); },
         {"canary: tokenizer vocab (30) != stt.canary.decoder.vocab_size (31)"}},
        {"no end id anywhere",
         none, [](GgufBuilder & b) { b.remove("tokenizer.ggml.eos_token_id").i32(S + "endoftext_id", -1); },
         {"canary: GGUF tokenizer has no eos_token_id and no stt.canary.special.endoftext_id — regenerate GGUF"}},
        {"window table of another type", none,
         [](GgufBuilder & b) { b.tensor("frontend.window", GGML_TYPE_F16, {400}); },
         {"canary: tensor \"frontend.window\" has type 1, expected F32 (0)"}},
        {"token embedding missing", [](mw::Spec & s) { s.plan.skip.insert("dec.embed.token.weight"); }, no_keys,
         {"canary: missing tensor \"dec.embed.token.weight\""}},
        {"token embedding of another shape", [](mw::Spec & s) { s.plan.shapes["dec.embed.token.weight"] = {16, 29}; },
         no_keys, {"canary: dec.embed.token.weight shape [16,29] expected [16,30]"}},
        {"map missing although announced", [](mw::Spec & s) { s.projection = true; s.plan.skip.insert("enc.proj.bias"); },
         no_keys, {"canary: missing tensor \"enc.proj.bias\""}},
        {"head of another type", [](mw::Spec & s) { s.plan.types_of["dec.head.bias"] = GGML_TYPE_F16; }, no_keys,
         {"canary: tensor \"dec.head.bias\" type mismatch: expected one of {f32}, got f16"}},
        {"decoder layer tensor missing", [](mw::Spec & s) { s.plan.skip.insert("dec.layer.1.cross_attn.o.weight"); },
         no_keys, {"canary: missing tensor \"dec.layer.1.cross_attn.o.weight\""}},
        {"encoder tensor of another shape", [](mw::Spec & s) { s.plan.shapes["enc.blocks.0.conv.depthwise.weight"] = {5, 1, 16}; },
         no_keys, {"canary: tensor \"enc.blocks.0.conv.depthwise.weight\" shape mismatch: expected ne[0]=3, got 5"}},
    };
}

TEST(CanaryLoad, RefusesEachFaultWithItsMessage) {
    TempDir dir;
    for (const Case & c : cases()) {
        SCOPED_TRACE(c.name);
        // A new description per row, otherwise the skipped tensors and changed shapes of earlier
        // rows would add up.
        mw::Spec spec = mw::tiny_spec();
        c.spec(spec);
        const std::string path = write_model(dir, "bad.gguf", spec, c.keys);
        // Without a written file the load would fail for a reason that has nothing to do with the
        // row, so the test stops here.
        ASSERT_FALSE(path.empty());
        // Only the error lines are set here; the other expectations keep the helper's defaults.
        engine_test::expect_refused(path, {.errors = c.errors}, TRANSCRIBE_BACKEND_CPU);
    }
}

TEST(CanaryLoad, PublishesItsCapabilities) {
    TempDir dir;
    ModelPtr m = load(write_model(dir, "m.gguf", mw::tiny_spec()), nullptr, TRANSCRIBE_BACKEND_CPU);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->variant, "canary");
    EXPECT_EQ(m->caps.sample_rate, 16000);
    EXPECT_TRUE(m->caps.translate);
    EXPECT_EQ(m->caps.max_timestamps, TRANSCRIBE_TIMESTAMPS_NONE);
    // Masking with both bits and comparing with both demands each of them; a test against 0 would
    // be satisfied by one. Other feature bits are not looked at.
    EXPECT_EQ(m->caps.features & (0x08 | TRANSCRIBE_FEATURE_PNC), 0x08u | TRANSCRIBE_FEATURE_PNC);
    EXPECT_EQ(m->caps.max_audio_ms, 400000);
    EXPECT_EQ(m->caps.n_languages, 3);
    const transcribe::DecoderContext & d = m->decoder_context;
    EXPECT_TRUE(d.present && d.cross_attention);
    EXPECT_EQ(d.max_positions, 128);
    EXPECT_EQ(d.prompt_reserve, 0);
    // The reserve is larger than the 128 positions of this decoder, so it is published as it is
    // and not cut to the context.
    EXPECT_EQ(d.output_reserve, 512);
    EXPECT_DOUBLE_EQ(d.audio_ms_per_token, 80.0);
    // A key and a value vector of width 16 for each of the 2 decoder layers, 64 values per token.
    EXPECT_EQ(d.kv_values_per_token, 2 * 16 * 2);
    const ca::CanaryHParams & hp = family_model(m.get()).hp;
    EXPECT_EQ(hp.eos_id, mw::kEnd);
    EXPECT_EQ(hp.decoder_start_id, mw::kStartOfTranscript);
    EXPECT_EQ(hp.language_codes, (std::vector<std::string>{"en", "de", "fr"}));
    EXPECT_EQ(hp.language_ids, (std::vector<int32_t>{mw::kEn, mw::kDe, mw::kFr}));
    EXPECT_EQ(hp.nospeech_id, -1);  // absent optional ids stay -1
}

TEST(CanaryLoad, KeysThatShapeTheLanguageAndTokenizerTables) {
    TempDir dir;
    // The prefix feature needs the canary2 layout and, besides, either a tokenizer table or the
    // single tokenizer: the canary row has a table of 2 and still lacks the feature. A table whose
    // lists differ in length or have the wrong type is dropped whole, so three codes with two
    // offsets leave 0 entries, not 2, and the file still loads.
    const struct {
        const char * what;
        std::function<void(mw::Spec &)> spec;
        std::function<void(GgufBuilder &)> keys;
        // Codes that have a token id, in the model's order. A general.languages of de, fr, en
        // still gives en, de, fr, so the order is not simply that of this key.
        std::vector<std::string> languages;
        size_t tokenizer_table;
        bool prefix_feature;
    } cases[] = {
        {"canary2 with a tokenizer table", none, no_keys, {"en", "de", "fr"}, 2, true},
        {"canary2 with one tokenizer", [](mw::Spec & s) { s.single_sp = true; }, no_keys, {"en", "de", "fr"}, 0, true},
        {"canary2 without either", [](mw::Spec & s) { s.tokenizer_table = false; }, no_keys, {"en", "de", "fr"}, 0,
         false},
        {"canary layout", [](mw::Spec & s) { s.prompt_format = "canary"; }, no_keys, {"en", "de", "fr"}, 2, false},
        {"three codes, two offsets: no table", none,
         [](GgufBuilder & b) { b.strings("stt.canary.tokenizer.lang_codes", {"en", "de", "fr"}); }, {"en", "de", "fr"},
         0, false},
        {"offsets of another type: no table", none,
         [](GgufBuilder & b) { b.f32s("stt.canary.tokenizer.lang_offsets", {20.0f, 26.0f}); }, {"en", "de", "fr"}, 0,
         false},
        {"a code in both lists is looked up once", none,
         [](GgufBuilder & b) { b.strings("general.languages", {"de", "fr", "en"}); }, {"en", "de", "fr"}, 2, true},
        {"a code without its id is skipped", none,
         [](GgufBuilder & b) { b.strings("general.languages", {"en", "es"}).remove(S + "lang.de_id"); }, {"en"}, 2,
         true},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        mw::Spec spec = mw::tiny_spec();
        c.spec(spec);
        // The model of the previous row was released at the end of its loop pass, so its file can
        // be overwritten.
        ModelPtr m = load(write_model(dir, "m.gguf", spec, c.keys), nullptr, TRANSCRIBE_BACKEND_CPU);
        ASSERT_NE(m, nullptr);
        const ca::CanaryHParams & hp = family_model(m.get()).hp;
        EXPECT_EQ(hp.language_codes, c.languages);
        // lang_codes is the tokenizer's own table, not the language_codes checked above: with one
        // tokenizer it is empty while three languages remain.
        EXPECT_EQ(hp.lang_codes.size(), c.tokenizer_table);
        EXPECT_EQ(hp.lang_offsets.size(), c.tokenizer_table);
        EXPECT_EQ((m->caps.features & TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX) != 0, c.prefix_feature);
    }
}

TEST(CanaryLoad, FoldsTheBatchNormWithoutTouchingTheQueryBias) {
    TempDir dir;
    mw::Spec spec = mw::tiny_spec();
    // With a variance of 0 only the epsilon 1e-5 stays under the root, and a weight of 1 leaves 1
    // / sqrt(1e-5), about 316.2, as the folded scale. Without the epsilon this would be a division
    // by zero.
    spec.plan.values["enc.blocks.0.conv.bn.running_var"] = std::vector<float>(16, 0.0f);
    spec.plan.values["enc.blocks.0.conv.bn.weight"] = std::vector<float>(16, 1.0f);
    ModelPtr m = load(write_model(dir, "m.gguf", spec), nullptr, TRANSCRIBE_BACKEND_CPU);
    ASSERT_NE(m, nullptr);
    const auto & blk = family_model(m.get()).w.enc[0];
    // Only the presence of this tensor is checked, not its values.
    EXPECT_NE(blk.q_b, nullptr);
    std::vector<float> scale(16);
    ggml_backend_tensor_get(blk.bn_scale, scale.data(), 0, scale.size() * sizeof(float));
    for (float s : scale) EXPECT_FLOAT_EQ(s, 1.0f / std::sqrt(1e-5f));
}

TEST(CanaryLoad, PredictsEncoderLengthsAndMaximumAudio) {
    // With factor 8 the length rounds up: 9 frames become 2, just as halving three times with
    // rounding up gives 5, 3, 2. The factor 3 row rounds down, 100 / 3 to 33, so a plain ceiling
    // division cannot replace the function.
    const struct {
        int32_t frames, factor, expected;
    } cases[] = {{1, 8, 1}, {8, 8, 1}, {9, 8, 2}, {3000, 8, 375}, {100, 3, 33}};
    for (const auto & c : cases) EXPECT_EQ(ca::canary_predict_t_enc(c.frames, c.factor), c.expected);
    ca::CanaryHParams hp;
    hp.pos_emb_max_len = 5000;
    hp.subsampling_factor = 8;
    hp.hop_length = 160;
    hp.sample_rate = 16000;
    // 5000 positions times 8 frames times 160 samples are 6400000 samples, which at 16000 Hz last
    // 400 seconds.
    EXPECT_EQ(ca::canary_max_audio_ms(hp), 400000);
    hp.pos_emb_max_len = 0;
    EXPECT_EQ(ca::canary_max_audio_ms(hp), 0);
}

}  // namespace
}  // namespace canary_test
