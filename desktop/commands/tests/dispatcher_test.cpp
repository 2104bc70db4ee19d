#include <gtest/gtest.h>

#include <set>

#include "../../platform/tests/temp_dir.h"
#include "commands/table.h"
#include "harness.h"
#include "i18n/i18n.h"
#include "platform/atomic_file.h"

namespace {

using ossler_test::call;

// Every test runs with its own empty home and data folder.
class Commands : public ::testing::Test {
protected:
    void SetUp() override {
        ossler_test::use_as_home(home_);
        for (const char * v : {"TAVELLE_OSSLER_ACCOUNT_URL", "TAVELLE_OSSLER_SERVICE_URL", "TAVELLE_OSSLER_VAULT_DIR",
                               "TAVELLE_OSSLER_DATA_DIR", "TRANSCRIBE_MODEL"})
            ::unsetenv(v);
        i18n::set_active("en");  // the active locale is process-wide
    }
    std::filesystem::path data() const { return home_ / "data/com.tavelle.ossler"; }

    ossler_test::TempDir home_;
};

commands::Dispatcher & program() { return commands::main_dispatcher(); }

// The 69 names of the interface, the growing recording's and the vault's change count.
TEST_F(Commands, TableOfSeventyOneNamesEachFoundAndBound) {
    std::set<std::string_view> names, own;
    std::size_t last_length = 0;
    const commands::Routes & routes = program().routes();
    for (const auto & c : commands::all_commands()) {
        // The lookup finds every name as itself; the interface's names come
        // shortest first, this program's own after them.
        EXPECT_EQ(commands::find_command(c.name), &c) << c.name;
        if (!c.own) {
            EXPECT_TRUE(own.empty()) << c.name;
            EXPECT_GE(c.name.size(), last_length) << c.name;
            last_length = c.name.size();
        }
        // Only work on the async runtime may go to the blocking pool.
        if (c.blocking) {
            EXPECT_EQ(c.shape, commands::Shape::Async) << c.name;
        }
        // Every command has a handler in the program.
        EXPECT_NE(routes.find(c.name), nullptr) << c.name;
        if (c.own) {
            EXPECT_TRUE(own.insert(c.name).second) << c.name;
            EXPECT_EQ(c.shape, commands::Shape::Async) << c.name;  // they ask the keychain, a dialog, the Trash or the panel, never on the main thread
        } else {
            EXPECT_TRUE(names.insert(c.name).second) << c.name;
        }
    }
    EXPECT_EQ(names.size(), 71u);
    EXPECT_EQ(own, (std::set<std::string_view>{"agent_bridge_get", "agent_identity", "agent_sign", "agent_seed_forget",
                                               "stt_choose_model", "vault_undelete", "menubar_shown",
                                               "local_addresses_get", "local_addresses_set"}));
    EXPECT_EQ(commands::find_command("open_ur"), nullptr);
    EXPECT_EQ(commands::find_command(std::string_view("open_url\0", 9)), nullptr);
}

TEST_F(Commands, UnknownNamesAreNotFound) {
    for (const std::string & name : std::vector<std::string>{"", "open_ur", "abcdefghijklmnopqrstuvwxyz", "OPEN_URL", "open_url ", "vault_pag",
                                   "plugin:window|is_fullscreen", std::string("open\0url", 8)}) {
        const auto a = call(program(), name);
        EXPECT_FALSE(a.ok) << name;
        EXPECT_EQ(a.json, commands::Json("Command " + name + " not found").dump()) << name;
    }
}

struct Case {
    const char * name;
    const char * args;
    bool ok;
    const char * json;  // the exact answer
};

void run_table(const std::vector<Case> & cases) {
    for (const auto & c : cases) {
        const auto a = call(program(), c.name, c.args);
        EXPECT_EQ(a.ok, c.ok) << c.name << " " << c.args << " -> " << a.json;
        EXPECT_EQ(a.json, c.json) << c.name << " " << c.args;
    }
}

TEST_F(Commands, ArgumentDecoding) {
    run_table({
        {"open_url", "{}", false, R"("invalid args `url` for command `open_url`: command open_url missing required key url")"},
        {"open_url", R"({"url": null})", false, R"("invalid args `url` for command `open_url`: invalid type: null, expected a string")"},
        {"open_url", R"({"url": 5})", false, R"("invalid args `url` for command `open_url`: invalid type: integer `5`, expected a string")"},
        {"open_url", R"({"url": ["x"]})", false, R"("invalid args `url` for command `open_url`: invalid type: sequence, expected a string")"},
        {"open_url", "not json", false,
         R"("invalid args `url` for command `open_url`: command open_url expected a value for key url but the IPC call used a bytes payload")"},
        {"owner_name_set", "{\"name\": \"\xFF\"}", false,
         R"("invalid args `name` for command `owner_name_set`: command owner_name_set expected a value for key name but the IPC call used a bytes payload")"},
        {"owner_name_set", R"({"name": "\ud800"})", false,
         R"("invalid args `name` for command `owner_name_set`: command owner_name_set expected a value for key name but the IPC call used a bytes payload")"},
        {"vault_page", R"({"limit": "5"})", false, R"("invalid args `limit` for command `vault_page`: invalid type: string \"5\", expected usize")"},
        {"vault_page", R"({"q": 1, "limit": "5"})", false, R"("invalid args `q` for command `vault_page`: invalid type: integer `1`, expected a string")"},
        {"vault_page", R"({"limit": -1})", false, R"("invalid args `limit` for command `vault_page`: invalid value: integer `-1`, expected usize")"},
        {"vault_page", R"({"limit": 2.5})", false, R"("invalid args `limit` for command `vault_page`: invalid type: floating point `2.5`, expected usize")"},
        {"vault_save", R"({"id": "a", "md": "", "sidecar": "{}", "generation": true})", false,
         R"("invalid args `generation` for command `vault_save`: invalid type: boolean `true`, expected u64")"},
        {"vault_delete", R"({"id": "x"})", false, R"("invalid args `what` for command `vault_delete`: command vault_delete missing required key what")"},
        {"vault_delete", R"({"id": "x", "what": "both"})", false,
         R"("invalid args `what` for command `vault_delete`: unknown variant `both`, expected `session` or `recording`")"},
        {"llm_config_set", R"({"base": "", "model": "", "agentModels": {"codex": 1}})", false,
         R"("invalid args `agentModels` for command `llm_config_set`: invalid type: integer `1`, expected a string")"},
        {"llm_config_set", R"({"model": ""})", false, R"("invalid args `base` for command `llm_config_set`: command llm_config_set missing required key base")"},
        {"ui_locale_set", R"([1, 2])", false, R"("invalid args `locale` for command `ui_locale_set`: command ui_locale_set missing required key locale")"},
    });
}

TEST_F(Commands, AKeyGivenTwiceMakesItsArgumentUnreadable) {
    run_table({
        // Records: a key twice at any depth refuses the whole argument.
        {"menubar_set", R"({"snapshot": {"title": "a", "title": "b"}})", false,
         R"("invalid args `snapshot` for command `menubar_set`: duplicate field `title`")"},
        {"services_config_set", R"({"cfg": {"mcpPort": 4000, "mcpServer": true, "mcpPort": 4001}})", false,
         R"("invalid args `cfg` for command `services_config_set`: duplicate field `mcpPort`")"},
        {"local_agents_settings_set", R"({"settings": {"codex": {"enabled": true, "enabled": false}}})", false,
         R"("invalid args `settings` for command `local_agents_settings_set`: duplicate field `enabled`")"},
        {"refine_start", R"({"req": {"sessionId": "s1", "steps": ["words"], "sessionId": "s2"}})", false,
         R"("invalid args `req` for command `refine_start`: duplicate field `sessionId`")"},
        {"summarize", R"({"title": "t", "lines": [{"speaker": "a", "text": "b"}, {"speaker": "a", "text": "b", "text": "c"}]})", false,
         R"("invalid args `lines` for command `summarize`: duplicate field `text`")"},
        // An argument given twice is no argument either.
        {"vault_load", R"({"id": "a", "id": "b"})", false, R"("invalid args `id` for command `vault_load`: duplicate field `id`")"},
        {"vault_page", R"({"q": null, "q": "x"})", false, R"("invalid args `q` for command `vault_page`: duplicate field `q`")"},
        // Arguments are still decoded in order, and keys the command does not
        // read are ignored, repeated or not.
        {"summarize", R"({"lines": [{"text": "b", "text": "c"}]})", false,
         R"("invalid args `title` for command `summarize`: command summarize missing required key title")"},
        {"owner_name_set", R"({"name": "Ada", "note": 1, "note": 2, "more": {"x": 1, "x": 1}})", true, "null"},
    });
    // Nothing was stored by the refused calls.
    run_table({{"services_config_get", "{}", true, R"({"twinServer":false,"mcpServer":false,"mcpPort":4545})"}});
}

TEST_F(Commands, HugeStringsStayHandled) {
    const std::string huge(2 << 20, 'x');
    auto a = call(program(), "open_url", commands::Payload::object({{"url", 5}, {"extra", huge}}));
    EXPECT_EQ(a.json, R"("invalid args `url` for command `open_url`: invalid type: integer `5`, expected a string")");
    a = call(program(), "vault_page", commands::Payload::object({{"limit", huge}}));
    EXPECT_FALSE(a.ok);
    EXPECT_LT(a.json.size(), 300u);  // the value is quoted only in part
    a = call(program(), "owner_name_set", commands::Payload::object({{"name", huge}}));
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(call(program(), "owner_name_get").json, commands::Json(std::string(80, 'x')).dump());
}

TEST_F(Commands, TheUsersAddressesAreKeptByTheProgram) {
    const std::string none = R"({"authUrl":null,"serviceUrl":null,"shareBase":null,"syncUrl":null})";
    run_table({
        {"local_addresses_get", "{}", true, none.c_str()},
        {"local_addresses_set", R"({"key": "syncUrl", "value": " wss://sync.example.test/ "})", true, "null"},
        {"local_addresses_set", R"({"key": "shareBase", "value": "https://share.example.test/"})", true, "null"},
        {"local_addresses_get", "{}", true,
         R"({"authUrl":null,"serviceUrl":null,"shareBase":"https://share.example.test","syncUrl":"wss://sync.example.test"})"},
        {"local_addresses_set", R"({"key": "authUrl", "value": "http://127.0.0.1:4546\\@evil.example"})", false,
         R"("The Ossler cannot use this address. Enter a plain web address such as https://example.com, without a user name, blanks or backslashes.")"},
        {"local_addresses_set", R"({"key": "tavelle-auth-url", "value": ""})", false,
         R"("The Ossler does not keep an address named tavelle-auth-url.")"},
        {"local_addresses_set", R"({"key": "syncUrl"})", false,
         R"("invalid args `value` for command `local_addresses_set`: command local_addresses_set missing required key value")"},
        {"local_addresses_set", R"({"key": "syncUrl", "value": ""})", true, "null"},
        {"local_addresses_set", R"({"key": "shareBase", "value": "  "})", true, "null"},
        {"local_addresses_get", "{}", true, none.c_str()},
    });
    EXPECT_EQ(platform::read_file(data() / "addresses.json").value_or(""), "{}");
}

TEST_F(Commands, ShellAndSettingsReplies) {
    run_table({
        {"launch_settings", "{}", true, R"({"accountUrl":null,"serviceUrl":null,"vaultDir":null,"dataDir":null})"},
        {"ui_locale_get", "{}", true, R"("")"},
        {"ui_locale_set", R"({"locale": "de-x-du"})", false, R"("The language de-x-du is not available.")"},
        {"ui_locale_set", R"({"locale": "de-x-sie"})", true, "null"},
        {"ui_locale_get", "{}", true, R"("de-x-sie")"},
        {"stt_pick_model", R"({"model": "/no/such/model.gguf"})", false, R"("Die Modelldatei wurde nicht gefunden.")"},
        {"open_url", R"({"url": "mailto:me@example.com"})", false, R"("Only HTTP and HTTPS URLs can be opened externally.")"},
        {"open_url", R"({"url": "https:"})", false, R"("Only HTTP and HTTPS URLs can be opened externally.")"},
        {"owner_name_get", "{}", true, R"("")"},
        {"owner_name_set", R"({"name": "  Ada \n   Lovelace "})", true, "null"},
        {"owner_name_get", "{}", true, R"("Ada Lovelace")"},
        {"engine_status", "{}", true,
         R"({"ready":false,"flavor":null,"model":null,"hint":"Der Ossler hat kein Sprachmodell. Unter Einstellungen, Transkripte stehen die Modelle, die er verwenden kann."})"},
        {"stt_models", "{}", true, R"({"models":[],"selected":""})"},
        {"summarize", R"({"title": "t", "lines": []})", true, R"({"summary":"","actions":[],"engine":"none"})"},
    });
}

TEST_F(Commands, RoomAgentCommandsAnswerWithoutRunners) {
    run_table({
        {"local_agent_runs", "{}", true, "[]"},
        {"local_agent_leave", R"({"sessionId": "s-1"})", true, "null"},
        {"local_agent_join", R"({"sessionId": "s-1", "harness": "codex", "commands": []})", false,
         R"("invalid args `topics` for command `local_agent_join`: command local_agent_join missing required key topics")"},
    });
}

TEST_F(Commands, EngineStatusNamesAResolvedModel) {
    // A file that reads whole as a legacy model (its settings, a filter bank
    // of one value, no vocabulary, one tensor of one float); whether it loads
    // shows when it is used.
    const auto i32 = [](int32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); };
    std::string legacy = "lmgg" + std::string(44, '\0') + i32(1) + i32(1) + std::string(4, '\0') + i32(0);
    legacy += i32(1) + i32(1) + i32(0) + i32(1) + "w" + std::string(4, '\0');
    const auto model = home_ / "m.bin";
    ASSERT_TRUE(platform::write_file_atomic(model, legacy));
    ::setenv("TRANSCRIBE_MODEL", model.c_str(), 1);
    const auto a = call(program(), "engine_status");
    EXPECT_EQ(a.json, R"({"ready":true,"flavor":"harlune.cpp","model":")" + model.string() + R"(","hint":null})");
}

TEST_F(Commands, OpenUrlHandsTheNormalisedAddressToTheOpener) {
    // A fake opener on PATH records its arguments.
    const auto bin = home_ / "bin";
    std::filesystem::create_directories(bin);
    const auto log = home_ / "opened";
    ASSERT_TRUE(platform::write_file_atomic(bin / "xdg-open", "#!/bin/sh\nprintf '%s|' \"$@\" > " + log.string() + ".tmp && mv " +
                                                                  log.string() + ".tmp " + log.string() + "\n",
                                            0755));
    const std::string old_path = std::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    const auto a = call(program(), "open_url", R"({"url": "  HTTPS://Example.COM  "})");
    ::setenv("PATH", old_path.c_str(), 1);
    EXPECT_TRUE(a.ok) << a.json;
    for (int i = 0; i < 200 && !std::filesystem::exists(log); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(platform::read_file(log).value_or(""), "https://example.com/|");
}

}  // namespace
