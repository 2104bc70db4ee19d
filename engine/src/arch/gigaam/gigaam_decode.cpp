// The gigaam heads on the host: their weights copied to floats at load, the
// LSTM cell of the predictor, and greedy RNN-T and CTC decoding of one
// utterance's encoder output into token ids and their encoder frames.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "arch/gigaam/gigaam.h"
#include "core/log.h"
#include "debug/transcribe_debug.h"
#include "runtime/ctc_greedy.h"

namespace transcribe::gigaam {

namespace {

// a . b over n values in 16 independent partial sums, so that the compiler
// vectorises the loop without reordering one long chain of additions.
float dot(const float * a, const float * b, int32_t n) {
    constexpr int32_t L = 16;
    float acc[L] = {};
    int32_t i = 0;
    // Whole blocks of 16 go to the partial sums and the remainder to `s`. For n = 35, two blocks
    // cover 32 values and the next loop takes the last 3.
    for (; i + L <= n; i += L) {
        for (int32_t j = 0; j < L; ++j) acc[j] += a[i + j] * b[i + j];
    }
    float s = 0.0f;
    for (; i < n; ++i) s += a[i] * b[i];
    for (int32_t j = 0; j < L; ++j) s += acc[j];
    return s;
}

// y[r] = (b ? b[r] : 0) + W[r] . x for `rows` rows of `cols`.
void mat_vec(const float * W, const float * x, const float * b, int32_t rows, int32_t cols, float * y) {
    // W is stored row after row, `cols` floats each. y must not overlap x, since x is read again
    // for every row.
    for (int32_t r = 0; r < rows; ++r) {
        y[r] = (b ? b[r] : 0.0f) + dot(W + static_cast<size_t>(r) * static_cast<size_t>(cols), x, cols);
    }
}

// First index of the largest value; 0 for n < 2.
int32_t argmax_first(const float * v, int32_t n) {
    int32_t best = 0;
    for (int32_t i = 1; i < n; ++i) {
        // The strict comparison keeps the earlier index on a tie.
        if (v[i] > v[best]) best = i;
    }
    return best;
}

float sigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }

// Turns a bias that was not loaded into the null that `mat_vec` treats as zero.
const float * or_null(const std::vector<float> & v) { return v.empty() ? nullptr : v.data(); }

}  // namespace

// Leaves `out` empty for a null tensor, which is how an absent bias reaches the decoders.
void readback_f32(const ggml_tensor * t, std::vector<float> & out) {
    out.clear();
    if (!t) return;
    const int64_t n = ggml_nelements(t);
    out.assign(static_cast<size_t>(n), 0.0f);
    if (n == 0) return;
    if (t->type == GGML_TYPE_F32) {
        ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
        return;
    }
    const auto * traits = ggml_get_type_traits(t->type);
    if (!traits || !traits->to_float) {
        log_msg(TRANSCRIBE_LOG_ERROR, "gigaam decoder: tensor \"%s\" type %s has no to_float", t->name,
                ggml_type_name(t->type));
        out.clear();
        return;
    }
    // Sized in bytes as stored, since a half-precision or block-quantised tensor takes less room
    // than n floats.
    std::vector<char> raw(ggml_nbytes(t));
    ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
    traits->to_float(raw.data(), out.data(), n);
}

transcribe_status build_host_decoder_weights(const GigaamWeights & w, const GigaamHParams & hp,
                                             HostDecoderWeights & out) {
    // A CTC model has no predictor or joint, so only the two head tensors are copied. Absent
    // tensors do not fail here; they show up as empty vectors, which `decode_ctc_greedy` catches
    // by size.
    if (hp.head_kind == HEAD_CTC) {
        readback_f32(w.ctc_w, out.ctc_w);
        readback_f32(w.ctc_b, out.ctc_b);
        return TRANSCRIBE_STATUS_OK;
    }
    readback_f32(w.predictor.embed, out.embed);
    const size_t L = static_cast<size_t>(std::max(hp.pred_n_layers, 0));
    // Assigning empty vectors drops whatever an earlier load left in `out`.
    out.lstm_wx.assign(L, {});
    out.lstm_wh.assign(L, {});
    out.lstm_bias.assign(L, {});
    for (size_t l = 0; l < L && l < w.predictor.lstm.size(); ++l) {
        readback_f32(w.predictor.lstm[l].wx, out.lstm_wx[l]);
        readback_f32(w.predictor.lstm[l].wh, out.lstm_wh[l]);
        readback_f32(w.predictor.lstm[l].bias, out.lstm_bias[l]);
    }
    readback_f32(w.joint_enc_w, out.joint_enc_w);
    readback_f32(w.joint_enc_b, out.joint_enc_b);
    readback_f32(w.joint_pred_w, out.joint_pred_w);
    readback_f32(w.joint_pred_b, out.joint_pred_b);
    readback_f32(w.joint_out_w, out.joint_out_w);
    readback_f32(w.joint_out_b, out.joint_out_b);
    return TRANSCRIBE_STATUS_OK;
}

// One time step of one layer. `wx` and `wh` each hold 4H rows of H values, `bias` holds 4H, and
// `gates` is scratch space of 4H floats that the caller provides.
void lstm_step(const float * x, const float * h, const float * c, const float * wx, const float * wh,
               const float * bias, int32_t H, float * h_out, float * c_out, float * gates) {
    const int32_t G = 4 * H;
    // The sums start from the bias, and both matrix products are added on top.
    std::memcpy(gates, bias, static_cast<size_t>(G) * sizeof(float));
    for (int32_t r = 0; r < G; ++r) {
        const size_t row = static_cast<size_t>(r) * static_cast<size_t>(H);
        gates[r] += dot(wx + row, x, H);
        gates[r] += dot(wh + row, h, H);
    }
    // The rows come in four groups of H: input gate, forget gate, candidate value, output gate.
    // For H = 2 these are gates 0-1, 2-3, 4-5 and 6-7. With all gates at 0, i, f and o are 0.5 and
    // g is 0, so an old cell of 2 becomes 1 and the output is 0.5 * tanh(1), about 0.38.
    for (int32_t j = 0; j < H; ++j) {
        const float i = sigmoid(gates[j]);
        const float f = sigmoid(gates[H + j]);
        const float g = std::tanh(gates[2 * H + j]);
        const float o = sigmoid(gates[3 * H + j]);
        c_out[j] = std::fma(f, c[j], i * g);
        h_out[j] = o * std::tanh(c_out[j]);
    }
}

// `ids` and `frames` grow in step. Frames never decrease, but repeat when one frame emits several
// symbols. `max_symbols` caps the symbols per frame, and a value below 1 means no cap. No encoder
// output is a valid empty result here, unlike in `decode_ctc_greedy`.
transcribe_status decode_rnnt_greedy(const HostDecoderWeights & w, const GigaamHParams & hp, const float * enc,
                                     int32_t T, int32_t max_symbols, std::vector<int32_t> & ids,
                                     std::vector<int32_t> & frames) {
    // 1.
    ids.clear();
    frames.clear();
    if (!enc || T <= 0) return TRANSCRIBE_STATUS_OK;
    const int32_t D = hp.d_model, H = hp.pred_hidden, J = hp.joint_hidden, V = hp.joint_num_classes;
    const int32_t blank = V - 1;
    const size_t L = w.lstm_wx.size();
    const size_t sH = static_cast<size_t>(H), sJ = static_cast<size_t>(J);

    // 2. Encoder side of the joint for every frame.
    std::vector<float> Pe(static_cast<size_t>(T) * sJ);
    // This projection does not depend on the emitted tokens, so it is done once per frame even
    // when a frame is scored against several predictions.
    for (int32_t t = 0; t < T; ++t) {
        mat_vec(w.joint_enc_w.data(), enc + static_cast<size_t>(t) * static_cast<size_t>(D), or_null(w.joint_enc_b),
                J, D, Pe.data() + static_cast<size_t>(t) * sJ);
    }

    // 3. Committed state (h, c) and the candidate (hc, cc) per layer.
    std::vector<float> h(L * sH, 0.0f), c(L * sH, 0.0f), hc(L * sH, 0.0f), cc(L * sH, 0.0f);
    // `zeros` stands in for the embedding before the first token. The other buffers are reused by
    // every step, so `Pp` holds only the latest prediction.
    std::vector<float> zeros(sH, 0.0f), gates(4 * sH), Pp(sJ), z(sJ), logits(static_cast<size_t>(V));
    // The candidate from the committed state and one input; layer l feeds l + 1.
    auto predict = [&](const float * x) {
        // Reads h and c but writes only hc and cc, so a candidate can be kept or dropped without
        // harming the committed state.
        for (size_t l = 0; l < L; ++l) {
            lstm_step(x, h.data() + l * sH, c.data() + l * sH, w.lstm_wx[l].data(), w.lstm_wh[l].data(),
                      w.lstm_bias[l].data(), H, hc.data() + l * sH, cc.data() + l * sH, gates.data());
            x = hc.data() + l * sH;
        }
        mat_vec(w.joint_pred_w.data(), hc.data() + (L - 1) * sH, or_null(w.joint_pred_b), J, H, Pp.data());
    };
    auto joint = [&](int32_t t) {
        const float * pe = Pe.data() + static_cast<size_t>(t) * sJ;
        // The joint adds the two projections and applies ReLU. The largest raw logit decides,
        // because softmax would not change the order.
        for (size_t j = 0; j < sJ; ++j) z[j] = std::max(pe[j] + Pp[j], 0.0f);
        mat_vec(w.joint_out_w.data(), z.data(), or_null(w.joint_out_b), V, J, logits.data());
        return argmax_first(logits.data(), V);
    };
    auto commit = [&] {
        // Called only on a non-blank, since blanks must not advance the predictor. Between calls,
        // h and c are the state before `last` was consumed, and hc and cc the state after it.
        h = hc;
        c = cc;
    };
    auto embedding = [&](int32_t id) { return w.embed.data() + static_cast<size_t>(id) * sH; };

    // `need` says that `Pp` does not yet reflect the last emitted token.
    bool need = true, emitted = false;
    int32_t last = 0;
    int32_t t = 0;
    // 4.
    while (t < T) {
        if (need) predict(emitted ? embedding(last) : zeros.data());
        // A chunk of frames is scored against one prediction until the first
        // non-blank; an all-blank chunk reuses the candidate.
        const int32_t n = std::min(T - t, k_blank_chunk);
        int32_t f = 0, k = blank;
        for (; f < n; ++f) {
            k = joint(t + f);
            if (k != blank) break;
        }
        if (f == n) {
            // Nothing was emitted, so neither the state nor the input changed and `Pp` stays valid
            // for the next chunk.
            t += n;
            need = false;
            continue;
        }
        // Skips the blanks before the hit: with t = 8 and f = 2, the token belongs to frame 10.
        t += f;
        ids.push_back(k);
        frames.push_back(t);
        last = k;
        commit();
        // Counts the symbols of this frame, including the one just emitted.
        int32_t s = 1;
        if (max_symbols == 1) {
            need = true;
        } else {
            for (;;) {
                // Stays on the same frame and asks for another symbol, now conditioned on the
                // token just committed.
                predict(embedding(last));
                k = joint(t);
                if (k == blank) {
                    // The prediction that gave the blank already includes `last`, so the next
                    // frame can use it as it is.
                    need = false;
                    break;
                }
                ids.push_back(k);
                frames.push_back(t);
                last = k;
                commit();
                ++s;
                // At the cap the loop ends before predicting from the newest token, so the next
                // frame must do it. With a cap of 3, a third symbol in one frame leaves `need`
                // true, while a blank after two leaves it false.
                if (max_symbols >= 1 && s >= max_symbols) {
                    need = true;
                    break;
                }
            }
        }
        emitted = true;
        // The frame is finished whether a blank or the cap ended it.
        t += 1;
    }
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status decode_ctc_greedy(const HostDecoderWeights & w, const GigaamHParams & hp, const float * enc,
                                    int32_t T, std::vector<int32_t> & ids, std::vector<int32_t> & frames) {
    // 1.
    ids.clear();
    frames.clear();
    const int32_t D = hp.d_model, Vc = hp.head_num_classes;
    if (!enc || T <= 0 || D <= 0 || Vc <= 0) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    // 2.
    const size_t want_w = static_cast<size_t>(D) * static_cast<size_t>(Vc);
    // `mat_vec` checks no bounds, so the sizes must match exactly. For D = 4 and Vc = 3 that is 12
    // weights and 3 biases; a head that could not be read back is empty and is refused here.
    if (w.ctc_w.size() != want_w || w.ctc_b.size() != static_cast<size_t>(Vc)) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "gigaam decoder (ctc): host head shape mismatch (ctc_w=%zu expected=%d, ctc_b=%zu expected=%d)",
                w.ctc_w.size(), D * Vc, w.ctc_b.size(), Vc);
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    // 3.
    const size_t sV = static_cast<size_t>(Vc);
    std::vector<float> logits(static_cast<size_t>(T) * sV);
    for (int32_t t = 0; t < T; ++t) {
        mat_vec(w.ctc_w.data(), enc + static_cast<size_t>(t) * static_cast<size_t>(D), w.ctc_b.data(), Vc, D,
                logits.data() + static_cast<size_t>(t) * sV);
    }
    // 4, 5, 6. Log-probabilities keep each row's order, so the collapse below
    // reads the logits; they are computed for the dumps only.
    if (debug::enabled()) {
        const int64_t shape[2] = {T, Vc};
        debug::dump_host_f32("ctc.logits.raw", logits.data(), int64_t(T) * Vc, shape, 2, "decoder.ctc.logits_raw");
        std::vector<float> lp(logits);
        for (int32_t t = 0; t < T; ++t) {
            float * row = lp.data() + static_cast<size_t>(t) * sV;
            // Subtracting the row's maximum keeps every exponent at or below 0, so exp cannot
            // overflow. For a row of 2 and 2, S is 2, the shift is 2 + 0.693, and both entries
            // become -0.693.
            const float m = *std::max_element(row, row + Vc);
            double S = 0.0;
            for (int32_t v = 0; v < Vc; ++v) S += std::exp(double(row[v] - m));
            const float shift = m + static_cast<float>(std::log(S));
            for (int32_t v = 0; v < Vc; ++v) row[v] -= shift;
        }
        debug::dump_host_f32("ctc.log_probs", lp.data(), int64_t(T) * Vc, shape, 2, "decoder.ctc.log_probs");
    }
    // 7. Blank is the last class.
    std::vector<ctc::CtcToken> tokens;
    ctc::greedy_collapse(logits.data(), T, Vc, Vc - 1, tokens);
    // Splits the tokens into the same parallel lists that the RNN-T decoder fills.
    for (const ctc::CtcToken & tk : tokens) {
        ids.push_back(tk.id);
        frames.push_back(tk.frame);
    }
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::gigaam
