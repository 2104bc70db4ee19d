/*
 * Builds and runs the graph node that turns float rows into int8, bf16 or f32 rows, padded to
 * whole row blocks. While the graph is built, converted() looks for a node already made for the
 * same input, tries to fold a layer norm into a new one, and passes its settings as the node's
 * user pointer. When the graph runs, convert_op works out the layout again from the source's shape
 * and fills the buffer, the threads claiming chunks of rows. The settings are interned because
 * that pointer must stay valid for as long as the graph can run.
 */
#include "products/activations.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "ggml-cpu.h"
#include "products/row_kernels.h"
#include "products/node_share.h"

namespace transcribe::products {

namespace {

// What a conversion node does besides converting: a layer norm with this
// epsilon, its weight at src[1] and bias at src[2].
struct ConvertSpec {
    Kind kind = Kind::int8;
    bool norm = false;
    float eps = 0.0f;
};

// Specs live for the whole process: there are only a handful (kind x eps).
const ConvertSpec * intern(const ConvertSpec & s) {
    static std::mutex mutex;
    // Held by pointer, so that growing the vector moves the owners and not the specs: addresses
    // already given to nodes stay good.
    static std::vector<std::unique_ptr<ConvertSpec>> specs;
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto & p : specs)
        if (p->kind == s.kind && p->norm == s.norm && std::memcmp(&p->eps, &s.eps, sizeof s.eps) == 0) return p.get();
    specs.push_back(std::make_unique<ConvertSpec>(s));
    return specs.back().get();
}

void convert_op(ggml_tensor * dst, int ith, int nth, void * user) {
    const ConvertSpec & spec = *static_cast<const ConvertSpec *>(user);
    const ggml_tensor * x = dst->src[0];
    const int64_t k = x->ne[0];
    // With a folded norm, src[0] is the norm's input, which layer_norm_of accepts only in the
    // shape of x, so this layout matches the one the buffer was sized by.
    const QuantisedLayout L(rows_of(x), k, spec.kind);
    auto * base = static_cast<uint8_t *>(dst->data);
    auto * scale = reinterpret_cast<float *>(base + L.scale_at);
    auto * zero = reinterpret_cast<int32_t *>(base + L.zero_at);
    const float * gamma = spec.norm ? static_cast<const float *>(dst->src[1]->data) : nullptr;
    const float * beta = spec.norm ? static_cast<const float *>(dst->src[2]->data) : nullptr;
    thread_local std::vector<float> normed;
    if (spec.norm) normed.resize(static_cast<size_t>(k));
    // Rows in chunks the threads claim as they go (runtime/node_share.h).
    const int64_t chunk = node_share::chunk_units(L.padded, nth, 4, 8);
    // With 200 padded rows and 4 threads a chunk is 13 rows, which makes 16 chunks; the last
    // starts at row 195 and is cut at 200 by the min below.
    node_share::for_each_chunk(dst, ith, nth, (L.padded + chunk - 1) / chunk, [&](int64_t c) {
        for (int64_t r = c * chunk, r1 = std::min(L.padded, r + chunk); r < r1; ++r) {
            uint8_t * q = base + static_cast<size_t>(r) * L.row_bytes;
            if (r >= L.rows) {  // padding rows of the last block
                std::fill(q, q + L.row_bytes, uint8_t{0});
                if (spec.kind == Kind::int8) {
                    scale[r] = 0.0f;
                    zero[r] = 0;
                }
                continue;
            }
            // Undoes the flattening of three dimensions: for ne[1] = 10 and ne[2] = 3, row 47 is
            // i1 = 7, i2 = 1, i3 = 1.
            const int64_t i1 = r % x->ne[1], i2 = (r / x->ne[1]) % x->ne[2], i3 = r / (x->ne[1] * x->ne[2]);
            const auto * v = reinterpret_cast<const float *>(static_cast<const char *>(x->data) + i1 * x->nb[1] +
                                                             i2 * x->nb[2] + i3 * x->nb[3]);
            if (spec.norm) {
                layer_norm_row(v, k, spec.eps, gamma, beta, normed.data());
                v = normed.data();
            }
            if (spec.kind == Kind::int8) {
                quantise_row(v, k, q, scale[r], zero[r]);
            } else if (spec.kind == Kind::bf16) {
                ggml_cpu_fp32_to_bf16(v, reinterpret_cast<ggml_bf16_t *>(q), k);
            } else {
                std::memcpy(q, v, static_cast<size_t>(k) * sizeof(float));
            }
        }
    });
}

bool plain_vector(const ggml_tensor * t, int64_t k) {
    return t && t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) && t->ne[0] == k && ggml_nelements(t) == k;
}

// x = norm(x0) * gamma + beta, each a node of its own, with x0 read row by row:
// then x0, gamma, beta and epsilon; else false.
bool layer_norm_of(const ggml_tensor * x, ggml_tensor *& x0, ggml_tensor *& gamma, ggml_tensor *& beta, float & eps) {
    // Matches from the last node back. The shape checks rule out broadcasting, and the outputs are
    // written only once everything has matched, so a failed match leaves the caller's epsilon
    // alone.
    const int64_t k = x->ne[0];
    if (x->op != GGML_OP_ADD || !plain_vector(x->src[1], k)) return false;
    const ggml_tensor * m = x->src[0];
    if (m->op != GGML_OP_MUL || !plain_vector(m->src[1], k) || !ggml_are_same_shape(m, x)) return false;
    const ggml_tensor * n = m->src[0];
    if (n->op != GGML_OP_NORM || !ggml_are_same_shape(n, x)) return false;
    ggml_tensor * in = n->src[0];
    // convert_op steps between rows by nb but reads the floats within a row side by side, hence
    // the stride check.
    if (in->type != GGML_TYPE_F32 || in->nb[0] != sizeof(float) || !ggml_are_same_shape(in, x)) return false;
    x0 = in;
    gamma = m->src[1];
    beta = x->src[1];
    std::memcpy(&eps, n->op_params, sizeof eps);
    return true;
}

}  // namespace

ggml_tensor * converted(ggml_context * ctx, ggml_tensor * x, Kind kind) {
    // One conversion per input and kind in a graph: found again by name.
    char name[GGML_MAX_NAME];
    const char * form = kind == Kind::int8 ? "u8rows" : kind == Kind::bf16 ? "bf16rows" : "f32rows";
    std::snprintf(name, sizeof name, "%s:%p", form, static_cast<void *>(x));
    if (ggml_tensor * done = ggml_get_tensor(ctx, name)) return done;

    const QuantisedLayout L(rows_of(x), x->ne[0], kind);
    ConvertSpec spec;
    spec.kind = kind;
    ggml_tensor *x0 = nullptr, *gamma = nullptr, *beta = nullptr;
    ggml_tensor * q = nullptr;
    if (layer_norm_of(x, x0, gamma, beta, spec.eps)) {
        spec.norm = true;
        // Taking the norm's input as source, and not x, means the separate norm, mul and add nodes
        // are computed only if something else in the graph uses them.
        ggml_tensor * args[] = {x0, gamma, beta};
        q = ggml_custom_4d(ctx, GGML_TYPE_I8, static_cast<int64_t>(L.bytes), 1, 1, 1, args, 3, convert_op,
                           GGML_N_TASKS_MAX, const_cast<ConvertSpec *>(intern(spec)));
    } else {
        ggml_tensor * args[] = {x};
        q = ggml_custom_4d(ctx, GGML_TYPE_I8, static_cast<int64_t>(L.bytes), 1, 1, 1, args, 1, convert_op,
                           GGML_N_TASKS_MAX, const_cast<ConvertSpec *>(intern(spec)));
    }
    node_share::reset(q);
    ggml_set_name(q, name);
    return q;
}

}  // namespace transcribe::products
