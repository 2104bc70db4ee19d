// The three granite_nar graphs against the scalar references: the encoder
// (block attention across a ragged last block, self-conditioning halfway up,
// captured layers, the pooled BPE windows), the projector (padded and whole
// windows, with and without blocks) and the decoder (grouped and plain heads,
// fused and explicit attention, logits and on-device argmax); and their
// geometry and refusals.
#include "granite_nar_fixture.h"
#include "packed_case.h"

namespace granite_nar_test {
namespace {

// Keeps the temporary directory and the loaded model alive for the length of a test, since the
// graph builders take weights that belong to the model. Members are destroyed in reverse order, so
// model_ goes before dir_ and the model is released while its directory still exists.
class NarGraphs : public ::testing::Test {
protected:
    // Writes a file for the plan, loads it into model_ and returns a reference into that model. A
    // second call within one test replaces model_, so a reference from an earlier call must not be
    // used afterwards. The check is EXPECT because gtest's ASSERT macros work only in functions
    // returning void; the parameterised tests assert model_ again themselves.
    const gn::GraniteNarModel & model(const mw::Plan & plan) {
        model_ = load(write_model(dir_, plan));
        EXPECT_TRUE(model_);
        return model_of(model_.get());
    }
    TempDir dir_;
    ModelPtr model_;
};

// The encoder's inputs as the run fills them.
void fill_encoder(const gn::GraniteNarEncoderGraph & g, const gn::GraniteNarHParams & hp,
                  const std::vector<float> & features) {
    // The graph's input tensors have no storage until the graph is allocated, so this has to run
    // as the callback given to CpuRun, not right after the build.
    write(g.mel_in, features);
    write(g.pos_rows, gn::precompute_pos_rows(hp.enc_context_size, hp.enc_max_pos_emb));
    const size_t cc = size_t(hp.enc_context_size) * size_t(hp.enc_context_size);
    // One c x c mask per attention block, laid end to end and zero to begin with, which masks
    // nothing in the whole blocks. With c = 8 and T = 13 there are two blocks, so 2 x 64 = 128
    // values.
    std::vector<float> mask(cc * size_t(g.n_blocks), 0.0f);
    const std::vector<float> last = gn::precompute_last_block_mask(hp.enc_context_size, g.t_last);
    // Only the last block can be short, so its mask overwrites the final cc values: indices 64 to
    // 127 in the example, built for t_last = 5. When the run has a single block, this replaces the
    // whole vector.
    std::copy(last.begin(), last.end(), mask.end() - static_cast<std::ptrdiff_t>(cc));
    write(g.block_mask, mask);
    // The padding tensor exists only when the last block is ragged. It is a graph input like the
    // others, so its zeros must be written; allocation does not clear memory.
    if (g.zero_pad) write(g.zero_pad, std::vector<float>(static_cast<size_t>(ggml_nelements(g.zero_pad)), 0.0f));
}

// One encoder shape and the geometry it must give. The wanted numbers follow from c = 8 and G = 4:
// for T = 13, blocks = ceil(13 / 8) = 2, t_last = 13 - 8 = 5 and windows = ceil(13 / 4) = 4.
// Padding is wanted exactly when t_last is below 8; at T = 16 the last block is full, so t_last is
// 8, not 0.
struct EncoderCase {
    const char * name;
    uint32_t layers;
    std::vector<int32_t> captures;
    int32_t T;
    int32_t want_blocks, want_t_last, want_windows;
    bool want_zero_pad;
};

// Joins the model-holding fixture with gtest's parameter interface, so the TEST_P bodies can call
// model() as the TEST_F ones do. NarProjector and NarDecoder are built the same way.
class NarEncoder : public NarGraphs, public ::testing::WithParamInterface<EncoderCase> {};

// Checks the geometry fields first, which needs no computation, then runs the graph and compares
// each output with the scalar reference over the same weights and features. The floats get a
// tolerance; the token ids must be equal.
TEST_P(NarEncoder, MatchesScalarReference) {
    const EncoderCase c = GetParam();
    mw::Plan plan;
    plan.enc_layers = c.layers;
    plan.layer_indices = c.captures;
    // The loader refuses a file whose projector layer count differs from the number of captured
    // layers, so this count has to follow the list.
    plan.num_encoder_layers = static_cast<uint32_t>(c.captures.size());
    const gn::GraniteNarModel & m = model(plan);
    ASSERT_TRUE(model_);
    const std::vector<float> features = random_values(size_t(c.T) * m.hp.enc_input_dim, 3);
    // The context owns the graph and its tensors, while g holds bare pointers into it, so gc must
    // outlive each use of g.
    GraphCtx gc(gn::k_encoder_ctx_bytes);
    gn::GraniteNarEncoderGraph g = gn::build_encoder_graph(gc.ctx, m.w, m.hp, c.T, false);
    ASSERT_NE(g.graph, nullptr);
    EXPECT_EQ(g.n_blocks, c.want_blocks);
    EXPECT_EQ(g.t_last, c.want_t_last);
    EXPECT_EQ(g.n_windows, c.want_windows);
    EXPECT_EQ(g.zero_pad != nullptr, c.want_zero_pad);
    CpuRun run;
    ASSERT_TRUE(run(g.graph, [&] { fill_encoder(g, m.hp, features); }));

    const EncoderRef r = encoder_reference(m, features);
    expect_close(read<float>(g.cat_out), flat(r.cat), 2e-5, 1e-4, "captured layers");
    expect_close(read<float>(g.ctc_logits), flat(r.ctc_logits), 2e-5, 1e-4, "middle CTC logits");
    expect_close(read<float>(g.blank_probs), r.blank, 1e-6, 1e-4, "blank probabilities");
    expect_close(read<float>(g.window_mass), r.mass, 1e-5, 1e-4, "window masses");
    // The argmax ids come as a list of tensors, each covering a run of consecutive windows.
    // Joining them in list order gives one id per window, the order in which the reference lists
    // them.
    std::vector<int32_t> ids;
    for (ggml_tensor * t : g.bpe_ids) {
        const std::vector<int32_t> part = read<int32_t>(t);
        ids.insert(ids.end(), part.begin(), part.end());
    }
    EXPECT_EQ(ids, r.bpe_ids);
}

// c = 8 frames per attention block, G = 4 frames per BPE window.
INSTANTIATE_TEST_SUITE_P(
    NarShapes, NarEncoder,
    ::testing::Values(EncoderCase{"ragged_last_block", 4, {2, -1}, 13, 2, 5, 4, true},
                      EncoderCase{"whole_blocks", 4, {2, -1}, 16, 2, 8, 4, false},
                      EncoderCase{"one_frame_in_last_block", 4, {-1}, 9, 2, 1, 3, true},
                      EncoderCase{"shorter_than_a_window", 4, {1}, 3, 1, 3, 1, true},
                      EncoderCase{"odd_stack_captures_block_zero", 5, {0, 3, -2}, 11, 2, 3, 3, true}),
    [](const auto & info) { return std::string(info.param.name); });

// A file whose matrices are Q8_0 (here with F16 point-wise kernels) sends the
// encoder's and projector's matrices, point-wise kernels included, through
// the int8 product where it takes 8-bit activations (elsewhere the defaults
// leave the matrices to ggml's Q8_0 product and send the kernels through the
// float product): packed at load, their copied bytes given back, so a
// product that still read the stored bytes would see zeros. The captured
// layers and the middle CTC logits must stay within the rounding's error of
// the reference (over the plain model's weights) and of the plain path; the
// text decoder's matrices stay unpacked.
TEST(NarEncoderPacked, Q8MatricesThroughTheInt8Product) {
    mw::Plan plan = mw::q8_plan();
    plan.bpe_output_dim = 32;
    TempDir dir;
    const std::string path = write_model(dir, plan);
    const int32_t T = 13;
    const std::vector<float> features = random_values(size_t(T) * plan.input_dim, 3);

    // Results of the plain pass, kept so that the packed pass can be compared with them as well as
    // with the reference.
    struct Out {
        std::vector<float> cat, ctc;
    } plain;
    EncoderRef ref;
    // The plain pass must come first: it fills ref and plain, which the packed pass reads. The
    // reference cannot be computed in the second pass, because packing gives back the stored bytes
    // it would be read from.
    for (const bool packed : {false, true}) {
        // Packing happens at load, so this guard has to be in place before load_copied. It is made
        // anew in each pass and ends with it, so the plain setting of the first pass does not
        // reach the second.
        const engine_test::PlainPath plain_path(!packed);
        const bool int8 = packed && engine_test::q8_packed_by_default();
        SCOPED_TRACE(int8 ? "int8 product" : packed ? "the defaults: ggml's Q8_0 product" : "plain path");
        ModelPtr model = engine_test::load_copied(path);
        ASSERT_NE(model, nullptr);
        const gn::GraniteNarModel & m = model_of(model.get());
        // Six whole-encoder and projector matrices, nine per block and six per
        // projector block; where the matrices stay for ggml's product, only
        // the blocks' two point-wise kernels (the float product).
        const size_t n_packed = engine_test::packed_by_default(
            plan.matrix_type, 6 + 9 * plan.enc_layers + 6 * plan.prj_layers, 2 * plan.enc_layers);
        // The plain path may leave m.packed null, which counts as zero packed matrices. An exact
        // count catches a matrix that silently fell back to the unpacked product, which the
        // tolerances below would not show.
        EXPECT_EQ(m.packed ? m.packed->count() : 0u, packed ? n_packed : 0u);
        if (!packed) ref = encoder_reference(m, features);  // the stored weights, still readable
        GraphCtx gc(gn::k_encoder_ctx_bytes);
        gn::GraniteNarEncoderGraph g = gn::build_encoder_graph(gc.ctx, m.w, m.hp, T, false);
        CpuRun run;
        ASSERT_TRUE(run(g.graph, [&] { fill_encoder(g, m.hp, features); }));
        const Out got{read<float>(g.cat_out), read<float>(g.ctc_logits)};
        // The bounds are relative errors against the reference. The packed pass gets slightly more
        // room, 0.04 against 0.03, as rounding activations to 8 bits adds to the rounding of the
        // weights. Both are far wider than the 1e-4 scale used for float weights.
        const double tol = packed ? 0.04 : 0.03;
        EXPECT_LT(engine_test::apart_rel(flat(ref.cat), got.cat), tol);
        EXPECT_LT(engine_test::apart_rel(flat(ref.ctc_logits), got.ctc), tol);
        if (!packed) {
            // Nothing to compare with yet: the checks after this need a finished plain pass and an
            // output from the packed one.
            plain = got;
            continue;
        }
        EXPECT_LT(engine_test::apart_rel(plain.cat, got.cat), tol);
        EXPECT_LT(engine_test::apart_rel(plain.ctc, got.ctc), tol);
    }
}

// Checks which intermediate tensors are exposed, by name. The graph is built but not run, since
// names are set at build time. Extra taps would pass, except block 3's output, which must be
// absent.
TEST_F(NarGraphs, EncoderTapsFollowTheStackDepth) {
    mw::Plan plan;
    plan.enc_layers = 5;  // middle CTC after block 1; taps of blocks 1, 2 and 4
    const gn::GraniteNarModel & m = model(plan);
    GraphCtx gc(gn::k_encoder_ctx_bytes);
    gn::GraniteNarEncoderGraph g = gn::build_encoder_graph(gc.ctx, m.w, m.hp, 10, false);
    ASSERT_NE(g.graph, nullptr);
    std::vector<std::string> names;
    for (ggml_tensor * t : g.taps) names.push_back(ggml_get_name(t));
    for (const char * want : {"enc.input_linear.out", "enc.block.0.post_ff1", "enc.block.0.post_attn",
                              "enc.block.0.post_conv", "enc.block.0.post_ff2", "enc.block.0.out", "enc.block.1.out",
                              "enc.block.2.out", "enc.block.4.out", "enc.ctc_logits"}) {
        // EXPECT lets the loop go on, so a single run reports all the missing names.
        EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
    }
    EXPECT_EQ(std::find(names.begin(), names.end(), "enc.block.3.out"), names.end());
    EXPECT_STREQ(ggml_get_name(g.cat_out), "enc.cat_out");
}

// The loader already refuses such a list, so the test loads a good model and alters a copy of its
// hyper-parameters to reach the graph builder's own check. A refusal shows as a null graph and an
// error line.
TEST_F(NarGraphs, EncoderRefusesACaptureOutsideTheStack) {
    const gn::GraniteNarModel & m = model(mw::Plan{});
    for (int32_t e : {5, -5}) {
        gn::GraniteNarHParams hp = m.hp;
        // Entry 2 is valid and comes first, so the message must name the second entry, not merely
        // report that the list is wrong.
        hp.enc_layer_indices = {2, e};
        GraphCtx gc(gn::k_encoder_ctx_bytes);
        // A new capture for each entry keeps the line logged for 5 from being searched when -5 is
        // tried.
        LogCapture log;
        const gn::GraniteNarEncoderGraph g = gn::build_encoder_graph(gc.ctx, m.w, hp, 10, false);
        EXPECT_EQ(g.graph, nullptr);
        EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR,
                                 "granite_nar encoder: missing capture for layer index " + std::to_string(e)))
            << log.all();
    }
}

// An output size of 0 means the file has no BPE head, and the loader leaves bpe_w null. The
// builder must still return a graph, with the window outputs left out, so callers have to test
// window_mass and bpe_ids before reading them.
TEST_F(NarGraphs, EncoderWithoutBpeHeadHasNoWindows) {
    mw::Plan plan;
    plan.bpe_output_dim = 0;
    const gn::GraniteNarModel & m = model(plan);
    GraphCtx gc(gn::k_encoder_ctx_bytes);
    const gn::GraniteNarEncoderGraph g = gn::build_encoder_graph(gc.ctx, m.w, m.hp, 10, false);
    ASSERT_NE(g.graph, nullptr);
    EXPECT_EQ(g.window_mass, nullptr);
    EXPECT_TRUE(g.bpe_ids.empty());
}

// With one window per frame, 300 frames give 300 windows, split into argmax runs of at most 256:
// 256 and then 300 - 256 = 44. The size is asserted because both entries are indexed right after
// it.
TEST_F(NarGraphs, ManyWindowsGoThroughSeveralArgmaxRuns) {
    mw::Plan plan;
    plan.bpe_pool_window = 1;  // one window per frame
    const gn::GraniteNarModel & m = model(plan);
    const int32_t T = 300;
    const std::vector<float> features = random_values(size_t(T) * m.hp.enc_input_dim, 5);
    GraphCtx gc(gn::k_encoder_ctx_bytes);
    gn::GraniteNarEncoderGraph g = gn::build_encoder_graph(gc.ctx, m.w, m.hp, T, false);
    ASSERT_EQ(g.bpe_ids.size(), 2u);
    EXPECT_EQ(ggml_nelements(g.bpe_ids[0]), 256);
    EXPECT_EQ(ggml_nelements(g.bpe_ids[1]), 44);
    CpuRun run;
    ASSERT_TRUE(run(g.graph, [&] { fill_encoder(g, m.hp, features); }));
    std::vector<int32_t> ids = read<int32_t>(g.bpe_ids[0]);
    const std::vector<int32_t> tail = read<int32_t>(g.bpe_ids[1]);
    ids.insert(ids.end(), tail.begin(), tail.end());
    // Equality over the joined list also proves the order of the runs and that no window is lost
    // or repeated at the border between 255 and 256.
    EXPECT_EQ(ids, encoder_reference(m, features).bpe_ids);
}

// A pooling window longer than the run is one window of the run's frames:
// the padding adds nothing to its mass or its pooled frame, so a window of T
// frames gives the same bits, and a file's huge window neither overflows
// nor pads to its length.
TEST_F(NarGraphs, AWindowLongerThanTheRunPoolsAsOneWindowOfItsFrames) {
    const int32_t T = 7;
    struct Run {
        float mass;
        std::vector<int32_t> ids;
    };
    // Builds, loads and runs one model per window length. It returns copied values, because the
    // next call replaces model_ and the graph context ends with the lambda. The features use a
    // fixed seed, so the window length is the one thing that differs between calls. Checks are
    // EXPECT, as the lambda returns a value.
    const auto run_with = [&](uint32_t window) {
        mw::Plan plan;
        plan.bpe_pool_window = window;
        const gn::GraniteNarModel & m = model(plan);
        const std::vector<float> features = random_values(size_t(T) * m.hp.enc_input_dim, 11);
        GraphCtx gc(gn::k_encoder_ctx_bytes);
        gn::GraniteNarEncoderGraph g = gn::build_encoder_graph(gc.ctx, m.w, m.hp, T, false);
        EXPECT_EQ(g.n_windows, 1);
        CpuRun cpu;
        EXPECT_TRUE(cpu(g.graph, [&] { fill_encoder(g, m.hp, features); }));
        // at() throws on an empty result, so a graph without windows fails the test instead of
        // being read past its end.
        return Run{read<float>(g.window_mass).at(0), read<int32_t>(g.bpe_ids.at(0))};
    };
    const Run exact = run_with(T);
    // 8 is the smallest length above T = 7. 2147483647 is the largest int32, where rounding up as
    // (7 + window - 1) / window in 32 bits would overflow.
    for (const uint32_t window : {8u, 4096u, 2147483647u}) {
        SCOPED_TRACE(window);
        const Run longer = run_with(window);
        // Compares the bits, not the values: a mass that merely rounds close to the exact one must
        // fail. This is stricter than ==, which takes 0.0 and -0.0 as equal.
        EXPECT_EQ(std::memcmp(&longer.mass, &exact.mass, sizeof(float)), 0) << longer.mass << " vs " << exact.mass;
        EXPECT_EQ(longer.ids, exact.ids);
    }
}

// One projector shape. Windows are the frames divided by 6, rounded up, and the pad fills the last
// one: T = 13 gives 3 windows and 3 x 6 - 13 = 5 padded frames; T = 12 gives 2 and no pad.
struct ProjectorCase {
    const char * name;
    uint32_t blocks;
    int32_t T;
    int32_t want_windows, want_pad;
};

class NarProjector : public NarGraphs, public ::testing::WithParamInterface<ProjectorCase> {};

TEST_P(NarProjector, MatchesScalarReference) {
    const ProjectorCase c = GetParam();
    mw::Plan plan;
    plan.prj_layers = c.blocks;
    const gn::GraniteNarModel & m = model(plan);
    ASSERT_TRUE(model_);
    // Each input frame holds the captured layers side by side, so its width is the encoder width
    // times their number, for example 16 x 2 = 32.
    const size_t width = size_t(m.hp.prj_encoder_dim) * m.hp.prj_num_encoder_layers;
    const std::vector<float> captured = random_values(size_t(c.T) * width, 9, 2.0f);
    GraphCtx gc(gn::k_projector_ctx_bytes);
    gn::GraniteNarProjectorGraph g = gn::build_projector_graph(gc.ctx, m.w, m.hp, c.T);
    ASSERT_NE(g.graph, nullptr);
    EXPECT_EQ(g.nb, c.want_windows);
    EXPECT_EQ(g.pad, c.want_pad);
    EXPECT_EQ(g.q, 2);
    // Each window gives q = 6 / 3 = 2 tokens whether or not it is padded, so 13 frames make 3 x 2
    // = 6 tokens.
    EXPECT_EQ(g.tokens, c.want_windows * 2);
    EXPECT_EQ(g.t_pad_zero != nullptr, c.want_pad > 0);
    CpuRun run;
    ASSERT_TRUE(run(g.graph, [&] {
        write(g.enc_in, captured);
        if (g.t_pad_zero) write(g.t_pad_zero, std::vector<float>(static_cast<size_t>(ggml_nelements(g.t_pad_zero)), 0.0f));
    }));
    Frames rows;
    // Cuts the same flat values into one row per frame for the reference, so both sides see
    // identical input.
    for (int32_t t = 0; t < c.T; ++t) {
        rows.emplace_back(captured.begin() + static_cast<std::ptrdiff_t>(t * width),
                          captured.begin() + static_cast<std::ptrdiff_t>((t + 1) * width));
    }
    expect_close(read<float>(g.out), flat(projector_reference(m, rows)), 2e-5, 1e-4, "audio embeddings");
}

// Blocks of 6 frames, 3 frames per query.
INSTANTIATE_TEST_SUITE_P(NarWindows, NarProjector,
                         ::testing::Values(ProjectorCase{"whole_windows", 1, 12, 2, 0},
                                           ProjectorCase{"padded_last_window", 2, 13, 3, 5},
                                           ProjectorCase{"no_blocks", 0, 7, 2, 5}),
                         [](const auto & info) { return std::string(info.param.name); });

// Other sizes than the parameterised cases: 31 frames in blocks of 15 need ceil(31 / 15) = 3
// windows, 45 - 31 = 14 padded frames, q = 15 / 5 = 3 and 3 x 3 = 9 tokens. The graph is not run.
TEST_F(NarGraphs, ProjectorGeometryAndRefusal) {
    mw::Plan plan;
    plan.block_size = 15;
    plan.downsample_rate = 5;
    const gn::GraniteNarModel & m = model(plan);
    GraphCtx gc(gn::k_projector_ctx_bytes);
    const gn::GraniteNarProjectorGraph g = gn::build_projector_graph(gc.ctx, m.w, m.hp, 31);
    EXPECT_EQ(g.nb, 3);
    EXPECT_EQ(g.pad, 14);
    EXPECT_EQ(g.q, 3);
    EXPECT_EQ(g.tokens, 9);
    gn::GraniteNarHParams hp = m.hp;
    // 16 % 3 = 1, so the hidden width cannot be split evenly between the heads. The change is made
    // on a copy, after a load that succeeded.
    hp.prj_n_heads = 3;
    LogCapture log;
    EXPECT_EQ(gn::build_projector_graph(gc.ctx, m.w, hp, 31).graph, nullptr);
    EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR, "granite_nar projector: prj_hidden (16) % n_heads (3) != 0"));
}

// One decoder shape. With 4 heads and 2 key/value heads, two query heads share each key/value
// head; equal counts give plain attention. flash picks the fused or the explicit attention, and
// both are held to the same reference and tolerances.
struct DecoderCase {
    const char * name;
    uint32_t heads, kv_heads;
    bool flash;
    float logits_scaling;
    int32_t n_audio, n_text;
};

class NarDecoder : public NarGraphs, public ::testing::WithParamInterface<DecoderCase> {};

TEST_P(NarDecoder, LogitsAndArgmaxMatchScalarReference) {
    const DecoderCase c = GetParam();
    mw::Plan plan;
    plan.dec_heads = c.heads;
    plan.dec_kv_heads = c.kv_heads;
    plan.logits_scaling = c.logits_scaling;
    const gn::GraniteNarModel & m = model(plan);
    ASSERT_TRUE(model_);
    const int32_t Hd = m.hp.dec_hidden;
    const std::vector<float> audio_rows = random_values(size_t(c.n_audio) * Hd, 13, 0.5f);
    std::vector<int32_t> text(static_cast<size_t>(c.n_text));
    // Spreads the ids over the vocabulary while the modulo keeps them inside it: with 20 entries
    // they begin 3, 10, 17, 4.
    for (int32_t i = 0; i < c.n_text; ++i) text[static_cast<size_t>(i)] = (7 * i + 3) % m.hp.dec_vocab_size;
    // One running count over audio and text together, so the positions do not start again at 0
    // where the other part begins.
    std::vector<int32_t> positions(static_cast<size_t>(c.n_audio + c.n_text));
    for (size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<int32_t>(i);
    Frames rows;
    for (int32_t a = 0; a < c.n_audio; ++a) {
        rows.emplace_back(audio_rows.begin() + a * Hd, audio_rows.begin() + (a + 1) * Hd);
    }
    const Frames want = decoder_reference(m, rows, text);

    GraphCtx gc;
    // The last argument chooses the output: true gives text_logits and no argmax tensors, false
    // the reverse. The test builds both forms from the same inputs and checks that the other
    // output is absent.
    gn::GraniteNarDecoderGraph g = gn::build_forward_graph(gc.ctx, m.w, m.hp, c.n_audio, c.n_text, c.flash, true);
    ASSERT_NE(g.graph, nullptr);
    ASSERT_NE(g.text_logits, nullptr);
    EXPECT_TRUE(g.argmax_ids.empty());
    CpuRun run;
    // Takes the graph as a parameter because each of the two graphs has input tensors of its own,
    // which must be filled separately.
    auto fill = [&](const gn::GraniteNarDecoderGraph & d) {
        write(d.audio_in, audio_rows);
        write(d.text_ids, text);
        write(d.positions, positions);
    };
    ASSERT_TRUE(run(g.graph, [&] { fill(g); }));
    expect_close(read<float>(g.text_logits), flat(want), 1e-4, 1e-3, "text logits");

    gn::GraniteNarDecoderGraph a = gn::build_forward_graph(gc.ctx, m.w, m.hp, c.n_audio, c.n_text, c.flash, false);
    ASSERT_NE(a.graph, nullptr);
    EXPECT_EQ(a.text_logits, nullptr);
    // Rounds up to runs of 256 text positions: 8 gives (8 + 255) / 256 = 1 and 300 gives 555 / 256
    // = 2.
    ASSERT_EQ(a.argmax_ids.size(), static_cast<size_t>((c.n_text + 255) / 256));
    CpuRun run_ids;
    ASSERT_TRUE(run_ids(a.graph, [&] { fill(a); }));
    std::vector<int32_t> ids;
    for (ggml_tensor * t : a.argmax_ids) {
        const std::vector<int32_t> part = read<int32_t>(t);
        ids.insert(ids.end(), part.begin(), part.end());
    }
    // The expected ids are taken from the reference logits, not from the first graph's, so the
    // on-device argmax is checked independently of the logits graph.
    std::vector<int32_t> want_ids;
    for (const Vec & l : want) want_ids.push_back(static_cast<int32_t>(argmax(l)));
    EXPECT_EQ(ids, want_ids);
}

INSTANTIATE_TEST_SUITE_P(
    NarHeads, NarDecoder,
    ::testing::Values(DecoderCase{"grouped_explicit", 4, 2, false, 4.0f, 5, 8},
                      DecoderCase{"grouped_fused", 4, 2, true, 4.0f, 5, 8},
                      DecoderCase{"four_share_one", 4, 1, false, 4.0f, 3, 9},
                      DecoderCase{"plain_heads_fused", 2, 2, true, 4.0f, 4, 8},
                      DecoderCase{"logits_scaling_one", 4, 2, false, 1.0f, 2, 8},
                      DecoderCase{"logits_scaling_zero", 4, 2, true, 0.0f, 2, 8},
                      DecoderCase{"two_argmax_runs", 4, 2, true, 4.0f, 4, 300}),
    [](const auto & info) { return std::string(info.param.name); });

TEST_F(NarGraphs, DecoderRefusesEmptyParts) {
    const gn::GraniteNarModel & m = model(mw::Plan{});
    GraphCtx gc;
    // Each pair empties one part and leaves the other valid, so neither check can hide behind the
    // other. The message must carry both counts.
    for (auto [na, nt] : {std::pair{0, 8}, std::pair{3, 0}}) {
        LogCapture log;
        EXPECT_EQ(gn::build_forward_graph(gc.ctx, m.w, m.hp, na, nt, true, false).graph, nullptr);
        EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR, "granite_nar decoder: invalid (n_audio=" + std::to_string(na) +
                                                           ", n_text=" + std::to_string(nt) + ")"));
    }
}

}  // namespace
}  // namespace granite_nar_test
