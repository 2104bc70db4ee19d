// What the families' packed-product tests share: loading a model with its
// weights copied (so a product that still read the given-back bytes would see
// zeros), the largest distance between two runs, and one row of their tables.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "arch_fixture.h"
#include "engine_test_support.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "products/paths.h"
#include "products/registry.h"
#include "transcribe.h"

namespace engine_test {

inline ModelPtr load_copied(const std::string & path) {
    transcribe_model_load_params p;
    transcribe_model_load_params_init(&p);
    p.no_mmap = true;
    transcribe_model * m = nullptr;
    EXPECT_EQ(transcribe_model_load_file(path.c_str(), &p, &m), TRANSCRIBE_STATUS_OK);
    return ModelPtr(m);
}

// Largest |a - b| over the first a.size() values.
inline double apart(const std::vector<float> & a, const float * b) {
    double worst = 0;
    for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, double(std::fabs(a[i] - b[i])));
    return worst;
}

// Largest |want - got| over the largest |want| (the reference's scale).
template <class Want, class Got>
double apart_rel(const std::vector<Want> & want, const std::vector<Got> & got) {
    double worst = 0, scale = 1e-12;
    for (size_t i = 0; i < want.size() && i < got.size(); ++i) {
        scale = std::max(scale, std::fabs(double(want[i])));
        worst = std::max(worst, std::fabs(double(want[i]) - double(got[i])));
    }
    return want.size() == got.size() ? worst / scale : HUGE_VAL;
}

// A scoped switch of both packed products: off for the plain run.
struct PlainPath {
    explicit PlainPath(bool plain)
        : no_int8("TRANSCRIBE_NO_INT8", plain ? "1" : nullptr), no_bf16("TRANSCRIBE_NO_BF16", plain ? "1" : nullptr) {}
    ScopedEnv no_int8, no_bf16;
};

// Largest |value| of a scalar reference's rows (the scale of its output).
inline double largest(const std::vector<std::vector<double>> & rows) {
    double worst = 0;
    for (const std::vector<double> & row : rows) {
        for (double v : row) worst = std::max(worst, std::fabs(v));
    }
    return worst;
}

// Whether a load on the default paths, under the environment it is asked
// in, packs Q8_0 weights for the int8 product: only where that product takes
// 8-bit activations (AVX-512 VNNI). Elsewhere they stay for ggml's own Q8_0
// product (products/paths.h), and of a Q8_0 model only the weights kept F16
// beside its matrices (kernels, say) are packed, for the float product.
inline bool q8_packed_by_default() { return transcribe::products::default_paths().int8; }

// What a load on the defaults packs of a model whose matrices are `matrix`:
// `all` the weights its packed products take, or only its `f16` ones when
// they are Q8_0 and stay for ggml's product.
inline size_t packed_by_default(ggml_type matrix, size_t all, size_t f16) {
    return matrix != GGML_TYPE_Q8_0 || q8_packed_by_default() ? all : f16;
}

struct PackCase {
    const char * what;
    ggml_type matrix;
    double tol;  // worst distance relative to the largest value of the plain run
};

// The two files of a family's packed-encoder test: Q8_0 matrices through the
// product the defaults take for them (the int8 one where it takes 8-bit
// activations, else ggml's), F16 ones through the float product this
// processor takes (bf16 where it multiplies bfloat16 natively, else f32), so
// that both cases run on every processor. The bf16 rounding sets the F16
// tolerance.
inline const std::vector<PackCase> & encoder_pack_cases() {
    static const std::vector<PackCase> cases = {
        {"q8_0 matrices", GGML_TYPE_Q8_0, 0.05},
        {"f16 matrices", GGML_TYPE_F16, 0.02},
    };
    return cases;
}

// One encoder run of a loaded model: its output and, when the family has a
// scalar reference, the reference's for the same input (filled on the first
// call only, when `want` is still empty).
using EncoderRun = std::function<void(transcribe_model *, std::vector<float> & got, std::vector<double> & want)>;

// The model at `path` (matrices of `c.matrix`) loaded on the plain path (both
// products off) and then on the defaults with its weights copied, so that a
// product still reading the given-back bytes would see zeros; `packed_count`
// says how many weights a model packed: none, then `n_packed`, or only the
// `n_f16` weights kept F16 beside Q8_0 matrices where those stay for ggml's
// product. Both outputs must lie within `c.tol` of the reference and the
// packed one within `c.tol` of the plain one, relative to the largest value.
// Where the processor multiplies bfloat16, F16 matrices also go through the
// f32 packed product that TRANSCRIBE_F16_AS_F32 asks for (the one other
// processors take by default), held to the same bounds.
inline void expect_packed_encoder(const std::string & path, const PackCase & c, size_t n_packed, size_t n_f16,
                                  const std::function<size_t(const transcribe_model *)> & packed_count,
                                  const EncoderRun & run) {
    const double tol = c.tol;
    std::vector<float> plain;
    std::vector<double> want;
    const bool f32_too = c.matrix == GGML_TYPE_F16 && transcribe::products::f16_kind() == transcribe::products::Kind::bf16;
    for (const int variant : {0, 1, 2}) {
        const bool packed = variant > 0, as_f32 = variant == 2;
        if (as_f32 && !f32_too) continue;
        PlainPath products(!packed);
        ScopedEnv f32("TRANSCRIBE_F16_AS_F32", as_f32 ? "1" : nullptr);
        const bool q8_kept = packed && c.matrix == GGML_TYPE_Q8_0 && !q8_packed_by_default();
        SCOPED_TRACE(!packed  ? "plain"
                     : q8_kept ? "defaults: Q8_0 matrices through ggml's product"
                     : as_f32  ? "packed for the f32 product"
                               : "packed");
        ModelPtr model;
        if (packed) {
            model = load_copied(path);
        } else {
            transcribe_model * raw = nullptr;
            EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &raw), TRANSCRIBE_STATUS_OK);
            model.reset(raw);
        }
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(packed_count(model.get()), packed ? packed_by_default(c.matrix, n_packed, n_f16) : 0u);
        std::vector<float> got;
        ASSERT_NO_FATAL_FAILURE(run(model.get(), got, want));
        if (!want.empty()) {
            EXPECT_LT(apart_rel(want, got), tol);
        }
        if (!packed) {
            plain = got;
        } else {
            EXPECT_LT(apart_rel(plain, got), tol);
        }
    }
}

// The output a family's session holds after a run (its logits, say), which
// the packed-product tests compare.
using SessionOutput = std::function<const std::vector<float> &(transcribe_session *)>;
using PackedCount = std::function<size_t(const transcribe_model *)>;

// How many weights a loaded model of the family's model type packed at load
// (none when it holds no packed set): the PackedCount of most families.
template <class Model>
size_t packed_count_of(const transcribe_model * m) {
    const Model & model = dynamic_cast<const Model &>(*m);
    return model.packed ? model.packed->count() : 0;
}

// `path` loaded with both packed products off packs nothing; the output of
// its run of `pcm` goes to `out`.
inline void plain_output(const std::string & path, const PackedCount & packed_count, const SessionOutput & output,
                         const std::vector<float> & pcm, std::vector<float> & out) {
    PlainPath products(true);
    ModelPtr model = load(path);
    ASSERT_TRUE(model);
    EXPECT_EQ(packed_count(model.get()), 0u);
    SessionPtr s = session(model.get());
    ASSERT_EQ(transcribe_run(s.get(), pcm.data(), int32_t(pcm.size()), nullptr), TRANSCRIBE_STATUS_OK);
    out = output(s.get());
}

// `path` loaded on the defaults with its weights copied packs `n_packed`
// weights; its run of `long_in` stays within `tol` of the `plain` run and a
// batch of `long_in` and `short_in` (padded, masked graph) gives each item
// as its own run within 1e-3, all relative to `scale`. `check` (when given)
// also sees the packed run's output.
inline void expect_packed_runs(const std::string & path, size_t n_packed, const PackedCount & packed_count,
                               const SessionOutput & output, const std::vector<float> & long_in,
                               const std::vector<float> & short_in, const std::vector<float> & plain, double scale,
                               double tol, const std::function<void(const std::vector<float> &)> & check = {}) {
    ModelPtr model = load_copied(path);
    ASSERT_TRUE(model);
    EXPECT_EQ(packed_count(model.get()), n_packed);
    SessionPtr s = session(model.get());
    ASSERT_EQ(transcribe_run(s.get(), long_in.data(), int32_t(long_in.size()), nullptr), TRANSCRIBE_STATUS_OK);
    const std::vector<float> packed = output(s.get());
    ASSERT_EQ(packed.size(), plain.size());
    if (check) check(packed);
    EXPECT_LT(apart(plain, packed.data()) / scale, tol);

    ASSERT_EQ(transcribe_run(s.get(), short_in.data(), int32_t(short_in.size()), nullptr), TRANSCRIBE_STATUS_OK);
    const std::vector<float> short_run = output(s.get());
    const float * items[] = {long_in.data(), short_in.data()};
    const int32_t counts[] = {int32_t(long_in.size()), int32_t(short_in.size())};
    ASSERT_EQ(transcribe_run_batch(s.get(), items, counts, 2, nullptr), TRANSCRIBE_STATUS_OK);
    const std::vector<float> & both = output(s.get());
    ASSERT_EQ(both.size(), 2 * packed.size());
    EXPECT_LT(apart(packed, both.data()) / scale, 1e-3);
    EXPECT_LT(apart(short_run, both.data() + packed.size()) / scale, 1e-3);
}

// The same against the plain path's own run of `long_in` (both packed
// products off, nothing packed), relative to its largest value.
inline void expect_packed_runs_like_plain(const std::string & path, size_t n_packed, const PackedCount & packed_count,
                                          const SessionOutput & output, const std::vector<float> & long_in,
                                          const std::vector<float> & short_in, double tol) {
    std::vector<float> plain;
    ASSERT_NO_FATAL_FAILURE(plain_output(path, packed_count, output, long_in, plain));
    double scale = 0;
    for (float v : plain) scale = std::max(scale, double(std::fabs(v)));
    expect_packed_runs(path, n_packed, packed_count, output, long_in, short_in, plain, scale, tol);
}

// The two files of a family's packed-run test, each held to the plain path
// over the same file: Q8_0 matrices through the product the defaults take
// for them, F16 ones through the float product this processor takes. The
// tolerances are relative to the plain run's largest value.
inline const std::vector<PackCase> & run_pack_cases() {
    static const std::vector<PackCase> cases = {
        {"q8_0 matrices", GGML_TYPE_Q8_0, 0.05},
        {"f16 matrices", GGML_TYPE_F16, 0.015},
    };
    return cases;
}

// How many weights of a file its packed products take: `all` where its
// matrices are packed, else only the `f16` ones kept beside Q8_0 matrices
// that stay for ggml's product (packed_by_default).
struct PackedWeights {
    size_t all = 0, f16 = 0;
};

// Writes a family's file with matrices of `matrix` into `dir` and says what
// its packed products take; the file's path.
using PackFile = std::function<std::string(const TempDir & dir, ggml_type matrix, PackedWeights & packs)>;

// Every row of run_pack_cases in a scratch folder of its own: the file
// `write` gives, its packed runs held to its plain run as
// expect_packed_runs_like_plain holds them.
inline void expect_packed_runs_for_each(const PackFile & write, const PackedCount & packed_count,
                                        const SessionOutput & output, const std::vector<float> & long_in,
                                        const std::vector<float> & short_in) {
    for (const PackCase & c : run_pack_cases()) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        PackedWeights packs;
        const std::string path = write(dir, c.matrix, packs);
        ASSERT_FALSE(path.empty());
        expect_packed_runs_like_plain(path, packed_by_default(c.matrix, packs.all, packs.f16), packed_count, output,
                                      long_in, short_in, c.tol);
    }
}

}  // namespace engine_test
