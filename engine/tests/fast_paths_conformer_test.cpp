// The shared conformer encoder's fast forms against its plain ones, on the
// two families that build it with the CPU's own nodes: parakeet's recognizer
// and the sortformer diarizer (which runs parakeet's encoder inside its
// streaming pass). Every convolution form the switches force and the plain
// graph instead of the CPU nodes must give the default form's output within
// the rounding of what they swap (conv_forms.h), and the default forms must
// give the same bits on any thread count up to the processors the process
// has: each CPU node's chunks compute the same values whichever thread takes
// them (products/node_share.h), and ggml's own nodes give every output row
// to one thread.
//
// The matrices stay F32 here, so that nothing but the convolution forms and
// the summation order of the nodes tells the runs apart: an int8 or bfloat16
// product's rounding would hide a fault of a few percent (the packed-product
// tests hold those to their own bounds).
#include <gtest/gtest.h>


#include <cstring>
#include <initializer_list>
#include <functional>
#include <string>
#include <vector>

#include "arch/parakeet/encoder_graph.h"
#include "arch/parakeet/parakeet_model.h"
#include "arch/sortformer/sortformer_model.h"
#include "arch_fixture.h"
#include "conv_forms.h"
#include "engine_test_support.h"
#include "model_files.h"
#include "modelwriter.h"
#include "packed_case.h"
#include "profiles/parakeet_profile.h"
#include "profiles/sortformer_profile.h"
#include "same_bits.h"
#include "transcribe.h"

namespace {

using engine_test::ModelPtr;
using engine_test::TempDir;

// Two seconds of two tones and a little noise.
std::vector<float> audio() {
    std::vector<float> v(2 * 16000);
    uint32_t x = 12345;
    for (size_t i = 0; i < v.size(); ++i) {
        x = x * 1664525u + 1013904223u;
        const double t = static_cast<double>(i) / 16000.0;
        v[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 440 * t) + 0.2 * std::sin(2 * M_PI * 1250 * t) +
                                  0.05 * ((x >> 8) / 16777216.0 - 0.5));
    }
    return v;
}

struct Nodes;

struct Family {
    const char * name;
    std::vector<ggml_type> kernels;  // the convolution kernel types its files may hold
    // Writes a tiny model with convolution kernels of `kernel` into `dir`.
    std::string (*write)(const TempDir & dir, ggml_type kernel);
    // Loads `path` anew (weights copied, so that a form still reading a
    // kernel given back at packing would see zeros), runs the audio on
    // `threads` threads: the output, and the nodes of the model's encoder
    // graph.
    void (*run)(const std::string & path, int32_t threads, std::vector<float> & out, struct Nodes & nodes);
};

// Nodes of an encoder graph: the engine's own (the CPU nodes and the packed
// products) and ggml's flash attention.
struct Nodes {
    int own = 0, flash = 0;
};

// The nodes of the encoder graph of 200 mel frames (two seconds) that `w`,
// `hp` and `choices` build; the diarizer's streaming pass builds its encoder
// from the same blocks under the same choices.
Nodes nodes_of(const transcribe::parakeet::ParakeetWeights & w, const transcribe::parakeet::ParakeetHParams & hp,
               const transcribe::parakeet::EncoderChoices & choices) {
    ggml_init_params ip = {size_t(64) << 20, nullptr, true};
    ggml_context * ctx = ggml_init(ip);
    const transcribe::parakeet::EncoderBuild b =
        transcribe::parakeet::build_encoder_graph(ctx, w, hp, 200, transcribe::blocks::KvCast::Auto, choices, 1, false);
    EXPECT_NE(b.graph, nullptr);
    Nodes n;
    for (int i = 0; b.graph && i < ggml_graph_n_nodes(b.graph); ++i) {
        n.own += ggml_graph_node(b.graph, i)->op == GGML_OP_CUSTOM;
        n.flash += ggml_graph_node(b.graph, i)->op == GGML_OP_FLASH_ATTN_EXT;
    }
    ggml_free(ctx);
    return n;
}

ModelPtr load_fresh(const std::string & path) {
    ModelPtr m = engine_test::load_copied(path);
    EXPECT_NE(m, nullptr) << path;
    return m;
}

const Family kFamilies[] = {
    {"parakeet", {GGML_TYPE_F32, GGML_TYPE_F16},
     [](const TempDir & dir, ggml_type kernel) {
         modelwriter::parakeet::Plan plan;
         plan.d_model = 32;
         plan.d_ff = 64;
         plan.sub_channels = 8;
         plan.num_mels = 32;
         plan.conv_kernel = 5;
         plan.use_bias = true;
         plan.conv_type = kernel;
         return engine_test::write_gguf(dir, "parakeet.gguf", 23,
                                        [&](modelwriter::GgufBuilder & b) { modelwriter::parakeet::build(b, plan); });
     },
     [](const std::string & path, int32_t threads, std::vector<float> & out, Nodes & nodes) {
         ModelPtr m = load_fresh(path);
         ASSERT_NE(m, nullptr);
         const auto & model = static_cast<const transcribe::parakeet::ParakeetModel &>(*m);
         nodes = nodes_of(model.w, model.hp, model.choices);
         engine_test::SessionPtr s = engine_test::session(m.get(), threads);
         ASSERT_NE(s, nullptr);
         const std::vector<float> pcm = audio();
         ASSERT_EQ(transcribe_run(s.get(), pcm.data(), static_cast<int32_t>(pcm.size()), nullptr),
                   TRANSCRIBE_STATUS_OK);
         out = static_cast<const transcribe::parakeet::ParakeetSession &>(*s).enc_host;
     }},
    {"sortformer", {GGML_TYPE_F32},
     [](const TempDir & dir, ggml_type) {
         modelwriter::sortformer::Plan plan;  // random weights
         plan.enc_layers = 2;
         plan.enc_d_model = 32;
         plan.enc_d_ff = 64;
         plan.sub_channels = 8;
         plan.conv_kernel = 5;
         return engine_test::write_gguf(dir, "sortformer.gguf", 23,
                                        [&](modelwriter::GgufBuilder & b) { modelwriter::sortformer::build(b, plan); });
     },
     [](const std::string & path, int32_t threads, std::vector<float> & out, Nodes & nodes) {
         ModelPtr m = load_fresh(path);
         ASSERT_NE(m, nullptr);
         const auto & model = static_cast<const transcribe::sortformer::SortformerModel &>(*m);
         nodes = nodes_of(model.enc, model.enc_hp, model.enc_choices);
         transcribe_session_params sp;
         transcribe_session_params_init(&sp);
         sp.n_threads = threads;
         transcribe_diarize_session * raw = nullptr;
         ASSERT_EQ(transcribe_diarize_session_init(m.get(), &sp, &raw), TRANSCRIBE_STATUS_OK);
         engine_test::DiarSessionPtr s(raw);
         const std::vector<float> pcm = audio();
         ASSERT_EQ(transcribe_diarize(s.get(), pcm.data(), static_cast<int32_t>(pcm.size()), nullptr),
                   TRANSCRIBE_STATUS_OK);
         const float * probs = transcribe_diarize_probs(s.get());
         ASSERT_NE(probs, nullptr);
         const size_t n = static_cast<size_t>(transcribe_diarize_n_frames(s.get())) *
                          static_cast<size_t>(transcribe_diarize_n_speakers(s.get()));
         ASSERT_GT(n, 0u);
         out.assign(probs, probs + n);
     }},
};

const engine_test::ConvKernelCase * kernel_case(ggml_type type) {
    for (const engine_test::ConvKernelCase & c : engine_test::conv_kernel_cases()) {
        if (c.kernel == type) return &c;
    }
    return nullptr;
}

TEST(ConformerFastPaths, EveryConvolutionFormGivesTheDefaultOutput) {
    for (const Family & f : kFamilies)
    for (ggml_type kernel : f.kernels) {
        const engine_test::ConvKernelCase * c = kernel_case(kernel);
        ASSERT_NE(c, nullptr);
        SCOPED_TRACE(std::string(f.name) + ", " + c->what);
        TempDir dir;
        const std::string path = f.write(dir, kernel);
        int default_nodes = -1;
        engine_test::expect_conv_forms_match_default(
            [&](std::vector<float> & out) {
                Nodes nodes;
                ASSERT_NO_FATAL_FAILURE(f.run(path, 1, out, nodes));
                const int own = nodes.own;
                // The switch is read at this load: without the CPU nodes the
                // graph loses the attention and convolution-module nodes of
                // every layer and the subsampler's.
                const char * plain = std::getenv("TRANSCRIBE_NO_CPU_KERNELS");
                if (default_nodes < 0) {
                    default_nodes = own;
                    EXPECT_GE(own, 4) << "the CPU nodes in the default graph";
                } else if (plain && *plain && *plain != '0') {
                    EXPECT_LE(own, default_nodes - 4) << "the plain graph";
                }
            },
            c->tol);
    }
}

TEST(ConformerFastPaths, SameBitsOnAnyThreadCount) {
    for (const Family & f : kFamilies)
    for (ggml_type kernel : f.kernels) {
        SCOPED_TRACE(std::string(f.name) + ", " + ggml_type_name(kernel) + " kernels");
        TempDir dir;
        const std::string path = f.write(dir, kernel);
        engine_test::SameBitsAsTheFirstRun runs;
        for (int32_t threads : engine_test::thread_counts({1, 2, 3, 5})) {
            SCOPED_TRACE(std::to_string(threads) + " thread(s)");
            std::vector<float> got;
            Nodes nodes;
            ASSERT_NO_FATAL_FAILURE(f.run(path, threads, got, nodes));
            EXPECT_GE(nodes.own, 4) << "the CPU nodes in the default graph";
            ASSERT_NO_FATAL_FAILURE(runs.take(got));
        }
    }
}

}  // namespace

namespace {

// With the CPU's nodes the square attention is one node of their own; on
// the plain graph it goes through ggml's flash attention unless
// TRANSCRIBE_NO_FLASH (read at load by these families) asks for the
// soft-max form. With F32 weights the keys and values stay F32; the flash
// form takes the position scores as an F16 mask (a step of 4.9e-4 of each
// score) and sums in another order: with these small random weights that
// moves the output by a few millionths of its largest value, so 1e-4 bounds
// it with room; a wrong mask, scale or head order moves it by a tenth and
// more.
TEST(ConformerFastPaths, FlashAttentionGivesTheSoftMaxFormsOutput) {
    engine_test::ScopedEnv plain_graph("TRANSCRIBE_NO_CPU_KERNELS", "1");
    for (const Family & f : kFamilies) {
        SCOPED_TRACE(f.name);
        TempDir dir;
        const std::string path = f.write(dir, GGML_TYPE_F32);
        std::vector<float> soft_max, flash;
        Nodes with, without;
        {
            engine_test::ScopedEnv off("TRANSCRIBE_NO_FLASH", "1");
            ASSERT_NO_FATAL_FAILURE(f.run(path, 1, soft_max, without));
        }
        {
            engine_test::ScopedEnv off("TRANSCRIBE_NO_FLASH", nullptr);
            ASSERT_NO_FATAL_FAILURE(f.run(path, 1, flash, with));
        }
        EXPECT_EQ(without.flash, 0);
        EXPECT_GT(with.flash, 0) << "flash attention in the default graph";
        ASSERT_FALSE(soft_max.empty());
        EXPECT_LT(engine_test::apart_rel(soft_max, flash), 1e-4);
    }
}

}  // namespace
