// Every fast path of the decoders against its plain counterpart, in one
// process, on the families that take it. Each model is loaded twice from the
// same file with its weights copied (so that a product still reading bytes
// that packing gave back would see zeros), once per set of paths
// (products/paths.h); the in-place Q8_0 product runs through the widest
// kernels this processor has, plain code where it has no byte dot products,
// so that every case runs on every processor.
//
// - Encoder-decoder families (cohere, canary, whisper, moonshine) on the
//   CPU: the fixed step graph (step-product nodes and step attention) must
//   give the graph per step's transcript token for token, and so must the
//   fixed graph with ggml's products in place of the step products; the
//   fast nodes must be in the fixed graph the session builds.
// - Audio-language decoders (qwen3_asr, moss, voxtral, canary_qwen,
//   funasr_nano, granite_speech, voxtral_realtime) with Q8_0 matrices: the
//   family's own step graph over its loaded decoder, with the in-place
//   Q8_0 product and with ggml's, must give the same logits within the
//   product's rounding at every step, and the in-place node must be in the
//   graph of the first load and not in the other's.
// F16 and Q8_0 matrices, one and two threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "arch/canary/canary.h"
#include "arch/canary_qwen/canary_qwen.h"
#include "arch/cohere/cohere.h"
#include "arch/encdec/encdec.h"
#include "arch/encdec/step_attention.h"
#include "arch/funasr_nano/funasr_nano.h"
#include "arch/granite_speech/granite_speech.h"
#include "arch/moonshine/moonshine.h"
#include "arch/moss/moss.h"
#include "arch/qwen3_asr/qwen3_asr.h"
#include "arch/voxtral/voxtral.h"
#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "arch/whisper/whisper.h"
#include "arch_fixture.h"
#include "audio_lm/family.h"
#include "audio_lm/graphs.h"
#include "audio_lm/session.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "model_files.h"
#include "modelwriter.h"
#include "packed_case.h"
#include "products/paths.h"
#include "products/q8_product.h"
#include "products/step_product.h"
#include "profiles/canary_profile.h"
#include "profiles/cohere_profile.h"
#include "profiles/moonshine.h"
#include "profiles/moss.h"
#include "profiles/whisper_profile.h"
#include "q8_tiny_models.h"
#include "transcribe.h"

namespace {

using engine_test::ModelPtr;
using engine_test::SessionPtr;
using engine_test::TempDir;
namespace pr = transcribe::products;

// The model at `path` loaded with its weights copied under `paths`.
ModelPtr load_under(const std::string & path, const pr::Paths & paths) {
    engine_test::LoadPaths scope(paths);
    return engine_test::load_copied(path);
}

using engine_test::write_gguf;

// Counts of the fast nodes in a graph.
struct Nodes {
    int step_products = 0;
    int attentions = 0;  // step attention nodes
    int q8 = 0;          // in-place Q8_0 products
    int custom = 0;      // any node of the engine's own
};

Nodes nodes_of(ggml_cgraph * g) {
    Nodes n;
    for (int i = 0; g && i < ggml_graph_n_nodes(g); ++i) {
        const ggml_tensor * t = ggml_graph_node(g, i);
        n.step_products += pr::is_step_product(t);
        n.attentions += transcribe::encdec::is_attention_over_rows(t);
        n.q8 += pr::is_q8_product(t);
        n.custom += t->op == GGML_OP_CUSTOM;
    }
    return n;
}

// A no-allocation context for building a graph to look at.
struct MetaContext {
    ggml_context * ctx = nullptr;
    MetaContext() {
        ggml_init_params ip = {size_t(16) << 20, nullptr, true};
        ctx = ggml_init(ip);
    }
    ~MetaContext() { ggml_free(ctx); }
};

// ---------------------------------------------------------------- steps

struct StepFamily {
    const char * name;
    // A tiny model whose matrices are of `type`.
    std::string (*write)(const TempDir &, ggml_type);
    // The fast nodes of the CPU step graph the session would build now that
    // it has run (its caches are in place).
    Nodes (*step_nodes)(transcribe_model *, transcribe_session *);
    bool step_products;  // its fixed graph multiplies through step-product nodes
    bool rows_attention = true;  // its step attention is the shared node over the cache rows (else its own)
};

namespace ed = transcribe::encdec;

using q8_tiny::aed_plan;

Nodes encdec_nodes(transcribe_model * model, transcribe_session * session) {
    const auto & m = static_cast<const ed::Model &>(*model);
    const auto & s = static_cast<const ed::Session &>(*session);
    MetaContext meta;
    const ed::StepGraph g = ed::build_step_graph(meta.ctx, *m.texts, m.w, m.geo, s.cache, s.cache.n_ctx, s.cache.T_enc,
                                                 s.dec_flash, ed::StepForm::Rows, m.plan.paths);
    EXPECT_NE(g.graph, nullptr);
    return nodes_of(g.graph);
}

const StepFamily kStepFamilies[] = {
    {"cohere",
     [](const TempDir & dir, ggml_type type) {
         return write_gguf(dir, "cohere.gguf", 7, [&](modelwriter::GgufBuilder & b) {
             modelwriter::cohere::build(b, aed_plan(modelwriter::cohere::tiny_plan(), type));
         });
     },
     encdec_nodes, true},
    {"canary",
     [](const TempDir & dir, ggml_type type) {
         return write_gguf(dir, "canary.gguf", 7, [&](modelwriter::GgufBuilder & b) {
             modelwriter::canary::Spec spec = modelwriter::canary::tiny_spec();
             spec.plan = aed_plan(spec.plan, type);
             modelwriter::canary::build(b, spec);
         });
     },
     encdec_nodes, true},
    {"whisper",
     [](const TempDir & dir, ggml_type type) {
         return write_gguf(dir, "whisper.gguf", 7,
                      [&](modelwriter::GgufBuilder & b) { modelwriter::build_whisper_story(b, type); });
     },
     [](transcribe_model * model, transcribe_session * session) {
         namespace wh = transcribe::whisper;
         const auto & m = static_cast<const wh::WhisperModel &>(*model);
         const auto & s = static_cast<const wh::WhisperSession &>(*session);
         MetaContext meta;
         const wh::WhisperStepGraph g = wh::build_step_graph(meta.ctx, m.w, m.hp, s.cache, s.cache.n_ctx, s.cache.T_enc,
                                                             s.dec_flash, true, true, m.plan.paths);
         EXPECT_NE(g.graph, nullptr);
         return nodes_of(g.graph);
     },
     true},
    {"moonshine",
     [](const TempDir & dir, ggml_type type) {
         return write_gguf(dir, "moonshine.gguf", 7, [&](modelwriter::GgufBuilder & b) {
             modelwriter::MoonshineTiny spec;
             spec.matrix_type = type;
             modelwriter::build_moonshine_tiny(b, spec);
         });
     },
     [](transcribe_model * model, transcribe_session * session) {
         namespace ms = transcribe::moonshine;
         const auto & m = static_cast<const ms::MoonshineModel &>(*model);
         const auto & s = static_cast<const ms::MoonshineSession &>(*session);
         MetaContext meta;
         const ms::MoonshineStepGraph g =
             ms::build_step_graph(meta.ctx, m.w, m.hp, s.cache, s.cache.capacity, s.T, s.dec_flash, m.plan.paths);
         EXPECT_NE(g.graph, nullptr);
         return nodes_of(g.graph);
     },
     true, false},
};

struct Transcript {
    transcribe_status status;
    std::string raw;
    bool operator==(const Transcript & o) const { return status == o.status && raw == o.raw; }
};

std::ostream & operator<<(std::ostream & os, const Transcript & r) { return os << r.status << " \"" << r.raw << '"'; }

std::vector<Transcript> transcribe_all(transcribe_session * s, const std::vector<std::vector<float>> & inputs) {
    std::vector<Transcript> out;
    for (const auto & pcm : inputs) {
        const engine_test::Outcome o = engine_test::run_once(s, pcm);
        out.push_back({o.status, o.raw});
    }
    return out;
}

TEST(CpuStepPaths, FixedStepGraphGivesTheGraphPerStepsTokens) {
    const std::vector<std::vector<float>> inputs = {engine_test::signal(9000), engine_test::signal(14000, 330.0f)};
    for (const StepFamily & f : kStepFamilies)
    for (ggml_type type : {GGML_TYPE_F16, GGML_TYPE_Q8_0})
    for (int32_t threads : {1, 2}) {
        SCOPED_TRACE(std::string(f.name) + ", " + ggml_type_name(type) + ", " + std::to_string(threads) +
                     " thread(s)");
        TempDir dir;
        const std::string path = f.write(dir, type);
        pr::Paths ggml_products = engine_test::fast_paths();
        ggml_products.step_products = false;
        const struct {
            const char * what;
            pr::Paths paths;
        } paths[] = {
            {"graph per step", engine_test::per_step_paths()},
            {"fixed step graph", engine_test::fast_paths()},
            {"fixed step graph, ggml's products", ggml_products},
        };
        std::vector<Transcript> want;
        for (const auto & p : paths) {
            SCOPED_TRACE(p.what);
            ModelPtr m = load_under(path, p.paths);
            ASSERT_NE(m, nullptr);
            // F32 caches: ggml's attention of the graph per step then sums
            // in floats as the step attention does.
            SessionPtr s = engine_test::session(m.get(), threads, 1);
            ASSERT_NE(s, nullptr);
            const std::vector<Transcript> got = transcribe_all(s.get(), inputs);
            if (want.empty()) {
                want = got;
                for (const Transcript & r : want) EXPECT_FALSE(r.raw.empty()) << "a transcript to compare";
            } else {
                EXPECT_EQ(got, want);
            }
            if (!p.paths.fixed_steps) continue;  // no fixed graph to look at
            const Nodes n = f.step_nodes(m.get(), s.get());
            if (f.step_products) {
                if (p.paths.step_products) EXPECT_GT(n.step_products, 0) << "the step products";
                else EXPECT_EQ(n.step_products, 0);
            }
            if (f.rows_attention) EXPECT_GT(n.attentions, 0) << "the step attention";
            else EXPECT_GT(n.custom - n.step_products, 0) << "the step attention";
        }
    }
}

// ---------------------------------------------------------------- audio-language decoders

// One step graph of a family's decoder: inputs and the logits.
struct DecoderStep {
    ggml_cgraph * graph = nullptr;
    ggml_tensor * token = nullptr, * position = nullptr, * kv_idx = nullptr, * mask = nullptr, * logits = nullptr;
    ggml_tensor * audio = nullptr;  // an audio row added to the token's (zeros here), or null
};

struct LmFamily {
    const char * name;
    std::string (*write)(const TempDir &);  // a tiny model with Q8_0 matrices
    // The family's step graph over its loaded decoder for n_kv cache rows.
    DecoderStep (*step)(ggml_context *, transcribe_model *, transcribe_session *, int32_t n_kv);
    bool (*q8_in_place)(transcribe_model *);  // what the load chose
};

template <class M>
DecoderStep audio_lm_step(ggml_context * ctx, transcribe_model * model, transcribe_session * session, int32_t n_kv) {
    const auto & m = static_cast<const M &>(*model);
    const auto & s = static_cast<const transcribe::audio_lm::Session &>(*session);
    static const transcribe::audio_lm::Family family{};
    const transcribe::audio_lm::StepGraph g = transcribe::audio_lm::build_step(ctx, m.decoder, s.kv, n_kv, true, family);
    return {g.graph, g.token, g.position, g.kv_idx, g.mask, g.logits, nullptr};
}

template <class M>
bool audio_lm_q8(transcribe_model * model) {
    return static_cast<const M &>(*model).decoder.params.q8.on;
}

const LmFamily kLmFamilies[] = {
    {"qwen3_asr",
     [](const TempDir & dir) {
         return write_gguf(dir, "qwen3.gguf", 3, q8_tiny::qwen3_asr);
     },
     audio_lm_step<transcribe::qwen3_asr::QwenAsrModel>, audio_lm_q8<transcribe::qwen3_asr::QwenAsrModel>},
    {"moss",
     [](const TempDir & dir) {
         return write_gguf(dir, "moss.gguf", 3, [](modelwriter::GgufBuilder & b) {
             modelwriter::MossTiny spec;
             spec.matrix = GGML_TYPE_Q8_0;
             modelwriter::build_moss_tiny(b, spec);
         });
     },
     audio_lm_step<transcribe::moss::MossModel>, audio_lm_q8<transcribe::moss::MossModel>},
    {"voxtral",
     [](const TempDir & dir) {
         return write_gguf(dir, "voxtral.gguf", 3, q8_tiny::voxtral);
     },
     audio_lm_step<transcribe::voxtral::VoxtralModel>, audio_lm_q8<transcribe::voxtral::VoxtralModel>},
    {"canary_qwen",
     [](const TempDir & dir) {
         return write_gguf(dir, "canary_qwen.gguf", 3, q8_tiny::canary_qwen);
     },
     audio_lm_step<transcribe::canary_qwen::CanaryQwenModel>, audio_lm_q8<transcribe::canary_qwen::CanaryQwenModel>},
    {"funasr_nano",
     [](const TempDir & dir) {
         return write_gguf(dir, "funasr.gguf", 3, q8_tiny::funasr_nano);
     },
     audio_lm_step<transcribe::funasr_nano::FunAsrNanoModel>, audio_lm_q8<transcribe::funasr_nano::FunAsrNanoModel>},
    {"granite_speech",
     [](const TempDir & dir) {
         return write_gguf(dir, "granite.gguf", 3, q8_tiny::granite_speech);
     },
     audio_lm_step<transcribe::granite::GraniteModel>, audio_lm_q8<transcribe::granite::GraniteModel>},
    {"voxtral_realtime",
     [](const TempDir & dir) {
         return write_gguf(dir, "voxtral_realtime.gguf", 3, q8_tiny::voxtral_realtime);
     },
     [](ggml_context * ctx, transcribe_model * model, transcribe_session * session, int32_t n_kv) {
         namespace vr = transcribe::voxtral_realtime;
         const auto & m = static_cast<const vr::Model &>(*model);
         const auto & s = static_cast<const vr::Session &>(*session);
         const vr::StepGraph g = vr::build_step_graph(ctx, m.w, m.hp, s.dec_kv, nullptr, n_kv, true);
         return DecoderStep{g.graph, g.id, g.position, g.kv_idx, g.mask, g.logits, g.audio};
     },
     [](transcribe_model * model) { return static_cast<const transcribe::voxtral_realtime::Model &>(*model).w.dec_q8.on; }},
};

// Runs decoder steps from an empty cache on `threads` CPU threads, feeding
// a fixed walk through the vocabulary; the logits of every step, and the
// fast nodes of the graph.
std::vector<std::vector<float>> run_steps(const LmFamily & f, transcribe_model * m, transcribe_session * s,
                                          int threads, Nodes & nodes) {
    constexpr int32_t kRows = 12;  // steps, and the cache rows they attend over
    MetaContext meta;
    const DecoderStep g = f.step(meta.ctx, m, s, kRows);
    EXPECT_NE(g.graph, nullptr);
    if (!g.graph) return {};
    nodes = nodes_of(g.graph);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu, threads);
    ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
    EXPECT_TRUE(ggml_gallocr_alloc_graph(alloc, g.graph));
    std::vector<std::vector<float>> out;
    EXPECT_EQ(ggml_nelements(g.mask), kRows);
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(ggml_nelements(g.mask)),
                                  ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()));
    if (g.audio) {
        const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(g.audio)), 0.0f);
        ggml_backend_tensor_set(g.audio, zeros.data(), 0, ggml_nbytes(g.audio));
    }
    const int64_t vocab = ggml_nelements(g.logits);
    for (int32_t p = 0; p < kRows && p < static_cast<int32_t>(mask.size()); ++p) {
        const int64_t row = p;
        const int32_t token = static_cast<int32_t>((7 * p + 3) % vocab);
        ggml_backend_tensor_set(g.token, &token, 0, sizeof token);
        ggml_backend_tensor_set(g.position, &p, 0, sizeof p);
        ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
        mask[static_cast<size_t>(p)] = ggml_fp32_to_fp16(0.0f);  // the row this step writes is open from now on
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        EXPECT_EQ(ggml_backend_graph_compute(cpu, g.graph), GGML_STATUS_SUCCESS);
        std::vector<float> logits(static_cast<size_t>(ggml_nelements(g.logits)));
        ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
        out.push_back(std::move(logits));
    }
    ggml_gallocr_free(alloc);
    ggml_backend_free(cpu);
    return out;
}

// Both products quantise the activations to blocks of 32 the same way and
// sum each block's integer products exactly; only the order of the float
// sums over blocks differs, a few units of the last place. But a value that
// lies that close to a rounding step of a later layer's activations (a byte
// of Q8_0) falls on either side of it: one step of 1/127 of its block,
// which moves the logits by up to about 1% of their scale.
constexpr double kQ8Rounding = 3e-2;

TEST(AudioLmDecoders, InPlaceQ8ProductGivesGgmlsLogits) {
    for (const LmFamily & f : kLmFamilies)
    for (int threads : {1, 2}) {
        SCOPED_TRACE(std::string(f.name) + ", " + std::to_string(threads) + " thread(s)");
        TempDir dir;
        const std::string path = f.write(dir);
        pr::Paths plain = engine_test::fast_paths();
        plain.q8 = pr::Q8InPlace{};
        std::vector<std::vector<float>> want;
        for (const bool in_place : {false, true}) {
            SCOPED_TRACE(in_place ? "in place" : "ggml's product");
            ModelPtr m = load_under(path, in_place ? engine_test::fast_paths() : plain);
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(f.q8_in_place(m.get()), in_place);
            // An F32 cache: an F16 one would round the keys of the two
            // products to halves apart wherever they straddle a rounding step.
            // The session only makes the cache; the steps below run on
            // `threads` threads of their own. One thread for its run: a run
            // to the generation budget on two, each step a few hundred
            // barriers, takes minutes on a busy machine.
            SessionPtr s = engine_test::session(m.get(), 1, 1);
            ASSERT_NE(s, nullptr);
            engine_test::run_once(s.get(), engine_test::signal(8000));  // the session makes its cache
            Nodes nodes;
            const std::vector<std::vector<float>> got = run_steps(f, m.get(), s.get(), threads, nodes);
            ASSERT_EQ(got.size(), 12u);
            if (in_place) {
                EXPECT_GT(nodes.q8, 0) << "the in-place Q8_0 product is in the step graph";
            } else {
                EXPECT_EQ(nodes.q8, 0);
                want = got;
                continue;
            }
            for (size_t p = 0; p < got.size(); ++p) {
                EXPECT_LT(engine_test::apart_rel(want[p], got[p]), kQ8Rounding) << "step " << p;
            }
        }
    }
}

}  // namespace
