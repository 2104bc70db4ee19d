// Shared pieces of the base's graph tests: tiny model files of both families
// loaded through the engine (so the weights carry the load-time folding), a
// CPU back end with a graph allocator to compute the base's graphs, and the
// tolerance check.
#pragma once

#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "arch/canary/canary.h"
#include "arch/cohere/cohere.h"
#include "arch/encdec/encdec.h"
#include "arch/kit/host_values.h"
#include "engine_test_support.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "modelwriter.h"
#include "profiles/canary_profile.h"
#include "profiles/cohere_profile.h"
#include "reference.h"

namespace encdec_test {

namespace ed = transcribe::encdec;
using engine_test::expect_close;
using engine_test::ModelPtr;
using engine_test::TempDir;

// One tiny model file of a family, the writer that made it (its stored
// values are the reference's weights) and the loaded model.
struct Loaded {
    std::unique_ptr<modelwriter::GgufBuilder> builder;
    ModelPtr model;
    Sizes sizes;
    DecoderNames names;
    std::string proj_w, proj_b;

    transcribe::encdec::Model & m() const { return static_cast<transcribe::encdec::Model &>(*model); }
    Values values() const {
        const modelwriter::GgufBuilder * b = builder.get();
        return [b](const std::string & name) {
            auto v = b->values_of(name);
            EXPECT_FALSE(v.empty()) << name;
            return v;
        };
    }
};

inline Sizes sizes_of(const modelwriter::aed::Plan & p, bool projection) {
    Sizes s;
    s.D = p.d_model;
    s.heads = p.enc_heads;
    s.ff = p.enc_ff;
    s.K = p.conv_kernel;
    s.C = p.sub_channels;
    s.layers = p.enc_layers;
    s.H = p.dec_width;
    s.dec_heads = p.dec_heads;
    s.dec_layers = p.dec_layers;
    s.V = static_cast<int>(p.pieces.size());
    s.relu = p.activation == "relu";
    s.projection = projection;
    return s;
}

// copy: the weights copied into memory rather than mapped from the file.
inline ModelPtr load_cpu(const std::string & path, bool copy = false) {
    transcribe_model_load_params p;
    transcribe_model_load_params_init(&p);
    p.backend = TRANSCRIBE_BACKEND_CPU;
    p.no_mmap = copy;
    transcribe_model * m = nullptr;
    EXPECT_EQ(transcribe_model_load_file(path.c_str(), &p, &m), TRANSCRIBE_STATUS_OK) << path;
    return ModelPtr(m);
}

// The file `name` in `dir` that `build` writes with a writer seeded `seed`,
// loaded on the CPU; the writer is kept for the reference's weights.
inline Loaded load_built(const TempDir & dir, const std::string & name, uint64_t seed,
                         const std::function<void(modelwriter::GgufBuilder &)> & build, bool copy) {
    Loaded l;
    l.builder = std::make_unique<modelwriter::GgufBuilder>(seed);
    build(*l.builder);
    const std::string path = dir.file(name);
    EXPECT_TRUE(l.builder->write(path));
    l.model = load_cpu(path, copy);
    return l;
}

inline Loaded load_cohere(const TempDir & dir, const modelwriter::aed::Plan & plan, bool copy = false) {
    Loaded l = load_built(
        dir, "cohere.gguf", 11, [&](modelwriter::GgufBuilder & b) { modelwriter::cohere::build(b, plan); }, copy);
    l.sizes = sizes_of(plan, true);
    l.names = {"dec.blocks.%d.", "norm_self", "norm_cross", "norm_ff", "self_attn", "cross_attn", "out",
               "ff.dense_in", "ff.dense_out", "dec.embed.token.weight", "dec.embed.pos_enc", "dec.embed.norm",
               "dec.final_norm", "dec.embed.token.weight", "head.bias"};
    l.proj_w = "enc_dec_proj.weight";
    l.proj_b = "enc_dec_proj.bias";
    return l;
}

inline Loaded load_canary(const TempDir & dir, const modelwriter::canary::Spec & spec, bool copy = false) {
    Loaded l = load_built(
        dir, "canary.gguf", 13, [&](modelwriter::GgufBuilder & b) { modelwriter::canary::build(b, spec); }, copy);
    l.sizes = sizes_of(spec.plan, spec.projection);
    l.names = {"dec.layer.%d.", "norm1", "norm2", "norm3", "self_attn", "cross_attn", "o", "ffn.up", "ffn.down",
               "dec.embed.token.weight", "dec.embed.pos_enc", "dec.embed.norm", "dec.norm", "dec.head.weight",
               "dec.head.bias"};
    l.proj_w = "enc.proj.weight";
    l.proj_b = "enc.proj.bias";
    return l;
}

// The tiny model of either family: the canary description takes
// `canary_edit` first, then the plan of either family takes `edit`.
inline Loaded load_tiny(const TempDir & dir, bool canary,
                        const std::function<void(modelwriter::aed::Plan &)> & edit = {},
                        const std::function<void(modelwriter::canary::Spec &)> & canary_edit = {},
                        bool copy = false) {
    if (canary) {
        modelwriter::canary::Spec spec = modelwriter::canary::tiny_spec();
        if (canary_edit) canary_edit(spec);
        if (edit) edit(spec.plan);
        return load_canary(dir, spec, copy);
    }
    modelwriter::aed::Plan plan = modelwriter::cohere::tiny_plan();
    if (edit) edit(plan);
    return load_cohere(dir, plan, copy);
}

// Builds graphs in fresh no-allocation contexts and computes them on a CPU
// back end; the model's weights and the caches already live in buffers.
class Compute {
public:
    Compute() : cpu_(ggml_backend_cpu_init()) {
        ggml_backend_cpu_set_n_threads(cpu_, 2);
        alloc_ = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu_));
    }
    ~Compute() {
        if (ctx_) ggml_free(ctx_);
        ggml_gallocr_free(alloc_);
        ggml_backend_free(cpu_);
    }
    Compute(const Compute &) = delete;
    Compute & operator=(const Compute &) = delete;

    ggml_backend_t backend() const { return cpu_; }

    // A new context for the next graph (the previous one is freed).
    ggml_context * context() {
        if (ctx_) ggml_free(ctx_);
        ggml_init_params ip = {size_t(32) << 20, nullptr, true};
        ctx_ = ggml_init(ip);
        return ctx_;
    }
    bool allocate(ggml_cgraph * graph) { return ggml_gallocr_alloc_graph(alloc_, graph); }
    bool run(ggml_cgraph * graph) { return ggml_backend_graph_compute(cpu_, graph) == GGML_STATUS_SUCCESS; }

private:
    ggml_backend_t cpu_;
    ggml_gallocr_t alloc_ = nullptr;
    ggml_context * ctx_ = nullptr;
};

using transcribe::kit::host_f32;

inline std::vector<float> random_values(size_t n, uint32_t seed, float scale = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-scale, scale);
    std::vector<float> v(n);
    for (float & x : v) x = u(rng);
    return v;
}

// `rows` rows of `width` random values (random_values of rows * width, row by row).
inline Mat random_rows(size_t rows, size_t width, uint32_t seed) {
    const std::vector<float> v = random_values(rows * width, seed);
    Mat m(rows, Vec(width));
    for (size_t r = 0; r < rows; ++r) {
        for (size_t c = 0; c < width; ++c) m[r][c] = v[r * width + c];
    }
    return m;
}

// The reference's logits after each of `tokens`, fed one at a time over the
// encoder rows `enc`.
inline std::vector<Vec> reference_logits(const Loaded & l, const Mat & enc, const std::vector<int32_t> & tokens) {
    DecoderReference ref(l.values(), l.sizes, l.names, enc);
    std::vector<Vec> want;
    for (int32_t tok : tokens) want.push_back(ref.step(tok));
    return want;
}

// Fills the cross-attention keys and values of `cache` from the `T` encoder
// rows `enc` (row-major).
inline void fill_cross(Compute & comp, const ed::Texts & t, const ed::Model & m, ed::KvCache & cache, int32_t T,
                       const std::vector<float> & enc) {
    const ed::CrossKvGraph cg = ed::build_cross_kv_graph(comp.context(), t, m.w, m.geo, cache, T);
    ASSERT_NE(cg.graph, nullptr);
    ASSERT_TRUE(comp.allocate(cg.graph));
    ggml_backend_tensor_set(cg.enc_out, enc.data(), 0, enc.size() * sizeof(float));
    ASSERT_TRUE(comp.run(cg.graph));
}

}  // namespace encdec_test
