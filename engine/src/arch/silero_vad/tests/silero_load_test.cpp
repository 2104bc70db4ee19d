// Loading both file forms: every refusal with its exact message and status,
// the legacy file's accepted forms, the derived geometry and the table the
// model is served through.
#include <functional>

#include "silero_fixture.h"
#include "refusals.h"

namespace silero_test {
namespace {

using modelwriter::GgufBuilder;

using GgufCase = engine_test::PlanRefusal<mw::Plan>;

// The two do-nothing hooks: each refusal case edits either the plan, before the file is built from
// it, or the keys in the builder, and passes one of these for the side it leaves alone.
void same(mw::Plan &) {}
void no_keys(GgufBuilder &) {}

// Prefixes of the expected messages, for a missing or mistyped key and for a value that breaks a
// geometry rule. The expectations spell out the full text, so rewording a message in the loader
// means changing it here too.
const std::string K = "silero_vad: required KV ";
const std::string I = "silero_vad: invalid hparams: ";

// Each case spoils one thing in the tiny default plan, whose frame is 64 samples and whose context
// is 8. The limit cases sit right at the edge: a context of 65 is one more than the frame, and a
// reflection of 72 equals context + frame, which the half-open range excludes.
std::vector<GgufCase> gguf_cases() {
    return {
        {"sample rate missing", same, [](GgufBuilder & b) { b.remove("stt.frontend.sample_rate"); },
         K + "\"stt.frontend.sample_rate\" missing or wrong type"},
        {"n_fft stored as INT32", same, [](GgufBuilder & b) { b.i32("stt.frontend.n_fft", 32); },
         K + "\"stt.frontend.n_fft\" missing or wrong type"},
        {"hidden size missing", same, [](GgufBuilder & b) { b.remove("stt.silero_vad.lstm_hidden"); },
         K + "\"stt.silero_vad.lstm_hidden\" missing or wrong type"},
        {"channels of 4 entries", same,
         [](GgufBuilder & b) { b.i32s("stt.silero_vad.encoder_channels", {17, 16, 8, 8}); },
         "silero_vad: KV \"stt.silero_vad.encoder_channels\" missing or not an int32 array of 5"},
        {"strides of floats", same,
         [](GgufBuilder & b) { b.f32s("stt.silero_vad.encoder_strides", {1, 2, 2, 1}); },
         "silero_vad: KV \"stt.silero_vad.encoder_strides\" missing or not an int32 array of 4"},
        {"strides missing", same, [](GgufBuilder & b) { b.remove("stt.silero_vad.encoder_strides"); },
         "silero_vad: KV \"stt.silero_vad.encoder_strides\" missing or not an int32 array of 4"},
        {"8 kHz", [](mw::Plan & p) { p.sample_rate = 8000; }, no_keys, I + "stt.frontend.sample_rate must be 16000"},
        {"odd n_fft", [](mw::Plan & p) { p.n_fft = 33; }, no_keys,
         I + "n_fft must be even and positive, 0 < hop_length <= n_fft"},
        {"hop above n_fft", [](mw::Plan & p) { p.hop = 40; }, no_keys,
         I + "n_fft must be even and positive, 0 < hop_length <= n_fft"},
        {"no frame", [](mw::Plan & p) { p.frame = 0; }, no_keys,
         I + "0 < frame_samples <= 16000 and 0 <= context_samples <= frame_samples"},
        {"context longer than the frame", [](mw::Plan & p) { p.context = 65; }, no_keys,
         I + "0 < frame_samples <= 16000 and 0 <= context_samples <= frame_samples"},
        {"negative context (stored as 2^32 - 1)", [](mw::Plan & p) { p.context = 0xFFFFFFFFu; }, no_keys,
         I + "0 < frame_samples <= 16000 and 0 <= context_samples <= frame_samples"},
        {"reflection as long as the window", [](mw::Plan & p) { p.reflect = 72; }, no_keys,
         I + "reflect_pad must be in [0, context + frame)"},
        {"padded frame shorter than n_fft",
         [](mw::Plan & p) {
             // The first channel count has to follow n_fft, 128 / 2 + 1 = 65. Left at its old
             // value, it would break the rule on encoder_channels[0] as well, and the case would
             // no longer single out the padded length.
             p.n_fft = 128;
             p.channels[0] = 65;
         },
         no_keys, I + "padded frame shorter than n_fft"},
        {"hidden size 100", [](mw::Plan & p) { p.hidden = 100; }, no_keys,
         I + "lstm_hidden must be a positive multiple of 8"},
        {"first channels differ from the bins", [](mw::Plan & p) { p.channels[0] = 16; }, no_keys,
         I + "encoder_channels[0] must equal n_fft / 2 + 1"},
        {"a layer without channels", [](mw::Plan & p) { p.channels[2] = 0; }, no_keys,
         I + "encoder channels and strides must be positive"},
        {"a stride of 0", [](mw::Plan & p) { p.strides[1] = 0; }, no_keys,
         I + "encoder channels and strides must be positive"},
        {"strides 1, 1, 1, 1", [](mw::Plan & p) { p.strides = {1, 1, 1, 1}; }, no_keys,
         I + "the encoder must end on a single time step"},
        {"tensor missing", [](mw::Plan & p) { p.skip.insert("lstm.bias_hh"); }, no_keys,
         "silero_vad: missing tensor \"lstm.bias_hh\""},
        {"tensor stored as F16", [](mw::Plan & p) { p.types["enc.2.conv.weight"] = GGML_TYPE_F16; }, no_keys,
         "silero_vad: tensor \"enc.2.conv.weight\" type mismatch: expected one of {f32}, got f16"},
        {"tensor of another shape", [](mw::Plan & p) { p.shapes["head.weight"] = {8}; }, no_keys,
         "silero_vad: tensor \"head.weight\" shape mismatch: expected ne[0]=16, got 8"},
        {"basis of rank 3", [](mw::Plan & p) { p.shapes["frontend.stft_basis"] = {32, 34, 2}; }, no_keys,
         "silero_vad: tensor \"frontend.stft_basis\" has unexpected non-1 ne[2]=2 (rank too high)"},
    };
}

TEST(SileroLoad, GgufRefusals) {
    engine_test::expect_every_refusal(gguf_cases(), mw::build, engine_test::ErrorLines::only);
}

TEST(SileroLoad, GgufGeometryAndDefaults) {
    TempDir dir;
    mw::Plan p = mw::standard_plan();
    // With no variant in the plan, the name expected below has to come from the loader's own
    // default.
    p.variant.clear();
    ModelPtr m = load(write_gguf(dir, p));
    ASSERT_NE(m, nullptr);
    const sv::Model & model = model_of(m.get());
    EXPECT_EQ(model.variant, "silero-vad-v6.2");
    // The bins are 256 / 2 + 1 = 129, rounded up to the next multiple of 8, which is 136. The
    // window is 64 context samples + 512 new ones = 576, and 64 reflected samples bring it to 640.
    EXPECT_EQ(model.hp.n_bins, 129);
    EXPECT_EQ(model.hp.n_bins_padded, 136);
    EXPECT_EQ(model.hp.window_samples, 576);
    EXPECT_EQ(model.hp.padded_samples, 640);
    // Time steps before the first layer and after each of the four. A layer with stride s turns t
    // steps into (t - 1) / s + 1, so strides 1, 2, 2, 1 take 4 steps to 4, 2, 1 and 1. The last
    // entry must be 1, because the recurrent cell takes a single step per frame.
    EXPECT_EQ(model.hp.enc_steps, (std::array<int32_t, 5>{4, 4, 2, 1, 1}));
    // The first layer is held as one dense matrix over all its time steps at once: 136 padded bins
    // x 4 steps = 544 inputs, and 128 channels x 4 steps = 512 outputs.
    EXPECT_EQ(model.enc_dense[0]->ne[0], 544);
    EXPECT_EQ(model.enc_dense[0]->ne[1], 512);
    EXPECT_EQ(m->roles, TRANSCRIBE_ROLE_VAD);
    EXPECT_EQ(m->caps.features & 0x08, 0x08u);
    EXPECT_EQ(m->kv.at("general.architecture"), "silero_vad");
    EXPECT_EQ(m->ops->vad_ops->frame_samples(m.get()), 512);

    // The model serves voice activity only; transcription is refused.
    transcribe_session * s = nullptr;
    EXPECT_EQ(transcribe_session_init(m.get(), nullptr, &s), TRANSCRIBE_STATUS_ROLE_NOT_SERVED);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(m->ops->run, nullptr);
    EXPECT_EQ(m->ops->langid_ops, nullptr);
}

// ---- legacy files

mw::BinFile standard_bin(uint32_t major = 6) {
    // A default BinFile already carries version 6.2.0, so only version 5 needs its three numbers
    // set.
    mw::BinFile f;
    if (major == 5) {
        f.version[0] = 5, f.version[1] = 1, f.version[2] = 2;
    }
    // The seed is fixed, so every file made here holds the same weights whatever its version.
    // LegacyForms relies on this when it compares scores between files.
    f.records = mw::standard_records(21);
    return f;
}

// One way to spoil a good file, applied in memory before it is written. All cases end in the same
// message, so the name is what tells them apart when one fails.
struct BinCase {
    const char * name;
    std::function<void(mw::BinFile &)> damage;
};

std::vector<BinCase> bin_damage() {
    // Finds a record by name, because the damage must hit a particular tensor. The reference
    // points into f.records and is good only until that vector grows or shrinks. An unknown name
    // throws, so a misspelt case cannot pass for a damaged file.
    auto rec = [](mw::BinFile & f, const char * name) -> mw::BinRecord & {
        for (auto & r : f.records) {
            if (r.name == name) return r;
        }
        throw std::runtime_error("no record");
    };
    return {
        {"header only", [](mw::BinFile & f) { f.records.clear(); }},
        {"version 6.1.0", [](mw::BinFile & f) { f.version[1] = 1; }},
        {"version 5.1.3", [](mw::BinFile & f) { f.version[0] = 5, f.version[1] = 1, f.version[2] = 3; }},
        {"a fixed value differs", [](mw::BinFile & f) { f.fixed[4] = 64; }},
        {"fixed values cut short", [](mw::BinFile & f) { f.fixed.resize(7), f.records.clear(); }},
        {"a record of 4 dimensions",
         [rec](mw::BinFile & f) { rec(f, "_model.decoder.rnn.bias_ih").dims = {512, 1, 1, 1}; }},
        {"an empty name", [](mw::BinFile & f) { f.records[3].name.clear(); }},
        {"a name of 129 bytes", [](mw::BinFile & f) { f.records[3].name = std::string(129, 'x'); }},
        {"type 2", [](mw::BinFile & f) { f.records[5].type = 2; }},
        {"an unknown name",
         [](mw::BinFile & f) {
             // A copy of a good record under a new name, so that the name is the only thing wrong
             // with it.
             mw::BinRecord r = f.records[1];
             r.name = "_model.encoder.9.reparam_conv.bias";
             f.records.push_back(r);
         }},
        {"a repeated record", [](mw::BinFile & f) { f.records.push_back(f.records[1]); }},
        {"a dimension differs", [rec](mw::BinFile & f) {
             // One output channel fewer than the 64 of this layer. The values are cut to 3 * 128 *
             // 63 to match, so the record agrees with itself and only the comparison with the
             // expected shape can refuse it.
             auto & r = rec(f, "_model.encoder.1.reparam_conv.weight");
             r.dims = {3, 128, 63};
             r.values.resize(3 * 128 * 63);
         }},
        {"a basis without its middle dimension", [rec](mw::BinFile & f) {
             // The element count stays 256 * 258, so the refusal has to come from the dimensions
             // and not from the amount of data.
             rec(f, "_model.stft.forward_basis_buffer").dims = {256, 258};
         }},
        {"data beyond the end", [](mw::BinFile & f) { f.records.back().data_bytes = 1000; }},
        {"bytes after the last record", [](mw::BinFile & f) { f.trailer = "xyz"; }},
        {"a tensor missing", [](mw::BinFile & f) { f.records.erase(f.records.begin() + 9); }},
        {"a NaN", [rec](mw::BinFile & f) { rec(f, "_model.decoder.rnn.weight_hh").values[77] = std::nanf(""); }},
        {"an F16 infinity", [rec](mw::BinFile & f) {
             // 1e6 is an ordinary finite float, but the largest finite half is 65504, so the value
             // turns into infinity when the record is written as type 1. The refusal therefore
             // depends on checking the half values for finiteness too.
             auto & r = rec(f, "_model.encoder.2.reparam_conv.bias");
             r.type = 1;
             r.values[3] = 1e6f;
         }},
    };
}

TEST(SileroLoad, LegacyRefusals) {
    for (const BinCase & c : bin_damage()) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Built afresh for each case, since the damage changes the file in place.
        mw::BinFile f = standard_bin();
        c.damage(f);
        const std::string path = dir.file("bad.bin");
        ASSERT_TRUE(mw::write_bin(f, path));
        engine_test::expect_refused(path, {.errors = {"silero_vad: invalid or unsupported Silero .bin"}});
    }
    // Read directly, a file that is not one at all and a missing file.
    TempDir dir;
    engine_test::write_bytes(dir.file("text.bin"), "not a model");
    for (const std::string & path : {dir.file("text.bin"), dir.file("absent.bin")}) {
        LogCapture log;
        // A non-null marker that must never be dereferenced. Starting from null, the check below
        // could not tell a cleared pointer from an untouched one.
        transcribe_model * m = reinterpret_cast<transcribe_model *>(0x1);
        EXPECT_EQ(sv::load_from_bin(path.c_str(), nullptr, &m), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
        EXPECT_EQ(m, nullptr) << "the out-pointer is cleared first";
        EXPECT_EQ(log.errors(), std::vector<std::string>{"silero_vad: invalid or unsupported Silero .bin"});
    }
}

TEST(SileroLoad, LegacyForms) {
    TempDir dir;
    const std::vector<float> audio = random_audio(512 * 8, 6);
    struct Case {
        const char * name;
        uint32_t major;
        std::function<void(mw::BinFile &)> change;
        const char * variant;
    };
    // The reversed file shows that records are matched by name and not by their place in the file.
    const Case cases[] = {
        {"5.1.2", 5, [](mw::BinFile &) {}, "silero-vad-v5.1.2"},
        {"6.2.0", 6, [](mw::BinFile &) {}, "silero-vad-v6.2.0"},
        {"records reversed", 6, [](mw::BinFile & f) { std::reverse(f.records.begin(), f.records.end()); },
         "silero-vad-v6.2.0"},
    };
    // Scores of the first case, which the later ones must equal exactly: with the same weights,
    // audio and block size there is no rounding difference to allow for.
    std::vector<float> first;
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        mw::BinFile f = standard_bin(c.major);
        c.change(f);
        const std::string path = dir.file(std::string(c.name) + ".bin");
        ASSERT_TRUE(mw::write_bin(f, path));
        ModelPtr m = load(path);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->variant, c.variant);
        EXPECT_EQ(m->kv.at("general.architecture"), "silero_vad");
        // A legacy file carries version numbers instead of keys, so the loader has to fill these
        // entries in from them.
        EXPECT_EQ(m->kv.at("general.version"), c.major == 5 ? "5.1.2" : "6.2.0");
        EXPECT_EQ(m->kv.at("stt.variant"), c.variant);
        EXPECT_EQ(m->roles, TRANSCRIBE_ROLE_VAD);
        const sv::Model & model = model_of(m.get());
        EXPECT_EQ(model.hp.enc_steps, (std::array<int32_t, 5>{4, 4, 2, 1, 1}));
        // 258 rows are 2 x 129: the real parts of all bins, then the imaginary parts, each row 256
        // samples long.
        EXPECT_EQ(model.w.stft_basis->ne[0], 256);
        EXPECT_EQ(model.w.stft_basis->ne[1], 258);
        Vad vad(m.get());
        const std::vector<float> p = vad.score(audio.data(), 8);
        if (first.empty()) {
            first = p;
        } else {
            EXPECT_EQ(p, first) << "same weights, same scores";
        }
        // Against the reference of the weights as stored.
        Reference ref(model);
        // The reference carries its context and recurrent state from one step to the next, so the
        // frames must be fed once each and in order, as the session received them.
        for (int i = 0; i < 8; ++i) EXPECT_NEAR(p[i], ref.step(audio.data() + 512 * i).prob, 1e-5);
    }
}

// Writes the same weights twice, once as halves and once as floats already rounded to half
// precision, and expects both files to load to identical values.
TEST(SileroLoad, LegacyHalfRecordsLoadAsTheirFloatValues) {
    TempDir dir;
    mw::BinFile half = standard_bin();
    mw::BinFile full = half;
    for (size_t i = 0; i < half.records.size(); ++i) {
        half.records[i].type = 1;
        // Rounds each value the way storing it as a half does; 0.1, for example, becomes
        // 0.0999755859375. Without this step the two files would differ by the rounding.
        for (float & v : full.records[i].values) v = ggml_fp16_to_fp32(ggml_fp32_to_fp16(v));
    }
    ASSERT_TRUE(mw::write_bin(half, dir.file("half.bin")));
    ASSERT_TRUE(mw::write_bin(full, dir.file("full.bin")));
    ModelPtr a = load(dir.file("half.bin"));
    ModelPtr b = load(dir.file("full.bin"));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Exact equality is right here, because every half value has an exact float equivalent and
    // widening it loses nothing.
    EXPECT_EQ(host_f32(model_of(a.get()).w.lstm_w_ih), host_f32(model_of(b.get()).w.lstm_w_ih));
    EXPECT_EQ(host_f32(model_of(a.get()).w.head_b), host_f32(model_of(b.get()).w.head_b));
    EXPECT_EQ(host_f32(model_of(a.get()).w.stft_basis), host_f32(model_of(b.get()).w.stft_basis));
}

}  // namespace
}  // namespace silero_test
