// The CPU's fixed step graph on every thread count. The decoder loop times
// its first steps on one thread against the session's and keeps the faster
// count, so one window's steps run on different counts: a step must give the
// same bits on each, or a transcript would follow the machine's load. After
// a run has filled the session's caches (1,500 cross-attention rows, which
// the step attention splits into parts the threads claim), each step runs on
// 1, 2 and 3 threads in turn and its logits must equal the one-thread run's
// bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "whisper_fixture.h"

namespace {

namespace wh = transcribe::whisper;
using engine_test::ModelPtr;
using engine_test::SessionPtr;
using engine_test::TempDir;

TEST(WhisperStepThreads, FixedStepGraphGivesTheSameBitsOnEveryThreadCount) {
    for (ggml_type type : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
        SCOPED_TRACE(ggml_type_name(type));
        TempDir dir;
        modelwriter::GgufBuilder b(7);
        modelwriter::WhisperSpec spec;
        spec.matrix_type = type;
        spec.n_text_ctx = 48;
        spec.chain = modelwriter::whisper_story_chain(true);
        b.edit_tensors([](modelwriter::TensorSpec & t) {
            if (t.type == GGML_TYPE_Q8_0 && t.name.rfind("enc.conv", 0) == 0) t.type = GGML_TYPE_F16;  // rows of 3
            return true;
        });
        modelwriter::build_whisper(b, spec);
        const std::string path = dir.file("whisper.gguf");
        ASSERT_TRUE(b.write(path));
        ModelPtr model;
        {
            engine_test::LoadPaths fast(engine_test::fast_paths());
            model = engine_test::load(path);
        }
        ASSERT_NE(model, nullptr);
        SessionPtr session = engine_test::session(model.get(), 1);
        ASSERT_NE(session, nullptr);
        engine_test::run_once(session.get(), engine_test::signal(14000, 330.0f));  // the caches
        const auto & m = static_cast<const wh::WhisperModel &>(*model);
        const auto & s = static_cast<const wh::WhisperSession &>(*session);
        ASSERT_TRUE(s.cache.cross_ready);
        ASSERT_GE(s.cache.T_enc, 256) << "cross-attention rows enough for parts";

        ggml_init_params ip = {size_t(16) << 20, nullptr, true};
        ggml_context * ctx = ggml_init(ip);
        const wh::WhisperStepGraph g = wh::build_step_graph(ctx, m.w, m.hp, s.cache, s.cache.n_ctx, s.cache.T_enc,
                                                            s.dec_flash, true, true, m.plan.paths);
        ASSERT_NE(g.graph, nullptr);
        ggml_backend_t cpu = ggml_backend_cpu_init();
        ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
        ASSERT_TRUE(ggml_gallocr_alloc_graph(alloc, g.graph));
        std::vector<ggml_fp16_t> mask;
        if (g.mask) {
            mask.assign(static_cast<size_t>(ggml_nelements(g.mask)),
                        ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()));
        }
        const int64_t vocab = ggml_nelements(g.logits);
        for (int32_t p = 0; p < 8; ++p) {
            const int32_t token = static_cast<int32_t>((7 * p + 3) % vocab);
            const int64_t row = p;
            if (!mask.empty()) mask[static_cast<size_t>(p)] = ggml_fp32_to_fp16(0.0f);
            std::vector<float> first;
            for (int threads : {1, 2, 3}) {
                // The graph may reuse its inputs' room once it has read them.
                ggml_backend_tensor_set(g.token, &token, 0, sizeof token);
                ggml_backend_tensor_set(g.position, &p, 0, sizeof p);
                ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
                if (g.mask) ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
                if (g.cross_mask) {  // the encoder's rows open, the rest of the width closed
                    std::vector<float> cross(static_cast<size_t>(ggml_nelements(g.cross_mask)), -1e9f);
                    std::fill_n(cross.begin(), std::min<size_t>(cross.size(), size_t(s.cache.T_enc)), 0.0f);
                    ggml_backend_tensor_set(g.cross_mask, cross.data(), 0, cross.size() * sizeof(float));
                }
                ggml_backend_cpu_set_n_threads(cpu, threads);
                ASSERT_EQ(ggml_backend_graph_compute(cpu, g.graph), GGML_STATUS_SUCCESS);
                std::vector<float> got(static_cast<size_t>(vocab));
                ggml_backend_tensor_get(g.logits, got.data(), 0, got.size() * sizeof(float));
                if (first.empty()) {
                    for (float v : got) ASSERT_TRUE(std::isfinite(v)) << "position " << p;
                    first = got;
                    continue;
                }
                EXPECT_EQ(0, std::memcmp(got.data(), first.data(), got.size() * sizeof(float)))
                    << "position " << p << " on " << threads << " threads";
            }
        }
        ggml_gallocr_free(alloc);
        ggml_backend_free(cpu);
        ggml_free(ctx);
    }
}

}  // namespace
