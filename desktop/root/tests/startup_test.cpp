#include <gtest/gtest.h>

#include "root/startup.h"

namespace {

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

}  // namespace
