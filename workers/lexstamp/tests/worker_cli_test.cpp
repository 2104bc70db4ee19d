// The lexstamp program itself: argument forms, the WAV reader, progress and
// error frames, exit codes, the result line and the --frames-of-lines filter.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/stat.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include "model_fixture.h"

namespace {

using namespace lexstamp_test;
using Json = nlohmann::json;
using Plan = modelwriter::lexstamp::Plan;

// What run_worker learned about one finished worker. The wait status fills either exit_code or
// signal, so a run killed by a signal keeps exit_code at -1 and fails a check for an ordinary exit
// code.
struct Ran {
    int exit_code = -1;  // -1: ended by a signal
    int signal = 0;
    // Everything read from the two pipes. `out` stays empty when RunOptions sends standard output
    // elsewhere.
    std::string out, err;
};

// Where the worker's standard output goes.
enum class Stdout { Pipe, Closed, Full, Unread };

struct RunOptions {
    // Written in one go before run_worker starts reading output, so keep it small enough for the
    // pipe's buffer. Empty means an immediate end of file.
    std::string input;          // standard input
    bool close_stderr = false;  // start without descriptor 2
    // In bytes, although OutOfMemoryIsAnErrorLine counts in MiB and shifts by 20.
    rlim_t address_space = 0;   // a limit on the address space, 0 none
    Stdout out = Stdout::Pipe;  // Closed: no descriptor 1; Full: /dev/full; Unread: a pipe whose reader is gone
};

// Forks, rearranges the descriptors in the child and executes the program, while the parent feeds
// standard input and collects both outputs until they end. The defaults of RunOptions give a plain
// run with nothing on standard input.
Ran run_worker(const std::vector<std::string> & args, const RunOptions & o = {}) {
    const std::string program = std::string(OSSLER_BIN_DIR) + "/lexstamp";
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    // The pointers refer to the strings in `all`, so that vector must not change between here and
    // execv. The list is built before fork and closed with the null pointer execv needs.
    std::vector<char *> argv;
    for (auto & a : all) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    int in[2], out[2], err[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::pipe(err), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        // The child must not keep its own copies of the pipe ends. With in[1] still open here, the
        // worker would never see the end of its standard input.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
        if (o.close_stderr) ::close(2);
        // The redirections come after the pipe has been placed on descriptor 1. Replacing or
        // closing it drops the child's last write end, so the parent sees the end of `out` at once
        // and keeps collecting standard error.
        if (o.out == Stdout::Closed) ::close(1);
        // Each write to /dev/full fails with "no space left on device", while opening it succeeds.
        if (o.out == Stdout::Full) ::dup2(::open("/dev/full", O_WRONLY), 1);
        // The read end is closed before the program starts, so a write gives SIGPIPE, or EPIPE if
        // the worker ignores that signal.
        if (o.out == Stdout::Unread) {
            int gone[2];
            if (::pipe(gone) == 0) {
                ::close(gone[0]);
                ::dup2(gone[1], 1);
            }
        }
        // One processor: the worker then runs one compute thread, whatever
        // else keeps this machine busy.
        cpu_set_t one;
        CPU_ZERO(&one);
        // sched_getcpu returns -1 on failure, and the maximum turns that into processor 0. The
        // affinity set here survives execv.
        CPU_SET(std::max(0, ::sched_getcpu()), &one);
        ::sched_setaffinity(0, sizeof one, &one);
        // Soft and hard limit get the same value. It is set late in the child, just before the
        // program is started, and carries over through execv.
        if (o.address_space) {
            rlimit r{o.address_space, o.address_space};
            ::setrlimit(RLIMIT_AS, &r);
        }
        ::setenv("GGML_NO_BACKTRACE", "1", 1);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // Closing in[1] afterwards matters in both cases: it is what ends the worker's standard input.
    if (!o.input.empty()) {
        EXPECT_EQ(::write(in[1], o.input.data(), o.input.size()), static_cast<ssize_t>(o.input.size()));
    }
    ::close(in[1]);
    Ran r;
    // Both pipes are watched together. Reading one to its end first could leave the worker blocked
    // on the other once its buffer is full.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    char buf[4096];
    // The timeout of 60000 ms starts anew with each poll, so it limits the silence between two
    // outputs and not the whole run.
    while (open > 0 && ::poll(fds, 2, 60000) > 0) {
        for (int i = 0; i < 2; ++i) {
            // A pipe whose writer has gone may report POLLHUP without POLLIN. It has to be read
            // all the same, because the read returning 0 is what closes the entry.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                ::close(fds[i].fd);
                // poll skips entries with a negative descriptor, so the finished pipe no longer
                // wakes the loop while the other one is still open.
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
            }
        }
    }
    // A minute without output ends a worker that hangs (and the test with it).
    if (open > 0) ::kill(pid, SIGKILL);
    // The child is reaped here in either case. After the kill above the result is signal 9 with
    // exit_code -1, which the callers' checks turn into a failure.
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    return r;
}

// WAV files as bytes.
std::string le(uint32_t v, int n) {
    // The low n bytes of v, lowest first: le(16000, 4) is 0x3E80 and gives 80 3E 00 00. n must not
    // exceed 4, as a shift by 32 bits or more is undefined.
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return s;
}
// Identifier, length, body. UINT32_MAX means "take the real length"; another value lets a test
// declare a size that the body doesn't have. An odd body gets a zero byte that the length leaves
// out: "abc" is declared as 3 bytes and takes up 4.
std::string chunk(const std::string & id, const std::string & body, uint32_t declared = UINT32_MAX) {
    std::string c = id + le(declared == UINT32_MAX ? static_cast<uint32_t>(body.size()) : declared, 4) + body;
    if (body.size() % 2) c.push_back('\0');
    return c;
}
// The 16-byte form of the format chunk. Byte rate and block size are derived from the other
// values: 16000 Hz, one channel and 16 bits give 32000 bytes a second and 2 bytes a block. The
// space in the identifier is its fourth character.
std::string fmt(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits) {
    return chunk("fmt ", le(tag, 2) + le(channels, 2) + le(rate, 4) + le(rate * channels * bits / 8, 4) + le(channels * bits / 8, 2) +
                             le(bits, 2));
}
std::string pcm16(const std::vector<float> & x) {
    std::string s;
    // The clamp keeps the product inside 16 bits: -1 becomes -32767 and 1 becomes 32766. Casting
    // to int16_t and then uint16_t keeps the two's complement bits without extending the sign into
    // the 32-bit argument of le.
    for (float v : x) s += le(static_cast<uint16_t>(static_cast<int16_t>(std::lround(std::clamp(v, -1.0f, 0.99997f) * 32767))), 2);
    return s;
}
// n silent 32-bit float samples with `odd` in the middle.
std::string float32(std::size_t n, float odd) {
    // n must be at least 1, since the middle element is written unconditionally. With n = 16000
    // the odd sample is number 8000. The bytes are copied in the machine's own order, which
    // matches WAV on a little-endian host.
    std::vector<float> x(n, 0.0f);
    x[n / 2] = odd;
    return std::string(reinterpret_cast<const char *>(x.data()), n * sizeof(float));
}
// The length counts the four bytes of "WAVE" and the chunks, but not the eight bytes of "RIFF" and
// the length itself.
std::string riff(const std::string & chunks) { return "RIFF" + le(static_cast<uint32_t>(4 + chunks.size()), 4) + "WAVE" + chunks; }

// A wavering tone that is loud for 1.2 s of every 1.7 s and faint for the rest, with amplitudes of
// 0.3 and 0.009. Nothing is random, so equal lengths give equal samples and separate runs can be
// compared. Two seconds are 32000 samples.
std::vector<float> speechlike(double seconds) {
    std::vector<float> x(static_cast<size_t>(seconds * 16000));
    for (size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i) / 16000;
        const double gate = std::fmod(t, 1.7) < 1.2 ? 1.0 : 0.03;
        x[i] = static_cast<float>(0.3 * gate * std::sin(2 * M_PI * (180 + 40 * std::sin(t)) * t));
    }
    return x;
}

// Runs the real program against tiny models that are written once and shared by the tests. WAV
// files go into the same folder and are replaced by name, so a test must run the worker before it
// writes another file under the same name.
class WorkerCli : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new TempDir();
        Plan plan;
        plan.script = {"hello", "world"};
        model = new fs::path(write_model(*dir, plan, "model.gguf"));
        // Differs from the first model in the word-timing vocabulary alone, so a run with it gets
        // through transcription and fails at alignment.
        Plan no_ctc = plan;
        no_ctc.ctc_vocab = false;
        model_no_ctc = new fs::path(write_model(*dir, no_ctc, "no-ctc.gguf"));
        // The byte tokens are a tab, a double quote and the control character 1, one for each kind
        // of escape that ResultStringsAreEscaped looks for.
        Plan odd = plan;
        odd.script = {"hello", "<0x09>", "<0x22>", "<0x01>"};
        model_odd = new fs::path(write_model(*dir, odd, "odd.gguf"));
    }
    static void TearDownTestSuite() {
        delete model;
        delete model_no_ctc;
        delete model_odd;
        delete dir;
    }
    // The temporary stream is closed at the end of its statement, so the bytes have been handed to
    // the file before the path is returned. An existing file of that name is overwritten.
    std::string wav(const std::string & name, const std::string & bytes) {
        const fs::path p = *dir / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p.string();
    }
    // The name is fixed: a call with another length replaces the audio behind a path returned
    // earlier.
    std::string good_wav(double seconds = 2.0) {
        return wav("good.wav", riff(fmt(1, 1, 16000, 16) + chunk("data", pcm16(speechlike(seconds)))));
    }
    // Counts just the lines that end in a newline; "a\nb" gives {"a"}. A check for one line
    // therefore also proves that the newline was written.
    static std::vector<std::string> lines(const std::string & text) {
        std::vector<std::string> out;
        size_t a = 0;
        for (size_t b; (b = text.find('\n', a)) != std::string::npos; a = b + 1) out.push_back(text.substr(a, b - a));
        return out;
    }
    // Static because SetUpTestSuite runs without a test object. The pointers stay null until then,
    // and deleting a null pointer does nothing.
    static inline TempDir * dir = nullptr;
    static inline fs::path * model = nullptr;
    static inline fs::path * model_no_ctc = nullptr;
    static inline fs::path * model_odd = nullptr;
};

TEST_F(WorkerCli, UsageFailures) {
    // Both files are good ones, so in the row with --threads the refusal can come from the unknown
    // option alone.
    const std::string m = model->string(), a = good_wav();
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--model", m},
        {"--model", m, "--audio"},
        {"--model"},
        {"--frames-of-lines", "1", "2"},
        {"--model", m, "--audio", a, "--threads", "2"},
        {"--audio", a, "--lang", "en"},
    };
    for (const auto & args : cases) {
        const Ran r = run_worker(args);
        EXPECT_EQ(r.exit_code, 2) << ::testing::PrintToString(args);
        // The comparison is exact, so a progress frame ahead of the error would fail it too.
        EXPECT_EQ(r.err, "{\"error\":\"usage\"}\n") << ::testing::PrintToString(args);
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(WorkerCli, AudioFailuresAndAcceptedLayouts) {
    const std::string samples = pcm16(speechlike(0.5));
    // Each refused row departs from a good file in one respect. The LIST row checks the padding: a
    // reader that skips 3 bytes instead of 4 would look for the next chunk one byte early. The
    // last row declares 1 GiB where 16000 bytes follow, and is accepted with the samples that are
    // there.
    struct Case {
        const char * what;
        std::string bytes;
        bool ok;
    } cases[] = {
        {"8 kHz", riff(fmt(1, 1, 8000, 16) + chunk("data", samples)), false},
        {"stereo", riff(fmt(1, 2, 16000, 16) + chunk("data", samples)), false},
        {"24-bit", riff(fmt(1, 1, 16000, 24) + chunk("data", samples)), false},
        {"extensible", riff(fmt(0xFFFE, 1, 16000, 16) + chunk("data", samples)), false},
        {"data before fmt", riff(chunk("data", samples) + fmt(1, 1, 16000, 16)), false},
        {"no data chunk", riff(fmt(1, 1, 16000, 16)), false},
        {"not RIFF", "RIFX" + riff(fmt(1, 1, 16000, 16)).substr(4), false},
        {"not WAVE", riff(fmt(1, 1, 16000, 16)).replace(8, 4, "AVI "), false},
        {"short fmt body", riff(chunk("fmt ", "", 16)), false},
        {"odd LIST chunk between fmt and data", riff(fmt(1, 1, 16000, 16) + chunk("LIST", "abc") + chunk("data", samples)), true},
        {"float samples", riff(fmt(3, 1, 16000, 32) + chunk("data", std::string(32000, '\0'))), true},
        // A sample that is no number, or an infinite one, is no sound.
        {"a NaN sample", riff(fmt(3, 1, 16000, 32) + chunk("data", float32(16000, std::nanf("")))), false},
        {"an infinite sample", riff(fmt(3, 1, 16000, 32) + chunk("data", float32(16000, INFINITY))), false},
        {"a negative infinite sample", riff(fmt(3, 1, 16000, 32) + chunk("data", float32(16000, -INFINITY))), false},
        {"data declared longer than the file", riff(fmt(1, 1, 16000, 16) + chunk("data", samples, 1u << 30)), true},
    };
    for (const auto & c : cases) {
        const Ran r = run_worker({"--model", model->string(), "--audio", wav("case.wav", c.bytes)});
        if (c.ok) {
            EXPECT_EQ(r.exit_code, 0) << c.what << ": " << r.err;
            EXPECT_EQ(lines(r.out).size(), 1u) << c.what;
        } else {
            EXPECT_EQ(r.exit_code, 1) << c.what;
            // No "loading" frame comes first, which shows that the audio is checked before the
            // worker announces the model.
            EXPECT_EQ(r.err, "{\"error\":\"audio\"}\n") << c.what;
            EXPECT_EQ(r.out, "") << c.what;
        }
    }
    const Ran missing = run_worker({"--model", model->string(), "--audio", (*dir / "absent.wav").string()});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.err, "{\"error\":\"audio\"}\n");

    // Only a regular file is read (a link to one counts), and anything else
    // is refused at once: a FIFO nobody writes to must not stall the worker.
    const fs::path fifo = *dir / "pipe.wav", link = *dir / "link.wav";
    // The FIFO has to exist before the worker starts. Otherwise the row would test a missing file,
    // which fails with the same error line.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink(wav("linked.wav", riff(fmt(1, 1, 16000, 16) + chunk("data", samples))), link);
    // /dev/zero would supply bytes without end, so that row also guards against reading first and
    // checking the kind of file later.
    const struct {
        const char * what;
        std::string path;
        bool ok;
    } named[] = {
        {"a FIFO", fifo.string(), false},
        {"a folder", dir->path().string(), false},
        {"a device", "/dev/zero", false},
        {"a link to a WAV file", link.string(), true},
    };
    for (const auto & n : named) {
        const Ran r = run_worker({"--model", model->string(), "--audio", n.path});
        EXPECT_EQ(r.exit_code, n.ok ? 0 : 1) << n.what << ": " << r.err;
        if (!n.ok) {
            EXPECT_EQ(r.err, "{\"error\":\"audio\"}\n") << n.what;
        }
    }
}

// Float samples far beyond full scale are still finite sound: their
// features, normalised per band, are those of the same audio at full scale,
// so the words and their times are the same.
TEST_F(WorkerCli, HugeFiniteSamplesAreTimedLikeTheSameAudioAtFullScale) {
    const std::vector<float> x = speechlike(2.0);
    // The loudest absolute value, used as the divisor below. It is above zero because the tone is
    // not silent.
    float peak = 0.0f;
    for (float v : x) peak = std::max(peak, std::fabs(v));
    // The audio with its loudest sample at `loudest`.
    auto as_float_wav = [&](const char * name, float loudest) {
        std::vector<float> y(x);
        // Computed in double so that no step overflows. The loudest sample becomes exactly 1 times
        // `loudest`, which for the largest float is still finite after the cast back.
        for (float & v : y) v = static_cast<float>(static_cast<double>(v) / peak * loudest);
        const std::string body(reinterpret_cast<const char *>(y.data()), y.size() * sizeof(float));
        return wav(name, riff(fmt(3, 1, 16000, 32) + chunk("data", body)));
    };
    const Ran plain = run_worker({"--model", model->string(), "--audio", as_float_wav("plain.wav", 0.5f)});
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    const Json want = Json::parse(plain.out);
    // The square of 1e18 is 1e36 and still fits a float, whose largest value is about 3.4e38. The
    // square of 1e30 does not, and at the largest float even adding two samples overflows.
    for (const float loudest : {1.0e18f, 1.0e30f, std::numeric_limits<float>::max()}) {
        SCOPED_TRACE(loudest);
        const Ran r = run_worker({"--model", model->string(), "--audio", as_float_wav("huge.wav", loudest)});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // Parsing without exceptions: a line holding, say, a bare nan becomes a discarded value,
        // and the next check can print it.
        const Json got = Json::parse(r.out, nullptr, false);
        ASSERT_FALSE(got.is_discarded()) << r.out;
        EXPECT_EQ(got["text"], want["text"]);
        ASSERT_EQ(got["words"].size(), want["words"].size()) << r.out;
        for (size_t i = 0; i < got["words"].size(); ++i) {
            EXPECT_EQ(got["words"][i]["word"], want["words"][i]["word"]);
            // Texts and words must agree exactly; times may differ by 0.05 s.
            EXPECT_NEAR(got["words"][i]["start"].get<double>(), want["words"][i]["start"].get<double>(), 0.05) << r.out;
            EXPECT_NEAR(got["words"][i]["end"].get<double>(), want["words"][i]["end"].get<double>(), 0.05) << r.out;
        }
    }
}

// The model path leads nowhere, so exit code 0 proves that the model is not needed when there are
// no samples. Standard error stays empty as well: not even the loading frame is sent.
TEST_F(WorkerCli, EmptyAudioNeedsNoModel) {
    const std::string empty = wav("empty.wav", riff(fmt(1, 1, 16000, 16) + chunk("data", "")));
    const Ran r = run_worker({"--model", (*dir / "absent.gguf").string(), "--audio", empty});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "{\"text\":\"\",\"words\":[]}\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(WorkerCli, ModelTranscribeAndAlignFailures) {
    const std::string a = good_wav();
    // The frames each failing stage must leave behind. A bad model stops after the first, while an
    // unlisted language or mode is refused after the second, once the model has loaded.
    const std::string loading = "{\"progress\":0.010,\"stage\":\"loading\"}\n";
    const std::string transcribing = "{\"progress\":0.050,\"stage\":\"transcribing\"}\n";
    struct Case {
        const char * what;
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {"not a model", {"--model", a, "--audio", a}, loading + "{\"error\":\"model\"}\n"},
        {"no model file", {"--model", (*dir / "absent.gguf").string(), "--audio", a}, loading + "{\"error\":\"model\"}\n"},
        {"unlisted language", {"--model", model->string(), "--audio", a, "--lang", "fr"},
         loading + transcribing + "{\"error\":\"transcribe\"}\n"},
        {"unlisted mode", {"--mode", "fancy", "--model", model->string(), "--audio", a},
         loading + transcribing + "{\"error\":\"transcribe\"}\n"},
        {"no word-timing vocabulary", {"--model", model_no_ctc->string(), "--audio", a}, ""},  // checked below
        // Refused at once, without waiting for a writer or reading a device.
        {"a FIFO in place of the model", {"--model", (*dir / "pipe.gguf").string(), "--audio", a},
         loading + "{\"error\":\"model\"}\n"},
        {"a folder in place of the model", {"--model", dir->path().string(), "--audio", a}, loading + "{\"error\":\"model\"}\n"},
        {"a device in place of the model", {"--model", "/dev/zero", "--audio", a}, loading + "{\"error\":\"model\"}\n"},
    };
    // No one ever writes to the FIFO: a worker that waited for a writer would
    // never end (and the test with it).
    ASSERT_EQ(::mkfifo((*dir / "pipe.gguf").c_str(), 0600), 0);
    for (const auto & c : cases) {
        const Ran r = run_worker(c.args);
        EXPECT_EQ(r.exit_code, 1) << c.what;
        EXPECT_EQ(r.out, "") << c.what;
        // An empty string marks the row whose frames are not compared in full; the separate run
        // below looks at its first and last line.
        if (!c.err.empty()) {
            EXPECT_EQ(r.err, c.err) << c.what;
        }
    }
    const Ran align = run_worker({"--model", model_no_ctc->string(), "--audio", a});
    const auto l = lines(align.err);
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(l.back(), "{\"error\":\"align\"}");
    EXPECT_EQ(l.front(), "{\"progress\":0.010,\"stage\":\"loading\"}");
    // The later --model wins.
    const Ran twice = run_worker({"--model", a, "--audio", a, "--model", model->string()});
    // The first --model names a WAV file, which fails on its own in the first row above, so
    // success shows that the second value was used.
    EXPECT_EQ(twice.exit_code, 0) << twice.err;
}

TEST_F(WorkerCli, AResultThatCannotBeWrittenFails) {
    const std::string empty = wav("empty.wav", riff(fmt(1, 1, 16000, 16) + chunk("data", "")));
    // This frame goes out before the result is written, so a failed write leaves "done" followed
    // by the error. Empty audio has no such frame to require.
    const std::string done = "{\"progress\":1.000,\"stage\":\"done\"}\n";
    const struct {
        const char * what;
        Stdout out;
        std::string audio;
        bool transcribed;
    } cases[] = {
        {"closed", Stdout::Closed, good_wav(), true},
        {"full", Stdout::Full, good_wav(), true},
        {"no reader", Stdout::Unread, good_wav(), true},
        {"closed, empty audio", Stdout::Closed, empty, false},
        {"full, empty audio", Stdout::Full, empty, false},
    };
    for (const auto & c : cases) {
        RunOptions o;
        o.out = c.out;
        const Ran r = run_worker({"--model", model->string(), "--audio", c.audio}, o);
        // The row without a reader depends on this: a worker killed by SIGPIPE would end without
        // an error line.
        EXPECT_EQ(r.signal, 0) << c.what;
        EXPECT_EQ(r.exit_code, 1) << c.what << ": " << r.err;
        EXPECT_TRUE(r.err.ends_with((c.transcribed ? done : std::string()) + "{\"error\":\"stdout\"}\n")) << c.what << ": " << r.err;
    }
}

TEST_F(WorkerCli, NoStandardErrorToCapture) {
    RunOptions o;
    o.close_stderr = true;
    const Ran r = run_worker({"--model", model->string(), "--audio", good_wav()}, o);
    // With descriptor 2 missing there is nowhere to put an error frame, so the exit code carries
    // the whole report.
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out, "");
}

// Seventy seconds: two chunk lines become rising frames, then "done" and
// one result line with timed words.
TEST_F(WorkerCli, LongAudioWithProgressAndTimedWords) {
    const std::string a = wav("long.wav", riff(fmt(1, 1, 16000, 16) + chunk("data", pcm16(speechlike(70.0)))));
    const Ran r = run_worker({"--model", model->string(), "--audio", a, "--lang", "en", "--mode", "clean"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto frames = lines(r.err);
    ASSERT_GE(frames.size(), 4u);
    double last = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        const Json f = Json::parse(frames[i]);
        ASSERT_TRUE(f.contains("progress")) << frames[i];
        // Strictly greater: a repeated value fails as well as a falling one.
        EXPECT_GT(f["progress"].get<double>(), last) << frames[i];
        last = f["progress"].get<double>();
        // The first and the last frame belong to other stages, "loading" and "done", and are left
        // out of this check.
        if (i > 0 && i + 1 < frames.size()) {
            EXPECT_EQ(f["stage"], "transcribing");
        }
    }
    EXPECT_EQ(frames.back(), "{\"progress\":1.000,\"stage\":\"done\"}");
    EXPECT_EQ(frames[frames.size() - 2], "{\"progress\":0.990,\"stage\":\"transcribing\"}");
    const auto out = lines(r.out);
    ASSERT_EQ(out.size(), 1u);
    const Json result = Json::parse(out[0]);
    const std::string text = result["text"];
    // rfind with position 0 matches at the start alone, so this is a test for a prefix. The
    // model's script of two words appears once for each of the two chunks.
    EXPECT_EQ(text.rfind("hello world hello world", 0), 0u) << text;
    ASSERT_GE(result["words"].size(), 4u);
    double previous = 0;
    for (const auto & w : result["words"]) {
        EXPECT_TRUE(w["word"] == "hello" || w["word"] == "world") << w;
        EXPECT_LE(w["start"].get<double>(), w["end"].get<double>());
        // Starts may be equal but must not go back. The 1e-9 leaves room for the rounding of
        // doubles.
        EXPECT_GE(w["start"].get<double>(), previous - 1e-9);
        EXPECT_LE(w["end"].get<double>(), 70.0 + 1e-9);
        previous = w["start"].get<double>();
    }
    // Three decimals exactly.
    EXPECT_NE(out[0].find("\"start\":0.000"), std::string::npos) << out[0];
}

TEST_F(WorkerCli, ResultStringsAreEscaped) {
    const Ran r = run_worker({"--model", model_odd->string(), "--audio", good_wav(0.5)});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Compared as raw text, since a parsed string would no longer show which escape was used. The
    // byte tokens bring no space, so the whole text is also the single word.
    EXPECT_NE(r.out.find("{\"text\":\"hello\\t\\\"\\u0001\",\"words\":[{\"word\":\"hello\\t\\\"\\u0001\",\"start\":"), std::string::npos)
        << r.out;
}

// Byte tokens that do not form UTF-8 (a character cut short, a byte that
// never starts one, an overlong form, a surrogate) still give a result line
// that a JSON reader takes: each such byte is U+FFFD, as in the word texts;
// whole characters pass unchanged.
TEST_F(WorkerCli, ResultLineIsUtf8WhateverTheBytesDecoded) {
    const std::string fffd = "\xEF\xBF\xBD";
    // Replacement goes by byte and not by sequence: E4 BD lacks its third byte and gives two
    // U+FFFD, and ED A0 80, which would be the surrogate D800, gives three. C3 A9 is a complete
    // character and stays.
    const struct {
        const char * name;
        std::vector<std::string> script;
        std::string text;
    } cases[] = {
        {"a character cut short", {"hello", "<0xE4>", "<0xBD>"}, "hello" + fffd + fffd},
        {"a byte that starts nothing", {"hello", "<0xFF>"}, "hello" + fffd},
        {"an overlong form", {"hello", "<0xC0>", "<0xAF>"}, "hello" + fffd + fffd},
        {"a surrogate", {"hello", "<0xED>", "<0xA0>", "<0x80>"}, "hello" + fffd + fffd + fffd},
        {"a whole character", {"hello", "<0xC3>", "<0xA9>"}, "hello\xC3\xA9"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        Plan plan;
        plan.script = c.script;
        // Each case overwrites the same model file, which works because its run has ended before
        // the next one starts.
        const fs::path m = write_model(*dir, plan, "bytes.gguf");
        const Ran r = run_worker({"--model", m.string(), "--audio", good_wav(0.5)});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // The parser itself rejects strings that are not UTF-8, so a successful parse already
        // proves the encoding.
        const Json v = Json::parse(r.out, nullptr, false);
        if (v.is_discarded()) {
            ADD_FAILURE() << "not JSON: " << r.out;
            continue;
        }
        EXPECT_EQ(v["text"], c.text) << r.out;
        for (const auto & w : v["words"]) EXPECT_EQ(w["word"], c.text) << r.out;
    }
}

TEST_F(WorkerCli, FramesOfLines) {
    // The values fit 0.05 + 0.94 * end / duration: 35 of 70 gives 0.520, 70 of 70 gives 0.990, and
    // an end beyond the duration stays at 0.990. A frame appears only when the value rises, so
    // repeated or earlier chunks add nothing. Ignored without an error are an end before its
    // start, a duration that is no number, and a line where the prefix is not at the beginning.
    struct Case {
        const char * duration;
        std::string input;
        std::string want;
    } cases[] = {
        {"70", "cohere_v2: chunk 0.00-35.00 s, 3500 frames, 9 tokens: x\ncohere_v2: chunk 35.00-70.00 s, ...\n",
         "{\"progress\":0.520,\"stage\":\"transcribing\"}\n{\"progress\":0.990,\"stage\":\"transcribing\"}\n"},
        {"70", "cohere_v2: chunk 0.00-35.00 s\ncohere_v2: chunk 0.00-35.00 s\ncohere_v2: chunk 0.00-20.00 s\n",
         "{\"progress\":0.520,\"stage\":\"transcribing\"}\n"},
        {"70", "cohere_v2: chunk 60.00-90.00 s\ncohere_v2: chunk 60.00-95.00 s\n", "{\"progress\":0.990,\"stage\":\"transcribing\"}\n"},
        {"70", "cohere_v2: chunk 35.00-20.00 s\nnoise\ncohere_v2: encoder 2 x d=16\ncohere_v2: chunk x-y s\n", ""},
        {"abc", "cohere_v2: chunk 0.00-35.00 s\n", ""},
        {"70", "cohere_v2: chunk 0.00-35.00 s", "{\"progress\":0.520,\"stage\":\"transcribing\"}\n"},  // the last line without newline
        // Only the first 48 bytes of a line count.
        {"70", "cohere_v2: chunk 0.00-35.0000000000000000000000000000000000 s\n",
         "{\"progress\":0.520,\"stage\":\"transcribing\"}\n"},
        {"70", "core_gguf: cohere_v2: chunk 0.00-35.00 s\n", ""},
    };
    for (const auto & c : cases) {
        RunOptions o;
        o.input = c.input;
        // In this form the worker takes neither model nor audio. It reads lines from standard
        // input and puts the frames on standard output instead of standard error.
        const Ran r = run_worker({"--frames-of-lines", c.duration}, o);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, c.want) << c.input;
        EXPECT_EQ(r.err, "");
    }
}

// With too little address space (no room for the worker's threads, its
// weights or ggml's scheduler) the worker reports the failure with its
// error line instead of ending on a signal.
TEST_F(WorkerCli, OutOfMemoryIsAnErrorLine) {
    const std::string a = good_wav(1.0);
    // From far too little to possibly enough, so that allocation fails at different points of the
    // run.
    for (rlim_t mib : {30, 45, 70, 150, 400, 700}) {
        RunOptions o;
        o.address_space = mib << 20;
        const Ran r = run_worker({"--model", model->string(), "--audio", a}, o);
        EXPECT_EQ(r.signal, 0) << mib << " MiB: " << r.err;
        // Whether a given size suffices depends on the machine, so success is accepted too; what
        // is ruled out is any other exit code or a signal.
        EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1) << mib << " MiB: exit " << r.exit_code << " " << r.err;
        if (r.exit_code == 1) {
            const auto l = lines(r.err);
            ASSERT_FALSE(l.empty()) << mib;
            EXPECT_TRUE(l.back() == "{\"error\":\"model\"}" || l.back() == "{\"error\":\"transcribe\"}") << mib << " " << l.back();
            EXPECT_EQ(r.out, "");
        }
        // One size must fail. Without it the test would also pass if the limit had no effect at
        // all.
        if (mib == 45) {
            EXPECT_EQ(r.exit_code, 1) << "45 MiB cannot hold the worker's threads and buffers";
        }
    }
}

// Where hardly a thread can be started (a limit on the tasks of a user or a
// container), the worker computes on the threads it has and gives the same
// result. As another user under a task limit that leaves its own two
// threads (the main one and the capture's reader) and one more.
TEST_F(WorkerCli, FewThreadsToStartGiveTheSameResult) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs to run the worker as another user";
    const std::string a = good_wav(3.0);
    // The reference result, from a run without a limit on tasks. run_worker also pins that worker
    // to one processor, which the run below does not do.
    const Ran free_run = run_worker({"--model", model->string(), "--audio", a});
    ASSERT_EQ(free_run.exit_code, 0) << free_run.err;
    // The other user has to be able to enter the folder to read the model and the audio.
    ASSERT_EQ(::chmod(dir->path().c_str(), 0755), 0);
    const std::string program = std::string(OSSLER_BIN_DIR) + "/lexstamp";
    const std::string m = model->string();
    int out[2], err[2];
    ASSERT_EQ(::pipe(out), 0);
    ASSERT_EQ(::pipe(err), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
        // The limit counts the tasks of the whole user and not just those of this process, so
        // anything else running under that user takes from the three.
        const rlimit tasks{3, 3};
        // The order matters: groups can be changed only while still root, so setuid comes after
        // them. Exit code 77 tells the parent that the switch failed, which skips the test instead
        // of failing it.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0 ||
            ::setrlimit(RLIMIT_NPROC, &tasks) != 0)
            ::_exit(77);
        ::execl(program.c_str(), program.c_str(), "--model", m.c_str(), "--audio", a.c_str(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    std::string got, frames;
    char buf[4096];
    // Standard output is read to its end before standard error, so the frames of the run must fit
    // in the pipe's buffer until then.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) frames.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << ": " << frames;
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot become another user here";
    // The worker could not set up its capture of standard error because no task was left, which
    // says nothing about computing on few threads.
    if (frames == "{\"error\":\"stderr\"}\n") GTEST_SKIP() << "that user's other tasks took the slots";
    EXPECT_EQ(WEXITSTATUS(status), 0) << frames;
    // Equal byte for byte, so times and text may not depend on the number of threads.
    EXPECT_EQ(got, free_run.out) << frames;
}

// A worker whose parent died (the program crashed or was killed) ends with
// it instead of transcribing on for nobody. A helper process is made the
// reaper of its orphans; its child starts the worker, waits for the first
// progress frame and dies; the helper then sees how the orphaned worker
// ends.
TEST_F(WorkerCli, AWorkerWhoseParentDiedEnds) {
    // Twenty minutes of sound, 19.2 million samples, so that the worker is still busy when its
    // parent dies right after the first frame.
    const std::string a = wav("long-orphan.wav", riff(fmt(1, 1, 16000, 16) + chunk("data", pcm16(speechlike(1200.0)))));
    const std::string program = std::string(OSSLER_BIN_DIR) + "/lexstamp";
    const std::string m = model->string();
    // The processes forked here report through exit codes and not through test macros, whose
    // results would be lost with the child.
    const pid_t helper = ::fork();
    ASSERT_GE(helper, 0);
    if (helper == 0) {
        // Without this the orphan would pass to another reaper, and waitpid in the helper could
        // not see how it ended.
        if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) ::_exit(10);
        // `err` carries the worker's frames to its parent; `ids` carries the worker's process
        // number to the helper, which is not its parent at first and has no other way to learn it.
        int err[2], ids[2];
        if (::pipe(err) != 0 || ::pipe(ids) != 0) ::_exit(11);
        const pid_t parent = ::fork();
        if (parent == 0) {
            const pid_t worker = ::fork();
            if (worker == 0) {
                ::dup2(err[1], 2);
                const int null = ::open("/dev/null", O_WRONLY);
                ::dup2(null, 1);
                for (int fd : {err[0], err[1], ids[0], ids[1], null}) ::close(fd);
                ::execl(program.c_str(), program.c_str(), "--model", m.c_str(), "--audio", a.c_str(),
                        static_cast<char *>(nullptr));
                ::_exit(127);
            }
            ::close(err[1]);
            if (::write(ids[1], &worker, sizeof worker) != static_cast<ssize_t>(sizeof worker)) ::_exit(12);
            // The first frame: the worker runs (and has set itself up).
            char c;
            // Stops at the end of the first line, or at the end of the pipe if the worker ends
            // without writing one.
            while (::read(err[0], &c, 1) == 1 && c != '\n') {
            }
            ::_exit(0);  // the parent dies while the worker transcribes
        }
        ::close(err[0]);
        ::close(err[1]);
        ::close(ids[1]);
        pid_t worker = -1;
        // Once the number has arrived, the helper waits for the parent's death. Before that the
        // worker is not its child, and waiting for it would fail.
        if (::read(ids[0], &worker, sizeof worker) != static_cast<ssize_t>(sizeof worker)) ::_exit(13);
        ::waitpid(parent, nullptr, 0);
        // The orphan is this helper's now. Two minutes is far more than the
        // worker needs to end either way.
        int status = 0;
        pid_t ended = 0;
        // 1200 rounds of 0.1 s make the two minutes. With WNOHANG, 0 means still running, the
        // process number means ended, and -1 means an error; the last two leave the loop.
        for (int i = 0; i < 1200 && (ended = ::waitpid(worker, &status, WNOHANG)) == 0; ++i) ::usleep(100000);
        if (ended != worker) {
            ::kill(worker, SIGKILL);
            ::waitpid(worker, &status, 0);
            ::_exit(2);
        }
        ::_exit(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(helper, &status, 0), helper);
    ASSERT_TRUE(WIFEXITED(status));
    // The helper returns 0 when SIGTERM ended the worker, 1 when it ended in another way, 2 when
    // it was still running or could not be waited for, and 10 to 13 when a step of the setup
    // failed.
    EXPECT_EQ(WEXITSTATUS(status), 0) << (WEXITSTATUS(status) == 1 ? "the orphaned worker went on to the end" : "");
}

}  // namespace
