#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

#include "platform/atomic_file.h"
#include "platform/process.h"
#include "no_thread_room.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;

TEST(Process, RunCapturedReadsBothStreamsAndTheCode) {
    auto r = platform::run_captured({"sh", {"-c", "echo out; echo err >&2; exit 3"}, {}, {}}, 10s);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->exited);
    EXPECT_EQ(r->code, 3);
    EXPECT_EQ(r->out, "out\n");
    EXPECT_EQ(r->err, "err\n");
}

TEST(Process, EnvironmentChangesReachTheChild) {
    ::setenv("OSSLER_TEST_DROP", "x", 1);
    auto r = platform::run_captured({"sh", {"-c", "echo \"${OSSLER_TEST_DROP-unset} $OSSLER_TEST_SET\""}, {"OSSLER_TEST_DROP"},
                                     {{"OSSLER_TEST_SET", "y"}}},
                                    10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "unset y\n");
}

// The summary key the program may take from its own environment goes to
// the endpoint alone: no child inherits it (an agent, ffmpeg, a worker, the
// browser xdg-open starts), whichever way it is started. A child whose
// command sets the variable itself gets that value.
TEST(Process, TheEnvironmentsSummaryKeyReachesNoChild) {
    ::setenv("LLM_API_KEY", "sk-inherited", 1);
    const std::string print = "printf '%s' \"${LLM_API_KEY-unset}\"";
    ossler_test::TempDir t;
    // Runs the command and answers what the child printed.
    const auto read_back = [&](const platform::Command & cmd, const std::string & how) -> std::string {
        if (how == "captured") {
            auto r = platform::run_captured(cmd, 10s);
            return r ? r->out : "failed: " + r.error();
        }
        if (how == "piped") {
            auto c = platform::spawn_child(cmd, platform::ChildOptions{});
            if (!c) return "failed: " + c.error();
            std::string out;
            char buf[256];
            for (ssize_t n; (n = ::read(c->out, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
            ::close(c->out);
            ::close(c->err);
            platform::reap(c->pid);
            return out;
        }
        const auto file = t / how;
        platform::Command into = cmd;
        into.args = {"-c", "{ " + cmd.args[1] + "; } > \"$1.part\"; mv \"$1.part\" \"$1\"", "sh", file.string()};
        const bool started = how == "detached" ? bool(platform::spawn_detached(into, platform::Streams::Null))
                                               : bool(platform::spawn_glancing(into, platform::Streams::Null, 2s));
        if (!started) return "failed";
        for (int i = 0; i < 200 && !std::filesystem::exists(file); ++i) std::this_thread::sleep_for(10ms);
        return platform::read_file(file).value_or("no answer");
    };
    const struct {
        const char * how;
        platform::Command cmd;
        const char * seen;
    } cases[] = {
        {"captured", {"sh", {"-c", print}, {}, {}}, "unset"},
        {"piped", {"sh", {"-c", print}, {}, {}}, "unset"},
        {"detached", {"sh", {"-c", print}, {}, {}}, "unset"},
        {"glancing", {"sh", {"-c", print}, {}, {}}, "unset"},
        {"captured", {"sh", {"-c", print}, {}, {{"LLM_API_KEY", "sk-given"}}}, "sk-given"},
        {"piped", {"sh", {"-c", print}, {}, {{"LLM_API_KEY", "sk-given"}}}, "sk-given"},
    };
    for (const auto & c : cases) EXPECT_EQ(read_back(c.cmd, c.how), c.seen) << c.how;
    ::unsetenv("LLM_API_KEY");
}

TEST(Process, MissingProgramAndDeadline) {
    auto missing = platform::run_captured({"ossler-no-such-program", {}, {}, {}}, 10s);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
    auto slow = platform::run_captured({"sleep", {"5"}, {}, {}}, 200ms);
    ASSERT_FALSE(slow);
    EXPECT_FALSE(platform::spawn_detached({"ossler-no-such-program", {}, {}, {}}));
}

// The limit holds for the program's end, not only for its output: one that
// closes both streams and goes on running is killed at the limit and the
// run fails, instead of being waited for as long as it likes.
TEST(Process, TheLimitHoldsAfterBothStreamsClose) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = platform::run_captured({"sh", {"-c", "exec >&- 2>&-; exec sleep 20"}, {}, {}}, 300ms);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the program did not end within 300 ms");
    EXPECT_LT(took, 10s);
}

// A child whose end cannot be waited for (the program was started with
// child ends ignored, so the system reaps them itself) gives no exit code:
// the run fails with the reason instead of reading as a clean exit.
TEST(Process, AWaitThatFailsIsNoCleanExit) {
    struct sigaction ignore {}, before{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &before), 0);
    auto r = platform::run_captured({"sh", {"-c", "exit 3"}, {}, {}}, 10s);
    const int status = platform::reap(::getpid());
    const int wait_errno = errno;
    ::sigaction(SIGCHLD, &before, nullptr);
    ASSERT_FALSE(r) << "exited " << r->exited << " with " << r->code;
    EXPECT_EQ(r.error(), "could not wait for the program: No child processes (os error 10)");
    EXPECT_EQ(status, -1);
    EXPECT_EQ(wait_errno, ECHILD);
}

TEST(Process, DetachedChildIsReaped) {
    ossler_test::TempDir t;
    const auto mark = t / "ran";
    ASSERT_TRUE(platform::spawn_detached({"sh", {"-c", "echo $1 > \"$2\"", "sh", "hello", mark.string()}, {}, {}}));
    for (int i = 0; i < 100 && !std::filesystem::exists(mark); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(std::filesystem::exists(mark));
    // No zombie children remain once the reaper has run.
    std::this_thread::sleep_for(100ms);
    auto ps = platform::run_captured({"sh", {"-c", "ps -o stat= --ppid " + std::to_string(::getpid()) + " | grep -c Z || true"}, {}, {}}, 10s);
    ASSERT_TRUE(ps);
    EXPECT_EQ(ps->out, "0\n");
}

// A start while no thread can start any more (the address space is used
// up): 0 when both ways of starting a program fail with the system's text
// instead of throwing, and no child is left behind unreaped.
int start_without_room_for_a_reaper() {
    if (const int failed = ossler_test::leave_no_room_for_a_thread()) return failed;
    const platform::Command sleeper{"sleep", {"30"}, {}, {}};
    int code = 0;
    try {
        if (platform::spawn_detached(sleeper, platform::Streams::Null)) code = 10;
    } catch (const std::exception &) {
        code = 11;
    }
    try {
        if (code == 0 && platform::spawn_glancing(sleeper, platform::Streams::Null, 0ms)) code = 12;
    } catch (const std::exception &) {
        code = 13;
    }
    siginfo_t info{};
    if (!(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD)) return code ? code : 20;
    return code;
}

TEST(ProcessDeathTest, NoRoomForTheReaperStartsNoChild) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's own mappings leave no small address-space limit";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(start_without_room_for_a_reaper()), ::testing::ExitedWithCode(0), "");
}

// What the program holds open without close-on-exec (cpp-httplib opens its
// listening and client sockets so: the agent endpoint, the browser view)
// reaches no child: not an agent run, not the browser xdg-open starts.
TEST(Process, ChildrenGetOnlyTheirThreeStreams) {
    const int held = ::socket(AF_INET, SOCK_STREAM, 0);  // no SOCK_CLOEXEC, as cpp-httplib
    ASSERT_GE(held, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(held, 1), 0);
    // Lists the child's descriptors above the standard three.
    const std::string list = "cd /proc/self/fd 2>/dev/null || cd /proc/$$/fd; for f in *; do [ \"$f\" -gt 2 ] && echo $f; done; true";
    ossler_test::TempDir t;
    const auto out = t / "fds";
    struct Case {
        const char * what;
        std::function<std::string()> run;
    };
    const Case cases[] = {
        {"a captured run",
         [&] {
             auto r = platform::run_captured({"sh", {"-c", list}, {}, {}}, 10s);
             return r ? r->out : "failed: " + r.error();
         }},
        {"a detached start",
         [&] {
             if (!platform::spawn_detached({"sh", {"-c", "{ " + list + "; } > \"$1.part\"; mv \"$1.part\" \"$1\"", "sh", out.string()}, {}, {}}))
                 return std::string("failed");
             for (int i = 0; i < 200 && !std::filesystem::exists(out); ++i) std::this_thread::sleep_for(10ms);
             return platform::read_file(out).value_or("no answer");
         }},
    };
    for (const auto & c : cases) {
        // The shell's own descriptor for reading its script may show; the
        // socket must not.
        const std::string fds = c.run();
        std::istringstream lines(fds);
        bool found = false;
        for (std::string line; std::getline(lines, line);) found = found || line == std::to_string(held);
        EXPECT_FALSE(found) << c.what << " (socket " << held << "): " << fds;
    }
    ::close(held);
}

}  // namespace
