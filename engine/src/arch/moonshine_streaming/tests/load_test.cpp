// Loading moonshine_streaming model files: every refusal with its exact
// message, the files that load, and what a loaded model reports.
#include <gtest/gtest.h>

#include "refusals.h"
#include "streaming_fixture.h"

namespace {

using namespace streaming_test;

// Prefix of the model's own keys. Front-end and capability keys lie outside it, so the tests spell
// out stt.frontend.* and stt.capability.* in full.
const std::string P = "stt.moonshine_streaming.";

// One file that differs from a loadable one in a single respect, so the expected message can only
// come from that edit. Either edit may be left empty, which leaves the keys or the tensors as the
// profile wrote them.
struct RefusedCase {
    const char * what;
    std::function<void(GgufBuilder &)> edit_keys;     // applied after the profile wrote its keys
    // Gets the spec by reference and may change its type or shape. Returning false leaves the
    // tensor out of the file, which is how the missing-tensor rows are made; returning true keeps
    // it.
    std::function<bool(modelwriter::TensorSpec &)> edit_tensor;  // applied to each tensor as it is added
    // Written as {} in nearly every row, giving the default tiny model; only the projection row
    // needs another one.
    MoonshineStreamingTiny spec;
    std::string message;  // one full error line
};

TEST(MoonshineStreamingLoad, RefusesEachBadFileWithItsMessage) {
    // A file without a projection loads without adapter.proj.weight, so dropping that tensor is
    // refused only when the spec asks for the projection.
    MoonshineStreamingTiny with_proj;
    with_proj.adapter_proj = true;
    // The numbers sit just past each limit. Encoder heads may be narrower than the model but not
    // wider: 2 * 17 = 34 exceeds 32. Decoder heads must fill it exactly, so 2 * 8 = 16 is refused
    // although it would fit. Two layers need four window values, not three. With a vocabulary of
    // 40 the last usable id is 39, so 40 is refused, while 4294967295 does not fit an int32 and is
    // reported as an id that was not set.
    const std::vector<RefusedCase> cases = {
        {"optional integer stored as INT32", [](GgufBuilder & b) { b.i32(P + "encoder.n_kv_heads", 2); }, {}, {},
         "moonshine_streaming: KV stt.moonshine_streaming.encoder.n_kv_heads has wrong type"},
        {"required integer stored as INT32", [](GgufBuilder & b) { b.i32(P + "encoder.n_layers", 2); }, {}, {},
         "moonshine_streaming: required KV \"stt.moonshine_streaming.encoder.n_layers\" missing or wrong type"},
        {"frame_ms missing", [](GgufBuilder & b) { b.remove(P + "encoder.frame_ms"); }, {}, {},
         "moonshine_streaming: required KV \"stt.moonshine_streaming.encoder.frame_ms\" missing or wrong type"},
        {"frame_ms as an integer", [](GgufBuilder & b) { b.u32(P + "encoder.frame_ms", 5); }, {}, {},
         "moonshine_streaming: required KV \"stt.moonshine_streaming.encoder.frame_ms\" missing or wrong type"},
        {"activation missing", [](GgufBuilder & b) { b.remove(P + "decoder.activation"); }, {}, {},
         "moonshine_streaming: required KV \"stt.moonshine_streaming.decoder.activation\" missing or wrong type"},
        {"windows of floats", [](GgufBuilder & b) { b.f32s(P + "encoder.sliding_windows", {3, 2, 2, 1}); }, {}, {},
         "moonshine_streaming: KV stt.moonshine_streaming.encoder.sliding_windows array element type is not u32/i32 "
         "(got 6)"},
        {"windows not an array", [](GgufBuilder & b) { b.u32(P + "encoder.sliding_windows", 3); }, {}, {},
         "moonshine_streaming: KV stt.moonshine_streaming.encoder.sliding_windows is not an array"},
        {"windows missing", [](GgufBuilder & b) { b.remove(P + "encoder.sliding_windows"); }, {}, {},
         "moonshine_streaming: missing required KV stt.moonshine_streaming.encoder.sliding_windows"},
        {"optional boolean of another type", [](GgufBuilder & b) { b.u32(P + "attention_bias", 0); }, {}, {},
         "moonshine_streaming: optional KV \"stt.moonshine_streaming.attention_bias\" has wrong type"},
        {"optional float of another type", [](GgufBuilder & b) { b.u32(P + "rope_theta", 10000); }, {}, {},
         "moonshine_streaming: KV stt.moonshine_streaming.rope_theta has wrong type"},
        {"zero encoder layers", [](GgufBuilder & b) { b.u32(P + "encoder.n_layers", 0); }, {}, {},
         "moonshine_streaming: encoder hparams must be positive"},
        {"zero encoder head width", [](GgufBuilder & b) { b.u32(P + "encoder.head_dim", 0); }, {}, {},
         "moonshine_streaming: encoder hparams must be positive"},
        {"encoder heads wider than the model", [](GgufBuilder & b) { b.u32(P + "encoder.head_dim", 17); }, {}, {},
         "moonshine_streaming: encoder d_model (32) < n_heads (2) * head_dim (17)"},
        {"no positions", [](GgufBuilder & b) { b.u32(P + "decoder.max_position_embeddings", 0); }, {}, {},
         "moonshine_streaming: decoder hparams must be positive"},
        {"decoder heads do not fill the model", [](GgufBuilder & b) { b.u32(P + "decoder.head_dim", 8); }, {}, {},
         "moonshine_streaming: decoder d_model (32) != n_heads (2) * head_dim (8)"},
        {"encoder activation", [](GgufBuilder & b) { b.str(P + "encoder.activation", "relu"); }, {}, {},
         "moonshine_streaming: only \"gelu\" encoder activation supported (got \"relu\")"},
        {"decoder activation", [](GgufBuilder & b) { b.str(P + "decoder.activation", "gelu"); }, {}, {},
         "moonshine_streaming: only \"silu\" decoder activation supported (got \"gelu\")"},
        {"tied head", [](GgufBuilder & b) { b.boolean(P + "decoder.tie_word_embeddings", true); }, {}, {},
         "moonshine_streaming: tie_word_embeddings=true is not supported (reference always carries a separate "
         "proj_out.weight)"},
        {"attention bias", [](GgufBuilder & b) { b.boolean(P + "attention_bias", true); }, {}, {},
         "moonshine_streaming: attention_bias=true is not supported"},
        {"rotary factor 0", [](GgufBuilder & b) { b.f32(P + "partial_rotary_factor", 0.0f); }, {}, {},
         "moonshine_streaming: invalid partial_rotary_factor=0 (expected (0, 1])"},
        {"rotary factor 1.5", [](GgufBuilder & b) { b.f32(P + "partial_rotary_factor", 1.5f); }, {}, {},
         "moonshine_streaming: invalid partial_rotary_factor=1.5 (expected (0, 1])"},
        {"mel front end", [](GgufBuilder & b) { b.str("stt.frontend.type", "mel"); }, {}, {},
         "moonshine_streaming: unsupported frontend type \"mel\" (only \"raw\")"},
        {"8 kHz", [](GgufBuilder & b) { b.u32("stt.frontend.sample_rate", 8000); }, {}, {},
         "moonshine_streaming: unsupported sample_rate=8000 (only 16000 Hz)"},
        {"zero frame length", [](GgufBuilder & b) { b.u32(P + "encoder.frame_len", 0); }, {}, {},
         "moonshine_streaming: invalid encoder frame_len=0"},
        {"one window value short", [](GgufBuilder & b) { b.i32s(P + "encoder.sliding_windows", {3, 2, 2}); }, {}, {},
         "moonshine_streaming: encoder.sliding_windows length 3 != 2 * n_layers (2)"},
        {"hidden size disagrees", [](GgufBuilder & b) { b.u32(P + "encoder_hidden_size", 16); }, {}, {},
         "moonshine_streaming: encoder_hidden_size (16) disagrees with encoder.d_model (32)"},
        {"end id above 2^31", [](GgufBuilder & b) { b.u32(P + "eos_token_id", 4294967295u); }, {}, {},
         "moonshine_streaming: special token IDs must be set"},
        {"start id past the vocabulary", [](GgufBuilder & b) { b.u32(P + "decoder_start_token_id", 40); }, {}, {},
         "moonshine_streaming: special token IDs (eos 2, decoder start 40) must be below vocab_size (40)"},
        {"head missing", {}, [](modelwriter::TensorSpec & t) { return t.name != "dec.lm_head.weight"; }, {},
         "moonshine_streaming: missing tensor \"dec.lm_head.weight\""},
        {"projection asked for but missing", {},
         [](modelwriter::TensorSpec & t) { return t.name != "adapter.proj.weight"; }, with_proj,
         "moonshine_streaming: missing tensor \"adapter.proj.weight\""},
        {"bf16 convolution",
         {},
         [](modelwriter::TensorSpec & t) {
             // BF16 is outside the accepted {f32,f16}. The tensor stays in the file, so the loader
             // reaches the type check and does not report it missing.
             if (t.name == "enc.embedder.conv2.weight") t.type = GGML_TYPE_BF16;
             return true;
         },
         {},
         "moonshine_streaming: tensor \"enc.embedder.conv2.weight\" type mismatch: expected one of {f32,f16}, got "
         "bf16"},
        {"short position table",
         {},
         [](modelwriter::TensorSpec & t) {
             // Keeps the width of 32 and drops one of the 64 position rows, so ne[1] is the only
             // dimension that disagrees.
             if (t.name == "adapter.pos_emb.weight") t.ne = {32, 63};
             return true;
         },
         {},
         "moonshine_streaming: tensor \"adapter.pos_emb.weight\" shape mismatch: expected ne[1]=64, got 63"},
    };
    TempDir dir;
    for (const RefusedCase & c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh builder for each row, so no edit carries over into the next file.
        GgufBuilder b(3);
        // Must come before the profile is built, because the edit runs as each tensor is added.
        // The test for empty is needed too: calling an empty std::function throws.
        if (c.edit_tensor) b.edit_tensors(c.edit_tensor);
        modelwriter::build_moonshine_streaming_tiny(b, c.spec);
        // Must come after the profile is built: these edits replace or remove keys that it has
        // already written.
        if (c.edit_keys) c.edit_keys(b);
        const std::string path = dir.file("refused.gguf");
        // Every row reuses the same path. If a write failed and the loop went on, the previous
        // row's file could be loaded and judged against this row's message, so the test stops
        // here.
        ASSERT_TRUE(b.write(path));
        engine_test::expect_refused(path, {.errors = {c.message}, .match = engine_test::ErrorLines::some});
    }
}

TEST(MoonshineStreamingLoad, NullContextIsABadArgument) {
    mss::MoonshineStreamingHParams hp;
    EXPECT_EQ(mss::read_moonshine_streaming_hparams(nullptr, hp), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    mss::MoonshineStreamingWeights w;
    EXPECT_EQ(mss::build_moonshine_streaming_weights(nullptr, hp, w), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
}

// The frame length and position count are set by hand so that the audio limit can be worked out
// below; the other values come from the tiny profile.
TEST(MoonshineStreamingLoad, LoadedModelReportsItsGeometryAndLimits) {
    TempDir dir;
    MoonshineStreamingTiny spec;
    spec.frame_len = 80;
    spec.max_positions = 448;
    ModelPtr m = load(write_tiny(dir, "m.gguf", spec));
    ASSERT_NE(m, nullptr);
    const auto & fm = family(m.get());
    EXPECT_EQ(fm.variant, "moonshine-streaming");
    EXPECT_EQ(fm.hp.enc_n_kv_heads, 2);  // absent: the encoder's head count
    EXPECT_EQ(fm.hp.dec_n_kv_heads, 2);
    EXPECT_EQ(fm.hp.sliding_windows, (std::vector<int32_t>{3, 2, 2, 1}));  // stored as INT32
    EXPECT_FLOAT_EQ(fm.hp.partial_rotary_factor, 0.8f);
    EXPECT_FLOAT_EQ(fm.hp.cmvn_eps, 1e-6f);
    // Equal to the encoder's width; a file where the two disagree is refused at load.
    EXPECT_EQ(fm.hp.encoder_hidden_size, 32);
    const transcribe_capabilities * caps = transcribe_model_capabilities(m.get());
    ASSERT_NE(caps, nullptr);
    // 448 * 80 / 4 = 8960 is below 448 * 250 = 112000, so the frame length decides here. Four
    // frames of 80 samples make one encoder frame, 320 samples or 20 ms at 16 kHz, and 448
    // positions of 20 ms give the same 8960.
    EXPECT_EQ(caps->max_audio_ms, 8960);  // min(448 * 80 / 4, 448 * 250)
    EXPECT_EQ(caps->sample_rate, 16000);
    EXPECT_TRUE(caps->streaming);
    EXPECT_FALSE(caps->translate);
    EXPECT_EQ(caps->max_timestamps, TRANSCRIBE_TIMESTAMPS_NONE);
    // Compared for equality, so an additional feature bit fails the test as well as a missing one.
    EXPECT_EQ(caps->features, 0x08u);
    // Acceptance depends on slot and kind together: the same kind is turned down in the run slot,
    // and another kind is turned down in the stream slot.
    EXPECT_TRUE(transcribe_model_accepts_ext_kind(m.get(), TRANSCRIBE_EXT_SLOT_STREAM, TRANSCRIBE_EXT_KIND_MSST));
    EXPECT_FALSE(transcribe_model_accepts_ext_kind(m.get(), TRANSCRIBE_EXT_SLOT_RUN, TRANSCRIBE_EXT_KIND_MSST));
    EXPECT_FALSE(transcribe_model_accepts_ext_kind(m.get(), TRANSCRIBE_EXT_SLOT_STREAM, TRANSCRIBE_EXT_KIND_VRST));
}

TEST(MoonshineStreamingLoad, AudioLimitFollowsFramesAndTheCeiling) {
    struct Case {
        // P is copied to max_position_embeddings and hides the key prefix of the same name inside
        // this struct; L is copied to enc_frame_len.
        int32_t P, L;
        int64_t ms;
    };
    // The first case is limited by the frames. In the second, 10 * 4000 / 4 = 10000 exceeds 10 *
    // 250 = 2500, so the ceiling wins. A zero in either field gives a limit of 0.
    for (const Case & c : std::vector<Case>{{448, 80, 8960}, {10, 4000, 2500}, {0, 80, 0}, {448, 0, 0}}) {
        mss::MoonshineStreamingHParams hp;
        hp.max_position_embeddings = c.P;
        hp.enc_frame_len = c.L;
        EXPECT_EQ(mss::max_audio_ms(hp), c.ms) << c.P << " " << c.L;
    }
}

TEST(MoonshineStreamingLoad, AcceptsTheBoundaryValues) {
    TempDir dir;
    MoonshineStreamingTiny wide;  // adapter without projection, widths differ: loads, refused at the adapter
    // The encoder stays at 32, so the adapter would have to map 32 to 48 without a projection.
    // Loading does not compare the two widths; the run does.
    wide.dec_d = 48;
    // A factor of 1 is the closed end of (0, 1], whose outside values 0 and 1.5 are refused above.
    // A false streaming flag does not stop the load either.
    const std::vector<std::pair<const char *, std::function<void(GgufBuilder &)>>> edits = {
        {"rotary factor 1", [](GgufBuilder & b) { b.f32(P + "partial_rotary_factor", 1.0f); }},
        {"streaming flag off in the file", [](GgufBuilder & b) { b.boolean("stt.capability.streaming", false); }},
    };
    for (const auto & [what, edit] : edits) {
        SCOPED_TRACE(what);
        // The model is a temporary, released at the end of this statement and so before the next
        // pass writes ok.gguf again.
        EXPECT_NE(load(write_tiny(dir, "ok.gguf", {}, edit)), nullptr);
    }
    ModelPtr m = load(write_tiny(dir, "wide.gguf", wide));
    ASSERT_NE(m, nullptr);
    // Declared after the model, so it is destroyed first, while the model it was made from still
    // exists.
    SessionPtr s = session(m.get());
    // With the tiny profile's frames of 8 samples, 320 samples are 40 frames or 10 encoder frames,
    // enough for the run to get through the encoder and reach the adapter.
    const std::vector<float> pcm = signal(320);
    // The mismatch surfaces as a status from the run, with both widths in the logged line,
    // although the load itself succeeded.
    engine_test::expect_run_logs(s.get(), pcm.data(), 320, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
                                 "moonshine_streaming adapter: enc_h (32) != dec_h (48) but adapter_has_proj=false");
}

}  // namespace
