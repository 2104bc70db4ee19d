// Loading a silero_vad GGUF file: keys and their checks, the tensor table,
// weight placement and the derived dense encoder.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "arch/silero_vad/silero_vad.h"
#include "arch/kit/host_values.h"
#include "arch/kit/keys.h"
#include "arch/kit/model_release.h"
#include "arch/kit/tool_model.h"
#include "arch/kit/try.h"
#include "core/log.h"
#include "loader/loader.h"
#include "loader/model_load.h"

namespace transcribe::silero_vad {

namespace {

// Checks a GGUF model's parameters, connects its tensors and computes the forms that scoring uses.
// load hands load_into to the shared loader; load_into reads the keys, binds tensor headers,
// allocates storage, streams the data and finishes with the derived weights. That order matters:
// shapes are checked against the parameters, data needs storage, and the derived tensors are
// computed from data already in place. bind_weights, init_storage and build_derived_weights also
// serve the `.bin` path. Their shared state is the Model, whose destructor releases whatever a
// load had built.
constexpr auto read_u32 = kit::required_u32<k_name>;

// The length must be exactly N, and out is written only after that check, so a failed read leaves
// it as it was.
template <size_t N>
transcribe_status read_i32_array(const gguf_context * ctx, const char * key, std::array<int32_t, N> & out) {
    std::vector<int32_t> v;
    if (read_int32_array_kv(ctx, key, v) != KV_READ || v.size() != N) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: KV \"%s\" missing or not an int32 array of %zu", k_name, key, N);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    std::copy(v.begin(), v.end(), out.begin());
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status invalid(const char * reason) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: invalid hparams: %s", k_name, reason);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace

Model::~Model() {
    // The derived buffer was allocated on the plan's primary backend, so it is released before
    // release_model deals with the rest of the model.
    kit::free_tensors(derived_ctx, derived_buffer);
    kit::release_model(*this);
}

// Besides checking the raw values, this fills the derived fields (bins, window and padded lengths,
// steps per layer). Each range check stands before the arithmetic that relies on it, so the order
// of the blocks matters.
transcribe_status check_hparams(HParams & hp) {
    if (hp.sample_rate != 16000) return invalid("stt.frontend.sample_rate must be 16000");
    if (hp.n_fft < 1 || hp.n_fft > 4096 || hp.n_fft % 2 != 0 || hp.hop_length < 1 || hp.hop_length > hp.n_fft) {
        return invalid("n_fft must be even and positive, 0 < hop_length <= n_fft");
    }
    // The unsigned casts turn a negative context into a huge number, so one comparison rejects
    // both a negative context and one longer than the frame. frame_samples is already known to be
    // positive at that point.
    if (hp.frame_samples < 1 || hp.frame_samples > 16000 ||
        static_cast<uint32_t>(hp.context_samples) > static_cast<uint32_t>(hp.frame_samples)) {
        return invalid("0 < frame_samples <= 16000 and 0 <= context_samples <= frame_samples");
    }
    hp.n_bins = hp.n_fft / 2 + 1;
    // Rounds n_bins up to a multiple of 8: for n_fft 256 there are 129 bins and (128 + 8) & ~7 =
    // 136.
    hp.n_bins_padded = (hp.n_fft / 2 + 8) & ~7;
    hp.window_samples = hp.context_samples + hp.frame_samples;
    // The mirrored tail reads back as far as index window_samples - 1 - reflect_pad, so a pad as
    // long as the window would read before its start.
    if (hp.reflect_pad < 0 || hp.reflect_pad >= hp.window_samples) {
        return invalid("reflect_pad must be in [0, context + frame)");
    }
    hp.padded_samples = hp.window_samples + hp.reflect_pad;
    // At least one STFT window must fit; otherwise the step count below would come from a negative
    // difference.
    if (hp.padded_samples < hp.n_fft) return invalid("padded frame shorter than n_fft");
    if (hp.lstm_hidden < 1 || hp.lstm_hidden > 4096 || hp.lstm_hidden % 8 != 0) {
        return invalid("lstm_hidden must be a positive multiple of 8");
    }
    if (hp.encoder_channels[0] != hp.n_bins) return invalid("encoder_channels[0] must equal n_fft / 2 + 1");
    // Counts the windows that fit: 640 padded samples, n_fft 256 and hop 128 give 384 / 128 + 1 =
    // 4.
    hp.enc_steps[0] = (hp.padded_samples - hp.n_fft) / hp.hop_length + 1;
    // A convolution with kernel 3, padding 1 and stride s turns n steps into (n - 1) / s + 1, so
    // it is enough to carry q = n - 1 and divide. Four steps with strides 1, 2, 2, 1 give q = 3,
    // 3, 1, 0, 0 and thus 4, 4, 2, 1, 1 steps.
    int32_t q = hp.enc_steps[0] - 1;
    for (int l = 0; l < 4; ++l) {
        // Must precede the division below, which a zero stride would break.
        if (hp.encoder_channels[l + 1] < 1 || hp.encoder_channels[l + 1] > 4096 || hp.encoder_strides[l] < 1) {
            return invalid("encoder channels and strides must be positive");
        }
        q /= hp.encoder_strides[l];
        hp.enc_steps[l + 1] = q + 1;
    }
    // The recurrent input matrix is encoder_channels[4] wide, which matches the last layer's
    // output only when that layer has one time step.
    if (q != 0) return invalid("the encoder must end on a single time step");
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status read_hparams(const gguf_context * ctx, HParams & hp) {
    if (!ctx) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    TRANSCRIBE_TRY(read_u32(ctx, "stt.frontend.sample_rate", hp.sample_rate));
    TRANSCRIBE_TRY(read_u32(ctx, "stt.frontend.n_fft", hp.n_fft));
    TRANSCRIBE_TRY(read_u32(ctx, "stt.frontend.hop_length", hp.hop_length));
    TRANSCRIBE_TRY(read_u32(ctx, "stt.vad.frame_samples", hp.frame_samples));
    TRANSCRIBE_TRY(read_u32(ctx, "stt.silero_vad.context_samples", hp.context_samples));
    TRANSCRIBE_TRY(read_u32(ctx, "stt.silero_vad.reflect_pad", hp.reflect_pad));
    TRANSCRIBE_TRY(read_u32(ctx, "stt.silero_vad.lstm_hidden", hp.lstm_hidden));
    TRANSCRIBE_TRY(read_i32_array(ctx, "stt.silero_vad.encoder_channels", hp.encoder_channels));
    TRANSCRIBE_TRY(read_i32_array(ctx, "stt.silero_vad.encoder_strides", hp.encoder_strides));
    // Comes last because the checks use every value read above.
    return check_hparams(hp);
}

// Fills w with pointers into ctx, so they are valid as long as that context is. Type and shape are
// checked here but no data is touched, which allows binding before storage exists. After a failure
// w may be partly filled.
transcribe_status bind_weights(ggml_context * ctx, const HParams & hp, Weights & w) {
    const std::vector<ggml_type> f32 = {GGML_TYPE_F32};
    const auto & C = hp.encoder_channels;
    const int64_t H = hp.lstm_hidden;
    auto find = [&](const char * name, std::vector<int64_t> ne, ggml_tensor *& slot) {
        slot = weights::find_tensor(ctx, name, f32, ne, k_name);
        return slot != nullptr;
    };
    // One row of n_fft coefficients per output: the first n_bins rows give the real part and the
    // next n_bins the imaginary part.
    if (!find("frontend.stft_basis", {hp.n_fft, 2 * int64_t(hp.n_bins)}, w.stft_basis)) {
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    for (int l = 0; l < 4; ++l) {
        char name[64];
        std::snprintf(name, sizeof name, "enc.%d.conv.weight", l);
        // Shapes are in ggml order, fastest dimension first: kernel, input channels, output
        // channels.
        if (!find(name, {3, C[l], C[l + 1]}, w.conv_w[l])) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        std::snprintf(name, sizeof name, "enc.%d.conv.bias", l);
        if (!find(name, {C[l + 1]}, w.conv_b[l])) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    // The factor 4 is the four gates of the recurrent cell, stored together in one matrix or
    // vector.
    if (!find("lstm.weight_ih", {C[4], 4 * H}, w.lstm_w_ih) || !find("lstm.weight_hh", {H, 4 * H}, w.lstm_w_hh) ||
        !find("lstm.bias_ih", {4 * H}, w.lstm_b_ih) || !find("lstm.bias_hh", {4 * H}, w.lstm_b_hh) ||
        !find("head.weight", {H}, w.head_w) || !find("head.bias", {1}, w.head_b)) {
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    return TRANSCRIBE_STATUS_OK;
}

// Chooses the backends and reserves memory for the tensors in m.weights_ctx; the caller writes the
// data afterwards. gguf is null when the tensors do not come from a GGUF file. An explicit device
// keeps the automatic request as it is.
transcribe_status init_storage(Model & m, const transcribe_model_load_params * params, const char * path,
                               const gguf_context * gguf) {
    int32_t request = params ? params->backend : TRANSCRIBE_BACKEND_AUTO;
    transcribe_device * device = params ? params->device : nullptr;
    // A network this small runs best on the CPU unless the caller asks otherwise.
    if (request == TRANSCRIBE_BACKEND_AUTO && !device) request = TRANSCRIBE_BACKEND_CPU;
    transcribe_status st = load_common::init_backends(request, device, k_name, m.plan);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    m.backend = m.plan.primary;
    m.backend_name = m.plan.primary ? ggml_backend_name(m.plan.primary) : "";
    if (gguf) return load_common::allocate_weights(path, gguf, m.weights_ctx, m.plan, params, k_name, m.storage);
    return load_common::allocate_copied_weights(m.weights_ctx, m.plan, k_name, m.storage);
}

// Reads the weights back from their backend, so it must run after their data is loaded. The
// results live in derived_ctx and in host vectors, separate from the bound weights.
transcribe_status build_derived_weights(Model & m) {
    const HParams & hp = m.hp;
    const auto & C = hp.encoder_channels;
    const auto & T = hp.enc_steps;
    const int64_t N = hp.n_fft, Pb = hp.n_bins_padded, B = hp.n_bins, H = hp.lstm_hidden;

    // Ten tensors are created below: the basis, four matrices, four biases and the recurrent bias.
    // A larger set needs a larger count here.
    ggml_init_params ip = {ggml_tensor_overhead() * 11, nullptr, true};
    m.derived_ctx = ggml_init(ip);
    if (!m.derived_ctx) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    ggml_context * ctx = m.derived_ctx;
    m.stft_basis_padded = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, N, 2 * Pb);
    ggml_set_name(m.stft_basis_padded, "frontend.stft_basis.padded");
    for (int l = 0; l < 4; ++l) {
        // The first layer reads the padded magnitude, so its input is wider than its channel
        // count. With 136 padded bins and steps 4, 4, 2, 1, 1 it maps 136 * 4 = 544 inputs to 128
        // * 4 = 512 outputs.
        const int64_t in_w = l == 0 ? Pb : C[l];
        m.enc_dense[l] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, in_w * T[l], int64_t(C[l + 1]) * T[l + 1]);
        m.enc_bias[l] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, int64_t(C[l + 1]) * T[l + 1]);
        ggml_format_name(m.enc_dense[l], "enc.%d.dense", l);
        ggml_format_name(m.enc_bias[l], "enc.%d.dense_bias", l);
    }
    m.lstm_bias = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4 * H);
    ggml_set_name(m.lstm_bias, "lstm.bias");
    // Allocates every tensor of the context at once, so a new derived tensor has to be created
    // before this call.
    m.derived_buffer = ggml_backend_alloc_ctx_tensors(ctx, m.plan.primary);
    if (!m.derived_buffer) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    // Marks the buffer as weights, which the ggml scheduler takes into account when it assigns
    // operations to backends.
    ggml_backend_buffer_set_usage(m.derived_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);

    // 1. STFT basis with each half padded to Pb rows.
    {
        const std::vector<float> basis = kit::host_f32(m.w.stft_basis);
        std::vector<float> padded(static_cast<size_t>(N * 2 * Pb), 0.0f);
        // With 129 bins padded to 136, real rows land at 0..128 and imaginary rows at 136..264.
        // The gaps stay zero, so the extra bins have magnitude 0 and both halves have equal
        // length.
        for (int64_t r = 0; r < B; ++r) {
            std::copy_n(&basis[r * N], N, &padded[r * N]);
            std::copy_n(&basis[(B + r) * N], N, &padded[(Pb + r) * N]);
        }
        ggml_backend_tensor_set(m.stft_basis_padded, padded.data(), 0, ggml_nbytes(m.stft_basis_padded));
    }
    // 2. Each convolution (kernel 3, padding 1, stride s) as a dense matrix over
    //    the frame's time steps: input index t * Nin + c, output j * Cout + k.
    for (int l = 0; l < 4; ++l) {
        // in_w is the stride between time steps and cin the number of real channels. They differ
        // in layer 0, where the weights of the padded bins stay zero.
        const int64_t in_w = l == 0 ? Pb : C[l], cin = C[l], cout = C[l + 1];
        const int64_t tin = T[l], tout = T[l + 1], s = hp.encoder_strides[l];
        const std::vector<float> wk = kit::host_f32(m.w.conv_w[l]); // (m, c, k) at m + 3 * (c + cin * k)
        const std::vector<float> bk = kit::host_f32(m.w.conv_b[l]);
        const int64_t rows = in_w * tin;
        std::vector<float> dense(static_cast<size_t>(rows * cout * tout), 0.0f);
        std::vector<float> bias(static_cast<size_t>(cout * tout));
        for (int64_t j = 0; j < tout; ++j) {
            for (int64_t k = 0; k < cout; ++k) {
                float * col = &dense[static_cast<size_t>((j * cout + k) * rows)];
                for (int64_t mt = 0; mt < 3; ++mt) {
                    // Output step j covers inputs j * s - 1 to j * s + 1. With stride 2, j = 1
                    // reads steps 1, 2 and 3, while j = 0 reads -1, 0 and 1; the -1 is zero
                    // padding and is skipped.
                    const int64_t t = j * s + mt - 1;
                    if (t < 0 || t >= tin) continue;
                    for (int64_t c = 0; c < cin; ++c) col[t * in_w + c] = wk[static_cast<size_t>(mt + 3 * (c + cin * k))];
                }
                // A convolution has one bias per output channel, so it is repeated for each time
                // step of the dense form.
                bias[static_cast<size_t>(j * cout + k)] = bk[static_cast<size_t>(k)];
            }
        }
        ggml_backend_tensor_set(m.enc_dense[l], dense.data(), 0, ggml_nbytes(m.enc_dense[l]));
        ggml_backend_tensor_set(m.enc_bias[l], bias.data(), 0, ggml_nbytes(m.enc_bias[l]));
    }
    // 3. One recurrent bias.
    {
        std::vector<float> a = kit::host_f32(m.w.lstm_b_ih);
        const std::vector<float> b = kit::host_f32(m.w.lstm_b_hh);
        // Both biases are added to the same gate sums, so the graph can add them once;
        // bind_weights has checked that they are equally long.
        for (size_t i = 0; i < a.size(); ++i) a[i] += b[i];
        ggml_backend_tensor_set(m.lstm_bias, a.data(), 0, ggml_nbytes(m.lstm_bias));
    }
    // 4. Host copies for the recurrent step: w_hh transposed so that hidden
    //    unit k's weights for all 4H gates are one contiguous row.
    {
        const std::vector<float> whh = kit::host_f32(m.w.lstm_w_hh); // element (k, g) at k + H * g
        m.w_hh_t.assign(static_cast<size_t>(H * 4 * H), 0.0f);
        for (int64_t g = 0; g < 4 * H; ++g) {
            // For H = 128, unit k = 2 and gate g = 3 move from 2 + 128 * 3 = 386 to 2 * 512 + 3 =
            // 1027.
            for (int64_t k = 0; k < H; ++k) m.w_hh_t[static_cast<size_t>(k * 4 * H + g)] = whh[static_cast<size_t>(k + H * g)];
        }
        m.head_w_host = kit::host_f32(m.w.head_w);
        // Index 0 exists because bind_weights requires head.bias to hold one element.
        m.head_b_host = kit::host_f32(m.w.head_b)[0];
    }
    return TRANSCRIBE_STATUS_OK;
}

namespace {

transcribe_status load_into(Model & m, Loader & loader, const transcribe_model_load_params * params) {
    transcribe_status st = read_hparams(loader.gguf, m.hp);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // The loader opened the file without data: its context holds one header per tensor.
    m.weights_ctx = loader.take_meta();
    if (!m.weights_ctx) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: failed to reopen \"%s\" for tensor data", k_name, loader.path.c_str());
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    // Has to follow read_hparams, whose values define the expected shapes, and precedes the
    // allocation so that a mismatched file fails early.
    st = bind_weights(m.weights_ctx, m.hp, m.w);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    st = init_storage(m, params, loader.path.c_str(), loader.gguf);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    st = load_common::stream_tensor_data(loader.path.c_str(), loader.gguf, m.weights_ctx, k_name, m.storage);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // build_derived_weights is passed as a callback here, after streaming, because it reads the
    // tensor data.
    return kit::finish_tool_model(m, k_name, TRANSCRIBE_ROLE_VAD, build_derived_weights);
}

}  // namespace

transcribe_status load(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out) {
    return model_load::load_model<Model>(loader, params, out, &arch, k_default_variant, load_into);
}

}  // namespace transcribe::silero_vad
