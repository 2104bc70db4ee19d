// The decoder graph against the scalar reference on a tiny random model.
#include <gtest/gtest.h>

#include "decoder/decoder.h"
#include "model_fixture.h"
#include "reference.h"

namespace {

using namespace lexstamp_test;
using reference::Vec;

// One sequence through the decoder, position by position. The graph keeps
// keys and values in half precision and converts the query and the
// attention weights to half precision for those products; the reference
// rounds the same values so that only summation order differs.
class DecoderReference {
public:
    DecoderReference(const reference::Weights & w, const cohere_v2_hparams & h) : w_(w), h_(h), K_(h.dec_n_layers), V_(h.dec_n_layers) {}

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
            Vec att(H * hd, 0.0);
            for (size_t head = 0; head < H; ++head) {
                const size_t kv = head / G;
                Vec s(pos + 1);
                for (int j = 0; j <= pos; ++j) {
                    double d = 0;
                    for (size_t i = 0; i < hd; ++i) d += reference::half(q[head * hd + i]) * K_[l][j][kv * hd + i];
                    s[j] = d * scale;
                }
                reference::softmax(s);
                for (int j = 0; j <= pos; ++j)
                    for (size_t i = 0; i < hd; ++i) att[head * hd + i] += reference::half(s[j]) * V_[l][j][kv * hd + i];
            }
            x = add(x, reference::mat_vec(w_.at(p + "attn_o.weight"), att, H * hd, Dd));

            hn = reference::rms(x, w_.at(p + "cross_norm.weight"), eps);
            Vec cq = reference::rms(reference::mat_vec(w_.at(p + "cross_q.weight"), hn, Dd, H * hd), w_.at(p + "cross_q_norm.weight"), eps, hd);
            const size_t Hc = ck_[l][0].size() / hd, Gc = H / Hc;
            Vec co(H * hd, 0.0);
            for (size_t head = 0; head < H; ++head) {
                Vec s(ck_[l].size());
                for (size_t t = 0; t < s.size(); ++t) {
                    double d = 0;
                    for (size_t i = 0; i < hd; ++i) d += cq[head * hd + i] * ck_[l][t][(head / Gc) * hd + i];
                    s[t] = d * scale;
                }
                reference::softmax(s);
                for (size_t t = 0; t < s.size(); ++t)
                    for (size_t i = 0; i < hd; ++i) co[head * hd + i] += s[t] * cv_[l][t][(head / Gc) * hd + i];
            }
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
    std::vector<std::vector<Vec>> K_, V_, ck_, cv_;
};

// Steps the decoder of `ctx` over seven random encoder frames and a fixed
// token script, the prompt in one call (its last row) and then one token a
// call, and holds every step's logits to the scalar decoder's within `tol`
// of the largest logit.
void expect_steps_follow(Context & ctx, const reference::Weights & weights, double tol) {
    ASSERT_TRUE(cohere_v2_ensure_kv_cache(ctx.get()));
    const int T = 7;
    const auto enc = random_floats(static_cast<size_t>(ctx->model.hp.enc_d_model) * T, 1.0f, 5);
    ASSERT_TRUE(cohere_v2_prepare_cross(ctx.get(), enc.data(), T));
    DecoderReference ref(weights, ctx->model.hp);
    ref.cross(enc, T);

    const std::vector<int32_t> tokens{4, 6, 10, 290, 301, 277, 312};
    std::vector<float> got;
    Vec want;
    ASSERT_TRUE(cohere_v2_step_cache(ctx.get(), {tokens[0], tokens[1], tokens[2]}, 0, got));
    for (int i = 0; i < 3; ++i) want = ref.step(tokens[i], i);
    for (size_t i = 3; i <= tokens.size(); ++i) {
        double scale = 0, worst = 0;
        for (double v : want) scale = std::max(scale, std::abs(v));
        for (size_t j = 0; j < want.size(); ++j) worst = std::max(worst, std::abs(got[j] - want[j]));
        EXPECT_LT(worst, tol * scale) << "position " << i;
        if (i == tokens.size()) break;
        ASSERT_TRUE(cohere_v2_step_cache(ctx.get(), {tokens[i]}, static_cast<int>(i), got));
        want = ref.step(tokens[i], static_cast<int>(i));
    }
}

TEST(DecoderReference, StepsMatchTheScalarDecoder) {
    for (int cross_heads : {0, 2}) {  // cross-attention with all heads, or shared between pairs of heads
        TempDir dir;
        modelwriter::lexstamp::Plan plan;
        plan.cross_heads = cross_heads;
        const fs::path path = write_model(dir, plan);
        const auto weights = reference::read_weights(path.string());
        Context ctx = load(path, 1);
        ASSERT_TRUE(ctx);
        SCOPED_TRACE("cross heads " + std::to_string(cross_heads));
        expect_steps_follow(ctx, weights, 2e-4);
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
        const fs::path path = write_model(dir, plan);
        const auto weights = reference::read_weights(path.string());
        Context ctx = load(path, 1);
        ASSERT_TRUE(ctx);
        ctx->flash = c.flash;
        ctx->cross_f16 = c.cross_f16;
        ctx->gqa_broadcast = c.gqa_broadcast;
        expect_steps_follow(ctx, weights, c.tol);
    }
}

}  // namespace
