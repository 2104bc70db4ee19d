// The fuzz input as a file on disk, since the readers take paths, and the
// steps every file reader's fuzzer takes.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "transcribe.h"

struct FuzzFile {
    FuzzFile(const uint8_t * data, size_t size) {
        path = "/tmp/ossler-fuzz-" + std::to_string(getpid()) + ".bin";
        FILE * f = std::fopen(path.c_str(), "wb");
        if (!f) std::abort();
        if (size && std::fwrite(data, 1, size, f) != size) std::abort();
        std::fclose(f);
    }
    ~FuzzFile() { std::remove(path.c_str()); }
    std::string path;
};

// The engine's log off, once per process: most inputs are damaged files,
// each of which would log its refusal.
inline void quiet_log() {
    static const bool quiet = [] {
        transcribe_log_set(transcribe_log_disabled, nullptr);
        return true;
    }();
    (void)quiet;
}

// The file through the load entry point, the model (if any) freed again.
inline void load_and_free(const std::string & path) {
    transcribe_model * model = nullptr;
    transcribe_model_load_file(path.c_str(), nullptr, &model);
    transcribe_model_free(model);
}
