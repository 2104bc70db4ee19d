// Shared fixture of the block tests: a CPU ggml context holding weights and
// inputs filled from host vectors, one graph computed with a few threads, and
// the tolerance check against the scalar references.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "ggml-cpu.h"
#include "ggml.h"
#include "scalar_reference.h"

namespace blocks_test {

using engine_test::expect_close;
using Vec = std::vector<float>;

inline Vec random_vec(std::mt19937 & rng, size_t n, float scale) {
    std::uniform_real_distribution<float> u(-scale, scale);
    Vec v(n);
    for (auto & x : v) x = u(rng);
    return v;
}

// Values as stored in `type` and read back (what the graph really sees).
inline Vec round_trip(const Vec & v, ggml_type type) {
    if (type == GGML_TYPE_F32) return v;
    Vec out(v.size());
    if (type == GGML_TYPE_F16) {
        for (size_t i = 0; i < v.size(); ++i) out[i] = ggml_fp16_to_fp32(ggml_fp32_to_fp16(v[i]));
        return out;
    }
    const auto * tr = ggml_get_type_traits(type);
    std::vector<char> q(ggml_row_size(type, (int64_t) v.size()));
    ggml_quantize_chunk(type, v.data(), q.data(), 0, 1, (int64_t) v.size(), nullptr);
    tr->to_float(q.data(), out.data(), (int64_t) v.size());
    return out;
}

// An activation row as ggml's CPU product quantises it to Q8_0 (its own
// rounding), read back.
inline Vec q8_activations(const Vec & x) {
    std::vector<uint8_t> q(ggml_row_size(GGML_TYPE_Q8_0, int64_t(x.size())));
    ggml_get_type_traits_cpu(GGML_TYPE_Q8_0)->from_float(x.data(), q.data(), int64_t(x.size()));
    Vec out(x.size());
    ggml_get_type_traits(GGML_TYPE_Q8_0)->to_float(q.data(), out.data(), int64_t(x.size()));
    return out;
}

// Every matrix product and attention node of the graph asks for F32
// accumulation.
inline void expect_f32_accumulation(ggml_cgraph * gf, const std::string & what) {
    for (int i = 0; i < ggml_graph_n_nodes(gf); ++i) {
        ggml_tensor * n = ggml_graph_node(gf, i);
        if (n->op != GGML_OP_MUL_MAT && n->op != GGML_OP_FLASH_ATTN_EXT) continue;
        EXPECT_EQ(ggml_prec_get_acc(n), GGML_PREC_F32) << what << ": " << ggml_op_desc(n) << " node " << i;
    }
}

class Graph {
public:
    explicit Graph(size_t mem = size_t(256) << 20) {
        ggml_init_params ip = {mem, nullptr, false};
        ctx_ = ggml_init(ip);
    }
    ~Graph() { ggml_free(ctx_); }
    Graph(const Graph &) = delete;
    Graph & operator=(const Graph &) = delete;

    ggml_context * ctx() const { return ctx_; }

    ggml_tensor * tensor(std::initializer_list<int64_t> ne, const Vec & values, ggml_type type = GGML_TYPE_F32) {
        int64_t d[4] = {1, 1, 1, 1};
        int n = 0;
        for (int64_t x : ne) d[n++] = x;
        ggml_tensor * t = ggml_new_tensor(ctx_, type, n, d);
        EXPECT_EQ((size_t) ggml_nelements(t), values.size());
        if (type == GGML_TYPE_F32) {
            std::memcpy(t->data, values.data(), values.size() * sizeof(float));
        } else if (type == GGML_TYPE_F16) {
            ggml_fp32_to_fp16_row(values.data(), (ggml_fp16_t *) t->data, (int64_t) values.size());
        } else {
            ggml_quantize_chunk(type, values.data(), t->data, 0, ggml_nrows(t), t->ne[0], nullptr);
        }
        return t;
    }

    ggml_tensor * ints(std::initializer_list<int64_t> ne, const std::vector<int32_t> & values) {
        int64_t d[4] = {1, 1, 1, 1};
        int n = 0;
        for (int64_t x : ne) d[n++] = x;
        ggml_tensor * t = ggml_new_tensor(ctx_, GGML_TYPE_I32, n, d);
        std::memcpy(t->data, values.data(), values.size() * sizeof(int32_t));
        return t;
    }

    // Computes every listed output (and whatever was expanded into graph())
    // and returns the first one as F32 values.
    Vec compute(std::initializer_list<ggml_tensor *> outs, int threads = 2) {
        for (ggml_tensor * o : outs) ggml_build_forward_expand(graph(), o);
        expect_f32_accumulation(graph(), "graph");
        EXPECT_EQ(ggml_graph_compute_with_ctx(ctx_, graph(), threads), GGML_STATUS_SUCCESS);
        return values(*outs.begin());
    }

    static Vec values(ggml_tensor * t) {
        Vec v(ggml_nelements(t));
        ggml_tensor * c = t;
        EXPECT_TRUE(ggml_is_contiguous(c));
        if (c->type == GGML_TYPE_F32) {
            std::memcpy(v.data(), c->data, v.size() * sizeof(float));
        } else if (c->type == GGML_TYPE_F16) {
            ggml_fp16_to_fp32_row((const ggml_fp16_t *) c->data, v.data(), (int64_t) v.size());
        }
        return v;
    }

    ggml_cgraph * graph() {
        if (!gf_) gf_ = ggml_new_graph_custom(ctx_, 16384, false);
        return gf_;
    }

private:
    ggml_context * ctx_ = nullptr;
    ggml_cgraph * gf_ = nullptr;
};

// Plain scalar helpers over ggml's layout: a matrix [n_in, n_out] maps
// x[n_in] to y[o] = sum_i W[i + n_in*o] x[i].
inline std::vector<double> mat_vec(const Vec & W, const std::vector<double> & x, size_t n_in, size_t n_out,
                                   const Vec * bias = nullptr) {
    std::vector<double> y(n_out);
    for (size_t o = 0; o < n_out; ++o) {
        double s = bias ? (*bias)[o] : 0.0;
        for (size_t i = 0; i < n_in; ++i) s += (double) W[i + n_in * o] * x[i];
        y[o] = s;
    }
    return y;
}

inline std::vector<double> norm_vec(const std::vector<double> & x, double eps, const Vec * w, const Vec * b) {
    double mean = 0, var = 0;
    for (double v : x) mean += v;
    mean /= (double) x.size();
    for (double v : x) var += (v - mean) * (v - mean);
    var /= (double) x.size();
    std::vector<double> y(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        y[i] = (x[i] - mean) / std::sqrt(var + eps);
        if (w) y[i] *= (*w)[i];
        if (b) y[i] += (*b)[i];
    }
    return y;
}

using engine_test::silu;
inline double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

inline void softmax_inplace(std::vector<double> & s) {
    double m = -INFINITY;
    for (double v : s) m = std::max(m, v);
    double z = 0;
    for (double & v : s) {
        v = std::isinf(v) && v < 0 ? 0.0 : std::exp(v - m);
        z += v;
    }
    for (double & v : s) v /= z;
}

// Multi-head attention of query rows over key and value rows (`heads`
// heads side by side in each row): scores over the root of the head width,
// plus `bias[i * keys + j][h]` when given; keys that `hidden_keys[i][j]`
// marks are left out.
inline std::vector<std::vector<double>> attend(const std::vector<std::vector<double>> & q,
                                               const std::vector<std::vector<double>> & k,
                                               const std::vector<std::vector<double>> & v, int heads,
                                               const std::vector<std::vector<double>> * bias = nullptr,
                                               const std::vector<std::vector<bool>> * hidden_keys = nullptr) {
    const size_t d = q[0].size() / static_cast<size_t>(heads);
    std::vector<std::vector<double>> out(q.size(), std::vector<double>(q[0].size(), 0.0));
    for (size_t i = 0; i < q.size(); ++i) {
        for (int h = 0; h < heads; ++h) {
            std::vector<double> sc(k.size());
            for (size_t j = 0; j < k.size(); ++j) {
                double s = 0;
                for (size_t c = 0; c < d; ++c) s += q[i][h * d + c] * k[j][h * d + c];
                if (bias) s += (*bias)[i * k.size() + j][static_cast<size_t>(h)];
                sc[j] = s / std::sqrt(static_cast<double>(d));
                if (hidden_keys && (*hidden_keys)[i][j]) sc[j] = -INFINITY;
            }
            softmax_inplace(sc);
            for (size_t j = 0; j < k.size(); ++j)
                for (size_t c = 0; c < d; ++c) out[i][h * d + c] += sc[j] * v[j][h * d + c];
        }
    }
    return out;
}

// Softmax attention of one query over the first `n` rows of keys and values
// laid out [d, rows] (`heads` heads side by side in each row, the query's
// d values alike), head by head, the scores scaled by `scale`.
inline std::vector<double> one_query_attend(const Vec & q, const Vec & k, const Vec & v, int64_t d, int64_t heads,
                                            int64_t n, double scale) {
    const int64_t hd = d / heads;
    std::vector<double> out(size_t(d), 0.0);
    for (int64_t h = 0; h < heads; ++h) {
        std::vector<double> p(static_cast<size_t>(n));
        double top = -HUGE_VAL, sum = 0;
        for (int64_t t = 0; t < n; ++t) {
            double s = 0;
            for (int64_t i = 0; i < hd; ++i) s += double(q[size_t(h * hd + i)]) * k[size_t(t * d + h * hd + i)];
            top = std::max(top, p[size_t(t)] = s * scale);
        }
        for (double & e : p) sum += (e = std::exp(e - top));
        for (int64_t t = 0; t < n; ++t) {
            for (int64_t i = 0; i < hd; ++i) out[size_t(h * hd + i)] += p[size_t(t)] / sum * v[size_t(t * d + h * hd + i)];
        }
    }
    return out;
}

inline std::vector<double> to_double(const Vec & v) { return std::vector<double>(v.begin(), v.end()); }

}  // namespace blocks_test
