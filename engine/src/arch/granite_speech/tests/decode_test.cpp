// granite_speech prompts and runs on tiny models: the instruction of every
// task and variant with keywords and transcript prefix, the chat and plain
// prompt forms, the expected output length; how a decode ends (end token
// first, text, repetition, budget, all-zero weights); the context check; word
// times and speaker turns end to end.
#include <algorithm>
#include <map>

#include "granite_fixture.h"

namespace granite_test {
namespace {

// Expected prompts are built with the model's own tokenizer, so the tests compare token ids
// without spelling them out. A failed encode is recorded by EXPECT and the test goes on with what
// ids holds.
std::vector<int32_t> enc(const gs::GraniteModel & m, const std::string & text) {
    std::vector<int32_t> ids;
    EXPECT_EQ(m.tok.encode(text, ids), TRANSCRIBE_STATUS_OK);
    return ids;
}

std::vector<int32_t> cat(std::initializer_list<std::vector<int32_t>> parts) {
    std::vector<int32_t> out;
    for (const auto & p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// An unchecked downcast: it holds only for models of the granite architecture, which is what the
// plans of this fixture write.
const gs::GraniteModel & granite(const ModelPtr & m) { return static_cast<const gs::GraniteModel &>(*m); }

// The instruction of a chat-form suffix: its text up to the end-of-text piece.
std::string instruction_of(const gs::GraniteModel & m, const std::vector<int32_t> & suffix) {
    // If the piece is missing, find returns the end and the whole suffix is decoded, so the
    // comparison with the expected instruction shows the difference. A transcript prefix sits
    // after this piece and is not part of the result.
    const auto end = std::find(suffix.begin(), suffix.end(), gp::kEndOfText);
    const std::vector<int32_t> ids(suffix.begin(), end);
    return m.tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
}

// The audio embeddings go between the two halves: the prefix has to stop right after the user role
// is opened, and the suffix starts with the instruction and ends with the assistant role opened
// for the answer.
TEST(GranitePrompt, ChatFormAroundTheAudio) {
    TempDir dir;
    for (const std::string variant : {"", "granite-speech-4.1-2b-plus"}) {
        gp::Plan plan;
        plan.variant = variant;
        // The length of the variant name, 0 or 26, keeps the two model files in the shared
        // directory apart.
        ModelPtr m = load_model(write_model(dir, "m" + std::to_string(variant.size()) + ".gguf", plan));
        ASSERT_NE(m, nullptr);
        const gs::GraniteModel & g = granite(m);
        std::vector<int32_t> prefix, suffix;
        // Null params stand for a plain transcription request. The budget of 1000 limits keywords
        // only, and there are none here.
        ASSERT_EQ(gs::build_granite_affixes(g, nullptr, 1000, prefix, suffix), TRANSCRIBE_STATUS_OK);
        const std::string system =
            variant.empty() ? "You are a helpful assistant. Please ensure responses are professional, accurate, and safe."
                            : "Knowledge Cutoff Date: April 2024.\nToday's Date: December 19, 2024.\nYou are Granite, "
                              "developed by IBM. You are a helpful AI assistant";
        // Each stretch of text between control pieces is encoded separately, so no token may span
        // a role boundary; the line break after the end-of-text piece is a stretch of its own.
        EXPECT_EQ(prefix, cat({{gp::kStartOfRole}, enc(g, "system"), {gp::kEndOfRole}, enc(g, system), {gp::kEndOfText},
                               enc(g, "\n"), {gp::kStartOfRole}, enc(g, "user"), {gp::kEndOfRole}}));
        // The leading blank belongs to the expected wording. It changes the token ids, so it must
        // not be trimmed on either side of the comparison.
        const std::string instruction = variant.empty() ? "can you transcribe the speech into a written format?"
                                                        : " can you transcribe the speech into a written format?";
        EXPECT_EQ(suffix, cat({enc(g, instruction), {gp::kEndOfText}, enc(g, "\n"), {gp::kStartOfRole},
                               enc(g, "assistant"), {gp::kEndOfRole}}));
    }
}

// Runs one table of requests through the prompt builder. Rows that succeed compare the
// instruction, the reported keyword tokens and the log; rows that fail compare the status and the
// logged error.
TEST(GranitePrompt, InstructionOfEveryRequest) {
    TempDir dir;
    const char * const V2B = "granite-speech-4.1-2b", *PLUS = "granite-speech-4.1-2b-plus";
    const char * const terms[] = {"alpha", "beta"};
    const std::string words_text =
        " Timestamps: Transcribe the speech. After each word, add a timestamp tag showing the end time in "
        "centiseconds, e.g. hello [T:45] world [T:82]";
    const std::string saa_text =
        " Speaker attribution: Transcribe and denote who is speaking by adding [Speaker 1]: and [Speaker 2]: tags "
        "before speaker turns.";
    struct Row {
        const char * name;
        std::string variant;
        int32_t task = TRANSCRIBE_TASK_TRANSCRIBE;
        const char * target = nullptr;
        int32_t timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
        int32_t diarize = 0;
        int32_t n_terms = 0;
        transcribe_status status = TRANSCRIBE_STATUS_OK;
        std::string text;  // the instruction, or the logged line
    };
    // Keywords join plain transcription on each variant listed, and translation on the 2b one.
    // With translation on plus, word timestamps or speaker attribution they are ignored and the
    // instruction stays as it is. Language codes are matched in either case, in two-letter and
    // both three-letter forms, and with a region: FR, fra and fre all give French, zh-CN gives
    // Mandarin.
    const std::vector<Row> rows = {
        {"plain", "", 0, nullptr, 0, 0, 0, TRANSCRIBE_STATUS_OK,
         "can you transcribe the speech into a written format?"},
        {"plain 2b", V2B, 0, nullptr, 0, 0, 0, TRANSCRIBE_STATUS_OK,
         "transcribe the speech with proper punctuation and capitalization."},
        {"keywords", "", 0, nullptr, 0, 0, 2, TRANSCRIBE_STATUS_OK,
         "can you transcribe the speech into a written format? Keywords: alpha, beta"},
        {"keywords plus", PLUS, 0, nullptr, 0, 0, 2, TRANSCRIBE_STATUS_OK,
         " Can you transcribe the speech into a written format? Keywords: alpha, beta"},
        {"translate FR", "", TRANSCRIBE_TASK_TRANSLATE, "FR", 0, 0, 0, TRANSCRIBE_STATUS_OK,
         "translate the speech to French."},
        {"translate fra", "", TRANSCRIBE_TASK_TRANSLATE, "fra", 0, 0, 0, TRANSCRIBE_STATUS_OK,
         "translate the speech to French."},
        {"translate fre", "", TRANSCRIBE_TASK_TRANSLATE, "fre", 0, 0, 0, TRANSCRIBE_STATUS_OK,
         "translate the speech to French."},
        {"translate zh-CN", "", TRANSCRIBE_TASK_TRANSLATE, "zh-CN", 0, 0, 0, TRANSCRIBE_STATUS_OK,
         "translate the speech to Mandarin."},
        {"translate with keywords on 2b", V2B, TRANSCRIBE_TASK_TRANSLATE, "de", 0, 0, 2, TRANSCRIBE_STATUS_OK,
         "translate the speech to German. Keywords: alpha, beta"},
        {"translate with keywords on plus", PLUS, TRANSCRIBE_TASK_TRANSLATE, "de", 0, 0, 2, TRANSCRIBE_STATUS_OK,
         "translate the speech to German."},
        {"translate nl", "", TRANSCRIBE_TASK_TRANSLATE, "nl", 0, 0, 0, TRANSCRIBE_STATUS_INVALID_ARGUMENT,
         "granite: target_language 'nl' is not advertised"},
        {"translate without target", "", TRANSCRIBE_TASK_TRANSLATE, "", 0, 0, 0, TRANSCRIBE_STATUS_INVALID_ARGUMENT,
         "granite: translate task requires --target-language"},
        {"word timestamps", "", 0, nullptr, TRANSCRIBE_TIMESTAMPS_WORD, 0, 2, TRANSCRIBE_STATUS_OK, words_text},
        {"speakers", "", 0, nullptr, 0, TRANSCRIBE_TOGGLE_ON, 2, TRANSCRIBE_STATUS_OK, saa_text},
        {"speakers and word timestamps", "", 0, nullptr, TRANSCRIBE_TIMESTAMPS_WORD, TRANSCRIBE_TOGGLE_ON, 0,
         TRANSCRIBE_STATUS_INVALID_ARGUMENT,
         "granite: diarize=ON and timestamps=word are mutually exclusive tasks; request one or the other"},
    };
    std::map<std::string, ModelPtr> models;
    for (const Row & r : rows) {
        // Models are loaded on first use and shared by all rows of a variant. The map's size
        // numbers the files, so no two variants write to the same one.
        if (!models.count(r.variant)) {
            gp::Plan plan;
            plan.variant = r.variant;
            models[r.variant] = load_model(write_model(dir, "v" + std::to_string(models.size()) + ".gguf", plan));
            ASSERT_NE(models[r.variant], nullptr);
        }
        const gs::GraniteModel & g = granite(models[r.variant]);
        transcribe_run_params p = plain_params();
        p.task = r.task, p.target_language = r.target, p.timestamps = r.timestamps, p.diarize = r.diarize;
        // The term list is set for each row, but a count of 0 means that no keywords are
        // requested.
        p.vocabulary = terms, p.n_vocabulary = r.n_terms;
        std::vector<int32_t> prefix, suffix;
        // Starts at -1, a value no row expects, so a builder that forgets to write the count on
        // success is noticed.
        int32_t keyword_tokens = -1;
        // A fresh capture per row keeps the line count below limited to this one call.
        LogCapture log;
        EXPECT_EQ(gs::build_granite_affixes(g, &p, 1000, prefix, suffix, &keyword_tokens), r.status) << r.name;
        // For a failing row, text holds the logged line. There is no instruction to compare, so
        // the remaining checks are skipped.
        if (r.status != TRANSCRIBE_STATUS_OK) {
            EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR, r.text)) << r.name << "\n" << log.all();
            continue;
        }
        EXPECT_EQ(instruction_of(g, suffix), r.text) << r.name;
        // Whether keywords were kept is read from the expected instruction, so the table needs no
        // extra column for it.
        const bool kept = r.text.find("Keywords") != std::string::npos;
        // The count covers the whole clause with its lead-in " Keywords: " and the separators, not
        // just the terms. It is 0 when the keywords were ignored.
        EXPECT_EQ(keyword_tokens, kept ? static_cast<int32_t>(enc(g, " Keywords: alpha, beta").size()) : 0) << r.name;
        // Ignored keywords must be reported, and in a single line that gives their number, rather
        // than one line per term.
        if (r.n_terms > 0 && !kept) {
            EXPECT_EQ(log.lines().size(), 1u) << r.name << "\n" << log.all();
            EXPECT_TRUE(log.contains("ignoring 2 term(s)")) << r.name;
        }
    }
}

// Keywords that do not fit the budget are dropped from the end; a transcript
// prefix joins the suffix in plain transcription only; the plain form when
// the file has no chat template or no role pieces.
TEST(GranitePrompt, BudgetPrefixAndPlainForm) {
    TempDir dir;
    ModelPtr m = load_model(write_model(dir, "m.gguf", gp::Plan{}));
    ASSERT_NE(m, nullptr);
    const gs::GraniteModel & g = granite(m);
    const char * const terms[] = {"alpha", "beta"};
    transcribe_run_params p = plain_params();
    p.vocabulary = terms, p.n_vocabulary = 2;
    std::vector<int32_t> prefix, suffix;
    int32_t used = 0;
    // Exactly the size of the clause with the first term alone. With this budget beta no longer
    // fits while alpha still does, which pins the limit as inclusive.
    const int32_t one = static_cast<int32_t>(enc(g, " Keywords: alpha").size());
    ASSERT_EQ(gs::build_granite_affixes(g, &p, one, prefix, suffix, &used), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(instruction_of(g, suffix), "can you transcribe the speech into a written format? Keywords: alpha");
    EXPECT_EQ(used, one);
    // Three tokens do not hold even one term, so the whole clause goes, including its lead-in; an
    // instruction ending in a bare "Keywords:" would fail here.
    ASSERT_EQ(gs::build_granite_affixes(g, &p, 3, prefix, suffix, &used), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(instruction_of(g, suffix), "can you transcribe the speech into a written format?");

    transcribe_run_params pre = plain_params();
    pre.prefix = "So";
    ASSERT_EQ(gs::build_granite_affixes(g, &pre, 100, prefix, suffix), TRANSCRIBE_STATUS_OK);
    std::vector<int32_t> plain_suffix;
    ASSERT_EQ(gs::build_granite_affixes(g, nullptr, 100, prefix, plain_suffix), TRANSCRIBE_STATUS_OK);
    // The prefix tokens come last, after the assistant role is opened, so the decoder carries on
    // from them as if it had written them itself.
    EXPECT_EQ(suffix, cat({plain_suffix, enc(g, "So")}));
    // A prefix that spells a control piece is refused with an error instead of reaching the
    // prompt.
    pre.prefix = "<|end_of_text|>";
    EXPECT_EQ(gs::build_granite_affixes(g, &pre, 100, prefix, suffix), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    // Back to an acceptable prefix, so that the next refusal can only come from asking for word
    // timestamps.
    pre.prefix = "So";
    pre.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
    {
        // The inner block ends the capture before the models below are loaded.
        LogCapture log;
        EXPECT_EQ(gs::build_granite_affixes(g, &pre, 100, prefix, suffix), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
        EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR,
                                 "granite: a transcript prefix is supported in plain transcription only (not word "
                                 "timestamps or speaker attribution)"));
    }

    // Each plan lacks one of the two things the chat form needs, which shows that either one
    // missing is enough to switch to the plain form.
    gp::Plan no_template, no_roles;
    no_template.chat_template = false;
    no_roles.role_pieces = false;
    int k = 0;
    for (const gp::Plan & plan : {no_template, no_roles}) {
        ModelPtr lm = load_model(write_model(dir, "l" + std::to_string(k++) + ".gguf", plan));
        ASSERT_NE(lm, nullptr);
        const gs::GraniteModel & l = granite(lm);
        // Must be reset: with word timestamps still set, the prefix would be refused as above and
        // no prompt would be built.
        pre.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
        ASSERT_EQ(gs::build_granite_affixes(l, &pre, 100, prefix, suffix), TRANSCRIBE_STATUS_OK);
        EXPECT_EQ(prefix, enc(l, "USER: "));
        // The params still carry the prefix "So", yet the expected suffix ends at "ASSISTANT:".
        // The plain form succeeds and leaves the transcript prefix out.
        EXPECT_EQ(suffix, enc(l, "can you transcribe the speech into a written format?\n ASSISTANT:"));
    }
}

// The last argument counts audio embeddings, ten to a second. The estimate is a pure rate with no
// lower limit: no audio gives 0, and the minimum of 256 seen in the runs below is applied
// elsewhere.
TEST(GranitePrompt, ExpectedOutputLength) {
    TempDir dir;
    ModelPtr m = load_model(write_model(dir, "m.gguf", gp::Plan{}));
    ASSERT_NE(m, nullptr);
    const gs::GraniteModel & g = granite(m);
    transcribe_run_params words = plain_params(), translate = plain_params();
    words.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
    translate.task = TRANSCRIBE_TASK_TRANSLATE;
    translate.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
    EXPECT_EQ(gs::granite_predicted_tokens(g, nullptr, 100), 120);  // 10 s at 12 tokens a second
    // Each word brings a tag to write as well, so word timestamps triple the rate: 10 s at 36
    // tokens a second.
    EXPECT_EQ(gs::granite_predicted_tokens(g, &words, 100), 360);
    // Translation keeps the plain rate although timestamps are set, in line with finalize, which
    // reads word times for the transcribe task only.
    EXPECT_EQ(gs::granite_predicted_tokens(g, &translate, 100), 120);
    EXPECT_EQ(gs::granite_predicted_tokens(g, &words, 0), 0);
    // The fraction is cut off, not rounded up.
    EXPECT_EQ(gs::granite_predicted_tokens(g, nullptr, 7), 8);  // 0.7 s: 8.4
}

// ---------------------------------------------------------------- runs

struct Outcome {
    // Status and text are compared together, so one EXPECT_EQ covers a run.
    transcribe_status status;
    std::string text;
    bool operator==(const Outcome & o) const { return status == o.status && text == o.text; }
};
// GoogleTest prints values through this operator when a comparison fails; without it the message
// would show raw bytes.
std::ostream & operator<<(std::ostream & os, const Outcome & o) {
    return os << "{" << o.status << ", \"" << o.text << "\"}";
}

// The run happens in the initializer, before the text is read, because the text is that of the
// session's latest run. It is read after failures too, so tests can check that a failed run shows
// none.
Outcome run_one(transcribe_session * s, const std::vector<float> & pcm, const transcribe_run_params & p = plain_params()) {
    Outcome o{transcribe_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), &p), ""};
    o.text = transcribe_full_text(s);
    return o;
}

// Builds a decoder whose output follows the given token path. The head size is a quarter of the
// hidden size, so 64 gives 16 and 128 gives 32, and hidden should be a multiple of 4.
gp::Plan with_path(std::vector<int32_t> path, uint32_t hidden = 64) {
    gp::Plan p;
    p.decoder.hidden = p.decoder.intermediate = hidden;
    p.decoder.head_dim = hidden / 4;
    p.decoder.chain = modelwriter::chain_path(path);
    return p;
}

// Each row drives the decode to a different end on the same second of audio and then checks the
// status, both texts, the stop marks and the single segment. A truncated or repetitive output
// still leaves its text in the session.
TEST(GraniteDecode, HowEachDecodeEnds) {
    TempDir dir;
    const std::vector<float> pcm = test_audio(1.0);
    const std::vector<int32_t> cycle = endless_path(gp::kEndOfRole);
    const std::string cycled = endless_text();
    // An ordinary plan; the edits in its row below are what clear the weights.
    gp::Plan zero;
    struct Row {
        const char * name;
        gp::Plan plan;
        FileEdits edits;
        transcribe_status status;
        std::string text;
    } rows[] = {
        {"end token first", chained({}), {}, TRANSCRIBE_STATUS_OK, ""},
        {"text then end", chained({"Hello", " world"}), {}, TRANSCRIBE_STATUS_OK, "Hello world"},
        {"repetition", with_path({gp::kEndOfRole, 'a', 'b', 'a'}), {}, TRANSCRIBE_STATUS_OUTPUT_REPETITION, "ab"},
        {"budget", with_path(cycle, 128), {}, TRANSCRIBE_STATUS_OUTPUT_TRUNCATED, cycled},
        // Every weight zero: every logit is 0. The prefill's arg-max takes the
        // lowest id (0), the step graph's the highest (319), which then repeats.
        {"zero weights", zero,
         {nullptr,
          [](TensorSpec & t) {
              // The element count is the product of the dimensions, so the tensor keeps its shape
              // and only its values become zero.
              int64_t n = 1;
              for (int64_t x : t.ne) n *= x;
              t.values.assign(static_cast<size_t>(n), 0.0f);
              return true;
          }},
         TRANSCRIBE_STATUS_OUTPUT_REPETITION, std::string(1, '\0') + "<filler_319>"},
    };
    int k = 0;
    // In the repetition row the path returns to 'a' after 'b', so the decoder would go round for
    // good. The stop cuts the repeats and the expected text keeps a single "ab".
    for (const Row & r : rows) {
        ModelPtr m = load_model(write_model(dir, std::to_string(k++) + ".gguf", r.plan, r.edits));
        ASSERT_NE(m, nullptr) << r.name;
        SessionPtr s = make_session(m.get());
        LogCapture log;
        const Outcome got = run_one(s.get(), pcm);
        EXPECT_EQ(got.status, r.status) << r.name << "\n" << log.all();
        // Compares the session's own string, since the text of the zero-weights row begins with a
        // NUL byte that would end a C string at once.
        EXPECT_EQ(s->full_text, r.text) << r.name;
        EXPECT_EQ(s->raw_text, r.text) << r.name;
        expect_stop_marks(s.get(), r);
        // Holds for the empty text as well: a run without words or speakers is one segment over
        // the whole clip, here 1.0 s or 1000 ms.
        ASSERT_EQ(s->segments.size(), 1u) << r.name;
        EXPECT_EQ(s->segments[0].t1_ms, 1000) << r.name;
        // One second of audio predicts far fewer tokens, so the 256 in the message is the minimum
        // budget, not the estimate.
        if (r.status == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED) {
            EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_WARN,
                                     "granite run: output truncated at 256 tokens — decode reached the generation "
                                     "budget before end-of-stream; the transcript may be incomplete."));
        }
    }
}

// A stop asked before the run or between decode steps ends the run with 13
// and no result; the same session then runs to its text again.
TEST(GraniteDecode, AStopAskedBeforeOrDuringTheDecodeEndsTheRun) {
    TempDir dir;
    const std::vector<float> pcm = test_audio(1.0);
    ModelPtr m = load_model(write_model(dir, "stop.gguf", chained({"Hello", " world"})));
    ASSERT_NE(m, nullptr);
    // One session serves both rows, so anything an aborted run left behind would show in the run
    // that follows it.
    SessionPtr s = make_session(m.get());
    expect_each_stop_ends_the_run(
        s.get(), {{"asked before the run", 1}, {"asked at the first step", 2}},
        [&](const StopAt & r) {
            // The text must be empty even when the stop comes during the decode: tokens written up
            // to then are not handed out as a partial result.
            const Outcome got = run_one(s.get(), pcm);
            EXPECT_EQ(got, (Outcome{TRANSCRIBE_STATUS_ABORTED, ""})) << r.name;
        },
        [&](const StopAt & r) {
            EXPECT_EQ(run_one(s.get(), pcm), (Outcome{TRANSCRIBE_STATUS_OK, "Hello world"})) << r.name;
        });
}

TEST(GraniteDecode, PromptMustLeaveRoomForTheOutput) {
    TempDir dir;
    ModelPtr m = load_model(write_model(dir, "m.gguf", chained({"ok"})));
    ASSERT_NE(m, nullptr);
    const gs::GraniteModel & g = granite(m);
    std::vector<int32_t> prefix, suffix;
    // Null params give the same prompt as the plain params used for the runs, so its length can be
    // counted here before any session exists.
    ASSERT_EQ(gs::build_granite_affixes(g, nullptr, 100, prefix, suffix), TRANSCRIBE_STATUS_OK);
    const int32_t text = static_cast<int32_t>(prefix.size() + suffix.size());
    // 1 s: 98 mel frames, 49 encoder frames, 4 windows of 3 audio embeddings.
    const int32_t n_audio = 12, need = text + n_audio + 256;
    // One position short of prompt, audio and the minimum budget of 256. Together with the session
    // of exactly that size below, this pins the limit to a single token.
    SessionPtr s = make_session(m.get(), need - 1);
    LogCapture log;
    EXPECT_EQ(run_one(s.get(), test_audio(1.0)).status, TRANSCRIBE_STATUS_INPUT_TOO_LONG);
    const std::string want = "granite run: input too long — 12 audio + " + std::to_string(text) +
                             " prompt tokens leave no room for output within the " + std::to_string(need - 1) +
                             "-token context (need " + std::to_string(need) +
                             "). Shorten the audio (see transcribe_capabilities.max_audio_ms), split it into segments, "
                             "or shorten the transcript prefix.";
    EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR, want)) << log.all();
    SessionPtr ok = make_session(m.get(), need);
    EXPECT_EQ(run_one(ok.get(), test_audio(1.0)), (Outcome{TRANSCRIBE_STATUS_OK, "ok"}));
}

// The cache holds the prompt and the budget rounded up to a multiple of 256
// rows, and a session's cache only grows: 1 s (12 audio embeddings, budget
// 256), then 30 s (360, budget 360), then 1 s again.
TEST(GraniteDecode, CacheRowsAreMultiplesOf256) {
    TempDir dir;
    ModelPtr m = load_model(write_model(dir, "m.gguf", chained({"ok"})));
    ASSERT_NE(m, nullptr);
    std::vector<int32_t> prefix, suffix;
    ASSERT_EQ(gs::build_granite_affixes(granite(m), nullptr, 100, prefix, suffix), TRANSCRIBE_STATUS_OK);
    const int32_t text = static_cast<int32_t>(prefix.size() + suffix.size());
    // Integer division rounds up to whole blocks: a need of 256 stays 256, and 257 becomes 512.
    const auto rows = [](int32_t need) { return (need + 255) / 256 * 256; };
    SessionPtr s = make_session(m.get());
    const auto & gsess = static_cast<const gs::GraniteSession &>(*s);
    struct Step {
        double seconds;
        int32_t want;
    } steps[] = {{1.0, rows(text + 12 + 256)}, {30.0, rows(text + 360 + 360)}, {1.0, rows(text + 360 + 360)}};
    for (const Step & st : steps) {
        ASSERT_EQ(run_one(s.get(), test_audio(st.seconds)), (Outcome{TRANSCRIBE_STATUS_OK, "ok"})) << st.seconds;
        // Read after each run because the cache is sized by the run, not when the session is made.
        // The third step repeats the short clip and must still find the rows of the long one.
        EXPECT_EQ(gsess.kv.n_ctx, st.want) << st.seconds;
    }
    EXPECT_LT(steps[0].want, 1024);  // below the smallest power of two the batch cache takes
}

TEST(GraniteDecode, TooShortAudio) {
    TempDir dir;
    ModelPtr m = load_model(write_model(dir, "m.gguf", chained({"ok"})));
    ASSERT_NE(m, nullptr);
    SessionPtr s = make_session(m.get());
    LogCapture log;
    // 200 samples: too few mel frames for one stacked pair.
    EXPECT_EQ(run_one(s.get(), test_audio(0.0125)).status, TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    // Only the start of the message is checked; what stands in the parentheses is left open.
    EXPECT_TRUE(log.contains("granite run: mel/stack failed (")) << log.all();
}

// Word-end tags and speaker markers written by the decoder become words and
// speaker turns; a transcript prefix is continued.
TEST(GraniteDecode, WordTimesSpeakerTurnsAndPrefix) {
    TempDir dir;
    const std::vector<float> pcm = test_audio(1.0);
    {
        // The tags arrive as ordinary decoder output. They become word entries only because the
        // request asks for word timestamps and the model advertises them; finalize checks both.
        ModelPtr m = load_model(write_model(dir, "w.gguf", chained({"hello", " [T:45]", " world", " [T:82]"})));
        ASSERT_NE(m, nullptr);
        SessionPtr s = make_session(m.get());
        transcribe_run_params p = plain_params();
        p.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
        EXPECT_EQ(run_one(s.get(), pcm, p), (Outcome{TRANSCRIBE_STATUS_OK, "hello world"}));
        // The raw text keeps the tags that the full text has lost, so a caller can still see what
        // the decoder wrote.
        EXPECT_STREQ(transcribe_raw_text(s.get()), "hello [T:45] world [T:82]");
        ASSERT_EQ(transcribe_n_words(s.get()), 2);
        EXPECT_EQ(s->words[1].text, "world");
        // A word starts where the previous one ended: tag 45 closes hello at 450 ms, and tag 82
        // closes world at 820 ms.
        EXPECT_EQ(s->words[1].t0_ms, 450);
        EXPECT_EQ(s->words[1].t1_ms, 820);
        EXPECT_EQ(s->timestamp_kind, TRANSCRIBE_TIMESTAMPS_WORD);
    }
    {
        ModelPtr m = load_model(write_model(dir, "s.gguf", chained({"[Speaker 1]:", " hi", " [Speaker 2]:", " yo"})));
        ASSERT_NE(m, nullptr);
        SessionPtr s = make_session(m.get());
        transcribe_run_params p = plain_params();
        p.diarize = TRANSCRIBE_TOGGLE_ON;
        EXPECT_EQ(run_one(s.get(), pcm, p), (Outcome{TRANSCRIBE_STATUS_OK, "hi yo"}));
        // One entry per marker. Nothing precedes the first marker, so there is no extra segment
        // for speaker 0 and both counts agree.
        ASSERT_EQ(transcribe_n_speaker_segments(s.get()), 2);
        ASSERT_EQ(transcribe_n_segments(s.get()), 2);
        EXPECT_EQ(s->segments[1].speaker, 2);
        EXPECT_EQ(s->segments[1].text, "yo");
    }
    {
        // The chain starts from 'o', the last letter of the prefix "Hello", because the prompt now
        // ends there instead of at the assistant role.
        ModelPtr m = load_model(write_model(dir, "p.gguf", chained({"  world"}, 'o')));
        ASSERT_NE(m, nullptr);
        SessionPtr s = make_session(m.get());
        transcribe_run_params p = plain_params();
        p.prefix = "Hello";
        // The full text holds only the continuation, without the prefix and with its leading
        // blanks stripped, while the raw text keeps the prefix and both blanks.
        EXPECT_EQ(run_one(s.get(), pcm, p), (Outcome{TRANSCRIBE_STATUS_OK, "world"}));
        EXPECT_STREQ(transcribe_raw_text(s.get()), "Hello  world");
    }
}

}  // namespace
}  // namespace granite_test
