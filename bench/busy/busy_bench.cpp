// The engine's default thread count while other programs keep processors
// busy: the parakeet encoder (real-size synthetic Q8_0 model, one 18 s
// window) with 0, 4 and 6 spinning processes beside it, next to the same
// encoder at fixed thread counts and next to onnxruntime's int8 encoder of
// the same shape at its own default thread count.
//
//   bench_busy [--model PATH] [--busy 0,4,6] [--threads 1,2,4,8] [--rounds 3] [--reps 3] [--window 18]
//              [--peer DIR]
//
// Every round visits every busy level. At a level, one spinning child
// process per busy processor starts, and then, one after the other: our
// encoder at the default thread count, at each fixed count, and the peer
// (when --peer names a copy of the onnxruntime yardstick folder, set up with
// its setup.sh; FASTCONFORMER_ORT_CACHE as for it). Each figure is the best
// of --reps runs after the session's warm-up; the table shows the median over
// the rounds, with the load average measured at each level. Our sessions are
// made once and kept, so every round compares the same sessions.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "cpus.h"
#include "transcribe.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string model;
    std::vector<int> busy = {0, 4, 6};
    std::vector<int> threads = {1, 2, 4, 8};
    int rounds = 3;
    int reps = 3;
    double window_s = 18.0;
    std::string peer;
};

// Processes that keep one processor each busy until they are stopped (or
// this program ends).
class Spinners {
public:
    explicit Spinners(int n) {
        for (int i = 0; i < n; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                volatile uint64_t x = 0;
                for (;;) x = x + 1;
            }
            if (pid > 0) pids_.push_back(pid);
        }
        // Let the scheduler spread them before anything is timed.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ~Spinners() {
        for (pid_t p : pids_) kill(p, SIGKILL);
        for (pid_t p : pids_) {
            int status = 0;
            while (waitpid(p, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    Spinners(const Spinners &) = delete;
    Spinners & operator=(const Spinners &) = delete;

private:
    std::vector<pid_t> pids_;
};

struct Figure {
    double encoder_ms = 0, window_ms = 0;
};

struct Session {
    int threads = 0;  // 0: the engine's default
    transcribe_session * s = nullptr;
};

bool run_once(transcribe_session * s, const std::vector<float> & pcm, Figure & f) {
    const auto t0 = Clock::now();
    if (transcribe_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr) != TRANSCRIBE_STATUS_OK) return false;
    f.window_ms = bench::ms_since(t0);
    transcribe_timings tm;
    transcribe_timings_init(&tm);
    transcribe_get_timings(s, &tm);
    f.encoder_ms = tm.encode_ms;
    return true;
}

// The best of `reps` runs (by encoder time).
bool best_of(transcribe_session * s, const std::vector<float> & pcm, int reps, Figure & best) {
    best.encoder_ms = 1e30;
    for (int r = 0; r < reps; ++r) {
        Figure f;
        if (!run_once(s, pcm, f)) return false;
        if (f.encoder_ms < best.encoder_ms) best = f;
    }
    return true;
}

// The peer's best time for the window at its own default thread count
// (intraOpNumThreads 0); negative when it cannot be run.
double peer_ms(const Options & o) {
    const std::string cmd = "node '" + o.peer + "/bench.mjs' --models int8 --threads 0 --seconds " +
                            std::to_string(static_cast<int>(o.window_s)) + " --runs " + std::to_string(o.reps) +
                            " 2>/dev/null";
    FILE * p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    double ms = -1;
    char line[4096];
    while (std::fgets(line, sizeof line, p)) {
        const char * at = std::strstr(line, "\"min_ms\":");
        if (at) ms = std::atof(at + 9);
    }
    return pclose(p) == 0 ? ms : -1;
}

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string cell(double ms) {
    char b[32];
    if (ms < 0) return "-";
    std::snprintf(b, sizeof b, "%.0f", ms);
    return b;
}

}  // namespace

int main(int argc, char ** argv) {
    Options o;
    const bool ok = bench::parse_cli(
        argc, argv,
        {{"--model", [&](const char * v) { o.model = v; }},
         {"--busy", [&](const char * v) { o.busy = bench::parse_list<int>(v); }},
         {"--threads", [&](const char * v) { o.threads = bench::parse_list<int>(v); }},
         {"--rounds", [&](const char * v) { o.rounds = bench::at_least_one(v); }},
         {"--reps", [&](const char * v) { o.reps = bench::at_least_one(v); }},
         {"--window", [&](const char * v) { o.window_s = bench::seconds_at_least_one(v); }},
         {"--peer", [&](const char * v) { o.peer = v; }}},
        "bench_busy [--model PATH] [--busy 0,4,6] [--threads 1,2,4,8] [--rounds N] [--reps N] [--window S] "
        "[--peer DIR]");
    if (!ok) return 2;
    if (o.model.empty()) o.model = bench::real_size_parakeet_q8_0();
    if (o.model.empty()) return 1;
    transcribe_log_set(transcribe_log_disabled, nullptr);

    transcribe_model * model = nullptr;
    if (transcribe_model_load_file(o.model.c_str(), nullptr, &model) != TRANSCRIBE_STATUS_OK) {
        std::fprintf(stderr, "cannot load %s\n", o.model.c_str());
        return 1;
    }
    const std::vector<float> pcm = bench::speech_like_audio(o.window_s);
    std::vector<Session> sessions{{0, nullptr}};
    for (int t : o.threads) sessions.push_back({t, nullptr});
    for (Session & s : sessions) {
        transcribe_session_params sp;
        transcribe_session_params_init(&sp);
        sp.n_threads = s.threads;
        Figure warm;
        if (transcribe_session_init(model, &sp, &s.s) != TRANSCRIBE_STATUS_OK || !run_once(s.s, pcm, warm)) {
            std::fprintf(stderr, "cannot run the model at %d threads\n", s.threads);
            return 1;
        }
    }
    std::printf("model %s, %.0f s window, %d processors usable; best of %d runs, median of %d rounds\n",
                o.model.c_str(), o.window_s, cpus::usable(cpus::now()), o.reps, o.rounds);

    // [busy][threads] → encoder ms per round; threads 0 is the default.
    std::map<int, std::map<int, std::vector<double>>> enc, window;
    std::map<int, std::vector<double>> peer, load, chosen;
    for (int r = 1; r <= o.rounds; ++r) {
        for (int busy : o.busy) {
            Spinners spin(busy);
            load[busy].push_back(bench::load_average());
            for (Session & s : sessions) {
                const int32_t picked = s.threads == 0 ? cpus::default_threads(8) : s.threads;
                Figure f;
                if (!best_of(s.s, pcm, o.reps, f)) {
                    std::fprintf(stderr, "run failed\n");
                    return 1;
                }
                enc[busy][s.threads].push_back(f.encoder_ms);
                window[busy][s.threads].push_back(f.window_ms);
                if (s.threads == 0) chosen[busy].push_back(picked);
                std::printf("round %d  busy %d  %-8s threads %-2d  encoder %7.1f ms  window %7.1f ms  (load %.1f)\n", r,
                            busy, s.threads == 0 ? "default" : "fixed", picked, f.encoder_ms, f.window_ms,
                            bench::load_average());
                std::fflush(stdout);
            }
            if (!o.peer.empty()) {
                const double ms = peer_ms(o);
                peer[busy].push_back(ms);
                std::printf("round %d  busy %d  onnxruntime int8 at its default: %.1f ms\n", r, busy, ms);
                std::fflush(stdout);
            }
        }
    }

    std::printf("\nencoder ms, %.0f s window (median over rounds)\n", o.window_s);
    std::printf("%-5s %-6s %-16s", "busy", "load", "default (thr)");
    for (int t : o.threads) std::printf(" %7s", ("fixed " + std::to_string(t)).c_str());
    std::printf(" %-11s %-8s %-9s %-10s %s\n", "best fixed", "def/best", "ort def", "def/ort", "default window ms");
    for (int busy : o.busy) {
        const double def = median(enc[busy][0]);
        double best = 1e30;
        int best_t = 0;
        for (int t : o.threads) {
            const double m = median(enc[busy][t]);
            if (m < best) best = m, best_t = t;
        }
        const double ort = median(peer[busy]);
        char d[32];
        std::snprintf(d, sizeof d, "%s (%.0f)", cell(def).c_str(), median(chosen[busy]));
        std::printf("%-5d %-6.1f %-16s", busy, median(load[busy]), d);
        for (int t : o.threads) std::printf(" %7s", cell(median(enc[busy][t])).c_str());
        char b[32];
        std::snprintf(b, sizeof b, "%s (%d)", cell(best).c_str(), best_t);
        std::printf(" %-11s %-8.2f %-9s %-10s %s\n", b, def / best, cell(ort).c_str(),
                    ort > 0 ? std::to_string(def / ort).substr(0, 4).c_str() : "-", cell(median(window[busy][0])).c_str());
    }
    for (Session & s : sessions) transcribe_session_free(s.s);
    transcribe_model_free(model);
    return 0;
}
