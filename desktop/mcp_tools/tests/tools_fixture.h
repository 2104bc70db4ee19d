// Every tool test runs with its own home, temporary folder and vault, no
// speech model and no summary settings, English messages.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "../../platform/tests/temp_dir.h"
#include "engine/decode.h"
#include "i18n/i18n.h"
#include "mcp_tools/tools.h"

namespace mcp_tools_test {

namespace fs = std::filesystem;
using mcp_tools::Json;

class Tools : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("HOME", home_.path().c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home_ / "share").c_str(), 1);
        ::setenv("TMPDIR", tmp().c_str(), 1);
        for (const char * v : {"TAVELLE_OSSLER_DATA_DIR", "TAVELLE_OSSLER_VAULT_DIR", "TRANSCRIBE_MODEL", "LLM_BASE_URL",
                               "LLM_MODEL", "LLM_API_KEY", "LLM_CLI"})
            ::unsetenv(v);
        fs::create_directories(tmp());
        fs::create_directories(vault());
        i18n::set_active("en");
        engine::testing::set_session_threads(2);
    }
    // The temporary folder goes with this test's home: the next test's
    // folders must not be made inside it.
    void TearDown() override {
        engine::unload();
        ::unsetenv("TMPDIR");
    }

    fs::path tmp() const { return home_ / "tmp"; }
    fs::path vault() const { return home_ / "vault"; }
    std::vector<fs::path> folders() const { return {vault()}; }

    static void write(const fs::path & file, const std::string & bytes) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << bytes;
    }

    // The text of a failure result ("" when the call succeeded).
    static std::string failure(const Json & result) {
        if (!result.value("isError", false)) return "";
        return result["content"][0]["text"];
    }
    // The value of a success result, after checking that its text is that value.
    static Json value(const Json & result) {
        EXPECT_EQ(failure(result), "");
        EXPECT_EQ(result["content"][0]["type"], "text");
        EXPECT_EQ(result["content"][0]["text"], result["structuredContent"].dump());
        return result["structuredContent"];
    }

    ossler_test::TempDir home_;
};

}  // namespace mcp_tools_test
