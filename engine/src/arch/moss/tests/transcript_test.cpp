// The moss transcript: time markers, speaker turns with their repaired
// times, the preamble, texts that hold no turn, and the result policy.
#include "arch/kit/decoded_text.h"
#include "moss_fixture.h"

namespace moss_test {
namespace {

using Seg = transcribe_session::SegmentEntry;

// One expected segment, with times in milliseconds.
struct Want {
    std::string text;
    int64_t t0, t1;
    // 0 stands for text before the first turn, which belongs to no speaker and has no entry in the
    // speaker list.
    int32_t speaker;
};

// Writes the parsed segments into failure messages, since one wrong boundary often shows only
// beside its neighbours.
std::string show(const std::vector<Seg> & v) {
    std::string s;
    for (const Seg & e : v) {
        s += "(\"" + e.text + "\", " + std::to_string(e.t0_ms) + ", " + std::to_string(e.t1_ms) + ", " +
             std::to_string(e.speaker) + ") ";
    }
    return s;
}

TEST(MossTranscript, TimeMarkers) {
    // Fractions round to the nearest millisecond: 1.23456 s becomes 1235 and 1.2344 s becomes
    // 1234. The largest whole second that fits is 9223372036854775, because one more times 1000
    // exceeds the int64 range and is refused. Digits are required on both sides of the point, and
    // so is the closing bracket.
    struct Row {
        std::string text;
        bool ok;
        int64_t ms;
        size_t next;
    } rows[] = {
        {"[7]", true, 7000, 3},
        {"[1.5]", true, 1500, 5},
        {"[1.05]", true, 1050, 6},
        {"[1.23456]", true, 1235, 9},
        {"[1.2344]", true, 1234, 8},
        {"[0.00]x", true, 0, 6},
        {"[.5]", false, 0, 0},
        {"[5.]", false, 0, 0},
        {"[5", false, 0, 0},
        {"[5.5", false, 0, 0},
        {"[S1]", false, 0, 0},
        {"[9223372036854775]", true, 9223372036854775000LL, 18},
        {"[9223372036854776]", false, 0, 0},
        {"[99999999999999999999]", false, 0, 0},
    };
    for (const Row & r : rows) {
        // Starts at -1, so the row for "[0.00]" proves that a time of 0 was really written.
        int64_t ms = -1;
        size_t next = 0;
        EXPECT_EQ(ms::try_time(r.text, 0, ms, next), r.ok) << r.text;
        if (r.ok) {
            EXPECT_EQ(ms, r.ms) << r.text;
            // next is the index just past the closing bracket: 3 for "[7]", and 6 for "[0.00]x",
            // where the x is left for the caller.
            EXPECT_EQ(next, r.next) << r.text;
        }
    }
}

TEST(MossTranscript, TurnsAndTheirTimes) {
    struct Row {
        std::string text;
        int64_t duration;
        std::vector<Want> segments;
        std::string full;
    };
    // A turn starts at the marker right before its tag, or else at the previous turn's start, or
    // 0. It ends at a marker closing its text, or else at the next turn's start, and the last one
    // at the duration. An end before the start is raised to it, as in 3000 to 3000. Markers
    // elsewhere stay as text, and an empty turn keeps its segment but adds no blank to the full
    // text.
    const std::vector<Row> rows = {
        {"[0.00][S1] Hello there.[2.40][2.60][S2] Hi![3.90]",
         5000,
         {{"Hello there.", 0, 2400, 1}, {"Hi!", 2600, 3900, 2}},
         "Hello there. Hi!"},
        {"[S1]one[S2]two", 4000, {{"one", 0, 0, 1}, {"two", 0, 4000, 2}}, "one two"},
        {"Intro [1.0][S1]hi", 5000, {{"Intro", 0, 1000, 0}, {"hi", 1000, 5000, 1}}, "Intro hi"},
        {"[1.0][2.0][S1]hi", 5000, {{"[1.0]", 0, 2000, 0}, {"hi", 2000, 5000, 1}}, "[1.0] hi"},
        {"[S1]a [5.5] b", 9000, {{"a [5.5] b", 0, 9000, 1}}, "a [5.5] b"},
        {"[3.0][S1]x[2.0]", 5000, {{"x", 3000, 3000, 1}}, "x"},
        {"[1.0][S1][2.0][S2]hi", 5000, {{"", 1000, 2000, 1}, {"hi", 2000, 5000, 2}}, "hi"},
        {"[S12]a[S3] b [", 700, {{"a", 0, 0, 12}, {"b [", 0, 700, 3}}, "a b ["},
        {"[2.0][S1]a[S2]b[4.0]", 9000, {{"a", 2000, 2000, 1}, {"b", 2000, 4000, 2}}, "a b"},
    };
    for (const Row & r : rows) {
        std::vector<Seg> segs;
        std::vector<transcribe::SpeakerSegmentEntry> spk;
        std::string full;
        ASSERT_TRUE(ms::parse_diarized_transcript(r.text, r.duration, segs, spk, full)) << r.text;
        EXPECT_EQ(full, r.full) << r.text;
        ASSERT_EQ(segs.size(), r.segments.size()) << r.text << ": " << show(segs);
        // Runs over the speaker entries separately from i, because a preamble has a segment but no
        // speaker entry and shifts the two lists against each other.
        size_t turns = 0;
        for (size_t i = 0; i < segs.size(); ++i) {
            const Want & w = r.segments[i];
            EXPECT_EQ(segs[i].text, w.text) << r.text << ": " << show(segs);
            EXPECT_EQ(segs[i].t0_ms, w.t0) << r.text << ": " << show(segs);
            EXPECT_EQ(segs[i].t1_ms, w.t1) << r.text << ": " << show(segs);
            EXPECT_EQ(segs[i].speaker, w.speaker) << r.text;
            if (w.speaker == 0) continue;
            // Guards the index, since a missing speaker entry would otherwise be read past the end
            // of the list.
            ASSERT_LT(turns, spk.size());
            EXPECT_EQ(spk[turns].t0_ms, w.t0);
            EXPECT_EQ(spk[turns].t1_ms, w.t1);
            EXPECT_EQ(spk[turns].speaker, w.speaker);
            // The transcript carries no confidence, which is marked by NaN. NaN is unequal to
            // itself, so a plain comparison could not check it.
            EXPECT_TRUE(std::isnan(spk[turns].confidence));
            ++turns;
        }
        // Catches surplus speaker entries, which the loop over the segments would not see.
        EXPECT_EQ(spk.size(), turns) << r.text;
    }
}

TEST(MossTranscript, TextsWithoutTurnsTouchNothing) {
    // Speaker numbers run from 1 to 2147483647, so 0 and 2147483648 make no tag; neither does a
    // tag without a number or without its closing bracket. Time markers alone do not make a turn.
    for (const std::string text : {"", "plain words", "[S0]x", "[S]x", "[S2147483648]x", "[1.0] hi [2.0]", "[S1"}) {
        // The outputs are filled beforehand, so clearing or writing them before the text is known
        // to hold a turn would show.
        std::vector<Seg> segs(1);
        segs[0].text = "kept";
        std::vector<transcribe::SpeakerSegmentEntry> spk(2);
        std::string full = "kept";
        EXPECT_FALSE(ms::parse_diarized_transcript(text, 1000, segs, spk, full)) << text;
        EXPECT_EQ(segs.size(), 1u);
        EXPECT_EQ(segs[0].text, "kept");
        EXPECT_EQ(spk.size(), 2u);
        EXPECT_EQ(full, "kept");
    }
    // Blanks go from both ends only; those between words stay, and a text of nothing but blanks
    // becomes empty.
    EXPECT_EQ(transcribe::kit::trim_blanks(" \t\r\n a b \n"), "a b");
    EXPECT_EQ(transcribe::kit::trim_blanks(" \n"), "");
}

// What the session holds for each pair of diarization and timestamp asks.
TEST(MossTranscript, ResultPolicy) {
    // Over 3000 ms of audio this gives a from 500 to 1500 and b from 1500 to 3000, because the
    // marker before the second tag also ends the first turn.
    const std::string text = "[0.5][S1] a [1.5][S2] b";
    struct Row {
        const char * name;
        // false passes a null pointer for the parameters, which must give neither speakers nor
        // times.
        bool params;
        int32_t diarize, timestamps;
        bool speakers, times;
        int32_t kind;
    } rows[] = {
        {"diarized with times", true, TRANSCRIBE_TOGGLE_ON, TRANSCRIBE_TIMESTAMPS_AUTO, true, true,
         TRANSCRIBE_TIMESTAMPS_SEGMENT},
        {"diarized without times", true, TRANSCRIBE_TOGGLE_ON, TRANSCRIBE_TIMESTAMPS_NONE, true, false,
         TRANSCRIBE_TIMESTAMPS_NONE},
        {"default with segment times", true, TRANSCRIBE_TOGGLE_DEFAULT, TRANSCRIBE_TIMESTAMPS_SEGMENT, false, true,
         TRANSCRIBE_TIMESTAMPS_SEGMENT},
        {"off without times", true, TRANSCRIBE_TOGGLE_OFF, TRANSCRIBE_TIMESTAMPS_NONE, false, false,
         TRANSCRIBE_TIMESTAMPS_NONE},
        {"no parameters", false, 0, 0, false, false, TRANSCRIBE_TIMESTAMPS_NONE},
    };
    for (const Row & r : rows) {
        transcribe_session s;
        Ask a;
        a.diarize = r.diarize;
        a.timestamps = r.timestamps;
        const transcribe_run_params rp = params_of(a);
        ms::install_transcript(s, r.params ? &rp : nullptr, text, 3000);
        EXPECT_TRUE(s.has_result);
        // The raw text keeps tags and markers; only the full text is cleaned of them.
        EXPECT_EQ(s.raw_text, text);
        EXPECT_EQ(s.full_text, "a b");
        EXPECT_EQ(s.timestamp_kind, r.kind) << r.name;
        // Both segments stay whatever was asked. Speakers and times that were not requested are
        // set to 0 inside them.
        ASSERT_EQ(s.segments.size(), 2u) << r.name;
        EXPECT_EQ(s.speaker_segments.size(), r.speakers ? 2u : 0u) << r.name;
        EXPECT_EQ(s.segments[1].speaker, r.speakers ? 2 : 0) << r.name;
        EXPECT_EQ(s.segments[1].t0_ms, r.times ? 1500 : 0) << r.name;
        EXPECT_EQ(s.segments[1].t1_ms, r.times ? 3000 : 0) << r.name;
        // The speaker list is empty when no speakers were asked for, so it may be indexed only
        // here.
        if (r.speakers) {
            EXPECT_EQ(s.speaker_segments[0].t1_ms, r.times ? 1500 : 0) << r.name;
        }
    }
    // Without a turn the text is one plain segment over the audio, kind none,
    // whatever was asked.
    transcribe_session s;
    Ask a;
    a.diarize = TRANSCRIBE_TOGGLE_ON;
    a.timestamps = TRANSCRIBE_TIMESTAMPS_SEGMENT;
    const transcribe_run_params rp = params_of(a);
    // Speaker 0 is no valid tag, so the parser finds no turn and the text is kept whole, brackets
    // included.
    ms::install_transcript(s, &rp, "[S0]x", 3000);
    EXPECT_EQ(s.full_text, "[S0]x");
    EXPECT_EQ(s.timestamp_kind, TRANSCRIBE_TIMESTAMPS_NONE);
    ASSERT_EQ(s.segments.size(), 1u);
    EXPECT_EQ(s.segments[0].t1_ms, 3000);
    EXPECT_TRUE(s.speaker_segments.empty());
}

}  // namespace
}  // namespace moss_test
