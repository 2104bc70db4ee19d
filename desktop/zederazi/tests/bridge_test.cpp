// The system-audio bridge with fake workers (shell scripts standing in for
// tapwell) and once with the real one against a private PulseAudio server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "../../../workers/tapwell/tests/pulse_daemon.h"
#include "../../platform/tests/no_thread_room.h"
#include "../../platform/tests/temp_dir.h"
#include "commands/dispatcher.h"
#include "i18n/i18n.h"
#include "platform/base64.h"
#include "zederazi/block.h"
#include "zederazi/bridge.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using commands::Json;

// Keeps every event the bridge emits.
class Recorder : public commands::App {
public:
    bool emit(std::string_view event, const Json & payload) override {
        std::lock_guard<std::mutex> g(m_);
        events_.emplace_back(std::string(event), payload);
        cv_.notify_all();
        return true;
    }
    // Waits until `pred` holds for the events so far (true) or the limit passes.
    template <class Pred>
    bool wait(Pred && pred, std::chrono::milliseconds limit = 10s) {
        std::unique_lock<std::mutex> l(m_);
        return cv_.wait_for(l, limit, [&] { return pred(events_); });
    }
    std::vector<std::pair<std::string, Json>> events() {
        std::lock_guard<std::mutex> g(m_);
        return events_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::pair<std::string, Json>> events_;
};

using Events = std::vector<std::pair<std::string, Json>>;

std::size_t count_of(const Events & e, const std::string & name) {
    std::size_t n = 0;
    for (const auto & x : e) n += x.first == name;
    return n;
}

std::string b64(const std::string & bytes) {
    return platform::base64_encode(bytes);
}

Json pcm_event(const std::string & block) {
    Json j = Json::object();
    j["b64"] = b64(block);
    return j;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

class Bridge : public ::testing::Test {
protected:
    void SetUp() override {
        i18n::set_active("en");
        zederazi::testing::set_program_dir(dir_.path());
        zederazi::testing::set_start_limit(10s);
        // Two blocks: silence, then full scale (every sample -32768).
        std::string loud;
        for (std::size_t i = 0; i < 4000; ++i) loud += std::string("\x00\x80", 2);
        silence_ = std::string(8000, '\0');
        loud_ = loud;
        write_file("blocks.raw", silence_ + loud_);
        write_file("partial.raw", loud_ + std::string(4000, '\x01'));
    }
    void TearDown() override {
        zederazi::stop();
        zederazi::testing::set_program_dir(std::nullopt);
    }

    void write_file(const std::string & name, const std::string & bytes) {
        std::ofstream(dir_ / name, std::ios::binary) << bytes;
    }
    // A fake worker: notes each start and its process id, then runs `body`.
    void fake(const std::string & body, mode_t mode = 0755) {
        const fs::path p = dir_ / "tapwell";
        std::ofstream(p) << "#!/bin/sh\necho started >> '" << (dir_ / "starts").string() << "'\necho $$ > '"
                         << (dir_ / "pid").string() << "'\ncd '" << dir_.path().string() << "'\n" << body << "\n";
        ::chmod(p.c_str(), mode);
    }
    int starts() {
        std::ifstream f(dir_ / "starts");
        int n = 0;
        for (std::string line; std::getline(f, line);) ++n;
        return n;
    }
    pid_t pid() {
        std::ifstream f(dir_ / "pid");
        pid_t p = -1;
        f >> p;
        return p;
    }

    ossler_test::TempDir dir_;
    std::string silence_, loud_;
};

TEST(Block, LevelAndText) {
    struct Case {
        const char * name;
        int16_t a, b;  // samples alternate between a and b
        double level;
    };
    const Case cases[] = {
        {"silence", 0, 0, 0.0},
        {"full scale", -32768, -32768, 1.0},
        {"RMS 0.1 gives 0.4", 3277, -3277, 4 * 3277 / 32768.0},
        {"loud enough to clip at 1", 16000, -16000, 1.0},
    };
    for (const Case & c : cases) {
        std::vector<unsigned char> block(zederazi::kBlockBytes);
        for (std::size_t i = 0; i < 4000; ++i) {
            const auto v = static_cast<uint16_t>(i % 2 ? c.b : c.a);
            block[2 * i] = static_cast<unsigned char>(v & 0xFF);
            block[2 * i + 1] = static_cast<unsigned char>(v >> 8);
        }
        EXPECT_NEAR(zederazi::block_level(block), c.level, 1e-12) << c.name;
        std::string text;
        platform::base64_encode_into(block, text);
        EXPECT_EQ(text.size(), 10668u) << c.name;
    }
}

TEST_F(Bridge, EachBlockBecomesALevelThenItsSamples) {
    fake("echo 'capturing (fake)' >&2\ncat blocks.raw\nexec sleep 30");
    auto rec = std::make_shared<Recorder>();
    ASSERT_TRUE(zederazi::start(rec));
    ASSERT_TRUE(rec->wait([](const Events & e) { return e.size() >= 4; }));
    const Events e = rec->events();
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(e[0].first, "sys-level");
    EXPECT_EQ(e[0].second.dump(), R"({"v":0.0})");
    EXPECT_EQ(e[1].first, "sys-pcm");
    EXPECT_EQ(e[1].second, pcm_event(silence_));
    EXPECT_EQ(e[2].second.dump(), R"({"v":1.0})");
    EXPECT_EQ(e[3].second, pcm_event(loud_));

    // A second start while it runs starts nothing.
    EXPECT_TRUE(zederazi::start(rec));
    EXPECT_EQ(starts(), 1);

    // Stop kills it (and what it started).
    const pid_t worker = pid();
    EXPECT_TRUE(alive(worker));
    zederazi::stop();
    EXPECT_FALSE(alive(worker));
    zederazi::stop();  // nothing runs: nothing happens

    // Start after stop starts a new worker.
    ASSERT_TRUE(zederazi::start(rec));
    EXPECT_EQ(starts(), 2);
}

// Holds the first event in emit() until released, as a page's event queue
// may hold up the reader thread between two blocks.
class HeldRecorder : public Recorder {
public:
    bool emit(std::string_view event, const Json & payload) override {
        {
            std::unique_lock<std::mutex> l(m_);
            if (!entered_) {
                entered_ = true;
                cv_.notify_all();
                cv_.wait(l, [&] { return released_; });
            }
        }
        return Recorder::emit(event, payload);
    }
    bool await_entered(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> l(m_);
        return cv_.wait_for(l, limit, [&] { return entered_; });
    }
    void release() {
        std::lock_guard<std::mutex> g(m_);
        released_ = true;
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool entered_ = false, released_ = false;
};

TEST_F(Bridge, NoBlockReachesThePageAfterStopReturned) {
    fake("echo 'capturing (fake)' >&2\ncat blocks.raw\nexec sleep 30");
    auto rec = std::make_shared<HeldRecorder>();
    ASSERT_TRUE(zederazi::start(rec));
    // The reader has taken the first block and is inside its first event.
    ASSERT_TRUE(rec->await_entered(10s));
    std::promise<std::size_t> at_stop;
    auto seen_at_stop = at_stop.get_future();
    std::thread stopper([&] {
        zederazi::stop();
        at_stop.set_value(rec->events().size());
    });
    // Give stop() the time to return while the block is still held up.
    (void)seen_at_stop.wait_for(300ms);
    rec->release();
    stopper.join();
    const std::size_t before = seen_at_stop.get();
    // What the reader still had in hand, and the second block it may still
    // read from the pipe, must not follow the stop.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(rec->events().size(), before);
    EXPECT_EQ(before % 2, 0u) << "a block's level came without its samples";
}

// What a worker that ended by itself still had in its pipe is not sent
// once a new start has replaced it: it would land in the new stream.
TEST_F(Bridge, BlocksOfAReplacedWorkerStayOut) {
    const std::string mid(8000, '\x10');
    write_file("mid.raw", mid);
    fake("echo 'capturing (fake)' >&2\nif [ \"$(wc -l < starts)\" -eq 1 ]; then\ncat blocks.raw\n"
         "while [ ! -e go ]; do sleep 0.05; done\nexit 5\nfi\ncat mid.raw\nexec sleep 30");
    auto rec = std::make_shared<HeldRecorder>();
    ASSERT_TRUE(zederazi::start(rec));
    // The reader is inside the first block's events when the worker ends.
    ASSERT_TRUE(rec->await_entered(10s));
    const pid_t first = pid();
    write_file("go", "");
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (alive(first) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(alive(first));

    const auto has_mid = [&](const Events & e) {
        for (const auto & x : e)
            if (x.second == pcm_event(mid)) return true;
        return false;
    };
    auto next = std::async(std::launch::async, [&] { return zederazi::start(rec); });
    // A start that answers while the old reader still holds a block lets the
    // new worker's block go first.
    if (next.wait_for(500ms) == std::future_status::ready) {
        EXPECT_TRUE(rec->wait(has_mid));
    }
    rec->release();
    auto r = next.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(starts(), 2);
    ASSERT_TRUE(rec->wait(has_mid));
    // Nothing of the old worker follows the new worker's first block.
    const auto old_after_new = [&](const Events & e) {
        bool seen_new = false;
        for (const auto & x : e) {
            if (x.second == pcm_event(mid)) seen_new = true;
            if (seen_new && (x.second == pcm_event(silence_) || x.second == pcm_event(loud_))) return true;
        }
        return false;
    };
    EXPECT_FALSE(rec->wait(old_after_new, 2s));
    const Events e = rec->events();
    EXPECT_EQ(e[1].second, pcm_event(silence_));  // the block in hand went out whole
}

TEST_F(Bridge, AWorkerThatEndsByItselfIsReplacedByTheNextStart) {
    // 12,000 bytes: one block; the half block at the end gives nothing.
    fake("cat partial.raw\nsleep 1\necho 'device lost' >&2\nexit 5");
    auto rec = std::make_shared<Recorder>();
    ASSERT_TRUE(zederazi::start(rec));
    ASSERT_TRUE(rec->wait([](const Events & e) { return e.size() == 2; }));
    const Events e = rec->events();
    EXPECT_EQ(e[0].first, "sys-level");
    EXPECT_EQ(e[1].first, "sys-pcm");

    // While it runs a start does nothing; once it has ended, the next start
    // runs a new worker instead of answering for the dead one.
    ASSERT_TRUE(zederazi::start(rec));
    EXPECT_EQ(starts(), 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (starts() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(zederazi::start(rec));
    }
    EXPECT_EQ(starts(), 2);
    // The new worker's block follows; the old one's end sends nothing.
    EXPECT_TRUE(rec->wait([](const Events & ev) { return ev.size() == 4; }));
    EXPECT_EQ(rec->events().size(), 4u);
}

TEST_F(Bridge, StartFailuresReachTheCaller) {
    struct Case {
        const char * name;
        const char * body;  // null: no program at all
        mode_t mode;
        std::string error;
    };
    const std::string missing = (dir_ / "tapwell").string();
    const Case cases[] = {
        {"missing", nullptr, 0755,
         "The tapwell executable is not built (" + missing + "). Build it with scripts/run, which builds tapwell beside "
                                                              "ossler-desktop."},
        {"not executable", "exit 0", 0644, "Permission denied (os error 13)"},
        {"the tap is refused",
         "echo 'tap format: 48000.0 Hz, 2 ch' >&2\necho 'failed: could not create system-audio tap (permission "
         "denied?) err=-1' >&2\nexit 3",
         0755,
         "The Ossler cannot record the computer's sound: tapwell ended with exit code 3: tap format: 48000.0 Hz, 2 ch; "
         "failed: could not create system-audio tap (permission denied?) err=-1"},
        {"killed", "kill -9 $$", 0755, "The Ossler cannot record the computer's sound: tapwell was ended by signal 9"},
    };
    auto rec = std::make_shared<Recorder>();
    for (const Case & c : cases) {
        std::error_code ec;
        fs::remove(dir_ / "tapwell", ec);
        if (c.body) fake(c.body, c.mode);
        for (int attempt = 0; attempt < 2; ++attempt) {  // nothing stays held after a failure
            auto r = zederazi::start(rec);
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), c.error) << c.name;
        }
    }
    EXPECT_EQ(starts(), 4);  // twice each of the two that ran
    EXPECT_TRUE(rec->events().empty());
}

TEST_F(Bridge, AWorkerThatNeverCapturesIsKilled) {
    zederazi::testing::set_start_limit(300ms);
    fake("echo 'connecting' >&2\nexec sleep 30");
    auto rec = std::make_shared<Recorder>();
    auto r = zederazi::start(rec);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "The Ossler cannot record the computer's sound: tapwell did not start capturing within 300 ms: "
                         "connecting");
    EXPECT_FALSE(alive(pid()));
}

// A start that comes while another start waits for the worker to capture
// gets that start's answer, also when the worker then fails.
TEST_F(Bridge, AStartDuringAnotherGetsItsAnswer) {
    fake("while [ ! -e go ]; do sleep 0.05; done\necho 'failed: no tap' >&2\nexit 3");
    auto rec = std::make_shared<Recorder>();
    auto first = std::async(std::launch::async, [&] { return zederazi::start(rec); });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (starts() < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(starts(), 1);
    // The worker runs and has not captured yet.
    auto second = std::async(std::launch::async, [&] { return zederazi::start(rec); });
    // Let the second start come in before the worker ends (it may answer
    // already; it must not answer success).
    (void)second.wait_for(500ms);
    write_file("go", "");
    const std::string error = "The Ossler cannot record the computer's sound: tapwell ended with exit code 3: failed: no tap";
    auto a = first.get();
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), error);
    auto b = second.get();
    ASSERT_FALSE(b) << "a start answered success for a worker that never captured";
    EXPECT_EQ(b.error(), error);
    EXPECT_TRUE(rec->events().empty());
}

// A start while no thread can start any more (the address space is used
// up): 0 when it fails with the bridge's answer and leaves no child behind,
// neither running nor unreaped.
int start_without_room_for_a_thread(const std::shared_ptr<commands::App> & app) {
    // A thread's stack no longer fits; the worker's own start still does.
    if (const int failed = ossler_test::leave_no_room_for_a_thread()) return failed;
    platform::Status r;
    try {
        r = zederazi::start(app);
    } catch (const std::exception &) {
        r = platform::fail("thrown");
    }
    siginfo_t info{};
    const bool no_child = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
    if (!no_child) return 1;
    if (r) return 2;
    return r.error().rfind("The Ossler cannot record the computer's sound: ", 0) == 0 ? 0 : 5;
}

using BridgeDeathTest = Bridge;

TEST_F(BridgeDeathTest, AStartWithNoRoomForItsThreadsLeavesNoWorker) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's own mappings leave no small address-space limit";
#endif
    fake("echo 'capturing (fake)' >&2\nexec sleep 30");
    auto rec = std::make_shared<Recorder>();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(start_without_room_for_a_thread(rec)), ::testing::ExitedWithCode(0), "");
}

TEST_F(Bridge, CommandsThroughTheDispatcher) {
    fake("echo 'capturing (fake)' >&2\ncat blocks.raw\nexec sleep 30");
    auto rec = std::make_shared<Recorder>();
    auto call = [&](const std::string & name) {
        std::promise<commands::Answer> p;
        auto f = p.get_future();
        commands::main_dispatcher().invoke(name, commands::Payload(), rec, [&](commands::Answer a) { p.set_value(a); });
        return f.get();
    };
    auto a = call("stop_system_audio");
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.json, "null");
    a = call("start_system_audio");
    EXPECT_TRUE(a.ok) << a.json;
    EXPECT_EQ(a.json, "null");
    EXPECT_TRUE(rec->wait([](const Events & e) { return count_of(e, "sys-pcm") == 2; }));
    a = call("stop_system_audio");
    EXPECT_EQ(a.json, "null");
    EXPECT_FALSE(alive(pid()));

    fake("echo 'failed: could not start device err=1' >&2\nexit 7");
    a = call("start_system_audio");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.json, Json("The Ossler cannot record the computer's sound: tapwell ended with exit code 7: failed: "
                           "could not start device err=1")
                          .dump());
}

TEST_F(Bridge, TheRealWorkerCarriesTheSoundOutput) {
    tapwell_test::PulseDaemon daemon("sink_name=ossler rate=44100 channels=2");
    if (!daemon.ok()) GTEST_SKIP() << daemon.why();
    zederazi::testing::set_program_dir(fs::path(OSSLER_BIN_DIR));
    ::setenv("PULSE_SERVER", daemon.server().c_str(), 1);
    auto rec = std::make_shared<Recorder>();
    auto r = zederazi::start(rec);
    ASSERT_TRUE(r) << r.error();

    // A full-scale square wave played into the sink shows as a loud level.
    const fs::path raw = dir_ / "square.raw";
    std::string bytes;
    for (int i = 0; i < 44100 * 2; ++i) bytes += (i / 50) % 2 ? std::string("\x00\x60\x00\x60", 4) : std::string("\x00\xa0\x00\xa0", 4);
    write_file("square.raw", bytes);
    const std::string play = "PULSE_SERVER='" + daemon.server() + "' pacat --rate=44100 --channels=2 --format=s16le '" +
                             raw.string() + "' >/dev/null 2>&1";
    std::thread player([play] { EXPECT_EQ(std::system(play.c_str()), 0); });
    const bool loud = rec->wait(
        [](const Events & e) {
            for (const auto & x : e)
                if (x.first == "sys-level" && x.second["v"].get<double>() > 0.9) return true;
            return false;
        },
        30s);
    player.join();
    zederazi::stop();
    ::unsetenv("PULSE_SERVER");
    EXPECT_TRUE(loud) << count_of(rec->events(), "sys-pcm") << " blocks arrived";
    EXPECT_GT(count_of(rec->events(), "sys-pcm"), 0u);
}

}  // namespace
