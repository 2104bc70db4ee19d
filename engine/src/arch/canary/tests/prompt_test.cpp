// Canary prompts: what run parameters ask for, language ids and translation
// pairs, the two layouts, the transcript prefix in its language's token
// range, and the run validation of a prefix against the decoder context.
#include "canary_fixture.h"

namespace canary_test {
namespace {

namespace ca = transcribe::canary;
using modelwriter::GgufBuilder;

// Models are written and loaded through load_spec, after which the tests call the family's
// functions directly: run parameters become a request, languages become ids, ids and prefix tokens
// become a prompt, and run_validate weighs that prompt against the context. Only the validation
// test needs sessions. An empty prompt vector is the sign that a prompt could not be built.
class CanaryPrompt : public ::testing::Test {
protected:
    ModelPtr load_spec(const mw::Spec & spec, const std::function<void(GgufBuilder &)> & keys = {}) {
        // The counter gives each model its own file, m0.gguf, m1.gguf and so on, because several
        // models of one test are alive together.
        ModelPtr m = load(write_model(dir_, "m" + std::to_string(n_++) + ".gguf", spec, keys), nullptr,
                          TRANSCRIBE_BACKEND_CPU);
        EXPECT_NE(m, nullptr);
        return m;
    }
    // GoogleTest builds a new fixture object for each test, so directory and counter start afresh.
    TempDir dir_;
    int n_ = 0;
};

TEST_F(CanaryPrompt, RequestsFromRunParameters) {
    const ca::Request none = ca::derive_request(nullptr);
    EXPECT_EQ(none.source, "en");
    EXPECT_EQ(none.target, "en");
    EXPECT_EQ(none.task, "asr");
    EXPECT_TRUE(none.punctuation);
    transcribe_run_params p = params_for("de", "en", true);
    const ca::Request tr = ca::derive_request(&p);
    EXPECT_EQ(tr.target, "en");
    EXPECT_EQ(tr.task, "translate");
    p.target_language = nullptr;  // a same-language translation
    // Without a target the source stands in, while the task stays translate. The canary prompt
    // then depends on the task name, as the two languages no longer differ.
    EXPECT_EQ(ca::derive_request(&p).target, "de");
    EXPECT_EQ(ca::derive_request(&p).task, "translate");
    p = params_for("de", "fr", false);  // a target without translation is ignored
    EXPECT_EQ(ca::derive_request(&p).target, "de");
    // Only 1 turns punctuation off; 0 and 2 both leave it on, so the field must not be read as a
    // boolean.
    for (const auto & [pnc, on] : std::vector<std::pair<int32_t, bool>>{{0, true}, {1, false}, {2, true}}) {
        p.pnc = pnc;
        EXPECT_EQ(ca::derive_request(&p).punctuation, on) << pnc;
    }
}

TEST_F(CanaryPrompt, LanguageIdsAndTranslationPairs) {
    ModelPtr m = load_spec(mw::tiny_spec());
    const ca::CanaryHParams & hp = family_model(m.get()).hp;
    EXPECT_EQ(ca::find_language_id(hp, "de"), mw::kDe);
    // Codes match exactly, letter case included, and an unknown or null code gives -1, the value
    // an absent optional id has too.
    EXPECT_EQ(ca::find_language_id(hp, "DE"), -1);
    EXPECT_EQ(ca::find_language_id(hp, "es"), -1);
    EXPECT_EQ(ca::find_language_id(hp, nullptr), -1);
    EXPECT_TRUE(ca::translation_pair_allowed(hp, "de", "fr"));  // no list: every pair

    mw::Spec spec = mw::tiny_spec();
    // Pairs are written source>target and count in that direction only: en>de permits neither de
    // to en nor en to fr.
    spec.pairs = {"en>de"};
    ModelPtr listed = load_spec(spec);
    const ca::CanaryHParams & lp = family_model(listed.get()).hp;
    EXPECT_TRUE(ca::translation_pair_allowed(lp, "en", "de"));
    EXPECT_FALSE(ca::translation_pair_allowed(lp, "de", "en"));
    EXPECT_FALSE(ca::translation_pair_allowed(lp, "en", "fr"));
    EXPECT_FALSE(ca::translation_pair_allowed(lp, "", "de"));
}

TEST_F(CanaryPrompt, CanaryLayout) {
    ModelPtr m = load_spec(mw::tiny_spec());
    // A copy, since ids are overwritten below and a reference would change the loaded model.
    ca::CanaryHParams hp = family_model(m.get()).hp;
    // The layout has five slots: start, source, task, target, punctuation. The task slot becomes
    // translate when the languages differ or the task says so, hence en to fr under asr still
    // translates.
    const struct {
        const char * what;
        int32_t src, tgt;
        const char * task;
        bool pnc;
        std::vector<int32_t> ids;
    } cases[] = {
        {"transcription", mw::kEn, mw::kEn, "asr", true, {mw::kStartOfTranscript, mw::kEn, mw::kTranscribe, mw::kEn, mw::kPnc}},
        {"translation", mw::kEn, mw::kDe, "translate", true,
         {mw::kStartOfTranscript, mw::kEn, mw::kTranslate, mw::kDe, mw::kPnc}},
        {"same-language translation: the task name decides", mw::kDe, mw::kDe, "translate", false,
         {mw::kStartOfTranscript, mw::kDe, mw::kTranslate, mw::kDe, mw::kNoPnc}},
        {"different languages under asr: translate", mw::kEn, mw::kFr, "asr", true,
         {mw::kStartOfTranscript, mw::kEn, mw::kTranslate, mw::kFr, mw::kPnc}},
    };
    for (const auto & c : cases) EXPECT_EQ(ca::build_prompt_canary(hp, c.src, c.tgt, c.task, c.pnc), c.ids) << c.what;
    hp.translate_id = -1;  // falls back to the transcribe task
    EXPECT_EQ(ca::build_prompt_canary(hp, mw::kEn, mw::kDe, "translate", true),
              (std::vector<int32_t>{mw::kStartOfTranscript, mw::kEn, mw::kTranscribe, mw::kDe, mw::kPnc}));
    // A missing punctuation id has no fallback, unlike the translate id: the prompt comes back
    // empty. The call stays at en to en, so the translate id cleared above plays no part.
    hp.nopnc_id = -1;
    EXPECT_TRUE(ca::build_prompt_canary(hp, mw::kEn, mw::kEn, "asr", false).empty());
}

TEST_F(CanaryPrompt, Canary2Layout) {
    // The nine fixed tokens of a canary2 prompt, in this order; prefix tokens follow them. The
    // small context sizes in the run tests are to be read against these nine.
    const std::vector<int32_t> body = {mw::kStartOfContext, mw::kStartOfTranscript, mw::kEmotion, mw::kEn, mw::kDe,
                                       mw::kNoPnc, mw::kNoItn, mw::kNoTimestamp, mw::kNoDiarize};
    ModelPtr m = load_spec(mw::tiny_spec());
    const ca::CanaryModel & cm = family_model(m.get());
    std::vector<int32_t> want = body;
    want.insert(want.end(), {40, 41});
    // The task name has no slot in this layout, so a meaningless one changes nothing. The ids 40
    // and 41 lie beyond the vocabulary of 30 and are still appended: the range check belongs to
    // the run, not to the builder.
    EXPECT_EQ(ca::build_prompt_canary2(cm, cm.hp, mw::kEn, mw::kDe, "ignored", false, {40, 41}), want);

    mw::Spec single = mw::tiny_spec();
    single.single_sp = true;
    ModelPtr s = load_spec(single);
    want = body;
    // One shared tokenizer puts a word mark in front, which makes ten tokens without a prefix.
    want.insert(want.begin(), mw::kWordMark);
    EXPECT_EQ(ca::build_prompt_canary2(family_model(s.get()), family_model(s.get()).hp, mw::kEn, mw::kDe, "asr", false,
                                       {}),
              want);

    // A missing piece or id empties the prompt.
    mw::Spec no_emotion = mw::tiny_spec();
    // The token keeps its id but loses its expected text, and the prompt fails, because the
    // builder goes by the text of this piece.
    no_emotion.plan.pieces[mw::kEmotion] = "<|emo:happy|>";
    ModelPtr e = load_spec(no_emotion);
    EXPECT_TRUE(ca::build_prompt_canary2(family_model(e.get()), family_model(e.get()).hp, mw::kEn, mw::kEn, "asr", true,
                                         {})
                    .empty());
    // The key is optional at load, so the gap shows only when a prompt is built.
    ModelPtr t = load_spec(mw::tiny_spec(), [](GgufBuilder & b) { b.remove("stt.canary.special.notimestamp_id"); });
    EXPECT_TRUE(ca::build_prompt_canary2(family_model(t.get()), family_model(t.get()).hp, mw::kEn, mw::kEn, "asr", true,
                                         {})
                    .empty());
}

TEST_F(CanaryPrompt, PrefixEncodesInItsLanguagesRange) {
    ModelPtr m = load_spec(mw::tiny_spec());
    const ca::CanaryModel & cm = family_model(m.get());
    mw::Spec single = mw::tiny_spec();
    single.single_sp = true;
    ModelPtr s = load_spec(single);
    // "en" listed twice: the last entry's range (the German pieces) counts.
    ModelPtr twice = load_spec(mw::tiny_spec(), [](GgufBuilder & b) {
        // The three lists run in parallel. Index 2 names en again with the German start and size
        // 4, so "a" encodes to the first German piece.
        b.strings("stt.canary.tokenizer.lang_codes", {"en", "de", "en"})
            .i32s("stt.canary.tokenizer.lang_offsets", {mw::kEnFirst, mw::kDeFirst, mw::kDeFirst})
            .i32s("stt.canary.tokenizer.lang_sizes", {6, 4, 4});
    });
    const struct {
        const char * what;
        const ca::CanaryModel * model;
        const char * prefix;
        const char * lang;
        transcribe_status status;
        std::vector<int32_t> ids;
        std::string error;
    } cases[] = {
        {"no prefix", &cm, "", "en", TRANSCRIBE_STATUS_OK, {}, ""},
        {"English pieces", &cm, "a b", "en", TRANSCRIBE_STATUS_OK, {mw::kEnFirst, mw::kEnFirst + 2}, ""},
        {"blanks collapsed", &cm, "  a   b ", "en", TRANSCRIBE_STATUS_OK, {mw::kEnFirst, mw::kEnFirst + 2}, ""},
        {"German pieces", &cm, "a", "de", TRANSCRIBE_STATUS_OK, {mw::kDeFirst}, ""},
        {"the last entry of a code", &family_model(twice.get()), "a", "en", TRANSCRIBE_STATUS_OK, {mw::kDeFirst}, ""},
        {"no range for the language", &cm, "a", "fr", TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE, {},
         "canary run: no tokenizer for prefix language 'fr'"},
        {"one tokenizer: any language, blanks kept", &family_model(s.get()), " a", "fr", TRANSCRIBE_STATUS_OK,
         {mw::kWordMark, mw::kEnFirst}, ""},
        {"a control token", &cm, "a <|en|>", "en", TRANSCRIBE_STATUS_INVALID_ARGUMENT, {},
         "prefix contains the control token \"<|en|>\" (id 6); control tokens are not accepted in prompting text"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        // Filled beforehand so that the row with no prefix shows the output being replaced, not
        // appended to.
        std::vector<int32_t> ids = {99};
        EXPECT_EQ(ca::encode_canary2_prefix(*c.model, c.prefix, c.lang, ids), c.status);
        if (c.status == TRANSCRIBE_STATUS_OK) {
            EXPECT_EQ(ids, c.ids);
        }
        EXPECT_EQ(log.errors(), c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error});
    }
}

// The prompt of a one-tokenizer model is ten tokens plus the prefix; with
// 1024 decoder positions and no n_ctx, 1014 prefix tokens fit, 1019 do not.
TEST_F(CanaryPrompt, RunValidationWeighsThePrefixAgainstTheContext) {
    mw::Spec spec = mw::tiny_spec();
    spec.single_sp = true;
    spec.plan.dec_positions = 1024;
    ModelPtr m = load_spec(spec);
    // Builds n words that come out as n tokens: 1019 of them plus the ten fixed tokens are the
    // 1029 in the message.
    auto words = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += i ? " a" : "a";
        return s;
    };
    // p.prefix only points at the characters, so the strings have to outlive the calls.
    const std::string fits = words(1014), too_long = words(1019);
    // A prompt that fills the context exactly, 1014 + 10 = 1024, passes this check. A session's
    // n_ctx of 100 takes the place of the model's 1024 as the limit.
    const struct {
        const char * what;
        const std::string * prefix;
        int32_t n_ctx;
        transcribe_status status;
        std::string error;
    } cases[] = {
        {"1024 tokens in 1024", &fits, 0, TRANSCRIBE_STATUS_OK, ""},
        {"1029 tokens in 1024", &too_long, 0, TRANSCRIBE_STATUS_INVALID_ARGUMENT,
         "canary run: a 1029-token decoder prompt does not fit the 1024-token decoder context; shorten the transcript "
         "prefix or raise transcribe_session_params.n_ctx"},
        {"1024 tokens in a session of 100", &fits, 100, TRANSCRIBE_STATUS_INVALID_ARGUMENT,
         "canary run: a 1024-token decoder prompt does not fit the 100-token decoder context; shorten the transcript "
         "prefix or raise transcribe_session_params.n_ctx"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        SessionPtr s = session(m.get(), 1, 0, c.n_ctx);
        transcribe_run_params p = params_for("en");
        p.prefix = c.prefix->c_str();
        LogCapture log;
        EXPECT_EQ(ca::run_validate(s.get(), &p), c.status);
        EXPECT_EQ(log.errors(), c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error});
    }
    // The engine asks it before every run.
    SessionPtr s = session(m.get());
    transcribe_run_params p = params_for("en");
    p.prefix = too_long.c_str();
    const std::vector<float> pcm = signal(4000);
    EXPECT_EQ(transcribe_run(s.get(), pcm.data(), static_cast<int32_t>(pcm.size()), &p),
              TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    // Nothing to weigh: no prefix, or the canary layout.
    p.prefix = nullptr;
    EXPECT_EQ(ca::run_validate(s.get(), &p), TRANSCRIBE_STATUS_OK);
    mw::Spec old = mw::tiny_spec();
    old.prompt_format = "canary";
    ModelPtr o = load_spec(old);
    SessionPtr os = session(o.get());
    p.prefix = too_long.c_str();
    // This model has 128 positions, far fewer than the prefix has words, so OK shows that the
    // prefix is not weighed for this layout.
    EXPECT_EQ(ca::run_validate(os.get(), &p), TRANSCRIBE_STATUS_OK);
}

}  // namespace
}  // namespace canary_test
