// Shared pieces of the refine tests: temporary folders, small executable
// scripts, and a registered job to run workers for.
#pragma once

#include <filesystem>
#include <string>

#include "../../platform/tests/path_front.h"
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

namespace rtest {

// Puts a folder first on PATH while alive.
using ossler_test::PathFront;

// A WAV file: "RIFF" header, a "fmt " chunk of 16 bytes (or the extensible
// form of 40 with the sub-format code), then "data" with the samples.
std::string wav_bytes(uint32_t rate, uint16_t channels, const std::vector<int16_t> & samples, uint16_t format = 1,
                      uint16_t bits = 16, bool extensible = false);

// Puts a recording into <vault>/<id>.audio/<section>.<ext>.
fs::path put_recording(const fs::path & vault, const std::string & id, const std::string & section,
                       const std::string & ext, const std::string & bytes);

}  // namespace rtest
