// The moonshine run and batch run on tiny models: stop rules, results, the
// fixed step graph against per-step decoding, batched against serial runs,
// cache reuse, abort and input checks.
#include <gtest/gtest.h>

#include <cstdlib>

#include "moonshine_fixture.h"

namespace {

using namespace moonshine_test;
using engine_test::Outcome;
using engine_test::run_once;
using modelwriter::MoonshineTiny;
namespace ms = transcribe::moonshine;

// A chain 1 -> first -> ... as a successor table of the tiny vocabulary.
std::vector<int32_t> chain_of(const std::vector<int32_t> & sequence) {
    // The table is indexed by the current token and holds the one that follows; -1 marks tokens
    // for which no successor is set. chain_of({3, 4, 2}) sets next[1] = 3, next[3] = 4 and next[4]
    // = 2.
    std::vector<int32_t> next(modelwriter::k_moonshine_tiny_vocab, -1);
    int32_t prev = 1;
    for (int32_t t : sequence) {
        // A token has a single successor, and a later one overwrites an earlier: {5, 5} sets
        // next[1] = 5 and then next[5] = 5, a loop on itself. A sequence in which one token needs
        // two different followers cannot be written this way.
        next[static_cast<size_t>(prev)] = t;
        prev = t;
    }
    return next;
}

// The decoded text then follows the chain and not the audio, so a test knows it beforehand. A
// chain that never reaches token 2, the end token, runs until the position cap or the repetition
// check stops it.
MoonshineTiny chain_spec(const std::vector<int32_t> & sequence, uint32_t positions = 40) {
    MoonshineTiny spec;
    spec.chain = chain_of(sequence);
    spec.max_positions = positions;
    return spec;
}

// Builds the raw text of count tokens that run from first to last and start over. words(3, 18, 40)
// is w3 to w18 twice, 32 words, and then w3 to w10.
std::string words(int32_t first, int32_t last, int32_t count) {
    std::string s;
    for (int32_t i = 0, t = first; i < count; ++i) {
        s += " w" + std::to_string(t);
        t = t == last ? first : t + 1;
    }
    return s;
}

TEST(MoonshineRun, StopRulesAndResultTexts) {
    // The block has to be long: 40 tokens hold only two and a half rounds of 16, and the expected
    // status is truncation, so the repetition check must not fire on it. A short loop such as {5,
    // 5} would end as a repetition instead.
    std::vector<int32_t> cycle;
    for (int32_t t = 3; t <= 18; ++t) cycle.push_back(t);
    cycle.push_back(3);  // 18 -> 3 closes a 16-token cycle
    // Each row fixes one way for a run to end. The end token itself adds no text, and as first
    // token it leaves no segment. Token 0 is spelled "<unk>" without a leading blank, which tests
    // that nothing is cut from such a text. The repetition row has 200 positions, so that the cap
    // is far away when the loop is noticed, and only one " w5" is kept.
    const struct {
        const char * what;
        MoonshineTiny spec;
        transcribe_status status;
        std::string raw;
        int32_t segments;
        std::string warning;
    } cases[] = {
        {"ends at the end token", chain_spec({3, 4, 2}), TRANSCRIBE_STATUS_OK, " w3 w4", 1, ""},
        {"first token is the end token", chain_spec({2}), TRANSCRIBE_STATUS_OK, "", 0, ""},
        {"no leading blank", chain_spec({0, 2}), TRANSCRIBE_STATUS_OK, "<unk>", 1, ""},
        {"position cap", chain_spec(cycle, 40), TRANSCRIBE_STATUS_OUTPUT_TRUNCATED, words(3, 18, 40), 1,
         "moonshine run: output truncated at 40 tokens — decode reached the position cap (40) before end-of-stream; "
         "the transcript may be incomplete. This model is intended for short utterances. See "
         "transcribe_capabilities.max_audio_ms."},
        {"repetition", chain_spec({5, 5}, 200), TRANSCRIBE_STATUS_OUTPUT_REPETITION, " w5", 1,
         "moonshine run: output began repeating a 1-token block; decode stopped with the repeats dropped (1 tokens "
         "kept). The transcript may be incomplete."},
    };
    TempDir dir;
    const std::vector<float> pcm = signal(8000);
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        ModelPtr m = load(write_tiny(dir, "chain.gguf", c.spec), nullptr, TRANSCRIBE_BACKEND_CPU);
        ASSERT_NE(m, nullptr);
        SessionPtr s = session(m.get());
        ASSERT_NE(s, nullptr);
        // Created after the load, so it holds only what the session's run logs.
        LogCapture log;
        const Outcome o = run_once(s.get(), pcm);
        EXPECT_EQ(o.status, c.status) << log.all();
        EXPECT_EQ(o.raw, c.raw);
        // The full text is the raw text without one leading blank: " w3 w4" becomes "w3 w4", while
        // "<unk>" and the empty text stay as they are.
        EXPECT_EQ(o.full, c.raw.empty() || c.raw[0] != ' ' ? c.raw : c.raw.substr(1));
        EXPECT_EQ(o.segments, c.segments);
        // Without text there is no segment to fetch. With text, a single segment carries all of
        // it, and both its times are 0 because the model gives no timestamps.
        if (c.segments == 1) {
            transcribe_segment seg;
            transcribe_segment_init(&seg);
            ASSERT_EQ(transcribe_get_segment(s.get(), 0, &seg), TRANSCRIBE_STATUS_OK);
            EXPECT_EQ(std::string(seg.text), o.full);
            EXPECT_EQ(seg.t0_ms, 0);
            EXPECT_EQ(seg.t1_ms, 0);
        }
        // An empty warning means that the log is not checked for that row, not that it has to be
        // silent.
        if (!c.warning.empty()) {
            EXPECT_TRUE(log.has(TRANSCRIBE_LOG_WARN, c.warning)) << log.all();
        }
        EXPECT_EQ(transcribe_returned_timestamp_kind(s.get()), TRANSCRIBE_TIMESTAMPS_NONE);
    }
}

// With kernels 5, 3, 3 and strides of 2, 16 samples leave no encoder frame and 17 leave exactly
// one. Both runs use the same session, so this also shows that a refused input leaves it usable.
TEST(MoonshineRun, InputShorterThanTheStemIsTooShort) {
    TempDir dir;
    ModelPtr m = load(write_tiny(dir, "m.gguf", chain_spec({3, 2})), nullptr, TRANSCRIBE_BACKEND_CPU);
    ASSERT_NE(m, nullptr);
    SessionPtr s = session(m.get());
    LogCapture log;
    EXPECT_EQ(run_once(s.get(), signal(16)).status, TRANSCRIBE_STATUS_INPUT_TOO_SHORT);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "moonshine encoder: input too short (n_samples=16 produces T_enc<=0)"));
    const Outcome o = run_once(s.get(), signal(17));  // one encoder frame
    EXPECT_EQ(o.status, TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(o.full, "w3");
}

// The chain gives w3, w4 and the end token. The first decoder step, fed the start token, follows
// the encoder without another question, so three calls are made in all.
TEST(MoonshineRun, AbortIsAskedBeforeTheEncoderAndEveryLaterStep) {
    TempDir dir;
    ModelPtr m = load(write_tiny(dir, "m.gguf", chain_spec({3, 4, 2})), nullptr, TRANSCRIBE_BACKEND_CPU);
    SessionPtr s = session(m.get());
    engine_test::AbortAt counter;  // never stops until told
    counter.attach(s.get());
    const std::vector<float> pcm = signal(4000);
    EXPECT_EQ(run_once(s.get(), pcm).status, TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(counter.calls, 3);  // before the encoder, before the steps fed w3 and w4
    for (int stop_at : {1, 2, 3}) {
        // Assigned in place, since attach was called only once and the session goes on using this
        // object; the count starts again with each round.
        counter = {0, stop_at};
        const Outcome o = run_once(s.get(), pcm);
        EXPECT_EQ(o.status, TRANSCRIBE_STATUS_ABORTED) << stop_at;
        // At 2 and 3 some tokens are already decoded when the run stops, and still no partial text
        // may be returned.
        EXPECT_EQ(o.full, "");
    }
}

// The order of the runs matters: a and b have equal length and must share one buffer, c is longer
// and forces a new one, and the last run of a goes back to the first length.
TEST(MoonshineRun, CacheIsKeptForEqualLengthsAndReplacedOtherwise) {
    TempDir dir;
    ModelPtr m = load(write_tiny(dir, "m.gguf"), nullptr, TRANSCRIBE_BACKEND_CPU);
    SessionPtr s = session(m.get());
    const std::vector<float> a = signal(6000), b = signal(6000, 330.0f), c = signal(9000);
    const Outcome first = run_once(s.get(), a);
    ggml_backend_buffer_t buffer = family_session(s.get()).cache.buffer;
    ASSERT_NE(buffer, nullptr);
    run_once(s.get(), b);
    EXPECT_EQ(family_session(s.get()).cache.buffer, buffer);
    run_once(s.get(), c);
    // Compares the length and not the buffer's address, because an allocator may hand out the
    // address that was just freed. 6000 samples give 748 frames and 9000 give 1123.
    EXPECT_NE(family_session(s.get()).cache.cross_len, ms::stem_frames(static_cast<ms::MoonshineModel &>(*m).hp, 6000));
    // A reused cache holds earlier values; the result must not depend on them.
    const Outcome again = run_once(s.get(), a);
    EXPECT_EQ(again.raw, first.raw);
    EXPECT_EQ(again.status, first.status);
}

// The same utterances decoded on the CPU path (a graph per step), on the
// CPU's fixed step graph and on the GPU-class path (one fixed step graph
// over a masked span), with and without flash attention, with head padding,
// and with an F16 cache.
TEST(MoonshineRun, AllDecodingPathsAgree) {
    TempDir dir;
    MoonshineTiny plain;
    MoonshineTiny padded;
    padded.pad_head_to = 24;  // heads of 16 values padded to 24
    const std::string plain_path = write_tiny(dir, "plain.gguf", plain);
    const std::string padded_path = write_tiny(dir, "padded.gguf", padded);
    const std::vector<std::vector<float>> inputs = {signal(5000), signal(7000, 310.0f), signal(12000, 150.0f)};

    // Declared outside the block so that the model outlives LoadPaths. The setting is needed only
    // while load runs, and ending it here keeps it away from the variants below.
    ModelPtr ref_model;
    {
        engine_test::LoadPaths per_step(engine_test::per_step_paths());
        ref_model = load(plain_path, nullptr, TRANSCRIBE_BACKEND_CPU);
    }
    SessionPtr ref = session(ref_model.get());
    std::vector<Outcome> expected;
    // One reference serves plain and padded models alike, so padding the heads must not change the
    // text.
    for (const auto & pcm : inputs) expected.push_back(run_once(ref.get(), pcm));
    // Guards the comparison itself: if the reference were empty, paths that decode nothing would
    // agree with it.
    ASSERT_FALSE(expected[0].raw.empty());

    // Each row changes the load path, flash attention, head padding or cache type. kv_type is 2 in
    // the rows named for an F16 cache and 0 in the others.
    const struct {
        const char * what;
        const std::string * path;
        bool gpu;
        bool no_flash;
        int32_t kv_type;
        bool per_step;  // CPU: a graph per step instead of the fixed step graph
    } variants[] = {
        {"GPU-class fixed step graph", &plain_path, true, false, 0, false},
        {"CPU fixed step graph", &plain_path, false, false, 0, false},
        {"CPU per-step, no flash", &plain_path, false, true, 0, true},
        {"CPU fixed step graph, no flash", &plain_path, false, true, 0, false},
        {"GPU-class fixed step, no flash", &plain_path, true, true, 0, false},
        {"CPU per-step, padded heads", &padded_path, false, false, 0, true},
        {"CPU fixed step graph, padded heads", &padded_path, false, false, 0, false},
        {"CPU per-step, padded heads, no flash", &padded_path, false, true, 0, true},
        {"GPU-class, F16 cache", &plain_path, true, false, 2, false},
        {"CPU fixed step graph, F16 cache", &plain_path, false, false, 2, false},
    };
    for (const auto & v : variants) {
        SCOPED_TRACE(v.what);
        std::unique_ptr<FakeGpu> gpu;
        // Made before load, which has to find it, and declared before the model and session, so
        // that it is destroyed after them at the end of the round.
        if (v.gpu) gpu = std::make_unique<FakeGpu>();
        // Set across both load and session creation and cleared before the runs, so the choice has
        // to be made by then. Clearing it also keeps it from reaching the next variant.
        if (v.no_flash) setenv("TRANSCRIBE_NO_FLASH", "1", 1);
        ModelPtr m;
        {
            engine_test::LoadPaths paths(v.per_step ? engine_test::per_step_paths() : engine_test::fast_paths());
            m = load(*v.path);
        }
        ASSERT_NE(m, nullptr);
        // Without this a GPU row that fell back to the CPU would still pass, as the texts are
        // meant to be equal.
        EXPECT_EQ(ms::is_gpu_class(static_cast<ms::MoonshineModel &>(*m).plan.primary_kind), v.gpu);
        SessionPtr s = session(m.get(), 1, v.kv_type);
        unsetenv("TRANSCRIBE_NO_FLASH");
        ASSERT_NE(s, nullptr);
        for (size_t i = 0; i < inputs.size(); ++i) {
            // The three lengths go through one session, so each path also has to cope with a
            // change of length between runs.
            const Outcome o = run_once(s.get(), inputs[i]);
            EXPECT_EQ(o.status, expected[i].status) << i;
            EXPECT_EQ(o.raw, expected[i].raw) << i;
        }
    }
}

// The scheduler's graph room follows the layer count: a deep model runs
// through the per-step decoder, the fixed step graph and the batched step
// graph, the same text on each.
TEST(MoonshineRun, SchedulerRoomFitsADeepModel) {
    // The chain fixes the text whatever the depth, so 48 layers test only whether the graphs fit.
    MoonshineTiny deep = chain_spec({5, 6, 7, 2});
    deep.enc_layers = 24;
    deep.dec_layers = 24;
    TempDir dir;
    const std::string path = write_tiny(dir, "deep.gguf", deep);
    const std::vector<float> pcm = signal(6000);
    ModelPtr cpu;
    {
        engine_test::LoadPaths paths(engine_test::per_step_paths());
        cpu = load(path, nullptr, TRANSCRIBE_BACKEND_CPU);
    }
    ASSERT_NE(cpu, nullptr);
    const auto & hp = static_cast<ms::MoonshineModel &>(*cpu).hp;
    // 128 nodes for each of the 24 + 24 layers and 1024 on top make 7168.
    EXPECT_EQ(ms::sched_graph_size(hp), 128u * 48u + 1024u);
    SessionPtr per_step = session(cpu.get());
    const Outcome want = run_once(per_step.get(), pcm);
    ASSERT_EQ(want.status, TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(want.raw, " w5 w6 w7");
    {
        // Loaded without LoadPaths, since the fixed step graph is what the CPU uses by default.
        ModelPtr cpu_fixed = load(path, nullptr, TRANSCRIBE_BACKEND_CPU);
        ASSERT_NE(cpu_fixed, nullptr);
        SessionPtr s = session(cpu_fixed.get());
        EXPECT_EQ(run_once(s.get(), pcm).raw, want.raw) << "the CPU's fixed step graph";
    }

    FakeGpu gpu;
    ModelPtr fixed = load(path);
    ASSERT_NE(fixed, nullptr);
    ASSERT_TRUE(ms::is_gpu_class(static_cast<ms::MoonshineModel &>(*fixed).plan.primary_kind));
    SessionPtr s = session(fixed.get());
    EXPECT_EQ(run_once(s.get(), pcm).raw, want.raw);
    // The same audio twice: enough to build the batched step graph at full depth.
    const float * both[] = {pcm.data(), pcm.data()};
    const int32_t counts[] = {static_cast<int32_t>(pcm.size()), static_cast<int32_t>(pcm.size())};
    ASSERT_EQ(ms::run_batch(s.get(), both, counts, 2, nullptr), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(s->results.size(), 2u);
    for (const auto & r : s->results) EXPECT_EQ(r.raw_text, want.raw);

    // A copy, because hp refers to the loaded model. 400 layers would ask for 128 * 400 + 1024 =
    // 52224, so the upper limit decides.
    ms::MoonshineHParams huge = hp;
    huge.enc_n_layers = huge.dec_n_layers = 200;
    EXPECT_EQ(ms::sched_graph_size(huge), 16384u);  // never beyond the engine's usual room
}

// With null_input the pointer passed is null while the count still comes from pcm, so the pointer
// alone is what is wrong with the item.
struct BatchItem {
    std::vector<float> pcm;
    bool null_input = false;
};

// Decodes the items once as a batch and once one by one, in two sessions of the same model so that
// neither sees the other's cache. A failed ASSERT in here returns to the calling test, which goes
// on.
void expect_batch_equals_serial(transcribe_model * model, const std::vector<BatchItem> & items) {
    SessionPtr batch = session(model);
    SessionPtr serial = session(model);
    std::vector<const float *> ptrs;
    std::vector<int32_t> counts;
    for (const auto & it : items) {
        ptrs.push_back(it.null_input ? nullptr : it.pcm.data());
        counts.push_back(static_cast<int32_t>(it.pcm.size()));
    }
    const transcribe_status st =
        ms::run_batch(batch.get(), ptrs.data(), counts.data(), static_cast<int32_t>(items.size()), nullptr);
    // The call succeeds even when single items cannot be decoded; their failure stands in their
    // own result.
    ASSERT_EQ(st, TRANSCRIBE_STATUS_OK);
    const auto & results = batch->results;
    ASSERT_EQ(results.size(), items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(i);
        if (items[i].null_input) {
            // A null item is checked by hand because it has no serial run to compare with. It must
            // not shift the results after it, which stay in the order of the items.
            EXPECT_EQ(results[i].status, TRANSCRIBE_STATUS_INVALID_ARGUMENT);
            EXPECT_FALSE(results[i].has_result);
            continue;
        }
        const Outcome o = run_once(serial.get(), items[i].pcm);
        // Covers the item that is too short as well: its status has to equal the one a serial run
        // returns.
        EXPECT_EQ(results[i].status, o.status);
        EXPECT_EQ(results[i].raw_text, o.raw);
        EXPECT_EQ(results[i].full_text, o.full);
    }
}

TEST(MoonshineBatch, BatchedDecodingEqualsSerialRuns) {
    TempDir dir;
    const std::string path = write_tiny(dir, "m.gguf");
    // Different lengths (padded frames masked), a null input, one too short
    // for the stem, and a repeat of the first (every slot decodes alike).
    const std::vector<BatchItem> items = {{signal(9000)},          {signal(4000, 300.0f)}, {signal(100), true},
                                          {signal(12), false},     {signal(6500, 180.0f)}, {signal(9000)}};
    {
        FakeGpu gpu;  // the batched path: one step graph for every utterance
        ModelPtr m = load(path);
        ASSERT_NE(m, nullptr);
        ASSERT_TRUE(ms::is_gpu_class(static_cast<ms::MoonshineModel &>(*m).plan.primary_kind));
        expect_batch_equals_serial(m.get(), items);
    }
    ModelPtr cpu = load(path, nullptr, TRANSCRIBE_BACKEND_CPU);  // the serial fallback
    expect_batch_equals_serial(cpu.get(), items);
}

// The chain ignores the audio, so both utterances end in the same way although their lengths
// differ.
TEST(MoonshineBatch, EndTokenFirstGivesAnEmptyResultAndStopsAreReported) {
    FakeGpu gpu;
    TempDir dir;
    std::vector<int32_t> cycle;
    for (int32_t t = 3; t <= 18; ++t) cycle.push_back(t);
    cycle.push_back(3);
    for (const auto & c : std::vector<std::pair<MoonshineTiny, transcribe_status>>{
             {chain_spec({2}), TRANSCRIBE_STATUS_OK},
             {chain_spec(cycle, 40), TRANSCRIBE_STATUS_OUTPUT_TRUNCATED},
             {chain_spec({6, 6}, 200), TRANSCRIBE_STATUS_OUTPUT_REPETITION}}) {
        ModelPtr m = load(write_tiny(dir, "m.gguf", c.first));
        ASSERT_NE(m, nullptr);
        SessionPtr s = session(m.get());
        const std::vector<float> a = signal(3000), b = signal(5000);
        const float * ptrs[] = {a.data(), b.data()};
        const int32_t counts[] = {3000, 5000};
        ASSERT_EQ(ms::run_batch(s.get(), ptrs, counts, 2, nullptr), TRANSCRIBE_STATUS_OK);
        ASSERT_EQ(s->results.size(), 2u);
        for (const auto & r : s->results) {
            EXPECT_EQ(r.status, c.second);
            EXPECT_TRUE(r.has_result);
            // Holds for the chain {2} too: the batch stores one segment even when the text is
            // empty, whereas the serial run of that chain counts 0.
            EXPECT_EQ(r.segments.size(), 1u);
        }
        // The session's flag is set for a repetition as well as for the position cap, so it alone
        // does not tell the two apart.
        EXPECT_EQ(s->output_truncated, c.second != TRANSCRIBE_STATUS_OK);
    }
}

// The batch is left with nothing to encode and still returns OK. 16 samples is the longest input
// that gives no frame.
TEST(MoonshineBatch, EveryUtteranceTooShort) {
    FakeGpu gpu;
    TempDir dir;
    ModelPtr m = load(write_tiny(dir, "m.gguf"));
    SessionPtr s = session(m.get());
    const std::vector<float> a = signal(10), b = signal(16);
    const float * ptrs[] = {a.data(), b.data()};
    const int32_t counts[] = {10, 16};
    ASSERT_EQ(ms::run_batch(s.get(), ptrs, counts, 2, nullptr), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(s->results.size(), 2u);
    for (const auto & r : s->results) {
        EXPECT_EQ(r.status, TRANSCRIBE_STATUS_INPUT_TOO_SHORT);
        EXPECT_FALSE(r.has_result);
    }
}

// Rounds up to a power of two: 65 goes to 128 and 200 to 256, while 64 and 256 stay. 40 would fit
// in 64 as well, and nothing smaller than 64 is used.
TEST(MoonshineBatch, SpanIsAPowerOfTwoOfAtLeast64) {
    for (const auto & c : std::vector<std::pair<int32_t, int32_t>>{{40, 64}, {64, 64}, {65, 128}, {200, 256}, {256, 256}}) {
        EXPECT_EQ(ms::pow2_span(c.first), c.second) << c.first;
    }
}

}  // namespace
