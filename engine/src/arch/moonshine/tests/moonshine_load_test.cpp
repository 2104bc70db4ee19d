// Loading moonshine model files: every key's type and value checks with
// their messages, the tensor catalogue, and what a loaded model reports.
#include <gtest/gtest.h>

#include "moonshine_fixture.h"
#include "refusals.h"

namespace {

using namespace moonshine_test;
using modelwriter::GgufBuilder;
using modelwriter::MoonshineTiny;
namespace ms = transcribe::moonshine;

const std::string P = "stt.moonshine.";

// One broken model: the tiny model with one edit to its builder, and the log line that edit must
// bring about. The edit has to leave the loader's earlier checks passing, or another message is
// logged in its place.
struct RefusedCase {
    const char * what;
    std::function<void(GgufBuilder &)> edit;
    std::string message;  // one full log line
};

// Each case starts again from the unedited tiny model, so cases do not build on one another. The
// expected lines also show the defaults: both widths 64, 4 heads on each side, stem channels 64,
// 32, 64, kernels 5, 3, 3, strides 2, 2, 2 and a vocabulary of 40.
TEST(MoonshineLoad, RefusesBadKeysWithTheirMessage) {
    // Type rules differ by key: encoder.n_layers is refused as INT32, while the stem lists may
    // hold u32 or i32. Large unsigned values are seen as signed: 1u << 31 becomes -2147483648, and
    // 4294967295 counts as a token that was not set. The divisibility cases leave remainders, 64 %
    // 5 = 4 and 64 % 3 = 1; the case of differing widths picks 32 with 4 heads, which divides
    // evenly, so that the comparison of the widths is what fails. Three decoder layers fail on
    // block 2, because the tiny model has fewer than three decoder blocks.
    const std::vector<RefusedCase> cases = {
        {"optional key of another type", [](GgufBuilder & b) { b.i32(P + "encoder.n_kv_heads", 4); },
         "moonshine: KV stt.moonshine.encoder.n_kv_heads has wrong type"},
        {"required integer stored as INT32", [](GgufBuilder & b) { b.i32(P + "encoder.n_layers", 1); },
         "moonshine: required KV \"stt.moonshine.encoder.n_layers\" missing or wrong type"},
        {"required key missing", [](GgufBuilder & b) { b.remove(P + "decoder_start_token_id"); },
         "moonshine: required KV \"stt.moonshine.decoder_start_token_id\" missing or wrong type"},
        {"stem list of floats", [](GgufBuilder & b) { b.f32s(P + "conv_stem.strides", {2, 2, 2}); },
         "moonshine: KV stt.moonshine.conv_stem.strides array element type is not u32/i32 (got 6)"},
        {"stem list not an array", [](GgufBuilder & b) { b.u32(P + "conv_stem.channels", 64); },
         "moonshine: KV stt.moonshine.conv_stem.channels is not an array"},
        {"stem list missing", [](GgufBuilder & b) { b.remove(P + "conv_stem.kernel_sizes"); },
         "moonshine: missing required KV stt.moonshine.conv_stem.kernel_sizes"},
        {"optional boolean of another type", [](GgufBuilder & b) { b.u32(P + "attention_bias", 0); },
         "moonshine: optional KV \"stt.moonshine.attention_bias\" has wrong type"},
        {"zero encoder layers", [](GgufBuilder & b) { b.u32(P + "encoder.n_layers", 0); },
         "moonshine: encoder hparams must be positive"},
        {"encoder width not divisible", [](GgufBuilder & b) { b.u32(P + "encoder.n_heads", 5); },
         "moonshine: enc d_model (64) not divisible by n_heads (5)"},
        {"no positions", [](GgufBuilder & b) { b.u32(P + "decoder.max_position_embeddings", 0); },
         "moonshine: decoder hparams must be positive"},
        {"decoder width not divisible", [](GgufBuilder & b) { b.u32(P + "decoder.n_heads", 3); },
         "moonshine: dec d_model (64) not divisible by n_heads (3)"},
        {"widths differ",
         [](GgufBuilder & b) { b.u32(P + "decoder.d_model", 32).u32(P + "decoder.n_heads", 4); },
         "moonshine: encoder d_model (64) != decoder d_model (32); cross-attn would mismatch"},
        {"key/value heads differ", [](GgufBuilder & b) { b.u32(P + "decoder.n_kv_heads", 2); },
         "moonshine: n_kv_heads (encoder 4, decoder 2) must equal n_heads (encoder 4, decoder 4)"},
        {"encoder activation", [](GgufBuilder & b) { b.str(P + "encoder.activation", "relu"); },
         "moonshine: only \"gelu\" encoder activation is supported (got \"relu\")"},
        {"decoder activation", [](GgufBuilder & b) { b.str(P + "decoder.activation", "gelu"); },
         "moonshine: only \"silu\" decoder activation is supported (got \"gelu\")"},
        {"untied head", [](GgufBuilder & b) { b.boolean(P + "decoder.tie_word_embeddings", false); },
         "moonshine: stt.moonshine.decoder.tie_word_embeddings=false is not supported (no separate lm_head tensor)"},
        {"attention bias", [](GgufBuilder & b) { b.boolean(P + "attention_bias", true); },
         "moonshine: stt.moonshine.attention_bias=true is not supported (catalog has no attn bias slots)"},
        {"rotary factor 0", [](GgufBuilder & b) { b.f32(P + "partial_rotary_factor", 0.0f); },
         "moonshine: invalid partial_rotary_factor=0 (expected (0, 1])"},
        {"rotary factor 1.5", [](GgufBuilder & b) { b.f32(P + "partial_rotary_factor", 1.5f); },
         "moonshine: invalid partial_rotary_factor=1.5 (expected (0, 1])"},
        {"mel front end", [](GgufBuilder & b) { b.str("stt.frontend.type", "mel"); },
         "moonshine: unsupported frontend type \"mel\" (only \"raw\")"},
        {"8 kHz", [](GgufBuilder & b) { b.u32("stt.frontend.sample_rate", 8000); },
         "moonshine: unsupported sample_rate=8000 (only 16000 Hz)"},
        {"two kernels", [](GgufBuilder & b) { b.i32s(P + "conv_stem.kernel_sizes", {5, 3}); },
         "moonshine: conv stem expected 3 entries each (channels=3, kernel_sizes=2, strides=3)"},
        {"last channel count", [](GgufBuilder & b) { b.i32s(P + "conv_stem.channels", {64, 32, 80}); },
         "moonshine: conv stem channels [64, 32, 80] disagree with enc_d_model=64"},
        {"zero kernel", [](GgufBuilder & b) { b.i32s(P + "conv_stem.kernel_sizes", {5, 0, 3}); },
         "moonshine: conv stem channels [64, 32, 64], kernel_sizes [5, 0, 3] and strides [2, 2, 2] must be positive"},
        {"negative stride", [](GgufBuilder & b) { b.i32s(P + "conv_stem.strides", {2, -1, 2}); },
         "moonshine: conv stem channels [64, 32, 64], kernel_sizes [5, 3, 3] and strides [2, -1, 2] must be positive"},
        {"zero middle channels", [](GgufBuilder & b) { b.i32s(P + "conv_stem.channels", {64, 0, 64}); },
         "moonshine: conv stem channels [64, 0, 64], kernel_sizes [5, 3, 3] and strides [2, 2, 2] must be positive"},
        {"two groups", [](GgufBuilder & b) { b.u32(P + "conv_stem.groupnorm_num_groups", 2); },
         "moonshine: only num_groups=1 GroupNorm is supported (got 2)"},
        {"special id 2^32-1", [](GgufBuilder & b) { b.u32(P + "eos_token_id", 4294967295u); },
         "moonshine: special token IDs must be set"},
        {"start token past the table", [](GgufBuilder & b) { b.u32(P + "decoder_start_token_id", 40); },
         "moonshine: special token IDs (eos 2, decoder start 40) must be below vocab_size (40)"},
        {"head padding read as negative", [](GgufBuilder & b) { b.u32(P + "pad_head_dim_to_multiple_of", 1u << 31); },
         "moonshine: pad_head_dim_to_multiple_of=-2147483648 must not be negative"},
        {"missing block tensors", [](GgufBuilder & b) { b.u32(P + "decoder.n_layers", 3); },
         "moonshine: missing tensor \"dec.blocks.2.norm_self.weight\""},
    };
    TempDir dir;
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        // All cases write the same file name in one folder, so each model takes the place of the
        // last.
        const std::string path = write_tiny(dir, "bad.gguf", {}, c.edit);
        // Without a file the load would be refused too, but for the wrong reason, so the whole
        // test stops here.
        ASSERT_FALSE(path.empty());
        // The expected text includes the numbers and the quoting, so a change of wording in the
        // loader has to be made in the table too.
        engine_test::expect_refused(path, {.errors = {c.message}, .match = engine_test::ErrorLines::some});
    }
}

// The edit changes only the key, while the tensors keep the size they were written with. With
// ffn_dim 100 the loader expects another shape than the file holds, and it has to name the tensor
// on which it found this.
TEST(MoonshineLoad, TensorOfAnotherShapeIsNamed) {
    TempDir dir;
    const std::string path =
        write_tiny(dir, "shape.gguf", {}, [](GgufBuilder & b) { b.u32(P + "encoder.ffn_dim", 100); });
    LogCapture log;
    // Starts as OK, so the error seen below can only come from load writing it.
    transcribe_status st = TRANSCRIBE_STATUS_OK;
    EXPECT_EQ(load(path, &st), nullptr);
    EXPECT_EQ(st, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    // Only this part of the line is compared, whatever else the loader puts around it.
    EXPECT_TRUE(log.contains("moonshine: tensor \"enc.blocks.0.ffn.fc1.weight\" shape mismatch")) << log.all();
}

// The counterpart of RefusedCase: an edit after which the model must still load, and a check run
// on the loaded model.
struct AcceptedCase {
    const char * what;
    std::function<void(GgufBuilder &)> edit;
    std::function<void(const ms::MoonshineModel &)> check;
};

TEST(MoonshineLoad, AcceptsAndReports) {
    // Some cases sit next to a refused one: factor 1 is the closed end of (0, 1], and the middle
    // stem channel may differ from the width of 64 while the last may not. Others show where a
    // reported value comes from: max_audio_ms is 250 ms for each decoder position, so 200
    // positions give 50000, and a model without stt.variant reports "moonshine".
    const std::vector<AcceptedCase> cases = {
        {"defaults",
         [](GgufBuilder &) {},
         [](const ms::MoonshineModel & m) {
             EXPECT_EQ(m.hp.enc_n_kv_heads, 4);  // absent: the head count
             EXPECT_EQ(m.hp.dec_n_kv_heads, 4);
             EXPECT_FLOAT_EQ(m.hp.partial_rotary_factor, 0.9f);
             EXPECT_EQ(m.caps.sample_rate, 16000);
             EXPECT_EQ(m.caps.max_timestamps, TRANSCRIBE_TIMESTAMPS_NONE);
             EXPECT_EQ(m.caps.features, 0x08u);
             EXPECT_FALSE(m.caps.translate);
             // The tiny model has 40 decoder positions, which gives 10000 ms.
             EXPECT_EQ(m.caps.max_audio_ms, 40 * 250);
             EXPECT_EQ(m.variant, "tiny");
             // Fatal, because the next line reads the first entry. ASSERT returns from this lambda
             // only, so the loop over the cases goes on.
             ASSERT_EQ(m.caps.n_languages, 1);
             EXPECT_STREQ(m.caps.languages[0], "en");
             EXPECT_FALSE(m.backend_name.empty());
         }},
        {"rotary factor 1", [](GgufBuilder & b) { b.f32(P + "partial_rotary_factor", 1.0f); },
         [](const ms::MoonshineModel & m) { EXPECT_FLOAT_EQ(m.hp.partial_rotary_factor, 1.0f); }},
        {"200 positions", [](GgufBuilder & b) { b.u32(P + "decoder.max_position_embeddings", 200); },
         [](const ms::MoonshineModel & m) { EXPECT_EQ(m.caps.max_audio_ms, 50000); }},
        {"translation claimed", [](GgufBuilder & b) { b.boolean("stt.capability.translate", true); },
         [](const ms::MoonshineModel & m) { EXPECT_TRUE(m.caps.translate); }},
        {"no variant", [](GgufBuilder & b) { b.remove("stt.variant"); },
         [](const ms::MoonshineModel & m) { EXPECT_EQ(m.variant, "moonshine"); }},
        {"middle channels free", [](GgufBuilder & b) { b.i32s(P + "conv_stem.channels", {64, 32, 64}); },
         [](const ms::MoonshineModel & m) { EXPECT_EQ(m.hp.conv_channels[1], 32); }},
    };
    TempDir dir;
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = write_tiny(dir, "good.gguf", {}, c.edit);
        // Starts as an error, so that OK proves load wrote the status.
        transcribe_status st = TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        ModelPtr m = load(path, &st, TRANSCRIBE_BACKEND_CPU);
        ASSERT_EQ(st, TRANSCRIBE_STATUS_OK);
        ASSERT_NE(m, nullptr);
        // The cast is not checked at run time; it holds because the file just loaded is a
        // moonshine model.
        c.check(static_cast<const ms::MoonshineModel &>(*m));
    }
}

// The model has to turn down one extension kind for each slot when asked, and a run that passes a
// whisper extension all the same has to fail with a status instead of ignoring it.
TEST(MoonshineLoad, RefusesStreamingAndRunExtensions) {
    TempDir dir;
    ModelPtr m = load(write_tiny(dir, "m.gguf"), nullptr, TRANSCRIBE_BACKEND_CPU);
    ASSERT_NE(m, nullptr);
    EXPECT_FALSE(transcribe_model_accepts_ext_kind(m.get(), TRANSCRIBE_EXT_SLOT_RUN, TRANSCRIBE_EXT_KIND_WHRN));
    EXPECT_FALSE(transcribe_model_accepts_ext_kind(m.get(), TRANSCRIBE_EXT_SLOT_STREAM, TRANSCRIBE_EXT_KIND_MSST));
    SessionPtr s = session(m.get());
    ASSERT_NE(s, nullptr);
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    // rp holds only the address, so ext has to live until transcribe_run returns.
    rp.ext = &ext;
    // 4000 samples are far above the 17 that the tiny stem needs, so the length cannot be the
    // reason for the refusal.
    const std::vector<float> pcm = signal(4000);
    EXPECT_EQ(transcribe_run(s.get(), pcm.data(), static_cast<int32_t>(pcm.size()), &rp),
              TRANSCRIBE_STATUS_INVALID_ARGUMENT);
}

struct GeometryCase {
    int64_t samples;
    int32_t frames;
};

// A stage turns n inputs into (n - kernel) / stride + 1 frames, rounded down, and into 0 when n is
// below the kernel. With 17 samples the stages give 7, 3 and 1; with 16 they give 6 and 2, and 2
// is too few for the last kernel of 3. With 25 they give 11, 5 and 2.
TEST(MoonshineLoad, StemFramesFollowTheKernelsAndStrides) {
    ms::MoonshineHParams hp;
    hp.conv_kernel_sizes = {5, 3, 3};
    hp.conv_strides = {2, 2, 2};
    for (const GeometryCase & c : std::vector<GeometryCase>{{16, 0}, {17, 1}, {18, 1}, {24, 1}, {25, 2}, {0, 0}}) {
        EXPECT_EQ(ms::stem_frames(hp, c.samples), c.frames) << c.samples;
    }
    // A longer first kernel and uneven strides: 160000 samples at 16 kHz give 2499, then 831, then
    // 415 frames.
    hp.conv_kernel_sizes = {127, 7, 3};
    hp.conv_strides = {64, 3, 2};
    EXPECT_EQ(ms::stem_frames(hp, 160000), 415);  // ten seconds
    // 894 samples give 12 frames, then (12 - 7) / 3 + 1 = 2, which is below the last kernel of 3.
    // One sample more gives 13, 3 and 1.
    EXPECT_EQ(ms::stem_frames(hp, 127 + 64 * 12 - 1), 0);  // 12 first-stage frames, one short of 13
    EXPECT_EQ(ms::stem_frames(hp, 127 + 64 * 12), 1);
}

// The result is the largest even count not above head size times factor: 64 * 0.9 = 57.6 gives 56,
// and 36 * 0.9 = 32.4 gives 32. Rotation works on pairs of values, so an odd count has no meaning;
// a head of 1, or 8 * 0.1 = 0.8, leaves no pair and gives 0.
TEST(MoonshineLoad, RotaryDimensionsAreEvenAndBounded) {
    const struct {
        int32_t hd;
        float factor;
        int32_t dims;
    } cases[] = {{64, 0.9f, 56}, {36, 0.9f, 32}, {36, 1.0f, 36}, {16, 0.9f, 14}, {1, 1.0f, 0}, {8, 0.1f, 0}};
    for (const auto & c : cases) EXPECT_EQ(ms::rotary_dims(c.hd, c.factor), c.dims) << c.hd << " " << c.factor;
}

}  // namespace
