// The tapwell program against a private PulseAudio server: its stream, its
// status lines and its exit codes.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <fstream>
#include <thread>

#include "child_process.h"
#include "pulse_daemon.h"

namespace tapwell_test {
namespace {

using namespace std::chrono_literals;

const std::string kTapwell = std::string(OSSLER_BIN_DIR) + "/tapwell";

// Whether the text is exactly one line: the message, then a status in
// decimal.
bool one_failure_line(const std::string & text, const std::string & message) {
    if (!text.starts_with(message) || !text.ends_with("\n")) return false;
    const std::string status = text.substr(message.size(), text.size() - message.size() - 1);
    if (status.empty()) return false;
    for (std::size_t i = 0; i < status.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(status[i])) && !(i == 0 && status[i] == '-')) return false;
    return true;
}

// A 16-bit stereo WAV of a 440 Hz tone at half scale.
void write_tone(const std::filesystem::path & file, int rate, double seconds) {
    const uint32_t frames = static_cast<uint32_t>(rate * seconds);
    std::ofstream f(file, std::ios::binary);
    const auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char *>(&v), 4); };
    const auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char *>(&v), 2); };
    f << "RIFF";
    u32(36 + frames * 4);
    f << "WAVEfmt ";
    u32(16);
    u16(1);
    u16(2);
    u32(static_cast<uint32_t>(rate));
    u32(static_cast<uint32_t>(rate) * 4);
    u16(4);
    u16(16);
    f << "data";
    u32(frames * 4);
    for (uint32_t i = 0; i < frames; ++i) {
        const auto v = static_cast<int16_t>(16384 * std::sin(2 * M_PI * 440.0 * i / rate));
        u16(static_cast<uint16_t>(v));
        u16(static_cast<uint16_t>(v));
    }
}

// The largest RMS over windows of 4000 samples.
double loudest_window(const std::string & bytes) {
    double best = 0;
    const std::size_t n = bytes.size() / 2;
    for (std::size_t start = 0; start + 4000 <= n; start += 4000) {
        double sum = 0;
        for (std::size_t i = start; i < start + 4000; ++i) {
            const auto v = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) | static_cast<uint8_t>(bytes[2 * i + 1]) << 8);
            sum += (v / 32768.0) * (v / 32768.0);
        }
        best = std::max(best, std::sqrt(sum / 4000));
    }
    return best;
}

TEST(Tapwell, WithoutASoundServerTheTapCannotBeCreated) {
    // Arguments change nothing.
    ChildProcess p(kTapwell, {"--ignored", "x"}, {"PULSE_SERVER=unix:/nonexistent/ossler-pulse.sock"});
    const int status = p.wait_status(20s);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 3);
    // One line: the step's message and the status, nothing before it.
    EXPECT_TRUE(one_failure_line(p.err(), "failed: could not create system-audio tap (permission denied?) err=")) << p.err();
}

TEST(Tapwell, WithoutADefaultSinkTheFormatCannotBeRead) {
    PulseDaemon daemon(nullptr);
    if (!daemon.ok()) GTEST_SKIP() << daemon.why();
    ChildProcess p(kTapwell, {}, {"PULSE_SERVER=" + daemon.server()});
    const int status = p.wait_status(20s);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 4) << p.err();
    EXPECT_TRUE(one_failure_line(p.err(), "failed: could not read tap format err=")) << p.err();
}

TEST(Tapwell, RecordsTheDefaultSinkMonitorUntilSigterm) {
    PulseDaemon daemon("sink_name=ossler rate=48000 channels=2");
    if (!daemon.ok()) GTEST_SKIP() << daemon.why();
    ChildProcess p(kTapwell, {}, {"PULSE_SERVER=" + daemon.server(), "ZEDERAZI_DEBUG="});
    ASSERT_TRUE(p.wait_err("capturing", 20s)) << p.err();

    // Something plays: the monitor carries it.
    const auto tone = daemon.dir() / "tone.wav";
    write_tone(tone, 48000, 3.0);
    ChildProcess player("/usr/bin/paplay", {tone.string()}, {"PULSE_SERVER=" + daemon.server()});
    const std::string audio = p.read_out(48000, 30s);  // 1.5 s
    EXPECT_GE(audio.size(), 32000u) << "fewer than 16000 samples; stderr: " << p.err();
    EXPECT_GT(loudest_window(audio), 0.25);

    p.signal(SIGTERM);
    const int status = p.wait_status(10s);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string err = p.err();
    EXPECT_NE(err.find("tap format: 48000.0 Hz, 2 ch\n"), std::string::npos) << err;
    EXPECT_NE(err.find("\ncapturing (pulseaudio monitor)\n"), std::string::npos) << err;
    EXPECT_NE(err.find("cb#1 buffers=1 frames="), std::string::npos) << err;
}

// Waits until the reader's pipe is full: the bytes nobody read have stopped
// growing. False when that does not happen within the limit.
bool wait_pipe_full(ChildProcess & p, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::size_t last = 0;
    auto changed = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
        const std::size_t now = p.out_unread();
        if (now != last) {
            last = now;
            changed = std::chrono::steady_clock::now();
        } else if (now >= 16384 && std::chrono::steady_clock::now() - changed >= 500ms) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// A reader that falls behind (its pipe full) does not keep tapwell from
// ending: SIGTERM and SIGINT still end it with 0, and what it holds back
// reaches a reader that catches up.
TEST(Tapwell, EndsOnASignalWhileItsReaderIsBehind) {
    PulseDaemon daemon("sink_name=ossler rate=48000 channels=2");
    if (!daemon.ok()) GTEST_SKIP() << daemon.why();
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        ChildProcess p(kTapwell, {}, {"PULSE_SERVER=" + daemon.server()});
        ASSERT_TRUE(p.wait_err("capturing", 20s)) << p.err();
        ASSERT_TRUE(wait_pipe_full(p, 60s)) << "the pipe never filled; unread " << p.out_unread() << "; stderr: " << p.err();
        // The reader catches up for a moment: the stream goes on.
        const std::size_t held = p.out_unread();
        EXPECT_EQ(p.read_out(held + 3200, 30s).size(), held + 3200) << p.err();
        ASSERT_TRUE(wait_pipe_full(p, 60s)) << p.err();
        p.signal(sig);
        const int status = p.wait_status(20s);
        ASSERT_NE(status, -1) << "tapwell still runs; stderr: " << p.err();
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0) << p.err();
    }
}

// Runs pactl against the server; true when it succeeded.
bool pactl(const PulseDaemon & daemon, std::vector<std::string> args) {
    ChildProcess c("/usr/bin/pactl", std::move(args), {"PULSE_SERVER=" + daemon.server()});
    const int status = c.wait_status(20s);
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Reads tapwell's stream until a stretch of it is loud (true) or the limit passes.
bool hears_tone(ChildProcess & p, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        const std::string audio = p.read_out(8000, 10s);
        if (audio.empty()) return false;  // the stream ended
        if (loudest_window(audio) > 0.25) return true;
    }
    return false;
}

// Waits up to `limit` for tapwell to end and checks that it ended as a lost
// tap ends it: exit status 1 and, after its "capturing" line, one line saying
// that the tap stopped.
void expect_tap_stopped(ChildProcess & p, std::chrono::milliseconds limit) {
    const int status = p.wait_status(limit);
    ASSERT_NE(status, -1) << "tapwell still runs; stderr: " << p.err();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string err = p.err();
    const std::string tail = err.substr(err.find("capturing (pulseaudio monitor)\n") + 31);
    EXPECT_TRUE(one_failure_line(tail, "failed: the system-audio tap stopped err=")) << err;
}

// What the computer plays goes to whichever output is the default one now:
// tapwell follows it, and never records anything else (such as the
// microphone the sound server moves a record stream to when the device it
// listened to goes away). With no output left it ends with a failure.
TEST(Tapwell, FollowsTheDefaultOutput) {
    const std::vector<std::string> headphones = {"module-null-sink sink_name=headphones rate=44100 channels=1",
                                                 "module-null-source source_name=mic"};
    struct Case {
        const char * name;
        std::vector<std::string> modules;
        std::vector<std::string> change;  // pactl arguments; module 0 is the first sink, "ossler"
        bool ends;                        // tapwell ends with a failure, else it hears the headphones
    } cases[] = {
        {"the output in use goes away", headphones, {"unload-module", "0"}, false},
        {"another output is chosen", headphones, {"set-default-sink", "headphones"}, false},
        {"the last output goes away", {"module-null-source source_name=mic"}, {"unload-module", "0"}, true},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        PulseDaemon daemon("sink_name=ossler rate=48000 channels=2", c.modules);
        if (!daemon.ok()) GTEST_SKIP() << daemon.why();
        ChildProcess p(kTapwell, {}, {"PULSE_SERVER=" + daemon.server()});
        ASSERT_TRUE(p.wait_err("capturing", 20s)) << p.err();
        ASSERT_TRUE(pactl(daemon, c.change));
        if (c.ends) {
            std::string audio;
            for (std::string more = "x"; !more.empty();) {
                more = p.read_out(64 * 1024, 20s);
                audio += more;
                if (audio.size() > 16000 * 2 * 10) break;  // ten seconds of audio: it did not end
            }
            ASSERT_NO_FATAL_FAILURE(expect_tap_stopped(p, 20s));
            continue;
        }
        const auto tone = daemon.dir() / "tone.wav";
        write_tone(tone, 44100, 30.0);
        ChildProcess player("/usr/bin/paplay", {"--device=headphones", tone.string()}, {"PULSE_SERVER=" + daemon.server()});
        EXPECT_TRUE(hears_tone(p, 30s)) << p.err();
    }
}

// A sound server that goes away ends the capture: tapwell says so and
// exits, instead of waiting without end for audio that cannot come (and
// outliving the program that started it, whose pipe it never writes again).
TEST(Tapwell, ALostSoundServerEndsTheCaptureWithAFailure) {
    PulseDaemon daemon("sink_name=ossler rate=48000 channels=2");
    if (!daemon.ok()) GTEST_SKIP() << daemon.why();
    ChildProcess p(kTapwell, {}, {"PULSE_SERVER=" + daemon.server()});
    ASSERT_TRUE(p.wait_err("capturing", 20s)) << p.err();
    daemon.crash();
    expect_tap_stopped(p, 10s);
}

}  // namespace
}  // namespace tapwell_test
