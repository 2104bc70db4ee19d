/*
 * Tests two parts of start-up: the engine check, as a flag lookup and as report text, and the
 * choice of the active locale. The engine cases are plain calls compared with fixed results. Each
 * locale case runs the start-up in a child process with its own data folder, and only the exit
 * code brings the verdict back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "../../platform/tests/temp_dir.h"
#include "i18n/i18n.h"
#include "platform/atomic_file.h"
#include "root/startup.h"

namespace {

// The flag must match a whole argument, neither longer nor shorter, and counts at any index, even
// 0.
TEST(EngineCheck, Arguments) {
    const char * a1[] = {"ossler-desktop", "--foo", "--engine-check"};
    const char * a2[] = {"ossler-desktop", "--engine-checks"};
    const char * a3[] = {"ossler-desktop", "--engine"};
    const char * a4[] = {"--engine-check"};
    EXPECT_TRUE(launch::wants_engine_check(3, a1));
    EXPECT_FALSE(launch::wants_engine_check(2, a2));
    EXPECT_FALSE(launch::wants_engine_check(2, a3));
    EXPECT_TRUE(launch::wants_engine_check(1, a4));
}

TEST(EngineCheck, Report) {
    EXPECT_EQ(launch::engine_check_text(std::nullopt), "engine NOT found (no model on any candidate path)\n");
    EXPECT_EQ(launch::engine_check_text(engine::Engine{"/m/x.gguf", std::nullopt, "harlune.cpp"}),
              "engine ready\n  flavor: harlune.cpp (in-process)\n  cli:    none (in-process only)\n  model:  /m/x.gguf\n");
    EXPECT_EQ(launch::engine_check_text(engine::Engine{"/m/x.bin", std::filesystem::path("/bin/w"), "whisper.cpp"}),
              "engine ready\n  flavor: whisper.cpp (in-process)\n  cli:    /bin/w\n  model:  /m/x.bin\n");
}

// The active locale is read once per process, so each case runs in a fresh
// one; the start-up hands i18n the locale stored in the settings.
class ActiveLocale : public ::testing::Test {
protected:
    // The threadsafe style runs the test binary anew for the child instead of only forking, so no
    // locale read earlier is inherited.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Null stands for no settings file. The child rewrites the file after the first read: with
// "de-x-du" stored, both reads must give "de" although the file then says "de-x-sie".
void expect_active(const char * stored_file, const char * expected) {
    ossler_test::TempDir t;
    EXPECT_EXIT(
        {
            ::setenv("XDG_DATA_HOME", t.path().c_str(), 1);
            ::unsetenv("TAVELLE_OSSLER_DATA_DIR");
            if (stored_file) {
                std::filesystem::create_directories(t / "com.tavelle.ossler");
                (void)platform::write_file_atomic(t / "com.tavelle.ossler/ui.json", stored_file);
            }
            launch::supply_modules();
            const std::string first = i18n::active();
            (void)platform::write_file_atomic(t / "com.tavelle.ossler/ui.json", "{\"locale\": \"de-x-sie\"}");
            std::exit(first == expected && i18n::active() == expected ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << (stored_file ? stored_file : "no file");
}

TEST_F(ActiveLocale, ComesFromTheStoredLocaleAndStays) {
    expect_active(nullptr, "en");
    expect_active("{\"locale\": \"de-x-du\"}", "de");
    expect_active("{\"locale\": \"de-x-sie\"}", "de-x-sie");
    // An unlisted locale and unparsable text both fall back to "en", as a missing file does.
    expect_active("{\"locale\": \"fr\"}", "en");
    expect_active("not json", "en");
}

}  // namespace
