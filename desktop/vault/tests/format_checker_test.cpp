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

bool mentions(const vaultcheck::Report & r, const std::string & what) {
    for (const auto & p : r.problems) {
        if (p.find(what) != std::string::npos) return true;
    }
    return false;
}

// A full document: summaries, actions, seeds, prompt, recording, refinement.
ojson rich_doc() {
    auto d = vtest::session_doc("2024-05-01-rich-a1b2", "Rich session", "2024-05-01T09:00:00.000Z");
    d["elapsed"] = 3725;
    d["speakers"].push_back({{"id", "sp-1"}, {"name", "Ben"}, {"seed", 34}});
    d["speakers"].push_back({{"id", "diar-a"}, {"name", "Voice A"}, {"seed", 37}, {"auto", true}, {"channel", "sys"}});
    vtest::add_section(d, "s0", "Opening",
                       {{"", "## Agenda\nfirst point", 0, "seed"}, {"", "   ", 0, "seed"}, {"you", "Hello all", 1.5, "mic"},
                        {"sp-1", "Hi", 65, "sys"}, {"gone", "Who?", 3725.9, "mic"}, {"", "From the room", 70, "room"}});
    d["sections"][0]["prompt"] = "What happened?";
    d["sections"][0]["summary"] = {{"text", "Para one\n\nPara two"},
                                   {"actions", {{{"text", "Send deck"}, {"done", true}}}},
                                   {"engine", "extract"},
                                   {"names", {"Anna", "Ben"}}};
    vtest::add_section(d, "s1", "Wrap-up", {});
    d["sections"][1]["summary"] = {{"text", ""}, {"actions", {{{"text", "Book room"}, {"done", false}}}}};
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
    mixed["audioFormats"] = {{"s0", "wav"}};
    EXPECT_NE(vtest::note_of(mixed).find("![[2024-05-01-rich-a1b2.audio/s0.wav]]"), std::string::npos);
    // No sections: the twelve opening lines.
    auto bare = vtest::session_doc("b", "Bare", "2024-05-01T09:00:00.000Z");
    EXPECT_EQ(vtest::note_of(bare),
              "---\ntavelle: ossler/v1\nid: b\ntitle: Bare\ndate: 2024-05-01T09:00:00.000Z\nduration: 2:05\n"
              "phase: done\nspeakers: Anna\n---\n\n# Bare\n");
}

TEST(VaultFormatChecker, AcceptsWhatTheVaultStored) {
    vtest::VaultEnv env("checker-ok");
    vtest::PathFront front(vtest::fake_ffmpeg("exit 1"));
    auto d = rich_doc();
    d["audioFormat"] = "wav";
    const std::string id = d["id"];
    ASSERT_EQ(vault::commands::vault_save_audio(id, "s0", platform::base64_encode(vtest::wav_of("")), 1).value, "wav");
    vtest::save_doc(d, 1);
    ASSERT_TRUE(vault::commands::vault_save_refine(id, R"({"words":{"status":"done","progress":1},"turns":[{"start":1,"end":2,"voice":"A"}],"voices":2})").ok);
    auto report = vaultcheck::check_session(env.vault, id);
    EXPECT_TRUE(report.ok()) << report.text();

    // The fixture vault: ten sessions hold; the two without title or
    // creation time are caught.
    for (const auto & f : vtest::write_fixture_vault()) {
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
    const std::string good = [] {
        auto d = rich_doc();
        d["rev"] = 3;
        return d.dump();
    }();
    ASSERT_TRUE(vaultcheck::check_sidecar(good, "2024-05-01-rich-a1b2").ok())
        << vaultcheck::check_sidecar(good, "").text();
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
        if (d.contains("rev") && std::string(c.name) != "rev not last") {
            auto rev = d["rev"];
            d.erase("rev");
            d["rev"] = rev;
        }
        auto r = vaultcheck::check_sidecar(d.dump(), "2024-05-01-rich-a1b2");
        EXPECT_TRUE(mentions(r, c.problem)) << c.name << "\n" << r.text();
    }
    EXPECT_TRUE(mentions(vaultcheck::check_sidecar("{\"id\":\"a\", \"rev\":1}", ""), "white space"));
    EXPECT_TRUE(mentions(vaultcheck::check_sidecar("{\"rev\":1,\"rev\":2}", ""), "appears more than once"));
    EXPECT_TRUE(mentions(vaultcheck::check_sidecar("[1]", ""), "not one JSON object"));
}

TEST(VaultFormatChecker, CatchesNotesThatDisagreeWithTheDocument) {
    const json doc = json::parse(rich_doc().dump());
    const std::string note = vtest::note_of(rich_doc());
    EXPECT_TRUE(vaultcheck::check_note(note, doc).ok());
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

TEST(VaultFormatChecker, CatchesBrokenRefineRecords) {
    const std::string good =
        R"({"sectionAudioKey":{},"sectionErrors":{"s0":"x"},"sectionWords":{"s0":[{"end":1,"word":"a"}]},"turns":[],"version":1,"words":{"status":"done"}})";
    EXPECT_TRUE(vaultcheck::check_refine_record(good).ok()) << vaultcheck::check_refine_record(good).text();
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
    vtest::save_doc(d, 1);
    // The recording named in "audio" is missing.
    auto r = vaultcheck::check_session(env.vault, id);
    EXPECT_TRUE(mentions(r, "section \"s0\" has no recording")) << r.text();
    spit(env.vault / (id + ".audio") / "s0.m4a", "not mpeg-4");
    EXPECT_TRUE(mentions(vaultcheck::check_session(env.vault, id), "is not an MPEG-4 file"));
    spit(env.vault / (id + ".audio") / "s0.wav", "x");
    EXPECT_TRUE(mentions(vaultcheck::check_session(env.vault, id), "both an m4a and a wav file"));
    spit(env.vault / ".tavelle" / "export" / (id + ".r7.md"), "x");
    EXPECT_TRUE(mentions(vaultcheck::check_session(env.vault, id), "an interrupted commit"));
    EXPECT_TRUE(mentions(vaultcheck::check_session(env.vault, "absent"), "cannot be read"));
    EXPECT_TRUE(mentions(vaultcheck::check_session(env.vault, "a/../b"), "not a valid session id"));
}

TEST(VaultFormatChecker, CommandLine) {
    vtest::VaultEnv env("checker-cli");
    auto good = vtest::session_doc("cli-good", "Good", "2024-05-01T09:00:00.000Z");
    vtest::save_doc(good, 1);
    auto bad = vtest::session_doc("cli-bad", "Bad", "2024-05-01T09:00:00.000Z");
    bad["phase"] = "paused";
    vtest::save_doc(bad, 1);
    const std::string tool = std::string(OSSLER_BIN_DIR) + "/vaultcheck";
    ASSERT_TRUE(fs::exists(tool)) << tool;
    auto run = [&](const std::string & args) {
        const std::string cmd = tool + " " + args + " >/dev/null 2>&1";
        int status = std::system(cmd.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    const std::string quoted = std::string("'") + env.vault.string() + "'";
    EXPECT_EQ(run(quoted + " cli-good"), 0);
    EXPECT_EQ(run(quoted + " cli-bad"), 1);
    EXPECT_EQ(run(quoted), 2);
}

}  // namespace
