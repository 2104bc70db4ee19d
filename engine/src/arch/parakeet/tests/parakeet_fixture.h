// Shared pieces of the parakeet tests: a scratch folder, a log capture,
// writing a tiny model file from a Plan, and loading it.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "arch/parakeet/parakeet_model.h"
#include "modelwriter.h"
#include "profiles/parakeet_profile.h"
#include "transcribe.h"

namespace parakeet_test {

namespace pk = modelwriter::parakeet;

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/ossler-parakeet-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string file(const std::string & name) const { return (std::filesystem::path(path_) / name).string(); }

private:
    std::string path_;
};

// Keeps every engine log line while alive.
class LogCapture {
public:
    LogCapture() { transcribe_log_set(&LogCapture::on_log, this); }
    ~LogCapture() { transcribe_log_set(nullptr, nullptr); }
    std::vector<std::pair<int, std::string>> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // The error-level lines, in order.
    std::vector<std::string> errors() {
        std::vector<std::string> out;
        for (const auto & l : lines()) {
            if (l.first == TRANSCRIBE_LOG_ERROR) out.push_back(l.second);
        }
        return out;
    }
    bool has_line(int level, const std::string & text) {
        for (const auto & l : lines()) {
            if (l.first == level && l.second == text) return true;
        }
        return false;
    }
    std::string all() {
        std::string s;
        for (const auto & l : lines()) s += std::to_string(l.first) + ": " + l.second + "\n";
        return s;
    }

private:
    static void on_log(transcribe_log_level level, const char * msg, void * self) {
        auto * c = static_cast<LogCapture *>(self);
        std::lock_guard<std::mutex> lock(c->mutex_);
        c->lines_.emplace_back(level, msg);
    }
    std::mutex mutex_;
    std::vector<std::pair<int, std::string>> lines_;
};

// Sets an environment variable for its lifetime (null: unset).
class ScopedEnv {
public:
    ScopedEnv(const char * name, const char * value) : name_(name) {
        if (const char * old = std::getenv(name)) {
            had_ = true;
            old_ = old;
        }
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (had_) {
            setenv(name_.c_str(), old_.c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }

private:
    std::string name_, old_;
    bool had_ = false;
};

struct ModelDeleter {
    void operator()(transcribe_model * m) const { transcribe_model_free(m); }
};
struct SessionDeleter {
    void operator()(transcribe_session * s) const { transcribe_session_free(s); }
};
using ModelPtr = std::unique_ptr<transcribe_model, ModelDeleter>;
using SessionPtr = std::unique_ptr<transcribe_session, SessionDeleter>;

// Writes the plan (with extra key edits applied after it) and loads it.
struct Loaded {
    transcribe_status status = TRANSCRIBE_STATUS_OK;
    ModelPtr model;
    const transcribe::parakeet::ParakeetModel * pk() const {
        return dynamic_cast<const transcribe::parakeet::ParakeetModel *>(model.get());
    }
};

template <typename Edit>
Loaded write_and_load(const TempDir & dir, const pk::Plan & plan, Edit && edit, uint64_t seed = 7) {
    modelwriter::GgufBuilder b(seed);
    pk::build(b, plan);
    edit(b);
    const std::string path = dir.file("model.gguf");
    EXPECT_TRUE(b.write(path));
    Loaded out;
    transcribe_model * m = nullptr;
    out.status = transcribe_model_load_file(path.c_str(), nullptr, &m);
    out.model.reset(m);
    return out;
}

inline Loaded write_and_load(const TempDir & dir, const pk::Plan & plan) {
    return write_and_load(dir, plan, [](modelwriter::GgufBuilder &) {});
}

inline SessionPtr new_session(transcribe_model * m, int32_t threads = 2) {
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = threads;
    transcribe_session * s = nullptr;
    EXPECT_EQ(transcribe_session_init(m, &sp, &s), TRANSCRIBE_STATUS_OK);
    return SessionPtr(s);
}

// A deterministic test signal: a few tones with some noise.
inline std::vector<float> test_audio(int64_t n, uint32_t seed = 1) {
    std::vector<float> v(static_cast<size_t>(n));
    uint32_t x = seed * 2654435761u + 1;
    for (int64_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        const float noise = static_cast<float>(x >> 8) / static_cast<float>(1 << 24) - 0.5f;
        const double t = static_cast<double>(i) / 16000.0;
        v[static_cast<size_t>(i)] =
            static_cast<float>(0.3 * std::sin(2 * M_PI * 440 * t) + 0.2 * std::sin(2 * M_PI * 1250 * t)) + 0.05f * noise;
    }
    return v;
}

}  // namespace parakeet_test
