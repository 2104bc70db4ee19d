// A model and a session for one benchmark configuration, opened from a file
// and freed together.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "transcribe.h"

namespace bench {

// The model at `path` loaded for `backend`; null after "<who>cannot load
// <path>" when it cannot be loaded.
inline transcribe_model * load_model(const std::string & path, int32_t backend, const char * who = "") {
    transcribe_model_load_params lp;
    transcribe_model_load_params_init(&lp);
    lp.backend = backend;
    transcribe_model * model = nullptr;
    if (transcribe_model_load_file(path.c_str(), &lp, &model) != TRANSCRIBE_STATUS_OK) {
        std::fprintf(stderr, "%scannot load %s\n", who, path.c_str());
        return nullptr;
    }
    return model;
}

// The engine's own timings of the last run of `session`.
inline transcribe_timings timings_of(const transcribe_session * session) {
    transcribe_timings tm;
    transcribe_timings_init(&tm);
    transcribe_get_timings(session, &tm);
    return tm;
}

// A loaded model and a session with `threads` threads; frees both.
struct BenchSession {
    transcribe_model * model = nullptr;
    transcribe_session * session = nullptr;
    double load_s = 0;  // time to load the model

    BenchSession() = default;
    BenchSession(const BenchSession &) = delete;
    BenchSession & operator=(const BenchSession &) = delete;
    ~BenchSession() {
        if (session) transcribe_session_free(session);
        if (model) transcribe_model_free(model);
    }

    // False (after a message starting with `who`) when the model or the
    // session cannot be made.
    bool open(const std::string & path, int threads, int32_t backend = TRANSCRIBE_BACKEND_AUTO, const char * who = "") {
        const auto t0 = std::chrono::steady_clock::now();
        model = load_model(path, backend, who);
        if (!model) return false;
        load_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        transcribe_session_params sp;
        transcribe_session_params_init(&sp);
        sp.n_threads = threads;
        if (transcribe_session_init(model, &sp, &session) != TRANSCRIBE_STATUS_OK) {
            std::fprintf(stderr, "%scannot start a session on %s\n", who, path.c_str());
            return false;
        }
        return true;
    }
};

}  // namespace bench
