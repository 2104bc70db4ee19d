// The qwen3_asr audio encoder against a plain scalar reference: chunked
// convolution stem, per-chunk positions, transformer blocks and projector,
// from the session's mel features to its audio embeddings; the batched
// encoder against the one-utterance one; the chunk arithmetic and packing.
#include "blocks_fixture.h"
#include "packed_case.h"
#include "qwen3_fixture.h"
#include "scalar_reference.h"

namespace qwen3_test {
namespace {

using blocks_test::expect_close;
using Mat = std::vector<std::vector<double>>;  // [row][column]

using engine_test::gelu;

struct Ref : FileWeights {
    const qa::QwenAsrHParams & hp;

    // One stride-2, border-1, 3x3 convolution with GELU: in[c][f][t].
    std::vector<Mat> conv(const std::string & p, const std::vector<Mat> & in) const {
        const std::vector<float> K = w(p + ".weight"), B = w(p + ".bias");
        const int IC = static_cast<int>(in.size()), F = static_cast<int>(in[0].size()), T = static_cast<int>(in[0][0].size());
        const int OC = static_cast<int>(B.size()), OF = (F - 1) / 2 + 1, OT = (T - 1) / 2 + 1;
        std::vector<Mat> out(OC, Mat(OF, std::vector<double>(OT)));
        for (int oc = 0; oc < OC; ++oc)
            for (int of = 0; of < OF; ++of)
                for (int ot = 0; ot < OT; ++ot) {
                    double s = B[oc];
                    for (int ic = 0; ic < IC; ++ic)
                        for (int kh = 0; kh < 3; ++kh)
                            for (int kw = 0; kw < 3; ++kw) {
                                const int f = of * 2 + kh - 1, t = ot * 2 + kw - 1;
                                if (f < 0 || f >= F || t < 0 || t >= T) continue;
                                s += K[kw + 3 * (kh + 3 * (ic + IC * oc))] * in[ic][f][t];
                            }
                    out[oc][of][ot] = gelu(s);
                }
        return out;
    }

    // Embeddings of the utterance whose features are mel[m * frames + t].
    Mat encode(const std::vector<float> & mel, int frames) const {
        const int M = hp.enc_num_mel_bins, cf = 2 * hp.enc_n_window, d = hp.enc_d_model;
        const int n_chunks = (frames + cf - 1) / cf;
        const std::vector<float> pe = qa::build_sinusoid_pe(d, qa::aftercnn_len(cf), 10000.0);
        Mat x;
        int valid = 0;
        for (int c = 0; c < n_chunks; ++c) {
            std::vector<Mat> img(1, Mat(M, std::vector<double>(cf, 0.0)));
            const int n = std::min(cf, frames - c * cf);
            for (int f = 0; f < M; ++f)
                for (int t = 0; t < n; ++t) img[0][f][t] = mel[static_cast<size_t>(f) * frames + c * cf + t];
            auto y = conv("enc.conv.2", conv("enc.conv.1", conv("enc.conv.0", img)));
            const int C = static_cast<int>(y.size()), Fp = static_cast<int>(y[0].size()), W = static_cast<int>(y[0][0].size());
            for (int tok = 0; tok < W; ++tok) {
                std::vector<double> feat(static_cast<size_t>(C * Fp));
                for (int ch = 0; ch < C; ++ch)
                    for (int f = 0; f < Fp; ++f) feat[static_cast<size_t>(ch * Fp + f)] = y[ch][f][tok];
                auto e = linear("enc.conv_out.weight", "", feat);
                for (int i = 0; i < d; ++i) e[i] += pe[static_cast<size_t>(tok) * d + i];
                x.push_back(e);
            }
            valid += c == n_chunks - 1 ? qa::aftercnn_len(n) : W;
        }
        x.resize(static_cast<size_t>(valid));
        const int nh = hp.enc_n_heads;
        for (int l = 0; l < hp.enc_n_layers; ++l) {
            const std::string p = "enc.blocks." + std::to_string(l) + ".";
            Mat q, k, v;
            for (const auto & row : x) {
                auto h = norm(p + "norm_attn", row);
                q.push_back(linear(p + "attn.q.weight", p + "attn.q.bias", h));
                k.push_back(linear(p + "attn.k.weight", p + "attn.k.bias", h));
                v.push_back(linear(p + "attn.v.weight", p + "attn.v.bias", h));
            }
            Mat next;
            const Mat att = blocks_test::attend(q, k, v, nh);
            for (size_t i = 0; i < x.size(); ++i) {
                auto o = linear(p + "attn.out.weight", p + "attn.out.bias", att[i]);
                std::vector<double> x1(x[i]);
                for (int c = 0; c < d; ++c) x1[c] += o[c];
                auto f = linear(p + "ffn.fc1.weight", p + "ffn.fc1.bias", norm(p + "norm_ffn", x1));
                for (double & e : f) e = gelu(e);
                auto f2 = linear(p + "ffn.fc2.weight", p + "ffn.fc2.bias", f);
                for (int c = 0; c < d; ++c) x1[c] += f2[c];
                next.push_back(x1);
            }
            x = next;
        }
        Mat out;
        for (const auto & row : x) {
            auto h = linear("enc.proj1.weight", "enc.proj1.bias", norm("enc.ln_post", row));
            for (double & e : h) e = gelu(e);
            out.push_back(linear("enc.proj2.weight", "enc.proj2.bias", h));
        }
        return out;
    }
};

using engine_test::flat;

struct EncCase {
    const char * name;
    bool flash;
    ggml_type kernel, matrix;
    double tol;
};

class EncoderReference : public ::testing::TestWithParam<EncCase> {};

// Tolerances: with F32 weights every product is F32 with F32 accumulation
// and the GELUs are the fast form (error 5e-7); outputs of magnitude 1 after
// two blocks agree to about 1e-5: 2e-4. F16 and Q8_0 matrices round the
// activations they multiply (to F16, or to 8-bit blocks), about 1e-2 here:
// 5e-2. A wrong tap, row or chunk gives errors of 1e-1 and more.
TEST_P(EncoderReference, EmbeddingsMatch) {
    const EncCase cs = GetParam();
    TempDir dir;
    Qwen3AsrTiny spec;
    spec.kernel = cs.kernel;
    spec.matrix = cs.matrix;
    if (cs.matrix == GGML_TYPE_Q8_0) spec.conv_channels = 16;  // rows of the stem projection: 32 values
    BuiltFile f;
    ASSERT_NO_FATAL_FAILURE(f.load(dir, [&](GgufBuilder & b) { modelwriter::build_qwen3_asr_tiny(b, spec); }));
    const Opened<qa::QwenAsrModel, qa::QwenAsrSession> o(f.loaded.get());
    const auto & model = o.model;
    auto & s = o.s;
    s.enc_flash = cs.flash;
    // 0.45 s: 45 frames, two whole chunks and one of 13 frames.
    const std::vector<float> pcm = test_audio(0.45);
    qa::EncoderTiming t;
    ASSERT_EQ(qa::encode_features(s, model, pcm.data(), static_cast<int32_t>(pcm.size()), t), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(t.n_frames, 45);
    EXPECT_EQ(t.n_chunks, 3);
    EXPECT_EQ(t.last_chunk_frames, 13);
    int32_t n_audio = 0;
    ASSERT_EQ(qa::encode_audio(s, model, t, n_audio), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(n_audio, t.valid_tokens);
    const Ref ref{f.b, model.hp};
    const Mat want = ref.encode(s.mel, t.n_frames);
    ASSERT_EQ(static_cast<int32_t>(want.size()), n_audio);
    expect_close(s.audio, flat(want), cs.tol, cs.tol, cs.name);
}

INSTANTIATE_TEST_SUITE_P(Variants, EncoderReference,
                         ::testing::Values(EncCase{"f32", false, GGML_TYPE_F32, GGML_TYPE_F32, 2e-4},
                                           EncCase{"f32_flash", true, GGML_TYPE_F32, GGML_TYPE_F32, 2e-4},
                                           EncCase{"f16", true, GGML_TYPE_F16, GGML_TYPE_F16, 5e-2},
                                           EncCase{"q8_0", true, GGML_TYPE_F16, GGML_TYPE_Q8_0, 5e-2}),
                         [](const auto & info) { return std::string(info.param.name); });

// Matrices stored as Q8_0 go through the product the defaults take for them
// (the int8 one where it takes 8-bit activations, else ggml's, which leaves
// them unpacked) and F16 ones through the float product (bf16, f32 on processors without bfloat16): the stem's projection, six per block and the projector's
// two are packed at load and their copied bytes given back, so a product that
// still read them would see zeros. The embeddings stay within the rounding's
// error of the reference and of the plain path over the same file.
TEST(EncoderPackedProducts, StayWithinTheirRounding) {
    for (const engine_test::PackCase & c : engine_test::encoder_pack_cases()) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Qwen3AsrTiny spec;
        spec.kernel = GGML_TYPE_F16;
        spec.matrix = c.matrix;
        spec.conv_channels = 16;  // rows of the stem projection: 32 values
        spec.enc_ffn = 256;       // feed-forward matrices of whole pages, which packing gives back
        BuiltFile f;
        ASSERT_NO_FATAL_FAILURE(f.write(dir, [&](GgufBuilder & b) { modelwriter::build_qwen3_asr_tiny(b, spec); }));
        engine_test::expect_packed_encoder(
            f.path, c, 6 * spec.enc_layers + 3, 0,
            engine_test::packed_count_of<qa::QwenAsrModel>,
            [&](transcribe_model * m, std::vector<float> & got, std::vector<double> & want) {
                const Opened<qa::QwenAsrModel, qa::QwenAsrSession> o(m);
                const auto & model = o.model;
                auto & s = o.s;
                const std::vector<float> pcm = test_audio(0.45);
                qa::EncoderTiming t;
                int32_t n_audio = 0;
                ASSERT_EQ(qa::encode_features(s, model, pcm.data(), static_cast<int32_t>(pcm.size()), t),
                          TRANSCRIBE_STATUS_OK);
                ASSERT_EQ(qa::encode_audio(s, model, t, n_audio), TRANSCRIBE_STATUS_OK);
                if (want.empty()) want = flat(Ref{f.b, model.hp}.encode(s.mel, t.n_frames));
                got = s.audio;
            });
    }
}

// The batched encoder gives every utterance the embeddings of its own run,
// whatever the lengths beside it; a missing input stays invalid.
TEST(EncoderBatch, EqualsOneAtATime) {
    TempDir dir;
    ModelPtr m = load_model(write_model(dir, "m.gguf", Qwen3AsrTiny{}));
    ASSERT_NE(m, nullptr);
    const auto & model = static_cast<const qa::QwenAsrModel &>(*m);
    const std::vector<std::vector<float>> pcm = {test_audio(0.45, 1), test_audio(1.1, 2), test_audio(0.2, 3)};
    for (bool flash : {false, true}) {
        SessionPtr sp = make_session(m.get());
        auto & s = static_cast<qa::QwenAsrSession &>(*sp);
        s.enc_flash = flash;
        std::vector<std::vector<float>> single;
        for (const auto & p : pcm) {
            qa::EncoderTiming t;
            int32_t n = 0;
            ASSERT_EQ(qa::encode_features(s, model, p.data(), static_cast<int32_t>(p.size()), t), TRANSCRIBE_STATUS_OK);
            ASSERT_EQ(qa::encode_audio(s, model, t, n), TRANSCRIBE_STATUS_OK);
            single.push_back(s.audio);
        }
        const float * ptrs[4] = {pcm[0].data(), nullptr, pcm[1].data(), pcm[2].data()};
        const int32_t counts[4] = {static_cast<int32_t>(pcm[0].size()), 100, static_cast<int32_t>(pcm[1].size()),
                                   static_cast<int32_t>(pcm[2].size())};
        qa::BatchEncoded out;
        ASSERT_EQ(qa::encode_all_batched(s, model, ptrs, counts, 4, 10000, out), TRANSCRIBE_STATUS_OK);
        EXPECT_EQ(out.valid, (std::vector<uint8_t>{1, 0, 1, 1}));
        EXPECT_EQ(out.status[1], TRANSCRIBE_STATUS_INVALID_ARGUMENT);
        for (size_t i = 0; i < 3; ++i) {
            const size_t u = i == 0 ? 0 : i + 1;
            expect_close(out.audio[u], std::vector<double>(single[i].begin(), single[i].end()), 2e-4, 2e-4,
                         "utterance " + std::to_string(u) + (flash ? " flash" : ""));
        }
        // Too many audio tokens for the context: INPUT_TOO_LONG, the others
        // encoded.
        LogCapture log;
        ASSERT_EQ(qa::encode_all_batched(s, model, ptrs, counts, 4, 10, out), TRANSCRIBE_STATUS_OK);
        EXPECT_EQ(out.valid, (std::vector<uint8_t>{1, 0, 0, 1}));
        EXPECT_EQ(out.status[2], TRANSCRIBE_STATUS_INPUT_TOO_LONG);
        EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR,
                                 "qwen3_asr run_batch: utterance 2 input too long — 14 audio tokens, at most 10 fit "
                                 "the context with the prompt and output. See transcribe_capabilities.max_audio_ms."))
            << log.all();
        // A context the prompt and output fill alone admits no audio token,
        // and the refusal says so rather than a negative count.
        LogCapture none;
        ASSERT_EQ(qa::encode_all_batched(s, model, ptrs, counts, 4, -247, out), TRANSCRIBE_STATUS_OK);
        EXPECT_EQ(out.valid, (std::vector<uint8_t>{0, 0, 0, 0}));
        EXPECT_TRUE(none.has_line(TRANSCRIBE_LOG_ERROR,
                                  "qwen3_asr run_batch: utterance 2 input too long — 14 audio tokens, at most 0 fit "
                                  "the context with the prompt and output. See transcribe_capabilities.max_audio_ms."))
            << none.all();
    }
}

// The stem's output per chunk does not depend on how chunks are grouped into
// graphs (512 per graph, the rest in one more).
TEST(EncoderStem, GroupsOf512GiveTheSameChunks) {
    TempDir dir;
    ModelPtr m = load_model(write_model(dir, "m.gguf", Qwen3AsrTiny{}));
    ASSERT_NE(m, nullptr);
    const auto & model = static_cast<const qa::QwenAsrModel &>(*m);
    SessionPtr sp = make_session(m.get(), 0, 0, 2);
    auto & s = static_cast<qa::QwenAsrSession &>(*sp);
    ASSERT_TRUE(transcribe::audio_lm::reset_compute_ctx(s, 16));
    ASSERT_NE(transcribe::ensure_session_sched(s, model.plan, 16384, "qwen3_asr"), nullptr);
    qa::EncoderTiming t = qa::compute_encoder_timing(1100 * 16, model.hp);
    ASSERT_EQ(t.n_chunks, 1100);
    std::mt19937 rng(4);
    const size_t per = 16 * 16;
    std::vector<float> packed = blocks_test::random_vec(rng, 1100 * per, 1.0f);
    std::vector<float> all;
    ASSERT_EQ(qa::run_subsample(s, model, packed.data(), 1100, t, all), TRANSCRIBE_STATUS_OK);
    const size_t out_per = static_cast<size_t>(model.hp.enc_d_model) * t.tokens_per_chunk;
    for (size_t c : {0, 511, 512, 1023, 1024, 1099}) {
        std::vector<float> one;
        ASSERT_TRUE(transcribe::audio_lm::reset_compute_ctx(s, 16));
        ASSERT_EQ(qa::run_subsample(s, model, packed.data() + c * per, 1, t, one), TRANSCRIBE_STATUS_OK);
        expect_close(std::vector<float>(all.begin() + c * out_per, all.begin() + (c + 1) * out_per),
                     std::vector<double>(one.begin(), one.end()), 1e-5, 1e-5, "chunk " + std::to_string(c));
    }
}

TEST(EncoderTiming, ChunkArithmetic) {
    qa::QwenAsrHParams hp;
    hp.enc_n_window = 50;
    struct {
        int32_t frames, n_chunks, last_frames, tpc, last_tokens, padded, valid;
    } rows[] = {
        {250, 3, 50, 13, 7, 39, 33},  // the last chunk half full
        {200, 2, 100, 13, 13, 26, 26},
        {1, 1, 1, 13, 1, 13, 1},
    };
    for (const auto & r : rows) {
        const qa::EncoderTiming t = qa::compute_encoder_timing(r.frames, hp);
        EXPECT_EQ(t.chunk_frames, 100);
        EXPECT_EQ(t.n_chunks, r.n_chunks) << r.frames;
        EXPECT_EQ(t.last_chunk_frames, r.last_frames) << r.frames;
        EXPECT_EQ(t.tokens_per_chunk, r.tpc) << r.frames;
        EXPECT_EQ(t.last_chunk_tokens, r.last_tokens) << r.frames;
        EXPECT_EQ(t.padded_tokens, r.padded) << r.frames;
        EXPECT_EQ(t.valid_tokens, r.valid) << r.frames;
    }
    EXPECT_EQ(qa::compute_encoder_timing(0, hp).n_chunks, 0);
    hp.enc_n_window = 0;
    EXPECT_EQ(qa::compute_encoder_timing(250, hp).n_chunks, 0);
    const int32_t in[] = {1, 2, 3, 8, 9, 128}, out[] = {1, 1, 1, 1, 2, 16};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(qa::aftercnn_len(in[i]), out[i]) << in[i];
}

TEST(EncoderTiming, PackingAndPositions) {
    qa::QwenAsrHParams hp;
    hp.enc_n_window = 2;  // chunks of 4 frames
    const qa::EncoderTiming t = qa::compute_encoder_timing(6, hp);
    std::vector<float> mel(2 * 6);
    for (size_t i = 0; i < mel.size(); ++i) mel[i] = static_cast<float>(i + 1);  // row 0: 1..6, row 1: 7..12
    std::vector<float> out;
    qa::pack_mel_chunks(mel.data(), 2, 6, t, out);
    EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 4, 7, 8, 9, 10, 5, 6, 0, 0, 11, 12, 0, 0}));
    const std::vector<float> pe = qa::build_sinusoid_pe(4, 3, 10000.0);
    // Row p: sin(p), sin(p / 10000), cos(p), cos(p / 10000).
    for (int p = 0; p < 3; ++p) {
        EXPECT_NEAR(pe[p * 4 + 0], std::sin(p), 1e-6);
        EXPECT_NEAR(pe[p * 4 + 1], std::sin(p / 10000.0), 1e-6);
        EXPECT_NEAR(pe[p * 4 + 2], std::cos(p), 1e-6);
        EXPECT_NEAR(pe[p * 4 + 3], std::cos(p / 10000.0), 1e-6);
    }
    EXPECT_EQ(qa::build_sinusoid_pe(3, 2, 10000.0), std::vector<float>(6, 0.0f));  // odd width: zeros
}

}  // namespace
}  // namespace qwen3_test
