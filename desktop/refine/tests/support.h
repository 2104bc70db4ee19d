// Shared pieces of the refine tests: temporary folders, small executable
// scripts, and a registered job to run workers for.
#pragma once

#include <filesystem>
#include <string>

#include "refine/jobs.h"

namespace rtest {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir & operator=(const TempDir &) = delete;
    const fs::path & path() const { return path_; }
    fs::path operator/(const std::string & name) const { return path_ / name; }

private:
    fs::path path_;
};

// Writes an executable /bin/sh script with the body.
fs::path script(const fs::path & path, const std::string & body);

// Writes a file with the bytes.
void write_file(const fs::path & path, const std::string & bytes);
std::string read_file(const fs::path & path);

// A job registered for session "s1" with the given steps (no thread runs
// it), and its cancel flag.
struct Job {
    refine::CancelFlag cancel;
    std::string id;
};
Job registered_job(std::vector<std::string> steps = {"diarize"});

// True while a process with this id exists (a zombie counts as gone).
bool alive(pid_t pid);

}  // namespace rtest
