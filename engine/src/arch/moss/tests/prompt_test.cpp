// The moss prompt: the audio span with its time markers, the placeholder
// rows, the output allowance, and the hotword suffix.
#include "moss_fixture.h"

namespace moss_test {
namespace {

// Chosen apart from the digit ids 100 to 109 and from the small prefix and suffix ids used below,
// so a placeholder cannot be mistaken for another id.
constexpr int32_t P = 900;  // placeholder id of these tests

// Sets only what the audio span depends on. Rate times interval gives the placeholders between two
// markers: 12.5 per second * 2 s = 25.
ms::MossHParams span_params(float per_second, int32_t every, bool markers = true) {
    ms::MossHParams hp;
    hp.audio_token_id = P;
    hp.audio_tokens_per_second = per_second;
    hp.time_marker_every_seconds = every;
    hp.enable_time_marker = markers;
    // Digit d gets the id 100 + d, which compact() undoes by subtracting 100.
    for (int32_t d = 0; d < 10; ++d) hp.digit_tokens.push_back(100 + d);
    return hp;
}

// The span written compactly: runs of placeholders as their count, markers
// as the digit ids less 100.
std::string compact(const std::vector<int32_t> & span) {
    std::string s;
    int run = 0;
    for (int32_t id : span) {
        if (id == P) {
            ++run;
            continue;
        }
        // A run is written out when a marker ends it. An empty run writes nothing, so the two
        // digits of one marker follow each other as "<1> <0>".
        if (run) {
            s.append(std::to_string(run)).append(" ");
            run = 0;
        }
        s.append("<").append(std::to_string(id - 100)).append("> ");
    }
    // The last run gets no blank after it, whereas a marker does. That is why expected spans
    // ending in a marker end in a blank.
    if (run) s += std::to_string(run);
    return s;
}

TEST(MossPrompt, AudioSpanArithmetic) {
    struct Row {
        const char * name;
        ms::MossHParams hp;
        int32_t T_enc;
        std::string span;
    };
    // The frame count covers placeholders only, and markers come on top. At 25 per interval, 100
    // frames give four markers and the 101st frame stands alone after the last. With 0.4 per
    // second over 2 s an interval holds 0.8 of a token, so no marker is placed.
    const std::vector<Row> rows = {
        {"markers every 2 s, exact", span_params(12.5f, 2), 100, "25 <2> 25 <4> 25 <6> 25 <8> "},
        {"one placeholder past the last marker", span_params(12.5f, 2), 101, "25 <2> 25 <4> 25 <6> 25 <8> 1"},
        {"two-digit markers", span_params(12.5f, 10), 250, "125 <1> <0> 125 <2> <0> "},
        {"shorter than one interval", span_params(12.5f, 10), 100, "100"},
        {"markers off", span_params(12.5f, 2, false), 30, "30"},
        {"no interval", span_params(12.5f, 0), 30, "30"},
        {"less than a token per interval", span_params(0.4f, 2), 30, "30"},
        {"no audio", span_params(12.5f, 2), 0, ""},
    };
    for (const Row & r : rows) {
        std::vector<int32_t> span, pos;
        ms::build_audio_span(r.hp, r.T_enc, span, pos);
        EXPECT_EQ(compact(span), r.span) << r.name;
        // There is one position per encoder frame, markers left out, so the number of positions
        // equals T_enc even when the span is longer.
        ASSERT_EQ(pos.size(), static_cast<size_t>(r.T_enc)) << r.name;
        // Each position must point at a placeholder; a position off by one marker would put an
        // audio row over a digit.
        for (int32_t p : pos) EXPECT_EQ(span[static_cast<size_t>(p)], P) << r.name;
    }
    // In the prompt the rows move past the prefix.
    ms::MossHParams hp = span_params(12.5f, 2);
    hp.prompt_prefix_tokens = {1, 2, 3};
    hp.prompt_suffix_tokens = {7, 8};
    std::vector<int32_t> prompt, pos;
    // With 3 prefix ids, 25 placeholders take indices 3 to 27, the marker takes 28, the 26th
    // placeholder 29, and the suffix 30 and 31.
    ms::build_prompt_tokens(hp, 26, prompt, pos);
    ASSERT_EQ(prompt.size(), 3u + 26u + 1u + 2u);
    EXPECT_EQ(pos.front(), 3);
    EXPECT_EQ(pos[24], 27);
    EXPECT_EQ(pos[25], 29);  // after the marker for 2 s
    EXPECT_EQ(prompt[28], 102);
    EXPECT_EQ(std::vector<int32_t>(prompt.end() - 2, prompt.end()), (std::vector<int32_t>{7, 8}));
    const std::vector<int32_t> other = {5};
    // A suffix passed in by the caller ends the prompt in place of the one stored in the
    // parameters.
    ms::build_prompt_tokens(hp, 26, prompt, pos, &other);
    EXPECT_EQ(prompt.back(), 5);
}

// The allowance is 256 for the short input and grows to 528 for the longer one. It is cut to the
// room left, 700 - 400 = 300, and becomes 0, not negative, when 400 already exceeds 300.
TEST(MossPrompt, OutputAllowance) {
    EXPECT_EQ(ms::max_new_tokens(50, 100000, 400), 256);
    EXPECT_EQ(ms::max_new_tokens(200, 100000, 400), 528);
    EXPECT_EQ(ms::max_new_tokens(200, 700, 400), 300);
    EXPECT_EQ(ms::max_new_tokens(200, 300, 400), 0);
}

// The tiny model's suffix is "Task: " + instruction + the chat tail, all as
// byte ids, so it accepts vocabulary terms.
TEST(MossPrompt, HotwordSuffix) {
    struct Row {
        const char * name;
        std::string instruction;
        std::vector<const char *> terms;
        int32_t budget;
        std::string inserted;  // after the instruction; empty: the file's suffix
    };
    // Budgets count ids, one per byte. " Hotwords: Ossler" takes 11 + 6 = 17 and fits 18, while ",
    // ggml" would bring it to 23 and is left out. A budget of 5 does not hold even the first term,
    // so the file's suffix stays unchanged.
    const std::vector<Row> rows = {
        {"english header", "Transcribe the audio.", {"Ossler", "ggml"}, 100, " Hotwords: Ossler, ggml"},
        {"chinese header", "转写音频", {"Ossler"}, 100, "热词提示：Ossler"},
        {"two bytes stay english", "ok", {"x"}, 100, " Hotwords: x"},
        {"only the leading terms that fit", "Transcribe the audio.", {"Ossler", "ggml"}, 18, " Hotwords: Ossler"},
        {"nothing fits", "Transcribe the audio.", {"Ossler"}, 5, ""},
        {"no terms", "Transcribe the audio.", {}, 100, ""},
    };
    for (const Row & r : rows) {
        TempDir dir;
        MossTiny spec;
        spec.instruction = r.instruction;
        ModelPtr m = load_model(write_model(dir, "m.gguf", spec));
        ASSERT_NE(m, nullptr) << r.name;
        const auto & model = static_cast<const ms::MossModel &>(*m);
        EXPECT_TRUE(transcribe_model_capabilities(m.get())->features & TRANSCRIBE_FEATURE_VOCABULARY) << r.name;
        Ask a;
        a.terms = r.terms;
        const transcribe_run_params rp = params_of(a);
        std::vector<int32_t> suffix;
        // Starts at a value no row expects, so the row without terms shows that the call writes 0
        // itself.
        uint64_t term_tokens = 99;
        ASSERT_EQ(ms::moss_prompt_suffix(model, &rp, r.budget, suffix, term_tokens), TRANSCRIBE_STATUS_OK) << r.name;
        std::string with_terms = r.instruction;
        with_terms.append(r.inserted);
        // The expected ids are those the writer gives for the instruction with the inserted text
        // joined on, so the text around the instruction has to come out unchanged.
        EXPECT_EQ(suffix, modelwriter::moss_suffix_ids(with_terms)) << r.name;
        if (r.terms.empty()) {
            EXPECT_EQ(term_tokens, 0u);
        }
        if (!r.inserted.empty()) {
            EXPECT_EQ(term_tokens, r.inserted.size()) << r.name;  // one id per byte
        }
    }
}

}  // namespace
}  // namespace moss_test
