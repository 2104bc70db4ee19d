// The subsampler computed in chunks with overlapping margins gives what one
// pass over the whole input gives, for the encoder and for the voice-activity
// head, with regular and causal subsampling and with length masking.
#include "arch/parakeet/encoder_graph.h"
#include "backend/transcribe_backend.h"
#include "runtime/parallel.h"
#include "ggml-backend.h"
#include "parakeet_fixture.h"

namespace parakeet_test {
namespace {

using transcribe::parakeet::ParakeetModel;

// Builds one graph with `build(ctx)`, fills its inputs with `fill(build)`
// (which answers the output tensor) and returns the output values.
template <typename Build, typename Fill>
std::vector<float> compute(const ParakeetModel & m, Build build, Fill fill) {
    // The third field turns on no_alloc, so this context holds only tensor and graph descriptions.
    // The tensor data comes from the scheduler below, which is why 16 MiB is enough here.
    ggml_init_params ip = {size_t(16) << 20, nullptr, true};
    ggml_context * ctx = ggml_init(ip);
    auto b = build(ctx);
    std::vector<float> out;
    EXPECT_NE(b.graph, nullptr);
    if (b.graph) {
        // A copy, because the scheduler takes a pointer to mutable handles while the model is
        // const.
        std::vector<ggml_backend_t> backends = m.plan.backends;
        ggml_backend_sched_t sched =
            ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()),
                                   transcribe::parakeet::kEncoderGraphNodes, false, true);
        // Allocation has to come before fill: until then the input tensors have no memory behind
        // them to write to.
        EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched, b.graph));
        transcribe::configure_sched_n_threads(sched, 1);
        ggml_tensor * o = fill(b);
        EXPECT_EQ(ggml_backend_sched_graph_compute(sched, b.graph), GGML_STATUS_SUCCESS);
        // The vector is sized by element count but filled by byte count, so the output tensor must
        // be float32 and contiguous.
        out.resize(static_cast<size_t>(ggml_nelements(o)));
        // The values are read before the scheduler is freed, since it owns the memory the output
        // lives in.
        ggml_backend_tensor_get(o, out.data(), 0, ggml_nbytes(o));
        transcribe::safe_sched_free(sched);
    }
    // A build that gave no graph lands here with an empty result, which the caller has to check
    // for.
    ggml_free(ctx);
    return out;
}

TEST(PreEncodeChunks, EqualOnePass) {
    // setup edits the plan before the model is built from it; keys edits the finished builder, for
    // metadata that is set directly by key.
    struct Case {
        const char * name;
        std::function<void(pk::Plan &)> setup;
        std::function<void(modelwriter::GgufBuilder &)> keys;
    };
    auto none = [](modelwriter::GgufBuilder &) {};
    const Case cases[] = {
        {"regular", [](pk::Plan & s) { s.vad = true; }, none},
        {"causal",
         [](pk::Plan & s) {
             s.att_style = "chunked_limited";
             s.att_left = 4;
             s.att_right = 1;
         },
         none},
        {"length masked", [](pk::Plan & s) { s.vad = true; },
         [](modelwriter::GgufBuilder & b) { b.str("stt.parakeet.encoder.length_masking", "kestrel"); }},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        pk::Plan plan;
        c.setup(plan);
        Loaded l = write_and_load(dir, plan, c.keys);
        ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
        // A reference into the model that l owns, valid until the end of this pass of the loop.
        const ParakeetModel & m = *l.pk();
        // 6 s of audio, cut short of a whole hop so that the masks matter.
        const int64_t n_samples = 6 * 16000 - 70;
        std::vector<float> mel;
        int32_t n_mels = 0, n_frames = 0;
        const auto audio = test_audio(n_samples);
        ASSERT_EQ(m.mel->compute(audio.data(), audio.size(), mel, n_mels, n_frames, 2, 0), TRANSCRIBE_STATUS_OK);
        // Computed once from the true sample count, so that each chunk size gets its masks from
        // the same lengths.
        const std::vector<int64_t> stages = transcribe::parakeet::pre_encode_stage_lengths(m.hp, n_samples, n_frames);

        for (const bool vad : {false, true}) {
            if (vad && !m.hp.has_vad_head) continue;
            SCOPED_TRACE(vad ? "voice activity" : "encoder");
            std::vector<std::vector<float>> results;
            // Chunk 0 asks for a single pass and is the reference in results[0]; 64 and 200 mel
            // frames are compared with it.
            for (const int32_t chunk : {0, 64, 200}) {
                if (vad) {
                    results.push_back(compute(
                        m,
                        [&](ggml_context * ctx) {
                            return transcribe::parakeet::build_vad_graph(ctx, m.w, m.hp, n_frames, m.choices, chunk);
                        },
                        [&](const transcribe::parakeet::VadBuild & b) {
                            ggml_backend_tensor_set(b.mel_in, mel.data(), 0, ggml_nbytes(b.mel_in));
                            // The voice-activity graph has no attention or convolution padding
                            // masks to fill, hence the two nulls. Its chunk masks are filled
                            // whether or not the model sets length_mask, unlike the encoder's
                            // below.
                            transcribe::parakeet::fill_length_masks(b.pre_chunks, nullptr, nullptr, {stages},
                                                                    {n_frames}, b.n_frames);
                            return b.prob;
                        }));
                } else {
                    results.push_back(compute(
                        m,
                        [&](ggml_context * ctx) {
                            return transcribe::parakeet::build_encoder_graph(ctx, m.w, m.hp, n_frames,
                                                                             transcribe::blocks::KvCast::None,
                                                                             m.choices, 1, m.hp.length_mask, chunk);
                        },
                        [&](const transcribe::parakeet::EncoderBuild & b) {
                            // The chunk length is rounded down to a multiple of 8 and the count is
                            // rounded up. With 600 mel frames, for example, 64 gives (600 + 63) /
                            // 64 = 10 chunks and 200 gives (600 + 199) / 200 = 3.
                            EXPECT_EQ(b.pre_chunks.size(), chunk == 0 ? 1u : (n_frames + chunk / 8 * 8 - 1) / (chunk / 8 * 8));
                            ggml_backend_tensor_set(b.mel_in, mel.data(), 0, ggml_nbytes(b.mel_in));
                            if (m.hp.length_mask) {
                                transcribe::parakeet::fill_length_masks(b.pre_chunks, b.key_pad_mask_in,
                                                                        b.conv_pad_mask_in, {stages}, {n_frames},
                                                                        b.n_frames);
                            }
                            std::vector<float> scratch;
                            transcribe::parakeet::fill_attention_inputs(b, m.hp.d_model, scratch);
                            return b.output;
                        }));
                }
            }
            // An empty reference would let the loops below pass without comparing a single value.
            ASSERT_FALSE(results[0].empty());
            for (size_t r = 1; r < results.size(); ++r) {
                ASSERT_EQ(results[r].size(), results[0].size());
                for (size_t i = 0; i < results[0].size(); ++i) {
                    // Chunking changes how the work is split, so tiny float differences are
                    // allowed. In the message, chunking 1 means 64 frames and chunking 2 means
                    // 200.
                    ASSERT_NEAR(results[r][i], results[0][i], 1e-5f) << "chunking " << r << " at " << i;
                }
            }
        }
    }
}

// Very long inputs get longer chunks instead of more graph nodes.
TEST(PreEncodeChunks, LongInputsStayWithinTheGraph) {
    TempDir dir;
    pk::Plan plan;
    plan.vad = true;
    plan.att_style = "regular";
    Loaded l = write_and_load(dir, plan, [](modelwriter::GgufBuilder & b) {
        b.str("stt.parakeet.encoder.length_masking", "kestrel");  // every chunk with its masks
    });
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
    const ParakeetModel & m = *l.pk();
    // At 100 mel frames a second these are two minutes, ten minutes and one hour of audio, plus
    // the one extra frame.
    for (const int32_t frames : {12001, 60001, 360001}) {
        SCOPED_TRACE(frames);
        // Nothing is computed in this test, only built, so no mel data or scheduler is needed. The
        // context is larger than in compute because it holds both the encoder and the
        // voice-activity graph.
        ggml_init_params ip = {size_t(64) << 20, nullptr, true};
        ggml_context * ctx = ggml_init(ip);
        // The chunk argument is left out, so the builder's own default applies, which is what has
        // to grow with the input.
        const auto enc = transcribe::parakeet::build_encoder_graph(ctx, m.w, m.hp, frames,
                                                                   transcribe::blocks::KvCast::None, m.choices, 1, true);
        ASSERT_NE(enc.graph, nullptr);
        EXPECT_LE(enc.pre_chunks.size(), static_cast<size_t>(transcribe::parakeet::kMaxPreEncodeChunks));
        // The margins of neighbouring chunks must be trimmed away: any overlap left in would make
        // the output longer than the plain length formula says.
        EXPECT_EQ(enc.n_frames, transcribe::parakeet::subsampled_length(m.hp, frames));
        const auto vad = transcribe::parakeet::build_vad_graph(ctx, m.w, m.hp, frames, m.choices);
        ASSERT_NE(vad.graph, nullptr);
        EXPECT_LE(vad.pre_chunks.size(), static_cast<size_t>(transcribe::parakeet::kMaxPreEncodeChunks));
        // Frees the tensors that enc and vad point to, so neither may be used after this.
        ggml_free(ctx);
    }
}

}  // namespace
}  // namespace parakeet_test
