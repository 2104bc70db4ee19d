// Multi-speaker decoding: the merge of per-speaker transcripts, the pass
// inputs of one speaker, and whole runs on a model whose embedded diarizer
// hears two planned speakers.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "arch/parakeet/multitalker.h"
#include "arch/sortformer/diar_streaming.h"
#include "arch/sortformer/tests/sortformer_fixture.h"
#include "gguf.h"
#include "heads.h"

namespace parakeet_test {
namespace {

using transcribe::parakeet::kLogZero;
using transcribe::parakeet::MultitalkerPass;
using transcribe::parakeet::SpeakerDecode;
using TokenEntry = transcribe_session::TokenEntry;
using WordEntry = transcribe_session::WordEntry;
using SegmentEntry = transcribe_session::SegmentEntry;

// One speaker's transcript: one segment per (text, t0, t1) with one word of
// one token each.
SpeakerDecode decode_of(int32_t speaker, std::vector<std::tuple<std::string, int64_t, int64_t>> segs,
                        std::string raw) {
    // Each entry yields one segment, one word and one token, so a single counter i serves as the
    // index of all three. The indexes start at 0 for every speaker, as they do before a merge,
    // which is what forces the merge to rebase them.
    SpeakerDecode d;
    d.speaker = speaker;
    for (const auto & [text, t0, t1] : segs) {
        const int32_t i = static_cast<int32_t>(d.segments.size());
        TokenEntry t;
        t.text = text;
        t.t0_ms = t0;
        t.t1_ms = t1;
        t.segment = i;
        t.word = i;
        d.tokens.push_back(t);
        WordEntry w;
        w.text = text;
        w.t0_ms = t0;
        w.t1_ms = t1;
        w.segment = i;
        w.first_token = i;
        w.n_tokens = 1;
        d.words.push_back(w);
        SegmentEntry s;
        s.text = text;
        s.t0_ms = t0;
        s.t1_ms = t1;
        s.first_word = s.first_token = i;
        s.n_words = s.n_tokens = 1;
        d.segments.push_back(s);
    }
    // Given by the caller and not built from the segments, so a test can tell the raw text from
    // the joined segment texts.
    d.raw_text = std::move(raw);
    return d;
}

// Adds nothing to the base; it gives the merge a session to write into with no model behind it.
struct transcribe_test_session : transcribe_session {};

TEST(MultitalkerMerge, SegmentsByStartTimeWithEveryIndexRebased) {
    std::vector<SpeakerDecode> decodes;
    // Speaker 0 starts at 0, 900 and 1500 and speaker 2 at 0 and 600, so the merged starts are 0,
    // 0, 600, 900, 1500. "there" is number 1 in its own decode and becomes 2, and "again" moves
    // from 2 to 4. Speaker numbers are reported from one: 0 becomes 1 and 2 becomes 3.
    decodes.push_back(decode_of(0, {{"hello", 0, 400}, {"", 900, 1000}, {"again", 1500, 1900}}, "raw a"));
    decodes.push_back(decode_of(2, {{"hi", 0, 300}, {"there", 600, 800}}, "raw c"));
    transcribe_test_session s;
    // Text left from an earlier result has to be replaced, not added to.
    s.full_text = "stale";
    transcribe::parakeet::merge_speaker_decodes(s, decodes);

    struct Want {
        std::string text;
        int64_t t0;
        int32_t speaker;
    };
    // Equal starts keep speaker order; an empty text joins nothing.
    const std::vector<Want> want = {{"hello", 0, 1}, {"hi", 0, 3}, {"there", 600, 3}, {"", 900, 1}, {"again", 1500, 1}};
    // Fatal, because the loop indexes the segments by the size of want.
    ASSERT_EQ(s.segments.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("segment " + std::to_string(i));
        const SegmentEntry & seg = s.segments[i];
        EXPECT_EQ(seg.text, want[i].text);
        EXPECT_EQ(seg.t0_ms, want[i].t0);
        EXPECT_EQ(seg.speaker, want[i].speaker);
        // With one word and one token per segment, every rebased index at place i must equal i. An
        // index left as it was in its own decode shows up at once, such as 0 for "hi" at place 1.
        EXPECT_EQ(seg.first_word, static_cast<int32_t>(i));
        EXPECT_EQ(seg.first_token, static_cast<int32_t>(i));
        EXPECT_EQ(s.words[i].segment, static_cast<int32_t>(i));
        EXPECT_EQ(s.words[i].first_token, static_cast<int32_t>(i));
        EXPECT_EQ(s.tokens[i].segment, static_cast<int32_t>(i));
        EXPECT_EQ(s.tokens[i].word, static_cast<int32_t>(i));
        EXPECT_EQ(s.words[i].text, want[i].text);
    }
    EXPECT_EQ(s.full_text, "hello hi there again");
    // The raw texts follow the order of the decodes, not of the start times: all of speaker 0
    // comes before speaker 2, although their segments interleave in the full text.
    EXPECT_EQ(s.raw_text, "raw a raw c");
}

TEST(MultitalkerPassInputs, MasksAndKeptFrames) {
    // Aligned to the end; a longer mask gives its last values; then gathered.
    struct MaskCase {
        const char * name;
        std::vector<float> mask;
        int32_t frames;
        // The value for frames that no mask value reaches. A mask of 2 over 4 frames leaves the
        // first 2 at the preset.
        float preset;
        // When empty, the result has one value per frame; otherwise it has one per index listed
        // here, in that order. From {0.1, 0.2, 0.3} the indexes 2, 0, 5 give 0.3, 0.1 and, as 5 is
        // past the end, the preset 1.0.
        std::vector<int32_t> kept;
        std::vector<float> want;
    };
    const MaskCase masks[] = {
        {"shorter mask sits at the end", {0.7f, 0.8f}, 4, 1.0f, {}, {1.0f, 1.0f, 0.7f, 0.8f}},
        {"longer mask gives its last values", {0.1f, 0.2f, 0.3f}, 2, 0.0f, {}, {0.2f, 0.3f}},
        {"gathered; an index outside keeps the preset", {0.1f, 0.2f, 0.3f}, 3, 1.0f, {2, 0, 5}, {0.3f, 0.1f, 1.0f}},
    };
    for (const MaskCase & c : masks) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(transcribe::parakeet::pass_mask_values(c.mask, c.frames, c.preset, c.kept), c.want);
    }

    // Masked features: frames of inactive diarizer frames become 0, exact
    // zeros become the silence value everywhere.
    MultitalkerPass pass;
    pass.kernel_mode = false;
    // Mel frame f takes mask value f / 3, so frames 0 to 2 belong to the active 0.9 and frames 3
    // to 5 to the inactive 0.2.
    pass.spk_mask = {0.9f, 0.2f};
    std::vector<float> feats = {1, 0, 2, 3, 0, 4,   // mel row 0, frames 0..5 (diarizer frames 0,0,0,1,1,1 at sub 3)
                                5, 6, 7, 8, 9, 0};  // row 1
    transcribe::parakeet::mask_features_for_pass(pass, feats, 2, 6, 3);
    // The silence value goes by what the input held, not by the result of masking. In row 0, frame
    // 3 goes from 3 to 0 and stays 0, while frame 4 was 0 already and becomes kLogZero although it
    // is masked too. Replacing zeros after masking would turn frame 3 into silence as well.
    EXPECT_EQ(feats, (std::vector<float>{1, kLogZero, 2, 0, kLogZero, 0, 5, 6, 7, 0, 0, kLogZero}));
    // A subsampling factor that is not positive counts as 8.
    std::vector<float> one = {1, 1};
    pass.spk_mask = {0.9f};
    // With 8 in place of the factor 0, mel frames 0 and 1 both fall under mask value 0, which is
    // active, so they pass unchanged and nothing is divided by zero.
    transcribe::parakeet::mask_features_for_pass(pass, one, 1, 2, 0);
    EXPECT_EQ(one, (std::vector<float>{1, 1}));
    // Compared bit by bit, so even a change in the last binary digit of the constant is noticed.
    EXPECT_EQ(std::bit_cast<uint32_t>(kLogZero), 0xC1851581u);

    // Kept frames beyond the last encoder frame are dropped.
    transcribe::parakeet::ParakeetHParams hp;
    // With 13 encoder frames the valid indexes are 0 to 12, so 13 and 40 go; with 14 frames index
    // 13 stays. The same keep list thus gives different results for the two attention styles.
    pass.keep = {0, 5, 12, 13, 40};
    hp.att_context_style = transcribe::parakeet::ATT_REGULAR;  // 101 mel frames: 13 encoder frames
    EXPECT_EQ(transcribe::parakeet::kept_encoder_frames(pass, hp, 101), (std::vector<int32_t>{0, 5, 12}));
    hp.att_context_style = transcribe::parakeet::ATT_CHUNKED_LIMITED;  // causal: 14 frames
    EXPECT_EQ(transcribe::parakeet::kept_encoder_frames(pass, hp, 101), (std::vector<int32_t>{0, 5, 12, 13}));
}

TEST(MultitalkerPassInputs, KeptTimesMapBackToTheWholeInput) {
    SpeakerDecode d = decode_of(0, {{"a", 0, 80}, {"b", 160, 320}, {"c", 400, 1000}}, "");
    // Gathered frames 0.. stand for diarizer frames 10, 11, 12, 20, 21.
    transcribe::parakeet::map_kept_times(d, 80, {10, 11, 12, 20, 21});
    // At 80 ms a frame, a start maps through the frame it falls in and an end through the last
    // frame before it. "b" starts in gathered frame 2, which is 12, so 960; it ends after gathered
    // frame 3, which is 20, so 21 * 80 = 1680. "c" lies past the five gathered frames, so both its
    // ends use the last one, 21: 1680 and 1760.
    const std::vector<std::pair<int64_t, int64_t>> want = {{800, 880}, {960, 1680}, {1680, 1760}};
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(d.segments[i].t0_ms, want[i].first) << i;
        EXPECT_EQ(d.segments[i].t1_ms, want[i].second) << i;
        // Segments, tokens and words carry their own copies of the times, so each kind has to be
        // mapped; mapping the segments alone would leave the others on the gathered clock.
        EXPECT_EQ(d.tokens[i].t0_ms, want[i].first) << i;
        EXPECT_EQ(d.words[i].t1_ms, want[i].second) << i;
    }
}

TEST(MultitalkerPassInputs, KernelPassKeepsActiveChunksAndTheNext) {
    struct Case {
        const char * name;
        std::vector<float> probs;  // one speaker
        int32_t g;
        std::vector<int32_t> want;
    };
    // In the first case the chunks are frames 0-1, 2-3 and 4-5. Only the last is active, and the
    // chunk after it would start at 6, of which one index is kept although the input ends at 5;
    // kept_encoder_frames later drops what lies beyond the encoder's output. A probability of
    // exactly 0.5 does not count as active, and a chunk length of 0 keeps nothing.
    const Case cases[] = {
        {"active only in the last chunk: that chunk plus one index", {0, 0, 0, 0, 0.9f, 0.9f}, 2, {4, 5, 6}},
        {"the chunk after an active one is kept too", {0, 0.9f, 0, 0, 0, 0}, 2, {0, 1, 2, 3}},
        {"a short last chunk", {0, 0, 0, 0, 0.9f}, 2, {4, 5}},
        {"never above the threshold", {0.5f, 0.5f, 0.5f}, 2, {}},
        {"no chunk length", {0.9f, 0.9f}, 0, {}},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(transcribe::parakeet::kept_frames(c.probs.data(), static_cast<int32_t>(c.probs.size()), 1, 0, c.g),
                  c.want);
    }
}

// ---- whole runs

// A streaming-style recogniser whose every encoder frame is the one-hot of
// `feature`, with an embedded diarizer that hears speaker 1 on mel band 0
// and speaker 2 on mel band 8.
pk::Plan multitalker_plan(void (*head)(pk::Plan &), int feature) {
    pk::Plan p;
    // Runs first, so the settings below win over anything the head function puts into the plan.
    head(p);
    p.att_style = "chunked_limited";
    p.att_left = 8;
    p.att_right = 1;
    // A layer norm multiplies its normalised input by the weight and adds the bias. With a weight
    // of zero only the bias is left, so the last block gives the same one-hot frame whatever the
    // audio is. The recognised words therefore do not depend on the sound, and the tests can tell
    // speakers apart only by times and numbers.
    p.values["enc.blocks.1.norm_out.weight"] = std::vector<float>(kD, 0.0f);
    std::vector<float> bias(kD, 0.0f);
    bias[static_cast<size_t>(feature)] = 1.0f;
    p.values["enc.blocks.1.norm_out.bias"] = bias;
    p.diarizer = true;
    // The values are named as in a stand-alone diarizer file; the prefix turns them into the names
    // an embedded one has by default.
    for (auto & [name, v] : modelwriter::sortformer::two_speaker_values(modelwriter::sortformer::Plan{})) {
        p.values["sortformer." + name] = v;
    }
    return p;
}

void add_spk_kernels(modelwriter::GgufBuilder & b) {
    // Lists encoder layer 0 as the only one with a speaker kernel, which is why the tensor names
    // below carry that 0. The weights are kD by kD, so frames keep their width when they pass
    // through.
    b.i32s("stt.parakeet.encoder.spk_kernel_layers", {0}).str("stt.parakeet.encoder.spk_kernel_type", "ff");
    for (const char * n : {"0", "3"}) {
        b.tensor("enc.spk_kernel.0." + std::string(n) + ".weight", GGML_TYPE_F32, {kD, kD});
        b.tensor("enc.spk_kernel.0." + std::string(n) + ".bias", GGML_TYPE_F32, {kD});
    }
}

struct Segs {
    std::vector<std::pair<int32_t, int64_t>> segments;  // speaker, t0
    // The diarizer's own turns, kept apart from the transcript segments because a run reports both
    // and they need not start at the same time.
    std::vector<sortformer_test::Turn> speakers;
};

Segs result_of(transcribe_session * s) {
    Segs out;
    for (int32_t i = 0; i < transcribe_n_segments(s); ++i) {
        transcribe_segment seg;
        // Initialised afresh for each segment before the library fills it, so nothing from the
        // previous one carries over. The speaker segments below follow the same order.
        transcribe_segment_init(&seg);
        EXPECT_EQ(transcribe_get_segment(s, i, &seg), TRANSCRIBE_STATUS_OK);
        out.segments.emplace_back(seg.speaker, seg.t0_ms);
    }
    for (int32_t i = 0; i < transcribe_n_speaker_segments(s); ++i) {
        transcribe_speaker_segment seg;
        transcribe_speaker_segment_init(&seg);
        EXPECT_EQ(transcribe_get_speaker_segment(s, i, &seg), TRANSCRIBE_STATUS_OK);
        out.speakers.push_back({seg.speaker, seg.t0_ms, seg.t1_ms});
    }
    return out;
}

transcribe_run_params diarize_on(int32_t timestamps = TRANSCRIBE_TIMESTAMPS_AUTO) {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    // Everything but this and the timestamp granularity stays at the library's defaults.
    p.diarize = TRANSCRIBE_TOGGLE_ON;
    p.timestamps = timestamps;
    return p;
}

void expect_two_speaker_turns(const Segs & r) {
    // The audio is two turns of 2 seconds, so the outer edges, 0 and 4000, are exact, while the
    // change of speaker may be off by 160 ms, two diarizer frames of 80 ms. A fatal failure leaves
    // only this helper; the calling test carries on.
    ASSERT_EQ(r.speakers.size(), 2u);
    EXPECT_EQ(r.speakers[0].speaker, 1);
    EXPECT_EQ(r.speakers[0].t0, 0);
    EXPECT_NEAR(static_cast<double>(r.speakers[0].t1), 2000.0, 160.0);
    EXPECT_EQ(r.speakers[1].speaker, 2);
    EXPECT_NEAR(static_cast<double>(r.speakers[1].t0), 2000.0, 160.0);
    EXPECT_EQ(r.speakers[1].t1, 4000);
}

TEST(MultitalkerRun, OfflinePassesPerSpeaker) {
    ScopedEnv offline("TRANSCRIBE_MULTITALKER_OFFLINE", "1");
    const std::vector<float> audio = sortformer_test::turns({2.0, 2.0});
    struct Case {
        const char * name;
        const char * mode;
        bool kernels;
        int32_t timestamps;
        transcribe_status want;
        std::vector<std::pair<int32_t, int64_t>> segments;  // speaker, t0 (t0 < 0: about 2000)
        bool has_tokens;
    };
    const Case cases[] = {
        // Masked features do not reach this encoder: both speakers say the
        // same from the start, and the tie keeps speaker order.
        {"masked", "masked", false, TRANSCRIBE_TIMESTAMPS_AUTO, TRANSCRIBE_STATUS_OK, {{1, 0}, {2, 0}}, true},
        // Kernel mode keeps each speaker's chunks and maps times back.
        {"kernel", nullptr, true, TRANSCRIBE_TIMESTAMPS_AUTO, TRANSCRIBE_STATUS_OK, {{1, 0}, {2, -1}}, true},
        {"segment granularity keeps times and speakers", nullptr, true, TRANSCRIBE_TIMESTAMPS_SEGMENT,
         TRANSCRIBE_STATUS_OK, {{1, 0}, {2, -1}}, false},
        {"kernel mode needs speaker kernels", nullptr, false, TRANSCRIBE_TIMESTAMPS_AUTO,
         TRANSCRIBE_STATUS_INVALID_ARGUMENT, {}, false},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        // A null mode leaves the choice to the run, which then picks kernel mode: the last case
        // has no kernels and must fail for exactly that reason.
        ScopedEnv mode("TRANSCRIBE_MULTITALKER_MODE", c.mode);
        TempDir dir;
        Loaded l = write_and_load(dir, multitalker_plan(tdt_head, 7), [&](modelwriter::GgufBuilder & b) {
            if (c.kernels) add_spk_kernels(b);
        });
        ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
        EXPECT_TRUE(transcribe_model_supports(l.model.get(), TRANSCRIBE_FEATURE_DIARIZATION));
        SessionPtr s = new_session(l.model.get(), 1);
        LogCapture log;
        const transcribe_run_params p = diarize_on(c.timestamps);
        ASSERT_EQ(transcribe_run(s.get(), audio.data(), static_cast<int32_t>(audio.size()), &p), c.want) << log.all();
        if (c.want != TRANSCRIBE_STATUS_OK) {
            // The model loads without kernels and only the run refuses, so the error is looked for
            // after the run. There is no result to read, hence the continue.
            EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR,
                                     "parakeet run: speaker supervision requested but model has no spk kernel"));
            continue;
        }
        const Segs r = result_of(s.get());
        ASSERT_EQ(r.segments.size(), c.segments.size());
        for (size_t i = 0; i < c.segments.size(); ++i) {
            EXPECT_EQ(r.segments[i].first, c.segments[i].first) << i;
            if (c.segments[i].second >= 0) {
                EXPECT_EQ(r.segments[i].second, c.segments[i].second) << i;
            } else {
                // Kernel mode keeps whole chunks, so speaker 2's first kept frame need not be the
                // first of its turn; 240 ms allows three frames of 80 ms.
                EXPECT_NEAR(static_cast<double>(r.segments[i].second), 2000.0, 240.0) << i;
            }
        }
        expect_two_speaker_turns(r);
        // At segment granularity the tokens and words are withheld, but the segment times and
        // speakers checked above must be the same as in the kernel case before it.
        EXPECT_EQ(transcribe_n_tokens(s.get()) > 0, c.has_tokens);
        EXPECT_EQ(transcribe_n_words(s.get()) > 0, c.has_tokens);
        EXPECT_EQ(transcribe_returned_timestamp_kind(s.get()),
                  c.timestamps == TRANSCRIBE_TIMESTAMPS_AUTO ? TRANSCRIBE_TIMESTAMPS_TOKEN : c.timestamps);
        // Feature 7 makes the TDT head say "mat" for any audio, so the word must turn up in every
        // case that succeeds.
        EXPECT_NE(std::string(transcribe_full_text(s.get())).find("mat"), std::string::npos);
    }
}

TEST(MultitalkerRun, NobodySpeaksIsAnEmptySuccess) {
    pk::Plan plan = multitalker_plan(tdt_head, 7);
    // Replaces the two-speaker head set by multitalker_plan, so it has to come after that call. A
    // zero weight cuts the audio off, and a bias of -10 puts all four speakers far below the
    // activity threshold: the sigmoid of -10 is about 0.00005.
    plan.values["sortformer.diar.single_spk_head.weight"] = std::vector<float>(8 * 4, 0.0f);
    plan.values["sortformer.diar.single_spk_head.bias"] = std::vector<float>(4, -10.0f);
    TempDir dir;
    Loaded l = write_and_load(dir, plan);
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
    SessionPtr s = new_session(l.model.get(), 1);
    const std::vector<float> audio = sortformer_test::turns({1.0, 1.0});
    const transcribe_run_params p = diarize_on();
    ASSERT_EQ(transcribe_run(s.get(), audio.data(), static_cast<int32_t>(audio.size()), &p), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(transcribe_n_segments(s.get()), 0);
    EXPECT_EQ(transcribe_n_speaker_segments(s.get()), 0);
    // Automatic timestamps were asked for, but with nothing to time the run reports that it
    // returned none.
    EXPECT_EQ(transcribe_returned_timestamp_kind(s.get()), TRANSCRIBE_TIMESTAMPS_NONE);
    EXPECT_STREQ(transcribe_full_text(s.get()), "");
}

}  // namespace
}  // namespace parakeet_test

namespace parakeet_test {
namespace {

// The streaming passes: each speaker's decoder starts in the first chunk
// around its activity, and its token times stay on the whole input's clock.
TEST(MultitalkerRun, StreamingPassesPerSpeaker) {
    const std::vector<float> audio = sortformer_test::turns({2.0, 2.0});
    struct Case {
        const char * name;
        const char * mode;
        int32_t pre, drop;
        bool planned;  // chunk sizes that keep diarizer and recogniser frames aligned
    };
    const Case cases[] = {
        {"speaker kernels", nullptr, 9, 2, true},
        {"masked features", "masked", 9, 2, true},
        // The second chunk's context reaches before the input: those columns
        // are silence, never memory before the features.
        {"context longer than the first chunk", nullptr, 20, 4, false},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the variable for this test, so a value set in the surrounding shell cannot switch
        // the run to offline passes.
        ScopedEnv offline("TRANSCRIBE_MULTITALKER_OFFLINE", nullptr);
        ScopedEnv mode("TRANSCRIBE_MULTITALKER_MODE", c.mode);
        TempDir dir;
        Loaded l = write_and_load(dir, multitalker_plan(rnnt_head, 1), [&](modelwriter::GgufBuilder & b) {
            add_spk_kernels(b);
            b.i32("stt.parakeet.encoder.streaming.sampling_frames_first", 1)
                .i32("stt.parakeet.encoder.streaming.pre_encode_cache_size", c.pre)
                .i32("stt.parakeet.encoder.streaming.drop_extra_pre_encoded", c.drop);
        });
        ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
        SessionPtr s = new_session(l.model.get(), 1);
        LogCapture log;
        const transcribe_run_params p = diarize_on();
        ASSERT_EQ(transcribe_run(s.get(), audio.data(), static_cast<int32_t>(audio.size()), &p), TRANSCRIBE_STATUS_OK)
            << log.all();
        const Segs r = result_of(s.get());
        // Without aligned frames the times are not predictable here, so only the number of
        // segments is checked.
        if (!c.planned) {
            EXPECT_EQ(r.segments.size(), 2u);
            continue;
        }
        // The RNN-T head says "cat" once per speaker stream, at its first frame:
        // speaker 2's first chunk is the one before its turn (2 frames of 80 ms).
        ASSERT_EQ(r.segments.size(), 2u);
        EXPECT_EQ(r.segments[0], (std::pair<int32_t, int64_t>{1, 0}));
        EXPECT_EQ(r.segments[1].first, 2);
        EXPECT_NEAR(static_cast<double>(r.segments[1].second), 1840.0, 160.0);
        // The tolerance above allows 1680 to 2000, and a chunk starts at a multiple of 160, so
        // only 1760 and 1920 remain: the chunk in which the turn begins at 2000, or the one before
        // it.
        EXPECT_EQ(r.segments[1].second % 160, 0);
        EXPECT_STREQ(transcribe_full_text(s.get()), "cat cat");
        expect_two_speaker_turns(r);
        // The session's own stream state is untouched.
        auto * ps = dynamic_cast<transcribe::parakeet::ParakeetSession *>(s.get());
        ASSERT_NE(ps, nullptr);
        // The speaker passes must work on state of their own. Filled caches or a moved frame
        // offset here would carry over into a stream begun later on this session.
        EXPECT_FALSE(ps->stream.caches.initialised);
        EXPECT_EQ(ps->stream.decoder.frame_offset, 0);
    }
}


// A stop asked once the diarizer has heard the whole input, while the
// speakers are transcribed, ends the run with 13 in both pass modes.
struct StopAfterDiarizing {
    transcribe::parakeet::ParakeetSession * s = nullptr;
    // The number of diarizer frames for the whole input, measured beforehand by a run that was not
    // stopped.
    int32_t frames = 0;
};

bool stop_after_diarizing(void * user) {
    const auto * x = static_cast<const StopAfterDiarizing *>(user);
    // The diarizer holds a chunk's graphs until its last chunk is done.
    const auto & d = x->s->diar_scratch;
    // Until the diarizer's scratch exists the answer is no, so earlier polls let the run go on.
    // All three conditions together place the stop after diarizing and before the end of the
    // transcription.
    return d && !d->ctx && d->state.output_frames >= x->frames;
}

TEST(MultitalkerRun, AStopWhileTheSpeakersAreTranscribedEndsTheRun) {
    const std::vector<float> audio = sortformer_test::turns({2.0, 2.0});
    TempDir dir;
    Loaded l = write_and_load(dir, multitalker_plan(rnnt_head, 1), [&](modelwriter::GgufBuilder & b) {
        add_spk_kernels(b);
        b.i32("stt.parakeet.encoder.streaming.sampling_frames_first", 1)
            .i32("stt.parakeet.encoder.streaming.pre_encode_cache_size", 9)
            .i32("stt.parakeet.encoder.streaming.drop_extra_pre_encoded", 2);
    });
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
    const transcribe_run_params p = diarize_on();
    // The cast gives both entries one type; a bare nullptr beside a string literal would leave the
    // list without a common element type.
    for (const char * offline : {static_cast<const char *>(nullptr), "1"}) {
        SCOPED_TRACE(offline ? "offline passes" : "streaming passes");
        ScopedEnv mode("TRANSCRIBE_MULTITALKER_OFFLINE", offline);
        // The diarizer's frame count, from a run without a stop.
        SessionPtr whole = new_session(l.model.get(), 1);
        ASSERT_EQ(transcribe_run(whole.get(), audio.data(), static_cast<int32_t>(audio.size()), &p),
                  TRANSCRIBE_STATUS_OK);
        // Shows that the run yields segments when left alone, so the empty result further down can
        // only come from the stop.
        ASSERT_GT(transcribe_n_segments(whole.get()), 0);
        auto * wps = dynamic_cast<transcribe::parakeet::ParakeetSession *>(whole.get());
        ASSERT_NE(wps, nullptr);
        ASSERT_TRUE(wps->diar_scratch);
        const int32_t frames = wps->diar_scratch->state.output_frames;
        ASSERT_GT(frames, 0);

        SessionPtr s = new_session(l.model.get(), 1);
        StopAfterDiarizing stop{dynamic_cast<transcribe::parakeet::ParakeetSession *>(s.get()), frames};
        // The session gets the address of stop, which therefore has to stay in scope until the run
        // has returned.
        transcribe_session_set_abort_callback(s.get(), stop_after_diarizing, &stop);
        EXPECT_EQ(transcribe_run(s.get(), audio.data(), static_cast<int32_t>(audio.size()), &p),
                  TRANSCRIBE_STATUS_ABORTED);
        EXPECT_TRUE(stop.s->aborted);
        // A stopped run hands out no partial transcript, not even for a speaker whose pass was
        // already done.
        EXPECT_EQ(transcribe_n_segments(s.get()), 0);
    }
}


// The embedded diarizer's settings are outside input like the recogniser's:
// whatever integer a file holds in any of them, the load refuses it or a
// multi-speaker run ends with a status. Each case runs in a child process,
// where an abort or a crash is caught and named.
TEST(MultitalkerRun, HostileDiarizerSettingsAreRefusedOrRun) {
    TempDir dir;
    std::vector<std::string> keys;
    {
        modelwriter::GgufBuilder b(7);
        pk::build(b, multitalker_plan(rnnt_head, 7));
        ASSERT_TRUE(b.write(dir.file("plain.gguf")));
        // No tensor data is allocated or read; the keys are all that is wanted from this file.
        gguf_init_params ip = {true, nullptr};
        gguf_context * g = gguf_init_from_file(dir.file("plain.gguf").c_str(), ip);
        ASSERT_NE(g, nullptr);
        for (int64_t i = 0; i < gguf_get_n_kv(g); ++i) {
            const std::string key = gguf_get_key(g, i);
            // Taking the keys from a written file means that a setting added to the writer later
            // is covered without a change here. A search anchored at position 0 tests for the
            // prefix. Only UINT32 keys are taken because the child writes its value with that
            // type; another type would be refused for the type alone.
            if (key.rfind("stt.sortformer.", 0) == 0 && gguf_get_kv_type(g, i) == GGUF_TYPE_UINT32) keys.push_back(key);
        }
        gguf_free(g);
    }
    // Guards against an empty or short list, with which the loops below would pass having tested
    // next to nothing.
    ASSERT_GE(keys.size(), 10u);
    const std::vector<float> audio = sortformer_test::turns({1.0, 1.0});
    std::vector<std::string> faults;
    for (const std::string & key : keys) {
        // Zero, the largest signed 32-bit value and the largest unsigned one, which turns into -1
        // when converted to int32_t. Ten keys or more make at least 30 child processes.
        for (const uint32_t value : {0u, 0x7fffffffu, 0xffffffffu}) {
            const std::string name = key + " " + std::to_string(value);
            // fork copies unwritten output buffers into the child; emptying them first keeps the
            // same text from being printed twice.
            std::fflush(nullptr);
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                ::setenv("GGML_NO_BACKTRACE", "1", 1);
                TempDir child_dir;
                Loaded l = write_and_load(child_dir, multitalker_plan(rnnt_head, 7), [&](modelwriter::GgufBuilder & b) {
                    add_spk_kernels(b);
                    b.u32(key, value);
                });
                // A refused load is a good outcome, and so is any status from the run, which is
                // why neither is passed back; only a crash, a hang or an early exit counts.
                if (l.status == TRANSCRIBE_STATUS_OK) {
                    SessionPtr s = new_session(l.model.get(), 1);
                    const transcribe_run_params p = diarize_on();
                    transcribe_run(s.get(), audio.data(), static_cast<int32_t>(audio.size()), &p);
                }
                // Ends the child on the spot, without destructors or exit handlers, so it neither
                // returns into the parent's loop nor prints a test report of its own.
                _exit(0);
            }
            // A hang ends here; a case takes well under a second.
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            int status = 0;
            pid_t r = 0;
            // With WNOHANG, waitpid gives 0 while the child still runs, so the loop polls every 20
            // ms until it ends or the limit passes. The steady clock is not moved by changes to
            // the system time.
            while ((r = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < limit) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            // Tested first, because status holds nothing meaningful until the child has ended. The
            // second waitpid blocks until the killed child is gone, so no zombie process is left.
            if (r == 0) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                faults.push_back(name + ": did not end");
            } else if (WIFSIGNALED(status)) {
                faults.push_back(name + ": killed by signal " + std::to_string(WTERMSIG(status)));
            } else if (WEXITSTATUS(status) != 0) {
                // The child's own path ends with code 0, so any other code means that something
                // called during the load or the run ended the process itself.
                faults.push_back(name + ": exited with " + std::to_string(WEXITSTATUS(status)));
            }
        }
    }
    std::string all;
    for (const std::string & f : faults) all += f + "\n";
    // Faults are collected and reported together, so one run names every failing pair of key and
    // value instead of stopping at the first.
    EXPECT_TRUE(faults.empty()) << all;
}

}  // namespace
}  // namespace parakeet_test
