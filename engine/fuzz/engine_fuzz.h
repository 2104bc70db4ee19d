// The steps every fuzzer of the engine's file readers takes, around the
// input written to disk.
#pragma once

#include <string>

#include "fuzz_file.h"
#include "transcribe.h"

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
