// Loading the host decoder: the CTC head as host arrays, or the prediction
// and joint networks: their step matrices as row weights in the file's
// precision, the rest widened to F32 and uploaded into CPU back-end buffers.
#include <cmath>
#include <cstring>
#include <string>

#include "arch/parakeet/host_decoder.h"
#include "arch/kit/model_release.h"
#include "backend/transcribe_backend.h"
#include "core/log.h"

namespace transcribe::parakeet {

namespace {

// Checks the decoder tensors of a loaded model against the hyperparameters and copies them into
// HostDecoderWeights. build_host_decoder_weights is the entry point: a CTC head ends early with
// two plain float arrays, while other heads fill the predictor first and then the joint. For
// those, float data is read into host vectors, size-checked, uploaded into ggml tensors, and the
// vectors are then emptied. Step matrices take a separate path through read_rows into row weights.
// The ready flags are set only after a whole upload, and release() undoes it.
constexpr transcribe_status kBad = TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
constexpr transcribe_status kBackend = TRANSCRIBE_STATUS_BACKEND_ERROR;

// Returns null when no CPU device is registered or its init fails, so callers test one result for
// both cases.
ggml_backend_t new_cpu_backend() {
    ggml_backend_dev_t dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    return dev ? ggml_backend_dev_init(dev, nullptr) : nullptr;
}

// Uploads the LSTM layers; false leaves nothing behind.
bool upload_predictor(HostPredictor & p) {
    const int64_t H = p.hidden;
    const size_t n_layers = p.layers.size();
    // With no layers or a zero width there would be no bias tensor to allocate, so this counts as
    // a failed build.
    if (n_layers == 0 || H == 0) return false;
    p.backend = new_cpu_backend();
    if (!p.backend) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder: ggml CPU backend init failed (pred)");
        return false;
    }
    // The context holds only tensor headers: the final true is no_alloc, so the data gets its
    // memory from the backend buffer allocated below. There is room for one header per layer plus
    // one spare.
    ggml_init_params ip = {(n_layers + 1) * ggml_tensor_overhead(), nullptr, true};
    p.ctx = ggml_init(ip);
    if (!p.ctx) return false;
    for (auto & l : p.layers) l.t_bias = ggml_new_tensor_1d(p.ctx, GGML_TYPE_F32, 4 * H);
    p.buffer = ggml_backend_alloc_ctx_tensors(p.ctx, p.backend);
    if (!p.buffer) return false;
    for (auto & l : p.layers) {
        // The byte count comes from the tensor, not the vector, so l.bias must already hold
        // exactly 4 * H floats; read_sized ensures that before this runs. With H = 640 that is
        // 2560 floats, or 10240 bytes.
        ggml_backend_tensor_set(l.t_bias, l.bias.data(), 0, ggml_nbytes(l.t_bias));
        // Swapping with an empty vector gives the memory back, which clear() would not do. After
        // this the bias exists only in t_bias.
        std::vector<float>().swap(l.bias);
    }
    p.ready = true;
    return true;
}

bool build_joint_weight(HostJoint & j) {
    j.backend = new_cpu_backend();
    if (!j.backend) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder: ggml CPU backend init failed");
        return false;
    }
    // Four tensors are created here, so eight headers leave slack; a fifth or sixth tensor would
    // still fit.
    ggml_init_params ip = {8 * ggml_tensor_overhead(), nullptr, true};
    j.ctx = ggml_init(ip);
    if (!j.ctx) return false;
    j.t_enc_w = ggml_new_tensor_2d(j.ctx, GGML_TYPE_F32, j.d_enc, j.hidden);
    j.t_enc_b = ggml_new_tensor_1d(j.ctx, GGML_TYPE_F32, j.hidden);
    j.t_pred_b = ggml_new_tensor_1d(j.ctx, GGML_TYPE_F32, j.hidden);
    j.t_out_b = ggml_new_tensor_1d(j.ctx, GGML_TYPE_F32, j.n_out);
    j.buffer = ggml_backend_alloc_ctx_tensors(j.ctx, j.backend);
    if (!j.buffer) return false;
    // As with the LSTM biases, each copy trusts the tensor's size, so the vectors must have passed
    // the read_sized checks on the same d_enc, hidden and n_out.
    ggml_backend_tensor_set(j.t_enc_w, j.enc_w.data(), 0, ggml_nbytes(j.t_enc_w));
    ggml_backend_tensor_set(j.t_enc_b, j.enc_b.data(), 0, ggml_nbytes(j.t_enc_b));
    ggml_backend_tensor_set(j.t_pred_b, j.pred_b.data(), 0, ggml_nbytes(j.t_pred_b));
    ggml_backend_tensor_set(j.t_out_b, j.out_b.data(), 0, ggml_nbytes(j.t_out_b));
    for (auto * v : {&j.enc_w, &j.enc_b, &j.pred_b, &j.out_b}) std::vector<float>().swap(*v);
    j.ready = true;
    return true;
}

// Compares the element count only, not the shape. A null tensor also gives false, after
// read_tensor_to_f32 has logged it.
bool read_sized(const ggml_tensor * t, std::vector<float> & out, size_t want) {
    return read_tensor_to_f32(t, out) && out.size() == want;
}

// A step matrix of n rows of k values as a row weight; false (logged) for a
// missing or mis-sized tensor.
bool read_rows(const ggml_tensor * t, int64_t k, int64_t n, products::RowWeight & out, const char * what) {
    std::string error;
    // ne[0] is the row length in ggml, so a transposed matrix is refused even though its element
    // count matches. For k = 640 and n = 2560, a tensor with ne[0] = 2560 fails here.
    if (!t || t->ne[0] != k || ggml_nelements(t) != k * n) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder: %s missing or wrong size", what);
        return false;
    }
    if (!products::make_row_weight(t, out, error)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder: %s: %s", what, error.c_str());
        return false;
    }
    return true;
}

}  // namespace

void free_host_graph(ggml_context *& ctx, ggml_backend_t & backend, ggml_backend_buffer_t & buffer) {
    // The buffer has to go before the backend it was allocated from.
    kit::free_tensors(ctx, buffer);
    safe_backend_free(backend);
    backend = nullptr;
}

void HostPredictor::release() {
    free_host_graph(ctx, backend, buffer);
    // The layers' t_bias pointers belong to the freed context, so they must not be used once ready
    // is false.
    ready = false;
}

void HostJoint::release() {
    free_host_graph(ctx, backend, buffer);
    ready = false;
}

void LstmState::reset(int32_t n_layers, int32_t hidden) {
    // Builds one zeroed vector per layer, replacing whatever an earlier utterance or a different
    // layer count left.
    h.assign(static_cast<size_t>(n_layers), std::vector<float>(static_cast<size_t>(hidden), 0.0f));
    c.assign(static_cast<size_t>(n_layers), std::vector<float>(static_cast<size_t>(hidden), 0.0f));
}

// Widens a tensor of any type that ggml can convert to float, replacing the contents of out. On
// failure out may already have been resized, so its contents count only when this returns true.
bool read_tensor_to_f32(const ggml_tensor * t, std::vector<float> & out) {
    if (!t) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder: read_tensor_to_f32: null tensor");
        return false;
    }
    const size_t nbytes = ggml_nbytes(t);
    const int64_t n = ggml_nelements(t);
    if (nbytes == 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder: tensor \"%s\" has 0 bytes", t->name);
        return false;
    }
    if (n < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder: tensor \"%s\" has nelem=%lld", t->name, (long long) n);
        return false;
    }
    if (!t->data || !t->buffer) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder: tensor \"%s\" has no data", t->name);
        return false;
    }
    out.resize(static_cast<size_t>(n));
    if (t->type == GGML_TYPE_F32) {
        // ggml_nbytes follows the strides, so a view with gaps between rows gives a larger count
        // than its elements need. Refusing it keeps the copy below within out: 10 elements must be
        // exactly 40 bytes.
        if (nbytes != static_cast<size_t>(n) * sizeof(float)) {
            log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder: tensor \"%s\" f32 nbytes %zu != nelem*sizeof(float) %zu",
                    t->name, nbytes, static_cast<size_t>(n) * sizeof(float));
            return false;
        }
        ggml_backend_tensor_get(t, out.data(), 0, nbytes);
        return true;
    }
    const auto * traits = ggml_get_type_traits(t->type);
    if (!traits || !traits->to_float) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder: tensor \"%s\" type %s has no to_float", t->name,
                ggml_type_name(t->type));
        return false;
    }
    // The raw bytes are fetched through the backend first, since to_float needs host memory and
    // the tensor may live on another device.
    std::vector<uint8_t> raw(nbytes);
    ggml_backend_tensor_get(t, raw.data(), 0, nbytes);
    traits->to_float(raw.data(), out.data(), n);
    return true;
}

transcribe_status build_host_decoder_weights(const ParakeetHParams & hp, const ParakeetWeights & w,
                                             HostDecoderWeights & out) {
    out.head_kind = hp.head_kind;
    if (hp.head_kind == HEAD_CTC) {
        out.ctc_classes = hp.ctc_vocab;
        // The blank is the last class: with 1025 classes it is id 1024.
        out.ctc_blank = hp.ctc_vocab - 1;
        out.ctc_d_enc = hp.d_model;
        const size_t classes = static_cast<size_t>(out.ctc_classes);
        if (!read_tensor_to_f32(w.ctc_w, out.ctc_w)) return kBad;
        if (out.ctc_w.size() != classes * static_cast<size_t>(out.ctc_d_enc)) {
            log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder: head.ctc.weight size %zu != n_classes*d_enc %zu",
                    out.ctc_w.size(), classes * static_cast<size_t>(out.ctc_d_enc));
            return kBad;
        }
        if (!read_tensor_to_f32(w.ctc_b, out.ctc_b)) return kBad;
        if (out.ctc_b.size() != classes) {
            log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder: head.ctc.bias size %zu != n_classes %d", out.ctc_b.size(),
                    out.ctc_classes);
            return kBad;
        }
        // A CTC head has no durations or symbol limit, so values from an earlier use of out are
        // cleared.
        out.durations.clear();
        out.max_symbols = 0;
        out.blank_id = out.ctc_classes - 1;
        return TRANSCRIBE_STATUS_OK;
    }

    HostPredictor & p = out.predictor;
    p.hidden = hp.predictor_hidden;
    p.vocab = hp.predictor_vocab;
    const size_t H = static_cast<size_t>(p.hidden), V = static_cast<size_t>(p.vocab);
    if (!read_tensor_to_f32(w.predictor.embed, p.embedding)) return kBad;
    if (p.embedding.size() != V * H) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder: pred.embed.weight size %zu != pred_vocab*pred_hidden %zu",
                p.embedding.size(), V * H);
        return kBad;
    }
    // Assigning a fresh vector, rather than resizing, drops any layer contents from an earlier
    // build.
    p.layers = std::vector<HostLstmLayer>(w.predictor.layers.size());
    for (size_t i = 0; i < p.layers.size(); ++i) {
        const auto & src = w.predictor.layers[i];
        HostLstmLayer & l = p.layers[i];
        const std::string name = "pred.lstm." + std::to_string(i);
        const int64_t h = p.hidden;
        // Each matrix stacks four blocks of h rows, one block for each of the LSTM's three gates
        // and its candidate cell value. Wx also has rows of h values because the embedding is as
        // wide as the hidden state.
        if (!read_rows(src.wx, h, 4 * h, l.wx, (name + ".Wx").c_str()) ||
            !read_rows(src.wh, h, 4 * h, l.wh, (name + ".Wh").c_str())) {
            return kBad;
        }
        if (!read_sized(src.bias, l.bias, 4 * H)) {
            log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder: pred.lstm.%d bias wrong size", static_cast<int>(i));
            return kBad;
        }
    }
    if (!upload_predictor(p)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder: predictor ggml weight build failed");
        // A failed upload may have stopped after creating the backend, the context or both, and
        // release() frees what exists.
        p.release();
        return kBackend;
    }

    HostJoint & j = out.joint;
    j.d_enc = hp.d_model;
    j.hidden_pred = hp.predictor_hidden;
    j.hidden = hp.joint_hidden;
    // The joint scores the whole predictor vocabulary plus the extra outputs: a vocabulary of 1025
    // with 5 extras gives 1030.
    j.n_out = hp.predictor_vocab + hp.joint_num_extra_outputs;
    j.activation = hp.joint_activation;
    const size_t Jh = static_cast<size_t>(j.hidden), Jn = static_cast<size_t>(j.n_out);
    if (!read_sized(w.joint.enc_w, j.enc_w, Jh * static_cast<size_t>(j.d_enc)) ||
        !read_sized(w.joint.enc_b, j.enc_b, Jh) || !read_sized(w.joint.pred_b, j.pred_b, Jh) || !read_sized(w.joint.out_b, j.out_b, Jn)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder: joint weights missing or wrong size");
        return kBad;
    }
    // The null test must come before the shape test below, which reads ne directly.
    if (!w.joint.out_w) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder: joint out_w missing");
        return kBad;
    }
    if (w.joint.out_w->ne[0] != j.hidden || w.joint.out_w->ne[1] != j.n_out) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder: out_w ne [%d,%d] != [joint_h=%d, joint_n=%d]",
                static_cast<int>(w.joint.out_w->ne[0]), static_cast<int>(w.joint.out_w->ne[1]), j.hidden, j.n_out);
        return kBad;
    }
    if (!read_rows(w.joint.pred_w, j.hidden_pred, j.hidden, j.pred_w, "joint.pred.weight") ||
        !read_rows(w.joint.out_w, j.hidden, j.n_out, j.out_w, "joint.out.weight")) {
        return kBad;
    }
    if (!build_joint_weight(j)) {
        j.release();
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder: joint ggml weight build failed");
        return kBackend;
    }

    out.durations = hp.tdt_durations;
    out.max_symbols = hp.max_symbols;
    out.global_budget = hp.symbol_budget_global;
    // Counted from the vocabulary, not from n_out, so extra outputs do not shift it: 1025 entries
    // plus 5 extras still give blank 1024.
    out.blank_id = p.vocab - 1;
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::parakeet
