// The transcript markup the Granite decoder writes: word-end tags into words
// and one segment, speaker markers into turns, and which of them the result
// of a run takes.
#include <cmath>

#include "granite_fixture.h"

namespace granite_test {
namespace {

using Word = std::tuple<std::string, int64_t, int64_t>;

// A tag counts hundredths of a second and closes the text before it, while all times here are
// milliseconds: in the first row 45 gives 450, and world runs from there to 820.
struct TagCase {
    const char * name;
    std::string text;
    // Audio length, used as the end of text that no tag closes: tail after [T:10] runs from 100 to
    // 1000. It does not cap a tag, so [T:150] gives 1500 and a tail after it starts and ends
    // there.
    int64_t duration;
    std::vector<Word> words;
    // The words' texts joined by one blank, expected both as the return value and as the segment's
    // text.
    std::string joined;
};

// A value lower than the one before it belongs to the next window and gains 1000: 950 then 20
// gives 1020, so 10200 ms. After 5000 the same step also gives 10200, below the 50000 already
// reached, so b and c are held at 50000.
TEST(GraniteMarkup, WordTimestampTags) {
    const TagCase cases[] = {
        {"two tagged words", "hello [T:45] world [T:82]", 1000, {{"hello", 0, 450}, {"world", 450, 820}},
         "hello world"},
        {"the value falls: the next 10-second window", "a [T:950] b [T:20]", 12000,
         {{"a", 0, 9500}, {"b", 9500, 10200}}, "a b"},
        {"blanks inside the tag", "x [T: 12 ]", 1000, {{"x", 0, 120}}, "x"},
        {"no digits: no tag", "x [T:]", 1000, {{"x [T:]", 0, 1000}}, "x [T:]"},
        {"unclosed: no tag", "x [T:1", 1000, {{"x [T:1", 0, 1000}}, "x [T:1"},
        {"a lone bracket is text", "[ a [T:5]", 1000, {{"[ a", 0, 50}}, "[ a"},
        {"an underscore moves the start only", "a [T:10] _ [T:30] b [T:50]", 1000,
         {{"a", 0, 100}, {"b", 300, 500}}, "a b"},
        {"trailing text ends at the audio end", "a [T:10] tail", 1000, {{"a", 0, 100}, {"tail", 100, 1000}},
         "a tail"},
        {"trailing text after a tag past the end", "a [T:150] tail", 1000, {{"a", 0, 1500}, {"tail", 1500, 1500}},
         "a tail"},
        {"no tag: one word over the audio", "  just words  ", 800, {{"just words", 0, 800}}, "just words"},
        {"empty text: no word", "", 800, {}, ""},
        // Values of one window stop below 1000: one past it, then a fall,
        // must not give a word that ends before it starts.
        {"a value past its window, then a fall", "a [T:5000] b [T:20] c [T:40]", 1000,
         {{"a", 0, 50000}, {"b", 50000, 50000}, {"c", 50000, 50000}}, "a b c"},
        {"huge values do not wrap", "a [T:99999999999999999999999]", 1000,
         {{"a", 0, std::numeric_limits<int64_t>::max() / 1000 * 10}}, "a"},
    };
    for (const TagCase & c : cases) {
        std::vector<transcribe_session::WordEntry> words;
        std::vector<transcribe_session::SegmentEntry> segs;
        EXPECT_EQ(gs::parse_granite_word_timestamps(c.text, c.duration, words, segs), c.joined) << c.name;
        std::vector<Word> got;
        for (const auto & w : words) got.emplace_back(w.text, w.t0_ms, w.t1_ms);
        EXPECT_EQ(got, c.words) << c.name;
        // No words means no segment either, and front() and back() below need at least one word.
        if (c.words.empty()) {
            EXPECT_TRUE(segs.empty()) << c.name;
            continue;
        }
        // Fatal, since segs[0] is read next; on a failure the remaining rows do not run.
        ASSERT_EQ(segs.size(), 1u) << c.name;
        EXPECT_EQ(segs[0].text, c.joined) << c.name;
        // The segment spans its words, gaps included: the underscore row has no word from 100 to
        // 300, yet its segment runs from 0 to 500.
        EXPECT_EQ(segs[0].t0_ms, std::get<1>(c.words.front())) << c.name;
        EXPECT_EQ(segs[0].t1_ms, std::get<2>(c.words.back())) << c.name;
        EXPECT_EQ(segs[0].first_word, 0) << c.name;
        EXPECT_EQ(segs[0].n_words, static_cast<int32_t>(c.words.size())) << c.name;
    }
}

// Rows with found false leave segments and full empty, as the loop does not read them then.
struct TurnCase {
    const char * name;
    std::string text;
    bool found;
    std::vector<std::pair<std::string, int32_t>> segments;  // text, speaker
    // The turns' texts joined by one blank, with empty turns left out: an empty turn and b give b,
    // without a leading blank.
    std::string full;
};

// A marker counts when it is closed and its number lies between 1 and 2147483647. Text ahead of
// the first marker becomes a segment of speaker 0.
TEST(GraniteMarkup, SpeakerTurns) {
    const TurnCase cases[] = {
        {"two speakers", "[Speaker 1]: hi there [Speaker 2]: hello", true, {{"hi there", 1}, {"hello", 2}},
         "hi there hello"},
        {"text before the first marker", "intro [Speaker 1]: hi", true, {{"intro", 0}, {"hi", 1}}, "intro hi"},
        {"colon and blank optional", "[Speaker 3]x[Speaker 4] y", true, {{"x", 3}, {"y", 4}}, "x y"},
        {"an empty turn keeps its segment", "[Speaker 1]: [Speaker 2]: b", true, {{"", 1}, {"b", 2}}, "b"},
        {"largest speaker", "[Speaker 2147483647]: z", true, {{"z", 2147483647}}, "z"},
        {"speaker 0 is text", "[Speaker 0]: hi", false, {}, ""},
        {"no digits", "[Speaker x]: hi", false, {}, ""},
        {"past 2^31 - 1", "[Speaker 2147483648]: hi", false, {}, ""},
        {"unclosed at the end", "hi [Speaker 12", false, {}, ""},
    };
    for (const TurnCase & c : cases) {
        // One entry is there beforehand: a refusal must leave it, and a split must replace it, as
        // a leftover would show up in got as an extra segment.
        std::vector<transcribe_session::SegmentEntry> segs = {{}};
        std::vector<transcribe::SpeakerSegmentEntry> speakers;
        std::string full = "untouched";
        EXPECT_EQ(gs::split_speaker_turns(c.text, segs, speakers, full), c.found) << c.name;
        if (!c.found) {
            EXPECT_EQ(segs.size(), 1u) << c.name;
            EXPECT_EQ(full, "untouched") << c.name;
            continue;
        }
        std::vector<std::pair<std::string, int32_t>> got;
        for (const auto & s : segs) {
            got.emplace_back(s.text, s.speaker);
            EXPECT_EQ(s.t0_ms, 0);
            EXPECT_EQ(s.t1_ms, 0);
        }
        EXPECT_EQ(got, c.segments) << c.name;
        EXPECT_EQ(full, c.full) << c.name;
        // The speaker list has one entry for each segment with a speaker above 0, in the same
        // order: intro followed by speaker 1 gives just 1, while an empty turn still counts.
        std::vector<int32_t> want_speakers, got_speakers;
        for (const auto & s : c.segments)
            if (s.second > 0) want_speakers.push_back(s.second);
        for (const auto & s : speakers) {
            got_speakers.push_back(s.speaker);
            // NaN compares unequal even to itself, so an equality check would fail here.
            EXPECT_TRUE(std::isnan(s.confidence)) << c.name;
        }
        EXPECT_EQ(got_speakers, want_speakers) << c.name;
    }
}

// Which reading of the decoded text the result takes, on a model that
// advertises word timestamps and speaker attribution.
TEST(GraniteMarkup, ResultFollowsTheRequest) {
    TempDir dir;
    ModelPtr m = load_model(write_model(dir, "m.gguf", gp::Plan{}));
    ASSERT_NE(m, nullptr);
    const auto & model = static_cast<const gs::GraniteModel &>(*m);
    struct Row {
        const char * name;
        int32_t timestamps;
        int32_t diarize;
        int32_t task;
        std::string text;
        // The kind reported, which can be less than the one asked for: a word request over empty
        // text, or on a translation, gives none.
        int32_t kind;
        std::string full;
        size_t words, segments, speakers;
    } rows[] = {
        {"word tags", TRANSCRIBE_TIMESTAMPS_WORD, 0, TRANSCRIBE_TASK_TRANSCRIBE, "a [T:5] b [T:9]",
         TRANSCRIBE_TIMESTAMPS_WORD, "a b", 2, 1, 0},
        {"word request, empty text", TRANSCRIBE_TIMESTAMPS_WORD, 0, TRANSCRIBE_TASK_TRANSCRIBE, "",
         TRANSCRIBE_TIMESTAMPS_NONE, "", 0, 1, 0},
        {"speaker turns", TRANSCRIBE_TIMESTAMPS_NONE, TRANSCRIBE_TOGGLE_ON, TRANSCRIBE_TASK_TRANSCRIBE,
         "[Speaker 1]: a [Speaker 2]: b", TRANSCRIBE_TIMESTAMPS_NONE, "a b", 0, 2, 2},
        {"speaker request without markers", TRANSCRIBE_TIMESTAMPS_NONE, TRANSCRIBE_TOGGLE_ON,
         TRANSCRIBE_TASK_TRANSCRIBE, "plain", TRANSCRIBE_TIMESTAMPS_NONE, "plain", 0, 1, 0},
        {"plain request keeps the tags", TRANSCRIBE_TIMESTAMPS_NONE, 0, TRANSCRIBE_TASK_TRANSCRIBE, "a [T:5]",
         TRANSCRIBE_TIMESTAMPS_NONE, "a [T:5]", 0, 1, 0},
        {"translation keeps the tags", TRANSCRIBE_TIMESTAMPS_WORD, 0, TRANSCRIBE_TASK_TRANSLATE, "a [T:5]",
         TRANSCRIBE_TIMESTAMPS_NONE, "a [T:5]", 0, 1, 0},
    };
    for (const Row & r : rows) {
        transcribe_run_params p = plain_params();
        p.timestamps = r.timestamps;
        p.diarize = r.diarize;
        p.task = r.task;
        transcribe_session::ResultSet set;
        gs::finalize_granite_result(model, &p, r.text, 1000, set);
        EXPECT_EQ(set.raw_text, r.text) << r.name;
        EXPECT_EQ(set.full_text, r.full) << r.name;
        EXPECT_EQ(set.timestamp_kind, r.kind) << r.name;
        EXPECT_EQ(set.words.size(), r.words) << r.name;
        EXPECT_EQ(set.segments.size(), r.segments) << r.name;
        EXPECT_EQ(set.speaker_segments.size(), r.speakers) << r.name;
        // Picks the rows whose text is taken as it stands, in one segment ending at the 1000 ms
        // passed in. The word tags row also has one segment, but its two words keep it out. A new
        // row with a single speaker marker would enter here, although its segment text lacks the
        // marker.
        if (r.segments == 1 && r.words == 0) {
            EXPECT_EQ(set.segments[0].text, r.text) << r.name;
            EXPECT_EQ(set.segments[0].t1_ms, 1000) << r.name;
        }
    }
}

}  // namespace
}  // namespace granite_test
