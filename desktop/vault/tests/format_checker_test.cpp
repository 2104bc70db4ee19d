/*
 * Runs the checker in format_checker.h against session files that hold and against copies broken
 * on purpose. One detailed document is the common start: a test renders or stores it, expects a
 * clean report, then changes a single thing and looks for a piece of the wanted problem text in
 * the new report. The wording and line numbers in the checker's problems are therefore part of
 * what is tested here. Tests that go through the vault's commands set up a VaultEnv first and save
 * the document before they check the folder; the others work on strings alone.
 */
#include <gtest/gtest.h>

#include "platform/base64.h"

#include <cstdlib>

#include "format_checker.h"
#include "support.h"
#include "vault/commands.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vtest::ojson;
using vtest::spit;

// Looks for a part of a message, so a report may hold further problems beside the wanted one and
// still match. An empty report mentions nothing, not even the empty string, because the loop then
// has no entry to search.
bool mentions(const vaultcheck::Report & r, const std::string & what) {
    for (const auto & p : r.problems) {
        if (p.find(what) != std::string::npos) return true;
    }
    return false;
}

// A full document: summaries, actions, seeds, prompt, recording, refinement.
ojson rich_doc() {
    // The first speaker comes from session_doc: the tests below rely on it having the id "you" and
    // the name "Anna". There is no "rev" yet, so a test that needs a sidecar has to add it last.
    auto d = vtest::session_doc("2024-05-01-rich-a1b2", "Rich session", "2024-05-01T09:00:00.000Z");
    // 3725 seconds is 1 hour, 2 minutes and 5 seconds, which the note must show as 1:02:05.
    d["elapsed"] = 3725;
    d["speakers"].push_back({{"id", "sp-1"}, {"name", "Ben"}, {"seed", 34}});
    d["speakers"].push_back({{"id", "diar-a"}, {"name", "Voice A"}, {"seed", 37}, {"auto", true}, {"channel", "sys"}});
    // Each entry is speaker id, text, time and source, chosen for a different label in the note.
    // An empty id with "seed" gives bare text, an empty id with "room" gives "Room", and "gone",
    // which is no speaker's id, gives "?". The blank seed entry leaves no line. Fractions of a
    // second are dropped, so 1.5 shows as 0:01 and 3725.9 as 1:02:05. The last entry has an
    // earlier time than the one before it, which shows that the note keeps the stored order.
    vtest::add_section(d, "s0", "Opening",
                       {{"", "## Agenda\nfirst point", 0, "seed"}, {"", "   ", 0, "seed"}, {"you", "Hello all", 1.5, "mic"},
                        {"sp-1", "Hi", 65, "sys"}, {"gone", "Who?", 3725.9, "mic"}, {"", "From the room", 70, "room"}});
    d["sections"][0]["prompt"] = "What happened?";
    d["sections"][0]["summary"] = {{"text", "Para one\n\nPara two"},
                                   {"actions", {{{"text", "Send deck"}, {"done", true}}}},
                                   {"engine", "extract"},
                                   {"names", {"Anna", "Ben"}}};
    vtest::add_section(d, "s1", "Wrap-up", {});
    // With an empty summary text the section gets no summary block and no action list of its own
    // in the note. Its action still turns up under "All actions".
    d["sections"][1]["summary"] = {{"text", ""}, {"actions", {{{"text", "Book room"}, {"done", false}}}}};
    // The second segment is open, with a null "to". That is allowed only for the last one; a case
    // below opens the first segment to break the rule.
    d["segments"] = {{{"from", 0}, {"to", 5}, {"sectionId", "s0"}, {"speakerId", "you"}, {"tapped", false}},
                     {{"from", 5}, {"to", nullptr}, {"sectionId", "s0"}, {"speakerId", "sp-1"}, {"tapped", true}}};
    d["activity"] = {{{"t", 0.25}, {"v", 0.5}, {"src", "mic"}}};
    d["audio"] = {"s0"};
    d["audioFormat"] = "m4a";
    d["audioRanges"] = {{"s0", {{{"from", 0}, {"to", 70}}}}};
    d["voicesNamed"] = true;
    d["refinement"] = {{"results", "r1"},
                       {"turns", {{{"start", 1}, {"end", 2}, {"voice", "A"}, {"channel", "sys"}}}},
                       {"turnsFrom", "t1"},
                       {"voices", {{"sp-1", {"A"}}}}};
    return d;
}

TEST(VaultFormatChecker, RendersTheNoteByteForByte) {
    const std::string note = vtest::note_of(rich_doc());
    // Written out by hand rather than built, so that a change in the rendering shows up here.
    // Headings in seed text move down two levels, "## Agenda" to "#### Agenda", which keeps them
    // below the section's own "##". The blank line inside the summary still carries "> ", with its
    // trailing space, so the quote is not cut in two.
    const std::string expected =
        "---\ntavelle: ossler/v1\nid: 2024-05-01-rich-a1b2\ntitle: Rich session\ndate: 2024-05-01T09:00:00.000Z\n"
        "duration: 1:02:05\nphase: done\nspeakers: Anna, Ben, Voice A\n---\n\n# Rich session\n\n"
        "## Opening\n> What happened?\n\n![[2024-05-01-rich-a1b2.audio/s0.m4a]]\n\n"
        "#### Agenda\nfirst point\n\n**Anna** (0:01): Hello all\n**Ben** (1:05): Hi\n**?** (1:02:05): Who?\n"
        "**Room** (1:10): From the room\n\n"
        "> [!summary]\n> Para one\n> \n> Para two\n\n- [x] Send deck\n\n"
        "## Wrap-up\n\n"
        "## All actions\n\n- [x] Send deck\n- [ ] Book room\n";
    EXPECT_EQ(note, expected);
    // A section stored in another format than the first links its own file.
    auto mixed = rich_doc();
    // The entry for "s0" wins over the document's "audioFormat", which is still m4a here.
    mixed["audioFormats"] = {{"s0", "wav"}};
    EXPECT_NE(vtest::note_of(mixed).find("![[2024-05-01-rich-a1b2.audio/s0.wav]]"), std::string::npos);
    // No sections: the twelve opening lines.
    auto bare = vtest::session_doc("b", "Bare", "2024-05-01T09:00:00.000Z");
    // The 2:05 is the elapsed time session_doc fills in, 125 seconds.
    EXPECT_EQ(vtest::note_of(bare),
              "---\ntavelle: ossler/v1\nid: b\ntitle: Bare\ndate: 2024-05-01T09:00:00.000Z\nduration: 2:05\n"
              "phase: done\nspeakers: Anna\n---\n\n# Bare\n");
}

TEST(VaultFormatChecker, AcceptsWhatTheVaultStored) {
    vtest::VaultEnv env("checker-ok");
    vtest::PathFront front(vtest::fake_ffmpeg("exit 1"));
    auto d = rich_doc();
    // Has to agree with the file stored in the next step: ffmpeg is replaced by a script that
    // exits with 1, and the save is expected to answer "wav". With rich_doc's "m4a" the document
    // would name a recording that is not there.
    d["audioFormat"] = "wav";
    const std::string id = d["id"];
    ASSERT_EQ(vault::commands::vault_save_audio(id, "s0", platform::base64_encode(vtest::wav_of("")), 1).value, "wav");
    vtest::save_doc(d, 1);
    // Stored with "words", "turns" and "voices" so that check_session has a refine record to judge
    // as well, next to the note, the sidecar and the recording.
    ASSERT_TRUE(vault::commands::vault_save_refine(id, R"({"words":{"status":"done","progress":1},"turns":[{"start":1,"end":2,"voice":"A"}],"voices":2})").ok);
    auto report = vaultcheck::check_session(env.vault, id);
    EXPECT_TRUE(report.ok()) << report.text();

    // The fixture vault: ten sessions hold; the two without title or
    // creation time are caught.
    for (const auto & f : vtest::write_fixture_vault()) {
        // The folder still holds the rich session saved above; check_session is given one id at a
        // time, so each fixture is judged by itself.
        auto r = vaultcheck::check_session(env.vault, f.id);
        if (f.id == "2024-05-06-meeting-m3n4") {
            EXPECT_TRUE(mentions(r, "\"title\" is missing")) << r.text();
        } else if (f.id == "2024-05-09-meeting-q7r8") {
            EXPECT_TRUE(mentions(r, "\"createdAt\" is missing")) << r.text();
        } else {
            EXPECT_TRUE(r.ok()) << f.id << "\n" << r.text();
        }
    }
}

TEST(VaultFormatChecker, CatchesBrokenSidecars) {
    // "rev" is added after the other keys are in place. The order matters because ojson writes
    // keys in the order they were added, and the stored form wants "rev" last.
    const std::string good = [] {
        auto d = rich_doc();
        d["rev"] = 3;
        return d.dump();
    }();
    // The starting text must hold, or the cases below could find their problem for a reason that
    // has nothing to do with their edit. The failure text is made with an empty id, which leaves
    // out the comparison with the file's session.
    ASSERT_TRUE(vaultcheck::check_sidecar(good, "2024-05-01-rich-a1b2").ok())
        << vaultcheck::check_sidecar(good, "").text();
    // Each edit breaks one rule in a fresh copy. Entry 2 of section 0 is "Hello all", the spoken
    // line that several edits change. The duplicate entry goes into the other section, which shows
    // that entry ids must be unique across the session and not just within a section. The level
    // case adds 8001 samples, one more than the 8000 allowed. The "rev not last" case rebuilds the
    // text: it drops the opening brace of the dump and puts a new one with "rev" in front.
    struct Case {
        const char * name;
        std::function<void(ojson &)> edit;
        const char * problem;
    } cases[] = {
        {"rev not last", [](ojson & d) { d.erase("rev"); d = ojson::parse(std::string("{\"rev\":3,") + d.dump().substr(1)); }, "\"rev\" is not the last key"},
        {"rev zero", [](ojson & d) { d["rev"] = 0; }, "\"rev\" must be"},
        {"no rev", [](ojson & d) { d.erase("rev"); }, "\"rev\" is missing"},
        {"phase", [](ojson & d) { d["phase"] = "paused"; d.erase("rev"); d["rev"] = 1; }, "\"phase\" must be"},
        {"elapsed fraction", [](ojson & d) { d["elapsed"] = 1.5; }, "\"elapsed\" must be"},
        {"created not ISO", [](ojson & d) { d["createdAt"] = "yesterday"; }, "\"createdAt\" must be"},
        {"unknown key", [](ojson & d) { d["extra"] = 1; }, "unknown key \"extra\""},
        {"attached false", [](ojson & d) { d["attached"] = false; }, "\"attached\" must be true"},
        {"null optional", [](ojson & d) { d["audioFormat"] = nullptr; }, "\"audioFormat\" is null"},
        {"audio without format", [](ojson & d) { d.erase("audioFormat"); }, "\"audioFormat\" is missing"},
        {"duplicate speaker", [](ojson & d) { d["speakers"].push_back(d["speakers"][0]); }, "speaker id \"you\" is used twice"},
        {"duplicate entry id", [](ojson & d) { d["sections"][1]["entries"].push_back(d["sections"][0]["entries"][2]); }, "is used twice in the session"},
        {"untrimmed text", [](ojson & d) { d["sections"][0]["entries"][2]["text"] = " x "; }, "\"text\" must be trimmed"},
        {"bad src", [](ojson & d) { d["sections"][0]["entries"][2]["src"] = "tv"; }, "\"src\" must be"},
        {"open segment not last", [](ojson & d) { d["segments"][0]["to"] = nullptr; }, "only the last segment may be open"},
        {"level out of range", [](ojson & d) { d["activity"][0]["v"] = 2; }, "\"v\" must be from 0 to 1"},
        {"too many levels", [](ojson & d) { d["activity"] = ojson::array(); for (int i = 0; i < 8001; ++i) d["activity"].push_back({{"t", i}, {"v", 0}, {"src", "mic"}}); }, "more than 8000"},
        {"audio twice", [](ojson & d) { d["audio"].push_back("s0"); }, "names section \"s0\" twice"},
        {"per-section format", [](ojson & d) { d["audioFormats"] = {{"s0", "ogg"}}; }, "audioFormats.s0: not"},
        {"per-section formats list", [](ojson & d) { d["audioFormats"] = ojson::array({"wav"}); }, "\"audioFormats\" must be"},
        {"refinement voices", [](ojson & d) { d["refinement"]["voices"] = {{"sp-1", "A"}}; }, "\"voices\" must be"},
        {"empty suggestions", [](ojson & d) { d["refinement"]["suggestions"] = ojson::object(); }, "\"suggestions\" must be"},
        {"unsafe id", [](ojson & d) { d["id"] = "../x"; }, "\"id\" must be"},
        {"id of another file", [](ojson & d) { d["id"] = "other"; }, "in the file of session"},
    };
    for (const auto & c : cases) {
        auto d = ojson::parse(good);
        c.edit(d);
        // An edit that adds a key, such as "extra", puts it behind "rev". Taking "rev" out and
        // adding it again moves it back to the end, so the file does not break the last-key rule
        // as well. The case about that rule is left as it is, and so is the one that has no "rev".
        if (d.contains("rev") && std::string(c.name) != "rev not last") {
            auto rev = d["rev"];
            d.erase("rev");
            d["rev"] = rev;
        }
        auto r = vaultcheck::check_sidecar(d.dump(), "2024-05-01-rich-a1b2");
        EXPECT_TRUE(mentions(r, c.problem)) << c.name << "\n" << r.text();
    }
    // These go in as raw text because a document dumped from ojson could not show them. The space
    // after the comma is the only white space between tokens here.
    EXPECT_TRUE(mentions(vaultcheck::check_sidecar("{\"id\":\"a\", \"rev\":1}", ""), "white space"));
    // Once parsed, an object would keep a single "rev", so a repeated key can be seen only while
    // the text is being read.
    EXPECT_TRUE(mentions(vaultcheck::check_sidecar("{\"rev\":1,\"rev\":2}", ""), "appears more than once"));
    EXPECT_TRUE(mentions(vaultcheck::check_sidecar("[1]", ""), "not one JSON object"));
}

TEST(VaultFormatChecker, CatchesNotesThatDisagreeWithTheDocument) {
    // The round trip through text turns the ordered ojson into the plain json that check_note
    // takes. Key order is lost on the way, which does not matter for a note.
    const json doc = json::parse(rich_doc().dump());
    const std::string note = vtest::note_of(rich_doc());
    EXPECT_TRUE(vaultcheck::check_note(note, doc).ok());
    // check_note is not told the language. It has to accept the German labels for the same
    // document by itself.
    EXPECT_TRUE(vaultcheck::check_note(vaultcheck::render_note(doc, "de"), doc).ok());
    struct Case {
        std::string note;
        const char * problem;
    } cases[] = {
        {note.substr(0, note.size() - 1), "does not end with a line feed"},
        {std::string("---\n") + note.substr(note.find('\n', 4) + 1), "marker line"},
        {note + "\n", "line"},
        {std::string(note).replace(note.find("(0:01)"), 6, "(0:02)"), "line 21"},
        {std::string(note).replace(note.find("![["), 3, "[["), "line 16"},
    };
    for (const auto & c : cases) {
        auto r = vaultcheck::check_note(c.note, doc);
        EXPECT_TRUE(mentions(r, c.problem)) << c.problem << "\n" << r.text();
    }
}

// A note as the interface writes it for what people type: a title a plain
// scalar would misread (double-quoted with escapes), speaker names holding the
// separator (a flow list), properties a vault app added, user lines the
// note's reader would take for something else (escaped with a backslash) and
// user markdown it reads as typed (written as typed).
const char * const kHostileDoc = R"({"id":"h1","title":"Q3: Planning \"v2\"\tnow","createdAt":"2026-12-15T09:00:00.000Z",
"updatedAt":"2026-12-15T09:30:00.000Z","phase":"done","elapsed":60,"mode":"call","lang":"auto",
"speakers":[{"id":"you","name":"You","seed":31},{"id":"sp-1","name":"Ben, Jr.","seed":34},
{"id":"sp-2","name":"Eve** (0:12): x","seed":35},{"id":"sp-3","name":"yes","seed":36}],
"sections":[{"id":"s0","title":"![[Budget]]","entries":[
{"id":1,"speakerId":"sp-2","at":5,"text":"one\n## two\n**Anna** (0:05): x","src":"mic"},
{"id":2,"speakerId":"","at":0,"text":"- item","src":"seed"},
{"id":3,"speakerId":"","at":0,"text":"# head\n> quote","src":"seed"}],"prompt":"[!summary] x"}],
"segments":[],"activity":[],"audio":[],"properties":"tags:\n  - planning\naliases: [ Q3 ]"})";
const char * const kHostileNote =
    "---\ntavelle: ossler/v1\nid: h1\ntitle: \"Q3: Planning \\\"v2\\\"\\tnow\"\ndate: 2026-12-15T09:00:00.000Z\n"
    "duration: 1:00\nphase: done\nspeakers: [You, \"Ben, Jr.\", \"Eve** (0:12): x\", \"yes\"]\ntags:\n  - planning\n"
    "aliases: [ Q3 ]\n---\n\n# Q3: Planning \"v2\"\tnow\n\n## \\![[Budget]]\n> \\[!summary] x\n\n"
    "**Eve\\*\\* (0:12): x** (0:05): one\n\\## two\n\\**Anna** (0:05): x\n- item\n### head\n> quote\n";

// Changes the first place where the text is found. If it is missing the test fails, since a case
// would otherwise check an unchanged note. The check does not stop the function, so the text then
// has to be returned as it is: replace() throws when given npos as a position.
std::string replaced(std::string text, const std::string & what, const std::string & with) {
    const size_t at = text.find(what);
    EXPECT_NE(at, std::string::npos) << what;
    return at == std::string::npos ? text : text.replace(at, what.size(), with);
}

TEST(VaultFormatChecker, ReadsTheFrontMatterAsAYamlReaderDoes) {
    const json doc = json::parse(kHostileDoc);
    ASSERT_TRUE(vaultcheck::check_note(kHostileNote, doc).ok()) << vaultcheck::check_note(kHostileNote, doc).text();
    // Shows that the document itself is valid, kept properties included, so a problem found below
    // comes from the note and not from its source. ojson is used again to have "rev" written last.
    auto stored = ojson::parse(kHostileDoc);
    stored["rev"] = 1;
    ASSERT_TRUE(vaultcheck::check_sidecar(stored.dump(), "h1").ok()) << vaultcheck::check_sidecar(stored.dump(), "h1").text();
    // The checker's own rendering of the document holds too.
    EXPECT_TRUE(vaultcheck::check_note(vaultcheck::render_note(doc, "en"), doc).ok()) << vaultcheck::render_note(doc, "en");

    const std::string title = "title: \"Q3: Planning \\\"v2\\\"\\tnow\"";
    const std::string names = "speakers: [You, \"Ben, Jr.\", \"Eve** (0:12): x\", \"yes\"]";
    struct Case {
        const char * name;
        std::string note;
        const char * problem;  // nullptr: the note holds
    } cases[] = {
        // Other forms a YAML reader reads as the same values.
        {"a single-quoted title", replaced(kHostileNote, title, "title: 'Q3: Planning \"v2\"\tnow'"), nullptr},
        {"a title with \\u escapes", replaced(kHostileNote, title, "title: \"Q3: Planning \\u0022v2\\u0022\\x09now\""), nullptr},
        {"names single-quoted", replaced(kHostileNote, names, "speakers: [You, 'Ben, Jr.', 'Eve** (0:12): x', yes]"), nullptr},
        // Damaged forms.
        {"a title written raw", replaced(kHostileNote, title, "title: Q3: Planning \"v2\"\tnow"), "front matter is not YAML"},
        {"a title that lost a character", replaced(kHostileNote, title, "title: \"Q3: Planning \\\"v2\\\" now\""),
         "\"title\" reads as \"Q3: Planning \"v2\" now\""},
        {"a title over two lines", replaced(kHostileNote, title, "title: \"Q3: Planning\n  \\\"v2\\\"\\tnow\""),
         "does not stand on line 4 alone"},
        {"a tagged title", replaced(kHostileNote, title, "title: !!str \"Q3: Planning \\\"v2\\\"\\tnow\""), "carries a YAML tag"},
        {"names joined although one holds \",\"", replaced(kHostileNote, names, "speakers: \"You, Ben, Jr., Eve** (0:12): x, yes\""),
         "\"speakers\" is not a list on one line"},
        {"a name left out", replaced(kHostileNote, names, "speakers: [You, \"Ben, Jr.\", \"yes\"]"), "lists 3 names where the session has 4"},
        {"an ordinary name quoted", replaced(kHostileNote, names, "speakers: [\"You\", \"Ben, Jr.\", \"Eve** (0:12): x\", \"yes\"]"),
         "\"speakers\" name 1 is quoted although it reads the same plain"},
        {"a name as a list item of its own", replaced(kHostileNote, names, "speakers: [You, [\"Ben, Jr.\"], \"Eve** (0:12): x\", \"yes\"]"),
         "\"speakers\" name 2 is not a single value"},
        {"keys out of order", replaced(kHostileNote, "id: h1\n" + title + "\n", title + "\nid: h1\n"), "line 3 does not hold the front matter's \"id\""},
        {"an own key twice", replaced(kHostileNote, "aliases: [ Q3 ]\n", "aliases: [ Q3 ]\ntitle: again\n"), "\"title\" is there twice"},
        {"a property lost", replaced(kHostileNote, "tags:\n  - planning\n", ""), "line 9 is \"aliases: [ Q3 ]\" where the properties"},
        {"a property changed", replaced(kHostileNote, "  - planning\n", "  - plans\n"), "line 10 is \"  - plans\""},
        {"no closing line", replaced(kHostileNote, "---\n\n# Q3", "\n# Q3"), "no closing \"---\""},
        {"front matter that is a list", replaced(kHostileNote, "tavelle: ossler/v1\n", "- tavelle\n"), "front matter is not YAML"},
        // User lines that lost their escape would read as something else.
        {"an embed heading", replaced(kHostileNote, "## \\![[Budget]]", "## ![[Budget]]"), "line 16 is \"## ![[Budget]]\""},
        {"a summary prompt", replaced(kHostileNote, "> \\[!summary] x", "> [!summary] x"), "line 17"},
        {"a label that forges a time", replaced(kHostileNote, "**Eve\\*\\* (0:12): x**", "**Eve** (0:12): x**"), "line 19"},
        {"a further line as a heading", replaced(kHostileNote, "\\## two", "## two"), "line 20 is \"## two\""},
        {"a further line as a transcript line", replaced(kHostileNote, "\\**Anna**", "**Anna**"), "line 21"},
        {"a note line as a heading", replaced(kHostileNote, "### head", "# head"), "line 23"},
        {"an escape too many", replaced(kHostileNote, "\\## two", "\\\\## two"), "line 20 is \"\\\\## two\""},
        // User markdown the reader reads as typed keeps its bytes.
        {"a list item escaped", replaced(kHostileNote, "- item", "\\- item"), "line 22 is \"\\- item\""},
        {"a further quote line escaped", replaced(kHostileNote, "> quote", "\\> quote"), "line 24 is \"\\> quote\""},
    };
    for (const auto & c : cases) {
        // A null problem asks for an empty report, which is stricter than the other branch: there
        // the wanted text only has to be among the problems.
        const auto r = vaultcheck::check_note(c.note, doc);
        if (c.problem == nullptr) EXPECT_TRUE(r.ok()) << c.name << "\n" << r.text();
        else EXPECT_TRUE(mentions(r, c.problem)) << c.name << ": wants \"" << c.problem << "\"\n" << r.text();
    }
}

// Titles as the interface writes them: plain where a plain scalar reads back
// as the same text, else quoted; every form must read as the title itself.
TEST(VaultFormatChecker, JudgesEveryTitleByWhatItReadsAs) {
    // "title" goes into the document and "written" replaces the title's value in the front matter,
    // so the same title can be tried in several forms. "yes" holds both quoted and plain, while
    // "Weekly sync" holds only plain. Plain "a #b" reads as "a" because the rest is a YAML
    // comment, and "back\slash" in double quotes fails because \s is not a YAML escape.
    struct Case {
        std::string title, written;
        const char * problem;  // nullptr: the note holds
    } cases[] = {
        {"Weekly sync", "Weekly sync", nullptr},
        {"Café (PM) & O'Brien", "Café (PM) & O'Brien", nullptr},
        {"yes", "\"yes\"", nullptr},
        {"yes", "yes", nullptr},  // a text to a YAML 1.2 reader
        {"2026-12-19", "\"2026-12-19\"", nullptr},
        {"1:30", "\"1:30\"", nullptr},
        {"", "\"\"", nullptr},
        {" padded ", "\" padded \"", nullptr},
        {"two\nlines", "\"two\\nlines\"", nullptr},
        {"sep\u2028x", "\"sep\\u2028x\"", nullptr},
        {"next\u0085line", "\"next\\u0085line\"", nullptr},
        {"back\\slash", "\"back\\\\slash\"", nullptr},
        {"a #b", "\"a #b\"", nullptr},
        {"*ref", "\"*ref\"", nullptr},
        {"ünïcödé 日本語 😀", "ünïcödé 日本語 😀", nullptr},
        {"Weekly sync", "\"Weekly sync\"", "is quoted although it reads the same plain"},
        {"", "", "\"title\" reads as null"},
        {"null", "null", "\"title\" reads as null"},
        {"~", "~", "\"title\" reads as null"},
        {"true", "true", "\"title\" reads as a boolean"},
        {"12", "12", "\"title\" reads as a number"},
        {"0x1F", "0x1F", "\"title\" reads as a number"},
        {".inf", ".inf", "\"title\" reads as a number"},
        {"a #b", "a #b", "\"title\" reads as \"a\""},
        {" padded ", " padded ", "\"title\" reads as \"padded\""},
        {"*ref", "*ref", "front matter is not YAML"},
        {"two\nlines", "\"two\nlines\"", "does not stand on line 4 alone"},
        {"back\\slash", "\"back\\slash\"", "front matter is not YAML"},
    };
    for (const auto & c : cases) {
        auto d = vtest::session_doc("t1", c.title, "2024-05-01T09:00:00.000Z");
        const json doc = json::parse(d.dump());
        std::string note = vaultcheck::render_note(doc, "en");
        // The 8 is the length of the line feed plus "title: ", so "from" is the first byte of the
        // value, and "to" is the line feed that ends it. Only the front matter changes; the
        // heading in the body keeps the form that render_note gave it.
        const size_t from = note.find("\ntitle: ") + 8, to = note.find("\ndate: ");
        note.replace(from, to - from, c.written);
        const auto r = vaultcheck::check_note(note, doc);
        if (c.problem == nullptr) EXPECT_TRUE(r.ok()) << c.written << "\n" << r.text();
        else EXPECT_TRUE(mentions(r, c.problem)) << c.written << ": wants \"" << c.problem << "\"\n" << r.text();
    }
    // Own values the vault gives (id, date, duration, phase) stay plain.
    auto d = vtest::session_doc("t1", "T", "2024-05-01T09:00:00.000Z");
    const json doc = json::parse(d.dump());
    const std::string note = vaultcheck::render_note(doc, "en");
    // Stricter than for titles with a special look: "t1" reads the same with and without quotes,
    // so the quotes alone are the problem.
    EXPECT_TRUE(mentions(vaultcheck::check_note(replaced(note, "id: t1", "id: \"t1\""), doc), "\"id\" is quoted"));
    EXPECT_TRUE(mentions(vaultcheck::check_note(replaced(note, "phase: done", "phase: live"), doc), "\"phase\" reads as \"live\""));
    // No speakers: the key with an empty value, as notes always had it.
    d["speakers"] = ojson::array();
    // With no names the line is "speakers: " with a space at its end. This form is compared by its
    // bytes and not by what it reads as: leaving out the space gives the same empty value in YAML
    // and is still refused, and so is an empty list.
    const json none = json::parse(d.dump());
    const std::string bare = vaultcheck::render_note(none, "en");
    EXPECT_TRUE(vaultcheck::check_note(bare, none).ok()) << bare << vaultcheck::check_note(bare, none).text();
    EXPECT_TRUE(mentions(vaultcheck::check_note(replaced(bare, "speakers: \n", "speakers:\n"), none), "is not \"speakers: \""));
    EXPECT_TRUE(mentions(vaultcheck::check_note(replaced(bare, "speakers: \n", "speakers: []\n"), none), "is not \"speakers: \""));
    // A long number is a number still.
    const std::string digits(80, '7');
    // Eighty digits are far beyond a 64-bit integer, which ends at about twenty. The title must be
    // seen as a number by its form, not by whether it fits an integer type.
    EXPECT_TRUE(mentions(vaultcheck::check_note(replaced(note, "title: T", "title: " + digits), doc), "reads as a number"));
}

TEST(VaultFormatChecker, ChecksTheKeptProperties) {
    // Properties are copied into the note's front matter, so they must be a YAML mapping that can
    // stand there. Keys the note writes itself, such as "title" and "speakers", are refused
    // because they would be there twice. "---x: 2" is refused for how its line begins, although
    // "---x" could be a key in YAML: a line starting with three dashes or three dots could be
    // taken for the end of the front matter. Blank text holds.
    struct Case {
        json properties;
        const char * problem;  // nullptr: the sidecar holds
    } cases[] = {
        {"tags:\n  - planning\naliases: [ Q3 ]", nullptr},
        {"rating: 4", nullptr},
        {"   ", nullptr},
        {4, "\"properties\" must be a string"},
        {"title: Other", "holds \"title\", which the note writes itself"},
        {"tags: [a]\nspeakers: x", "holds \"speakers\""},
        {"- a\n- b", "is not YAML properties"},
        {"tags: [a", "\"properties\" is not YAML"},
        {"a: 1\n---\nb: 2", "\"properties\" is not YAML"},
        {"a: 1\n---x: 2", "would end the front matter"},
        {"a: 1\n...x: 2", "would end the front matter"},
    };
    for (const auto & c : cases) {
        auto d = rich_doc();
        d["properties"] = c.properties;
        // Added after "properties" so that it is the last key. The empty id below leaves out the
        // comparison with a session.
        d["rev"] = 1;
        const auto r = vaultcheck::check_sidecar(d.dump(), "");
        if (c.problem == nullptr) EXPECT_TRUE(r.ok()) << c.properties.dump() << "\n" << r.text();
        else EXPECT_TRUE(mentions(r, c.problem)) << c.properties.dump() << ": wants \"" << c.problem << "\"\n" << r.text();
    }
}

TEST(VaultFormatChecker, CatchesBrokenRefineRecords) {
    // Keys are in alphabetical order at each level, "end" before "word" included. There is no
    // "voices" here and the record still holds, so that key is optional.
    const std::string good =
        R"({"sectionAudioKey":{},"sectionErrors":{"s0":"x"},"sectionWords":{"s0":[{"end":1,"word":"a"}]},"turns":[],"version":1,"words":{"status":"done"}})";
    EXPECT_TRUE(vaultcheck::check_refine_record(good).ok()) << vaultcheck::check_refine_record(good).text();
    // The first case has valid values and only the wrong key order. Most others keep the order and
    // change one key or value, so the wanted problem can come only from that change.
    struct Case {
        std::string text;
        const char * problem;
    } cases[] = {
        {R"({"version":1,"turns":[],"sectionWords":{},"sectionErrors":{},"sectionAudioKey":{}})", "keys sorted"},
        {R"({"sectionAudioKey":{},"sectionErrors":{},"sectionWords":{},"turns":[],"version":2})", "must be 1"},
        {R"({"sectionAudioKey":{},"sectionErrors":{},"sectionWords":{},"version":1})", "\"turns\" is missing"},
        {R"({"extra":1,"sectionAudioKey":{},"sectionErrors":{},"sectionWords":{},"turns":[],"version":1})", "unknown key \"extra\""},
        {R"({"sectionAudioKey":{},"sectionErrors":{"s0":1},"sectionWords":{},"turns":[],"version":1})", "is not a string"},
        {R"({"sectionAudioKey":{},"sectionErrors":{},"sectionWords":{"s0":[{"x":1}]},"turns":[],"version":1})", "unknown key \"x\""},
        {R"({"sectionAudioKey":{},"sectionErrors":{},"sectionWords":{},"turns":[{"voice":[]}],"version":1})", "is not a boolean, number or string"},
        {R"({"sectionAudioKey":{},"sectionErrors":{},"sectionWords":{},"turns":[],"version":1,"voices":"2"})", "not a number"},
        {R"({"sectionAudioKey":{},"sectionErrors":{},"sectionWords":{},"turns":[],"version":1,"words":{"list":1}})", "unknown key \"list\""},
        {"[]", "not one JSON object"},
    };
    for (const auto & c : cases) {
        auto r = vaultcheck::check_refine_record(c.text);
        EXPECT_TRUE(mentions(r, c.problem)) << c.text << "\n" << r.text();
    }
}

TEST(VaultFormatChecker, SessionLevelChecks) {
    vtest::VaultEnv env("checker-session");
    auto d = rich_doc();
    const std::string id = d["id"];
    // The document names "s0" in "audio" with the format m4a, but no recording has been saved. The
    // steps below add files to the same folder and take none away, so earlier problems may still
    // be in later reports.
    vtest::save_doc(d, 1);
    // The recording named in "audio" is missing.
    auto r = vaultcheck::check_session(env.vault, id);
    EXPECT_TRUE(mentions(r, "section \"s0\" has no recording")) << r.text();
    // The name is now right and the content is not, which shows that the checker looks into the
    // recording and does not go by its extension.
    spit(env.vault / (id + ".audio") / "s0.m4a", "not mpeg-4");
    EXPECT_TRUE(mentions(vaultcheck::check_session(env.vault, id), "is not an MPEG-4 file"));
    // Two files for one section leave it open which one is the recording, so the pair is a problem
    // whatever the document's format says.
    spit(env.vault / (id + ".audio") / "s0.wav", "x");
    EXPECT_TRUE(mentions(vaultcheck::check_session(env.vault, id), "both an m4a and a wav file"));
    // A note with a revision in its name, left in the export folder, is taken as the sign of a
    // commit that did not finish.
    spit(env.vault / ".tavelle" / "export" / (id + ".r7.md"), "x");
    EXPECT_TRUE(mentions(vaultcheck::check_session(env.vault, id), "an interrupted commit"));
    // A session that does not exist must give a report with a problem in it, not an exception or
    // an empty report that would pass as ok. The next line asks the same for an id that holds path
    // parts.
    EXPECT_TRUE(mentions(vaultcheck::check_session(env.vault, "absent"), "cannot be read"));
    EXPECT_TRUE(mentions(vaultcheck::check_session(env.vault, "a/../b"), "not a valid session id"));
}

TEST(VaultFormatChecker, CommandLine) {
    vtest::VaultEnv env("checker-cli");
    auto good = vtest::session_doc("cli-good", "Good", "2024-05-01T09:00:00.000Z");
    vtest::save_doc(good, 1);
    auto bad = vtest::session_doc("cli-bad", "Bad", "2024-05-01T09:00:00.000Z");
    // The one difference in kind between the two sessions: "paused" is not a phase the sidecar may
    // hold, so this session must make the command exit with 1.
    bad["phase"] = "paused";
    vtest::save_doc(bad, 1);
    // OSSLER_BIN_DIR has to be set by the build, and the command must be built before this test
    // runs. The check below stops here if it is not; otherwise the shell's own "not found" status
    // would be compared with the expected codes.
    const std::string tool = std::string(OSSLER_BIN_DIR) + "/vaultcheck";
    ASSERT_TRUE(fs::exists(tool)) << tool;
    auto run = [&](const std::string & args) {
        const std::string cmd = tool + " " + args + " >/dev/null 2>&1";
        int status = std::system(cmd.c_str());
        // std::system returns a wait status, not the exit code itself, so the code has to be taken
        // out with the POSIX macros. A run that did not exit normally gives -1, which matches none
        // of the expected codes.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    // The quotes keep a folder path with spaces together as one argument for the shell.
    const std::string quoted = std::string("'") + env.vault.string() + "'";
    // The exit codes are what scripts can rely on: 0 when the session holds, 1 when problems were
    // found, and 2 when the command is called without a session id.
    EXPECT_EQ(run(quoted + " cli-good"), 0);
    EXPECT_EQ(run(quoted + " cli-bad"), 1);
    EXPECT_EQ(run(quoted), 2);
}

}  // namespace
