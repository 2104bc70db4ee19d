// The engine's default thread count while other programs keep processors
// busy: a model's whole window (by default the parakeet encoder and decoder,
// real-size synthetic Q8_0 model, one 18 s window) with spinning processes
// beside it, next to the same model at fixed thread counts and next to
// onnxruntime at its own default thread count on the same processors.
//
//   bench_busy [--model PATH] [--busy 0,4,7,10] [--threads 1,2,3,4,7] [--place pinned,spread]
//              [--rounds 3] [--reps 3] [--window 18] [--peer DIR] [--peer-kind encoder|moonshine]
//
// Run it under taskset: the processors it may use are "its own". Every round
// visits every placement and busy level. At a level, one spinning child
// process per busy loop starts: "pinned" puts loop i on the i-th of the
// program's own processors (round robin, so 10 loops on 7 processors put two
// on three of them), "spread" lets every loop run anywhere on the machine.
// Then, one after the other: our model at the default thread count, at each
// fixed count, and the peer (when --peer names a copy of a yardstick folder
// set up with its setup.sh: fastconformer-ort for --peer-kind encoder,
// comparing the encoder; moonshine-ort for --peer-kind moonshine, comparing
// the whole window, encoder and decoder, on spoken English; the peer's cache
// variable as for it). The peer inherits this program's processors. Each
// figure is the best of --reps runs after the session's warm-up; the table
// shows the median over the rounds with the load average measured at each
// level. Our sessions are made once and kept, so every round compares the
// same sessions.
#include <sched.h>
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
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_session.h"
#include "bench_support.h"
#include "cpus.h"
#include "transcribe.h"
#include "wav.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string model;
    std::vector<int> busy = {0, 4, 7, 10};
    std::vector<int> threads = {1, 2, 3, 4, 7};
    std::vector<std::string> place = {"pinned", "spread"};
    int rounds = 3;
    int reps = 3;
    double window_s = 18.0;
    std::string peer;
    std::string peer_kind = "encoder";
};

std::vector<int> cpus_of(const cpu_set_t & set) {
    std::vector<int> out;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) out.push_back(c);
    return out;
}

// Processes that keep one processor each busy until they are stopped (or
// this program ends). `where[i]` is the set loop i may run on.
class Spinners {
public:
    explicit Spinners(const std::vector<cpu_set_t> & where) {
        for (const cpu_set_t & set : where) {
            const pid_t pid = fork();
            if (pid == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                sched_setaffinity(0, sizeof set, &set);
                volatile uint64_t x = 0;
                for (;;) x = x + 1;
            }
            if (pid > 0) pids_.push_back(pid);
        }
        // Let the scheduler place them before anything is timed.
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

std::vector<cpu_set_t> placement(const std::string & place, int busy, const std::vector<int> & own) {
    std::vector<cpu_set_t> out(static_cast<size_t>(busy));
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    for (int i = 0; i < busy; ++i) {
        cpu_set_t & s = out[static_cast<size_t>(i)];
        CPU_ZERO(&s);
        if (place == "pinned") {
            CPU_SET(own[static_cast<size_t>(i) % own.size()], &s);
        } else {
            for (long c = 0; c < online; ++c) CPU_SET(static_cast<int>(c), &s);
        }
    }
    return out;
}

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
    f.encoder_ms = bench::timings_of(s).encode_ms;
    return true;
}

// The best of `reps` runs (by what the table compares).
bool best_of(transcribe_session * s, const std::vector<float> & pcm, int reps, bool whole, Figure & best) {
    double best_key = 1e30;
    for (int r = 0; r < reps; ++r) {
        Figure f;
        if (!run_once(s, pcm, f)) return false;
        const double key = whole ? f.window_ms : f.encoder_ms;
        if (key < best_key) best = f, best_key = key;
    }
    return true;
}

void write_wav(const std::string & path, const std::vector<float> & pcm) {
    const std::string w = bench::wav_of(
        pcm, [](float x) { return static_cast<int16_t>(std::clamp(x, -1.0f, 32767.0f / 32768.0f) * 32768.0f); });
    std::ofstream(path, std::ios::binary).write(w.data(), static_cast<std::streamsize>(w.size()));
}

// The peer's time at its own default thread count (intraOpNumThreads 0): the
// encoder's best of --reps (encoder peer) or the median encoder plus decoder
// time of --reps runs (moonshine peer); negative when it cannot be run.
double peer_ms(const Options & o, const std::string & wav) {
    std::string cmd;
    if (o.peer_kind == "moonshine") {
        cmd = "node '" + o.peer + "/transcribe.mjs' '" + wav + "' --threads 0 --runs " + std::to_string(o.reps) +
              " 2>/dev/null";
    } else {
        cmd = "node '" + o.peer + "/bench.mjs' --models int8 --threads 0 --seconds " +
              std::to_string(static_cast<int>(o.window_s)) + " --runs " + std::to_string(o.reps) + " 2>/dev/null";
    }
    FILE * p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    double ms = -1;
    char line[1 << 16];
    while (std::fgets(line, sizeof line, p)) {
        if (o.peer_kind == "moonshine") {
            const char * e = std::strstr(line, "\"encode_ms\":");
            const char * d = std::strstr(line, "\"decode_ms\":");
            if (e && d) ms = std::atof(e + 12) + std::atof(d + 12);
        } else if (const char * at = std::strstr(line, "\"min_ms\":")) {
            ms = std::atof(at + 9);
        }
    }
    return pclose(p) == 0 ? ms : -1;
}

// "pinned,spread" -> {"pinned", "spread"}.
std::vector<std::string> words(const char * s) {
    std::vector<std::string> out;
    std::string w;
    for (const char * p = s;; ++p) {
        if (*p == ',' || *p == 0) {
            if (!w.empty()) out.push_back(w);
            w.clear();
            if (*p == 0) break;
        } else {
            w += *p;
        }
    }
    return out;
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
         {"--place", [&](const char * v) { o.place = words(v); }},
         {"--rounds", [&](const char * v) { o.rounds = bench::at_least_one(v); }},
         {"--reps", [&](const char * v) { o.reps = bench::at_least_one(v); }},
         {"--window", [&](const char * v) { o.window_s = bench::seconds_at_least_one(v); }},
         {"--peer", [&](const char * v) { o.peer = v; }},
         {"--peer-kind", [&](const char * v) { o.peer_kind = v; }}},
        "bench_busy [--model PATH] [--busy 0,4,7,10] [--threads 1,2,3,4,7] [--place pinned,spread] [--rounds N] "
        "[--reps N] [--window S] [--peer DIR] [--peer-kind encoder|moonshine]");
    if (!ok) return 2;
    for (const std::string & p : o.place) {
        if (p != "pinned" && p != "spread") {
            std::fprintf(stderr, "--place takes pinned and spread\n");
            return 2;
        }
    }
    if (o.peer_kind != "encoder" && o.peer_kind != "moonshine") {
        std::fprintf(stderr, "--peer-kind takes encoder or moonshine\n");
        return 2;
    }
    const bool whole = o.peer_kind == "moonshine";
    if (!bench::model_or_real_size_parakeet_q8_0(o.model)) return 1;
    transcribe_log_set(transcribe_log_disabled, nullptr);

    cpu_set_t mine;
    CPU_ZERO(&mine);
    if (sched_getaffinity(0, sizeof mine, &mine) != 0) return 1;
    const std::vector<int> own = cpus_of(mine);

    transcribe_model * model = nullptr;
    if (transcribe_model_load_file(o.model.c_str(), nullptr, &model) != TRANSCRIBE_STATUS_OK) {
        std::fprintf(stderr, "cannot load %s\n", o.model.c_str());
        return 1;
    }
    std::vector<float> pcm = whole ? bench::spoken_english(o.window_s) : bench::speech_like_audio(o.window_s);
    if (pcm.empty()) {
        std::fprintf(stderr, "no speech (espeak-ng and sox are needed)\n");
        return 1;
    }
    char wav_dir[] = "/tmp/ossler-bench-busy-XXXXXX";
    const std::string wav = mkdtemp(wav_dir) ? std::string(wav_dir) + "/window.wav" : std::string();
    if (!wav.empty()) write_wav(wav, pcm);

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
    std::string own_text;
    for (int c : own) own_text += (own_text.empty() ? "" : ",") + std::to_string(c);
    std::printf("model %s, %.0f s window, processors %s (%zu) of %ld; best of %d runs, median of %d rounds; %s\n",
                o.model.c_str(), o.window_s, own_text.c_str(), own.size(), sysconf(_SC_NPROCESSORS_ONLN), o.reps,
                o.rounds, whole ? "whole window (encoder and decoder) compared" : "encoder compared");

    // [place][busy][threads] -> ms per round; threads 0 is the default.
    using Table = std::map<std::string, std::map<int, std::map<int, std::vector<double>>>>;
    Table enc, window;
    std::map<std::string, std::map<int, std::vector<double>>> peer, load, chosen;
    for (int r = 1; r <= o.rounds; ++r) {
        for (const std::string & place : o.place) {
            for (int busy : o.busy) {
                Spinners spin(placement(place, busy, own));
                load[place][busy].push_back(bench::load_average());
                for (Session & s : sessions) {
                    Figure f;
                    if (!best_of(s.s, pcm, o.reps, whole, f)) {
                        std::fprintf(stderr, "run failed\n");
                        return 1;
                    }
                    const int32_t picked = s.threads == 0 ? cpus::default_threads(8) : s.threads;
                    enc[place][busy][s.threads].push_back(f.encoder_ms);
                    window[place][busy][s.threads].push_back(f.window_ms);
                    if (s.threads == 0) chosen[place][busy].push_back(picked);
                    std::printf("round %d  %s  busy %-2d  %-8s threads %-2d  encoder %7.1f ms  window %7.1f ms  (load %.1f)\n",
                                r, place.c_str(), busy, s.threads == 0 ? "default" : "fixed", picked, f.encoder_ms,
                                f.window_ms, bench::load_average());
                    std::fflush(stdout);
                }
                if (!o.peer.empty()) {
                    const double ms = peer_ms(o, wav);
                    peer[place][busy].push_back(ms);
                    std::printf("round %d  %s  busy %-2d  onnxruntime at its default: %.1f ms\n", r, place.c_str(),
                                busy, ms);
                    std::fflush(stdout);
                }
            }
        }
    }

    const Table & compared = whole ? window : enc;
    std::printf("\n%s ms, %.0f s window, processors %s (median over rounds)\n", whole ? "window" : "encoder",
                o.window_s, own_text.c_str());
    std::printf("%-7s %-5s %-6s %-15s", "place", "busy", "load", "default (thr)");
    for (int t : o.threads) std::printf(" %8s", ("fixed " + std::to_string(t)).c_str());
    std::printf(" %-11s %-8s %-8s %-8s %s\n", "best fixed", "def/best", "ort def", "def/ort",
                whole ? "default encoder ms" : "default window ms");
    for (const std::string & place : o.place) {
        for (int busy : o.busy) {
            auto & row = compared.at(place).at(busy);
            const double def = median(row.at(0));
            double best = 1e30;
            int best_t = 0;
            for (int t : o.threads) {
                const double m = median(row.at(t));
                if (m < best) best = m, best_t = t;
            }
            const double ort = median(peer[place][busy]);
            char d[32];
            std::snprintf(d, sizeof d, "%s (%.0f)", cell(def).c_str(), median(chosen[place][busy]));
            std::printf("%-7s %-5d %-6.1f %-15s", place.c_str(), busy, median(load[place][busy]), d);
            for (int t : o.threads) std::printf(" %8s", cell(median(row.at(t))).c_str());
            char b[32], q[32];
            std::snprintf(b, sizeof b, "%s (%d)", cell(best).c_str(), best_t);
            std::snprintf(q, sizeof q, "%.2f", ort > 0 ? def / ort : -1.0);
            const auto & other = whole ? enc : window;
            std::printf(" %-11s %-8.2f %-8s %-8s %s\n", b, def / best, cell(ort).c_str(), ort > 0 ? q : "-",
                        cell(median(other.at(place).at(busy).at(0))).c_str());
        }
    }
    for (Session & s : sessions) transcribe_session_free(s.s);
    transcribe_model_free(model);
    if (!wav.empty()) {
        std::remove(wav.c_str());
        rmdir(wav_dir);
    }
    return 0;
}
