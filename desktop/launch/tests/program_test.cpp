// Starts build/bin/ossler-desktop for real with launch variables and
// command-line arguments.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "../../platform/tests/temp_dir.h"
#include "platform/atomic_file.h"
#include "platform/process.h"

namespace {

using namespace std::chrono_literals;

struct ProgramRun {
    int code;
    std::string out, err;
};

ProgramRun run_program(std::vector<std::pair<std::string, std::string>> env, std::vector<std::string> args = {}) {
    static ossler_test::TempDir home;  // no settings of the user
    env.emplace_back("HOME", home.path().string());
    env.emplace_back("XDG_DATA_HOME", (home / "data").string());
    // No display either: a run that passes the launch check stops at the window.
    std::vector<std::string> unset = {"TAVELLE_OSSLER_ACCOUNT_URL", "TAVELLE_OSSLER_SERVICE_URL", "TAVELLE_OSSLER_VAULT_DIR",
                                      "TAVELLE_OSSLER_DATA_DIR", "TRANSCRIBE_MODEL", "DISPLAY", "WAYLAND_DISPLAY"};
    auto r = platform::run_captured({std::string(OSSLER_BIN_DIR) + "/ossler-desktop", std::move(args), unset, env}, 30s);
    EXPECT_TRUE(r) << r.error();
    if (!r) return {-1, "", ""};
    return {r->exited ? r->code : -1, r->out, r->err};
}

TEST(Program, InvalidLaunchVariableStopsWithOneLineAndCode2) {
    const struct {
        const char * var;
        const char * value;
        const char * line;
    } cases[] = {
        {"TAVELLE_OSSLER_ACCOUNT_URL", "account.example.com",
         "Tavelle Ossler did not start. TAVELLE_OSSLER_ACCOUNT_URL must be a web address that starts with http:// or "
         "https://. It is \"account.example.com\".\n"},
        {"TAVELLE_OSSLER_SERVICE_URL", " mailto:x@example.com ",
         "Tavelle Ossler did not start. TAVELLE_OSSLER_SERVICE_URL must be a web address that starts with http:// or "
         "https://. It is \"mailto:x@example.com\".\n"},
        {"TAVELLE_OSSLER_VAULT_DIR", "Notes/",
         "Tavelle Ossler did not start. TAVELLE_OSSLER_VAULT_DIR must be an absolute folder path. It is \"Notes/\".\n"},
        {"TAVELLE_OSSLER_DATA_DIR", "./data",
         "Tavelle Ossler did not start. TAVELLE_OSSLER_DATA_DIR must be an absolute folder path. It is \"./data\".\n"},
        // Not the user's own data folder in place of one the run could not name.
        {"TAVELLE_OSSLER_DATA_DIR", "/tmp/ossler-data-\xFF",
         "Tavelle Ossler did not start. TAVELLE_OSSLER_DATA_DIR is not valid UTF-8 text.\n"},
    };
    for (const auto & c : cases) {
        const ProgramRun r = run_program({{c.var, c.value}});
        EXPECT_EQ(r.code, 2) << c.var;
        EXPECT_EQ(r.err, c.line) << c.var;
        EXPECT_EQ(r.out, "") << c.var;
    }
}

TEST(Program, ValidLaunchVariablesStart) {
    const struct {
        const char * var;
        const char * value;
    } cases[] = {
        {"TAVELLE_OSSLER_ACCOUNT_URL", "https://account.example.com/"},
        {"TAVELLE_OSSLER_SERVICE_URL", "HTTP://127.0.0.1:8080"},
        {"TAVELLE_OSSLER_VAULT_DIR", "/tmp/ossler-vault"},
        {"TAVELLE_OSSLER_DATA_DIR", "/tmp/ossler-data/"},
        {"TAVELLE_OSSLER_ACCOUNT_URL", "   "},
    };
    for (const auto & c : cases) {
        const ProgramRun r = run_program({{c.var, c.value}});
        // Past the launch check, the program goes on to open its window.
        EXPECT_EQ(r.code, 101) << c.var << ": " << r.err;
        EXPECT_EQ(r.err.find("did not start"), std::string::npos) << c.var;
        EXPECT_NE(r.err.find("no graphical display is available"), std::string::npos) << c.var << ": " << r.err;
    }
}

// The data folder names the programs the Ossler runs (agents.json,
// llm.json) and the services its account token goes to: one that another
// user of the computer may change stops the start, whichever way it is
// chosen.
TEST(Program, ADataFolderOthersMayChangeStopsTheStart) {
    ossler_test::TempDir t;
    const auto open = [](const std::filesystem::path & p) {
        std::filesystem::create_directories(p);
        ::chmod(p.c_str(), 0777);
        return p;
    };
    const auto shared = open(t / "shared");
    const auto below = open(t / "team") / "ossler";
    std::filesystem::create_directories(below);
    const auto xdg = open(t / "xdg");
    const struct {
        std::vector<std::pair<std::string, std::string>> env;
        std::filesystem::path data, why;
    } cases[] = {
        {{{"TAVELLE_OSSLER_DATA_DIR", shared.string()}}, shared, shared},
        {{{"TAVELLE_OSSLER_DATA_DIR", below.string()}}, below, below.parent_path()},
        {{{"XDG_DATA_HOME", xdg.string()}}, xdg / "com.tavelle.ossler", xdg},
    };
    for (const auto & c : cases) {
        const ProgramRun r = run_program(c.env);
        EXPECT_EQ(r.code, 2) << c.data;
        EXPECT_EQ(r.err, "Tavelle Ossler did not start. Other users of this computer could change its data folder " +
                             c.data.string() + ": others may write to " + c.why.string() +
                             ". Make the folder yours alone (for example with chmod 700), or name another one in "
                             "TAVELLE_OSSLER_DATA_DIR.\n");
    }
}

TEST(Program, EngineCheckReportsAndEndsWith0) {
    ossler_test::TempDir t;
    // No model anywhere: one line, status 0, even with an invalid launch variable.
    ProgramRun none = run_program({{"TAVELLE_OSSLER_ACCOUNT_URL", "bad"}}, {"--verbose", "--engine-check"});
    EXPECT_EQ(none.code, 0);
    EXPECT_EQ(none.out, "engine NOT found (no model on any candidate path)\n");

    const auto model = t / "tiny.gguf";
    ASSERT_TRUE(platform::write_file_atomic(model, "GGUF"));
    ProgramRun found = run_program({{"TRANSCRIBE_MODEL", model.string()}}, {"--engine-check"});
    EXPECT_EQ(found.code, 0);
    EXPECT_EQ(found.out, "engine ready\n  flavor: harlune.cpp (in-process)\n  cli:    none (in-process only)\n  model:  " +
                             model.string() + "\n");

    // A prefix of the flag is no flag: the program starts normally instead.
    ProgramRun prefix = run_program({{"TAVELLE_OSSLER_ACCOUNT_URL", "bad"}}, {"--engine-chec"});
    EXPECT_EQ(prefix.code, 2);
}

TEST(Program, ChosenModelWinsOverTheEnvironment) {
    ossler_test::TempDir t;
    const auto chosen = t / "chosen.bin", env_model = t / "env.gguf";
    ASSERT_TRUE(platform::write_file_atomic(chosen, "x"));
    ASSERT_TRUE(platform::write_file_atomic(env_model, "x"));
    ASSERT_TRUE(platform::write_file_atomic(t / "stt.json", "{\"model\": \"" + chosen.string() + "\"}"));
    ProgramRun r = run_program({{"TAVELLE_OSSLER_DATA_DIR", t.path().string()}, {"TRANSCRIBE_MODEL", env_model.string()}},
                        {"--engine-check"});
    EXPECT_NE(r.out.find("  model:  " + chosen.string() + "\n"), std::string::npos) << r.out;
}

}  // namespace
