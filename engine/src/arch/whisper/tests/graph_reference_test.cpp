// Every whisper graph against a plain scalar computation on the same small
// random weights (F32, so the only differences are float rounding; the CPU's
// step graph also on F16 and Q8_0 matrices): the encoder, the decoder over a
// whole sequence, the cache decoder as a prompt pass followed by single
// steps, the reusable step graph, and the batched writer and step. Each runs
// with flash attention on and off.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "arch/encdec/step_attention.h"
#include "arch/kit/host_values.h"
#include "blocks_fixture.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "products/step_product.h"
#include "runtime/session_compute.h"
#include "packed_case.h"
#include "scalar_reference.h"
#include "whisper_fixture.h"

namespace {

using namespace whisper_test;
using engine_test::layer_norm;
using engine_test::Vec;

using engine_test::gelu;

// W [in, out] in ggml order: out j = b[j] + sum_i W[j * in + i] x[i].
Vec linear(const std::vector<float> & w, const Vec & x, size_t out, const std::vector<float> * b = nullptr) {
    return engine_test::affine(w, b ? *b : std::vector<float>{}, x, out);
}

// Multi-head attention of queries q[t] over keys k[s] and values v[s]; with
// `causal` query t sees keys 0..t only.
std::vector<Vec> attention(const std::vector<Vec> & q, const std::vector<Vec> & k, const std::vector<Vec> & v, int H,
                           bool causal) {
    if (!causal) return blocks_test::attend(q, k, v, H);
    std::vector<std::vector<bool>> later(q.size(), std::vector<bool>(k.size(), false));
    for (size_t t = 0; t < q.size(); ++t) {
        for (size_t s = t + 1; s < k.size(); ++s) later[t][s] = true;
    }
    return blocks_test::attend(q, k, v, H, nullptr, &later);
}

struct Ref {
    const modelwriter::GgufBuilder & b;
    const WhisperSpec & spec;
    std::vector<float> v(const std::string & name) const { return b.values_of(name); }

    Vec ffn(const Vec & x, const std::string & p) const {
        const size_t d = spec.d, f = 4 * spec.d;
        const auto b1 = v(p + "ffn.fc1.bias");
        Vec h = linear(v(p + "ffn.fc1.weight"), x, f, &b1);
        for (double & e : h) e = gelu(e);
        const auto b2 = v(p + "ffn.fc2.bias");
        return linear(v(p + "ffn.fc2.weight"), h, d, &b2);
    }

    // Self-attention sub-layer (keys without bias) over xs (queries and, when
    // `src` is null, keys and values).
    std::vector<Vec> mha(const std::vector<Vec> & xs, const std::vector<Vec> * src, const std::string & p,
                         bool causal) const {
        const size_t d = spec.d;
        const auto qb = v(p + "q.bias"), vb = v(p + "v.bias"), ob = v(p + "out.bias");
        const auto & s = src ? *src : xs;
        std::vector<Vec> q, k, vv;
        for (const Vec & x : xs) q.push_back(linear(v(p + "q.weight"), x, d, &qb));
        for (const Vec & x : s) {
            k.push_back(linear(v(p + "k.weight"), x, d));
            vv.push_back(linear(v(p + "v.weight"), x, d, &vb));
        }
        std::vector<Vec> att = attention(q, k, vv, static_cast<int>(spec.heads), causal);
        for (Vec & a : att) a = linear(v(p + "out.weight"), a, d, &ob);
        return att;
    }

    // mel: n frames of M values -> T = n / 2 positions of d values.
    std::vector<Vec> encoder(const std::vector<float> & mel, int n) const {
        const int M = static_cast<int>(spec.n_mels), d = static_cast<int>(spec.d);
        auto conv = [&](const std::vector<Vec> & x, const std::string & w_name, const std::string & b_name, int stride) {
            const int IC = static_cast<int>(x[0].size());
            const int L = static_cast<int>(x.size());
            const int OL = (L + 2 - 3) / stride + 1;
            const auto w = v(w_name), b = v(b_name);
            std::vector<Vec> y(static_cast<size_t>(OL), Vec(static_cast<size_t>(d)));
            for (int t = 0; t < OL; ++t) {
                for (int oc = 0; oc < d; ++oc) {
                    double acc = b[static_cast<size_t>(oc)];
                    for (int ic = 0; ic < IC; ++ic) {
                        for (int kk = 0; kk < 3; ++kk) {
                            const int src = t * stride + kk - 1;
                            if (src < 0 || src >= L) continue;
                            acc += w[static_cast<size_t>((oc * IC + ic) * 3 + kk)] * x[static_cast<size_t>(src)][static_cast<size_t>(ic)];
                        }
                    }
                    y[static_cast<size_t>(t)][static_cast<size_t>(oc)] = gelu(acc);
                }
            }
            return y;
        };
        std::vector<Vec> x(static_cast<size_t>(n), Vec(static_cast<size_t>(M)));
        for (int t = 0; t < n; ++t) {
            for (int m = 0; m < M; ++m) x[static_cast<size_t>(t)][static_cast<size_t>(m)] = mel[static_cast<size_t>(t * M + m)];
        }
        x = conv(x, "enc.conv.0.weight", "enc.conv.0.bias", 1);
        x = conv(x, "enc.conv.1.weight", "enc.conv.1.bias", 2);
        const auto pos = v("enc.pos_emb.weight");
        for (size_t t = 0; t < x.size(); ++t) {
            for (int i = 0; i < d; ++i) x[t][static_cast<size_t>(i)] += pos[t * static_cast<size_t>(d) + static_cast<size_t>(i)];
        }
        for (uint32_t l = 0; l < spec.enc_layers; ++l) {
            const std::string p = "enc.blocks." + std::to_string(l) + ".";
            std::vector<Vec> a;
            for (const Vec & e : x) a.push_back(layer_norm(e, v(p + "norm_attn.weight"), v(p + "norm_attn.bias")));
            const std::vector<Vec> att = mha(a, nullptr, p + "attn.", false);
            for (size_t t = 0; t < x.size(); ++t) {
                for (int i = 0; i < d; ++i) x[t][static_cast<size_t>(i)] += att[t][static_cast<size_t>(i)];
                const Vec f = ffn(layer_norm(x[t], v(p + "norm_ffn.weight"), v(p + "norm_ffn.bias")), p);
                for (int i = 0; i < d; ++i) x[t][static_cast<size_t>(i)] += f[static_cast<size_t>(i)];
            }
        }
        for (Vec & e : x) e = layer_norm(e, v("enc.final_norm.weight"), v("enc.final_norm.bias"));
        return x;
    }

    // Raw logits of every position of the token sequence.
    std::vector<Vec> decoder(const std::vector<int32_t> & tokens, const std::vector<Vec> & enc) const {
        const size_t d = spec.d;
        const auto emb = v("dec.token_embd.weight"), pos = v("dec.pos_emb.weight");
        const size_t V = emb.size() / d;
        std::vector<Vec> x;
        for (size_t t = 0; t < tokens.size(); ++t) {
            Vec e(d);
            for (size_t i = 0; i < d; ++i) e[i] = emb[static_cast<size_t>(tokens[t]) * d + i] + pos[t * d + i];
            x.push_back(e);
        }
        for (uint32_t l = 0; l < spec.dec_layers; ++l) {
            const std::string p = "dec.blocks." + std::to_string(l) + ".";
            std::vector<Vec> a;
            for (const Vec & e : x) a.push_back(layer_norm(e, v(p + "norm_self.weight"), v(p + "norm_self.bias")));
            std::vector<Vec> att = mha(a, nullptr, p + "self_attn.", true);
            for (size_t t = 0; t < x.size(); ++t) {
                for (size_t i = 0; i < d; ++i) x[t][i] += att[t][i];
            }
            std::vector<Vec> c;
            for (const Vec & e : x) c.push_back(layer_norm(e, v(p + "norm_cross.weight"), v(p + "norm_cross.bias")));
            att = mha(c, &enc, p + "cross_attn.", false);
            for (size_t t = 0; t < x.size(); ++t) {
                for (size_t i = 0; i < d; ++i) x[t][i] += att[t][i];
                const Vec f = ffn(layer_norm(x[t], v(p + "norm_ffn.weight"), v(p + "norm_ffn.bias")), p);
                for (size_t i = 0; i < d; ++i) x[t][i] += f[i];
            }
        }
        std::vector<Vec> logits;
        for (const Vec & e : x) {
            const Vec n = layer_norm(e, v("dec.final_norm.weight"), v("dec.final_norm.bias"));
            logits.push_back(linear(emb, n, V));
        }
        return logits;
    }
};

// The largest difference relative to the reference's largest magnitude. The
// graphs compute in F32 and the reference in double: about 3e-7 remains after
// a few layers; 1e-5 leaves room for other thread counts and summation
// orders while a wrong mask, bias or head split shows as 1e-2 or more.
double rel_error(const float * got, const Vec & want) {
    double mx = 1e-12, err = 0.0;
    for (size_t i = 0; i < want.size(); ++i) {
        mx = std::max(mx, std::abs(want[i]));
        err = std::max(err, std::abs(static_cast<double>(got[i]) - want[i]));
    }
    return err / mx;
}

// A tiny model (short contexts so that the scalar reference stays quick):
// F32, or with the attention and feed-forward matrices of `matrices` (the
// reference reads the values before they were rounded to it).
struct Fixture {
    WhisperSpec spec;
    modelwriter::GgufBuilder builder{31};
    TempDir dir;
    ModelPtr model;

    explicit Fixture(ggml_type matrices = GGML_TYPE_F32) {
        spec.matrix_type = GGML_TYPE_F32;
        spec.n_audio_ctx = 16;
        spec.n_text_ctx = 16;
        spec.d = 32;
        spec.heads = 4;
        if (matrices != GGML_TYPE_F32) {
            builder.edit_tensors([matrices](modelwriter::TensorSpec & t) {
                const bool matrix = t.name.find("attn.") != std::string::npos || t.name.find(".ffn.") != std::string::npos;
                if (matrix && t.ne.size() == 2) t.type = matrices;
                return true;
            });
        }
        modelwriter::build_whisper(builder, spec);
        const std::string path = dir.file("ref.gguf");
        if (builder.write(path)) model = load(path, nullptr, TRANSCRIBE_BACKEND_CPU);
    }
    Ref ref() const { return Ref{builder, spec}; }
    const wh::WhisperModel & m() const { return family_model(model.get()); }
};

Fixture & fx() {
    static Fixture f;
    return f;
}

Fixture & fx_of(ggml_type matrices) {
    if (matrices == GGML_TYPE_F32) return fx();
    static Fixture f16(GGML_TYPE_F16), q8(GGML_TYPE_Q8_0);
    return matrices == GGML_TYPE_F16 ? f16 : q8;
}

// Allocates the graph on the session's scheduler; the caller sets inputs and computes.
void alloc(wh::WhisperSession & s, ggml_cgraph * graph, const wh::WhisperModel & m = fx().m()) {
    ASSERT_TRUE(wh::ensure_sched(s, m));
    ggml_backend_sched_reset(s.sched);
    ASSERT_TRUE(transcribe::alloc_sched_graph(s.sched, graph, "test", __LINE__, -1));
}

void compute(wh::WhisperSession & s, ggml_cgraph * graph) {
    ASSERT_EQ(ggml_backend_sched_graph_compute(s.sched, graph), GGML_STATUS_SUCCESS);
}

using transcribe::kit::host_f32;

// The reference's frames, one after the other, as floats.
std::vector<float> floats_of(const std::vector<Vec> & frames) {
    std::vector<float> out;
    for (const Vec & f : frames) {
        for (double x : f) out.push_back(static_cast<float>(x));
    }
    return out;
}

std::vector<float> random_mel(int n, int M, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> v(static_cast<size_t>(n * M));
    for (float & x : v) x = u(rng);
    return v;
}

SessionPtr flash_session(bool flash, const Fixture & f = fx()) {
    ScopedEnv no_flash("TRANSCRIBE_NO_FLASH", flash ? nullptr : "1");
    return session(f.model.get());
}

TEST(WhisperGraphs, EncoderMatchesScalarComputation) {
    ASSERT_NE(fx().model, nullptr);
    const int M = static_cast<int>(fx().spec.n_mels);
    for (bool flash : {true, false}) {
        for (int n : {32, 30}) {  // T_enc 16 uses the whole position table, 15 a view of it
            SCOPED_TRACE(testing::Message() << "flash " << flash << " frames " << n);
            SessionPtr s = flash_session(flash);
            auto & ws = family_session(s.get());
            ASSERT_TRUE(wh::ensure_compute_ctx(ws, 8 << 20));
            const auto mel = random_mel(n, M, 5);
            wh::WhisperEncoderGraph g = wh::build_encoder_graph(ws.compute_ctx, fx().m().w, fx().m().hp, n, ws.enc_flash, "CPU");
            ASSERT_NE(g.graph, nullptr);
            alloc(ws, g.graph);
            ggml_backend_tensor_set(g.mel, mel.data(), 0, mel.size() * sizeof(float));
            compute(ws, g.graph);
            const auto got = host_f32(g.out);
            const auto want = fx().ref().encoder(mel, n);
            ASSERT_EQ(got.size(), want.size() * want[0].size());
            Vec flat;
            for (const Vec & e : want) flat.insert(flat.end(), e.begin(), e.end());
            EXPECT_LT(rel_error(got.data(), flat), 1e-5);
        }
    }
}

TEST(WhisperGraphs, EncoderRefusesOddOrLongInputs) {
    SessionPtr s = session(fx().model.get());
    auto & ws = family_session(s.get());
    LogCapture log;
    struct Case {
        int frames;
        const char * message;
    } cases[] = {
        {31, "whisper encoder: n_mel_frames=31 must be even (stride-2 conv2 would produce fractional T_enc)"},
        {34, "whisper encoder: T_enc=17 exceeds max_source_positions=16"},
        {0, "whisper encoder: invalid arg"},
    };
    for (const Case & c : cases) {
        ASSERT_TRUE(wh::ensure_compute_ctx(ws, 8 << 20));
        const auto g = wh::build_encoder_graph(ws.compute_ctx, fx().m().w, fx().m().hp, c.frames, true, "CPU");
        EXPECT_EQ(g.graph, nullptr) << c.frames;
        EXPECT_TRUE(log.contains(c.message)) << log.all();
    }
}

// Encoder matrices stored as Q8_0 go through the product the defaults take
// for them (the int8 one where it takes 8-bit activations, else ggml's, which
// leaves them unpacked) and F16 ones
// through the float product (bf16, f32 on processors without bfloat16): packed at load, their copied bytes given back, so
// a product that still read the stored matrices would see zeros. The encoder
// must stay within the rounding's error of the scalar computation and of the
// plain path over the same file. The decoder's matrices, of the same type,
// stay unpacked (its graphs multiply them through other paths too).
TEST(WhisperGraphs, PackedEncoderProductsStayWithinTheirRounding) {
    struct Case {
        const char * name;
        ggml_type type;
        const char * off_switch;  // the plain path
        double plain_tol, packed_tol;
    } cases[] = {
        {"Q8_0 matrices, the defaults' product", GGML_TYPE_Q8_0, "TRANSCRIBE_NO_INT8", 0.02, 0.06},
        {"F16 matrices, bf16 product", GGML_TYPE_F16, "TRANSCRIBE_NO_BF16", 2e-3, 0.01},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        WhisperSpec spec;
        spec.matrix_type = GGML_TYPE_F32;
        spec.n_audio_ctx = 16;
        spec.n_text_ctx = 16;
        spec.d = 64;  // matrices of whole pages, so that released bytes would show
        spec.heads = 4;
        modelwriter::GgufBuilder b(37);
        b.edit_tensors([&](modelwriter::TensorSpec & t) {
            const bool matrix = t.name.find("attn.") != std::string::npos || t.name.find(".ffn.") != std::string::npos;
            if (matrix && t.ne.size() == 2) t.type = c.type;
            return true;
        });
        modelwriter::build_whisper(b, spec);
        TempDir dir;
        const std::string path = dir.file("packed.gguf");
        ASSERT_TRUE(b.write(path));
        const int n = 32;
        const auto mel = random_mel(n, static_cast<int>(spec.n_mels), 11);
        const auto want = Ref{b, spec}.encoder(mel, n);
        Vec flat;
        for (const Vec & e : want) flat.insert(flat.end(), e.begin(), e.end());

        std::vector<float> plain;
        for (const bool packed : {false, true}) {
            SCOPED_TRACE(packed ? "packed" : "plain");
            ScopedEnv off(c.off_switch, packed ? nullptr : "1");
            transcribe_model_load_params lp;
            transcribe_model_load_params_init(&lp);
            lp.backend = TRANSCRIBE_BACKEND_CPU;
            lp.no_mmap = true;
            transcribe_model * raw = nullptr;
            ASSERT_EQ(transcribe_model_load_file(path.c_str(), &lp, &raw), TRANSCRIBE_STATUS_OK);
            ModelPtr model(raw);
            const wh::WhisperModel & m = family_model(model.get());
            EXPECT_EQ(m.packed ? m.packed->count() : 0u,
                      packed ? engine_test::packed_by_default(c.type, 6u * spec.enc_layers, 0) : 0u);
            SessionPtr s = session(model.get());
            auto & ws = family_session(s.get());
            ASSERT_TRUE(wh::ensure_compute_ctx(ws, 8 << 20));
            wh::WhisperEncoderGraph g = wh::build_encoder_graph(ws.compute_ctx, m.w, m.hp, n, ws.enc_flash, "CPU");
            ASSERT_NE(g.graph, nullptr);
            alloc(ws, g.graph, m);
            ggml_backend_tensor_set(g.mel, mel.data(), 0, mel.size() * sizeof(float));
            compute(ws, g.graph);
            const auto got = host_f32(g.out);
            ASSERT_EQ(got.size(), flat.size());
            EXPECT_LT(rel_error(got.data(), flat), packed ? c.packed_tol : c.plain_tol);
            if (!packed) {
                plain = got;
                continue;
            }
            Vec plain_d(plain.begin(), plain.end());
            EXPECT_LT(rel_error(got.data(), plain_d), c.packed_tol);
        }
    }
}

// Decoder over a whole sequence, then the cache decoder as a prompt pass and
// single steps (fresh one-token graphs, and the reusable step graph), all
// against the scalar reference's logits of each position.
TEST(WhisperGraphs, DecoderPromptPlusStepsEqualsOnePassOverAllTokens) {
    ASSERT_NE(fx().model, nullptr);
    const auto & m = fx().m();
    const int M = static_cast<int>(fx().spec.n_mels), d = static_cast<int>(fx().spec.d);
    const int n_frames = 30, T = 15;  // T_enc below the cross stride of 256: the cross mask is used
    const auto mel = random_mel(n_frames, M, 9);
    const auto enc = fx().ref().encoder(mel, n_frames);
    const std::vector<float> enc_host = floats_of(enc);
    const WhisperTokenIds t = ids();
    const std::vector<int32_t> tokens = {t.sot, t.first_language, t.transcribe, t.ts(0.0), 650, 601, 47000, t.ts(0.4)};
    const std::vector<Vec> want = fx().ref().decoder(tokens, enc);
    const int32_t V = m.hp.decoder.vocab_size;
    const int L = 3;  // prompt length

    for (bool flash : {true, false}) {
        SCOPED_TRACE(testing::Message() << "flash " << flash);
        SessionPtr s = flash_session(flash);
        auto & ws = family_session(s.get());

        // The decoder without cache, over all tokens.
        ASSERT_TRUE(wh::ensure_compute_ctx(ws, 16 << 20));
        auto pg = wh::build_decoder_prefill_graph(ws.compute_ctx, m.w, m.hp, static_cast<int32_t>(tokens.size()), T,
                                                  ws.dec_flash);
        ASSERT_NE(pg.graph, nullptr);
        alloc(ws, pg.graph);
        ggml_backend_tensor_set(pg.tokens, tokens.data(), 0, tokens.size() * sizeof(int32_t));
        ggml_backend_tensor_set(pg.encoder_out, enc_host.data(), 0, enc_host.size() * sizeof(float));
        {
            const size_t n = tokens.size();
            std::vector<float> mask(n * n);
            for (size_t r = 0; r < n; ++r) {
                for (size_t c = 0; c < n; ++c) mask[r * n + c] = c <= r ? 0.0f : -INFINITY;
            }
            ggml_backend_tensor_set(pg.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
        }
        compute(ws, pg.graph);
        const auto prefill = host_f32(pg.logits_raw);
        for (size_t r = 0; r < tokens.size(); ++r) {
            EXPECT_LT(rel_error(prefill.data() + r * V, want[r]), 1e-5) << "prefill row " << r;
        }

        // The cache: encoder output, cross keys and values.
        ASSERT_TRUE(wh::enc_out_init(ws.enc_out, m.plan.primary, d, T));
        ggml_backend_tensor_set(ws.enc_out.tensor, enc_host.data(), 0, enc_host.size() * sizeof(float));
        ws.cache.free();
        ASSERT_TRUE(wh::kv_cache_init(ws.cache, m.plan.primary, m.hp.decoder.max_target_positions, T, d,
                                      m.hp.decoder.n_layers, GGML_TYPE_F32));
        EXPECT_EQ(ws.cache.cross_stride, 256);
        ASSERT_TRUE(wh::ensure_compute_ctx(ws, 8 << 20));
        auto cg = wh::build_cross_kv_graph(ws.compute_ctx, m.w, m.hp, ws.cache, ws.enc_out.tensor, T);
        ASSERT_NE(cg.graph, nullptr);
        alloc(ws, cg.graph);
        compute(ws, cg.graph);

        auto cross_mask = [&](ggml_tensor * mask) {
            ASSERT_NE(mask, nullptr);
            ASSERT_EQ(mask->ne[0], 256);
            std::vector<float> v(static_cast<size_t>(mask->ne[0] * mask->ne[1]));
            for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int64_t>(i % 256) < T ? 0.0f : -1e9f;
            ggml_backend_tensor_set(mask, v.data(), 0, v.size() * sizeof(float));
        };

        // Prompt pass, then one fresh graph per token.
        ASSERT_TRUE(wh::ensure_compute_ctx(ws, 16 << 20));
        auto kg = wh::build_decoder_graph_kv(ws.compute_ctx, m.w, m.hp, ws.cache, L, 0, T, 1, true, ws.dec_flash);
        ASSERT_NE(kg.graph, nullptr);
        alloc(ws, kg.graph);
        ggml_backend_tensor_set(kg.tokens, tokens.data(), 0, L * sizeof(int32_t));
        const std::vector<int32_t> pos = {0, 1, 2};
        ggml_backend_tensor_set(kg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
        {
            std::vector<float> mask(static_cast<size_t>(L * L));
            for (int r = 0; r < L; ++r) {
                for (int c = 0; c < L; ++c) mask[static_cast<size_t>(r * L + c)] = c <= r ? 0.0f : -1e9f;
            }
            ggml_backend_tensor_set(kg.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
        }
        cross_mask(kg.cross_mask);
        compute(ws, kg.graph);
        const auto prompt_rows = host_f32(kg.out);
        for (int r = 0; r < L; ++r) EXPECT_LT(rel_error(prompt_rows.data() + r * V, want[static_cast<size_t>(r)]), 1e-5);
        for (size_t p = L; p < tokens.size(); ++p) {
            ASSERT_TRUE(wh::ensure_compute_ctx(ws, 4 << 20));
            auto g1 = wh::build_decoder_graph_kv(ws.compute_ctx, m.w, m.hp, ws.cache, 1, static_cast<int32_t>(p), T, 1,
                                                 true, ws.dec_flash);
            ASSERT_NE(g1.graph, nullptr);
            EXPECT_EQ(g1.causal_mask, nullptr);  // one token, no key padding
            alloc(ws, g1.graph);
            const int32_t tok = tokens[p], at = static_cast<int32_t>(p);
            ggml_backend_tensor_set(g1.tokens, &tok, 0, sizeof tok);
            ggml_backend_tensor_set(g1.positions, &at, 0, sizeof at);
            cross_mask(g1.cross_mask);
            compute(ws, g1.graph);
            EXPECT_LT(rel_error(host_f32(g1.out).data(), want[p]), 1e-5) << "step " << p;
        }

        // The reusable step graph over the same cache rows, from the prompt on.
        const int32_t K = 16;
        ASSERT_TRUE(wh::ensure_compute_ctx(ws, 8 << 20));
        auto sg = wh::build_step_graph(ws.compute_ctx, m.w, m.hp, ws.cache, K, T, ws.dec_flash);
        ASSERT_NE(sg.graph, nullptr);
        alloc(ws, sg.graph);
        cross_mask(sg.cross_mask);
        std::vector<ggml_fp16_t> mask(K, ggml_fp32_to_fp16(-INFINITY));
        for (int i = 0; i < L; ++i) mask[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
        for (size_t p = L; p < tokens.size(); ++p) {
            const int32_t tok = tokens[p], at = static_cast<int32_t>(p);
            const int64_t row = at;
            mask[p] = ggml_fp32_to_fp16(0.0f);
            ggml_backend_tensor_set(sg.token, &tok, 0, sizeof tok);
            ggml_backend_tensor_set(sg.position, &at, 0, sizeof at);
            ggml_backend_tensor_set(sg.kv_idx, &row, 0, sizeof row);
            ggml_backend_tensor_set(sg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
            compute(ws, sg.graph);
            EXPECT_LT(rel_error(host_f32(sg.logits).data(), want[p]), 1e-5) << "fixed step " << p;
        }
    }
}

// The CPU's step graph (rows form: the self-attention reads rows 0..pos of
// the cache, the cross-attention the T_enc encoder rows of the S the cache
// holds, no masks, F16 and Q8_0 matrices read where they lie in step-product
// nodes, Q8_0 through the widest kernels this processor has), built once and
// fed every step up to the cache's last row, against the scalar decoder and
// against a graph rebuilt per step (ggml's products and attention). The
// step products and the step attention must be in the graph: a silent
// fallback to ggml's nodes fails here.
TEST(WhisperGraphs, RowsStepGraphFollowsTheDecoderToTheLastRow) {
    struct Case {
        ggml_type matrices;
        int32_t prompt;
        ggml_type cache;
        double tol;      // relative, against the scalar decoder
        double rebuilt;  // absolute, against the rebuilt step
    };
    // F16 caches round keys and values to 11 significant bits. F16 matrices:
    // the stored weights are rounded so (the reference has the values before),
    // and ggml's product of the rebuilt step rounds the activations to halves
    // too. Q8_0: both quantise the activations to blocks of 32 bytes (about
    // 2e-2 of the logits from the scalar decoder's); a value that lies at a
    // rounding step falls on either side of it in the two.
    const Case cases[] = {
        {GGML_TYPE_F32, 1, GGML_TYPE_F32, 1e-5, 1e-4}, {GGML_TYPE_F32, 3, GGML_TYPE_F32, 1e-5, 1e-4},
        {GGML_TYPE_F32, 1, GGML_TYPE_F16, 5e-3, 5e-2}, {GGML_TYPE_F16, 2, GGML_TYPE_F32, 1e-2, 2e-2},
        {GGML_TYPE_F16, 1, GGML_TYPE_F16, 1e-2, 5e-2}, {GGML_TYPE_Q8_0, 2, GGML_TYPE_F32, 5e-2, 5e-2},
    };
    for (const Case c : cases) {
        SCOPED_TRACE(testing::Message() << ggml_type_name(c.matrices) << " matrices, prompt " << c.prompt << ", cache "
                                        << ggml_type_name(c.cache));
        const Fixture & f = fx_of(c.matrices);
        ASSERT_NE(f.model, nullptr);
        const auto & m = f.m();
        const int M = static_cast<int>(f.spec.n_mels), d = static_cast<int>(f.spec.d);
        const int n_frames = 30, T = 15;
        const auto mel = random_mel(n_frames, M, 11);
        const auto enc = f.ref().encoder(mel, n_frames);
        const std::vector<float> enc_host = floats_of(enc);
        const WhisperTokenIds t = ids();
        const std::vector<int32_t> tokens = {t.sot, t.first_language, t.transcribe, t.ts(0.0), 650, 601, 47000, t.ts(0.4)};
        const std::vector<Vec> want = f.ref().decoder(tokens, enc);
        const int32_t n_ctx = static_cast<int32_t>(tokens.size());  // the last step writes the last row
        SessionPtr s = flash_session(true, f);
        auto & ws = family_session(s.get());
        ASSERT_TRUE(wh::enc_out_init(ws.enc_out, m.plan.primary, d, T));
        ggml_backend_tensor_set(ws.enc_out.tensor, enc_host.data(), 0, enc_host.size() * sizeof(float));
        // One token through a decoder graph built for that step alone.
        const auto rebuilt_step = [&](wh::WhisperKvCache & cache, int32_t tok, int32_t p) {
            EXPECT_TRUE(wh::ensure_compute_ctx(ws, 4 << 20));
            auto g1 = wh::build_decoder_graph_kv(ws.compute_ctx, m.w, m.hp, cache, 1, p, T, 1, true, true);
            if (!g1.graph) return g1;
            alloc(ws, g1.graph, m);
            ggml_backend_tensor_set(g1.tokens, &tok, 0, sizeof tok);
            ggml_backend_tensor_set(g1.positions, &p, 0, sizeof p);
            if (g1.cross_mask) {
                std::vector<float> v(static_cast<size_t>(g1.cross_mask->ne[0]));
                for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int64_t>(i) < T ? 0.0f : -1e9f;
                ggml_backend_tensor_set(g1.cross_mask, v.data(), 0, v.size() * sizeof(float));
            }
            compute(ws, g1.graph);
            return g1;
        };
        // Two caches: one for the fixed graph, one for the rebuilt steps.
        wh::WhisperKvCache caches[2];
        for (wh::WhisperKvCache & cache : caches) {
            ASSERT_TRUE(wh::kv_cache_init(cache, m.plan.primary, n_ctx, T, d, m.hp.decoder.n_layers, c.cache));
            ASSERT_TRUE(wh::ensure_compute_ctx(ws, 8 << 20));
            auto cg = wh::build_cross_kv_graph(ws.compute_ctx, m.w, m.hp, cache, ws.enc_out.tensor, T);
            ASSERT_NE(cg.graph, nullptr);
            alloc(ws, cg.graph, m);
            compute(ws, cg.graph);
            for (int32_t p = 0; p < c.prompt; ++p)  // the prompt, one token at a time
                ASSERT_NE(rebuilt_step(cache, tokens[static_cast<size_t>(p)], p).graph, nullptr);
        }
        // Its own context and allocator: the rebuilt steps use the session's.
        ggml_init_params ip = {size_t(8) << 20, nullptr, true};
        ggml_context * ctx = ggml_init(ip);
        ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(m.plan.primary));
        transcribe::products::Paths paths = transcribe::products::default_paths();
        paths.q8 = {true, transcribe::products::q8_kernels()};
        paths.step_products = true;
        auto sg = wh::build_step_graph(ctx, m.w, m.hp, caches[0], n_ctx, T, true, true, true, paths);
        ASSERT_NE(sg.graph, nullptr);
        EXPECT_EQ(sg.mask, nullptr);
        EXPECT_EQ(sg.cross_mask, nullptr);
        int step_products = 0, attentions = 0;
        for (int i = 0; i < ggml_graph_n_nodes(sg.graph); ++i) {
            step_products += transcribe::products::is_step_product(ggml_graph_node(sg.graph, i));
            attentions += transcribe::encdec::is_attention_over_rows(ggml_graph_node(sg.graph, i));
        }
        // Per layer the self and the cross attention, and the matrices but
        // the cross keys and values (the cache holds them): q, k, v and out
        // of the self-attention, q and out of the cross-attention, the two of
        // the feed-forward. The head is the F32 token embedding.
        EXPECT_EQ(attentions, 2 * static_cast<int>(m.hp.decoder.n_layers));
        EXPECT_EQ(step_products, c.matrices == GGML_TYPE_F32 ? 0 : 8 * static_cast<int>(m.hp.decoder.n_layers));
        ASSERT_TRUE(ggml_gallocr_alloc_graph(galloc, sg.graph));
        for (int32_t p = c.prompt; p < n_ctx; ++p) {
            const int32_t tok = tokens[static_cast<size_t>(p)];
            const int64_t row = p;
            ggml_backend_tensor_set(sg.token, &tok, 0, sizeof tok);
            ggml_backend_tensor_set(sg.position, &p, 0, sizeof p);
            ggml_backend_tensor_set(sg.kv_idx, &row, 0, sizeof row);
            ASSERT_EQ(ggml_backend_graph_compute(m.plan.primary, sg.graph), GGML_STATUS_SUCCESS);
            const std::vector<float> fixed = host_f32(sg.logits);
            EXPECT_LT(rel_error(fixed.data(), want[static_cast<size_t>(p)]), c.tol) << "fixed step " << p;

            const auto g1 = rebuilt_step(caches[1], tok, p);
            ASSERT_NE(g1.graph, nullptr);
            const std::vector<float> rebuilt = host_f32(g1.out);
            double worst = 0.0;
            for (size_t i = 0; i < fixed.size(); ++i) worst = std::max(worst, double(std::abs(fixed[i] - rebuilt[i])));
            EXPECT_LT(worst, c.rebuilt) << "fixed against rebuilt, step " << p;
        }
        ggml_gallocr_free(galloc);
        ggml_free(ctx);
        for (wh::WhisperKvCache & cache : caches) cache.free();
    }
}

// Two sequences with different encoder lengths through the batched writer
// and step: each row matches the scalar decoder of its own sequence.
TEST(WhisperGraphs, BatchedStepMatchesEachSequence) {
    ASSERT_NE(fx().model, nullptr);
    const auto & m = fx().m();
    const int M = static_cast<int>(fx().spec.n_mels), d = static_cast<int>(fx().spec.d);
    const int32_t V = m.hp.decoder.vocab_size;
    const int B = 2, C = 16;
    const int frames[B] = {32, 22};  // T_enc 16 and 11
    const WhisperTokenIds t = ids();
    const std::vector<std::vector<int32_t>> tokens = {{t.sot, t.first_language, t.transcribe, 610, 620},
                                                      {t.sot, t.first_language + 1, t.transcribe, 47001, t.ts(0.2)}};
    std::vector<std::vector<Vec>> want(B);
    std::vector<float> packed(static_cast<size_t>(d * C * B), 0.0f);
    for (int b = 0; b < B; ++b) {
        const auto enc = fx().ref().encoder(random_mel(frames[b], M, 20u + b), frames[b]);
        want[static_cast<size_t>(b)] = fx().ref().decoder(tokens[static_cast<size_t>(b)], enc);
        for (size_t p = 0; p < enc.size(); ++p) {
            for (int i = 0; i < d; ++i) packed[static_cast<size_t>(b * C * d) + p * d + i] = static_cast<float>(enc[p][static_cast<size_t>(i)]);
        }
    }
    SessionPtr s = session(fx().model.get());
    auto & ws = family_session(s.get());
    ws.cache.free();
    ASSERT_TRUE(wh::kv_cache_init_batched(ws.cache, m.plan.primary, 16, C, d, m.hp.decoder.n_layers, B, GGML_TYPE_F32));
    EXPECT_STREQ(ggml_get_name(ws.cache.self_k), "kv_self_k_b");
    ASSERT_TRUE(wh::ensure_compute_ctx(ws, 16 << 20));
    auto cg = wh::build_cross_kv_graph_batched(ws.compute_ctx, m.w, m.hp, ws.cache, C, B);
    ASSERT_NE(cg.graph, nullptr);
    alloc(ws, cg.graph);
    ggml_backend_tensor_set(cg.encoder_out, packed.data(), 0, packed.size() * sizeof(float));
    compute(ws, cg.graph);

    const int32_t K = 8;
    ASSERT_TRUE(wh::ensure_compute_ctx(ws, 32 << 20));
    auto g = wh::build_step_graph_batched(ws.compute_ctx, m.w, m.hp, ws.cache, K, C, B, true);
    ASSERT_NE(g.graph, nullptr);
    alloc(ws, g.graph);
    std::vector<ggml_fp16_t> cmask(static_cast<size_t>(C * B), ggml_fp32_to_fp16(-INFINITY));
    for (int b = 0; b < B; ++b) {
        for (int c = 0; c < frames[b] / 2; ++c) cmask[static_cast<size_t>(b * C + c)] = ggml_fp32_to_fp16(0.0f);
    }
    ggml_backend_tensor_set(g.cross_mask, cmask.data(), 0, cmask.size() * sizeof(ggml_fp16_t));
    std::vector<ggml_fp16_t> smask(static_cast<size_t>(K * B), ggml_fp32_to_fp16(-INFINITY));
    for (int32_t p = 0; p < 5; ++p) {
        std::vector<int32_t> tok(B), pos(B, p);
        std::vector<int64_t> idx(B, p);
        for (int b = 0; b < B; ++b) {
            tok[static_cast<size_t>(b)] = tokens[static_cast<size_t>(b)][static_cast<size_t>(p)];
            smask[static_cast<size_t>(b * K + p)] = ggml_fp32_to_fp16(0.0f);
        }
        ggml_backend_tensor_set(g.tokens, tok.data(), 0, B * sizeof(int32_t));
        ggml_backend_tensor_set(g.positions, pos.data(), 0, B * sizeof(int32_t));
        ggml_backend_tensor_set(g.kv_idx, idx.data(), 0, B * sizeof(int64_t));
        ggml_backend_tensor_set(g.self_mask, smask.data(), 0, smask.size() * sizeof(ggml_fp16_t));
        compute(ws, g.graph);
        const auto logits = host_f32(g.logits);
        for (int b = 0; b < B; ++b) {
            EXPECT_LT(rel_error(logits.data() + static_cast<size_t>(b) * V, want[static_cast<size_t>(b)][static_cast<size_t>(p)]), 1e-5)
                << "sequence " << b << " position " << p;
        }
    }
    // Without flash attention the batched step is refused.
    LogCapture log;
    ASSERT_TRUE(wh::ensure_compute_ctx(ws, 32 << 20));
    EXPECT_EQ(wh::build_step_graph_batched(ws.compute_ctx, m.w, m.hp, ws.cache, K, C, B, false).graph, nullptr);
    EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR, "whisper step(batched): requires flash path"));
}

// Geometry limits of the builders and the caches.
TEST(WhisperGraphs, BuildersAndCachesRefuseOutOfRangeShapes) {
    const auto & m = fx().m();
    SessionPtr s = session(fx().model.get());
    auto & ws = family_session(s.get());
    ws.cache.free();
    ASSERT_TRUE(wh::kv_cache_init(ws.cache, m.plan.primary, 16, 15, 32, m.hp.decoder.n_layers, GGML_TYPE_F16));
    LogCapture log;
    ASSERT_TRUE(wh::ensure_compute_ctx(ws, 8 << 20));
    EXPECT_NE(wh::build_decoder_graph_kv(ws.compute_ctx, m.w, m.hp, ws.cache, 2, 14, 15, 1, true, true).graph, nullptr);
    EXPECT_EQ(wh::build_decoder_graph_kv(ws.compute_ctx, m.w, m.hp, ws.cache, 2, 15, 15, 1, true, true).graph, nullptr);
    EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR, "whisper decoder_kv: n_kv=17 exceeds n_ctx=16"));
    EXPECT_NE(wh::build_step_graph(ws.compute_ctx, m.w, m.hp, ws.cache, 16, 15, true).graph, nullptr);
    EXPECT_EQ(wh::build_step_graph(ws.compute_ctx, m.w, m.hp, ws.cache, 17, 15, true).graph, nullptr);
    EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR, "whisper step: max_n_kv=17 exceeds kv_cache.n_ctx=16"));
    EXPECT_EQ(wh::build_decoder_prefill_graph(ws.compute_ctx, m.w, m.hp, 17, 15, true).graph, nullptr);
    EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR, "whisper decoder: seq_len=17 exceeds max_target_positions=16"));
    // One token at P = 1 has no self mask; P = 16 pads 20 keys to 32.
    auto one = wh::build_decoder_graph_kv(ws.compute_ctx, m.w, m.hp, ws.cache, 1, 3, 15, 1, true, true);
    EXPECT_EQ(one.causal_mask, nullptr);
    EXPECT_EQ(wh::padded_key_width(20, 16, 448), 32);
    EXPECT_EQ(wh::padded_key_width(20, 32, 448), 32);
    EXPECT_EQ(wh::padded_key_width(5, 32, 448), 32);
    EXPECT_EQ(wh::padded_key_width(20, 1, 448), 20);
    EXPECT_EQ(wh::padded_key_width(440, 32, 448), 448);
    // Cross strides: T_enc 1500 rounds to 1536; 1536 needs no rounding (and no cross mask).
    ws.cache.free();
    ASSERT_TRUE(wh::kv_cache_init(ws.cache, m.plan.primary, 16, 1500, 32, 1, GGML_TYPE_F32));
    EXPECT_EQ(ws.cache.cross_stride, 1536);
    ws.cache.free();
    ASSERT_TRUE(wh::kv_cache_init(ws.cache, m.plan.primary, 16, 1536, 32, 1, GGML_TYPE_F32));
    EXPECT_EQ(ws.cache.cross_stride, 1536);
    ws.cache.free();
    EXPECT_FALSE(wh::kv_cache_init(ws.cache, m.plan.primary, 16, 15, 32, 1, GGML_TYPE_Q4_0));
    EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR, "whisper kv_cache: unsupported kv_type=2 (only F16/F32)"));
    // A batched cache of one is the single layout.
    ASSERT_TRUE(wh::kv_cache_init_batched(ws.cache, m.plan.primary, 16, 15, 32, 1, 1, GGML_TYPE_F32));
    EXPECT_EQ(ws.cache.batch, 1);
    EXPECT_EQ(ws.cache.cross_stride, 256);
    EXPECT_STREQ(ggml_get_name(ws.cache.self_k), "kv_self_k");
}

}  // namespace
