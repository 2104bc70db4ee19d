// Helpers shared by the engine's tests and the model families' tests: a
// scratch folder, a capture of the engine log, a scoped environment variable
// and owning handles.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <system_error>
#include <utility>
#include <vector>

#include "transcribe.h"

namespace engine_test {

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/ossler-engine-XXXXXX";
        const char * made = mkdtemp(tmpl);
        if (!made) throw std::runtime_error("cannot make a scratch folder under /tmp");
        path_ = made;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string file(const std::string & name) const { return (std::filesystem::path(path_) / name).string(); }
    const std::string & path() const { return path_; }

private:
    std::string path_;
};

// For a child of fork(): every new thread asks for a stack larger than the
// address space, so none can start (as under a task limit). 0 when so; 3
// when the default cannot be set, 4 when a thread still starts (nothing
// could be shown then).
inline int make_every_thread_start_fail() {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, size_t{1} << 47) != 0 ||
        pthread_setattr_default_np(&attr) != 0) {
        return 3;
    }
    try {
        std::thread([] {}).join();
        return 4;
    } catch (const std::system_error &) {
    }
    return 0;
}

inline void write_bytes(const std::string & path, const std::string & bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// The bytes of the file at `path`; empty when it cannot be read.
inline std::string read_bytes(const std::string & path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Installs a log callback for its lifetime and keeps every message.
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
    bool contains(const std::string & text) {
        for (const auto & l : lines()) {
            if (l.second.find(text) != std::string::npos) return true;
        }
        return false;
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
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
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
        const char * old = std::getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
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
    std::string name_;
    std::string old_;
    bool had_ = false;
};

// Arms one of the engine's test faults (a `testing::` function that takes the
// fault's value, null or false for off) for its lifetime.
template <typename T>
class ScopedFault {
public:
    ScopedFault(void (*arm)(T), T value) : arm_(arm) { arm_(value); }
    ~ScopedFault() { arm_(T{}); }
    ScopedFault(const ScopedFault &) = delete;
    ScopedFault & operator=(const ScopedFault &) = delete;

private:
    void (*arm_)(T);
};

struct ModelDeleter {
    void operator()(transcribe_model * m) const { transcribe_model_free(m); }
};
struct SessionDeleter {
    void operator()(transcribe_session * s) const { transcribe_session_free(s); }
};
struct DiarSessionDeleter {
    void operator()(transcribe_diarize_session * s) const { transcribe_diarize_session_free(s); }
};
using ModelPtr = std::unique_ptr<transcribe_model, ModelDeleter>;
using SessionPtr = std::unique_ptr<transcribe_session, SessionDeleter>;
using DiarSessionPtr = std::unique_ptr<transcribe_diarize_session, DiarSessionDeleter>;

// Runs a program with arguments (no shell), output discarded; true on exit 0.
inline bool run_program(const std::vector<std::string> & argv) {
    std::vector<char *> args;
    for (const auto & a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        std::FILE * null = std::fopen("/dev/null", "w");
        if (null) {
            dup2(fileno(null), STDOUT_FILENO);
            dup2(fileno(null), STDERR_FILENO);
        }
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace engine_test
