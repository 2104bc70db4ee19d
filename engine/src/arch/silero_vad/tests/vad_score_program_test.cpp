// The vad-score program: one probability a line through the voice-activity
// table, and a clear refusal with a non-zero exit for a missing model, a
// model of another role and a recording in another format.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "silero_fixture.h"

namespace silero_test {
namespace {

// The code stays -1 when the child never started or was ended by a signal, so it can't be mistaken
// for any exit status the program returns.
struct Ran {
    int code = -1;
    std::string out, err;
};

// Forks, points the child's stdout and stderr at two files in `dir`, and reads them back once the
// child has ended. The same two files are truncated on each call, so runs that share a `dir` must
// follow one another; the returned strings are copies and outlast the next run.
Ran run_vad_score(const TempDir & dir, const std::vector<std::string> & args) {
    const std::string program = std::string(OSSLER_BIN_DIR) + "/vad-score";
    const std::string out = dir.file("stdout"), err = dir.file("stderr");
    // The pointers borrow from `program` and `args`, which stay alive up to the exec. execv needs
    // the closing null to find the end of the list.
    std::vector<char *> argv = {const_cast<char *>(program.c_str())};
    for (const auto & a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // _exit skips the exit handlers and stdio buffers that the child inherited from the test
        // process; exit would run and flush them a second time. 126 and 127 differ from the 0, 1
        // and 2 that the tests expect, so a failed launch shows up as such.
        if (o < 0 || e < 0) _exit(126);
        dup2(o, STDOUT_FILENO);
        dup2(e, STDERR_FILENO);
        unsetenv("TRANSCRIBE_DUMP_DIR"); // this test program's own dump folder
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    Ran r;
    int status = 0;
    // A signal that arrives during the wait makes waitpid return early with EINTR, before the
    // child is reaped, so the wait is repeated.
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.code = pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = read_bytes(out);
    r.err = read_bytes(err);
    return r;
}

// Appends the low `bytes` bytes of `v`, lowest first, as WAV fields are little-endian: 16000
// (0x3E80) in 4 bytes becomes 80 3E 00 00.
void put(std::string & s, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A PCM WAV of the given format holding `samples` (written as 16-bit, or
// 8-bit when bits is 8).
std::string wav(uint32_t rate, uint16_t channels, uint16_t bits, const std::vector<float> & samples) {
    std::string data;
    for (float x : samples) {
        if (bits == 8) {
            // 8-bit WAV samples are unsigned with silence at 128: 0.1 gives 140.7, cut to 140.
            put(data, static_cast<uint32_t>(128 + x * 127), 1);
        } else {
            // Full scale 1.0 rounds to 32768, one more than 16 bits hold, and is clamped to 32767,
            // while -1.0 fits as -32768. The casts keep the two's complement bits, so -1 is
            // written as FF FF.
            const long v = std::lround(x * 32768.0f);
            put(data, static_cast<uint16_t>(static_cast<int16_t>(v > 32767 ? 32767 : v)), 2);
        }
    }
    std::string s = "RIFF";
    // The RIFF size counts what follows it: 4 bytes of "WAVE", 24 of the fmt chunk with its
    // header, and 8 of the data header make 36, plus the samples.
    put(s, static_cast<uint32_t>(36 + data.size()), 4);
    s += "WAVEfmt ";
    put(s, 16, 4);
    put(s, 1, 2);
    put(s, channels, 2);
    put(s, rate, 4);
    // Bytes per second, then bytes per sample frame: 16000 Hz mono 16-bit gives 32000 and 2.
    put(s, rate * channels * bits / 8, 4);
    put(s, channels * bits / 8, 2);
    put(s, bits, 2);
    s += "data";
    put(s, static_cast<uint32_t>(data.size()), 4);
    return s + data;
}

TEST(VadScoreProgram, PrintsOneProbabilityPerFrame) {
    TempDir dir;
    const std::string model = write_gguf(dir, mw::Plan{});
    // 10 frames of 64 samples and 20 samples more: 11 lines.
    std::vector<float> audio = random_audio(64 * 10 + 20, 8);
    // Puts each sample on the 1/32768 grid first, so that wav() stores it without further rounding
    // and the table below is fed the very values that are in the file. Scaling by 32767 keeps 1.0
    // inside the 16-bit range.
    for (float & x : audio) x = static_cast<float>(std::lround(x * 32767.0f)) / 32768.0f;
    engine_test::write_bytes(dir.file("a.wav"), wav(16000, 1, 16, audio));
    const Ran r = run_vad_score(dir, {model, dir.file("a.wav")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<float> printed;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) printed.push_back(std::stof(line));
    ASSERT_EQ(printed.size(), 11u);

    // The same through the table, the last frame padded with silence.
    ModelPtr m = load(model);
    ASSERT_NE(m, nullptr);
    // 660 samples grow to 704, that is 44 zeros after the 20 samples of the last frame.
    audio.resize(64 * 11, 0.0f);
    Vad vad(m.get());
    const std::vector<float> want = vad.score(audio.data(), 11);
    // The printed values went through decimal text, so they are compared with a tolerance and not
    // bit for bit.
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(printed[i], want[i], 2e-6) << "frame " << i;
}

TEST(VadScoreProgram, Refusals) {
    TempDir dir;
    const std::string vad_model = write_gguf(dir, mw::Plan{});
    // A well-formed model file of another role, so that the refusal comes from the role and not
    // from a file that can't be parsed.
    modelwriter::GgufBuilder other(1);
    modelwriter::find_profile("moonshine")->build(other, modelwriter::ProfileOptions{});
    ASSERT_TRUE(other.write(dir.file("asr.gguf")));
    const std::vector<float> tone(1600, 0.1f);
    engine_test::write_bytes(dir.file("good.wav"), wav(16000, 1, 16, tone));
    engine_test::write_bytes(dir.file("8k.wav"), wav(8000, 1, 16, tone));
    engine_test::write_bytes(dir.file("stereo.wav"), wav(16000, 2, 16, tone));
    engine_test::write_bytes(dir.file("8bit.wav"), wav(16000, 1, 8, tone));
    engine_test::write_bytes(dir.file("text.wav"), "hello");
    const std::string need = "; a 16 kHz mono 16-bit PCM WAV is needed\n";
    // An empty `err` asks only that something was written to stderr; otherwise the text must match
    // exactly.
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err;
    };
    const Case cases[] = {
        {{dir.file("none.gguf"), dir.file("good.wav")}, 1, "vad-score: no model file at " + dir.file("none.gguf") + "\n"},
        {{dir.file("asr.gguf"), dir.file("good.wav")}, 1,
         "vad-score: " + dir.file("asr.gguf") + " is not a voice-activity model\n"},
        {{dir.file("good.wav"), dir.file("good.wav")}, 1, ""}, // not a model file: the load fails
        {{vad_model, dir.file("8k.wav")}, 1, "vad-score: " + dir.file("8k.wav") + ": unsupported wav (8000 Hz)" + need},
        {{vad_model, dir.file("stereo.wav")}, 1,
         "vad-score: " + dir.file("stereo.wav") + ": unsupported wav (2ch/16bit)" + need},
        {{vad_model, dir.file("8bit.wav")}, 1, "vad-score: " + dir.file("8bit.wav") + ": unsupported wav (1ch/8bit)" + need},
        {{vad_model, dir.file("text.wav")}, 1, ""},
        {{vad_model, dir.file("absent.wav")}, 1, "vad-score: cannot read " + dir.file("absent.wav") + "\n"},
        {{vad_model}, 2, ""},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.args.back());
        const Ran r = run_vad_score(dir, c.args);
        EXPECT_EQ(r.code, c.code) << r.err;
        // A refusal must leave stdout empty, so no probability may be printed before the inputs
        // have been checked.
        EXPECT_EQ(r.out, "");
        if (!c.err.empty()) {
            EXPECT_EQ(r.err, c.err);
        } else {
            EXPECT_NE(r.err, "");
        }
    }
}

}  // namespace
}  // namespace silero_test
