// What the load makes of a file besides its keys: capabilities, folded batch
// norms, widened pointwise weights, the host decoder, an embedded diarizer,
// and failures after the keys were read.
#include <cstring>
#include <fstream>

#include "arch/parakeet/host_decoder.h"
#include "arch/parakeet/parakeet_model.h"
#include "folded_batch_norm.h"
#include "parakeet_fixture.h"

namespace parakeet_test {
namespace {

using transcribe::parakeet::ParakeetModel;

// Reads a tensor back as F32 values, from half precision storage too, so that tests can compare it
// with the numbers given to the file writer. A failed read is recorded with EXPECT_TRUE because
// the fatal ASSERT macros cannot be used in a function that returns a value; the caller then goes
// on with whatever v holds.
std::vector<float> host(const ggml_tensor * t) {
    std::vector<float> v;
    EXPECT_TRUE(transcribe::parakeet::read_tensor_to_f32(t, v));
    return v;
}

// The values of an F32 row weight, rows back to back.
std::vector<float> floats(const transcribe::products::RowWeight & w) {
    EXPECT_EQ(w.type, GGML_TYPE_F32);
    std::vector<float> v(w.values.size() / sizeof(float));
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!v.empty()) std::memcpy(v.data(), w.values.data(), w.values.size());
    return v;
}

TEST(ParakeetLoad, Capabilities) {
    TempDir dir;
    {
        pk::Plan plan;
        plan.vad = true;
        Loaded l = write_and_load(dir, plan, [](modelwriter::GgufBuilder & b) {
            b.boolean("stt.capability.translate", true);
        });
        ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
        const transcribe_capabilities * c = transcribe_model_capabilities(l.model.get());
        EXPECT_EQ(c->sample_rate, 16000);
        EXPECT_EQ(c->max_timestamps, TRANSCRIBE_TIMESTAMPS_TOKEN);
        EXPECT_TRUE(c->translate);  // the file's value follows the family's
        EXPECT_FALSE(c->streaming);
        // Comparing with the whole mask, not with zero, fails the check when either bit is
        // missing: a value with only 0x04 set gives 0x04, which is non-zero but not 0x0C.
        EXPECT_EQ(c->features & 0x0Cu, 0x0Cu);
        EXPECT_FALSE(transcribe_model_supports(l.model.get(), TRANSCRIBE_FEATURE_DIARIZATION));
        EXPECT_EQ(c->n_languages, 2);
        EXPECT_EQ(l.model->variant, "tdt-0.6b-v2");
        EXPECT_EQ(l.model->roles, TRANSCRIBE_ROLE_ASR);
    }
    {
        pk::Plan plan;
        Loaded l = write_and_load(dir, plan, [](modelwriter::GgufBuilder & b) { b.str("stt.variant", "tiny-tdt"); });
        ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
        EXPECT_EQ(l.model->variant, "tiny-tdt");
        // With neither the plan's vad nor the translate key set, bit 0x04 is clear, so its
        // presence in the first block follows from the file and is no constant.
        EXPECT_EQ(transcribe_model_capabilities(l.model.get())->features & 0x04u, 0u);
    }
}

TEST(ParakeetLoad, BatchNormFoldedIntoScaleAndShift) {
    TempDir dir;
    modelwriter::GgufBuilder b(5);
    // The test keeps the builder itself, where write_and_load would hide it, because its values
    // are the reference for the folded tensors below.
    pk::build(b, pk::Plan{});
    const Loaded l = load_built(dir, b);
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
    const ParakeetModel & m = *l.pk();
    for (int n = 0; n < 2; ++n) {
        const std::string p = "enc.blocks." + std::to_string(n) + ".conv.bn.";
        ASSERT_EQ(host(m.w.blocks[n].bn_scale).size(), 16u);
        // At inference a batch norm is one multiplication and one addition per channel: scale =
        // weight / sqrt(var + eps) and shift = bias - mean * scale. With weight 2, var 4, mean 3,
        // bias 1 and a negligible eps, that is scale 1 and shift -2. The helper is given the
        // builder and the name prefix, so the expected values come from the file's numbers, and
        // 1e-6 allows for rounding.
        engine_test::expect_folded_batch_norm(b, p, m.w.blocks[n].bn_scale, m.w.blocks[n].bn_shift, 1e-6);
    }
}

TEST(ParakeetLoad, LayerNormModelsNeedNoRunningStatistics) {
    TempDir dir;
    pk::Plan plan;
    plan.conv_norm = "layer_norm";  // the writer leaves the statistics out
    Loaded l = write_and_load(dir, plan);
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
    // With a layer norm there is nothing to fold, so the folded tensor and the running mean both
    // stay null, and anything that reads them must allow for that.
    EXPECT_EQ(l.pk()->w.blocks[0].bn_scale, nullptr);
    EXPECT_EQ(l.pk()->w.blocks[0].bn_mean, nullptr);
}

TEST(ParakeetLoad, HalfPointwiseWeightsWidenedOnlyForTheConvolutionPath) {
    TempDir dir;
    modelwriter::GgufBuilder b(5);
    pk::Plan plan;
    plan.conv_type = GGML_TYPE_F16;
    pk::build(b, plan);
    // Written once and loaded twice, so the two passes differ only in the environment variable and
    // not in the bytes they read.
    ASSERT_TRUE(b.write(dir.file("m.gguf")));
    for (const bool matrix_products : {true, false}) {
        SCOPED_TRACE(matrix_products ? "matrix products" : "F32 1-D convolution");
        // Lives for one pass of the loop, so the setting covers both the load and the run below
        // and does not reach the next pass.
        ScopedEnv env("TRANSCRIBE_CONV_NO_DIRECT_PW", matrix_products ? nullptr : "1");
        transcribe_model * raw = nullptr;
        ASSERT_EQ(transcribe_model_load_file(dir.file("m.gguf").c_str(), nullptr, &raw), TRANSCRIBE_STATUS_OK);
        // Takes ownership of the raw pointer. It is declared before the session further down, so
        // the session is destroyed first and never outlives its model.
        ModelPtr model(raw);
        const auto & blk = dynamic_cast<const ParakeetModel *>(raw)->w.blocks[1];
        const ggml_type want = matrix_products ? GGML_TYPE_F16 : GGML_TYPE_F32;
        EXPECT_EQ(blk.pw1_w->type, want);
        EXPECT_EQ(blk.pw2_w->type, want);
        // The depthwise weight comes from the same F16 plan but keeps its type on both paths; only
        // the two pointwise weights are widened.
        EXPECT_EQ(blk.dw_w->type, GGML_TYPE_F16);
        // Every half precision number has an exact F32 form, so widening loses nothing and the
        // values can be compared without a tolerance.
        EXPECT_EQ(host(blk.pw2_w), b.values_of("enc.blocks.1.conv.pointwise2.weight"));
        // Either way the model runs.
        SessionPtr s = new_session(raw);
        const auto audio = test_audio(16000);
        EXPECT_EQ(transcribe_run(s.get(), audio.data(), 16000, nullptr), TRANSCRIBE_STATUS_OK);
    }
}

TEST(ParakeetLoad, HostDecoderMatchesTheFile) {
    TempDir dir;
    modelwriter::GgufBuilder b(5);
    pk::build(b, pk::Plan{});
    const Loaded l = load_built(dir, b);
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
    const auto & d = l.pk()->decoder;
    EXPECT_EQ(d.blank_id, 12);
    EXPECT_EQ(d.durations, (std::vector<int32_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(d.max_symbols, 10);
    EXPECT_EQ(d.predictor.embedding, b.values_of("pred.embed.weight"));
    EXPECT_TRUE(d.predictor.ready);
    EXPECT_TRUE(d.joint.ready);
    // One joint output row serves both predictions of a TDT head: 13 scores for the token ids 0 to
    // 12, the blank being 12, plus one for each of the 5 durations, which makes 18.
    EXPECT_EQ(d.joint.n_out, 18);
    EXPECT_EQ(floats(d.joint.out_w), b.values_of("joint.out.weight"));
    EXPECT_EQ(floats(d.predictor.layers[0].wh), b.values_of("pred.lstm.0.Wh"));
    EXPECT_EQ(d.predictor.layers[0].wh.k, d.predictor.hidden);
    // The host copies are let go once uploaded.
    EXPECT_TRUE(d.predictor.layers[0].bias.empty());
    EXPECT_TRUE(d.joint.enc_w.empty());
}

TEST(ParakeetLoad, EmbeddedDiarizer) {
    TempDir dir;
    struct Case {
        const char * name;
        std::string prefix;
        std::function<void(modelwriter::GgufBuilder &)> keys;
        // For a status other than OK the load must log exactly one error, equal to message; for OK
        // the message is not looked at.
        transcribe_status status;
        std::string message;
    };
    auto none = [](modelwriter::GgufBuilder &) {};
    const Case cases[] = {
        {"default prefix", "", none, TRANSCRIBE_STATUS_OK, ""},
        {"own prefix", "diar.", none, TRANSCRIBE_STATUS_OK, ""},
        {"flag off", "", [](modelwriter::GgufBuilder & b) { b.boolean("stt.parakeet.diarizer.embedded", false); },
         TRANSCRIBE_STATUS_OK, ""},
        {"pre-norm transformer", "",
         [](modelwriter::GgufBuilder & b) { b.boolean("stt.sortformer.transformer.pre_ln", true); },
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "sortformer: pre_ln=true transformer not supported (post-LN only)"},
        {"heads do not divide", "", [](modelwriter::GgufBuilder & b) { b.u32("stt.sortformer.transformer.n_heads", 3); },
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "sortformer: tf_d_model 8 not divisible by tf_n_heads 3"},
        {"key missing", "", [](modelwriter::GgufBuilder & b) { b.remove("stt.sortformer.frame_hop"); },
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "sortformer: missing KV stt.sortformer.frame_hop"},
        {"key of another type", "", [](modelwriter::GgufBuilder & b) { b.i32("stt.sortformer.max_speakers", 4); },
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "sortformer: KV stt.sortformer.max_speakers has wrong type"},
        // The diarizer's stream steps through its encoder's blocks at eight
        // mel frames per output frame, as a stand-alone file's does.
        {"encoder without blocks", "", [](modelwriter::GgufBuilder & b) { b.u32("stt.sortformer.encoder.n_layers", 0); },
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "sortformer: encoder n_layers 0 < 1 or subsampling_factor 8 is not 8"},
        {"subsampling factor other than 8", "",
         [](modelwriter::GgufBuilder & b) { b.u32("stt.sortformer.encoder.subsampling_factor", 16); },
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "sortformer: encoder n_layers 1 < 1 or subsampling_factor 16 is not 8"},
        {"prefix names nothing", "", [](modelwriter::GgufBuilder & b) { b.str("stt.parakeet.diarizer.tensor_prefix", "x."); },
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "sortformer: missing conformer tensor x.enc.pre_encode.conv.0.weight"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        // Created anew for each case and before the load, so the count of errors below covers this
        // case alone.
        LogCapture log;
        pk::Plan plan;
        plan.diarizer = true;
        plan.diarizer_prefix = c.prefix;
        Loaded l = write_and_load(dir, plan, c.keys);
        ASSERT_EQ(l.status, c.status) << log.all();
        if (c.status != TRANSCRIBE_STATUS_OK) {
            ASSERT_EQ(log.errors().size(), 1u) << log.all();
            EXPECT_EQ(log.errors()[0], c.message);
            continue;
        }
        // The case is recognised by its name, so renaming that row of the table means changing
        // this string too.
        const bool on = std::string(c.name) != "flag off";
        EXPECT_EQ(transcribe_model_supports(l.model.get(), TRANSCRIBE_FEATURE_DIARIZATION), on);
        const ParakeetModel & m = *l.pk();
        // In the "flag off" case the plan still asks for a diarizer, yet the model must hold none:
        // the flag decides, not the presence of tensors.
        ASSERT_EQ(m.diarizer != nullptr, on);
        // The checks that follow dereference the diarizer and its mel front end, which a model
        // with the flag off does not have.
        if (!on) continue;
        EXPECT_TRUE(m.diar_mel.has_value());
        EXPECT_TRUE(m.diar_mel->config().ceil_frames);
        EXPECT_EQ(m.diarizer->w.blocks.size(), 1u);
        EXPECT_NE(m.diarizer->enc.blocks[0].bn_scale, nullptr);
        // An empty prefix in the plan stands for the default "sortformer."; with "diar." the
        // expected name is "diar.enc.blocks.0.norm_ff1.weight".
        const std::string want = (c.prefix.empty() ? "sortformer." : c.prefix) + "enc.blocks.0.norm_ff1.weight";
        EXPECT_EQ(std::string(m.diarizer->enc.blocks[0].norm_ff1_w->name), want);
        // Loaded, never offered as a diarization role of its own.
        EXPECT_EQ(l.model->roles, TRANSCRIBE_ROLE_ASR);
    }
}

TEST(ParakeetLoad, DiarizerTensorOfTheWrongShape) {
    TempDir dir;
    LogCapture log;
    pk::Plan plan;
    plan.diarizer = true;
    // Overrides one tensor's shape and leaves the keys alone, so the load gets as far as the
    // tensor check. The message gives the file's shape first, then the one the keys call for.
    plan.shapes["sortformer.diar.spk_head.weight"] = {8, 4};
    Loaded l = write_and_load(dir, plan);
    EXPECT_EQ(l.status, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    ASSERT_EQ(log.errors().size(), 1u) << log.all();
    EXPECT_EQ(log.errors()[0],
              "sortformer: tensor sortformer.diar.spk_head.weight shape mismatch: have [8,4] want [16,4]");
}

TEST(ParakeetLoad, TruncatedTensorDataLeavesNoModel) {
    TempDir dir;
    modelwriter::GgufBuilder b(5);
    pk::build(b, pk::Plan{});
    const std::string path = dir.file("m.gguf");
    ASSERT_TRUE(b.write(path));
    // Tensor data lies at the end of a GGUF file, so the keys and the tensor table stay readable.
    // Padding at the default alignment of 32 is at most 31 bytes, so a cut of 64 reaches real
    // values.
    std::filesystem::resize_file(path, std::filesystem::file_size(path) - 64);
    LogCapture log;
    transcribe_model * raw = nullptr;
    EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &raw), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    // A failed load hands out no model, so the caller has nothing to free.
    EXPECT_EQ(raw, nullptr);
}

}  // namespace
}  // namespace parakeet_test
