// A private PulseAudio server for tests: its own runtime folder and socket,
// optionally one null sink (the default sink then) whose monitor tapwell
// records. Tests skip when the server cannot start.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char ** environ;

namespace tapwell_test {

class PulseDaemon {
public:
    // `sink_args`: arguments of module-null-sink, or none for a server without
    // sinks; `more`: further modules with their arguments, loaded after it.
    explicit PulseDaemon(const char * sink_args, const std::vector<std::string> & more = {}) {
        char tmpl[] = "/tmp/ossler-pulse-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        std::filesystem::create_directories(dir_ / "run");
        ::chmod((dir_ / "run").c_str(), 0700);
        socket_ = dir_ / "pa.sock";
        std::vector<std::string> args = {"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n",
                                         "--use-pid-file=no", "--disable-shm=yes", "--log-target=stderr"};
        if (sink_args) args.push_back(std::string("--load=module-null-sink ") + sink_args);
        for (const auto & m : more) args.push_back("--load=" + m);
        args.push_back("--load=module-native-protocol-unix socket=" + socket_.string() + " auth-anonymous=1");
        const std::string log = (dir_ / "log").string();
        // Everything the child needs is built before the fork.
        std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + (dir_ / "run").string(), "HOME=" + dir_.string()};
        for (char ** e = environ; *e; ++e) {
            const std::string kv = *e;
            // Without the session bus: a second server there would find its
            // bus name taken and stop. Nor the display, through which the
            // D-Bus library would find (or start) one bus for every server
            // on that display.
            if (kv.rfind("XDG_RUNTIME_DIR=", 0) != 0 && kv.rfind("HOME=", 0) != 0 && kv.rfind("PULSE_", 0) != 0 &&
                kv.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) != 0 && kv.rfind("DISPLAY=", 0) != 0 &&
                kv.rfind("WAYLAND_DISPLAY=", 0) != 0)
                env.push_back(kv);
        }
        std::vector<char *> argv, envp;
        for (auto & a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto & e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            ::execvpe("pulseaudio", argv.data(), envp.data());
            ::_exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            if (std::filesystem::exists(socket_)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::ifstream f(log);
        std::string line, last;
        while (std::getline(f, line)) last = line;
        why_ = "pulseaudio did not start: " + (last.empty() ? std::string("no output") : last);
    }

    ~PulseDaemon() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    PulseDaemon(const PulseDaemon &) = delete;
    PulseDaemon & operator=(const PulseDaemon &) = delete;

    // Ends the server at once, as a crash would.
    void crash() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    bool ok() const { return why_.empty(); }
    const std::string & why() const { return why_; }
    // The value of PULSE_SERVER for its clients.
    std::string server() const { return "unix:" + socket_.string(); }
    const std::filesystem::path & dir() const { return dir_; }

private:
    std::filesystem::path dir_, socket_;
    pid_t pid_ = -1;
    std::string why_;
};

}  // namespace tapwell_test
