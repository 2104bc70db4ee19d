// "Improve transcript" with the words step, end to end: the desktop's
// refine_start command takes a session's section recording from the vault,
// runs the real lexstamp beside the program with the words plug-in's model
// file, and the job's status carries the section's words with their times.
#include <gtest/gtest.h>

#include <sched.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "commands/routes.h"
#include "i18n/i18n.h"
#include "plugins/catalogue.h"
#include "profiles/lexstamp_profile.h"
#include "refine/commands.h"
#include "refine/helper.h"
#include "settings/settings.h"
#include "vault/folder.h"

namespace {

namespace fs = std::filesystem;
using Json = commands::Json;

class TempRoot {
public:
    TempRoot() {
        // mkdtemp replaces the XXXXXX in the buffer itself, so the template has to be a writable
        // string.
        std::string tmpl = (fs::temp_directory_path() / "words-step-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempRoot() {
        // With an error_code, remove_all reports failure through ec instead of throwing, since an
        // exception leaving a destructor would end the program.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

void write(const fs::path & p, const std::string & bytes) {
    // An ofstream does not create missing folders, so the parents come first.
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// The low n bytes of v, least significant first: le(16000, 4) gives 80 3E 00 00 in hex.
std::string le(uint32_t v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return s;
}

// 16 kHz mono 16-bit: voiced stretches of 1.2 s with short pauses.
std::string recording(double seconds) {
    std::string data;
    const size_t n = static_cast<size_t>(seconds * 16000);
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 16000;
        // Each 1.6 s period is loud for 1.2 s, with a peak of 9000, then near silent for 0.4 s,
        // with a peak of 180. Six seconds thus hold four loud stretches, starting at 0, 1.6, 3.2
        // and 4.8 s.
        const double gate = std::fmod(t, 1.6) < 1.2 ? 1.0 : 0.02;
        // The sample goes through int16_t first because converting a negative double straight to
        // an unsigned type is undefined; the second cast keeps its bits.
        data += le(static_cast<uint16_t>(static_cast<int16_t>(9000 * gate * std::sin(2 * M_PI * 170 * t))), 2);
    }
    // The RIFF size counts everything after its own field: 36 header bytes plus the samples, so
    // 192036 for six seconds. 32000 is the byte rate, 16000 samples of 2 bytes.
    return "RIFF" + le(static_cast<uint32_t>(36 + data.size()), 4) + "WAVE" + "fmt " + le(16, 4) + le(1, 2) + le(1, 2) +
           le(16000, 4) + le(32000, 4) + le(2, 2) + le(16, 2) + "data" + le(static_cast<uint32_t>(data.size()), 4) + data;
}

class WordsStep : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("XDG_DATA_HOME", (root.path / "data").c_str(), 1);
        i18n::set_active("en");
        vault = root.path / "vault";
        fs::create_directories(vault / ".tavelle");
        vault::testing::set_environment(vault::Environment{vault, root.path / "data", root.path / "data", std::nullopt});
        refine::testing::set_helper_folder(fs::path(OSSLER_BIN_DIR));
        // The worker is started by the job; keep its compute threads to one
        // processor so that a busy machine does not stretch the test.
        cpu_set_t one;
        // Threads and processes started later inherit this mask, so it has to be set before
        // refine_start.
        CPU_ZERO(&one);
        // sched_getcpu returns -1 on failure; max turns that into processor 0.
        CPU_SET(std::max(0, ::sched_getcpu()), &one);
        ::sched_setaffinity(0, sizeof one, &one);
    }
    // Both overrides outlive the fixture object unless cleared. This runs before root is
    // destroyed, so neither is left pointing into a removed folder.
    void TearDown() override {
        refine::testing::set_helper_folder(std::nullopt);
        vault::testing::set_environment(std::nullopt);
    }

    // The plug-in as an install leaves it: its model file and its stamp.
    void install_words_plugin() {
        const auto * manifest = plugins::find_manifest("words.transcribe-2-nano");
        ASSERT_TRUE(manifest);
        const fs::path dir = settings::data_dir() / "plugins" / std::string(manifest->id);
        const std::string file = std::string(manifest->files.front().path);
        modelwriter::lexstamp::Plan plan;
        // These are the words the test later expects back, in this order.
        plan.script = {"good", "morning", "team"};
        modelwriter::GgufBuilder b;
        modelwriter::lexstamp::build(b, plan);
        fs::create_directories(dir);
        ASSERT_TRUE(b.write((dir / file).string()));
        // The file must already be written, because its size is read from disk here. The extra
        // braces around files make it a list holding one object.
        const Json stamp = {{"revision", std::string(manifest->revision)},
                            {"version", std::string(manifest->version)},
                            {"files", {{{"path", file}, {"bytes", fs::file_size(dir / file)}}}}};
        write(dir / ".installed.json", stamp.dump(2));
    }

    // The name must be one that install_commands has registered, as the found route is called
    // unchecked. A failed command is recorded by EXPECT, which unlike ASSERT can be used in a
    // function that returns a value.
    Json call(commands::Routes & routes, const char * name, Json args) {
        commands::Request rq(name, commands::Payload::object(std::move(args)), nullptr);
        const auto r = (*routes.find(name))(rq);
        EXPECT_TRUE(r.ok) << name << ": " << r.value.dump();
        return r.value;
    }

    TempRoot root;
    fs::path vault;
};

TEST_F(WordsStep, RealWorkerTimesTheSectionsWords) {
    install_words_plugin();
    // The folder and file name carry the sessionId and sectionId of the request below, and the six
    // seconds match its range from 100 to 106.
    write(vault / "s1.audio" / "a.wav", recording(6.0));
    commands::Routes routes;
    refine::install_commands(routes);
    const Json req = {{"sessionId", "s1"},
                      {"steps", {"words"}},
                      {"sections", {{{"sectionId", "a"}, {"ranges", {{{"from", 100.0}, {"to", 106.0}}}}}}},
                      {"lang", "en"},
                      {"wordsPluginId", "words.transcribe-2-nano"}};
    const Json id = call(routes, "refine_start", {{"req", req}});
    ASSERT_TRUE(id.is_string()) << id.dump();

    Json status;
    // On a timeout the loop ends with the state still running, and the check for done then fails
    // and prints the status.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    double progress = 0;
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        status = call(routes, "refine_status", {{"jobId", id}});
        ASSERT_TRUE(status.contains("state")) << status.dump();
        // Indexing a non-const Json adds a null for a missing key, so this also covers a status
        // that has no words entry yet.
        if (status["words"].is_object()) {
            EXPECT_GE(status["words"]["progress"].get<double>(), progress) << "progress never falls back";
            progress = status["words"]["progress"].get<double>();
        }
    } while (status["state"] == "running" && std::chrono::steady_clock::now() < give_up);

    ASSERT_EQ(status["state"], "done") << status.dump(2);
    EXPECT_EQ(status["words"]["status"], "done") << status.dump(2);
    EXPECT_EQ(status["words"]["pluginId"], "words.transcribe-2-nano");
    const Json & words = status["sectionWords"]["a"];
    ASSERT_TRUE(words.is_array()) << status.dump(2);
    // This has to be an ASSERT: the loop below indexes want by the same i, which is in range only
    // for three words.
    ASSERT_EQ(words.size(), 3u) << words.dump();
    const std::vector<std::string> want = {"good", "morning", "team"};
    double previous = 100.0;
    for (size_t i = 0; i < words.size(); ++i) {
        EXPECT_EQ(words[i]["word"], want[i]);
        EXPECT_EQ(words[i]["sectionId"], "a");
        // Times on the meeting's line: the recording starts at 100 s.
        const double start = words[i]["start"], end = words[i]["end"];
        EXPECT_GE(start, previous - 1e-9) << words[i];
        EXPECT_LE(start, end) << words[i];
        EXPECT_LE(end, 106.0 + 1e-9) << words[i];
        // Only starts are compared with one another, so neighbouring words may overlap. A word 0.5
        // s into the recording should start near 100.5; the 1e-9 allows for rounding.
        previous = start;
    }
}

}  // namespace
