// Prompts: the run extension's checks before a run, the preparation of the
// prompt pieces (token prompt, text prompt, generic prompting, transcript
// prefix) with every refusal's status and message, fitting to the budget,
// and the prompt part of each window.
#include <gtest/gtest.h>

#include <cstring>

#include "modelwriter.h"
#include "whisper_fixture.h"

namespace {

using namespace whisper_test;

// A multilingual model whose vocabulary has no "<|startofprev|>" and whose
// keys name none.
const std::string & no_prev_model() {
    // Runs once per process, and every later call returns the same path. A failure is kept as
    // well: the empty string stays and no second attempt is made.
    static const std::string path = [] {
        const std::string p = files().file("no-prev.gguf");
        modelwriter::GgufBuilder b(3);
        WhisperSpec spec;
        spec.n_audio_ctx = 16;
        spec.n_text_ctx = 16;
        modelwriter::build_whisper(b, spec);
        std::vector<std::string> tokens;
        for (const std::string & t : modelwriter::whisper_vocabulary(true)) {
            // Replaces the entry instead of dropping it. Without it every later id, the timestamps
            // included, would move down by one and the vocabulary would be one token short.
            tokens.push_back(t == "<|startofprev|>" ? "<|gone|>" : t);
        }
        // The token's text and the key naming its id both go, so neither can supply the id.
        b.strings("tokenizer.ggml.tokens", tokens).remove("stt.whisper.prev_sot_token_id");
        // Written under a name with the process id and then renamed, so that another test process
        // using the same path finds either no file or a complete one.
        const std::string tmp = p + "." + std::to_string(::getpid());
        std::error_code ec;
        // The rename runs only after a successful write. The comma expression then yields !ec, so
        // a failed rename gives the empty string too.
        return b.write(tmp) && (std::filesystem::rename(tmp, p, ec), !ec) ? p : std::string();
    }();
    return path;
}

// The session is declared after the model and is therefore destroyed first; it was made from a raw
// pointer to that model. m() needs a loaded model, and its reference lasts as long as this object
// keeps it.
struct Loaded {
    ModelPtr model;
    SessionPtr session;
    const wh::WhisperModel & m() const { return family_model(model.get()); }
};

Loaded open(const std::string & path) {
    Loaded l;
    l.model = load(path);
    // A failed load leaves both members null, so a test that asserts on the session has covered
    // the model as well.
    if (l.model) l.session = session(l.model.get());
    return l;
}

// Used with " hello", leading blank included, because that piece is one token: 224 copies make a
// text of exactly 224 tokens.
std::string repeat(const std::string & s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Uses the model's own tokenizer, so expected ids follow its vocabulary. The text is taken as
// given; callers write the leading blank that prompt preparation adds by itself.
std::vector<int32_t> encode(const wh::WhisperModel & m, const std::string & text) {
    std::vector<int32_t> ids;
    EXPECT_EQ(m.tok.encode(text, ids), TRANSCRIBE_STATUS_OK) << text;
    return ids;
}

TEST(WhisperValidation, ExtensionPrefixAndGenericPromptRules) {
    Loaded l = open(files().story_ml().gguf);
    ASSERT_NE(l.session, nullptr);
    const int32_t tokens[] = {601, 602};
    // size is what the record claims, not what it occupies. Two pairs of rows show the order and
    // the meaning of the checks. A blank prefix is refused with segment timestamps although it
    // counts no tokens, so its presence is tested before its length. An extension prompt of ""
    // with a token pointer and a count of 0 does not clash with the context prompt, so the
    // contents decide and not the pointers.
    struct Case {
        const char * name;
        uint64_t size;
        uint32_t kind;
        const char * prefix;
        int32_t timestamps;
        const char * prompt;
        const char * initial_prompt;
        const int32_t * prompt_tokens;
        uint64_t n_prompt_tokens;
        transcribe_status status;
        const char * message;  // null: no error line
    } cases[] = {
        {"defaults", 80, TRANSCRIBE_EXT_KIND_WHRN, nullptr, 1, nullptr, nullptr, nullptr, 0, 0, nullptr},
        {"struct_size 79", 79, TRANSCRIBE_EXT_KIND_WHRN, nullptr, 1, nullptr, nullptr, nullptr, 0, 14, nullptr},
        {"struct_size 96 reads 80", 96, TRANSCRIBE_EXT_KIND_WHRN, nullptr, 1, nullptr, nullptr, nullptr, 0, 0, nullptr},
        {"another kind", 80, TRANSCRIBE_EXT_KIND_PKST, nullptr, 1, nullptr, nullptr, nullptr, 0, 1, nullptr},
        {"struct_size below a header", 8, TRANSCRIBE_EXT_KIND_WHRN, nullptr, 1, nullptr, nullptr, nullptr, 0, 14, nullptr},
        {"prefix with segment timestamps", 80, TRANSCRIBE_EXT_KIND_WHRN, "hello", 2, nullptr, nullptr, nullptr, 0, 1,
         "whisper run: a transcript prefix does not compose with segment timestamps; use NONE or AUTO"},
        {"a blank prefix with segment timestamps", 80, TRANSCRIBE_EXT_KIND_WHRN, "  ", 2, nullptr, nullptr, nullptr, 0,
         1, "whisper run: a transcript prefix does not compose with segment timestamps; use NONE or AUTO"},
        {"a blank prefix counts no tokens", 80, TRANSCRIBE_EXT_KIND_WHRN, " \n ", 1, nullptr, nullptr, nullptr, 0, 0,
         nullptr},
        {"prefix of 223 tokens", 80, TRANSCRIBE_EXT_KIND_WHRN, nullptr, 1, nullptr, nullptr, nullptr, 0, 0, nullptr},
        {"prefix of 224 tokens", 80, TRANSCRIBE_EXT_KIND_WHRN, nullptr, 1, nullptr, nullptr, nullptr, 0, 1,
         "whisper run: transcript prefix is 224 tokens; the limit is 223"},
        {"prefix with a control token", 80, TRANSCRIBE_EXT_KIND_WHRN, "hi <|en|>", 1, nullptr, nullptr, nullptr, 0, 1,
         "prefix contains the control token \"<|en|>\" (id 50259); control tokens are not accepted in prompting text"},
        {"context prompt and initial prompt", 80, TRANSCRIBE_EXT_KIND_WHRN, nullptr, 1, "the cat", "hello", nullptr, 0,
         1,
         "whisper run: generic vocabulary/prompt cannot be combined with the whisper extension's "
         "initial_prompt/prompt_tokens"},
        {"context prompt and token prompt", 80, TRANSCRIBE_EXT_KIND_WHRN, nullptr, 1, "the cat", nullptr, tokens, 2, 1,
         "whisper run: generic vocabulary/prompt cannot be combined with the whisper extension's "
         "initial_prompt/prompt_tokens"},
        {"context prompt and an empty extension prompt", 80, TRANSCRIBE_EXT_KIND_WHRN, nullptr, 1, "the cat", "",
         tokens, 0, 0, nullptr},
    };
    // Built outside the loop because the parameters only borrow the characters. The limit of 223
    // is half of a 448-token context less one, 448 / 2 - 1, and these two texts lie on either side
    // of it.
    const std::string p223 = repeat(" hello", 223), p224 = repeat(" hello", 224);
    for (const Case & c : cases) {
        transcribe_whisper_run_ext e = ext_defaults();
        e.struct_size = c.size;
        e.kind = c.kind;
        e.initial_prompt = c.initial_prompt;
        e.prompt_tokens = c.prompt_tokens;
        e.n_prompt_tokens = c.n_prompt_tokens;
        // As large as the biggest struct_size in the table, so a record claiming 96 bytes really
        // has them; the bytes after the copied struct are zero.
        unsigned char record[96] = {};
        std::memcpy(record, &e, sizeof e);
        transcribe_run_params p = params(c.timestamps, nullptr, record);
        p.prefix = c.prefix;
        // The row's name takes part in the logic here: these two rows hold a null prefix and get
        // the long text by name, so renaming one of them must be done in both places.
        if (std::string(c.name) == "prefix of 223 tokens") p.prefix = p223.c_str();
        if (std::string(c.name) == "prefix of 224 tokens") p.prefix = p224.c_str();
        p.prompt = c.prompt;
        LogCapture log;
        // Calls the check directly, without audio or a run, so a refusal can come from nowhere
        // else.
        EXPECT_EQ(wh::whisper_run_validate(l.session.get(), &p), c.status) << c.name;
        const auto errors = log.errors();
        if (c.message) {
            // Compares the complete list: one error line and no more. Rows with a null message
            // must log no error even when they are refused, as with a wrong struct_size or kind.
            EXPECT_EQ(errors, std::vector<std::string>{c.message}) << c.name;
        } else {
            EXPECT_TRUE(errors.empty()) << c.name << ": " << log.all();
        }
    }
    // Null run parameters mean defaults and pass.
    EXPECT_EQ(wh::whisper_run_validate(l.session.get(), nullptr), TRANSCRIBE_STATUS_OK);
    // The engine calls it before the run.
    transcribe_whisper_run_ext e = ext_defaults();
    // One byte less than the 80 that pass in the table, this time through the public entry point.
    e.struct_size = 79;
    const transcribe_run_params p = params(TRANSCRIBE_TIMESTAMPS_AUTO, nullptr, &e);
    const std::vector<float> pcm = signal(1600);
    EXPECT_EQ(transcribe_run(l.session.get(), pcm.data(), 1600, &p), TRANSCRIBE_STATUS_BAD_STRUCT_SIZE);
    // The slot takes WHRN records in the run slot only.
    EXPECT_TRUE(wh::whisper_accepts_ext_kind(nullptr, TRANSCRIBE_EXT_SLOT_RUN, TRANSCRIBE_EXT_KIND_WHRN));
    // This line and the next each change one argument of the accepted call above, the slot here
    // and the kind there, to show that both count. The model may be null, since the answer does
    // not need it.
    EXPECT_FALSE(wh::whisper_accepts_ext_kind(nullptr, TRANSCRIBE_EXT_SLOT_STREAM, TRANSCRIBE_EXT_KIND_WHRN));
    EXPECT_FALSE(wh::whisper_accepts_ext_kind(nullptr, TRANSCRIBE_EXT_SLOT_RUN, TRANSCRIBE_EXT_KIND_PKST));
}

TEST(WhisperPrompts, PreparationRefusesWithItsStatusAndMessage) {
    Loaded ml = open(files().story_ml().gguf);
    Loaded no_prev = open(no_prev_model());
    ASSERT_NE(ml.model, nullptr);
    ASSERT_NE(no_prev.model, nullptr);
    const WhisperTokenIds t = ids();
    const int32_t starts_with_prev[] = {t.prev, 601};
    // 601 is valid and 51865 is the first id past the end, so the message has to name index 1.
    const int32_t outside[] = {601, 51865};
    const int32_t negative[] = {-3};
    const int32_t fine[] = {601, 602};
    const char * vocabulary[] = {"hello"};
    // The rows without a previous-text token show what counts as asking for one: conditioning, a
    // context prompt, or an initial prompt that is merely present, even if blank. Special tokens
    // are refused only when the vocabulary knows them: "<|de|>" is an error, while "<|zz|>" is
    // encoded as plain text.
    struct Case {
        const char * name;
        bool no_prev_model;
        int32_t condition;
        bool conditioning;
        const char * initial_prompt;
        const int32_t * tokens;
        uint64_t n_tokens;
        const char * prompt;
        bool terms;
        transcribe_status status;
        const char * message;
    } cases[] = {
        {"ALL_SEGMENTS without conditioning", false, 1, false, nullptr, nullptr, 0, nullptr, false, 1,
         "whisper run: prompt_condition=ALL_SEGMENTS requires condition_on_prev_tokens=true (HF parity)"},
        {"initial prompt without a previous-text token", true, 0, false, "hello", nullptr, 0, nullptr, false, 4,
         "whisper run: model has no <|startofprev|> token; initial_prompt / condition_on_prev_tokens unavailable"},
        {"conditioning without a previous-text token", true, 0, true, nullptr, nullptr, 0, nullptr, false, 4,
         "whisper run: model has no <|startofprev|> token; initial_prompt / condition_on_prev_tokens unavailable"},
        {"a blank initial prompt is still asked for", true, 0, false, "  ", nullptr, 0, nullptr, false, 4,
         "whisper run: model has no <|startofprev|> token; initial_prompt / condition_on_prev_tokens unavailable"},
        {"generic prompting without a previous-text token", true, 0, false, nullptr, nullptr, 0, "the cat", false, 4,
         "whisper run: model has no <|startofprev|> token; prompting unavailable"},
        {"token prompt beginning with the previous-text token", false, 0, false, nullptr, starts_with_prev, 2, nullptr,
         false, 1,
         "whisper run: prompt_tokens must not include <|startofprev|> (id 50361) at index 0; the library prepends it. "
         "See transcribe_whisper_run_ext docs."},
        {"token prompt outside the vocabulary", false, 0, false, nullptr, outside, 2, nullptr, false, 1,
         "whisper run: prompt_tokens[1]=51865 is outside the vocabulary [0, 51865)"},
        {"negative token", false, 0, false, nullptr, negative, 1, nullptr, false, 1,
         "whisper run: prompt_tokens[0]=-3 is outside the vocabulary [0, 51865)"},
        {"a language token spelled out", false, 0, false, "hi <|de|> there", nullptr, 0, nullptr, false, 1,
         "whisper run: initial_prompt contains disallowed special token \"<|de|>\" (id 50261)"},
        {"an unknown bracket span is text", false, 0, false, "hi <|zz|>", nullptr, 0, nullptr, false, 0, nullptr},
        {"text that is not UTF-8", false, 0, false, "hi \xff\xfe", nullptr, 0, nullptr, false, 4,
         "whisper run: tokenizer.encode failed on initial_prompt"},
        {"token prompt used as given", false, 0, false, "ignored", fine, 2, nullptr, false, 0, nullptr},
        {"vocabulary terms", false, 0, false, nullptr, nullptr, 0, nullptr, true, 0, nullptr},
    };
    for (const Case & c : cases) {
        transcribe_whisper_run_ext e = ext_defaults();
        e.prompt_condition = c.condition;
        e.condition_on_prev_tokens = c.conditioning;
        e.initial_prompt = c.initial_prompt;
        // When tokens and text are both set the tokens win, so the row that has both passes
        // without an error.
        e.prompt_tokens = c.tokens;
        e.n_prompt_tokens = c.n_tokens;
        transcribe_run_params p = params();
        p.prompt = c.prompt;
        if (c.terms) {
            p.vocabulary = vocabulary;
            p.n_vocabulary = 1;
        }
        // Opened after both models were loaded, so lines from loading cannot get into the
        // comparison.
        LogCapture log;
        wh::PromptPieces pieces;
        // Both arms are references to the same type, so this binds to one of the loaded models and
        // copies nothing.
        const auto & m = c.no_prev_model ? no_prev.m() : ml.m();
        EXPECT_EQ(wh::prepare_prompt_pieces(m, &p, e, pieces), c.status) << c.name;
        if (c.message) {
            EXPECT_EQ(log.errors(), std::vector<std::string>{c.message}) << c.name;
        } else {
            EXPECT_TRUE(log.errors().empty()) << c.name << ": " << log.all();
        }
    }
}

TEST(WhisperPrompts, PromptsAreFittedToTheBudget) {
    Loaded ml = open(files().story_ml().gguf);
    ASSERT_NE(ml.model, nullptr);
    const auto & m = ml.m();
    const WhisperTokenIds t = ids();
    std::vector<int32_t> many(300);
    // The ids are 1000 to 1299, which makes a cut easy to read: the last 223 run from 1077 and the
    // last 213 from 1087. Fitting drops the oldest ids, at the front.
    for (int i = 0; i < 300; ++i) many[static_cast<size_t>(i)] = 1000 + i;
    const std::vector<int32_t> last223(many.end() - 223, many.end());
    const std::vector<int32_t> last213(many.end() - 213, many.end());
    // The rows keep a pointer into this string, so it has to outlive the table.
    const std::string prefix10 = repeat(" hello", 10);

    // fitted is for later windows and fitted_first for the first, which shares its budget with the
    // transcript prefix: 223 - 10 = 213. With a budget of 5 and the same prefix nothing is left,
    // so the first window gets an empty prompt instead of a negative length. A budget of 0 turns
    // into 448 / 2 - 1 = 223.
    struct Case {
        const char * name;
        const char * initial_prompt;
        bool many_tokens;
        int32_t max_prompt;
        const char * prefix;
        const char * context;
        std::vector<int32_t> fitted, fitted_first;
        size_t prefix_ids;
    } cases[] = {
        {"300 ids keep their last 223", nullptr, true, 223, nullptr, nullptr, last223, last223, 0},
        {"a budget below 1 is half the context less one", nullptr, true, 0, nullptr, nullptr, last223, last223, 0},
        {"a 10-token prefix leaves 213 in the first window", nullptr, true, 223, prefix10.c_str(), nullptr, last223,
         last213, 10},
        {"a small budget", nullptr, true, 5, nullptr, nullptr, std::vector<int32_t>(many.end() - 5, many.end()),
         std::vector<int32_t>(many.end() - 5, many.end()), 0},
        {"a prefix longer than the budget leaves the first window none", nullptr, true, 5, prefix10.c_str(), nullptr,
         std::vector<int32_t>(many.end() - 5, many.end()), {}, 10},
        {"a text prompt with one leading blank", "  hello world\n", false, 223, nullptr, nullptr,
         encode(m, " hello world"), encode(m, " hello world"), 0},
        {"blanks and line feeds are no prompt", " \n\t ", false, 223, nullptr, nullptr, {}, {}, 0},
        {"generic prompting: terms, then the context", nullptr, false, 223, nullptr, "the cat",
         [&] {
             // Terms and context are encoded apart and then joined, because encoding one joined
             // text could merge tokens across the seam.
             auto v = encode(m, " Glossary: hello, world");
             auto c = encode(m, " the cat");
             v.insert(v.end(), c.begin(), c.end());
             return v;
         }(),
         {}, 0},
    };
    // Index 7 is the last row, the generic one; a row inserted before it would shift this index.
    // Without a prefix both windows get the same ids, so they are encoded once and copied.
    cases[7].fitted_first = cases[7].fitted;
    const char * terms[] = {"hello", "world"};
    for (const Case & c : cases) {
        transcribe_whisper_run_ext e = ext_defaults();
        e.initial_prompt = c.initial_prompt;
        if (c.many_tokens) {
            e.prompt_tokens = many.data();
            e.n_prompt_tokens = many.size();
        }
        e.max_prompt_tokens = c.max_prompt;
        transcribe_run_params p = params();
        p.prefix = c.prefix;
        p.prompt = c.context;
        // A context doubles as the switch for the vocabulary terms, so the generic row tests both
        // together and their order.
        if (c.context) {
            p.vocabulary = terms;
            p.n_vocabulary = 2;
        }
        wh::PromptPieces pieces;
        ASSERT_EQ(wh::prepare_prompt_pieces(m, &p, e, pieces), TRANSCRIBE_STATUS_OK) << c.name;
        EXPECT_EQ(pieces.fitted, c.fitted) << c.name;
        EXPECT_EQ(pieces.fitted_first, c.fitted_first) << c.name;
        EXPECT_EQ(pieces.prefix_ids.size(), c.prefix_ids) << c.name;
        // Holds for the row of blanks too: the token is filled in even when there is no prompt to
        // put after it.
        EXPECT_EQ(pieces.prev_token, t.prev) << c.name;
    }
    // A .bin model encodes a text prompt to the same ids through its raw-byte vocabulary.
    Loaded bin = open(files().story_ml().bin);
    ASSERT_NE(bin.model, nullptr);
    transcribe_whisper_run_ext e = ext_defaults();
    e.initial_prompt = "the cat sat on a mat, hello world";
    wh::PromptPieces from_gguf, from_bin;
    // Null run parameters are accepted here: no transcript prefix and no generic prompt.
    ASSERT_EQ(wh::prepare_prompt_pieces(m, nullptr, e, from_gguf), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(wh::prepare_prompt_pieces(bin.m(), nullptr, e, from_bin), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(from_gguf.ext_ids, from_bin.ext_ids);
    // Pins the ids themselves, since the comparison above would also hold if both lists were
    // empty. The expected text carries the one leading blank that preparation adds.
    EXPECT_EQ(from_gguf.ext_ids, encode(m, " the cat sat on a mat, hello world"));
}

TEST(WhisperPrompts, EachWindowsPromptPart) {
    Loaded ml = open(files().story_ml().gguf);
    ASSERT_NE(ml.model, nullptr);
    const auto & m = ml.m();
    const WhisperTokenIds t = ids();
    const std::vector<int32_t> prompt = {601, 602, 603};
    // Segments of earlier windows; the second ends with a timestamp pair, whose last timestamp goes.
    const std::vector<std::vector<int32_t>> segments = {{t.ts(0), 610, t.ts(1)}, {t.ts(1), 611, t.ts(2), t.ts(2)}};
    // Traced by hand: the first segment ends with a single timestamp and keeps it, while {ts(1),
    // 611, ts(2), ts(2)} loses its last. Joined, that makes six ids.
    const std::vector<int32_t> tail = {t.ts(0), 610, t.ts(1), t.ts(1), 611, t.ts(2)};
    // Takes its first list by value, so it can be changed and returned, and calls can be nested.
    auto cat = [](std::vector<int32_t> a, const std::vector<int32_t> & b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Condition 0 puts the prompt at the head of the history, so later windows see it only while
    // conditioning is on. Condition 1 repeats it in front of each window's history, and also when
    // conditioning is off. In both cases it appears once, not twice. With condition 2 later
    // windows get the earlier segments alone.
    struct Case {
        const char * name;
        int32_t condition;
        bool conditioning;
        bool first;
        bool with_segments;
        std::vector<int32_t> part;
    } cases[] = {
        {"first window: the prompt", 0, false, true, false, cat({t.prev}, prompt)},
        {"later windows without conditioning: nothing", 0, false, false, true, {}},
        {"first window, conditioning on: the history holds the prompt", 0, true, true, false, cat({t.prev}, prompt)},
        {"later windows, conditioning on: prompt then earlier segments", 0, true, false, true,
         cat(cat({t.prev}, prompt), tail)},
        {"ALL_SEGMENTS, first window", 1, true, true, false, cat({t.prev}, prompt)},
        {"ALL_SEGMENTS repeats the prompt before the history", 1, true, false, true, cat(cat({t.prev}, prompt), tail)},
        {"ALL_SEGMENTS, conditioning switched off by a hot window", 1, false, false, true, cat({t.prev}, prompt)},
        {"another condition value neither repeats nor seeds", 2, true, false, true, cat({t.prev}, tail)},
        {"another condition value, first window", 2, false, true, false, cat({t.prev}, prompt)},
    };
    for (const Case & c : cases) {
        transcribe_whisper_run_ext e = ext_defaults();
        e.prompt_tokens = prompt.data();
        e.n_prompt_tokens = prompt.size();
        e.prompt_condition = c.condition;
        // On for every row, unlike c.conditioning, which goes to window_prompt_part below.
        // Preparation refuses ALL_SEGMENTS without it, and a run may switch conditioning off for a
        // single window later.
        e.condition_on_prev_tokens = true;
        wh::PromptPieces pieces;
        ASSERT_EQ(wh::prepare_prompt_pieces(m, nullptr, e, pieces), TRANSCRIBE_STATUS_OK) << c.name;
        if (c.with_segments) {
            // Has to follow the preparation, which may already have put the prompt into the
            // history; the segments belong after it.
            for (const auto & s : segments) pieces.history.push_back(s);
        }
        EXPECT_EQ(wh::window_prompt_part(m, pieces, c.first, c.conditioning), c.part) << c.name;
    }
    // The history tail is cut to the budget.
    transcribe_whisper_run_ext e = ext_defaults();
    e.condition_on_prev_tokens = true;
    // No prompt is set, so the history is the six ids of tail, and its last four remain: ts(1),
    // ts(1), 611, ts(2). The cut goes through the first segment, so segments are not kept whole.
    // The previous-text token is not counted, which makes five ids in all.
    e.max_prompt_tokens = 4;
    wh::PromptPieces pieces;
    ASSERT_EQ(wh::prepare_prompt_pieces(m, nullptr, e, pieces), TRANSCRIBE_STATUS_OK);
    for (const auto & s : segments) pieces.history.push_back(s);
    EXPECT_EQ(wh::window_prompt_part(m, pieces, false, true),
              (std::vector<int32_t>{t.prev, t.ts(1), t.ts(1), 611, t.ts(2)}));
}

}  // namespace
