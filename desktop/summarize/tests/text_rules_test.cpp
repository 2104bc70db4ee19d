// Lines and their rendering, prompt building, reply reading, the plain
// extract and the small value rules of the summary settings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "commands/call.h"
#include "summarize/extract.h"
#include "summarize/prompt.h"
#include "summarize/records.h"
#include "summarize/values.h"

using commands::Json;
using summarize::Line;

// Each missing part takes its punctuation with it: no time means no brackets, and an empty speaker
// means no colon. Lines are joined by a newline with none after the last, so one line gives "a"
// and two give "a\nB: b".
TEST(Lines, RenderingLeavesOutWhatIsMissing) {
    const struct {
        Line line;
        std::string text;
    } cases[] = {
        {{"Ana", "Hi", std::string("0:05")}, "[0:05] Ana: Hi"},
        {{"", "Hi", std::string("0:05")}, "[0:05] Hi"},
        {{"Ana", "Hi", std::nullopt}, "Ana: Hi"},
        {{"", "Hi", std::nullopt}, "Hi"},
    };
    for (const auto & c : cases) EXPECT_EQ(summarize::line_text(c.line), c.text);
    EXPECT_EQ(summarize::transcript_text({}), "");
    EXPECT_EQ(summarize::transcript_text({{"", "a", {}}}), "a");
    EXPECT_EQ(summarize::transcript_text({{"", "a", {}}, {"B", "b", {}}}), "a\nB: b");
}

TEST(Lines, ReadFromObjectsAndArrays) {
    // A line may be an object or an array in the order speaker, text, time. A null time is the
    // same as none, and an unknown key such as "extra" is ignored. An array must have 2 or 3
    // elements, so 1 and 4 are refused. Error texts are compared in full, including the offending
    // value.
    const struct {
        const char * json;
        const char * error;  // nullptr: accepted
        Line want;
    } cases[] = {
        {R"({"speaker":"A","text":"x","t":"1:02","extra":1})", nullptr, {"A", "x", std::string("1:02")}},
        {R"({"speaker":"A","text":"x","t":null})", nullptr, {"A", "x", std::nullopt}},
        {R"(["A","x"])", nullptr, {"A", "x", std::nullopt}},
        {R"(["A","x",null])", nullptr, {"A", "x", std::nullopt}},
        {R"(["A","x","0:01"])", nullptr, {"A", "x", std::string("0:01")}},
        {R"(["A","x","0:01","more"])", "invalid length 4, expected 2 or 3 elements in a line", {}},
        {R"(["A"])", "invalid length 1, expected 2 or 3 elements in a line", {}},
        {R"({"text":"x"})", "missing field `speaker`", {}},
        {R"({"speaker":"A"})", "missing field `text`", {}},
        {R"({"speaker":1,"text":"x"})", "invalid type: integer `1`, expected a string", {}},
        {R"({"speaker":"A","text":"x","t":5})", "invalid type: integer `5`, expected a string", {}},
        {R"("A: x")", "invalid type: string \"A: x\", expected struct Line", {}},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.json);
        // Parsed outside the try block, so a typing mistake in a row's JSON is not mistaken for a
        // refused line.
        const Json v = Json::parse(c.json);
        if (!c.error) {
            const Line l = summarize::line_from_json(v);
            EXPECT_EQ(l.speaker, c.want.speaker);
            EXPECT_EQ(l.text, c.want.text);
            EXPECT_EQ(l.t, c.want.t);
        } else {
            try {
                summarize::line_from_json(v);
                // Reached only if the call returned without throwing. The catch takes TypeMismatch
                // alone; another exception type would leave the test body, and gtest would report
                // it as a failure.
                ADD_FAILURE() << "accepted";
            } catch (const commands::TypeMismatch & e) {
                EXPECT_EQ(std::string(e.what()), c.error);
            }
        }
    }
}

// The comparison is on the dumped string, so it fixes the key order as well as the values.
// Alphabetical order would put "actions" before "summary".
TEST(Records, JsonKeyOrder) {
    summarize::SummaryOut out{"S", {{"a: b", false}}, "plain extract"};
    EXPECT_EQ(summarize::to_json(out).dump(),
              R"({"summary":"S","actions":[{"text":"a: b","done":false}],"engine":"plain extract"})");
    EXPECT_EQ(summarize::to_json(summarize::SummaryFault{"failed", "x"}).dump(), R"({"code":"failed","error":"x"})");
}

TEST(Prompt, FixedTextsKeepTheirLength) {
    // The lengths are a cheap guard against accidental edits: adding or losing one character, even
    // a space or newline, fails here. A deliberate change of wording needs the new count.
    EXPECT_EQ(summarize::kSectionTemplate.size(), 542u);
    EXPECT_EQ(summarize::kPartNotesTemplate.size(), 303u);
}

TEST(Prompt, TemplateFilling) {
    // The first custom template below fills in two steps. The title "T {{prompt}}" goes in first,
    // so the marker inside it is then replaced by the prompt, giving "T N {{title}}". The prompt's
    // own {{title}} arrives after the title step and stays as text. White space around the
    // template is trimmed, and {x} is left alone.
    const std::vector<Line> lines = {{"Ana", "Hello", std::string("0:01")}, {"", "Bye", std::nullopt}};
    const std::string shape(summarize::kReplyShape);
    // Custom templates: markers replaced, braces elsewhere kept, title filled first.
    EXPECT_EQ(summarize::build_prompt("T {{prompt}}", std::string("N {{title}}"), lines, std::string("  <{{title}}|{{prompt}}|{x}>\n")),
              "<T N {{title}}|N {{title}}|{x}>\n\n" + shape + "\n\n[0:01] Ana: Hello\nBye");
    // Only white space counts as no template; no lines end after the shape.
    const std::string def = summarize::build_prompt(" Plan ", std::nullopt, {}, std::string(" \n\t"));
    // The title keeps its outer spaces inside the quotes; unlike a template, it is not trimmed.
    EXPECT_EQ(def.substr(0, 58), "Summarize this section of a meeting. Section: \" Plan \". Gu");
    // A missing guiding prompt is filled in as an empty string, so no marker is left in the text.
    EXPECT_NE(def.find("Guiding prompt: \"\"."), std::string::npos);
    EXPECT_TRUE(def.ends_with(shape + "\n\n"));
    // A template without markers still gets the shape and the transcript.
    EXPECT_EQ(summarize::build_prompt("T", std::nullopt, lines, std::string("Go")), "Go\n\n" + shape + "\n\n[0:01] Ana: Hello\nBye");
}

TEST(Prompt, ReadingReplies) {
    // The reply is read from its first opening brace to its last closing one, which skips chatter
    // and code fences around the object. Two objects in one reply therefore form a single span
    // that is not valid JSON, and nothing is found. Inside a valid object wrong types are
    // tolerated: a summary of 5 becomes empty, and the 3 among the actions is dropped while the
    // empty string stays.
    const struct {
        const char * reply;
        bool found;
        const char * summary;
        std::vector<std::string> actions;
    } cases[] = {
        {"Sure: {\"summary\": \"S\", \"actions\": [\"a: x\", 3, \"\"]} thanks", true, "S", {"a: x", ""}},
        {"```json\n{\"summary\": \" S \"}\n```", true, " S ", {}},
        {"{}", true, "", {}},
        {"{\"summary\": 5, \"actions\": \"x\"}", true, "", {}},
        {"} no open", false, "", {}},
        {"} then { but no close", false, "", {}},
        {"no braces at all", false, "", {}},
        {"{\"summary\": \"a\"} and {\"summary\": \"b\"}", false, "", {}},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.reply);
        const auto r = summarize::parse_json(c.reply);
        // Must be an ASSERT: a mismatch ends the test here, before r is dereferenced without a
        // value.
        ASSERT_EQ(r.has_value(), c.found);
        if (!r) continue;
        EXPECT_EQ(r->summary, c.summary);
        EXPECT_EQ(r->actions, c.actions);
    }
}

TEST(Prompt, ExcerptCountsCharacters) {
    // The leading blanks must be trimmed before counting. If they counted, the excerpt would hold
    // 3 one-byte and 197 two-byte characters, 397 bytes instead of 400.
    std::string long_reply = "  \n";
    for (int i = 0; i < 250; ++i) long_reply += "ü";
    const std::string ex = summarize::output_excerpt(long_reply);
    EXPECT_EQ(ex.size(), 400u);  // 200 two-byte characters
    EXPECT_EQ(summarize::output_excerpt("  short \n"), "short");
}

TEST(Prompt, LinesFromText) {
    // A speaker is split off only at a colon followed by a space, with a short name before it:
    // three words pass, four do not. "Ends with colon:" stays whole because nothing follows its
    // colon. Speaker and text are trimmed, the carriage return goes, and the empty line yields no
    // entry, so eight input lines give seven.
    const auto lines = summarize::lines_from_text(
        "Anna Lisa Berg: we ship friday\r\n\n"
        "  : starts with separator  \n"
        "one two three four: too many words\n"
        "A name that is much longer than forty characters: x\n"
        "Ends with colon:\n"
        "Bob:  spaced  \n"
        "no separator here");
    const std::vector<std::pair<std::string, std::string>> want = {
        {"Anna Lisa Berg", "we ship friday"},
        {"", ": starts with separator"},
        {"", "one two three four: too many words"},
        {"", "A name that is much longer than forty characters: x"},
        {"", "Ends with colon:"},
        {"Bob", "spaced"},
        {"", "no separator here"},
    };
    // Asserted before the loop, which indexes lines by the size of want and would run past the end
    // of a shorter result.
    ASSERT_EQ(lines.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(lines[i].speaker, want[i].first) << i;
        EXPECT_EQ(lines[i].text, want[i].second) << i;
        // Plain text carries no time, so t stays unset, not an empty string.
        EXPECT_FALSE(lines[i].t);
    }
}

TEST(Extract, SummaryAndActions) {
    // An empty transcript is valid input and gives an empty result, not an error.
    EXPECT_EQ(summarize::heuristic({}).summary, "");
    EXPECT_TRUE(summarize::heuristic({}).actions.empty());

    const std::vector<Line> lines = {
        {"Ana", "Willingly noted.", std::string("0:01")},
        {"", "We meet By Friday.", std::nullopt},
        {"Bo", "I’ll call (typographic apostrophe).", std::nullopt},
        {"Bo", "The transaction is done.", std::nullopt},
        {"Cy", "We should test.", std::nullopt},
        {"Cy", "TODO write it", std::nullopt},
        {"Cy", "next week again", std::nullopt},
    };
    const auto out = summarize::heuristic(lines);
    EXPECT_EQ(out.engine, "plain extract");
    // The summary is made of the first three of the seven lines, joined by spaces, without
    // speakers or times.
    EXPECT_EQ(out.summary, "Willingly noted. We meet By Friday. I’ll call (typographic apostrophe).");
    const std::vector<std::string> want = {"Ana: Willingly noted.", "We meet By Friday.", "Bo: The transaction is done.",
                                           "Cy: We should test.", "Cy: TODO write it"};
    ASSERT_EQ(out.actions.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(out.actions[i].text, want[i]);
        EXPECT_FALSE(out.actions[i].done);
    }

    const std::string a(200, 'a');
    // The summary is cut at 280 characters: 200 from the first line, 1 joining space and 79 from
    // the second, so the third line no longer fits.
    const auto cut = summarize::heuristic({{"", a, {}}, {"", a, {}}, {"", a, {}}, {"", "x", {}}});
    EXPECT_EQ(cut.summary, a + " " + std::string(79, 'a'));
}

TEST(Values, EndpointLabels) {
    const struct {
        const char * in;
        const char * out;
    } cases[] = {
        {"https://user:pw@api.example.com:8443/v1/x?key=1#frag", "https://api.example.com:8443/v1/x"},
        {"http://localhost:1234/v1/", "http://localhost:1234/v1/"},
        {"http://host/", "http://host"},
        {"http://host", "http://host"},
        {"host:1/path?q#f", "host:1/path"},
        {"a@b@host/x", "a@b@host/x"},
        {"http://a@b@host", "http://host"},
    };
    for (const auto & c : cases) EXPECT_EQ(summarize::safe_endpoint_label(c.in), c.out) << c.in;
}

TEST(Values, CommandNames) {
    // The three results differ in what they skip. first is the plain first word, even if it sets a
    // variable; program is the first word after such settings; name is the part of program after
    // its last slash, so "tools/" gives an empty name. A setting needs a valid variable name,
    // which is why "1A=b" and "=b" count as programs. A command of only blanks comes back
    // unchanged from all three.
    const struct {
        const char * command;
        const char * name;
        const char * first;
        const char * program;
    } cases[] = {
        {"/usr/local/bin/llm -m mini", "llm", "/usr/local/bin/llm", "/usr/local/bin/llm"},
        {"  llm  ", "llm", "llm", "llm"},
        {"llm", "llm", "llm", "llm"},
        {"", "", "", ""},
        {"tools/ --x", "", "tools/", "tools/"},
        {"   ", "   ", "   ", "   "},
        // Variables the command sets before its program (often a key) are
        // no part of the name it is shown by; one whose words cannot be told
        // apart leaves no name at all.
        {"OPENAI_API_KEY=sk-secret llm -m mini", "llm", "OPENAI_API_KEY=sk-secret", "llm"},
        {" A=1  _b2=x=y  /opt/bin/llm", "llm", "A=1", "/opt/bin/llm"},
        {"KEY= llm", "llm", "KEY=", "llm"},
        {"KEY=sk-secret", "", "KEY=sk-secret", ""},
        {"KEY=\"sk secret\" llm", "", "KEY=\"sk", ""},
        {"KEY='sk secret' llm", "", "KEY='sk", ""},
        {"KEY=$(cat key) llm", "", "KEY=$(cat", ""},
        {"llm KEY=value", "llm", "llm", "llm"},
        {"1A=b llm", "1A=b", "1A=b", "1A=b"},
        {"=b llm", "=b", "=b", "=b"},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(summarize::cli_name(c.command), c.name) << c.command;
        EXPECT_EQ(summarize::first_word(c.command), c.first) << c.command;
        EXPECT_EQ(summarize::program_word(c.command), c.program) << c.command;
    }
}

TEST(Values, SearchPath) {
    // Copied into strings before the first setenv, because the pointers getenv returns may not
    // survive a change to the environment.
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("HOME", "/h", 1);
    ::setenv("PATH", "/usr/bin:/bin", 1);
    // The fixed folders come before the inherited PATH, so a program found in one of them wins
    // over one of the same name in /usr/bin.
    EXPECT_EQ(summarize::cli_path(),
              "/h/.opencode/bin:/h/.local/bin:/h/.bun/bin:/h/.npm-global/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin");
    ::unsetenv("HOME");
    ::setenv("PATH", "/bad\xff", 1);
    // Without HOME the four home folders keep their suffixes and start at the root. A PATH holding
    // the byte 0xff is not valid UTF-8 and is left out entirely, with no trailing colon.
    EXPECT_EQ(summarize::cli_path(), "/.opencode/bin:/.local/bin:/.bun/bin:/.npm-global/bin:/opt/homebrew/bin:/usr/local/bin");
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("PATH", path.c_str(), 1);
}
