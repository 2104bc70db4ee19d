// Whole runs through the flat interface: each head on a model whose encoder
// says the same thing on every frame, and the run's own refusals.
#include "arch/parakeet/parakeet_model.h"
#include "arch/parakeet/parakeet_run.h"
#include "heads.h"

namespace parakeet_test {
namespace {

// The last block's output norm keeps only its bias: every encoder frame is
// the one-hot of `feature`.
void constant_encoder(pk::Plan & s, int feature) {
    // With zero weights nothing of the input gets through the norm, so the audio cannot affect the
    // frames. The names are tied to block 1 being the last one; a plan with another number of
    // layers needs other names.
    s.values["enc.blocks.1.norm_out.weight"] = std::vector<float>(kD, 0.0f);
    std::vector<float> bias(kD, 0.0f);
    // feature must lie in 0 to kD - 1; nothing here checks it.
    bias[static_cast<size_t>(feature)] = 1.0f;
    s.values["enc.blocks.1.norm_out.bias"] = bias;
}

// A word with its own copy of the text, so that it can be compared after the session has moved on.
// Times are in milliseconds.
struct FlatWord {
    std::string text;
    int64_t t0, t1;
    bool operator==(const FlatWord & o) const { return text == o.text && t0 == o.t0 && t1 == o.t1; }
};
// Lets a failed comparison print words as mat[0,320] instead of raw bytes.
std::ostream & operator<<(std::ostream & o, const FlatWord & w) {
    return o << w.text << "[" << w.t0 << "," << w.t1 << "]";
}

// Reads the words back through the public getters, in session order.
std::vector<FlatWord> flat_words(transcribe_session * s) {
    std::vector<FlatWord> out;
    for (int32_t i = 0; i < transcribe_n_words(s); ++i) {
        transcribe_word w;
        transcribe_word_init(&w);
        EXPECT_EQ(transcribe_get_word(s, i, &w), TRANSCRIBE_STATUS_OK);
        out.push_back({w.text, w.t0_ms, w.t1_ms});
    }
    return out;
}

TEST(ParakeetRun, EachHeadGivesThePlannedWords) {
    // head shapes the decoder side of the plan, and feature picks the one-hot frame the encoder
    // repeats; the two together decide the words.
    struct Case {
        const char * name;
        void (*head)(pk::Plan &);
        int feature;
        std::vector<FlatWord> words;
    };
    // One second of audio: 101 mel frames, 13 encoder frames of 80 ms.
    const Case cases[] = {
        {"tdt: mat every four frames", tdt_head, 7,
         {{"mat", 0, 320}, {"mat", 320, 640}, {"mat", 640, 960}, {"mat", 960, 1280}}},
        {"rnnt: cat once, then the predictor says blank", rnnt_head, 1, {{"cat", 0, 80}}},
        {"ctc: s once, repeats collapse", ctc_head, 2, {{"s", 0, 80}}},
    };
    // The TDT case emits at frames 0, 4, 8 and 12, so the last word starts at 12 x 80 = 960 ms. It
    // ends at 16 x 80 = 1280 ms, past the 13 frames, because the end is not cut to the audio. The
    // CTC word covers its first frame only, not all the repeats that collapse into it.
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        pk::Plan plan;
        c.head(plan);
        constant_encoder(plan, c.feature);
        Loaded l = write_and_load(dir, plan);
        ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
        SessionPtr s = new_session(l.model.get());
        // Only the length matters here, as the encoder output is constant.
        const auto audio = test_audio(16000);
        ASSERT_EQ(transcribe_run(s.get(), audio.data(), 16000, nullptr), TRANSCRIBE_STATUS_OK);
        EXPECT_EQ(flat_words(s.get()), c.words);
        // Each planned word is a single token, so the two counts agree.
        EXPECT_EQ(transcribe_n_tokens(s.get()), static_cast<int32_t>(c.words.size()));
        ASSERT_EQ(transcribe_n_segments(s.get()), 1);
        transcribe_segment seg;
        transcribe_segment_init(&seg);
        ASSERT_EQ(transcribe_get_segment(s.get(), 0, &seg), TRANSCRIBE_STATUS_OK);
        // The one segment runs from the start of the first word to the end of the last.
        EXPECT_EQ(seg.t0_ms, c.words.front().t0);
        EXPECT_EQ(seg.t1_ms, c.words.back().t1);
        // The run was given no parameters, so this is the kind that the defaults lead to.
        EXPECT_EQ(transcribe_returned_timestamp_kind(s.get()), TRANSCRIBE_TIMESTAMPS_TOKEN);
        transcribe_timings tm;
        transcribe_timings_init(&tm);
        ASSERT_EQ(transcribe_get_timings(s.get(), &tm), TRANSCRIBE_STATUS_OK);
        EXPECT_GT(tm.encode_ms, 0.0f);
    }
}

// The decoder steps over frames 0, 3, 6, 9 and 12 and emits nothing. That is a successful run with
// no segments, not an error.
TEST(ParakeetRun, NoTokenMeansNoSegment) {
    TempDir dir;
    pk::Plan plan;
    tdt_head(plan);
    constant_encoder(plan, 3);  // blank, three frames at a time
    Loaded l = write_and_load(dir, plan);
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
    SessionPtr s = new_session(l.model.get());
    const auto audio = test_audio(16000);
    ASSERT_EQ(transcribe_run(s.get(), audio.data(), 16000, nullptr), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(transcribe_n_segments(s.get()), 0);
    EXPECT_STREQ(transcribe_full_text(s.get()), "");
}

TEST(ParakeetRun, LanguagePrompt) {
    TempDir dir;
    LogCapture log;
    pk::Plan plan;
    plan.prompt = true;
    plan.prompt_locales = {"en", "de"};
    Loaded l = write_and_load(dir, plan);
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK) << log.all();
    const auto & hp = l.pk()->hp;
    using transcribe::parakeet::resolve_prompt_id;
    // No indices are planned, so a locale's index is its place in the list.
    EXPECT_EQ(resolve_prompt_id(hp, "de"), 1);
    // Locale matching is case-sensitive, and -1 means not found.
    EXPECT_EQ(resolve_prompt_id(hp, "DE"), -1);
    EXPECT_EQ(resolve_prompt_id(hp, nullptr), 0);  // no auto id: the first index
    EXPECT_EQ(resolve_prompt_id(hp, ""), 0);

    // The language's prompt reaches the encoder output; none takes the
    // first index, as "en" does.
    SessionPtr s = new_session(l.model.get());
    const auto audio = test_audio(16000);
    // Runs the same audio in the same session, so only the language differs between calls. The
    // encoder output is returned by value, because the next run replaces what the session holds.
    auto encoded = [&](const char * language) {
        transcribe_run_params p;
        transcribe_run_params_init(&p);
        p.language = language;
        EXPECT_EQ(transcribe_run(s.get(), audio.data(), 16000, &p), TRANSCRIBE_STATUS_OK) << log.all();
        return dynamic_cast<const transcribe::parakeet::ParakeetSession &>(*s).enc_host;
    };
    const std::vector<float> de = encoded("de"), en = encoded("en"), none = encoded(nullptr);
    ASSERT_FALSE(de.empty());
    EXPECT_NE(de, en);
    // Exact equality is meant: both runs use prompt index 0.
    EXPECT_EQ(none, en);
}

// A language can be one of the model's own and still have no prompt entry; the run must refuse it
// rather than fall back to another prompt.
TEST(ParakeetRun, LanguageOutsideThePromptDictionary) {
    TempDir dir;
    LogCapture log;
    pk::Plan plan;
    plan.prompt = true;
    plan.prompt_locales = {"en"};
    // Gives "en" an index other than its place in the list, so that the fallback below cannot pass
    // by returning 0.
    plan.prompt_indices = {2};
    Loaded l = write_and_load(dir, plan);  // the model's languages are "en" and "de"
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK) << log.all();
    SessionPtr s = new_session(l.model.get());
    const auto audio = test_audio(16000);
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.language = "de";
    EXPECT_EQ(transcribe_run(s.get(), audio.data(), 16000, &p), TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR, "parakeet run: language \"de\" not in prompt dictionary"));
    // The refused run leaves no result behind.
    EXPECT_FALSE(transcribe_n_segments(s.get()));
    p.language = nullptr;
    EXPECT_EQ(transcribe_run(s.get(), audio.data(), 16000, &p), TRANSCRIBE_STATUS_OK);
    // Without a language the first entry's index is taken, which is 2 here.
    EXPECT_EQ(transcribe::parakeet::resolve_prompt_id(l.pk()->hp, nullptr), 2);
}

// One session and one parameter struct serve all the steps, so each step undoes its change before
// the next; otherwise a later status could come from an earlier setting.
TEST(ParakeetRun, Refusals) {
    TempDir dir;
    pk::Plan plan;
    Loaded l = write_and_load(dir, plan);
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
    SessionPtr s = new_session(l.model.get());
    const auto audio = test_audio(16000);
    transcribe_run_params p;
    transcribe_run_params_init(&p);

    // Run extensions of any kind are refused before the run.
    transcribe_ext_header ext{sizeof ext, TRANSCRIBE_EXT_KIND_PKST, 0};
    p.ext = &ext;
    EXPECT_EQ(transcribe_run(s.get(), audio.data(), 16000, &p), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    p.ext = nullptr;

    // Diarization on, without an embedded diarizer: the ordinary run.
    p.diarize = TRANSCRIBE_TOGGLE_ON;
    EXPECT_EQ(transcribe_run(s.get(), audio.data(), 16000, &p), TRANSCRIBE_STATUS_OK);
    p.diarize = TRANSCRIBE_TOGGLE_DEFAULT;

    // An abort asked for before the work starts.
    auto always = [](void *) { return true; };
    // The callback answers true each time it is asked. It has to be removed again below, or the
    // later runs would be aborted too.
    transcribe_session_set_abort_callback(s.get(), always, nullptr);
    EXPECT_EQ(transcribe_run(s.get(), audio.data(), 16000, &p), TRANSCRIBE_STATUS_ABORTED);
    transcribe_session_set_abort_callback(s.get(), nullptr, nullptr);

    // Too little audio for one mel frame is the front end's refusal.
    LogCapture log;
    EXPECT_EQ(transcribe_run(s.get(), audio.data(), 1, &p), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    // And the session stays usable.
    EXPECT_EQ(transcribe_run(s.get(), audio.data(), 16000, &p), TRANSCRIBE_STATUS_OK);
}

TEST(ParakeetRun, StreamExtensionsByAttentionStyle) {
    // Both cases write the same file name in this folder. The loaded model goes out of scope at
    // the end of each pass, before the file is written again.
    TempDir dir;
    struct Case {
        const char * style;
        bool pkst, pkbs;
    };
    // Neither style takes the PKBS extension.
    const Case cases[] = {{"regular", false, false}, {"chunked_limited", true, false}};
    for (const Case & c : cases) {
        pk::Plan plan;
        plan.att_style = c.style;
        plan.att_left = 4;
        plan.att_right = 1;
        Loaded l = write_and_load(dir, plan);
        ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK) << c.style;
        transcribe_model * m = l.model.get();
        EXPECT_EQ(transcribe_model_accepts_ext_kind(m, TRANSCRIBE_EXT_SLOT_STREAM, TRANSCRIBE_EXT_KIND_PKST), c.pkst);
        EXPECT_EQ(transcribe_model_accepts_ext_kind(m, TRANSCRIBE_EXT_SLOT_STREAM, TRANSCRIBE_EXT_KIND_PKBS), c.pkbs);
        // The slot counts as well as the kind: what the stream slot accepts is still refused for a
        // run.
        EXPECT_FALSE(transcribe_model_accepts_ext_kind(m, TRANSCRIBE_EXT_SLOT_RUN, TRANSCRIBE_EXT_KIND_PKST));
        // For these two styles, streaming is reported exactly when the PKST extension is accepted.
        EXPECT_EQ(transcribe_model_capabilities(m)->streaming, c.pkst);
    }
}

}  // namespace
}  // namespace parakeet_test
