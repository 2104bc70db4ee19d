// The qwen3_asr run on tiny models whose decoder follows a chain (the next
// token a fixed function of the current one): how a decode ends (end token
// first, end token after text, repetition, budget), the transcript and the
// detected language read from the decoded text, the language hint, and the
// context checks; plus the prompt layout and the transcript rules alone.
#include "qwen3_fixture.h"
#include "text/tokenizer.h"

namespace qwen3_test {
namespace {

using modelwriter::chain_path;

std::vector<int32_t> bytes(const std::string & s) {
    std::vector<int32_t> v;
    for (unsigned char c : s) v.push_back(qv::byte_id(c));
    return v;
}

std::vector<int32_t> concat(std::vector<int32_t> a, const std::vector<int32_t> & b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Qwen3AsrTiny chained(const std::vector<std::pair<int32_t, int32_t>> & chain) {
    Qwen3AsrTiny t;
    t.decoder.chain = chain;
    return t;
}

struct Outcome {
    transcribe_status status;
    std::string text, raw, language;
    bool truncated, repetition;
};

Outcome run_once(transcribe_model * m, const std::vector<float> & pcm, const char * language = nullptr) {
    SessionPtr s = make_session(m);
    Outcome o;
    o.status = run(s.get(), pcm, language);
    o.text = transcribe_full_text(s.get());
    o.raw = transcribe_raw_text(s.get());
    o.language = transcribe_detected_language(s.get()) ? transcribe_detected_language(s.get()) : "";
    o.truncated = s->output_truncated;
    o.repetition = s->output_repetition;
    return o;
}

TEST(Qwen3AsrDecode, HowEachDecodeEnds) {
    TempDir dir;
    const std::vector<float> pcm = test_audio(1.0);
    std::vector<int32_t> cycle;  // 90 printable bytes: no repeat within the budget
    for (int c = 33; c < 123; ++c) cycle.push_back(c);
    struct Row {
        const char * name;
        std::vector<std::pair<int32_t, int32_t>> chain;
        transcribe_status status;
        std::string text;
        bool truncated, repetition;
    } rows[] = {
        {"end token first", chain_path({NL, qv::kImEnd}), TRANSCRIBE_STATUS_OK, "", false, false},
        {"text then end", chain_path(concat(concat({NL}, bytes("Hi now")), {qv::kImEnd})), TRANSCRIBE_STATUS_OK,
         "Hi now", false, false},
        // a b a b ...: the guard stops after 32 copies of the two-token block
        // and keeps one.
        {"repetition", chain_path({NL, 'a', 'b', 'a'}), TRANSCRIBE_STATUS_OUTPUT_REPETITION, "ab", true, true},
        {"budget", chain_path(concat(concat({NL}, cycle), {cycle.front()})), TRANSCRIBE_STATUS_OUTPUT_TRUNCATED, "",
         true, false},
    };
    int k = 0;
    for (const Row & r : rows) {
        ModelPtr m = load_model(write_model(dir, "c" + std::to_string(k++) + ".gguf", chained(r.chain)));
        ASSERT_NE(m, nullptr) << r.name;
        LogCapture log;
        const Outcome o = run_once(m.get(), pcm);
        EXPECT_EQ(o.status, r.status) << r.name << "\n" << log.all();
        EXPECT_EQ(o.truncated, r.truncated) << r.name;
        EXPECT_EQ(o.repetition, r.repetition) << r.name;
        if (r.status == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED) {
            // 10 s of audio or less: the 256-token floor, whole cycles and the rest.
            ASSERT_EQ(o.text.size(), 256u) << r.name;
            std::string want;
            for (int i = 0; i < 256; ++i) want += static_cast<char>(cycle[static_cast<size_t>(i) % cycle.size()]);
            EXPECT_EQ(o.text, want);
            EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_WARN,
                                     "qwen3_asr run: output truncated at 256 tokens — decode reached the generation "
                                     "budget before end-of-stream; the transcript may be incomplete."))
                << log.all();
        } else {
            EXPECT_EQ(o.text, r.text) << r.name;
        }
        transcribe_segment seg;
        transcribe_segment_init(&seg);
        SessionPtr s = make_session(m.get());
        run(s.get(), pcm);
        ASSERT_EQ(transcribe_n_segments(s.get()), 1);
        ASSERT_EQ(transcribe_get_segment(s.get(), 0, &seg), TRANSCRIBE_STATUS_OK);
        EXPECT_EQ(seg.t0_ms, 0);
        EXPECT_EQ(seg.t1_ms, 1000);
    }
}

// A stop asked before the run or between decode steps ends the run with 13
// and no result; the same session then runs to its text again.
TEST(Qwen3AsrDecode, AStopAskedBeforeOrDuringTheDecodeEndsTheRun) {
    TempDir dir;
    ModelPtr m = load_model(write_model(dir, "stop.gguf", chained(chain_path(concat(concat({NL}, bytes("Hi now")), {qv::kImEnd})))));
    ASSERT_NE(m, nullptr);
    expect_a_stop_ends_the_decode(m.get(), [](transcribe_session * s, const std::vector<float> & pcm, const StopAt & r) {
        EXPECT_EQ(run(s, pcm), TRANSCRIBE_STATUS_OK);
        EXPECT_STREQ(transcribe_full_text(s), "Hi now") << r.name;
    });
}

// Without a language the model names it before "<asr_text>"; with one the
// prompt ends with the hint and the model answers with the text at once.
TEST(Qwen3AsrDecode, DetectedLanguageAndHint) {
    TempDir dir;
    const std::vector<float> pcm = test_audio(0.8);
    auto chain = chain_path(concat({NL, qv::kLanguage, qv::kEnglish, qv::kAsrText}, concat(bytes("Hi"), {qv::kImEnd})));
    ModelPtr m = load_model(write_model(dir, "lang.gguf", chained(chain)));
    ASSERT_NE(m, nullptr);
    Outcome o = run_once(m.get(), pcm);
    EXPECT_EQ(o.status, TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(o.raw, "language English<asr_text>Hi");
    EXPECT_EQ(o.text, "Hi");
    EXPECT_EQ(o.language, "en");

    // The hint's last token is "<asr_text>", whose successor starts the text.
    o = run_once(m.get(), pcm, "de");
    EXPECT_EQ(o.status, TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(o.text, "Hi");
    EXPECT_EQ(o.language, "");

    // A code the family has no name for is refused before any audio work.
    LogCapture log;
    o = run_once(m.get(), pcm, "sw");
    EXPECT_EQ(o.status, TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR, "qwen3_asr: no canonical publisher name for language=\"sw\""));
}

TEST(Qwen3AsrDecode, ContextChecks) {
    TempDir dir;
    ModelPtr m = load_model(write_model(dir, "m.gguf", chained(chain_path({NL, 'o', 'k', qv::kImEnd}))));
    ASSERT_NE(m, nullptr);
    // 6080 frames: 380 full chunks of 2 audio tokens, 760 in all; with 15
    // prompt tokens and 256 for the output they need 1031 of 1024.
    const std::vector<float> long_pcm = test_audio(6080.0 * 160 / 16000);
    SessionPtr s = make_session(m.get(), 1024);
    LogCapture log;
    EXPECT_EQ(run(s.get(), long_pcm), TRANSCRIBE_STATUS_INPUT_TOO_LONG);
    EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR,
                             "qwen3_asr run: input too long — 760 audio + 15 prompt tokens leave no room for output "
                             "within the 1024-token context (need 1031). Shorten the audio (see "
                             "transcribe_capabilities.max_audio_ms) or split it into segments."))
        << log.all();
    EXPECT_FALSE(s->has_result);
    // 40 audio tokens fit.
    SessionPtr ok = make_session(m.get(), 1024);
    EXPECT_EQ(run(ok.get(), test_audio(320.0 * 160 / 16000)), TRANSCRIBE_STATUS_OK);
    EXPECT_STREQ(transcribe_full_text(ok.get()), "ok");
}

// Vocabulary terms and a context prompt enter the system turn; the result is
// what the chain gives whatever the prompt says.
TEST(Qwen3AsrDecode, SystemContextFromTermsAndPrompt) {
    TempDir dir;
    ModelPtr m = load_model(write_model(dir, "m.gguf", chained(chain_path({NL, 'o', 'k', qv::kImEnd}))));
    ASSERT_NE(m, nullptr);
    const auto & model = static_cast<const qa::QwenAsrModel &>(*m);
    const char * vocab[] = {"alpha", "beta"};
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    rp.vocabulary = vocab;
    rp.n_vocabulary = 2;
    rp.prompt = "meeting";
    std::vector<int32_t> ids, want;
    ASSERT_EQ(qa::encode_system_context(model.tok, &rp, 100, ids), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(model.tok.encode("alpha beta meeting", want), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(ids, want);
    // One byte per token here: the terms take 10, a budget of 12 keeps the
    // last two context tokens; a budget of 7 keeps the first term alone.
    ASSERT_EQ(want.size(), 18u);
    ASSERT_EQ(qa::encode_system_context(model.tok, &rp, 12, ids), TRANSCRIBE_STATUS_OK);
    std::vector<int32_t> kept(want.begin(), want.begin() + 10);
    kept.insert(kept.end(), want.end() - 2, want.end());
    EXPECT_EQ(ids, kept);
    ASSERT_EQ(qa::encode_system_context(model.tok, &rp, 7, ids), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(ids, std::vector<int32_t>(want.begin(), want.begin() + 5));
    ASSERT_EQ(qa::encode_system_context(model.tok, nullptr, 100, ids), TRANSCRIBE_STATUS_OK);
    EXPECT_TRUE(ids.empty());

    SessionPtr s = make_session(m.get());
    rp.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    const std::vector<float> pcm = test_audio(0.5);
    EXPECT_EQ(transcribe_run(s.get(), pcm.data(), static_cast<int32_t>(pcm.size()), &rp), TRANSCRIBE_STATUS_OK);
    EXPECT_STREQ(transcribe_full_text(s.get()), "ok");
}

TEST(Qwen3AsrPrompt, LayoutAroundTheAudioSpan) {
    TempDir dir;
    ModelPtr m = load_model(write_model(dir, "m.gguf", Qwen3AsrTiny{}));
    ASSERT_NE(m, nullptr);
    const auto & model = static_cast<const qa::QwenAsrModel &>(*m);
    std::vector<int32_t> hint, out;
    std::vector<int64_t> positions;
    ASSERT_EQ(qa::encode_language_prefix(model.tok, "de", hint), TRANSCRIBE_STATUS_OK);
    std::vector<int32_t> want_hint;
    ASSERT_EQ(model.tok.encode("language German", want_hint), TRANSCRIBE_STATUS_OK);
    want_hint.push_back(qv::kAsrText);
    EXPECT_EQ(hint, want_hint);

    const std::vector<int32_t> system = {'a', 'b'};
    qa::build_prompt_tokens(model.hp, model.chat, 3, system, &hint, out, positions);
    const int32_t S = qv::kSystem, U = qv::kUser, A = qv::kAssistant, IS = qv::kImStart, IE = qv::kImEnd;
    std::vector<int32_t> want = {IS, S, NL, 'a', 'b', IE, NL, IS, U, NL, qv::kAudioStart, qv::kAudioPad,
                                 qv::kAudioPad, qv::kAudioPad, qv::kAudioEnd, IE, NL, IS, A, NL};
    want.insert(want.end(), hint.begin(), hint.end());
    EXPECT_EQ(out, want);
    EXPECT_EQ(positions, (std::vector<int64_t>{11, 12, 13}));  // 9 + system length onward
    EXPECT_EQ(out.size(), 15u + system.size() + 3u + hint.size());
}

TEST(Qwen3AsrPrompt, TranscriptAndLanguageFromTheText) {
    struct {
        const char * raw;
        bool detect;
        const char * text;
        const char * language;
    } rows[] = {
        {"language English<asr_text>Hello there.", true, "Hello there.", "en"},
        {"language German \n<asr_text> Hallo", true, " Hallo", "de"},  // trailing blanks of the name go
        {"language Klingon<asr_text>Hello", true, "Hello", ""},        // a name outside the table
        {"language English<asr_text>Hello", false, "Hello", ""},       // a language was requested
        {"Hello there", true, "Hello there", ""},                      // no marker: the whole text
        {"<asr_text>language English", true, "language English", ""},  // the name must come before the marker
        {"", true, "", ""},
    };
    for (const auto & r : rows) {
        std::string language;
        EXPECT_EQ(qa::extract_transcript(r.raw, r.detect, language), r.text) << r.raw;
        EXPECT_EQ(language, r.language) << r.raw;
    }
}

}  // namespace
}  // namespace qwen3_test
