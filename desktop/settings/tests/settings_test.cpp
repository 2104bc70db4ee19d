#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "../../commands/tests/harness.h"
#include "../../platform/tests/keyring_fixture.h"
#include "../../platform/tests/scenario_child.h"
#include "commands/dispatcher.h"
#include "../../platform/tests/temp_dir.h"
#include "data_folder.h"
#include "gguf_files.h"
#include "i18n/i18n.h"
#include "launch/launch.h"
#include "platform/atomic_file.h"
#include "platform/process.h"
#include "settings/addresses.h"
#include "settings/llm.h"
#include "settings/page_values.h"
#include "settings/settings.h"
#include "settings/stt.h"

namespace {

namespace fs = std::filesystem;

// Each test gets an empty data folder through XDG_DATA_HOME.
using ossler_test::mode_of;
using Settings = ossler_test::DataFolder;

// Reads the run's launch record with its data folder fixed to `dir`.
void fix_data_folder(const fs::path & dir) {
    ASSERT_TRUE(launch::check([&](const char * name) -> std::optional<std::string> {
        if (std::string_view(name) == "TAVELLE_OSSLER_DATA_DIR") return dir.string();
        return std::nullopt;
    }));
    ASSERT_EQ(launch::current().dataDir, dir) << "the run's launch record was read before this test";
}

TEST_F(Settings, DataFolderFollowsXdgDataHome) {
    EXPECT_EQ(settings::data_dir(), dir());
    ::setenv("XDG_DATA_HOME", "relative/ignored", 1);
    EXPECT_EQ(settings::data_dir(), home_ / ".local/share/com.tavelle.ossler");
    // Without a usable HOME the data folder (and so agents.json, llm.json)
    // is never read below the folder the program was started in.
    const passwd * pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    const fs::path account = fs::path(pw->pw_dir) / ".local/share/com.tavelle.ossler";
    for (const char * home : std::initializer_list<const char *>{"", "relative/home", nullptr}) {
        if (home) ::setenv("HOME", home, 1);
        else ::unsetenv("HOME");
        EXPECT_EQ(settings::data_dir(), account) << (home ? home : "no HOME");
    }
    ::setenv("HOME", home_.path().c_str(), 1);
}

TEST_F(Settings, ByteExactFiles) {
    ASSERT_TRUE(settings::ui_locale_set("de"));
    EXPECT_EQ(file("ui.json"), "{\n  \"locale\": \"de\"\n}");
    ASSERT_TRUE(settings::owner_name_set("  Jürgen \n\n  Müller  "));
    EXPECT_EQ(file("owner.json"), "{\n  \"name\": \"Jürgen Müller\"\n}");
    ASSERT_TRUE(settings::owner_name_set(" \t\n "));
    EXPECT_EQ(file("owner.json"), "{}");
    EXPECT_EQ(settings::owner_name_get(), "");
    ASSERT_TRUE(settings::stt_pick_model(""));
    EXPECT_EQ(file("stt.json"), "{}");

    settings::LlmRequest rq;
    rq.base = "https://api.example.com/v1";
    rq.model = "gpt";
    rq.cli = "  llm -m x  ";
    rq.prompt = "  Keep it short.\n";
    rq.mode = " codex ";
    rq.agent_models = std::map<std::string, std::string>{{"claude-code", " sonnet "}, {"codex", ""}};
    ASSERT_TRUE(settings::llm_config_set(rq));
    EXPECT_EQ(file("llm.json"),
              "{\n  \"agentModels\": {\n    \"claude-code\": \"sonnet\"\n  },\n  \"base\": \"https://api.example.com/v1\",\n"
              "  \"cli\": \"llm -m x\",\n  \"mode\": \"codex\",\n  \"model\": \"gpt\",\n  \"prompt\": \"  Keep it short.\\n\"\n}");
}

TEST_F(Settings, FilesAndTheDataFolderAreThisUsersOnly) {
    // Settings files can hold what another user of this computer must not
    // read (a key left by an older copy until the keychain takes it, the
    // summary command): whatever the umask, they are for this user only.
    const mode_t was = ::umask(022);
    ASSERT_TRUE(settings::owner_name_set("Ada"));
    settings::LlmRequest rq;
    rq.base = "https://api.example.com/v1";
    rq.cli = "llm -m x";
    ASSERT_TRUE(settings::llm_config_set(rq));
    ::umask(was);
    EXPECT_EQ(mode_of(dir()), 0700);
    for (const char * name : {"owner.json", "llm.json"}) EXPECT_EQ(mode_of(dir() / name), 0600) << name;
}

TEST_F(Settings, OwnerNameKeepsEightyCharacters) {
    std::string name;
    for (int i = 0; i < 100; ++i) name += "ä";
    ASSERT_TRUE(settings::owner_name_set(name));
    std::string expect;
    for (int i = 0; i < 80; ++i) expect += "ä";
    EXPECT_EQ(settings::owner_name_get(), expect);
}

TEST_F(Settings, ReadersTakeDefaultsAndNeverWrite) {
    const struct {
        const char * text;
    } bad[] = {{"not json"}, {"[1,2]"}, {"{\"locale\": 5, \"name\": [\"x\"], \"model\": {}}"}, {"{\"locale\": \"EN\"}"}, {""}};
    for (const auto & b : bad) {
        put("ui.json", b.text);
        put("owner.json", b.text);
        put("stt.json", b.text);
        EXPECT_FALSE(settings::stored_locale().has_value()) << b.text;
        EXPECT_EQ(settings::owner_name_get(), "") << b.text;
        EXPECT_EQ(settings::selected(), "") << b.text;
        EXPECT_EQ(file("ui.json"), b.text);
        EXPECT_EQ(file("owner.json"), b.text);
        EXPECT_EQ(file("stt.json"), b.text);
    }
    put("ui.json", "{\"locale\": \"de-x-du\"}");
    EXPECT_EQ(settings::stored_locale().value_or(""), "de");
    fs::remove_all(dir());
    EXPECT_FALSE(settings::stored_locale().has_value());
    EXPECT_FALSE(fs::exists(dir()));  // readers create nothing
}

// A settings file that no longer reads (a hand edit gone wrong) still holds
// what the person wrote: the next save keeps it beside the new file as
// "<name>.damaged" instead of dropping it. A blank file has nothing to keep.
TEST_F(Settings, ASaveKeepsADamagedFileBesideTheNewOne) {
    const auto model = home_ / "m.gguf";
    ASSERT_TRUE(platform::write_file_atomic(model, ossler_test::whole_gguf()));
    const struct {
        const char * file;
        std::function<platform::Status()> save;
    } writers[] = {
        {"ui.json", [] { return settings::ui_locale_set("en"); }},
        {"owner.json", [] { return settings::owner_name_set("Ann"); }},
        {"stt.json", [&] { return settings::stt_pick_model(model.string()); }},
        {"llm.json", [] { return settings::write_llm(settings::llm_path(), {}); }},
        {"addresses.json", [] { return settings::local_address_set("authUrl", "https://accounts.example.test"); }},
        {"page-values.json", [] { return settings::page_value_set("tavelle-theme", "dark"); }},
    };
    const std::string damaged[] = {"{\"prompt\": \"my long template\",}", "[1,2]", R"({"name":"Ann","name":"Bob"})"};
    for (const auto & w : writers) {
        for (const auto & text : damaged) {
            fs::remove(dir() / (std::string(w.file) + ".damaged"));
            put(w.file, text);
            ASSERT_TRUE(w.save()) << w.file << " " << text;
            EXPECT_EQ(file(std::string(w.file) + ".damaged"), text) << w.file;
            EXPECT_NE(file(w.file), text) << w.file;
        }
        fs::remove(dir() / (std::string(w.file) + ".damaged"));
        put(w.file, " \n");
        ASSERT_TRUE(w.save()) << w.file;
        EXPECT_FALSE(fs::exists(dir() / (std::string(w.file) + ".damaged"))) << w.file;
        ASSERT_TRUE(w.save()) << w.file;  // a file that reads is replaced as always
        EXPECT_FALSE(fs::exists(dir() / (std::string(w.file) + ".damaged"))) << w.file;
    }
    i18n::set_active("en");
}

// A file nested far deeper than any settings record (a damaged or planted
// file) is no record either: every reader takes its defaults, and the next
// save keeps the file beside the new one, as with any other damage.
TEST_F(Settings, AFileNestedFarTooDeepIsItsDefaults) {
    const std::string deep = "{\"locale\":" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}";
    const struct {
        const char * file;
        std::function<std::string()> read;
        std::function<platform::Status()> save;
    } cases[] = {
        {"ui.json", [] { return settings::stored_locale().value_or("none"); }, [] { return settings::ui_locale_set("en"); }},
        {"owner.json", [] { return settings::owner_name_get(); }, [] { return settings::owner_name_set("Ann"); }},
        {"stt.json", [] { return settings::selected(); }, [] { return settings::stt_pick_model(""); }},
        {"llm.json", [] { return settings::read_llm_file(settings::llm_path()).mode; },
         [] { return settings::write_llm(settings::llm_path(), {}); }},
        {"page-values.json", [] { return settings::page_values().dump(); },
         [] { return settings::page_value_set("tavelle-theme", "dark"); }},
        {"addresses.json", [] { return settings::local_addresses().dump(); },
         [] { return settings::local_address_set("authUrl", "https://accounts.example.test"); }},
    };
    for (const auto & c : cases) {
        fs::remove(dir() / c.file);
        const std::string defaults = c.read();
        put(c.file, deep);
        EXPECT_EQ(c.read(), defaults) << c.file;
        EXPECT_EQ(file(c.file).size(), deep.size()) << c.file;  // reading leaves it as it is
        ASSERT_TRUE(c.save()) << c.file;
        EXPECT_EQ(file(std::string(c.file) + ".damaged").size(), deep.size()) << c.file;
        fs::remove(dir() / c.file);
        fs::remove(dir() / (std::string(c.file) + ".damaged"));
    }
    i18n::set_active("en");
}

TEST_F(Settings, AKeyGivenTwiceMakesAnyFileItsDefaults) {
    // The last of two equal keys is no more the user's than the first: each
    // settings file with a repeated key reads as its defaults, and reading it
    // leaves the file as it is. The same file with the key once is read.
    const struct {
        const char * file;
        std::string twice, once;
        std::function<std::string()> read;  // what the reader makes of the file
        std::string read_once;
    } cases[] = {
        {"ui.json", R"({"locale":"en","locale":"de"})", R"({"locale":"de"})",
         [] { return settings::stored_locale().value_or("none"); }, "de"},
        {"owner.json", R"({"name":"Ann","name":"Bob"})", R"({"name":"Bob"})", [] { return settings::owner_name_get(); }, "Bob"},
        {"stt.json", R"({"model":"/models/a.gguf","model":"/models/b.gguf"})", R"({"model":"/models/b.gguf"})",
         [] { return settings::selected(); }, "/models/b.gguf"},
        {"llm.json", R"({"base":"http://a.example","base":"http://b.example"})", R"({"base":"http://b.example"})",
         [] { return settings::read_llm_file(settings::llm_path()).base.value_or("none"); }, "http://b.example"},
        {"llm.json", R"({"mode":"extract","agentModels":{"codex":"a","codex":"b"}})",
         R"({"mode":"extract","agentModels":{"codex":"b"}})",
         [] { return settings::read_llm_file(settings::llm_path()).mode; }, "extract"},
        {"page-values.json", R"({"tavelle-theme":"day","tavelle-theme":"night"})", R"({"tavelle-theme":"night"})",
         [] { return settings::page_values().dump(); }, R"({"tavelle-theme":"night"})"},
        {"addresses.json", R"({"authUrl":"https://a.example","authUrl":"https://b.example"})",
         R"({"authUrl":"https://b.example"})", [] { return settings::local_addresses()["authUrl"].dump(); },
         R"("https://b.example")"},
    };
    for (const auto & c : cases) {
        fs::remove(dir() / c.file);
        const std::string defaults = c.read();
        put(c.file, c.twice);
        EXPECT_EQ(c.read(), defaults) << c.twice;
        EXPECT_EQ(file(c.file), c.twice) << c.file;
        put(c.file, c.once);
        EXPECT_EQ(c.read(), c.read_once) << c.once;
        EXPECT_NE(c.read_once, defaults) << c.once;
        fs::remove(dir() / c.file);
    }
}

TEST_F(Settings, LocaleRefusalsChangeNothing) {
    for (const char * bad : {"de-x-du", "EN", "fr", "", " en"}) {
        auto s = settings::ui_locale_set(bad);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error(), std::string("The language ") + bad + " is not available.");
    }
    EXPECT_FALSE(fs::exists(dir() / "ui.json"));
    EXPECT_EQ(i18n::active(), "en");
    ASSERT_TRUE(settings::ui_locale_set("de-x-sie"));
    EXPECT_EQ(i18n::active(), "de-x-sie");
}

// Two language changes at once (a quick second pick) leave the language in
// use the one the file keeps, so that the texts of this run and of the next
// start agree with what the page shows as chosen.
TEST_F(Settings, TwoLanguageChangesAtOnceLeaveTheStoredOneInUse) {
    for (int round = 0; round < 100; ++round) {
        std::promise<void> go;
        const std::shared_future<void> start = go.get_future().share();
        auto pick = [start](const char * locale) {
            return std::async(std::launch::async, [start, locale] {
                start.wait();
                return bool(settings::ui_locale_set(locale));
            });
        };
        auto first = pick("de");
        auto second = pick("en");
        go.set_value();
        ASSERT_TRUE(first.get());
        ASSERT_TRUE(second.get());
        ASSERT_EQ(i18n::active(), settings::stored_locale().value_or("none")) << "round " << round;
    }
}

TEST_F(Settings, WriteFailureCarriesTheSystemText) {
    fs::create_directories(home_ / "data");
    ASSERT_TRUE(platform::write_file_atomic(dir(), "a file where the folder should be"));
    auto s = settings::owner_name_set("x");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "File exists (os error 17)");
}

TEST_F(Settings, SummarySettingsRules) {
    const fs::path llm = dir() / "llm.json";
    auto set = [](std::optional<std::string> mode, std::optional<std::map<std::string, std::string>> agents = std::nullopt,
                  std::string base = "") {
        settings::LlmRequest rq;
        rq.base = std::move(base);
        rq.mode = std::move(mode);
        rq.agent_models = std::move(agents);
        return settings::llm_config_set(rq);
    };
    ASSERT_TRUE(set(std::string(""), std::map<std::string, std::string>{{"codex", "gpt-5"}}, "http://x"));
    EXPECT_EQ(file("llm.json"), "{\n  \"agentModels\": {\n    \"codex\": \"gpt-5\"\n  },\n  \"base\": \"http://x\",\n  \"mode\": \"auto\"\n}");
    const std::string before = file("llm.json");

    const struct {
        std::optional<std::string> mode;
        std::map<std::string, std::string> agents;
        std::string message;
    } refused[] = {
        {std::string(" fast "), {}, "The Ossler does not know the summarizer  fast . Select a summarizer in the list."},
        {std::string("Apple"), {}, "The Ossler does not know the summarizer Apple. Select a summarizer in the list."},
        {std::nullopt, {{"claude-code", "-x"}}, "The Ossler cannot use the model name -x. Enter one word, for example sonnet."},
        {std::nullopt, {{"codex", std::string(129, 'a')}},
         "The Ossler cannot use the model name " + std::string(129, 'a') + ". Enter one word, for example sonnet."},
        {std::nullopt, {{"other", " big "}}, "The Ossler cannot use the model name big. Enter one word, for example sonnet."},
        {std::nullopt, {{"codex", "two words"}}, "The Ossler cannot use the model name two words. Enter one word, for example sonnet."},
        {std::string("nope"), {{"other", "x"}}, "The Ossler does not know the summarizer nope. Select a summarizer in the list."},
    };
    for (const auto & r : refused) {
        auto s = set(r.mode, r.agents.empty() ? std::nullopt : std::optional(r.agents));
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error(), r.message);
        EXPECT_EQ(file("llm.json"), before);
    }
    // Unknown agent member with an empty value is ignored; a missing mode keeps
    // the stored one; an empty base removes it; no agentModels keeps them.
    ASSERT_TRUE(set(std::string("apple")));
    ASSERT_TRUE(set(std::nullopt, std::map<std::string, std::string>{{"other", "  "}, {"claude-code", "org/model:latest_[x]"}}));
    EXPECT_EQ(file("llm.json"), "{\n  \"agentModels\": {\n    \"claude-code\": \"org/model:latest_[x]\"\n  },\n  \"mode\": \"apple\"\n}");
    ASSERT_TRUE(set(std::nullopt));
    EXPECT_EQ(file("llm.json"), "{\n  \"agentModels\": {\n    \"claude-code\": \"org/model:latest_[x]\"\n  },\n  \"mode\": \"apple\"\n}");
}

TEST_F(Settings, ASummaryBaseWithAUserOrPasswordIsRefusedAndNeverShown) {
    put("llm.json", "{\"base\":\"https://before.example/v1\",\"mode\":\"endpoint\"}");
    const std::string before = file("llm.json");
    const struct {
        std::string base;
        std::string shown;  // in the refusal; empty: the base is stored
    } cases[] = {
        {"https://bob:hunter2@host.example/v1", "https://host.example/v1"},
        {"http://bob@127.0.0.1:1234/v1", "http://127.0.0.1:1234/v1"},
        {"HTTPS://:hunter2@host.example", "HTTPS://host.example"},
        {"https://@host.example/v1", "https://host.example/v1"},
        {"bob:hunter2@host.example/v1", "host.example/v1"},          // a reader may take it for http
        {"https://host.example\\@evil.example/", "https://evil.example/"},  // read apart by two readers
        {"https://host.example/v1?user=a@b", ""},
        {"https://host.example/team@x/v1", ""},
        {"https://host.example/v1#a@b", ""},
    };
    for (const auto & c : cases) {
        settings::LlmRequest rq;
        rq.base = c.base;
        rq.mode = "endpoint";
        const auto s = settings::llm_config_set(rq);
        if (c.shown.empty()) {
            ASSERT_TRUE(s) << c.base << ": " << s.error();
            EXPECT_EQ(settings::read_llm_file(dir() / "llm.json").base, c.base);
            put("llm.json", before);
            continue;
        }
        ASSERT_FALSE(s) << c.base;
        EXPECT_EQ(s.error(), "The address " + c.shown +
                                 " holds a user name or password before the host. The Ossler neither sends nor shows them: "
                                 "enter the address without them and put the key in the API key field.");
        EXPECT_EQ(file("llm.json"), before) << c.base;
    }

    // One stored by an older copy stays in the file, and is shown without them.
    put("llm.json", "{\"base\":\"https://bob:hunter2@host.example/v1\"}");
    const auto f = settings::read_llm_file(dir() / "llm.json");
    EXPECT_EQ(f.base, "https://bob:hunter2@host.example/v1");
    EXPECT_EQ(settings::llm_config_record(f, false, {}, "rev")["base"], "https://host.example/v1");
    EXPECT_EQ(file("llm.json"), "{\"base\":\"https://bob:hunter2@host.example/v1\"}");
}

TEST_F(Settings, ModeReadFromTheFile) {
    const struct {
        const char * text;
        const char * mode;
    } cases[] = {
        {"{}", "auto"},
        {"{\"cli\": \"llm\"}", "cli"},
        {"{\"base\": \"https://api.example.com\"}", "endpoint"},
        {"{\"base\": \"http://LOCALHOST:1234/v1\"}", "auto"},
        {"{\"base\": \"http://127.0.0.1/v1\"}", "auto"},
        {"{\"base\": \"http://[::1]:1234\"}", "auto"},
        {"{\"base\": \"http://127.0.0.2/v1\"}", "endpoint"},
        // An "@" in the query or fragment sets off no user name: the host is
        // the one before it.
        {"{\"base\": \"http://203.0.113.9?@127.0.0.1:1234/v1\"}", "endpoint"},
        {"{\"base\": \"http://203.0.113.9#@localhost/v1\"}", "endpoint"},
        {"{\"base\": \"http://127.0.0.1:1234?to=@203.0.113.9\"}", "auto"},
        {"{\"base\": \"x\", \"mode\": 5}", "auto"},
        {"{\"mode\": \" codex \"}", "codex"},
        {"{\"mode\": \"Apple\"}", "auto"},
    };
    for (const auto & c : cases) {
        put("llm.json", c.text);
        EXPECT_EQ(settings::read_llm_file(dir() / "llm.json").mode, c.mode) << c.text;
    }
    put("llm.json", "{\"agentModels\": {\"codex\": \" ok \", \"claude-code\": \"bad name\"}}");
    const auto f = settings::read_llm_file(dir() / "llm.json");
    ASSERT_EQ(f.agent_models.size(), 1u);
    EXPECT_EQ(f.agent_models[0].second, "ok");
    const auto rec = settings::llm_config_record(f, false, {}, "rev");
    EXPECT_EQ(rec.dump(), R"({"base":"","model":"","hasKey":false,"cli":"","prompt":"","mode":"auto","agentModels":{"codex":"ok"},"sendsTo":[],"plan":"rev"})");
}

// The API key never stays in llm.json: a key found there moves into the
// keychain at once, and a new key goes only to the keychain. A run whose data
// folder is fixed keeps a key of its own, never the user's own Ossler's.
TEST_F(Settings, SummaryKeyLivesInTheKeychain) {
    OSSLER_REQUIRE_SECRET_SERVICE();
    ASSERT_NO_FATAL_FAILURE(fix_data_folder(dir()));
    EXPECT_EQ(settings::summary_key_item().account, "llm-api-key@" + dir().string());
    EXPECT_EQ(settings::keychain_item("pairing-token").account, "pairing-token@" + dir().string());
    const fs::path llm = dir() / "llm.json";
    ASSERT_TRUE(platform::keychain::remove(settings::summary_key_item()));

    put("llm.json", "{\n  \"base\": \"https://api.example.com\",\n  \"key\": \"sk-old\",\n  \"other\": 1\n}");
    const auto f = settings::read_llm_file(llm);
    EXPECT_FALSE(f.leftover_key.has_value());
    EXPECT_EQ(file("llm.json"), "{\n  \"base\": \"https://api.example.com\",\n  \"other\": 1\n}");
    EXPECT_EQ(settings::summary_key(llm).value_or(""), "sk-old");
    EXPECT_EQ(platform::keychain::get(settings::summary_key_item())->value_or(""), "sk-old");

    // A write without a key keeps the stored one; with one, replaces it.
    settings::LlmRequest rq;
    rq.base = "https://api.example.com";
    rq.model = "m";
    ASSERT_TRUE(settings::llm_config_set(rq));
    EXPECT_EQ(settings::summary_key(llm).value_or(""), "sk-old");
    rq.key = " sk-new ";
    ASSERT_TRUE(settings::llm_config_set(rq));
    EXPECT_EQ(settings::summary_key(llm).value_or(""), " sk-new ");
    EXPECT_EQ(file("llm.json").find("sk-"), std::string::npos);

    // A key left in the file by an older version is moved by the writer too.
    put("llm.json", "{\"key\": \"sk-left\"}");
    rq.key.reset();
    ASSERT_TRUE(settings::write_llm(llm, rq));
    EXPECT_EQ(settings::summary_key(llm).value_or(""), "sk-left");
    EXPECT_EQ(file("llm.json").find("sk-"), std::string::npos);
    ASSERT_TRUE(platform::keychain::remove(settings::summary_key_item()));
}

constexpr const char * kStopAtVar = "OSSLER_TEST_LLM_STOP_AT";
constexpr const char * kStopDirVar = "OSSLER_TEST_LLM_DIR";

// The program run again: it stores a new address with a new key in the data
// folder it is given and stops dead right after the given write.
const int stopped_writer = ossler_test::run_scenario_if_child(kStopAtVar, [](const std::string & at) {
    const std::string dir = std::getenv(kStopDirVar);
    if (!launch::check([&](const char * name) -> std::optional<std::string> {
            if (std::string_view(name) == "TAVELLE_OSSLER_DATA_DIR") return dir;
            return std::nullopt;
        }))
        return 4;
    int writes = 0;
    const int stop_at = std::stoi(at);
    settings::testing::after_each_store([&] {
        if (++writes == stop_at) std::_Exit(0);
    });
    settings::LlmRequest rq;
    rq.base = "https://new.example.com/v1";
    rq.model = "m";
    rq.key = "sk-new";
    return settings::llm_config_set(rq) ? 3 : 5;
});

// A program stopped between the writes of a new address and its new key
// (killed, the computer off) never leaves the new key beside the old
// address, where the next summary would send it.
TEST_F(Settings, AStopBetweenTheWritesOfANewAddressAndItsKeyNeverSendsTheKeyToTheOldOne) {
    OSSLER_REQUIRE_SECRET_SERVICE();
    ASSERT_NO_FATAL_FAILURE(fix_data_folder(dir()));
    const fs::path llm = dir() / "llm.json";
    for (const int stop_at : {1, 2}) {
        settings::LlmRequest old;
        old.base = "https://old.example.com/v1";
        old.model = "m";
        old.key = "sk-old";
        ASSERT_TRUE(settings::llm_config_set(old));
        const auto ran = platform::run_captured(
            {ossler_test::self_program(), {}, {}, {{kStopAtVar, std::to_string(stop_at)}, {kStopDirVar, dir().string()}}},
            std::chrono::seconds(120));
        ASSERT_TRUE(ossler_test::scenario_passed(ran)) << "stopped at write " << stop_at;
        const auto base = settings::read_llm_file(llm).base.value_or("");
        const auto key = platform::keychain::get(settings::summary_key_item());
        ASSERT_TRUE(key) << key.error();
        EXPECT_FALSE(base == old.base && key->value_or("") == "sk-new") << "stopped at write " << stop_at;
        EXPECT_FALSE(base == "https://new.example.com/v1" && key->value_or("") == "sk-old")
            << "the old key with the new address, stopped at write " << stop_at;
    }
    // Undisturbed, the new address gets its key.
    settings::LlmRequest next;
    next.base = "https://new.example.com/v1";
    next.model = "m";
    next.key = "sk-new";
    ASSERT_TRUE(settings::llm_config_set(next));
    EXPECT_EQ(settings::summary_key(llm).value_or(""), "sk-new");
    ASSERT_TRUE(platform::keychain::remove(settings::summary_key_item()));
}

TEST_F(Settings, ModelChoice) {
    const auto model = home_ / "m.gguf";
    ASSERT_TRUE(platform::write_file_atomic(model, ossler_test::whole_gguf()));
    auto missing = settings::stt_pick_model((home_ / "none.gguf").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "The model file was not found.");
    EXPECT_FALSE(fs::exists(dir() / "stt.json"));
    ASSERT_TRUE(settings::stt_pick_model(model.string()));
    EXPECT_EQ(file("stt.json"), "{\n  \"model\": \"" + model.string() + "\"\n}");
    EXPECT_EQ(settings::selected(), model.string());

    ASSERT_TRUE(settings::stt_pick_model(model.string()));
    settings::unpick(home_ / "other.gguf");
    EXPECT_EQ(settings::selected(), model.string());
    settings::unpick(model.string() + "/");
    EXPECT_EQ(file("stt.json"), "{}");

    const auto second = home_ / "second.gguf";
    ASSERT_TRUE(platform::write_file_atomic(second, ossler_test::whole_gguf()));
    ASSERT_TRUE(settings::stt_pick_model(model.string()));
    settings::pick_if_none(second);
    EXPECT_EQ(settings::selected(), model.string());  // an existing choice stays
    fs::remove(model);
    settings::pick_if_none(second);
    EXPECT_EQ(settings::selected(), second.string());  // a vanished one is replaced
}

// The person's own pick, made while a finished download still checks its
// file, is kept: the download only chooses its model when no chosen file
// exists, and by then one does.
TEST_F(Settings, APickMadeWhileADownloadIsCheckedStays) {
    const auto downloaded = home_ / "downloaded.gguf";
    const auto mine = home_ / "mine.gguf";
    ASSERT_TRUE(platform::write_file_atomic(downloaded, ossler_test::whole_gguf()));
    ASSERT_TRUE(platform::write_file_atomic(mine, ossler_test::whole_gguf()));
    std::thread person;
    std::promise<void> picked;
    settings::pick_if_none(downloaded, [&](const fs::path &) -> std::optional<std::string> {
        person = std::thread([&] {
            EXPECT_TRUE(settings::stt_pick_model(mine.string()));
            picked.set_value();
        });
        // The pick may have to wait for the download's write: bounded.
        picked.get_future().wait_for(std::chrono::seconds(2));
        return std::nullopt;
    });
    person.join();
    EXPECT_EQ(settings::selected(), mine.string());
}

// A pick of `path` on a thread of its own whose look into the file, once
// begun, waits until it is let go; release() answers whether it was stored.
class HeldPick {
public:
    explicit HeldPick(const fs::path & path) {
        stored_ = std::async(std::launch::async, [this, path] {
            return bool(settings::stt_pick_model(path.string(), [this](const fs::path &) -> std::optional<std::string> {
                looking_.set_value();
                let_go_.get_future().wait();
                return std::nullopt;
            }));
        });
        looking_.get_future().wait();
    }
    ~HeldPick() {
        if (stored_.valid()) let_go_.set_value();
    }
    HeldPick(const HeldPick &) = delete;
    HeldPick & operator=(const HeldPick &) = delete;
    bool release() {
        let_go_.set_value();
        return stored_.get();
    }

private:
    std::promise<void> looking_, let_go_;
    std::future<bool> stored_;
};

// Of two picks made one after the other, the later one is the choice, even
// when the earlier file takes longer to look into (a large model not looked
// at before) and its look ends after the later pick was stored.
TEST_F(Settings, TheLaterOfTwoPicksStaysWhenTheEarlierIsCheckedLonger) {
    const auto slow = home_ / "large.gguf";
    const auto quick = home_ / "small.gguf";
    ASSERT_TRUE(platform::write_file_atomic(slow, ossler_test::whole_gguf()));
    ASSERT_TRUE(platform::write_file_atomic(quick, ossler_test::whole_gguf()));
    HeldPick earlier(slow);
    EXPECT_TRUE(settings::stt_pick_model(quick.string(), [](const fs::path &) { return std::optional<std::string>(); }));
    EXPECT_TRUE(earlier.release());
    EXPECT_EQ(settings::selected(), quick.string());

    // A later pick that is refused does not hold back the earlier one.
    HeldPick again(slow);
    EXPECT_FALSE(settings::stt_pick_model(quick.string(), [](const fs::path &) { return std::optional<std::string>("no model"); }));
    EXPECT_TRUE(again.release());
    EXPECT_EQ(settings::selected(), slow.string());
}

// A model named by a relative path is whatever file lies there below the
// folder the program happens to be started in: it is never the choice.
TEST_F(Settings, AModelNamedByARelativePathIsNoChoice) {
    const auto good = home_ / "good.gguf";
    ASSERT_TRUE(platform::write_file_atomic(good, ossler_test::whole_gguf()));
    ASSERT_TRUE(settings::stt_pick_model(good.string()));
    const std::string stored = file("stt.json");
    fs::create_directories(home_ / "models");
    ASSERT_TRUE(platform::write_file_atomic(home_ / "models" / "m.gguf", ossler_test::whole_gguf()));
    const auto old = fs::current_path();
    fs::current_path(home_.path());
    for (const char * name : {"models/m.gguf", "./models/m.gguf", "good.gguf"}) {
        const auto refused = settings::stt_pick_model(name);
        ASSERT_FALSE(refused) << name;
        EXPECT_EQ(refused.error(), "Give the model file with its full path, starting with /.") << name;
        EXPECT_EQ(file("stt.json"), stored) << name;
    }
    put("stt.json", R"({"model": "models/m.gguf"})");  // by hand, or an older copy
    EXPECT_EQ(settings::selected(), "");
    fs::current_path(old);
}

// A path holding NUL names, to everything that opens it, the file up to the
// NUL: it is refused before anything is stored, and one stored by hand (or
// by an older copy) is no choice.
TEST_F(Settings, AModelPathHoldingNulIsRefused) {
    const auto good = home_ / "good.gguf", other = home_ / "other.gguf";
    ASSERT_TRUE(platform::write_file_atomic(good, ossler_test::whole_gguf()));
    ASSERT_TRUE(platform::write_file_atomic(other, ossler_test::whole_gguf()));
    ASSERT_TRUE(settings::stt_pick_model(good.string()));
    const std::string stored = file("stt.json");
    const struct {
        const char * locale;
        const char * message;
    } cases[] = {
        {"en", "The model path holds a NUL character, which no file name can hold. Give the path of the model file without it."},
        {"de", "Der Modellpfad enthält ein NUL-Zeichen, das kein Dateiname enthalten kann. Gib den Pfad der Modelldatei ohne es an."},
        {"de-x-sie", "Der Modellpfad enthält ein NUL-Zeichen, das kein Dateiname enthalten kann. Geben Sie den Pfad der "
                     "Modelldatei ohne es an."},
    };
    for (const auto & c : cases) {
        i18n::set_active(c.locale);
        for (const std::string & name : {other.string() + std::string(1, '\0') + "x", other.string() + std::string(1, '\0'),
                                         std::string(1, '\0')}) {
            const auto refused = settings::stt_pick_model(name);
            ASSERT_FALSE(refused) << c.locale;
            EXPECT_EQ(refused.error(), c.message) << c.locale;
            EXPECT_EQ(file("stt.json"), stored) << c.locale;
        }
    }
    i18n::set_active("en");
    // Through the command too, as the page and the browser view send it.
    const auto answer = ossler_test::call(commands::main_dispatcher(), "stt_pick_model",
                                          commands::Payload::object({{"model", other.string() + std::string(1, '\0') + "x"}}));
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(file("stt.json"), stored);

    put("stt.json", nlohmann::json{{"model", other.string() + std::string(1, '\0') + "x"}}.dump());
    EXPECT_EQ(settings::selected(), "");
}

TEST_F(Settings, ModelScan) {
    const fs::path root = home_ / "scan";
    settings::ScanPlaces p;
    p.downloads = root / "downloads";
    p.downloads_label = "Downloaded";
    p.roots = {root / "no-models-here", root / "repo", root / "repo2"};
    p.handy = root / "handy";
    p.hub = root / "hub";
    auto mk = [](const fs::path & f, std::size_t bytes) {
        fs::create_directories(f.parent_path());
        ASSERT_TRUE(platform::write_file_atomic(f, std::string(bytes, 'x')));
    };
    mk(p.downloads / "ggml-base.en.bin", 1999999);
    mk(p.downloads / "model.bin", 999999);
    mk(p.downloads / "b.gguf", 10);
    mk(p.downloads / "notes.txt", 10);
    fs::create_directories(p.downloads / "folder.gguf");
    fs::create_symlink(p.downloads / "b.gguf", p.downloads / "link.gguf");
    fs::create_symlink(p.downloads / "gone.gguf", p.downloads / "broken.gguf");
    mk(root / "repo/models/A.gguf", 10);
    mk(root / "repo2/models/ignored.gguf", 10);
    mk(p.handy / "b.gguf", 10);
    mk(p.handy / "parakeet-tdt-0.6b-v2.gguf", 10);
    mk(p.hub / "models--org--speech--v2/snapshots/rev1/ggml-small.bin", 10);
    mk(p.hub / "models--org--speech--v2/snapshots/rev1/model.bin", 10);
    mk(p.hub / "models--org--speech--v2/snapshots/rev1/Model.GGUF", 10);
    mk(p.hub / "datasets--org--x/snapshots/r/ggml-x.bin", 10);

    const auto list = settings::scan(p);
    std::vector<std::string> seen;
    for (const auto & m : list) seen.push_back(m.name + "|" + m.source + "|" + std::to_string(m.sizeMB) + "|" + (m.englishOnly ? "en" : "-"));
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "A.gguf|models/|0|-",
                        "Model.GGUF|org/speech/v2|0|-",
                        "b.gguf|Downloaded|0|-",
                        "b.gguf|Handy|0|-",
                        "ggml-base.en.bin|Downloaded|1|en",
                        "ggml-small.bin|org/speech/v2|0|-",
                        "link.gguf|Downloaded|0|-",
                        "model.bin|Downloaded|0|-",
                        "parakeet-tdt-0.6b-v2.gguf|Handy|0|en",
                    }));
    EXPECT_EQ(list.front().to_json().dump(),
              R"({"path":")" + (root / "repo/models/A.gguf").string() + R"(","name":"A.gguf","sizeMB":0,"source":"models/","englishOnly":false})");
}

// The program's own folders: the downloaded model is "Downloaded", what
// set-up installed is "Installed", and voice-activity models are left out.
TEST_F(Settings, ModelScanOfTheProgramsFolders) {
    const fs::path root = home_ / "scan";
    settings::ScanPlaces p;
    p.downloads = root / "data/models";
    p.downloads_label = "Downloaded";
    p.installed = root / "default/models";
    p.installed_label = "Installed";
    for (const fs::path & f : {p.downloads / "nemotron-3.5-asr-streaming-0.6b-Q8_0.gguf", p.downloads / "silero-vad-v6.gguf",
                             p.downloads / "Silero-vad-v5.bin", p.installed / "moonshine-tiny-en.gguf", p.installed / "silero-vad-v6.gguf"}) {
        fs::create_directories(f.parent_path());
        ASSERT_TRUE(platform::write_file_atomic(f, "x"));
    }
    std::vector<std::string> seen;
    for (const auto & m : settings::scan(p)) seen.push_back(m.name + "|" + m.source);
    EXPECT_EQ(seen, (std::vector<std::string>{"moonshine-tiny-en.gguf|Installed", "nemotron-3.5-asr-streaming-0.6b-Q8_0.gguf|Downloaded"}));

    // Without a launch data folder the two are one folder, listed once.
    EXPECT_EQ(settings::model_folders(), (std::vector<fs::path>{dir() / "models"}));
}

// The window's open dialog names a model file; the page stores it with stt_pick_model.
struct DialogApp : commands::App {
    bool emit(std::string_view, const commands::Json &) override { return true; }
    platform::Result<std::optional<std::string>> open_dialog(const commands::OpenDialog & d) override {
        asked = d;
        return answer;
    }
    std::optional<commands::OpenDialog> asked;
    platform::Result<std::optional<std::string>> answer = std::optional<std::string>();
};

commands::Answer choose(commands::AppHandle app) {
    std::promise<commands::Answer> done;
    commands::main_dispatcher().invoke("stt_choose_model", commands::Payload(), std::move(app), [&](commands::Answer a) { done.set_value(a); });
    auto f = done.get_future();
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return {false, "no answer"};
    return f.get();
}

TEST_F(Settings, ModelFileFromTheOpenDialog) {
    auto app = std::make_shared<DialogApp>();
    app->answer = std::optional<std::string>("/models/My Model.gguf");
    auto a = choose(app);
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.json, "\"/models/My Model.gguf\"");
    ASSERT_TRUE(app->asked);
    EXPECT_EQ(app->asked->title, "Choose a speech model file");
    EXPECT_EQ(app->asked->extensions, (std::vector<std::string>{"gguf", "bin"}));
    EXPECT_EQ(file("stt.json"), "<missing>");  // choosing is not yet using

    app->answer = std::optional<std::string>();
    a = choose(app);
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.json, "null");
    app->answer = platform::fail("the open dialog could not be shown");
    a = choose(app);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.json, "\"the open dialog could not be shown\"");
    EXPECT_FALSE(choose(nullptr).ok);
}

TEST(EnglishOnly, FileNamePieces) {
    const struct {
        const char * name;
        bool en;
    } cases[] = {
        {"ggml-base.en.bin", true},         {"parakeet-tdt-0.6b-v2.gguf", true}, {"parakeet-tdt-0.6b-v3.gguf", false},
        {"Whisper_ENGLISH model.gguf", true}, {"entity.gguf", false},          {"v2-parakeet.GGUF", true},
        {"model-en-us.gguf", true},         {"multilingual.gguf", false},
    };
    for (const auto & c : cases) EXPECT_EQ(settings::english_only(c.name), c.en) << c.name;
}

}  // namespace
