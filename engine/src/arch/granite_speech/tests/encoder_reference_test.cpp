// The granite_speech audio side against a plain scalar reference in double
// precision: stacked mel input, the block-attention conformer (relative
// positions, padded last block, convolution module, mid-depth CTC
// self-conditioning, concatenated block outputs) and the windowed query
// projector; plus the window arithmetic of both graphs.
#include <map>

#include "blocks_fixture.h"
#include "granite_fixture.h"
#include "packed_case.h"

namespace granite_test {
namespace {

using blocks_test::attend;
using blocks_test::expect_close;
using blocks_test::mat_vec;
using blocks_test::norm_vec;
using blocks_test::sigmoid;
using blocks_test::silu;
using blocks_test::softmax_inplace;
using blocks_test::Vec;
using Rows = std::vector<std::vector<double>>;

// The weights of a written file, by name.
struct Weights {
    // Held by reference, so the builder must outlive this object. The tests fill the struct by
    // position, the builder first and then an empty cache, which fixes the order of the two
    // members.
    const GgufBuilder & b;
    // A returned reference stays good while later names are added, because a std::map does not
    // move its entries. The convolution module relies on this: it holds five tensors at once while
    // further lookups fill the cache.
    const Vec & operator()(const std::string & name) {
        auto it = cache.find(name);
        if (it == cache.end()) it = cache.emplace(name, b.values_of(name)).first;
        // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and this
        // function has to return one. The name in the message tells which tensor was asked for.
        EXPECT_FALSE(it->second.empty()) << name;
        return it->second;
    }
    std::map<std::string, Vec> cache;
};

// The caller passes eps because the two halves differ: 1e-5 in the encoder, 1e-12 in the
// projector.
std::vector<double> ln(const std::vector<double> & x, Weights & W, const std::string & n, double eps) {
    return norm_vec(x, eps, &W(n + ".weight"), &W(n + ".bias"));
}

// Looks up a bias for every layer it is given. The encoder's attn.q and attn.kv are used without
// one, so they go to mat_vec directly; sent through here they would fail the lookup's expectation.
std::vector<double> lin(Weights & W, const std::string & n, const std::vector<double> & x, size_t in, size_t out) {
    return mat_vec(W(n + ".weight"), x, in, out, &W(n + ".bias"));
}

// The length of a drives the loop, so b must be at least as long. The factor f serves the
// half-weight residual of the encoder's feed-forward steps.
void add(std::vector<double> & a, const std::vector<double> & b, double f = 1.0) {
    for (size_t i = 0; i < a.size(); ++i) a[i] += f * b[i];
}

// Takes T rows of 2 * mels floats and returns T rows of E * (1 + kept outputs) values. Each stage
// runs over all frames before the next one starts, because attention and the depthwise convolution
// read neighbouring frames.
Rows encoder_reference(Weights & W, const gp::Plan & p, const std::vector<float> & stacked, int T) {
    const size_t E = p.enc_hidden, H = p.enc_heads * p.enc_head_dim, F = E * p.ff_mult, G = E * p.conv_expansion;
    const size_t in = 2 * p.mels, dh = p.enc_head_dim, O = p.output_dim;
    const int C = static_cast<int>(p.context_size), K = static_cast<int>(p.conv_kernel), L = static_cast<int>(p.enc_layers);
    const double eps = 1e-5;
    Rows x(static_cast<size_t>(T));
    for (int t = 0; t < T; ++t) {
        // The slice widens the floats to double, so everything after the shared input is computed
        // in double. stacked must hold at least T * in values.
        std::vector<double> row(stacked.begin() + t * in, stacked.begin() + (t + 1) * in);
        x[t] = lin(W, "enc.input_linear", row, in, E);
    }
    std::vector<Rows> kept;
    // Copies x as it stands when the given number of blocks is done, 0 being the input projection
    // alone. Copies therefore come in order of depth, whatever the order of the list: with {0, 2}
    // and three blocks, the projection's output and then the second block's.
    auto remember = [&](int finished) {
        for (int e : p.cat_hidden_layers)
            if (e == finished) kept.push_back(x);
    };
    remember(0);
    for (int l = 0; l < L; ++l) {
        const std::string b = "enc.blocks." + std::to_string(l) + ".";
        // One feed-forward step for all frames: norm, widen to F, SiLU, narrow to E, then add to
        // the unnormalised row. The name picks both the weights and their norm, so ff1 goes with
        // norm_ff1.
        auto ff = [&](const std::string & n) {
            for (auto & r : x) {
                auto h = ln(r, W, b + "norm_" + n, eps);
                h = lin(W, b + n + ".up", h, E, F);
                for (double & v : h) v = silu(v);
                // Each of the two feed-forward steps adds half of its result; a full residual here
                // would move the outputs well past the tolerance.
                add(r, lin(W, b + n + ".down", h, F, E), 0.5);
            }
        };
        ff("ff1");
        // Block attention: keys of the query's own block of C frames, relative
        // position row max_pos + (i - j).
        {
            // Queries, keys and values of all frames are taken before any row of x changes. The
            // loop below can then update x[t] in place while later frames still attend to the
            // block's input.
            Rows q(T), k(T), v(T);
            for (int t = 0; t < T; ++t) {
                auto h = ln(x[t], W, b + "norm_attn", eps);
                q[t] = mat_vec(W(b + "attn.q.weight"), h, E, H);
                // One matrix gives keys and values together: the first H numbers are the keys, the
                // next H the values.
                auto kv = mat_vec(W(b + "attn.kv.weight"), h, E, 2 * H);
                k[t].assign(kv.begin(), kv.begin() + H);
                v[t].assign(kv.begin() + H, kv.end());
            }
            const Vec & rel = W(b + "attn.rel_pos_emb.weight");
            for (int t = 0; t < T; ++t) {
                // A short last block is cut off here instead of being padded and masked. With C =
                // 4 and T = 6, frame 5 has blk 1, i 1, first 4 and n = 2, so it attends to frames
                // 4 and 5.
                const int blk = t / C, i = t % C, first = blk * C, n = std::min(C, T - first);
                std::vector<double> o(H, 0.0);
                for (size_t h = 0; h < p.enc_heads; ++h) {
                    std::vector<double> sc(n);
                    for (int j = 0; j < n; ++j) {
                        // For C = 4 and a table offset of 8 the rows run from 5 (i = 0, j = 3) to
                        // 11 (i = 3, j = 0), the same range precompute_pos_rows gives the graph.
                        // Swapping i and j would mirror the positions and still stay inside the
                        // table.
                        const size_t row = p.max_pos_emb + i - j;
                        double s = 0;
                        // The position vector is added to the key before the product with the
                        // query. It is dh wide and indexed without h, so all heads share the same
                        // row.
                        for (size_t c = 0; c < dh; ++c)
                            s += q[t][h * dh + c] * (k[first + j][h * dh + c] + rel[row * dh + c]);
                        sc[j] = s / std::sqrt(static_cast<double>(dh));
                    }
                    softmax_inplace(sc);
                    for (int j = 0; j < n; ++j)
                        for (size_t c = 0; c < dh; ++c) o[h * dh + c] += sc[j] * v[first + j][h * dh + c];
                }
                add(x[t], lin(W, b + "attn.out", o, H, E));
            }
        }
        // Convolution module.
        {
            // The gated values of every frame must exist before the convolution below, which reads
            // frames on both sides of t, and before x is updated there.
            Rows g(T);
            for (int t = 0; t < T; ++t) {
                auto y = lin(W, b + "conv.pointwise1", ln(x[t], W, b + "norm_conv", eps), E, 2 * G);
                g[t].resize(G);
                // A gated linear unit: the second half of the 2 * G outputs, through a sigmoid,
                // scales the first half.
                for (size_t c = 0; c < G; ++c) g[t][c] = y[c] * sigmoid(y[G + c]);
            }
            const Vec & dw = W(b + "conv.depthwise.weight");
            const Vec &bw = W(b + "conv.bn.weight"), &bb = W(b + "conv.bn.bias");
            const Vec &bm = W(b + "conv.bn.running_mean"), &bv = W(b + "conv.bn.running_var");
            for (int t = 0; t < T; ++t) {
                std::vector<double> z(G);
                for (size_t c = 0; c < G; ++c) {
                    double s = 0;
                    for (int j = 0; j < K; ++j) {
                        // Centres the kernel on t: with K = 5, j from 0 to 4 reads t - 2 to t + 2.
                        // Frames before 0 or from T on are skipped, which equals padding with
                        // zeros. Unlike attention, the kernel crosses the borders between blocks
                        // of C frames.
                        const int src = t + j - (K - 1) / 2;
                        if (src >= 0 && src < T) s += dw[c * K + j] * g[src][c];
                    }
                    // Batch norm with the stored statistics, so no frame influences another here.
                    // For example s = 3, mean 1, variance 4, weight 0.5 and bias 1 give (3 - 1) /
                    // 2 * 0.5 + 1 = 1.5, leaving out the tiny term under the root.
                    s = (s - bm[c]) / std::sqrt(bv[c] + 1e-5) * bw[c] + bb[c];
                    z[c] = silu(s);
                }
                add(x[t], lin(W, b + "conv.pointwise2", z, G, E));
            }
        }
        ff("ff2");
        // The closing norm replaces the row; no residual goes around it.
        for (auto & r : x) r = ln(r, W, b + "norm_post", eps);
        // Taken before the CTC step below, so a block output kept at mid-depth does not contain
        // the self-conditioning that the next block sees.
        remember(l + 1);
        // Integer division places the step after block 1 of 2 or 3 and after block 2 of 4. With a
        // single block L / 2 is 0, which l + 1 never equals, so the step is left out.
        if (l + 1 == L / 2) {
            for (auto & r : x) {
                // The row is projected to O classes, turned into probabilities, projected back and
                // added to itself. The result is input to the next block, not an output of its
                // own.
                auto c = lin(W, "enc.ctc_proj", r, E, O);
                softmax_inplace(c);
                add(r, lin(W, "enc.ctc_bypass", c, O, E));
            }
        }
    }
    Rows out(static_cast<size_t>(T));
    for (int t = 0; t < T; ++t) {
        // Kept outputs come first and the last block's output closes the row. The projector's
        // cross-attention weights are laid out for this order, so changing it would pair them with
        // the wrong values.
        for (const Rows & k : kept) out[t].insert(out[t].end(), k[t].begin(), k[t].end());
        out[t].insert(out[t].end(), x[t].begin(), x[t].end());
    }
    return out;
}

// Handles each window of w frames on its own and returns q rows of decoder width per window, in
// window order. enc must have at least one row, because its first row gives the input width.
Rows projector_reference(Weights & W, const gp::Plan & p, const Rows & enc) {
    const size_t P = p.prj_hidden, S = enc[0].size(), I = p.prj_intermediate, D = p.decoder.hidden;
    const size_t w = p.window_size, q = p.window_size / p.downsample_rate;
    const double eps = 1e-12;
    // Rounds up so that a partly filled last window still counts: 16 frames with w = 15 give 30 /
    // 15 = 2 windows.
    const size_t windows = (enc.size() + w - 1) / w;
    Rows queries(q);
    const Vec & learned = W("proj.query");
    for (size_t i = 0; i < q; ++i) {
        // In spite of its name, final_norm acts on the learned queries ahead of the first block,
        // and nothing is normalised between the last block and proj.linear. The result is the same
        // for all windows, so it is computed once and copied into x for each.
        queries[i] = norm_vec(std::vector<double>(learned.begin() + i * P, learned.begin() + (i + 1) * P), eps,
                              &W("proj.qformer.final_norm.weight"), &W("proj.qformer.final_norm.bias"));
    }
    Rows out;
    for (size_t win = 0; win < windows; ++win) {
        // Frames missing from the last window stay zero but still take part in the
        // cross-attention. They are not neutral: the key and value layers have a bias, so a zero
        // frame yields a key and a value like any other.
        Rows frames(w, std::vector<double>(S, 0.0));
        for (size_t f = 0; f < w && win * w + f < enc.size(); ++f) frames[f] = enc[win * w + f];
        Rows x = queries;
        for (uint32_t l = 0; l < p.prj_layers; ++l) {
            const std::string b = "proj.qformer.blocks." + std::to_string(l) + ".";
            auto project = [&](const std::string & n, const Rows & rows, size_t in) {
                Rows r;
                for (const auto & row : rows) r.push_back(lin(W, b + n, row, in, P));
                return r;
            };
            // Finishes an attention step in post-norm order: project, add the old row, then
            // normalise the sum. The encoder's blocks do it the other way round, with the norm
            // ahead of the step.
            auto block = [&](const Rows & a, const std::string & out, const std::string & norm) {
                for (size_t i = 0; i < q; ++i) {
                    auto s = lin(W, b + out, a[i], P, P);
                    add(s, x[i]);
                    x[i] = ln(s, W, b + norm, eps);
                }
            };
            // The attention result is complete before block starts to overwrite x, so all queries
            // see the same rows.
            block(attend(project("self_attn.q", x, P), project("self_attn.k", x, P), project("self_attn.v", x, P),
                         static_cast<int>(p.prj_heads), nullptr, nullptr),
                  "self_attn.out", "norm_self_attn");
            // Queries come from x as self-attention left it, keys and values from the window's
            // frames, which are S wide and not P.
            block(attend(project("cross_attn.q", x, P), project("cross_attn.k", frames, S),
                         project("cross_attn.v", frames, S), static_cast<int>(p.prj_heads), nullptr, nullptr),
                  "cross_attn.out", "norm_cross_attn");
            for (size_t i = 0; i < q; ++i) {
                auto h = lin(W, b + "ffn.up", x[i], P, I);
                for (double & v : h) v = engine_test::gelu(v);
                auto s = lin(W, b + "ffn.down", h, I, P);
                add(s, x[i]);
                x[i] = ln(s, W, b + "norm_ffn", eps);
            }
        }
        for (const auto & r : x) out.push_back(lin(W, "proj.linear", r, P, D));
    }
    return out;
}

using engine_test::flat;

// One shape of the test: the list of concatenated block outputs and the number of encoder blocks
// go into the plan, the seconds set the length of the audio.
struct EncCase {
    const char * name;
    double seconds;
    std::vector<int32_t> cat;
    uint32_t layers;
};

// gtest finds this by name and prints the case's name in place of the struct's raw bytes.
void PrintTo(const EncCase & c, std::ostream * os) { *os << c.name; }

class GraniteEncoder : public ::testing::TestWithParam<EncCase> {};

// Tolerances: F32 graphs against double, observed about 1e-5 on outputs of
// unit size; 2e-4 is far below what a wrong position row, mask, window or
// residual produces.
TEST_P(GraniteEncoder, MatchesTheScalarReference) {
    const EncCase c = GetParam();
    TempDir dir;
    gp::Plan plan;
    plan.cat_hidden_layers = c.cat;
    plan.enc_layers = c.layers;
    BuiltFile f;
    ASSERT_NO_FATAL_FAILURE(f.load(dir, [&](GgufBuilder & b) { gp::build(b, plan); }));
    const Opened<gs::GraniteModel, gs::GraniteSession> o(f.loaded.get());
    const auto & model = o.model;
    auto & s = o.s;

    const std::vector<float> pcm = test_audio(c.seconds, 4);
    int32_t T = 0;
    // Fills s.mel and T, which the encoding below works on, so the two calls must keep this order.
    ASSERT_EQ(gs::compute_mel_encoder_input(*model.mel, pcm.data(), static_cast<int32_t>(pcm.size()), 1, s.mel, T),
              TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(gs::encode_audio(s, model, T, "test"), TRANSCRIBE_STATUS_OK);

    Weights W{f.b, {}};
    // The reference starts from the session's own stacked mel input, so a difference in the front
    // end cannot show up here; StackedPairsOfMelFrames covers that step. It also relies on s.mel
    // still being intact after encoding.
    const Rows enc = encoder_reference(W, plan, s.mel, T);
    const Rows want = projector_reference(W, plan, enc);
    EXPECT_EQ(s.n_audio, static_cast<int32_t>(want.size()));
    expect_close(s.audio, flat(want), 2e-4, 2e-4, c.name);
}

// The last case asks for the output of block 2 of 4, the very block after which the CTC step runs,
// so it fails if the graph keeps the output after the self-conditioning instead of before it.
INSTANTIATE_TEST_SUITE_P(Shapes, GraniteEncoder,
                         ::testing::Values(EncCase{"padded_last_block", 0.7, {}, 2},
                                           EncCase{"whole_blocks_and_windows", 0.61, {}, 2},
                                           EncCase{"one_frame", 0.02, {}, 2},
                                           EncCase{"concatenated_outputs", 0.5, {0, 2}, 3},
                                           EncCase{"four_blocks_mid_ctc", 0.4, {2}, 4}),
                         [](const auto & info) { return std::string(info.param.name); });

// A file whose matrices are Q8_0 (its point-wise kernels F16) sends the
// encoder's and projector's matrices, point-wise kernels included, through
// the int8 product where it takes 8-bit activations (elsewhere the defaults
// leave the matrices to ggml's Q8_0 product and send the kernels through the
// float product): packed at load, their copied bytes given back, so a
// product that still read the stored bytes would see zeros. The audio
// embeddings must stay within the rounding's error of the reference and of
// the plain path over the same file; the language model's matrices stay unpacked.
TEST(GraniteEncoder, Q8MatricesThroughTheInt8Product) {
    TempDir dir;
    gp::Plan plan;  // widths the 32-value blocks divide
    plan.matrix = GGML_TYPE_Q8_0;
    plan.mels = 16;
    plan.enc_hidden = 64;
    plan.enc_head_dim = 32;
    plan.output_dim = 32;
    plan.prj_hidden = 64;
    plan.prj_intermediate = 64;
    BuiltFile f;
    ASSERT_NO_FATAL_FAILURE(f.write(dir, [&](GgufBuilder & b) { gp::build(b, plan); }, "q8.gguf"));
    const std::vector<float> pcm = test_audio(0.7, 4);

    std::vector<float> plain;
    std::vector<double> want;
    // The plain pass must come first: it fills the plain result and the reference that the packed
    // pass is compared with.
    for (const bool packed : {false, true}) {
        // Set up before the load, because packing happens while the file is loaded, and kept alive
        // to the end of the pass.
        const engine_test::PlainPath plain_path(!packed);
        const bool int8 = packed && engine_test::q8_packed_by_default();
        SCOPED_TRACE(int8 ? "int8 product" : packed ? "the defaults: ggml's Q8_0 product" : "plain path");
        ModelPtr m = engine_test::load_copied(f.path);
        ASSERT_NE(m, nullptr);
        const auto & model = static_cast<const gs::GraniteModel &>(*m);
        // Four whole-encoder matrices, nine per block and ten per projector
        // block; where the matrices stay for ggml's product, only the blocks'
        // two point-wise kernels (the float product).
        const size_t n_packed = engine_test::packed_by_default(
            plan.matrix, 4 + 9 * plan.enc_layers + 10 * plan.prj_layers, 2 * plan.enc_layers);
        // The model may hold no packed set at all, which counts as zero matrices.
        EXPECT_EQ(model.packed ? model.packed->count() : 0u, packed ? n_packed : 0u);
        // Declared after the model, so the session is destroyed first.
        SessionPtr sp = make_session(m.get());
        auto & s = static_cast<gs::GraniteSession &>(*sp);
        int32_t T = 0;
        ASSERT_EQ(gs::compute_mel_encoder_input(*model.mel, pcm.data(), static_cast<int32_t>(pcm.size()), 1, s.mel, T),
                  TRANSCRIBE_STATUS_OK);
        ASSERT_EQ(gs::encode_audio(s, model, T, "test"), TRANSCRIBE_STATUS_OK);
        if (want.empty()) {
            Weights W{f.b, {}};
            want = flat(projector_reference(W, plan, encoder_reference(W, plan, s.mel, T)));
        }
        ASSERT_EQ(s.audio.size(), want.size());
        // Both bounds are relative and wide next to the F32 test's 2e-4, because the reference
        // works from the values before Q8_0 rounding reaches the stored matrices.
        EXPECT_LT(engine_test::apart_rel(want, s.audio), packed ? 0.04 : 0.03);
        if (!packed) {
            plain = s.audio;
            continue;
        }
        EXPECT_LT(engine_test::apart_rel(plain, s.audio), 0.04);
    }
}

// Stacked input: mel frame 2t then 2t + 1 in row t, an odd last frame dropped.
TEST(GraniteEncoderInput, StackedPairsOfMelFrames) {
    transcribe::MelConfig mc;
    mc.num_mels = 8;
    mc.window = "hann_periodic";
    mc.normalize = "per_utterance";
    mc.pre_emphasis = 0.0f;
    const transcribe::MelFrontend mel(mc);
    // Chosen to cover ordinary lengths as well as clips of a frame or so, where a pair may not
    // form.
    for (double seconds : {0.3, 0.31, 0.02, 0.0125}) {
        const std::vector<float> pcm = test_audio(seconds, 2);
        std::vector<float> bands;
        int32_t n_mels = 0, frames = 0;
        const transcribe_status front = mel.compute(pcm.data(), pcm.size(), bands, n_mels, frames, 1, 0);
        std::vector<float> out;
        // Starts at -1 so that a T the call left untouched cannot pass for a result.
        int32_t T = -1;
        const transcribe_status st =
            gs::compute_mel_encoder_input(mel, pcm.data(), static_cast<int32_t>(pcm.size()), 1, out, T);
        // A row needs two mel frames, so fewer than two must be refused just like a failure of the
        // front end itself.
        if (front != TRANSCRIBE_STATUS_OK || frames < 2) {
            EXPECT_EQ(st, TRANSCRIBE_STATUS_INVALID_ARGUMENT) << seconds;
            continue;
        }
        ASSERT_EQ(st, TRANSCRIBE_STATUS_OK) << seconds;
        EXPECT_EQ(T, frames / 2) << seconds;
        ASSERT_EQ(out.size(), static_cast<size_t>(T) * 16);
        for (int32_t t = 0; t < T; ++t)
            for (int32_t b = 0; b < 8; ++b) {
                // The front end stores band by band, the encoder input row by row. For t = 3 and b
                // = 2, out[50] is bands[2 * frames + 6] and out[58] is bands[2 * frames + 7].
                EXPECT_EQ(out[t * 16 + b], bands[b * frames + 2 * t]);
                EXPECT_EQ(out[t * 16 + 8 + b], bands[b * frames + 2 * t + 1]);
            }
    }
    std::vector<float> out;
    int32_t T = 0;
    EXPECT_EQ(gs::compute_mel_encoder_input(mel, nullptr, 100, 1, out, T), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
}

// Block and window geometry of the graphs, and their host inputs.
TEST(GraniteEncoderInput, BlocksWindowsAndMasks) {
    // A block of 4 has 2 * 4 - 1 = 7 distances, from +3 to -3, around the table offset 8.
    EXPECT_EQ(gs::precompute_pos_rows(4, 8), (std::vector<int32_t>{11, 10, 9, 8, 7, 6, 5}));
    const float X = -INFINITY;
    // One row per query, one column per key. Padded queries are also left the real frame: a row of
    // nothing but -INFINITY would turn into NaN in the softmax.
    EXPECT_EQ(gs::precompute_last_block_mask(3, 1), (std::vector<float>{0, X, X, 0, X, X, 0, X, X}));
    EXPECT_EQ(gs::precompute_last_block_mask(3, 3), std::vector<float>(9, 0.0f));

    TempDir dir;
    gp::Plan plan;
    ModelPtr m = load_model(write_model(dir, "m.gguf", plan));
    ASSERT_NE(m, nullptr);
    const auto & model = static_cast<const gs::GraniteModel &>(*m);
    // With blocks of 4 and windows of 15, T = 31 gives 8 blocks with 31 - 28 = 3 frames in the
    // last, and 3 windows with 45 - 31 = 14 padded frames and 3 * 3 = 9 audio rows. For whole
    // blocks rem is the full 4, not 0.
    struct Row {
        int32_t T, n_blocks, rem;
        bool zero_pad;
        int32_t windows, pad, n_audio;
    } rows[] = {
        {1, 1, 1, true, 1, 14, 3},     // one frame: one block with one real frame
        {8, 2, 4, false, 1, 7, 3},     // whole blocks: no zero pad
        {16, 4, 4, false, 2, 14, 6},   // two windows, 14 padded frames
        {15, 4, 3, true, 1, 0, 3},     // one whole window
        {31, 8, 3, true, 3, 14, 9},
    };
    for (const Row & r : rows) {
        // The last field is no_alloc: the context holds only descriptions of tensors and graphs,
        // so shapes can be checked without computing anything.
        ggml_init_params ip = {size_t{8} << 20, nullptr, true};
        ggml_context * ctx = ggml_init(ip);
        const gs::EncoderGraph eg = gs::build_encoder_graph(ctx, model.w, model.hp, r.T, false);
        ASSERT_NE(eg.graph, nullptr) << r.T;
        EXPECT_EQ(eg.n_blocks, r.n_blocks) << r.T;
        EXPECT_EQ(eg.rem, r.rem) << r.T;
        EXPECT_EQ(eg.zero_pad != nullptr, r.zero_pad) << r.T;
        // The padding of the last block must be gone again from the output, which has one row per
        // real frame.
        EXPECT_EQ(eg.out->ne[1], r.T);
        const gs::ProjectorGraph pg = gs::build_projector_graph(ctx, model.w, model.hp, r.T);
        ASSERT_NE(pg.graph, nullptr) << r.T;
        EXPECT_EQ(pg.n_windows, r.windows) << r.T;
        EXPECT_EQ(pg.pad_frames, r.pad) << r.T;
        EXPECT_EQ(pg.pad != nullptr, r.pad > 0) << r.T;
        EXPECT_EQ(pg.n_audio, r.n_audio) << r.T;
        EXPECT_EQ(pg.out->ne[0], 64);
        EXPECT_EQ(pg.out->ne[1], r.n_audio);
        ggml_free(ctx);
    }

    // A window that does not give the three learned queries is refused.
    gs::GraniteHParams hp = model.hp;
    hp.window_size = 4;
    LogCapture log;
    ggml_init_params ip = {size_t{8} << 20, nullptr, true};
    ggml_context * ctx = ggml_init(ip);
    EXPECT_EQ(gs::build_projector_graph(ctx, model.w, hp, 16).graph, nullptr);
    EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR,
                             "granite projector: window_size 4 / downsample_rate 5 gives 0 queries per window; the "
                             "model has 3"))
        << log.all();
    ggml_free(ctx);
}

}  // namespace
}  // namespace granite_test
