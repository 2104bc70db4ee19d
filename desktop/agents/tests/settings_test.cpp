/*
 * Checks how the agent settings are read from their file, cleaned and checked on saving, and taken
 * from a command's arguments. Reading is all or nothing: text that breaks a rule gives the
 * defaults, not a partial result. Saving returns the cleaned settings or a message for the user,
 * and a refused save leaves the file as it was. Several tests load again after saving, to show
 * that the returned value and the file agree.
 */
#include "agents/settings.h"
#include "commands/call.h"
#include "fixture.h"
#include "i18n/i18n.h"

namespace {

using agents::AgentsSettings;
using agents_test::read;
using agents_test::write;
namespace fs = std::filesystem;

// The messages are compared word for word, so the language is fixed to English.
class AgentSettings : public agents_test::AgentWorld {
protected:
    void SetUp() override {
        AgentWorld::SetUp();
        i18n::set_active("en");
    }
};

TEST_F(AgentSettings, FileTexts) {
    AgentsSettings codex_on;
    codex_on.codex.enabled = true;
    // Expected from [[true,[false],["a"]]]: a record may be an array whose values follow the field
    // order. The first element is Claude Code, and inside it come enabled, room and services.
    // Fields beyond the end of an array keep their defaults.
    AgentsSettings from_arrays;
    from_arrays.claude_code.enabled = true;
    from_arrays.claude_code.room.transcript = false;
    from_arrays.claude_code.services = {"a"};
    AgentsSettings with_paths;
    with_paths.claude_code.folder = "/f";
    with_paths.codex.command = "/bin/codex";
    with_paths.codex.config_dir = "/c";

    struct Case {
        const char * name;
        std::string text;
        AgentsSettings want;
    };
    // One wrong value discards the whole file: with "yes" in Claude Code's part, even a valid
    // "enabled" for Codex is lost. Unknown members are ignored, but a repeated one is an error. A
    // record has eight fields, so the array with nine values is refused. A relative path is
    // milder: it alone counts as not given, and the rest of the file stands.
    const Case cases[] = {
        {"empty object", "{}", {}},
        {"not json", "{\"claude-code\":", {}},
        {"not an object", "42", {}},
        {"a text where a boolean belongs", R"({"claude-code":{"enabled":"yes"},"codex":{"enabled":true}})", {}},
        {"only codex enabled", R"({"codex":{"enabled":true}})", codex_on},
        {"unknown members", R"({"codex":{"enabled":true,"colour":"red"},"other":1})", codex_on},
        {"a member given twice", R"({"codex":{"enabled":true,"enabled":true}})", {}},
        {"records as arrays", R"([[true,[false],["a"]]])", from_arrays},
        {"an array too long", R"([[true,[false],["a"],false,false,null,null,null,1]])", {}},
        {"nulls and paths", R"({"claude-code":{"folder":"/f","command":null},"codex":{"command":"/bin/codex","configDir":"/c"}})",
         with_paths},
        {"a service that is no text", R"({"codex":{"services":[1]}})", {}},
        {"relative paths count as not given",
         R"({"claude-code":{"folder":"docs","command":"bin/claude","configDir":"./c"},"codex":{"command":"codex","configDir":"/c"}})",
         [] {
             AgentsSettings s;
             s.codex.config_dir = "/c";
             return s;
         }()},
    };
    for (const auto & c : cases) {
        write(agents::settings_file(), c.text);
        EXPECT_EQ(agents::load(), c.want) << c.name;
    }
    // A missing file means the defaults, the same as an empty object.
    fs::remove(agents::settings_file());
    EXPECT_EQ(agents::load(), AgentsSettings{});
}

TEST_F(AgentSettings, SaveWritesThePrettyFileInFieldOrder) {
    AgentsSettings s;
    s.claude_code.enabled = true;
    s.claude_code.services = {"github"};
    s.codex.web = true;
    auto saved = agents::save(s);
    ASSERT_TRUE(saved) << saved.error();
    // The text is compared byte for byte: two-space indent, no newline at the end, and no member
    // for a path that is not set. Default values are written out.
    EXPECT_EQ(read(agents::settings_file()), R"({
  "claude-code": {
    "enabled": true,
    "room": {
      "transcript": true,
      "notes": true,
      "change": false
    },
    "services": [
      "github"
    ],
    "web": false,
    "vault": false
  },
  "codex": {
    "enabled": false,
    "room": {
      "transcript": true,
      "notes": true,
      "change": false
    },
    "services": [],
    "web": true,
    "vault": false
  }
})");
    // Compared with what save returned rather than with s, since save may change values.
    EXPECT_EQ(agents::load(), *saved);
}

TEST_F(AgentSettings, SaveCleansTheValues) {
    const fs::path home = dir_ / "home";
    // The program has to exist, because save refuses a command that names no file.
    write(home / "bin/claude", "#!/bin/sh\n", true);
    fs::create_directories(dir_ / "docs");
    set("HOME", home.string() + "/");

    AgentsSettings s;
    // Text of nothing but white space counts as not given, so it becomes an empty optional and is
    // not checked as a path.
    s.claude_code.folder = "   ";
    // Trimmed first and then expanded. HOME ends in a slash here, and the result still has a
    // single one between home and "bin/claude".
    s.claude_code.command = "  ~/bin/claude ";
    // Blank names and repeats are dropped and the first occurrence keeps its place. Names are not
    // trimmed, so " a" differs from "a" and stays.
    s.claude_code.services = {"a", " ", "a", "b", " a", ""};
    s.claude_code.config_dir = "\t";
    // The folder exists, yet it is dropped: Codex does not support a folder setting.
    s.codex.folder = (dir_ / "docs").string();
    s.codex.services = {"x", "x"};
    s.codex.room.change = true;
    auto saved = agents::save(s);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->claude_code.folder, std::nullopt);
    EXPECT_EQ(saved->claude_code.command, (home / "bin/claude").string());
    EXPECT_EQ(saved->claude_code.services, (std::vector<std::string>{"a", "b", " a"}));
    EXPECT_EQ(saved->claude_code.config_dir, std::nullopt);
    EXPECT_EQ(saved->codex.folder, std::nullopt);
    EXPECT_EQ(saved->codex.services, (std::vector<std::string>{"x"}));
    EXPECT_TRUE(saved->codex.room.change);
    EXPECT_EQ(agents::load(), *saved);
}

TEST_F(AgentSettings, AFailedCheckWritesNothing) {
    fs::create_directories(dir_ / "docs");
    AgentsSettings before;
    before.codex.enabled = true;
    ASSERT_TRUE(agents::save(before));
    // The file after a good save is the yardstick: the refused saves below must leave exactly this
    // text.
    const std::string file = read(agents::settings_file());

    struct Case {
        const char * name;
        std::function<void(AgentsSettings &)> change;
        std::string message;
    };
    const std::string missing = (dir_ / "missing").string();
    // The path in a message is the trimmed one, without the blanks the user typed. The Codex case
    // has a valid Claude Code folder beside the bad program, to show that a good part is not saved
    // alone. A folder given as a program is refused like a missing one.
    const Case cases[] = {
        {"claude folder missing", [&](AgentsSettings & s) { s.claude_code.folder = " " + missing + " "; },
         "The folder " + missing + " does not exist. Choose a folder on this computer."},
        {"claude folder relative", [&](AgentsSettings & s) { s.claude_code.folder = "docs"; },
         "The folder docs does not exist. Choose a folder on this computer."},
        {"codex program missing",
         [&](AgentsSettings & s) {
             s.claude_code.folder = (dir_ / "docs").string();
             s.codex.command = missing;
         },
         "The program " + missing + " does not exist. Enter the full path to Codex, or leave the field empty."},
        {"claude program is a folder", [&](AgentsSettings & s) { s.claude_code.command = (dir_ / "docs").string(); },
         "The program " + (dir_ / "docs").string() +
             " does not exist. Enter the full path to Claude Code, or leave the field empty."},
        {"claude settings folder missing", [&](AgentsSettings & s) { s.claude_code.config_dir = missing; },
         "The folder " + missing + " does not exist. Choose the folder that holds the settings of Claude Code."},
    };
    for (const auto & c : cases) {
        AgentsSettings s;
        c.change(s);
        auto r = agents::save(s);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.message) << c.name;
        EXPECT_EQ(read(agents::settings_file()), file) << c.name;
    }
}

TEST_F(AgentSettings, CleaningCommandAndSettingsFolder) {
    struct Case {
        std::optional<std::string> home, value, want;
    };
    // Only "~/" at the start is replaced by the home folder, and a slash at the end of HOME is not
    // doubled: "/" and "~/x" give "/x". A lone "~" and "~bob/x" stay as they are, and so does
    // "~/x" when HOME is unset or empty. The last case trims an em space and a no-break space,
    // which are white space beyond ASCII.
    const Case cases[] = {
        {"/Users/a", std::nullopt, std::nullopt},
        {"/Users/a", " \t ", std::nullopt},
        {"/Users/a/", "~/bin/claude", "/Users/a/bin/claude"},
        {"/", "~/x", "/x"},
        {"/Users/a", "~", "~"},
        {"/Users/a", "~bob/x", "~bob/x"},
        {std::nullopt, "~/x", "~/x"},
        {"", "~/x", "~/x"},
        {"/Users/a", "\xE2\x80\x83/opt/claude\xC2\xA0", "/opt/claude"},
    };
    for (const auto & c : cases) {
        // Lives for one round of the loop, so HOME is put back before the next case sets it.
        agents_test::Env home("HOME", c.home);
        EXPECT_EQ(agents::cleared(c.value), c.want) << c.value.value_or("(none)");
    }
}

TEST_F(AgentSettings, TheCommandArgumentFollowsTheFileRules) {
    // The Codex part is valid and Claude Code's "web" is not, so the error has to come from the
    // second record.
    commands::Payload payload = commands::Payload::object(
        commands::Json{{"settings", {{"codex", {{"enabled", true}}}, {"claude-code", {{"web", "yes"}}}}}});
    commands::Request rq("local_agents_settings_set", payload, {});
    try {
        // from_json reports only what is wrong with the value; record adds the names of the
        // argument and the command, as the expected text shows.
        rq.record("settings", agents::from_json);
        FAIL() << "a text where a boolean belongs was taken";
    } catch (const commands::ArgError & e) {
        EXPECT_EQ(std::string(e.what()),
                  "invalid args `settings` for command `local_agents_settings_set`: invalid type: string \"yes\", "
                  "expected a boolean");
    }
}

}  // namespace
