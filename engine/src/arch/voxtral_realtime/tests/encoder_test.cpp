// The voxtral_realtime encoder pieces: the chunked convolution front equals
// the offline one, the graph builders refuse bad chunks, ring compaction
// moves every layer's rows, and the delay conditioning is computed once per
// delay.
#include <random>

#include "packed_case.h"
#include "realtime_fixture.h"
#include "runtime/session_compute.h"

namespace realtime_test {
namespace {

// A loaded model with one session, in a directory of its own. Members are destroyed in reverse
// order, so the session goes before the model and the model before the directory that holds its
// file; keep this order.
struct Bench {
    TempDir dir;
    ModelPtr m;
    SessionPtr s;
    // An unchecked downcast, like the one in sess(): valid only after open() has loaded a
    // voxtral_realtime model.
    const vr::Model & model() const { return static_cast<const vr::Model &>(*m); }
    vr::Session & sess() { return static_cast<vr::Session &>(*s); }
};

// Writes the tiny model, loads it and makes the session. It returns void because ASSERT_NE can
// only be used in such a function; after a failed load b.s stays null.
void open(Bench & b, const VoxtralRealtimeTiny & t = {}) {
    b.m = load_model(write_model(b.dir, "m.gguf", t));
    ASSERT_NE(b.m, nullptr);
    b.s = make_session(b.m.get());
}

// Normally distributed values from a fixed seed, so calls with the same n and seed give the same
// input and two runs can be compared.
std::vector<float> random_values(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> v(n);
    for (float & x : v) x = dist(rng);
    return v;
}

// Runs the same 24 mel frames once as a whole and once as three chunks of 8, then compares the
// convolution output value by value. The chunks can only agree if the two caches carry exactly the
// left context that the offline convolutions see.
TEST(RealtimeEncoder, ChunkedEmbedderEqualsOffline) {
    Bench b;
    open(b);
    const vr::HParams & hp = b.model().hp;
    const int32_t M = hp.enc_num_mel_bins, d = hp.enc_d_model;
    const std::vector<float> mel = random_values(static_cast<size_t>(24) * M, 7);  // frame-major

    // Offline over 24 frames: 12 convolution frames.
    ASSERT_TRUE(vr::new_compute_ctx(b.sess(), 64));
    vr::EncoderGraph g = vr::build_encoder_graph(b.sess().compute_ctx, b.model().w, hp, 24, true);
    ASSERT_NE(g.graph, nullptr);
    // The convolution front halves the frame rate: 24 mel frames become 12.
    ASSERT_EQ(g.T_enc, 12);
    std::vector<ggml_fp16_t> mask;
    vr::fill_sliding_mask(mask, 12, 12, 0, 0, hp.enc_sliding_window);
    std::vector<int32_t> pos(12);
    // The whole input is one piece, so positions simply count from 0 to 11.
    for (int i = 0; i < 12; ++i) pos[static_cast<size_t>(i)] = i;
    ASSERT_EQ(vr::stream_run_graph(b.sess(), b.model(), g.graph, [&] {
        ggml_backend_tensor_set(g.mel, mel.data(), 0, mel.size() * sizeof(float));
        ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    }, nullptr), TRANSCRIBE_STATUS_OK);
    std::vector<float> want(static_cast<size_t>(12) * d);
    // Reads the output of the convolution front, not the projector's, so the transformer layers
    // play no part in the comparison.
    ggml_backend_tensor_get(g.embedder_out, want.data(), 0, want.size() * sizeof(float));

    // Three chunks of 8 frames, caches carried from chunk to chunk.
    std::vector<float> c0(static_cast<size_t>(2) * M, 0.0f), c1(static_cast<size_t>(d), 0.0f), got;
    // Both caches start as zeros, standing for the silence to the left of the first frame. c0
    // holds two mel frames and c1 one row of d values.
    for (int c = 0; c < 3; ++c) {
        // Each chunk's graph is built in a fresh compute context, so whatever the next chunk needs
        // must be copied out to c0 and c1 before the loop comes round.
        ASSERT_TRUE(vr::new_compute_ctx(b.sess(), 64));
        vr::EmbedderChunkGraph e = vr::build_embedder_chunk_graph(b.sess().compute_ctx, b.model().w, hp, 8);
        ASSERT_NE(e.graph, nullptr);
        // Frame-major storage makes a chunk one contiguous block: chunk 2 starts at frame 16,
        // which is value 16 * M.
        const float * chunk = mel.data() + static_cast<size_t>(c) * 8 * M;
        ASSERT_EQ(vr::stream_run_graph(b.sess(), b.model(), e.graph, [&] {
            ggml_backend_tensor_set(e.mel_in, chunk, 0, static_cast<size_t>(8) * M * sizeof(float));
            ggml_backend_tensor_set(e.conv0_cache_in, c0.data(), 0, c0.size() * sizeof(float));
            ggml_backend_tensor_set(e.conv1_cache_in, c1.data(), 0, c1.size() * sizeof(float));
        }, nullptr), TRANSCRIBE_STATUS_OK);
        // 8 mel frames give 4 output frames, so three chunks add up to the 12 of the offline run.
        std::vector<float> out(static_cast<size_t>(4) * d);
        ggml_backend_tensor_get(e.out, out.data(), 0, out.size() * sizeof(float));
        got.insert(got.end(), out.begin(), out.end());
        // The last two of the chunk's 8 mel frames, 6 and 7, become the left context of the next
        // chunk. They are raw input, so the test copies them itself; the second cache is an
        // intermediate result and has to be read from the graph.
        std::copy(chunk + 6 * M, chunk + 8 * M, c0.begin());
        ggml_backend_tensor_get(e.conv1_cache_next, c1.data(), 0, c1.size() * sizeof(float));
    }
    ASSERT_EQ(got.size(), want.size());
    // A small tolerance instead of equality, because floating-point work over different graph
    // shapes may round differently. ASSERT stops at the first difference rather than printing
    // thousands.
    for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-4) << i;
}

// The offline encoder's projector output over `mel` (24 frames, frame-major).
std::vector<float> offline_tokens(const vr::Model & model, vr::Session & sess, const std::vector<float> & mel) {
    const vr::HParams & hp = model.hp;
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(vr::new_compute_ctx(sess, 64));
    vr::EncoderGraph g = vr::build_encoder_graph(sess.compute_ctx, model.w, hp, 24, true);
    EXPECT_NE(g.graph, nullptr);
    // An empty result lets the caller's comparison fail instead of reading a graph that was not
    // built.
    if (!g.graph) return {};
    std::vector<ggml_fp16_t> mask;
    vr::fill_sliding_mask(mask, g.T_enc, g.T_enc, 0, 0, hp.enc_sliding_window);
    std::vector<int32_t> pos(static_cast<size_t>(g.T_enc));
    for (int i = 0; i < g.T_enc; ++i) pos[static_cast<size_t>(i)] = i;
    EXPECT_EQ(vr::stream_run_graph(sess, model, g.graph, [&] {
        ggml_backend_tensor_set(g.mel, mel.data(), 0, mel.size() * sizeof(float));
        ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    }, nullptr), TRANSCRIBE_STATUS_OK);
    // Sized from the tensor itself, so the function holds for any projector width.
    std::vector<float> out(static_cast<size_t>(ggml_nelements(g.out)));
    ggml_backend_tensor_get(g.out, out.data(), 0, out.size() * sizeof(float));
    return out;
}

// Matrices stored as Q8_0 go through the product the defaults take for them
// (the int8 one where it takes 8-bit activations, else ggml's, which leaves
// them unpacked) and F16 ones through the float product (bf16, f32 on processors without bfloat16): seven per encoder layer and the projector's two are
// packed at load and their copied bytes given back, so a product that still
// read them would see zeros. The audio tokens stay within the rounding's
// error of the plain path over the same file (the family has no scalar
// reference of its encoder; the offline and streaming tests hold the plain
// path to the family's other runs).
TEST(RealtimeEncoder, PackedProductsStayWithinTheirRounding) {
    // Each case brings the matrix type to store and the products expected for it; the model file
    // is written anew for every case.
    for (const engine_test::PackCase & c : engine_test::encoder_pack_cases()) {
        SCOPED_TRACE(c.what);
        VoxtralRealtimeTiny spec;
        spec.matrix = c.matrix;
        spec.enc_ffn = 256;  // feed-forward matrices of whole pages, which packing gives back
        TempDir dir;
        const std::string path = write_model(dir, "m.gguf", spec);
        // The count passed on is the number of matrices that must be packed: with two encoder
        // layers it would be 7 * 2 + 2 = 16. The callback gives the audio tokens of whichever
        // model the helper hands it and leaves the second output untouched.
        engine_test::expect_packed_encoder(
            path, c, 7 * spec.enc_layers + 2, 0,
            engine_test::packed_count_of<vr::Model>,
            [&](transcribe_model * m, std::vector<float> & got, std::vector<double> &) {
                const auto & model = static_cast<const vr::Model &>(*m);
                SessionPtr s = make_session(m);
                // The fixed seed gives every model of a case the same mel, so differences in the
                // tokens come from the products alone.
                const std::vector<float> mel =
                    random_values(static_cast<size_t>(24) * static_cast<size_t>(model.hp.enc_num_mel_bins), 7);
                got = offline_tokens(model, static_cast<vr::Session &>(*s), mel);
            });
    }
}

// Checks the argument limits of the graph builders: each row calls one builder with a bad value
// and expects a null graph and an exact error line. The graphs are only built, never computed.
TEST(RealtimeEncoder, RefusedGraphs) {
    Bench b;
    open(b);
    const vr::HParams & hp = b.model().hp;
    ASSERT_TRUE(vr::new_compute_ctx(b.sess(), 64));
    ggml_context * ctx = b.sess().compute_ctx;
    causal_lm::KvCache ring;
    // A ring of 1536 positions made just for this test, because a session has none before a stream
    // begins. Its size is the limit that the encoder chunk rows test against.
    ASSERT_TRUE(causal_lm::kv_init(ring, b.model().plan.primary, 1536, hp.enc_n_heads, hp.enc_head_dim,
                                   hp.enc_n_layers, GGML_TYPE_F32));
    // `built` tells whether the builder returned a graph. The lambdas capture by reference, so the
    // table must not outlive ctx, ring and b.
    struct Row {
        const char * name;
        std::function<bool()> built;
        std::string message;
    } rows[] = {
        {"embedder chunk of 1", [&] { return vr::build_embedder_chunk_graph(ctx, b.model().w, hp, 1).graph != nullptr; },
         "voxtral_realtime embedder chunk: invalid n_new_mel=1"},
        {"embedder chunk of 7", [&] { return vr::build_embedder_chunk_graph(ctx, b.model().w, hp, 7).graph != nullptr; },
         "voxtral_realtime embedder chunk: invalid n_new_mel=7"},
        {"encoder chunk of 6 frames",
         [&] { return vr::build_encoder_chunk_graph(ctx, b.model().w, hp, ring, 6, 0, 0, 6, true).graph != nullptr; },
         "voxtral_realtime enc-chunk: invalid arg (n_new=6 write_slot=0 read_start=0 read_len=6 n_ctx=1536)"},
        {"write past the ring",
         [&] {
             // Writing 8 rows from slot 1529 would end at 1537, one past the ring, and so would
             // reading 37 from 1500. One slot lower, 1528 + 8 = 1536 fits exactly and is accepted
             // below.
             return vr::build_encoder_chunk_graph(ctx, b.model().w, hp, ring, 8, 1529, 1500, 37, true).graph != nullptr;
         },
         "voxtral_realtime enc-chunk: invalid arg (n_new=8 write_slot=1529 read_start=1500 read_len=37 n_ctx=1536)"},
        {"five mel frames", [&] { return vr::build_encoder_graph(ctx, b.model().w, hp, 5, true).graph != nullptr; },
         "voxtral_realtime encoder: T_enc=2 too small"},
        {"step over more than the cache",
         [&] { return vr::build_step_graph(ctx, b.model().w, hp, b.sess().dec_kv, nullptr, 2049, true).graph != nullptr; },
         "voxtral_realtime step: invalid arg (max_n_kv=2049)"},
        {"prefill over more than the cache",
         [&] {
             // The session's decoder cache has 2048 positions, so 2049 is the smallest prefill
             // that does not fit.
             return vr::build_prefill_graph(ctx, b.model().w, hp, b.sess().dec_kv, nullptr, 2049, true, false).graph !=
                    nullptr;
         },
         "voxtral_realtime prefill: invalid arg (T=2049)"},
        {"verify over more than the cache",
         [&] {
             return vr::build_verify_graph(ctx, b.model().w, hp, b.sess().dec_kv, nullptr, 2, 4096, true).graph !=
                    nullptr;
         },
         "voxtral_realtime verify: invalid arg (T_verify=2 max_n_kv=4096)"},
    };
    for (const Row & r : rows) {
        // A new capture for each row, so a message logged for an earlier row cannot satisfy this
        // one.
        LogCapture log;
        EXPECT_FALSE(r.built()) << r.name;
        EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR, r.message)) << r.name << "\n" << log.all();
    }
    // The accepted neighbours build.
    EXPECT_NE(vr::build_encoder_chunk_graph(ctx, b.model().w, hp, ring, 8, 1528, 1500, 36, true).graph, nullptr);
    // The limit is inclusive: 2048 positions use the whole cache.
    EXPECT_NE(vr::build_verify_graph(ctx, b.model().w, hp, b.sess().dec_kv, nullptr, 1, 2048, true).graph, nullptr);
    // Freed by hand, and before `b` goes out of scope, because the ring was allocated on a backend
    // that belongs to the model.
    ring.free();
}

// Fills the ring with values that tell where they came from, compacts it, and checks in every
// layer that the kept rows moved to the front.
TEST(RealtimeEncoder, RingCompaction) {
    Bench b;
    open(b);
    // Beginning a stream is what allocates the encoder ring; before that its tensors are null.
    ASSERT_EQ(begin(b.s.get(), nullptr), TRANSCRIBE_STATUS_OK);
    const vr::HParams & hp = b.model().hp;
    causal_lm::KvCache & ring = b.sess().enc_ring;
    // W is the number of values in one row, all heads together, and C the number of rows. The
    // layers lie one after another, C * W values each, so row r of layer l starts at (l * C + r) *
    // W.
    const size_t W = static_cast<size_t>(hp.enc_n_heads) * hp.enc_head_dim, C = static_cast<size_t>(ring.n_ctx);
    const size_t per_layer = C * W, n = per_layer * static_cast<size_t>(hp.enc_n_layers);
    std::vector<float> k(n), v(n);
    // Each value is its own index, negated in v, so a row from the wrong place or a mix-up of k
    // and v shows at once.
    for (size_t i = 0; i < n; ++i) k[i] = static_cast<float>(i), v[i] = -static_cast<float>(i);
    ggml_backend_tensor_set(ring.k, k.data(), 0, n * sizeof(float));
    ggml_backend_tensor_set(ring.v, v.data(), 0, n * sizeof(float));
    // Keeps the last 750 of the 1400 rows written: rows 650 to 1399 move to 0 to 749. Source and
    // target share rows 650 to 749, so the move has to cope with overlap.
    vr::compact_enc_ring(b.sess(), b.model(), 750, 1400);
    std::vector<float> k2(n), v2(n);
    ggml_backend_tensor_get(ring.k, k2.data(), 0, n * sizeof(float));
    ggml_backend_tensor_get(ring.v, v2.data(), 0, n * sizeof(float));
    for (size_t l = 0; l < static_cast<size_t>(hp.enc_n_layers); ++l) {
        // The first two kept rows and the last one; row 749 must come from row 1399.
        for (size_t row : {size_t{0}, size_t{1}, size_t{749}}) {
            const size_t at = l * per_layer + row * W, from = l * per_layer + (row + 650) * W;
            // The first value of the row is checked in k and the last in v, so a row copied short
            // or shifted is noticed.
            EXPECT_EQ(k2[at], k[from]) << l << " " << row;
            EXPECT_EQ(v2[at + W - 1], v[from + W - 1]) << l << " " << row;
        }
        // Rows from the write slot on are untouched.
        EXPECT_EQ(k2[l * per_layer + 1400 * W], k[l * per_layer + 1400 * W]);
    }
}

TEST(RealtimeEncoder, DelayConditioning) {
    // Delay 0: cosines of 0, then sines of 0.
    const std::vector<float> e = vr::time_embedding(0, {1.0f, 0.5f, 0.25f}, 6);
    EXPECT_EQ(e, (std::vector<float>{1, 1, 1, 0, 0, 0}));
    const std::vector<float> e3 = vr::time_embedding(3, {1.0f, 0.5f}, 4);
    // Delay 3 times frequency 0.5 gives the angle 1.5. With two frequencies the cosines fill
    // indices 0 and 1 and the sines 2 and 3, so index 1 and index 3 belong to the same frequency.
    EXPECT_FLOAT_EQ(e3[1], static_cast<float>(std::cos(1.5)));
    EXPECT_FLOAT_EQ(e3[3], static_cast<float>(std::sin(1.5)));

    Bench b;
    open(b);
    ASSERT_EQ(vr::compute_ada_scales(b.sess(), b.model(), 4), TRANSCRIBE_STATUS_OK);
    const ggml_tensor * first = b.sess().ada_scales;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->ne[0], 128);
    EXPECT_EQ(first->ne[1], 2);
    // The same delay again must keep the existing tensor, which the pointer comparison shows.
    ASSERT_EQ(vr::compute_ada_scales(b.sess(), b.model(), 4), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(b.sess().ada_scales, first);
    std::vector<float> a4(256), a9(256);
    // Delay 4 has to be read out before delay 9 is computed, since the session holds the scales of
    // one delay at a time. The 256 values are the 128 x 2 checked above.
    ggml_backend_tensor_get(b.sess().ada_scales, a4.data(), 0, a4.size() * sizeof(float));
    ASSERT_EQ(vr::compute_ada_scales(b.sess(), b.model(), 9), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(b.sess().ada_delay, 9);
    ggml_backend_tensor_get(b.sess().ada_scales, a9.data(), 0, a9.size() * sizeof(float));
    // Different delays must give different scales; otherwise the delay would have no effect on the
    // decoder.
    EXPECT_NE(a4, a9);
}

}  // namespace
}  // namespace realtime_test
