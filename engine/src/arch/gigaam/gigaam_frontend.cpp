// The gigaam front end: power spectra of windowed frames (frame-parallel,
// an FFT of any length), the file's mel filter bank as one matrix product
// over all frames, and the natural log clamped to [1e-9, 1e9].
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <vector>

#include "arch/gigaam/gigaam.h"
#include "ggml-cpu.h"
#include "runtime/parallel.h"

namespace transcribe::gigaam {

namespace {

constexpr double k_minus_two_pi = -6.283185307179586;
constexpr float k_floor = 1e-9f;
constexpr float k_ceiling = 1e9f;

// out[m * F + f] = sum over k of filters[m * B + k] * power[f * B + k]: the M
// bands of the filter bank times the F frames of the power table, written
// band by band, as one ggml product over the callers' buffers. It runs on the
// calling thread: ggml would start threads of its own for it, and end the
// program when the system refuses one. Each value is one dot product of B
// terms, the same on any thread count. False when the product cannot be
// computed.
bool filter_bank_product(const float * filters, const float * power, int32_t M, int32_t F, int32_t B, float * out) {
    ggml_init_params ip = {3 * ggml_tensor_overhead() + ggml_graph_overhead_custom(4, false), nullptr, true};
    ggml_context * ctx = ggml_init(ip);
    if (!ctx) return false;
    ggml_tensor * frames = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, B, F);
    ggml_tensor * bands = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, B, M);
    frames->data = const_cast<float *>(power);
    bands->data = const_cast<float *>(filters);
    ggml_tensor * mel = ggml_mul_mat(ctx, frames, bands);  // [F, M]
    mel->data = out;
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, 4, false);
    ggml_build_forward_expand(graph, mel);
    ggml_cplan plan = ggml_graph_plan(graph, 1, nullptr);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();
    const bool ok = ggml_graph_compute(graph, &plan) == GGML_STATUS_SUCCESS;
    ggml_free(ctx);
    return ok;
}

}  // namespace

void mixed_radix_fft(float * in, int32_t n, float * out) {
    if (n == 1) {
        out[0] = in[0];
        out[1] = 0.0f;
        return;
    }
    if (n % 2 == 1) {
        // Direct DFT, accumulated in double.
        for (int32_t k = 0; k < n; ++k) {
            double re = 0.0, im = 0.0;
            for (int32_t j = 0; j < n; ++j) {
                const double theta = (double(k) * k_minus_two_pi * double(j)) / double(n);
                re = std::fma(double(in[j]), std::cos(theta), re);
                im = std::fma(double(in[j]), std::sin(theta), im);
            }
            out[2 * k] = static_cast<float>(re);
            out[2 * k + 1] = static_cast<float>(im);
        }
        return;
    }
    // Decimation in time: even samples into out[2n, 3n), odd into out[3n, 4n).
    const int32_t half = n / 2;
    float * scratch = in + n;
    for (int32_t i = 0; i < half; ++i) scratch[i] = in[2 * i];
    mixed_radix_fft(scratch, half, out + 2 * n);
    for (int32_t i = 0; i < half; ++i) scratch[i] = in[2 * i + 1];
    mixed_radix_fft(scratch, half, out + 3 * n);
    const float * E = out + 2 * n;
    const float * O = out + 3 * n;
    for (int32_t k = 0; k < half; ++k) {
        const double theta = double(k) * k_minus_two_pi / double(n);
        const float wr = static_cast<float>(std::cos(theta)), wi = static_cast<float>(std::sin(theta));
        const float o_re = O[2 * k], o_im = O[2 * k + 1];
        const float t_re = std::fma(wr, o_re, -wi * o_im);
        const float t_im = std::fma(wr, o_im, wi * o_re);
        out[2 * k] = E[2 * k] + t_re;
        out[2 * k + 1] = E[2 * k + 1] + t_im;
        out[2 * (k + half)] = E[2 * k] - t_re;
        out[2 * (k + half) + 1] = E[2 * k + 1] - t_im;
    }
}

void GigaamMelFrontend::init(const GigaamHParams & hp, const GigaamWeights & w) {
    num_mels = hp.num_mels;
    n_fft = hp.n_fft;
    win_length = hp.win_length;
    hop_length = hp.hop_length;
    bins = n_fft / 2 + 1;
    window.assign(static_cast<size_t>(std::max(win_length, 0)), 0.0f);
    filters.assign(static_cast<size_t>(std::max(bins, 0)) * static_cast<size_t>(std::max(num_mels, 0)), 0.0f);
    if (w.window && ggml_nelements(w.window) == static_cast<int64_t>(window.size())) {
        ggml_backend_tensor_get(w.window, window.data(), 0, window.size() * sizeof(float));
    }
    if (w.mel_filterbank && ggml_nelements(w.mel_filterbank) == static_cast<int64_t>(filters.size())) {
        ggml_backend_tensor_get(w.mel_filterbank, filters.data(), 0, filters.size() * sizeof(float));
    }
}

transcribe_status GigaamMelFrontend::compute(const float * x, int32_t n, std::vector<float> & out, int32_t & frames,
                                             int32_t threads) const {
    // 1, 2.
    if (!x || n < win_length || win_length < 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const int32_t F = hop_length > 0 ? (n - win_length) / hop_length + 1 : 1;
    // 3.
    frames = F;
    const size_t B = static_cast<size_t>(bins), N = static_cast<size_t>(n_fft);
    out.assign(static_cast<size_t>(num_mels) * static_cast<size_t>(F), 0.0f);
    std::vector<float> power(static_cast<size_t>(F) * B, 0.0f);
    // 4, 5, 6. Frames handed out from one counter to the workers that could
    // start (the caller alone if none did), each with its own buffers.
    const int32_t t = threads >= 1 ? threads : default_n_threads(8);
    std::atomic<int32_t> next{0};
    share_on_threads(std::max(1, std::min(t, F)), [&](int32_t) {
        std::vector<float> in(2 * N), spec(8 * N);
        for (int32_t f = next.fetch_add(1); f < F; f = next.fetch_add(1)) {
            std::fill(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(N), 0.0f);
            const float * frame = x + static_cast<size_t>(f) * static_cast<size_t>(hop_length);
            for (int32_t i = 0; i < win_length; ++i) in[static_cast<size_t>(i)] = frame[i] * window[static_cast<size_t>(i)];
            mixed_radix_fft(in.data(), n_fft, spec.data());
            float * row = power.data() + static_cast<size_t>(f) * B;
            for (size_t k = 0; k < B; ++k) row[k] = std::fma(spec[2 * k], spec[2 * k], spec[2 * k + 1] * spec[2 * k + 1]);
        }
    });
    // 7. mel[m][f] = filters[m] . power[f], one product over all frames.
    if (!filter_bank_product(filters.data(), power.data(), num_mels, F, bins, out.data())) {
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    // 8.
    for (float & v : out) v = std::log(std::min(std::max(v, k_floor), k_ceiling));
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::gigaam
