// An agent test's world: a fresh home and data folder, and a bin folder at
// the front of PATH holding the fake "claude" and "codex" programs.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "agents/status.h"
#include "platform/tests/temp_dir.h"

namespace agents_test {

namespace fs = std::filesystem;

// Holds one environment variable at a given value, or unset when the value is empty, for as long
// as the object lives, and then puts back what was there before.
class Env {
public:
    Env(std::string name, const std::optional<std::string> & value) : name_(std::move(name)) {
        // The old value is copied before the change, because setenv may invalidate the pointer
        // getenv returned. old_ stays empty when the variable was not set, so the destructor
        // unsets it rather than leaving an empty text.
        if (const char * old = std::getenv(name_.c_str())) old_ = old;
        if (value)
            ::setenv(name_.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ~Env() {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }

private:
    std::string name_;
    std::optional<std::string> old_;
};

// The temporary stream closes at the end of its statement, so the text is on disk before the mode
// changes and before a caller runs the file.
inline void write(const fs::path & file, const std::string & text, bool executable = false) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
    if (executable) ::chmod(file.c_str(), 0755);
}

// A file that cannot be opened reads as an empty text, not as an error.
inline std::string read(const fs::path & file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class AgentWorld : public ::testing::Test {
protected:
    void SetUp() override {
        bin_ = dir_ / "bin";
        fs::create_directories(bin_);
        fs::create_directories(dir_ / "home");
        envs_.emplace_back(std::make_unique<Env>("HOME", (dir_ / "home").string()));
        envs_.emplace_back(std::make_unique<Env>("XDG_DATA_HOME", (dir_ / "data").string()));
        envs_.emplace_back(std::make_unique<Env>("TAVELLE_OSSLER_DATA_DIR", std::nullopt));
        envs_.emplace_back(std::make_unique<Env>("ZDOTDIR", std::nullopt));
        envs_.emplace_back(std::make_unique<Env>("FAKE_AGENT_LOG", log().string()));
        // PATH is read before its Env replaces it, so the rest of the old search path stays behind
        // bin_ and scripts still find sh and the like.
        const char * path = std::getenv("PATH");
        envs_.emplace_back(std::make_unique<Env>("PATH", bin_.string() + ":" + (path ? path : "/usr/bin:/bin")));
        agents::forget_probes();
    }
    void TearDown() override {
        // The newest Env goes first: a variable that was set twice remembers its first value in
        // the older object, which must restore last.
        agents::forget_probes();
        while (!envs_.empty()) envs_.pop_back();
    }

    // Puts the fake program on PATH under the harness's program name.
    fs::path install(std::string_view name) {
        const fs::path to = bin_ / std::string(name);
        fs::copy_file(fs::path(OSSLER_SOURCE_DIR) / "tests/fakes/agents/fake-agent", to,
                      fs::copy_options::overwrite_existing);
        ::chmod(to.c_str(), 0755);
        return to;
    }
    // A variable may be set repeatedly in one test. Each call stacks another Env, and TearDown
    // unwinds them.
    void set(const std::string & name, const std::optional<std::string> & value) {
        envs_.emplace_back(std::make_unique<Env>(name, value));
    }
    fs::path log() const { return dir_ / "calls.log"; }
    // The calls the fake programs received, one line each.
    std::vector<std::string> calls() const {
        // A log that was never written gives an empty list.
        std::vector<std::string> out;
        std::ifstream in(log());
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    fs::path data() const { return dir_ / "data" / "com.tavelle.ossler"; }

    ossler_test::TempDir dir_;
    fs::path bin_;
    std::vector<std::unique_ptr<Env>> envs_;
};

}  // namespace agents_test
