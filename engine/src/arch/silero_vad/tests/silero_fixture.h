// Shared by the silero_vad tests: model files from the model-file writer, a
// session driven through the voice-activity table, and a plain scalar
// reference of the whole network computed from the file weights.
//
// Debug dumps are switched on for the whole test program (into a scratch
// folder), so that a session's trace holds every block's output per frame
// for the block checks; they change no value.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "arch/kit/host_values.h"
#include "arch/silero_vad/silero_vad.h"
#include "arch_fixture.h"
#include "dump_capture.h"
#include "engine_test_support.h"
#include "model_files.h"
#include "profiles/silero_vad.h"
#include "scalar_reference.h"
#include "transcribe.h"

namespace silero_test {

using namespace engine_test;  // models, sessions, runs, logs and the kit's other pieces
namespace sv = transcribe::silero_vad;
namespace mw = modelwriter::silero_vad;

inline std::string write_gguf(const TempDir & dir, const mw::Plan & plan, const std::string & name = "vad.gguf",
                              uint64_t seed = 7) {
    return engine_test::write_gguf(dir, name, seed, [&](modelwriter::GgufBuilder & b) { mw::build(b, plan); });
}

inline const sv::Model & model_of(const transcribe_model * m) { return dynamic_cast<const sv::Model &>(*m); }

// A session through the model's voice-activity table.
struct Vad {
    explicit Vad(transcribe_model * model, int32_t threads = 1)
        : m(model), ops(model->ops->vad_ops), session(table_session<transcribe_vad_session>(ops, model, threads)) {
        ops->reset(session.get());
    }
    std::vector<float> score(const float * samples, int64_t frames, transcribe_status * status = nullptr) {
        std::vector<float> out;
        const transcribe_status st = ops->score(session.get(), samples, frames, out);
        if (status) *status = st;
        else EXPECT_EQ(st, TRANSCRIBE_STATUS_OK);
        return out;
    }
    std::vector<float> score(const std::vector<float> & samples) {
        return score(samples.data(), static_cast<int64_t>(samples.size()) / ops->frame_samples(m));
    }
    sv::Session & s() { return dynamic_cast<sv::Session &>(*session); }

    transcribe_model * m;
    const transcribe::VadOps * ops = nullptr;
    std::unique_ptr<transcribe_vad_session> session;
};

inline std::vector<float> random_audio(size_t n, uint64_t seed, float amp = 0.3f) {
    return engine_test::uniform_values(n, seed, amp);
}

using transcribe::kit::host_f32;

// The network computed directly from the file weights, in double precision,
// one frame at a time: reflect padding, STFT by the basis, convolutions with
// kernel 3 and padding 1, the LSTM cell with the library's exp and tanh.
struct Reference {
    struct Frame {
        std::vector<double> mag;                  // T(0) x bins
        std::vector<std::vector<double>> enc;     // layer l: T(l+1) x C[l+1]
        std::vector<double> h, c;
        double prob = 0.0;
    };

    explicit Reference(const sv::Model & m) : hp(m.hp) {
        basis = host_f32(m.w.stft_basis);
        for (int l = 0; l < 4; ++l) {
            conv_w[l] = host_f32(m.w.conv_w[l]);
            conv_b[l] = host_f32(m.w.conv_b[l]);
        }
        w_ih = host_f32(m.w.lstm_w_ih);
        w_hh = host_f32(m.w.lstm_w_hh);
        b_ih = host_f32(m.w.lstm_b_ih);
        b_hh = host_f32(m.w.lstm_b_hh);
        head_w = host_f32(m.w.head_w);
        head_b = host_f32(m.w.head_b)[0];
        reset();
    }
    void reset() {
        context.assign(static_cast<size_t>(hp.context_samples), 0.0);
        h.assign(static_cast<size_t>(hp.lstm_hidden), 0.0);
        c.assign(static_cast<size_t>(hp.lstm_hidden), 0.0);
    }

    Frame step(const float * frame) {
        const int X = hp.context_samples, F = hp.frame_samples, W = X + F, R = hp.reflect_pad;
        const int N = hp.n_fft, S = hp.hop_length, B = hp.n_bins, H = hp.lstm_hidden;
        std::vector<double> win(static_cast<size_t>(W + R));
        for (int i = 0; i < X; ++i) win[i] = context[i];
        for (int i = 0; i < F; ++i) win[X + i] = frame[i];
        for (int m = 0; m < R; ++m) win[W + m] = win[W - 2 - m]; // reflection, edge not repeated
        for (int i = 0; i < X; ++i) context[i] = win[W - X + i];

        Frame out;
        const int T0 = (W + R - N) / S + 1;
        // x[t][c]: time-major activations.
        std::vector<std::vector<double>> x(T0, std::vector<double>(B));
        for (int t = 0; t < T0; ++t) {
            for (int b = 0; b < B; ++b) {
                double re = 0, im = 0;
                for (int n = 0; n < N; ++n) {
                    re += basis[b * N + n] * win[t * S + n];
                    im += basis[(B + b) * N + n] * win[t * S + n];
                }
                x[t][b] = std::sqrt(re * re + im * im);
                out.mag.push_back(x[t][b]);
            }
        }
        for (int l = 0; l < 4; ++l) {
            const int cin = hp.encoder_channels[l], cout = hp.encoder_channels[l + 1], s = hp.encoder_strides[l];
            const int tin = static_cast<int>(x.size()), tout = (tin - 1) / s + 1;
            std::vector<std::vector<double>> y(tout, std::vector<double>(cout));
            std::vector<double> flat;
            for (int j = 0; j < tout; ++j) {
                for (int k = 0; k < cout; ++k) {
                    double acc = conv_b[l][k];
                    for (int m = 0; m < 3; ++m) {
                        const int t = j * s + m - 1;
                        if (t < 0 || t >= tin) continue;
                        for (int ci = 0; ci < cin; ++ci) acc += conv_w[l][m + 3 * (ci + cin * k)] * x[t][ci];
                    }
                    y[j][k] = acc > 0 ? acc : 0;
                    flat.push_back(y[j][k]);
                }
            }
            out.enc.push_back(flat);
            x = y;
        }
        const int Cl = hp.encoder_channels[4];
        std::vector<double> g(static_cast<size_t>(4 * H));
        for (int r = 0; r < 4 * H; ++r) {
            double acc = b_ih[r] + b_hh[r];
            for (int i = 0; i < Cl; ++i) acc += w_ih[i + Cl * r] * x[0][i];
            for (int k = 0; k < H; ++k) acc += w_hh[k + H * r] * h[k];
            g[r] = acc;
        }
        auto sig = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
        double sum = head_b;
        for (int k = 0; k < H; ++k) {
            const double i = sig(g[k]), f = sig(g[H + k]), gg = std::tanh(g[2 * H + k]), o = sig(g[3 * H + k]);
            c[k] = f * c[k] + i * gg;
            h[k] = o * std::tanh(c[k]);
            sum += head_w[k] * (h[k] > 0 ? h[k] : 0);
        }
        out.h = h;
        out.c = c;
        out.prob = sig(sum);
        return out;
    }

    sv::HParams hp;
    std::vector<float> basis, w_ih, w_hh, b_ih, b_hh, head_w;
    std::vector<float> conv_w[4], conv_b[4];
    float head_b = 0;
    std::vector<double> context, h, c;
};

}  // namespace silero_test
