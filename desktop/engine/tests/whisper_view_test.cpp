// ossler-desktop itself with a legacy whisper model file chosen as the speech
// model: the browser view reports the engine ready and POST /api/transcribe
// answers the model's transcript.
#include <strings.h>  // the client compares header names without case
#include <sys/wait.h>

#include <chrono>

#include "../../platform/tests/path_front.h"
#include "../../platform/tests/program_run.h"
#include "../../platform/tests/view_client.h"
#include "fixtures.h"
#include "platform/atomic_file.h"

namespace engine_test {
namespace {

using namespace std::chrono_literals;

const std::string kProgram = std::string(OSSLER_BIN_DIR) + "/ossler-desktop";

class WhisperView : public EngineTest {};

// Runs the real program as a child process and goes the way a browser does: open the one-time
// link, take the cookie it gives, then call the API with that cookie.
TEST_F(WhisperView, BrowserViewTranscribesWithALegacyModel) {
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "needs a display and a session bus (run under xvfb-run dbus-run-session)";
    const auto model = home_ / "ggml-tiny.bin";
    // An ASSERT that fails inside the helper returns only from the helper; this wrapper ends the
    // test as well.
    ASSERT_NO_FATAL_FAILURE(write_whisper_story(model, true));

    // A fake opener records the browser view's one-time link.
    const auto bin = home_ / "bin";
    const auto opened = home_ / "opened";
    ASSERT_TRUE(ossler_test::write_fake_opener(bin, opened));
    ::setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
    ::setenv("TAVELLE_OSSLER_DATA_DIR", (home_ / "program-data").c_str(), 1);
    ::setenv("OSSLER_TEST_OPEN_IN_BROWSER", "1", 1);
    use_model(model);
    const std::string err_file = (home_ / "stderr").string();
    pid_t pid = 0;
    int spawned = -1;
    {
        // Scoped to the start of the program, so the fake opener's folder is in front only while
        // the child is launched.
        const ossler_test::PathFront front(bin);
        spawned = ossler_test::start_program(kProgram, err_file, pid);
    }
    // The child has its own copy of the environment by now. Clearing these before the check below
    // keeps them from later tests even when the start failed.
    for (const char * v : {"TAVELLE_OSSLER_DATA_DIR", "OSSLER_TEST_OPEN_IN_BROWSER"}) ::unsetenv(v);
    ASSERT_EQ(spawned, 0);

    const std::string link = ossler_test::opened_link(opened, 30s);
    const std::string prefix = "http://127.0.0.1:";
    ASSERT_EQ(link.rfind(prefix, 0), 0u) << link << platform::read_file(err_file).value_or("");
    // stoi stops at the first character that is not a digit, so "8123/?k=abc" gives 8123.
    const auto port = static_cast<std::uint16_t>(std::stoi(link.substr(prefix.size())));
    // Takes the part from "/?k=" up to the line end, without the newline the opener recorded.
    const std::string path = link.substr(link.find("/?k="), link.find('\n') - link.find("/?k="));

    twin_test::Client c(port);
    const auto admitted = c.get(path);
    EXPECT_EQ(admitted.status, 303);
    const std::string set = admitted.header("set-cookie");
    // Keeps only the name=value pair; the attributes after the first semicolon are not sent back
    // by a client.
    c.cookie = set.substr(0, set.find(';'));
    const auto state = c.get("/api/transcribe");
    EXPECT_EQ(state.status, 200);
    EXPECT_NE(state.body.find(R"("ready":true)"), std::string::npos) << state.body;
    // The path shows that the chosen file is in use and not some other model that is also ready.
    EXPECT_NE(state.body.find(model.string()), std::string::npos) << state.body;
    const auto answer = c.send({"POST", "/api/transcribe?lang=auto", wav({.samples = tone(32000)}), true,
                                {"Content-Type: audio/wav"}});
    EXPECT_EQ(answer.status, 200) << answer.body;
    // The tone is 32000 samples, 2 s at 16 kHz, so the second segment is held to 1020-2000 ms. Its
    // 980 ms are shared by two words, 490 each, which puts the bound at 1510.
    EXPECT_EQ(answer.body,
              R"({"text":"hello world the cat","words":[{"w":"hello","t0":0,"t1":500},{"w":"world","t0":500,"t1":1000},)"
              R"({"w":"the","t0":1020,"t1":1510},{"w":"cat","t0":1510,"t1":2000}]})");

    const int status = ossler_test::end_program(pid);
    // An exit code means something only after a normal exit, so an end by signal is caught here
    // first.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << platform::read_file(err_file).value_or("");
}

}  // namespace
}  // namespace engine_test
