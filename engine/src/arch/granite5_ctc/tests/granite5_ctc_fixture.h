// Shared by the granite5_ctc tests: model files from the model-file writer,
// sessions through the flat interface, test audio, and a plain scalar
// reference of the encoder computed in double precision from the model's own
// weights (the batch norm folded here again, independently of the loader).
//
// Debug dumps are on for the whole test program (into a scratch folder that
// is removed at exit), so every run leaves its intermediate tensors there.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "arch/granite5_ctc/granite5_ctc.h"
#include "arch_fixture.h"
#include "block_conformer_reference.h"
#include "dump_capture.h"
#include "engine_test_support.h"
#include "model_files.h"
#include "scalar_reference.h"
#include "profiles/granite5_ctc_profile.h"
#include "transcribe.h"

namespace granite_test {

using namespace engine_test;  // models, sessions, dumps and the scalar reference pieces
namespace gc = transcribe::granite5_ctc;
namespace mw = modelwriter::granite5_ctc;

// Speech-like audio: a few harmonics under a slow envelope, plus noise.
inline std::vector<float> audio(size_t n, uint64_t seed = 1) {
    return engine_test::speech_audio(n, seed, 120.0, 17.0, 1.7);
}

inline std::string write_model(const TempDir & dir, const mw::Plan & plan, const std::string & name = "gc.gguf",
                               uint64_t seed = 11) {
    return engine_test::write_gguf(dir, name, seed, [&](modelwriter::GgufBuilder & b) { mw::build(b, plan); });
}

inline const gc::Granite5CtcModel & model_of(const transcribe_model * m) {
    return dynamic_cast<const gc::Granite5CtcModel &>(*m);
}
inline gc::Granite5CtcSession & session_of(transcribe_session * s) { return dynamic_cast<gc::Granite5CtcSession &>(*s); }

// ---- scalar reference

struct Stages {
    Frames input_linear;
    std::vector<Frames> block_out;
    Frames logits;
};

// The encoder over one utterance: T_enc rows of input_dim values.
inline Stages reference(const gc::Granite5CtcModel & m, const std::vector<float> & input) {
    const gc::Granite5CtcHParams & hp = m.hp;
    const int H = hp.hidden, heads = hp.n_heads, dh = hp.head_dim;
    const int Cc = static_cast<int>(hp.conv_channels());
    const int C = hp.context_size, P = hp.max_pos_emb, K = hp.conv_kernel_size;
    const int T0 = static_cast<int>(input.size()) / hp.input_dim;
    Stages st;
    Frames x;
    const Vec iw = weights(m.w.input_w), ib = weights(m.w.input_b);
    for (int t = 0; t < T0; ++t) {
        Vec in(input.begin() + t * hp.input_dim, input.begin() + (t + 1) * hp.input_dim);
        x.push_back(affine(iw, ib, in));
    }
    st.input_linear = x;
    const Vec cw = weights(m.w.ctc_w), cb = weights(m.w.ctc_b), bw = weights(m.w.bypass_w), bb = weights(m.w.bypass_b);
    for (int layer = 0; layer < hp.n_layers; ++layer) {
        const gc::Granite5CtcEncBlock & b = m.w.blocks[static_cast<size_t>(layer)];
        const int T = static_cast<int>(x.size());
        // 1.
        half_step_feed_forward(x, b.norm_ff1_w, b.norm_ff1_b, b.ff1_w1, b.ff1_b1, b.ff1_w2, b.ff1_b2);
        // 2. Block attention; frames past T are zeros after the norm.
        block_shaw_attention(x, b, C, P, heads, dh);
        // 3. Convolution module, stride 2 on a subsampling layer.
        {
            const bool sub = hp.is_subsampling(layer);
            const Frames y = conv_module(x, b, K, Cc, sub ? 2 : 1);
            if (sub) {
                Frames nx(T / 2);
                for (int t = 0; t < T / 2; ++t) {
                    nx[t].resize(H);
                    for (int c = 0; c < H; ++c) nx[t][c] = 0.5 * (x[2 * t][c] + x[2 * t + 1][c]) + y[t][c];
                }
                x = nx;
            } else {
                for (int t = 0; t < T; ++t)
                    for (int c = 0; c < H; ++c) x[t][c] += y[t][c];
            }
        }
        // 4, 5.
        half_step_feed_forward(x, b.norm_ff2_w, b.norm_ff2_b, b.ff2_w1, b.ff2_b1, b.ff2_w2, b.ff2_b2);
        const Vec ow = weights(b.norm_out_w), ob = weights(b.norm_out_b);
        for (Vec & r : x) r = layer_norm(r, ow, ob);
        st.block_out.push_back(x);
        // 6. Self-conditioning.
        if (layer + 1 == hp.self_cond_layer) {
            for (Vec & r : x) {
                Vec p = affine(cw, cb, r);
                softmax(p);
                const Vec inj = affine(bw, bb, p);
                for (int c = 0; c < H; ++c) r[c] += inj[c];
            }
        }
    }
    for (const Vec & r : x) st.logits.push_back(affine(cw, cb, r));
    return st;
}

}  // namespace granite_test
