// The decoder graph against the scalar reference on a tiny random model.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "decoder/decoder.h"
#include "env_guard.h"
#include "model_fixture.h"
#include "reference.h"

namespace {

using namespace lexstamp_test;
using reference::Vec;

// What an attention form rounds on the CPU, beyond the half-precision
// self-attention cache that every form reads:
// - eager over the cache as it is: the products with the half keys and
//   values convert the query and the attention weights to halves;
// - eager over the cache read as floats (BRENVOX_KV_READ_F32): nothing more;
// - the fused operation: the query in halves, and the weighted values summed
//   key by key into a half-precision accumulator, rescaled at each new
//   largest score (keys and values cast to halves first).
enum class Form { eager_half, eager_float, fused };

// One query of `hd` values over rows of keys and values (head `kv` of each
// row) in the given form; scores scaled by `scale`.
Vec attend(const Vec & q, size_t q0, const std::vector<Vec> & keys, const std::vector<Vec> & values, size_t kv0, size_t hd,
           double scale, Form form) {
    using reference::half;
    const bool half_query = form != Form::eager_float;
    Vec s(keys.size());
    for (size_t j = 0; j < keys.size(); ++j) {
        double d = 0;
        for (size_t i = 0; i < hd; ++i) {
            const double k = form == Form::fused ? half(keys[j][kv0 + i]) : keys[j][kv0 + i];
            d += (half_query ? half(q[q0 + i]) : q[q0 + i]) * k;
        }
        s[j] = d * scale;
    }
    Vec out(hd, 0.0);
    if (form != Form::fused) {
        reference::softmax(s);
        for (size_t j = 0; j < keys.size(); ++j)
            for (size_t i = 0; i < hd; ++i)
                out[i] += (form == Form::eager_half ? half(s[j]) : s[j]) * values[j][kv0 + i];
        return out;
    }
    double M = -INFINITY, S = 0;
    for (size_t j = 0; j < keys.size(); ++j) {
        double ms = 1, vs = 1;
        if (s[j] > M) {
            ms = std::exp(M - s[j]);
            M = s[j];
            for (double & a : out) a = half(a * ms);
        } else {
            vs = std::exp(s[j] - M);
        }
        for (size_t i = 0; i < hd; ++i) out[i] = half(out[i] + half(values[j][kv0 + i]) * vs);
        S = S * ms + vs;
    }
    for (double & a : out) a /= S;
    return out;
}

// Every one of the query's `heads` heads of `hd` values over the keys and
// values, `group` query heads to a key and value head; the heads' outputs
// one after the other.
Vec attend_heads(const Vec & q, size_t heads, size_t group, const std::vector<Vec> & keys, const std::vector<Vec> & values,
                 size_t hd, double scale, Form form) {
    Vec out(heads * hd, 0.0);
    for (size_t head = 0; head < heads; ++head) {
        const Vec o = attend(q, head * hd, keys, values, (head / group) * hd, hd, scale, form);
        std::copy(o.begin(), o.end(), out.begin() + static_cast<std::ptrdiff_t>(head * hd));
    }
    return out;
}

// One sequence through the decoder, position by position. The graph keeps
// keys and values in half precision and, in its default form, converts the
// query and the attention weights to half precision for those products; the
// reference rounds the same values (or those of the forms given) so that only
// summation order differs.
class DecoderReference {
public:
    DecoderReference(const reference::Weights & w, const cohere_v2_hparams & h, Form self = Form::eager_half,
                     Form cross = Form::eager_float)
        : w_(w), h_(h), self_(self), cross_(cross), K_(h.dec_n_layers), V_(h.dec_n_layers) {}

    void cross(const std::vector<float> & enc, int T) {
        const size_t D = h_.enc_d_model, Dd = h_.dec_d_model, hd = h_.dec_head_dim;
        ck_.assign(h_.dec_n_layers, {});
        cv_.assign(h_.dec_n_layers, {});
        for (int t = 0; t < T; ++t) {
            const Vec x(enc.begin() + t * D, enc.begin() + (t + 1) * D);
            const Vec e = reference::mat_vec(w_.at("enc.bridge.weight"), x, D, Dd);
            for (uint32_t l = 0; l < h_.dec_n_layers; ++l) {
                const std::string p = "dec.blk." + std::to_string(l) + ".";
                const size_t rows = w_.at(p + "cross_k.weight").size() / Dd;
                ck_[l].push_back(reference::rms(reference::mat_vec(w_.at(p + "cross_k.weight"), e, Dd, rows), w_.at(p + "cross_k_norm.weight"),
                                                h_.dec_rms_norm_eps, hd));
                cv_[l].push_back(reference::mat_vec(w_.at(p + "cross_v.weight"), e, Dd, rows));
            }
        }
    }

    Vec step(int token, int pos) {
        const size_t Dd = h_.dec_d_model, H = h_.dec_n_heads, Hkv = h_.dec_n_kv_heads, hd = h_.dec_head_dim, F = h_.dec_ffn_dim;
        const size_t V = h_.vocab_size, G = H / Hkv;
        const double eps = h_.dec_rms_norm_eps, scale = 1.0 / std::sqrt(static_cast<double>(hd));
        const auto & emb = w_.at("dec.emb.weight");
        Vec x(emb.begin() + token * Dd, emb.begin() + (token + 1) * Dd);
        for (uint32_t l = 0; l < h_.dec_n_layers; ++l) {
            const std::string p = "dec.blk." + std::to_string(l) + ".";
            Vec hn = reference::rms(x, w_.at(p + "attn_norm.weight"), eps);
            Vec q = reference::rms(reference::mat_vec(w_.at(p + "attn_q.weight"), hn, Dd, H * hd), w_.at(p + "attn_q_norm.weight"), eps, hd);
            Vec k = reference::rms(reference::mat_vec(w_.at(p + "attn_k.weight"), hn, Dd, Hkv * hd), w_.at(p + "attn_k_norm.weight"), eps, hd);
            Vec v = reference::mat_vec(w_.at(p + "attn_v.weight"), hn, Dd, Hkv * hd);
            reference::rope(q, hd, pos, h_.dec_rope_theta);
            reference::rope(k, hd, pos, h_.dec_rope_theta);
            for (double & a : k) a = reference::half(a);
            for (double & a : v) a = reference::half(a);
            K_[l].push_back(k);
            V_[l].push_back(v);
            const Vec att = attend_heads(q, H, G, K_[l], V_[l], hd, scale, self_);
            x = add(x, reference::mat_vec(w_.at(p + "attn_o.weight"), att, H * hd, Dd));

            hn = reference::rms(x, w_.at(p + "cross_norm.weight"), eps);
            Vec cq = reference::rms(reference::mat_vec(w_.at(p + "cross_q.weight"), hn, Dd, H * hd), w_.at(p + "cross_q_norm.weight"), eps, hd);
            const size_t Hc = ck_[l][0].size() / hd, Gc = H / Hc;
            const Vec co = attend_heads(cq, H, Gc, ck_[l], cv_[l], hd, scale, cross_);
            x = add(x, reference::mat_vec(w_.at(p + "cross_o.weight"), co, H * hd, Dd));

            hn = reference::rms(x, w_.at(p + "ffn_norm.weight"), eps);
            const Vec g = reference::mat_vec(w_.at(p + "ffn_gate.weight"), hn, Dd, F);
            const Vec u = reference::mat_vec(w_.at(p + "ffn_up.weight"), hn, Dd, F);
            Vec a(F);
            for (size_t i = 0; i < F; ++i) a[i] = reference::silu(g[i]) * u[i];
            x = add(x, reference::mat_vec(w_.at(p + "ffn_down.weight"), a, F, Dd));
        }
        const Vec out = reference::rms(x, w_.at("dec.out_norm.weight"), eps);
        Vec logits(V);
        for (size_t t = 0; t < V; ++t) {
            double s = 0;
            for (size_t i = 0; i < Dd; ++i) s += static_cast<double>(emb[t * Dd + i]) * out[i];
            logits[t] = s;
        }
        return logits;
    }

private:
    static Vec add(Vec a, const Vec & b) {
        for (size_t i = 0; i < a.size(); ++i) a[i] += b[i];
        return a;
    }
    const reference::Weights & w_;
    const cohere_v2_hparams & h_;
    Form self_, cross_;
    std::vector<std::vector<Vec>> K_, V_, ck_, cv_;
};

// The script every decoder test steps through: seven random encoder frames,
// a prompt of three tokens in one call, then one token a call.
constexpr int kFrames = 7;
const std::vector<int32_t> kScript{4, 6, 10, 290, 301, 277, 312};
constexpr size_t kPrompt = 3;

std::vector<float> script_frames(const cohere_v2_hparams & h) {
    return random_floats(static_cast<size_t>(h.enc_d_model) * kFrames, 1.0f, 5);
}

// The logits of every step of the script (the prompt's last row first), by
// single-sequence steps or, with `batch`, by batched steps of one sequence.
bool decoder_rows(Context & ctx, bool batch, std::vector<std::vector<float>> & rows) {
    rows.clear();
    if (!cohere_v2_ensure_kv_cache(ctx.get())) return false;
    const std::vector<float> enc = script_frames(ctx->model.hp);
    if (batch ? !cohere_v2_cross_kv(ctx.get(), {enc.data()}, {kFrames}, 1)
              : !cohere_v2_prepare_cross(ctx.get(), enc.data(), kFrames))
        return false;
    const auto step = [&](const std::vector<int32_t> & ids, int n_past) {
        std::vector<float> logits;
        const bool ok = batch ? cohere_v2_decode_batch(ctx.get(), ids, static_cast<int>(ids.size()), n_past, logits)
                              : cohere_v2_step_cache(ctx.get(), ids, n_past, logits);
        if (ok) rows.push_back(logits);
        return ok;
    };
    if (!step(std::vector<int32_t>(kScript.begin(), kScript.begin() + kPrompt), 0)) return false;
    for (size_t i = kPrompt; i < kScript.size(); ++i) {
        if (!step({kScript[i]}, static_cast<int>(i))) return false;
    }
    return true;
}

// The scalar decoder's logits for the same steps, its attention in the forms given.
std::vector<Vec> reference_rows(const reference::Weights & weights, const cohere_v2_hparams & h, Form self = Form::eager_half,
                                Form cross = Form::eager_float) {
    DecoderReference ref(weights, h, self, cross);
    ref.cross(script_frames(h), kFrames);
    std::vector<Vec> rows;
    Vec want;
    for (size_t i = 0; i < kScript.size(); ++i) {
        want = ref.step(kScript[i], static_cast<int>(i));
        if (i + 1 >= kPrompt) rows.push_back(want);
    }
    return rows;
}

// Every row within `tol` of the reference row's largest logit.
void expect_rows_follow(const std::vector<std::vector<float>> & got, const std::vector<Vec> & want, double tol) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t r = 0; r < want.size(); ++r) {
        ASSERT_EQ(got[r].size(), want[r].size());
        double scale = 0, worst = 0;
        for (double v : want[r]) scale = std::max(scale, std::abs(v));
        for (size_t j = 0; j < want[r].size(); ++j) worst = std::max(worst, std::abs(got[r][j] - want[r][j]));
        EXPECT_LT(worst, tol * scale) << "position " << r + kPrompt;
    }
}

// Steps the decoder of `ctx` through the script and holds every step's
// logits to the scalar decoder's within `tol` of the largest logit.
void expect_steps_follow(Context & ctx, const reference::Weights & weights, double tol) {
    std::vector<std::vector<float>> got;
    ASSERT_TRUE(decoder_rows(ctx, false, got));
    expect_rows_follow(got, reference_rows(weights, ctx->model.hp), tol);
}

TEST(DecoderReference, StepsMatchTheScalarDecoder) {
    for (int cross_heads : {0, 2}) {  // cross-attention with all heads, or shared between pairs of heads
        TempDir dir;
        modelwriter::lexstamp::Plan plan;
        plan.cross_heads = cross_heads;
        LoadedWithWeights m = load_with_weights(write_model(dir, plan));
        ASSERT_TRUE(m.ctx);
        SCOPED_TRACE("cross heads " + std::to_string(cross_heads));
        expect_steps_follow(m.ctx, m.weights, 2e-4);
    }
}

// The decoder's other forms, which the worker takes on other back ends or
// when a switch asks: the fused attention (flash), cross-attention keys and
// values kept in half precision, the grouped key and value heads read by
// broadcast instead of repeated. Each follows the same scalar decoder. The
// fused attention keeps the attention weights in floats where the eager one
// rounds them to halves as the reference does, and half cross keys and
// values round what the reference keeps: a few units of 1e-4 of the
// logits; a head read from the wrong group or a misplaced cache row moves
// them by a tenth.
TEST(DecoderReference, OtherFormsFollowTheScalarDecoder) {
    struct Case {
        const char * what;
        bool flash, cross_f16, gqa_broadcast;
        int cross_heads;
        double tol;  // relative to the largest logit
    };
    const Case cases[] = {
        {"grouped heads by broadcast", false, false, true, 0, 2e-4},
        {"grouped heads by broadcast, shared cross heads", false, false, true, 2, 2e-4},
        {"fused attention", true, false, false, 0, 2e-3},
        {"fused attention, shared cross heads", true, false, false, 2, 2e-3},
        {"half cross keys and values", false, true, false, 2, 2e-3},
        {"all three", true, true, true, 2, 2e-3},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        modelwriter::lexstamp::Plan plan;
        plan.cross_heads = c.cross_heads;
        LoadedWithWeights m = load_with_weights(write_model(dir, plan));
        ASSERT_TRUE(m.ctx);
        m.ctx->flash = c.flash;
        m.ctx->cross_f16 = c.cross_f16;
        m.ctx->gqa_broadcast = c.gqa_broadcast;
        expect_steps_follow(m.ctx, m.weights, c.tol);
    }
}

// The attention forms that the two process-wide switches choose, each run
// in a fresh process (a death test re-running this one, since the worker
// reads them once): each single-sequence step follows the scalar decoder
// with that form's own rounding, within the summation order (2e-4 of the
// largest logit, as above), while the batched steps keep the eager form
// over the half cache whatever the switches say. The forms differ from one
// another by their rounding alone, 3e-4 to 1.2e-3 of the largest logit here,
// so each is held to its own: a bound wide enough to take one form for
// another would also let a misplaced cache row or a wrong scale through.
struct SwitchCase {
    const char * what;
    const char * name;
    const char * value;  // "" counts as unset: the attention follows the flash setting
    bool flash;
    Form self, cross;  // the single-sequence steps' forms
};

class DecoderSwitchesDeathTest : public ::testing::TestWithParam<SwitchCase> {};

constexpr const char * kRowsFile = "LEXSTAMP_TEST_ROWS";

TEST_P(DecoderSwitchesDeathTest, EachFormFollowsItsOwnRounding) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const SwitchCase c = GetParam();
    TempDir dir;
    const fs::path path = write_model(dir, modelwriter::lexstamp::Plan{});
    // The child is a fresh run of this test: it writes into the parent's file,
    // which it finds in the environment, and removes its own scratch folder.
    const char * inherited = std::getenv(kRowsFile);
    const std::string rows_file = inherited ? inherited : (dir / "rows.f32").string();
    {
        EnvGuard rows(kRowsFile, rows_file.c_str());
        EnvGuard form(c.name, c.value);
        auto child = [&] {
            int code = 1;
            {
                Context ctx = load(path, 1);
                std::vector<std::vector<float>> single, batch;
                if (ctx) {
                    ctx->flash = c.flash;
                    if (decoder_rows(ctx, false, single) && decoder_rows(ctx, true, batch)) {
                        std::ofstream out(rows_file, std::ios::binary);
                        for (const auto * set : {&single, &batch})
                            for (const auto & r : *set)
                                out.write(reinterpret_cast<const char *>(r.data()), static_cast<std::streamsize>(r.size() * sizeof(float)));
                        code = out ? 0 : 1;
                    }
                }
            }
            if (inherited) {
                std::error_code ec;
                fs::remove_all(dir.path(), ec);
            }
            std::exit(code);
        };
        EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
    }

    const LoadedWithWeights m = load_with_weights(path);
    ASSERT_TRUE(m.ctx);
    const cohere_v2_hparams & h = m.ctx->model.hp;
    std::ifstream in(rows_file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t n_rows = kScript.size() - kPrompt + 1, V = h.vocab_size;
    ASSERT_EQ(bytes.size(), 2 * n_rows * V * sizeof(float));
    std::vector<std::vector<float>> single(n_rows, std::vector<float>(V)), batch = single;
    for (size_t r = 0; r < 2 * n_rows; ++r)
        std::memcpy((r < n_rows ? single[r] : batch[r - n_rows]).data(), bytes.data() + r * V * sizeof(float), V * sizeof(float));
    {
        SCOPED_TRACE("single-sequence steps");
        expect_rows_follow(single, reference_rows(m.weights, h, c.self, c.cross), 2e-4);
    }
    {
        SCOPED_TRACE("batched steps");
        expect_rows_follow(batch, reference_rows(m.weights, h), 2e-4);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, DecoderSwitchesDeathTest,
    ::testing::Values(SwitchCase{"cache_read_as_floats", "BRENVOX_KV_READ_F32", "1", false, Form::eager_float, Form::eager_float},
                      SwitchCase{"fused_without_flash", "BRENVOX_CORE_ATTN_EAGER_F32", "0", false, Form::fused, Form::eager_float},
                      SwitchCase{"eager_with_flash", "BRENVOX_CORE_ATTN_EAGER_F32", "1", true, Form::eager_half, Form::fused},
                      SwitchCase{"fused_with_flash", "BRENVOX_CORE_ATTN_EAGER_F32", "", true, Form::fused, Form::fused}),
    [](const auto & info) { return std::string(info.param.what); });

}  // namespace
