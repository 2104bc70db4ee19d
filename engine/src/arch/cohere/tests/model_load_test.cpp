// What a loaded cohere model holds: the published capabilities and decoder
// description, the three load-time fix-ups, and the files that load although
// they leave keys or tables out.
#include <cstring>

#include "arch/kit/host_values.h"
#include "cohere_fixture.h"

namespace cohere_test {
namespace {

namespace co = transcribe::cohere;
using modelwriter::GgufBuilder;

using transcribe::kit::host_f32;

// Checks the public view of a model, the capabilities and decoder description, against the tiny
// plan's numbers, then the hyperparameters behind them. The language list is added by the edit
// hook after the plan's own keys are written.
TEST(CohereModel, PublishesItsCapabilitiesAndDecoderDescription) {
    TempDir dir;
    ModelPtr m = load(write_model(dir, "m.gguf", mw::tiny_plan(),
                                  [](GgufBuilder & b) { b.strings("general.languages", {"en", "de"}); }),
                      nullptr, TRANSCRIBE_BACKEND_CPU);
    ASSERT_NE(m, nullptr);
    const transcribe_capabilities & caps = m->caps;
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_EQ(caps.max_timestamps, TRANSCRIBE_TIMESTAMPS_NONE);
    EXPECT_FALSE(caps.translate);
    // Masks a single bit, so that a model with further feature bits set still passes.
    EXPECT_EQ(caps.features & 0x08, 0x08u);
    // An assertion rather than an expectation, because languages[1] is read next and would be out
    // of range in a shorter list.
    ASSERT_EQ(caps.n_languages, 2);
    EXPECT_STREQ(caps.languages[1], "de");
    EXPECT_EQ(caps.max_audio_ms, 400000);  // 5000 frames of 80 ms
    EXPECT_EQ(m->variant, "cohere-asr");
    const transcribe::DecoderContext & d = m->decoder_context;
    EXPECT_TRUE(d.present);
    EXPECT_TRUE(d.cross_attention);
    EXPECT_EQ(d.max_positions, 128);
    // Ten is the length of the prompt that build_prompt makes: four leading tokens, the language
    // twice and four closing tokens, 4 + 2 + 4.
    EXPECT_EQ(d.prompt_reserve, 10);
    EXPECT_EQ(d.output_reserve, 512);
    EXPECT_DOUBLE_EQ(d.audio_ms_per_token, 80.0);
    // A key and a value of width 16 in each of the two decoder layers: 2 * 16 * 2 = 64 values per
    // token.
    EXPECT_EQ(d.kv_values_per_token, 2 * 16 * 2);
    const co::CohereHParams & hp = family_model(m.get()).hp;
    EXPECT_EQ(hp.vocab_size, mw::kTinyVocab);
    EXPECT_EQ(hp.bos_id, mw::kStartOfTranscript);
    EXPECT_EQ(hp.eos_id, mw::kEnd);
}

// The query bias moves into both position biases; the batch norm becomes one
// scale and shift per channel; loading twice gives the same bits.
TEST(CohereModel, FoldsTheQueryBiasAndTheBatchNorm) {
    TempDir dir;
    // The builder is kept here instead of calling write_model, because values_of later supplies
    // the stored numbers from which the expected results are computed.
    modelwriter::GgufBuilder b(7);
    mw::build(b, mw::tiny_plan());
    const std::string path = dir.file("m.gguf");
    ASSERT_TRUE(b.write(path));
    ModelPtr first = load(path, nullptr, TRANSCRIBE_BACKEND_CPU);
    ModelPtr second = load(path, nullptr, TRANSCRIBE_BACKEND_CPU);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    const auto & w = family_model(first.get()).w;
    // The loop runs over the loaded blocks, so an empty list would pass without comparing
    // anything. The size is fixed first.
    ASSERT_EQ(w.enc.size(), 2u);
    for (size_t l = 0; l < w.enc.size(); ++l) {
        SCOPED_TRACE(l);
        const std::string p = "enc.blocks." + std::to_string(l) + ".";
        const co::CohereBlock & blk = w.enc[l];
        // Attention uses the query only in the sums q + u and q + v, so adding the query bias to
        // both position biases gives the same result. The separate bias must then be gone, or it
        // would count twice.
        EXPECT_EQ(blk.q_b, nullptr);
        const auto bq = b.values_of(p + "attn.linear_q.bias"), u = b.values_of(p + "attn.pos_bias_u"),
                   v = b.values_of(p + "attn.pos_bias_v");
        const auto fu = host_f32(blk.pos_bias_u), fv = host_f32(blk.pos_bias_v);
        EXPECT_STREQ(ggml_get_name(blk.pos_bias_u), (p + "attn.pos_bias_u").c_str());
        for (size_t i = 0; i < u.size(); ++i) {
            // Exact equality is right here: the folded value is one float addition of the same two
            // numbers, so no tolerance is needed.
            EXPECT_EQ(fu[i], u[i] + bq[i]) << i;
            EXPECT_EQ(fv[i], v[i] + bq[i]) << i;
        }
        const auto & other = family_model(second.get()).w.enc[l];
        EXPECT_EQ(host_f32(other.pos_bias_u), fu);
        EXPECT_EQ(host_f32(other.pos_bias_v), fv);

        const auto g = b.values_of(p + "conv.bn.weight"), beta = b.values_of(p + "conv.bn.bias"),
                   mean = b.values_of(p + "conv.bn.running_mean"), var = b.values_of(p + "conv.bn.running_var");
        const auto scale = host_f32(blk.bn_scale), shift = host_f32(blk.bn_shift);
        for (size_t c = 0; c < g.size(); ++c) {
            // Batch norm computes (x - mean) / sqrt(var + eps) * g + beta, which is x * s + (beta
            // - mean * s). With g = 2, var = 4, mean = 3 and beta = 1, s is about 1 and the shift
            // about -2.
            const float s = g[c] / std::sqrt(var[c] + 1e-5f);
            EXPECT_EQ(scale[c], s) << c;
            // A fused multiply-add rounds once. A separate product and sum round twice and may
            // differ in the last bit, which the exact comparison would report.
            EXPECT_EQ(shift[c], std::fma(-mean[c], s, beta[c])) << c;
        }
    }
}

// On the CPU the F16 point-wise convolution weights get F32 copies; a
// GPU-class plan keeps them as stored.
TEST(CohereModel, WidensPointwiseWeightsOnlyOnTheCpu) {
    TempDir dir;
    modelwriter::aed::Plan plan = mw::tiny_plan();
    plan.conv_type = GGML_TYPE_F16;
    const std::string path = write_model(dir, "f16.gguf", plan);
    {
        ModelPtr m = load(path, nullptr, TRANSCRIBE_BACKEND_CPU);
        ASSERT_NE(m, nullptr);
        for (const auto & blk : family_model(m.get()).w.enc) {
            EXPECT_EQ(blk.pw1_w->type, GGML_TYPE_F32);
            EXPECT_EQ(blk.pw2_w->type, GGML_TYPE_F32);
            // The depth-wise kernel stays F16 even on the CPU; the widening covers the two
            // point-wise weights alone.
            EXPECT_EQ(blk.dw_w->type, GGML_TYPE_F16);
        }
    }
    // Declared before the model, so that the device exists when load picks a back end and is
    // destroyed after the model that uses it.
    FakeGpu gpu;
    ModelPtr m = load(path);
    ASSERT_NE(m, nullptr);
    // Shows that the load really took the fake device. Otherwise the type check below would say
    // nothing about a GPU-class plan.
    EXPECT_EQ(family_model(m.get()).plan.primary_kind, transcribe::BACKEND_KIND_VULKAN);
    for (const auto & blk : family_model(m.get()).w.enc) EXPECT_EQ(blk.pw1_w->type, GGML_TYPE_F16);
}

TEST(CohereModel, LoadsFilesThatLeaveOptionalPartsOut) {
    TempDir dir;
    // Each row pairs an edit of the keys with a check of what the model holds afterwards. The edit
    // runs on a complete tiny file, so a row lists only its difference from it.
    const struct {
        const char * what;
        std::function<void(GgufBuilder &)> keys;
        std::function<void(const co::CohereModel &)> check;
    } cases[] = {
        {"no pad mode: reflect", [](GgufBuilder & b) { b.remove("stt.frontend.pad_mode"); },
         [](const co::CohereModel & m) { EXPECT_EQ(m.mel->config().pad_mode, "reflect"); }},
        {"constant padding", [](GgufBuilder & b) { b.str("stt.frontend.pad_mode", "constant"); },
         [](const co::CohereModel & m) { EXPECT_EQ(m.mel->config().pad_mode, "constant"); }},
        {"no bias flag, no head flags: defaults",
         [](GgufBuilder & b) {
             b.remove("stt.cohere.encoder.use_bias").remove("stt.cohere.head.log_softmax").remove(
                 "stt.cohere.head.tied_weights");
         },
         [](const co::CohereModel & m) { EXPECT_TRUE(m.hp.enc_use_bias && m.hp.head_log_softmax && m.hp.head_tied); }},
        {"bias flag and tied flag false: the same networks",
         [](GgufBuilder & b) { b.boolean("stt.cohere.encoder.use_bias", false).boolean("stt.cohere.head.tied_weights", false); },
         [](const co::CohereModel & m) { EXPECT_EQ(m.w.head_w, m.w.tok_emb); }},
        {"no maximum encoder frames: no audio limit", [](GgufBuilder & b) { b.u32("stt.cohere.encoder.pos_emb_max_len", 0); },
         [](const co::CohereModel & m) { EXPECT_EQ(m.caps.max_audio_ms, 0); }},
        {"front-end tables present",
         [](GgufBuilder & b) {
             // A window of ones cannot be mistaken for a computed Hann window, so finding it in
             // the configuration proves that the table came from the file. The filterbank is given
             // no values, and only its size is checked.
             b.tensor("frontend.window", GGML_TYPE_F32, {400}, std::vector<float>(400, 1.0f))
                 .tensor("frontend.mel_filterbank", GGML_TYPE_F32, {128 * 257});
         },
         [](const co::CohereModel & m) {
             EXPECT_EQ(m.mel->config().window_weights, std::vector<float>(400, 1.0f));
             EXPECT_EQ(m.mel->config().mel_filterbank.size(), 128u * 257u);
         }},
        {"no front-end tables: computed ones", [](GgufBuilder &) {},
         [](const co::CohereModel & m) {
             // Empty weights mean that the file brought no table. The configuration then names the
             // window to compute, and "hann_symmetric" is its own name for it, not the text of the
             // file's key.
             EXPECT_TRUE(m.mel->config().window_weights.empty());
             EXPECT_EQ(m.mel->config().window, "hann_symmetric");
             EXPECT_EQ(m.mel->config().normalize, "per_feature");
         }},
        {"a variant name", [](GgufBuilder & b) { b.str("stt.variant", "cohere-tiny"); },
         [](const co::CohereModel & m) { EXPECT_EQ(m.variant, "cohere-tiny"); }},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        // Rows reuse one file name. The model of the previous row is already destroyed when its
        // file is replaced, because it lives inside the loop body.
        ModelPtr m = load(write_model(dir, "m.gguf", mw::tiny_plan(), c.keys), nullptr, TRANSCRIBE_BACKEND_CPU);
        ASSERT_NE(m, nullptr);
        c.check(family_model(m.get()));
    }
}

TEST(CohereModel, RefusesRunExtensionsAndStreams) {
    TempDir dir;
    ModelPtr m = load(write_model(dir, "m.gguf", mw::tiny_plan()), nullptr, TRANSCRIBE_BACKEND_CPU);
    ASSERT_NE(m, nullptr);
    SessionPtr s = session(m.get());
    ASSERT_NE(s, nullptr);
    const std::vector<float> pcm = signal(8000);
    transcribe_whisper_run_ext ext;
    // The init call fills in the struct before its address goes into the run parameters. The
    // extension is a valid one, but of the whisper family, and the cohere run has to turn it down.
    transcribe_whisper_run_ext_init(&ext);
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.ext = &ext;
    EXPECT_EQ(transcribe_run(s.get(), pcm.data(), static_cast<int32_t>(pcm.size()), &p),
              TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    // Streaming is refused with its own status, on the same session whose run was just refused.
    EXPECT_EQ(transcribe_stream_begin(s.get(), nullptr, nullptr), TRANSCRIBE_STATUS_NOT_IMPLEMENTED);
}

}  // namespace
}  // namespace cohere_test
