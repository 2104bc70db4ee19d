// Model files are outside input: whatever integer a file holds in any of its
// integer settings, the load refuses it with a status, or the model loads and
// a short run either works or ends with an error status. An abort, a crash,
// a sanitizer report or a hang would stop the whole desktop program, so every
// case runs in a child process of its own, where such an end is caught and
// named (family, key, value, what happened).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine_test_support.h"
#include "gguf.h"
#include "modelwriter.h"
#include "transcribe.h"

namespace {

using engine_test::TempDir;

// Every family the model writer builds as a GGUF file (one profile per kind
// of file a family's loader tells apart).
const char * const k_profiles[] = {
    "canary",      "canary_qwen",    "cohere",         "ecapa_tdnn",   "funasr_nano",
    "gigaam",      "gigaam_ctc",     "granite5_ctc",   "granite_nar",  "granite_speech",
    "medasr",      "moonshine",      "moonshine_streaming", "moss",    "parakeet",
    "parakeet_rnnt", "parakeet_ctc", "qwen3_asr",      "sensevoice",   "silero_vad",
    "sortformer",  "voxtral",        "voxtral_realtime", "whisper",    "whisper-en",
};

// Not yet refused: cases whose abort or endless run is known and that their
// family's loader does not refuse yet. They are left out of the sweep until
// it does; each is named as "<profile> <key> <value>".
const std::set<std::string> k_not_yet_refused = {};

// Runs of a case instead of the plain one: a translation, a run without
// timestamps, one with a context prompt, one in a language the model names.
constexpr unsigned k_translate = 1, k_no_timestamps = 2, k_prompt = 4, k_language = 8;

struct Case {
    std::string profile;
    size_t plain = 0;              // the profile's file among those written
    std::string key;
    gguf_type type;                // of the scalar, or of the array's elements
    bool array = false;
    std::vector<int32_t> elements; // the written array (arrays only)
    size_t index = 0;              // the element replaced (arrays only)
    int64_t value = 0;
    unsigned options = 0;          // runs instead of the plain one: k_translate, ...

    std::string name() const {
        std::string n = profile;
        n.append(" ").append(key);
        if (array) n.append("[").append(std::to_string(index)).append("]");
        return n.append(" ").append(std::to_string(value));
    }
};

// The vocabulary size a file states: its vocab_size setting, or else the
// length of its longest string list (the token list).
int64_t vocab_size_of(gguf_context * g) {
    int64_t from_key = -1, longest_list = 0;
    for (int64_t i = 0; i < gguf_get_n_kv(g); ++i) {
        const std::string key = gguf_get_key(g, i);
        const gguf_type t = gguf_get_kv_type(g, i);
        if (from_key < 0 && key.ends_with("vocab_size")) {
            if (t == GGUF_TYPE_UINT32) from_key = gguf_get_val_u32(g, i);
            if (t == GGUF_TYPE_INT32) from_key = gguf_get_val_i32(g, i);
        }
        if (t == GGUF_TYPE_ARRAY && gguf_get_arr_type(g, i) == GGUF_TYPE_STRING) {
            longest_list = std::max<int64_t>(longest_list, static_cast<int64_t>(gguf_get_arr_n(g, i)));
        }
    }
    return from_key >= 0 ? from_key : longest_list;
}

// The hostile values of a setting: nothing, minus one (its unsigned wrap for
// an unsigned setting), the vocabulary size (the first id past the last
// token) and a huge one.
std::vector<int64_t> hostile_values(gguf_type type, int64_t vocab) {
    std::vector<int64_t> v = {0, type == GGUF_TYPE_UINT32 ? int64_t(UINT32_MAX) : int64_t(-1), INT32_MAX};
    if (vocab > 0) v.push_back(vocab);
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

// Every case of one profile: each integer setting and each end of each
// integer list, at each hostile value.
std::vector<Case> cases_of(const std::string & profile, size_t plain_index, const std::string & plain) {
    std::vector<Case> out;
    gguf_init_params ip = {true, nullptr};
    gguf_context * g = gguf_init_from_file(plain.c_str(), ip);
    if (!g) return out;
    const int64_t vocab = vocab_size_of(g);
    const std::set<std::string> & skipped = k_not_yet_refused;
    for (int64_t i = 0; i < gguf_get_n_kv(g); ++i) {
        Case base;
        base.profile = profile;
        base.plain = plain_index;
        base.key = gguf_get_key(g, i);
        const gguf_type t = gguf_get_kv_type(g, i);
        std::vector<size_t> indices;
        if (t == GGUF_TYPE_UINT32 || t == GGUF_TYPE_INT32) {
            base.type = t;
            indices.push_back(0);
        } else if (t == GGUF_TYPE_ARRAY && gguf_get_arr_type(g, i) == GGUF_TYPE_INT32) {
            base.type = GGUF_TYPE_INT32;
            base.array = true;
            const size_t n = gguf_get_arr_n(g, i);
            if (n == 0) continue;
            const auto * data = static_cast<const int32_t *>(gguf_get_arr_data(g, i));
            base.elements.assign(data, data + n);
            indices.push_back(0);
            if (n > 1) indices.push_back(n - 1);
        } else {
            continue;
        }
        for (const size_t index : indices) {
            for (const int64_t value : hostile_values(base.type, vocab)) {
                Case c = base;
                c.index = index;
                c.value = value;
                if (!skipped.count(c.name())) out.push_back(std::move(c));
            }
        }
    }
    gguf_free(g);
    return out;
}

// A profile's file as written: its path, bytes and the size of its metadata.
struct Plain {
    std::string path;
    std::string bytes;
    size_t meta_size = 0;
};

// Writes the profile's file with the case's value: the setting keeps its type
// and a list its length, so only the metadata before the tensor data changes,
// and it keeps its size.
bool write_case(const Case & c, const Plain & plain, const std::string & path) {
    gguf_init_params ip = {true, nullptr};
    gguf_context * g = gguf_init_from_file(plain.path.c_str(), ip);
    if (!g) return false;
    if (c.array) {
        std::vector<int32_t> e = c.elements;
        e[c.index] = static_cast<int32_t>(c.value);
        gguf_set_arr_data(g, c.key.c_str(), GGUF_TYPE_INT32, e.data(), e.size());
    } else if (c.type == GGUF_TYPE_UINT32) {
        gguf_set_val_u32(g, c.key.c_str(), static_cast<uint32_t>(c.value));
    } else {
        gguf_set_val_i32(g, c.key.c_str(), static_cast<int32_t>(c.value));
    }
    const bool same_size = gguf_get_meta_size(g) == plain.meta_size;
    std::vector<char> meta(plain.meta_size);
    if (same_size) gguf_get_meta_data(g, meta.data());
    gguf_free(g);
    if (!same_size) return false;
    std::FILE * f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const size_t rest = plain.bytes.size() - plain.meta_size;
    const bool written = std::fwrite(meta.data(), 1, meta.size(), f) == meta.size() &&
                         std::fwrite(plain.bytes.data() + plain.meta_size, 1, rest, f) == rest;
    return std::fclose(f) == 0 && written;
}

void log_to_stderr(transcribe_log_level, const char * message, void *) {
    std::fprintf(stderr, "%s\n", message);
}

// One second of a tone with a little noise, at 16 kHz.
std::vector<float> second_of_audio() {
    std::vector<float> pcm(16000);
    uint32_t seed = 7;
    for (size_t i = 0; i < pcm.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        const float noise = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 0.02f;
        pcm[i] = 0.3f * std::sin(6.2831853f * 220.0f * static_cast<float>(i) / 16000.0f) + noise;
    }
    return pcm;
}

// In the child: loads the case's file and runs each role the model serves
// once. Returns normally whatever the statuses are.
void load_and_run(const std::string & path, unsigned options) {
    transcribe_model * model = nullptr;
    if (transcribe_model_load_file(path.c_str(), nullptr, &model) != TRANSCRIBE_STATUS_OK) return;
    const std::vector<float> pcm = second_of_audio();
    const auto n = static_cast<int32_t>(pcm.size());
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 1;

    transcribe_session * s = nullptr;
    if (transcribe_session_init(model, &sp, &s) == TRANSCRIBE_STATUS_OK) {
        // The plain run, or one run for each option asked for.
        std::vector<unsigned> runs;
        for (const unsigned o : {k_translate, k_no_timestamps, k_prompt, k_language}) {
            if (options & o) runs.push_back(o);
        }
        if (runs.empty()) runs.push_back(0);
        const transcribe_capabilities * caps = transcribe_model_capabilities(model);
        for (const unsigned o : runs) {
            transcribe_run_params rp;
            transcribe_run_params_init(&rp);
            if (o == k_translate) {
                rp.task = TRANSCRIBE_TASK_TRANSLATE;
                if (caps && caps->n_target_languages > 0) rp.target_language = caps->target_languages[0];
            }
            if (o == k_no_timestamps) rp.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
            if (o == k_prompt) rp.prompt = "the meeting notes";
            if (o == k_language && caps && caps->n_languages > 0) rp.language = caps->languages[caps->n_languages - 1];
            // One decoding pass: no retries at higher temperatures.
            transcribe_whisper_run_ext wx;
            transcribe_whisper_run_ext_init(&wx);
            wx.temperature_increment = 0.0f;
            wx.seed = 1;
            if (transcribe_model_accepts_ext_kind(model, TRANSCRIBE_EXT_SLOT_RUN, TRANSCRIBE_EXT_KIND_WHRN)) {
                rp.ext = &wx;
            }
            transcribe_run(s, pcm.data(), n, &rp);
        }
        transcribe_session_free(s);
    }
    transcribe_diarize_session * d = nullptr;
    if (transcribe_diarize_session_init(model, &sp, &d) == TRANSCRIBE_STATUS_OK) {
        transcribe_diarize(d, pcm.data(), n, nullptr);
        transcribe_diarize_session_free(d);
    }
    transcribe_vad_session * v = nullptr;
    if (transcribe_vad_session_init(model, &sp, &v) == TRANSCRIBE_STATUS_OK) {
        const int32_t frame = transcribe_vad_frame_samples(model);
        if (frame > 0) {
            const int64_t frames = n / frame;
            std::vector<float> probs(static_cast<size_t>(frames));
            transcribe_vad_score(v, pcm.data(), frames, probs.data());
        }
        transcribe_vad_session_free(v);
    }
    transcribe_model_free(model);
}

std::string last_line(const std::string & path) {
    std::string text = engine_test::read_bytes(path);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const size_t nl = text.find_last_of('\n');
    return nl == std::string::npos ? text : text.substr(nl + 1);
}

struct Child {
    size_t index;
    pid_t pid;
    std::chrono::steady_clock::time_point started;
    std::string model_path;
    std::string err_path;
};

// The end of a child that did not exit with 0, in words.
std::string what_happened(int status, const std::string & err_path) {
    const std::string line = last_line(err_path);
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        if (sig == SIGABRT) return "aborted: " + line;
        return std::string("killed by signal ") + std::to_string(sig) + " (" + strsignal(sig) + "): " + line;
    }
    return "exited with " + std::to_string(WEXITSTATUS(status)) + ": " + line;
}

// The processor time (user and system) a child has used so far, read from
// /proc/<pid>/stat; zero when it cannot be read.
std::chrono::milliseconds processor_time(pid_t pid) {
    const std::string stat = engine_test::read_bytes("/proc/" + std::to_string(pid) + "/stat");
    // The fields after the name in parentheses start with the state (field 3);
    // utime and stime are fields 14 and 15, in clock ticks.
    const size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) return {};
    std::istringstream fields(stat.substr(name_end + 1));
    std::string skipped;
    for (int field = 3; field < 14; ++field) fields >> skipped;
    long long utime = 0, stime = 0;
    if (!(fields >> utime >> stime)) return {};
    const long per_second = ::sysconf(_SC_CLK_TCK);
    return std::chrono::milliseconds((utime + stime) * 1000 / (per_second > 0 ? per_second : 100));
}

// Runs every case in a child of its own, a few at a time; returns one line
// per case that did not end well.
std::vector<std::string> sweep(const std::vector<Case> & cases, const std::vector<Plain> & plains,
                               const TempDir & dir) {
    // A hang ends here; a case takes a few seconds of processor time at most.
    // A case that spins is ended by the processor time it used, which a busy
    // machine does not stretch; one that waits for nothing by the wall clock,
    // long after a case on a busy machine has ended.
    const auto spin_limit = std::chrono::seconds(60);
    const auto hang_limit = std::chrono::seconds(300);
    const size_t jobs = std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 6);
    std::vector<std::string> faults;
    std::vector<Child> running;
    size_t next = 0;
    while (next < cases.size() || !running.empty()) {
        while (next < cases.size() && running.size() < jobs) {
            const std::string model_path = dir.file("case" + std::to_string(next) + ".gguf");
            const std::string err_path = dir.file("case" + std::to_string(next) + ".err");
            std::fflush(nullptr);
            const pid_t pid = fork();
            if (pid < 0) {
                faults.push_back("cannot fork for " + cases[next].name());
                return faults;
            }
            if (pid == 0) {
                ::setenv("GGML_NO_BACKTRACE", "1", 1);  // no debugger attach in a dying child
                const int fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                if (fd >= 0) {
                    ::dup2(fd, 2);
                    ::close(fd);
                }
                transcribe_log_set(&log_to_stderr, nullptr);
                if (!write_case(cases[next], plains[cases[next].plain], model_path)) _exit(3);
                load_and_run(model_path, cases[next].options);
                _exit(0);
            }
            running.push_back({next, pid, std::chrono::steady_clock::now(), model_path, err_path});
            ++next;
        }
        bool reaped = false;
        for (auto it = running.begin(); it != running.end();) {
            int status = 0;
            const pid_t r = waitpid(it->pid, &status, WNOHANG);
            if (r == it->pid) {
                if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
                    faults.push_back(cases[it->index].name() + ": " + what_happened(status, it->err_path));
                }
                std::remove(it->model_path.c_str());
                std::remove(it->err_path.c_str());
                it = running.erase(it);
                reaped = true;
                continue;
            }
            if (std::chrono::steady_clock::now() - it->started > hang_limit || processor_time(it->pid) > spin_limit) {
                ::kill(it->pid, SIGKILL);
                waitpid(it->pid, &status, 0);
                faults.push_back(cases[it->index].name() + ": hung: " + last_line(it->err_path));
                it = running.erase(it);
                reaped = true;
                continue;
            }
            ++it;
        }
        if (!reaped && !running.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return faults;
}

// The plain file of every profile, written in `dir` with its bytes and the
// size of its metadata (into `plains`, in the order of k_profiles); `take`
// gets each profile's cases and the vocabulary size its file states. Stops at
// the first fatal failure, its own or one of `take`.
void write_every_plain(const TempDir & dir, std::vector<Plain> & plains,
                       const std::function<void(const std::vector<Case> &, int64_t)> & take) {
    for (const char * profile : k_profiles) {
        SCOPED_TRACE(profile);
        Plain plain;
        plain.path = dir.file(std::string(profile) + ".gguf");
        ASSERT_TRUE(modelwriter::write_profile(profile, plain.path));
        plain.bytes = engine_test::read_bytes(plain.path);
        gguf_init_params ip = {true, nullptr};
        gguf_context * g = gguf_init_from_file(plain.path.c_str(), ip);
        ASSERT_NE(g, nullptr);
        plain.meta_size = gguf_get_meta_size(g);
        const int64_t vocab = vocab_size_of(g);
        gguf_free(g);
        take(cases_of(profile, plains.size(), plain.path), vocab);
        if (::testing::Test::HasFatalFailure()) return;
        plains.push_back(std::move(plain));
    }
}

TEST(DamagedKeys, HostileIntegerSettingsAreRefusedOrRunWithoutStoppingTheProgram) {
    TempDir dir;
    std::vector<Case> cases;
    std::vector<Plain> plains;
    ASSERT_NO_FATAL_FAILURE(write_every_plain(dir, plains, [&](const std::vector<Case> & mine, int64_t) {
        ASSERT_FALSE(mine.empty()) << "the file has integer settings";
        cases.insert(cases.end(), mine.begin(), mine.end());
    }));
    const std::vector<std::string> faults = sweep(cases, plains, dir);
    for (const std::string & f : faults) ADD_FAILURE() << f;
    std::printf("%zu cases, %zu stopped the program\n", cases.size(), faults.size());
}

// Token settings that only some runs read (a translation, a run without
// timestamps, with a context prompt or in a given language), at values past
// the vocabulary.
bool is_token_key(const std::string & key) {
    return key.find("token") != std::string::npos || key.ends_with("_id") || key.ends_with("_ids");
}

TEST(DamagedKeys, TokenSettingsThatOnlySomeRunsReadAreRefusedOrRun) {
    TempDir dir;
    std::vector<Case> cases;
    std::vector<Plain> plains;
    ASSERT_NO_FATAL_FAILURE(write_every_plain(dir, plains, [&](const std::vector<Case> & mine, int64_t vocab) {
        for (Case c : mine) {
            if (!is_token_key(c.key) || (c.value != vocab && c.value != INT32_MAX)) continue;
            c.options = k_translate | k_no_timestamps | k_prompt | k_language;
            cases.push_back(c);
        }
    }));
    ASSERT_FALSE(cases.empty());
    for (const std::string & f : sweep(cases, plains, dir)) ADD_FAILURE() << f;
}

}  // namespace
