// Greedy TDT, RNN-T and CTC decoding. The transducers drive three small
// graphs (one LSTM step with the joint's projection of its output, one joint
// step, and one projection of every encoder frame) from a loop on the calling
// thread, on the session's CPU back end with the threads the step rule gives
// each graph. The step graphs multiply row weights (one vector at a time, in
// the file's precision).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <utility>

#include "arch/kit/model_release.h"
#include "arch/parakeet/host_decoder.h"
#include "arch/parakeet/streaming.h"
#include "core/stage_clock.h"
#include "backend/transcribe_backend.h"
#include "core/log.h"
#include "cpus.h"
#include "debug/transcribe_debug.h"
#include "products/row_weight.h"
#include "runtime/parallel.h"

namespace transcribe::parakeet {

namespace {

using stage_clock::Clock;

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Owns the ggml objects of one LSTM step and keeps them for a whole decode, so each step only
// copies inputs in, computes and copies outputs out. ready turns true as the last act of
// build_pred_graph; until then no other function may use the graph.
struct PredGraph {
    ggml_context * ctx = nullptr;
    ggml_backend_t backend = nullptr;  // the session's, or `own`
    ggml_backend_t own = nullptr;      // made here when no session back end was given
    ggml_backend_buffer_t buffer = nullptr;
    ggml_cgraph * graph = nullptr;
    int32_t threads = 1;
    ggml_tensor * x = nullptr;
    // One tensor per LSTM layer, in layer order. The recurrent state enters and leaves through
    // these on every step, so the graph itself remembers nothing between steps.
    std::vector<ggml_tensor *> h_in, c_in, h_out, c_out;
    ggml_tensor * proj_out = nullptr;  // the joint's projection of the last h_out
    int32_t hidden = 0, n_layers = 0;
    bool ready = false;

    PredGraph() = default;
    // The struct holds raw handles that its destructor releases, so a copy would release them
    // twice.
    PredGraph(const PredGraph &) = delete;
    PredGraph & operator=(const PredGraph &) = delete;
    ~PredGraph() { release(); }
    void release() {
        // Only `own` is handed over to be freed. `backend` may be the session's, which outlives
        // this decode, so it is merely forgotten.
        free_host_graph(ctx, own, buffer);
        backend = nullptr;
        ready = false;
    }
};

// One joint step over two vectors that are already projected to the joint's width. It runs on the
// back end held by the PredGraph, so it must be destroyed before that one.
struct JointGraph {
    ggml_context * ctx = nullptr;
    ggml_backend_t backend = nullptr;  // borrowed from the PredGraph
    ggml_backend_buffer_t buffer = nullptr;
    ggml_cgraph * graph = nullptr;
    int32_t threads = 1;
    ggml_tensor * pred = nullptr, * enc = nullptr, * out = nullptr;  // pred: the projected predictor output
    bool ready = false;

    JointGraph() = default;
    JointGraph(const JointGraph &) = delete;
    JointGraph & operator=(const JointGraph &) = delete;
    ~JointGraph() { kit::free_tensors(ctx, buffer); }
};

// The multiply-adds the step rule chooses each step graph's threads by: an
// LSTM step, and a joint step counted with the projection of the predictor
// output (which the predictor's graph makes, once per predictor step).
int64_t predictor_macs(const HostPredictor & p) {
    const int64_t H = p.hidden;
    // Four gates of H rows each multiply an input and a hidden vector of H values, so a layer
    // costs 4H x 2H = 8H². With H = 640 that is 3,276,800 per layer, and 6,553,600 for two layers.
    return static_cast<int64_t>(p.layers.size()) * 8 * H * H;
}

int64_t joint_macs(const HostJoint & j) { return static_cast<int64_t>(j.hidden) * (j.hidden_pred + j.n_out); }

// Of the projection of `t_enc` encoder frames.
int64_t projection_macs(const HostJoint & j, int32_t t_enc) {
    // The cast comes first so that the whole product is computed in 64 bits: 10,000 frames with
    // d_enc 1024 and hidden 640 give 6,553,600,000, too large for an int32_t.
    return static_cast<int64_t>(t_enc) * j.d_enc * j.hidden;
}

// The back end the step graphs run on: the session's (its pool sleeps
// between graphs), or one of the decoder's own that runs them on the
// calling thread alone.
bool take_backend(PredGraph & g, const StepCompute & on) {
    if (on.backend) {
        g.backend = on.backend;
        return true;
    }
    ggml_backend_dev_t dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    g.own = dev ? ggml_backend_dev_init(dev, nullptr) : nullptr;
    g.backend = g.own;
    return g.backend != nullptr;
}

// The threads of a graph of `macs` multiply-adds: the step rule within the
// run's count; the calling thread alone on a back end of the decoder's own.
int32_t graph_threads(const StepCompute & on, int64_t macs) {
    // The own back end is also kept to one thread here, since compute_on sets the count explicitly
    // before each graph.
    if (!on.backend) return 1;
    return cpus::step_threads(macs, on.n_threads < 1 ? default_n_threads(8) : on.n_threads);
}

// Computes `graph` on `backend` with `threads` threads.
ggml_status compute_on(ggml_backend_t backend, ggml_cgraph * graph, int32_t threads) {
    // The thread count is a setting of the CPU back end, not of the graph. The predictor, joint
    // and projection graphs share one back end with different counts, so it has to be set again
    // before every compute.
    ggml_backend_cpu_set_n_threads(backend, threads);
    return ggml_backend_graph_compute(backend, graph);
}

// Builds the step graph once per decode. Any unmet precondition or failed allocation returns with
// ready still false and without a log line; the caller checks ready and reports it. The predictor
// and joint widths must agree because the joint's projection is appended to this graph.
void build_pred_graph(PredGraph & g, const HostPredictor & p, const HostJoint & j, const StepCompute & on) {
    if (!p.ready || p.hidden <= 0 || p.layers.empty() || !j.ready || j.hidden_pred != p.hidden || !j.t_pred_b) return;
    const int64_t H = p.hidden;
    g.hidden = p.hidden;
    g.n_layers = static_cast<int32_t>(p.layers.size());
    if (!take_backend(g, on)) return;
    g.threads = graph_threads(on, predictor_macs(p));

    // Each layer makes 15 tensors below (two inputs, four views, four activations, five for the
    // new cell and hidden vectors) besides what row_product adds. The context cannot grow, so a
    // new operation in the loop must still fit in 32 per layer.
    const size_t n_tensors = 32 * g.n_layers + 16;
    // The final true is no_alloc: the context holds tensor descriptions only, and their data gets
    // its memory from the back end once the graph is complete.
    ggml_init_params ip = {ggml_graph_overhead() + n_tensors * ggml_tensor_overhead(), nullptr, true};
    g.ctx = ggml_init(ip);
    if (!g.ctx) {
        g.release();
        return;
    }
    ggml_context * ctx = g.ctx;
    g.x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, H);
    ggml_set_input(g.x);
    ggml_tensor * input = g.x;
    for (int32_t l = 0; l < g.n_layers; ++l) {
        const HostLstmLayer & L = p.layers[static_cast<size_t>(l)];
        ggml_tensor * h_in = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, H);
        ggml_tensor * c_in = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, H);
        ggml_set_input(h_in);
        ggml_set_input(c_in);
        // One product yields all four gate vectors end to end, 4H values, which the views below
        // cut apart in the order input, forget, candidate, output. The weight rows and the bias
        // must be laid out in that same order.
        ggml_tensor * gates = products::row_product(ctx, L.gates, input, h_in, L.t_bias);
        // View offsets are in bytes. With H = 640 a row is 2560 bytes, so the four views start at
        // 0, 2560, 5120 and 7680.
        const size_t row = static_cast<size_t>(H) * sizeof(float);
        ggml_tensor * i = ggml_sigmoid(ctx, ggml_view_1d(ctx, gates, H, 0));
        ggml_tensor * f = ggml_sigmoid(ctx, ggml_view_1d(ctx, gates, H, row));
        ggml_tensor * gg = ggml_tanh(ctx, ggml_view_1d(ctx, gates, H, 2 * row));
        ggml_tensor * o = ggml_sigmoid(ctx, ggml_view_1d(ctx, gates, H, 3 * row));
        ggml_tensor * c_out = ggml_add(ctx, ggml_mul(ctx, f, c_in), ggml_mul(ctx, i, gg));
        ggml_tensor * h_out = ggml_mul(ctx, o, ggml_tanh(ctx, c_out));
        ggml_set_output(h_out);
        ggml_set_output(c_out);
        g.h_in.push_back(h_in);
        g.c_in.push_back(c_in);
        g.h_out.push_back(h_out);
        g.c_out.push_back(c_out);
        // The next layer reads this layer's new hidden vector. After the loop, input is the last
        // layer's output, which the joint's projection takes.
        input = h_out;
    }
    // The joint's projection of the predictor output changes only with it.
    g.proj_out = products::row_product(ctx, j.pred_rows, input, nullptr, j.t_pred_b);
    ggml_set_output(g.proj_out);
    g.graph = ggml_new_graph(ctx);
    for (int32_t l = 0; l < g.n_layers; ++l) {
        ggml_build_forward_expand(g.graph, g.h_out[static_cast<size_t>(l)]);
        ggml_build_forward_expand(g.graph, g.c_out[static_cast<size_t>(l)]);
    }
    ggml_build_forward_expand(g.graph, g.proj_out);
    // Gives every tensor of this context its own storage on the back end. Inputs and outputs
    // therefore stay in place, and the same graph can be computed for step after step without
    // allocating again.
    g.buffer = ggml_backend_alloc_ctx_tensors(ctx, g.backend);
    if (!g.buffer) {
        g.release();
        return;
    }
    g.ready = true;
}

// Any name other than relu or sigmoid gets tanh, an empty or unknown one included.
ggml_tensor * activation(ggml_context * ctx, ggml_tensor * z, const std::string & name) {
    if (name == "relu") return ggml_relu(ctx, z);
    if (name == "sigmoid") return ggml_sigmoid(ctx, z);
    return ggml_tanh(ctx, z);
}

// Leaves ready false on failure, as build_pred_graph does. Whatever was made by then stays in g
// and is released by its destructor.
void build_joint_graph(JointGraph & g, const HostJoint & j, ggml_backend_t backend, int32_t threads) {
    if (!backend || !j.ready || !j.t_out_b) return;
    g.backend = backend;
    g.threads = threads;
    ggml_init_params ip = {ggml_graph_overhead() + 16 * ggml_tensor_overhead(), nullptr, true};
    g.ctx = ggml_init(ip);
    if (!g.ctx) return;
    g.pred = ggml_new_tensor_1d(g.ctx, GGML_TYPE_F32, j.hidden);
    g.enc = ggml_new_tensor_1d(g.ctx, GGML_TYPE_F32, j.hidden);
    ggml_set_input(g.pred);
    ggml_set_input(g.enc);
    // Both sides were projected beforehand, the encoder's once for all frames and the predictor's
    // after each of its steps. What remains per joint step is this sum, the activation and one
    // matrix product.
    ggml_tensor * z = ggml_add(g.ctx, g.enc, g.pred);
    g.out = products::row_product(g.ctx, j.out_rows, activation(g.ctx, z, j.activation), nullptr, j.t_out_b);
    ggml_set_output(g.out);
    g.graph = ggml_new_graph(g.ctx);
    ggml_build_forward_expand(g.graph, g.out);
    g.buffer = ggml_backend_alloc_ctx_tensors(g.ctx, backend);
    g.ready = g.buffer != nullptr;
}

// Projection of every encoder frame: out (t_enc x Jh) = enc · Wencᵀ + benc.
bool precompute_enc_proj(const HostJoint & j, ggml_backend_t backend, int32_t threads, const float * enc,
                         int32_t t_enc, int32_t d_enc, std::vector<float> & out) {
    ggml_init_params ip = {ggml_graph_overhead() + 8 * ggml_tensor_overhead(), nullptr, true};
    ggml_context * ctx = ggml_init(ip);
    if (!ctx) return false;
    ggml_tensor * x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d_enc, t_enc);
    ggml_set_input(x);
    // ggml_mul_mat gives [hidden, t_enc] and the bias is broadcast over the frames. In memory the
    // result is one run of hidden floats per frame, the layout joint_at relies on to find frame t.
    ggml_tensor * y = ggml_add(ctx, ggml_mul_mat(ctx, j.t_enc_w, x), j.t_enc_b);
    ggml_set_output(y);
    ggml_cgraph * gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, y);
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, backend);
    bool ok = buf != nullptr;
    if (ok) {
        ggml_backend_tensor_set(x, enc, 0, ggml_nbytes(x));
        ok = compute_on(backend, gf, threads) == GGML_STATUS_SUCCESS;
    }
    if (ok) {
        // out is resized and filled only after a successful compute; on failure it keeps its
        // earlier contents.
        out.resize(static_cast<size_t>(t_enc) * static_cast<size_t>(j.hidden));
        ggml_backend_tensor_get(y, out.data(), 0, ggml_nbytes(y));
    }
    safe_buffer_free(buf);
    ggml_free(ctx);
    return ok;
}

// One LSTM step on `token` (negative: zero input) from `in` into `out`, the
// joint's projection of the last layer's new hidden vector into `proj`;
// false after a logged failure.
bool predictor_step(const HostPredictor & p, PredGraph & g, int32_t token, const LstmState & in, LstmState & out,
                    std::vector<float> & proj, std::vector<float> & scratch) {
    const size_t H = static_cast<size_t>(g.hidden);
    const size_t bytes = H * sizeof(float);
    // An id past the vocabulary is treated like a negative one, which also keeps the embedding
    // lookup in bounds. Decoding starts with -1, so the first step sees a zero vector.
    if (token < 0 || token >= p.vocab) {
        scratch.assign(H, 0.0f);
        ggml_backend_tensor_set(g.x, scratch.data(), 0, bytes);
    } else {
        ggml_backend_tensor_set(g.x, p.embedding.data() + static_cast<size_t>(token) * H, 0, bytes);
    }
    for (int32_t l = 0; l < g.n_layers; ++l) {
        const size_t li = static_cast<size_t>(l);
        ggml_backend_tensor_set(g.h_in[li], in.h[li].data(), 0, bytes);
        ggml_backend_tensor_set(g.c_in[li], in.c[li].data(), 0, bytes);
    }
    const ggml_status st = compute_on(g.backend, g.graph, g.threads);
    if (st != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder: predictor compute failed (%d)", static_cast<int>(st));
        return false;
    }
    // The state is read back only after a successful compute, so a failure leaves `out` untouched.
    // The vectors of `out` are written without being resized: they must already hold H floats per
    // layer.
    for (int32_t l = 0; l < g.n_layers; ++l) {
        const size_t li = static_cast<size_t>(l);
        ggml_backend_tensor_get(g.h_out[li], out.h[li].data(), 0, bytes);
        ggml_backend_tensor_get(g.c_out[li], out.c[li].data(), 0, bytes);
    }
    proj.resize(static_cast<size_t>(ggml_nelements(g.proj_out)));
    ggml_backend_tensor_get(g.proj_out, proj.data(), 0, ggml_nbytes(g.proj_out));
    return true;
}

// Subtracting the maximum first keeps every exponent at or below zero, so exp cannot overflow. For
// {1000, 1000}: m = 1000, s = 2, lse is about 1000.693, and both values become about -0.693. Needs
// n >= 1, since v[0] is read unconditionally.
void log_softmax_inplace(float * v, int64_t n) {
    float m = v[0];
    for (int64_t i = 1; i < n; ++i) m = std::max(m, v[i]);
    double s = 0.0;
    for (int64_t i = 0; i < n; ++i) s += std::exp(static_cast<double>(v[i] - m));
    const float lse = m + static_cast<float>(std::log(s));
    for (int64_t i = 0; i < n; ++i) v[i] -= lse;
}

bool joint_step(const HostJoint & j, JointGraph & g, const float * proj_row, const float * pred_proj,
                std::vector<float> & logits) {
    ggml_backend_tensor_set(g.pred, pred_proj, 0, ggml_nbytes(g.pred));
    ggml_backend_tensor_set(g.enc, proj_row, 0, ggml_nbytes(g.enc));
    const ggml_status st = compute_on(g.backend, g.graph, g.threads);
    if (st != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder: joint compute failed (%d)", static_cast<int>(st));
        return false;
    }
    logits.resize(static_cast<size_t>(j.n_out));
    ggml_backend_tensor_get(g.out, logits.data(), 0, ggml_nbytes(g.out));
    // In debug runs the row becomes log probabilities, over token and duration outputs together.
    // This subtracts one constant from all values, so apart from rounding argmax_first and
    // token_confidence give the same results either way.
    if (debug::enabled()) log_softmax_inplace(logits.data(), j.n_out);
    return true;
}

// Everything one transducer decode sets up before its loop.
struct TransducerRun {
    // Members are destroyed in reverse order, so joint goes before pred and its buffer is released
    // while the back end still exists. Keep pred declared first.
    PredGraph pred;
    JointGraph joint;
    // `cur` is the state after the last accepted token, `next` the state a predictor step has just
    // produced. A loop accepts a token by swapping the two; on a blank it leaves them alone.
    LstmState cur, next;
    std::vector<float> proj, pred_proj, logits, scratch;  // pred_proj: the joint's projection of `next`
    double proj_ms = 0, pred_ms = 0, joint_ms = 0, conf_ms = 0;

    transcribe_status setup(const HostDecoderWeights & w, const float * enc, int32_t t_enc, int32_t d_enc,
                            const StepCompute & on) {
        build_pred_graph(pred, w.predictor, w.joint, on);
        // The joint graph comes second because it needs the back end the predictor graph has
        // chosen.
        if (pred.ready) build_joint_graph(joint, w.joint, pred.backend, graph_threads(on, joint_macs(w.joint)));
        if (!pred.ready || !joint.ready) {
            log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder: ggml decode graph build failed");
            return TRANSCRIBE_STATUS_BACKEND_ERROR;
        }
        // Both states are given their full size here because predictor_step reads and writes them
        // through raw pointers.
        cur.reset(pred.n_layers, pred.hidden);
        next.reset(pred.n_layers, pred.hidden);
        const auto t0 = Clock::now();
        if (!precompute_enc_proj(w.joint, pred.backend, graph_threads(on, projection_macs(w.joint, t_enc)), enc, t_enc,
                                 d_enc, proj)) {
            log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder: enc_proj graph failed");
            return TRANSCRIBE_STATUS_BACKEND_ERROR;
        }
        proj_ms = ms_since(t0);
        return TRANSCRIBE_STATUS_OK;
    }

    // The joint's projection of the predictor output after a step from `cur`
    // (or of the last one when `run_pred` is off), or null.
    const float * step(const HostDecoderWeights & w, bool run_pred, int32_t last) {
        // After a blank neither `cur` nor the last token has changed, so the predictor would give
        // the same vector again. The first call of a decode must have run_pred on, as pred_proj is
        // empty before it.
        if (!run_pred) return pred_proj.data();
        const auto t0 = Clock::now();
        const bool ok = predictor_step(w.predictor, pred, last, cur, next, pred_proj, scratch);
        pred_ms += ms_since(t0);
        return ok ? pred_proj.data() : nullptr;
    }

    bool joint_at(const HostDecoderWeights & w, int64_t t, const float * g) {
        const auto t0 = Clock::now();
        // Frame t starts t * hidden floats into proj: with hidden 640, frame 3 starts at 1920. t
        // must be below t_enc; the loops test this before they come back here.
        const bool ok = joint_step(w.joint, joint, proj.data() + t * w.joint.hidden, g, logits);
        joint_ms += ms_since(t0);
        return ok;
    }

    float confidence(int32_t vocab) {
        const auto t0 = Clock::now();
        // Only the first vocab logits are used, so a TDT head's duration outputs do not affect the
        // score. It reads the latest joint output and has to run before the next joint_at
        // overwrites it.
        const float c = token_confidence(logits.data(), vocab);
        conf_ms += ms_since(t0);
        return c;
    }

    // Has to be called after the first joint step and before the swap: it reads the new state from
    // `next`, which the swap replaces with the old one.
    void dump_first(int32_t last, const HostDecoderWeights & w) {
        if (!debug::enabled()) return;
        const int64_t H = pred.hidden;
        std::vector<float> x(static_cast<size_t>(H), 0.0f);
        if (last >= 0 && last < w.predictor.vocab) {
            std::memcpy(x.data(), w.predictor.embedding.data() + last * H, static_cast<size_t>(H) * sizeof(float));
        }
        debug::dump_host_f32("dec.embed.0", x.data(), H, &H, 1, "decoder.embed");
        for (int32_t l = 0; l < pred.n_layers; ++l) {
            char name[64];
            std::snprintf(name, sizeof name, "dec.lstm.%d.h.0", l);
            debug::dump_host_f32(name, next.h[static_cast<size_t>(l)].data(), H, &H, 1, "decoder.lstm");
            std::snprintf(name, sizeof name, "dec.lstm.%d.c.0", l);
            debug::dump_host_f32(name, next.c[static_cast<size_t>(l)].data(), H, &H, 1, "decoder.lstm");
        }
        const int64_t n = static_cast<int64_t>(logits.size());
        debug::dump_host_f32("dec.joint.0", logits.data(), n, &n, 1, "decoder.joint");
    }
};

bool bad_input(const float * enc, int32_t t_enc, int32_t d_enc) { return !enc || t_enc < 1 || d_enc < 1; }

// 1 for a missing or empty input, or (logged under `who`) rows that are not
// `want` values wide.
transcribe_status check_enc(const float * enc, int32_t t_enc, int32_t d_enc, int32_t want, const char * who) {
    if (bad_input(enc, t_enc, d_enc)) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    if (d_enc != want) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: enc d_model mismatch (got %d, expected %d)", who, d_enc, want);
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace

// Ties go to the lowest index because the comparison is strict: {2, 5, 5} gives 1. With n below 2
// it returns 0 without reading v.
int32_t argmax_first(const float * v, int32_t n) {
    if (n < 2) return 0;
    int32_t best = 0;
    for (int32_t i = 1; i < n; ++i) {
        if (v[i] > v[best]) best = i;
    }
    return best;
}

// One minus the entropy of the softmax, divided by its maximum ln(n). A single certain token
// scores about 1 and an even spread about 0; with n = 4 and two equal peaks far above the rest, ln
// 2 / ln 4 gives 0.5. Adding a constant to all logits does not change the result.
float token_confidence(const float * logits, int32_t n) {
    if (n < 1) return 1.0f;
    const double ln_v = std::log(static_cast<double>(n));
    if (!(ln_v > 0.0)) return 1.0f;
    float m = logits[0];
    for (int32_t i = 1; i < n; ++i) m = std::max(m, logits[i]);
    std::vector<float> e(static_cast<size_t>(n));
    double s = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        e[static_cast<size_t>(i)] = std::exp(logits[i] - m);
        s += e[static_cast<size_t>(i)];
    }
    const float inv = static_cast<float>(1.0 / s);
    double entropy = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        const float p = e[static_cast<size_t>(i)] * inv;
        // A very unlikely token can underflow to p = 0. The small term keeps the logarithm finite,
        // so that token adds 0 instead of turning the sum into NaN.
        entropy += -static_cast<double>(p) * std::log(static_cast<double>(p) + 1e-10);
    }
    return static_cast<float>(1.0 - entropy / ln_v);
}

// Each iteration takes the best token and the best duration from one joint output, then moves t by
// that duration. Tokens are appended to `tokens` with their confidence, start frame and duration;
// existing entries are kept.
transcribe_status decode_tdt_greedy(const HostDecoderWeights & w, const float * enc, int32_t t_enc, int32_t d_enc,
                                    const StepCompute & on, std::vector<TdtToken> & tokens) {
    const transcribe_status in_st = check_enc(enc, t_enc, d_enc, w.joint.d_enc, "parakeet decoder");
    if (in_st != TRANSCRIBE_STATUS_OK) return in_st;
    TransducerRun r;
    transcribe_status st = r.setup(w, enc, t_enc, d_enc, on);
    if (st != TRANSCRIBE_STATUS_OK) return st;

    const int32_t V = w.predictor.vocab, blank = w.blank_id;
    const int32_t n_dur = static_cast<int32_t>(w.durations.size());
    // Upper bound on iterations whatever the logits do: 100 frames allow 2624. It is what ends a
    // loop that stays on one frame when max_symbols sets no limit.
    const int64_t cap = 16 * static_cast<int64_t>(t_enc) + 1024;
    const int64_t P = w.max_symbols;
    // With global_budget the symbol limit is pooled over the whole input: P = 10 and 100 frames
    // allow 1000 iterations in total, however they fall on the frames.
    int64_t budget = P * t_enc;
    int64_t t = 0, n = 0, s = 0;
    int32_t last = -1;
    bool run_pred = true;
    size_t emitted = 0;
    // The body may run before the test because check_enc guarantees at least one frame. A duration
    // can carry t past the end, and the test stops the loop before such a frame is read.
    do {
        // With global_budget, running out of either limit ends decoding normally, with the tokens
        // found so far.
        if (n >= cap || (w.global_budget && budget < 1)) break;
        const float * g = r.step(w, run_pred, last);
        if (!g || !r.joint_at(w, t, g)) return TRANSCRIBE_STATUS_BACKEND_ERROR;
        const int32_t k = argmax_first(r.logits.data(), V);
        // Duration logits follow the V token logits, and the chosen index is looked up in
        // w.durations. With a single duration there is nothing to choose, and with none each step
        // moves one frame.
        const int64_t d = n_dur < 2 ? (n_dur == 1 ? w.durations[0] : 1)
                                    : w.durations[static_cast<size_t>(argmax_first(r.logits.data() + V, n_dur))];
        if (n == 0) r.dump_first(last, w);
        if (k != blank) {
            tokens.push_back({k, r.confidence(V), static_cast<int32_t>(t), static_cast<int32_t>(d)});
            ++emitted;
            // Accepts the predictor step: `cur` becomes the state that includes the tokens before
            // k, and k itself is fed in by the next step through `last`.
            std::swap(r.cur, r.next);
            last = k;
        }
        ++n;
        run_pred = k != blank;
        if (w.global_budget) {
            // A blank with duration 0 would leave the frame, the state and the token as they are
            // and repeat itself, so it is made to advance one frame. A token with duration 0 stays
            // on the frame.
            t += (d == 0 && k == blank) ? 1 : d;
            budget -= 1;
        } else {
            t += d;
            if (d > 0) {
                s = 0;
            } else if (P >= 1 && s + 1 >= P) {
                t += 1;
                s = 0;
            } else if (k == blank && P >= 1 && n + (P - s - 1) < cap) {
                // The same blank would repeat with identical inputs up to the cap.
                n += P - s - 1;
                t += 1;
                s = 0;
            } else {
                s += 1;
            }
        }
    } while (t < t_enc);

    const double total = r.proj_ms + r.pred_ms + r.joint_ms + r.conf_ms;
    log_msg(TRANSCRIBE_LOG_DEBUG,
            "decoder: %d iters, %d tokens, T_enc=%d  enc_proj=%.1f ms  pred=%.1f ms  joint=%.1f ms  conf=%.1f ms  "
            "total=%.1f ms  per_iter=%.0f us",
            static_cast<int>(n), static_cast<int>(emitted), t_enc, r.proj_ms, r.pred_ms, r.joint_ms, r.conf_ms, total,
            (r.pred_ms + r.joint_ms) * 1000.0 / static_cast<double>(std::max<int64_t>(n, 1)));
    if (!w.global_budget && n >= cap) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder: hit iteration cap (%d) — pathological logits or loop bug",
                static_cast<int>(cap));
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    return TRANSCRIBE_STATUS_OK;
}

// Same set-up and state handling as the TDT loop, but the frame advances only on a blank or at the
// symbol limit, and every token is given duration 1.
transcribe_status decode_rnnt_greedy(const HostDecoderWeights & w, const float * enc, int32_t t_enc, int32_t d_enc,
                                     const StepCompute & on, std::vector<TdtToken> & tokens) {
    const transcribe_status in_st = check_enc(enc, t_enc, d_enc, w.joint.d_enc, "parakeet decoder (rnnt)");
    if (in_st != TRANSCRIBE_STATUS_OK) return in_st;
    TransducerRun r;
    transcribe_status st = r.setup(w, enc, t_enc, d_enc, on);
    if (st != TRANSCRIBE_STATUS_OK) return st;

    const int32_t V = w.predictor.vocab, blank = w.blank_id;
    const int64_t cap = 16 * static_cast<int64_t>(t_enc) + 1024;
    const int64_t P = w.max_symbols;
    int64_t t = 0, n = 0, s = 0;
    int32_t last = -1;
    bool run_pred = true;
    size_t emitted = 0;
    do {
        const float * g = r.step(w, run_pred, last);
        if (!g || !r.joint_at(w, t, g)) return TRANSCRIBE_STATUS_BACKEND_ERROR;
        const int32_t k = argmax_first(r.logits.data(), V);
        if (n == 0) r.dump_first(last, w);
        if (k == blank) {
            t += 1;
            s = 0;
            // The next frame is scored against the predictor output already at hand, so a run of
            // blanks costs joint steps only.
            run_pred = false;
        } else {
            tokens.push_back({k, r.confidence(V), static_cast<int32_t>(t), 1});
            ++emitted;
            std::swap(r.cur, r.next);
            last = k;
            // Leaves the frame after P tokens even though no blank came. With P below 1 there is
            // no such limit, and only the iteration cap bounds the tokens on one frame.
            if (P >= 1 && s + 1 >= P) {
                t += 1;
                s = 0;
            } else {
                s += 1;
            }
            run_pred = true;
        }
        ++n;
    } while (t < t_enc && n < cap);

    log_msg(TRANSCRIBE_LOG_DEBUG,
            "decoder (rnnt): %d iters, %d tokens, T_enc=%d  enc_proj=%.1f ms  pred=%.1f ms  joint=%.1f ms  conf=%.1f "
            "ms  total=%.1f ms",
            static_cast<int>(n), static_cast<int>(emitted), t_enc, r.proj_ms, r.pred_ms, r.joint_ms, r.conf_ms,
            r.proj_ms + r.pred_ms + r.joint_ms + r.conf_ms);
    if (n >= cap) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "parakeet decoder (rnnt): hit iteration cap (%d) — pathological logits or loop bug",
                static_cast<int>(cap));
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    return TRANSCRIBE_STATUS_OK;
}

// Scores all frames first, then collapses the best classes into tokens. There is no recurrent
// state, and the products run directly on the calling thread without a ggml graph.
transcribe_status decode_ctc_greedy(const HostDecoderWeights & w, const float * enc, int32_t t_enc, int32_t d_enc,
                                    const StepCompute & on, std::vector<TdtToken> & tokens) {
    (void) on;
    const transcribe_status in_st = check_enc(enc, t_enc, d_enc, w.ctc_d_enc, "parakeet decoder (ctc)");
    if (in_st != TRANSCRIBE_STATUS_OK) return in_st;
    const auto t0 = Clock::now();
    const int64_t C = w.ctc_classes, D = d_enc;
    std::vector<float> lp(static_cast<size_t>(t_enc) * static_cast<size_t>(C));
    for (int64_t j = 0; j < t_enc; ++j) {
        const float * x = enc + j * D;
        float * row = lp.data() + j * C;
        for (int64_t c = 0; c < C; ++c) {
            const float * wr = w.ctc_w.data() + c * D;
            // Four partial sums run side by side and the leftover values join the first. With D =
            // 10, two rounds cover 0 to 7, and 8 and 9 go to acc[0]. Changing this order can
            // change the last bits of the result.
            float acc[4] = {0, 0, 0, 0};
            int64_t i = 0;
            for (; i + 4 <= D; i += 4) {
                acc[0] += x[i] * wr[i];
                acc[1] += x[i + 1] * wr[i + 1];
                acc[2] += x[i + 2] * wr[i + 2];
                acc[3] += x[i + 3] * wr[i + 3];
            }
            for (; i < D; ++i) acc[0] += x[i] * wr[i];
            row[c] = (acc[0] + acc[1]) + (acc[2] + acc[3]) + w.ctc_b[static_cast<size_t>(c)];
        }
        log_softmax_inplace(row, C);
    }
    if (debug::enabled()) {
        debug::dump_host_f32("dec.ctc.logprobs.0", lp.data(), C, &C, 1, "decoder.ctc.logprobs.0");
        const int64_t shape[2] = {t_enc, C};
        debug::dump_host_f32("dec.ctc.logprobs", lp.data(), static_cast<int64_t>(lp.size()), shape, 2,
                             "decoder.ctc.logprobs");
    }
    // -1 equals no class, so the first frame is never taken for a repeat.
    int32_t prev = -1, emitted = 0;
    for (int32_t j = 0; j < t_enc; ++j) {
        const float * row = lp.data() + static_cast<int64_t>(j) * C;
        const int32_t o = argmax_first(row, static_cast<int32_t>(C));
        // A class counts once per unbroken run. Best classes 7, 7, blank, 7 give two tokens, at
        // frames 0 and 3, because prev is updated on blanks too and so separates the runs.
        if (o != prev && o != w.ctc_blank) {
            // The row holds log probabilities, so exp gives the probability of the class itself.
            // This is a different measure from the entropy-based confidence of the transducer
            // loops.
            tokens.push_back({o, std::exp(row[o]), j, 1});
            ++emitted;
        }
        prev = o;
    }
    log_msg(TRANSCRIBE_LOG_DEBUG, "decoder (ctc): T_enc=%d  proj=%.1f ms  emitted=%d", t_enc, ms_since(t0), emitted);
    return TRANSCRIBE_STATUS_OK;
}

// Decodes one chunk of a stream. The LSTM state and last token come from the caller and are handed
// back, so the next chunk continues where this one ended; the graphs are built anew on each call.
transcribe_status decode_rnnt_greedy_streaming(const HostDecoderWeights & w, const float * enc, int32_t t_enc,
                                               int32_t d_enc, LstmState & lstm, int32_t & last_token,
                                               int64_t frame_offset, const StepCompute & on,
                                               std::vector<TdtToken> & tokens) {
    if (bad_input(enc, t_enc, d_enc)) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    if (w.head_kind != HEAD_RNNT) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "parakeet decoder (rnnt-stream): streaming decode requires an RNN-T head; this model's head is not "
                "RNN-T");
        return TRANSCRIBE_STATUS_NOT_IMPLEMENTED;
    }
    const transcribe_status in_st = check_enc(enc, t_enc, d_enc, w.joint.d_enc, "parakeet decoder (rnnt-stream)");
    if (in_st != TRANSCRIBE_STATUS_OK) return in_st;
    TransducerRun r;
    const int64_t H = w.predictor.hidden;
    build_pred_graph(r.pred, w.predictor, w.joint, on);
    if (r.pred.ready) build_joint_graph(r.joint, w.joint, r.pred.backend, graph_threads(on, joint_macs(w.joint)));
    if (!r.pred.ready || !r.joint.ready) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder: ggml decode graph build failed");
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    const size_t n_layers = static_cast<size_t>(r.pred.n_layers);
    // A state whose layer count or vector sizes do not fit this model, such as an empty one at the
    // start of a stream, is replaced by a fresh one. last_token is reset with it, since a token
    // without its history would start from a mismatched state.
    bool shaped = lstm.h.size() == n_layers && lstm.c.size() == n_layers;
    for (size_t l = 0; shaped && l < n_layers; ++l) {
        shaped = lstm.h[l].size() == static_cast<size_t>(H) && lstm.c[l].size() == static_cast<size_t>(H);
    }
    if (!shaped) {
        lstm.reset(r.pred.n_layers, r.pred.hidden);
        last_token = -1;
    }
    if (!precompute_enc_proj(w.joint, r.pred.backend, graph_threads(on, projection_macs(w.joint, t_enc)), enc, t_enc,
                             d_enc, r.proj)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder (rnnt-stream): enc_proj graph failed");
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }

    // Work on a copy: a failed chunk leaves the caller's state as it was.
    r.cur = lstm;
    // Only the sizes matter here: predictor_step overwrites the values but does not resize the
    // vectors.
    r.next = lstm;
    int32_t last = last_token;
    const int32_t V = w.predictor.vocab, blank = V - 1;
    const int64_t cap = 16 * static_cast<int64_t>(t_enc) + 1024;
    const int64_t P = w.max_symbols;
    int64_t t = 0, n = 0, s = 0;
    // The projected predictor output is not carried between chunks. It is computed again from the
    // saved state and token, even when the previous chunk ended on a blank.
    bool run_pred = true;
    while (t < t_enc && n < cap) {
        const float * g = r.step(w, run_pred, last);
        if (!g || !r.joint_at(w, t, g)) return TRANSCRIBE_STATUS_BACKEND_ERROR;
        const int32_t k = argmax_first(r.logits.data(), V);
        if (k == blank) {
            t += 1;
            s = 0;
            run_pred = false;
        } else {
            // t counts within the chunk, and the offset turns it into a stream position: frame 3
            // of a chunk that starts at 40 is stored as 43.
            tokens.push_back({k, r.confidence(V), static_cast<int32_t>(t + frame_offset), 1});
            std::swap(r.cur, r.next);
            last = k;
            s += 1;
            if (P >= 1 && s >= P) {
                t += 1;
                s = 0;
            }
            run_pred = true;
        }
        ++n;
    }
    // Tests the frames, not the iterations, so a chunk whose last frame is finished exactly at the
    // cap still succeeds.
    if (t < t_enc) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder (rnnt-stream): hit iteration cap (%d)", static_cast<int>(cap));
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    // `cur` rather than `next` is saved: after a final blank, `next` already includes the last
    // token, which the next chunk will feed in again.
    lstm = r.cur;
    last_token = last;
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::parakeet
