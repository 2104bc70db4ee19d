// Runs a program for a test with its output streams read as they come.
#pragma once

#include <poll.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Starts a program with both output streams on pipes and lets a test watch, signal and reap it. A
// background thread keeps draining standard error into a string, while standard output stays in
// its pipe until the test asks for it, so a test can let that pipe fill up and stall the writer.
extern char ** environ;

namespace tapwell_test {

class ChildProcess {
public:
    // Starts `program` with `args` and the environment plus `env` ("NAME=value").
    ChildProcess(const std::string & program, std::vector<std::string> args, const std::vector<std::string> & env) {
        std::vector<std::string> all_env = env;
        for (char ** e = environ; *e; ++e) {
            const std::string kv = *e;
            bool replaced = false;
            // The compared prefix includes the '=', so an override of HOME replaces HOME=/x but
            // leaves HOMEPAGE=y alone.
            for (const auto & x : env) replaced = replaced || kv.rfind(x.substr(0, x.find('=') + 1), 0) == 0;
            if (!replaced) all_env.push_back(kv);
        }
        args.insert(args.begin(), program);
        std::vector<char *> argv, envp;
        // These pointers refer into `args` and `all_env`, so neither may change again before
        // execve. Building them ahead of the fork leaves the child only plain system calls to
        // make.
        for (auto & a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto & e : all_env) envp.push_back(e.data());
        envp.push_back(nullptr);
        int out[2], err[2];
        if (::pipe(out) != 0 || ::pipe(err) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            ::close(out[0]);
            ::close(err[0]);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
        // The parent's write ends are closed by now; otherwise read would not see the end of the
        // stream after the child exits, and joining this thread would hang.
        reader_ = std::thread([this] {
            char buf[512];
            ssize_t n;
            while ((n = ::read(err_, buf, sizeof buf)) > 0) {
                // Locked only after read returns, so err() is not held up while the child is
                // silent.
                std::lock_guard<std::mutex> g(m_);
                err_text_.append(buf, static_cast<std::size_t>(n));
            }
        });
    }

    ~ChildProcess() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            wait_status(std::chrono::seconds(5));
        }
        // The thread reads from err_, so it has to finish before that descriptor is closed.
        if (reader_.joinable()) reader_.join();
        if (out_ >= 0) ::close(out_);
        if (err_ >= 0) ::close(err_);
    }

    // Standard error so far.
    std::string err() {
        std::lock_guard<std::mutex> g(m_);
        return err_text_;
    }

    // Waits until standard error holds `text` (true) or the limit passes.
    bool wait_err(const std::string & text, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (err().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Reads standard output until `want` bytes came, the stream ended or the limit passed.
    std::string read_out(std::size_t want, std::chrono::milliseconds limit) {
        std::string got;
        const auto end = std::chrono::steady_clock::now() + limit;
        char buf[8192];
        while (got.size() < want) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            // Takes no more than was asked for: with `want` at 10000, the first read gets at most
            // 8192 bytes and later ones the remainder. Anything beyond stays in the pipe for the
            // next call.
            const ssize_t n = ::read(out_, buf, std::min(sizeof buf, want - got.size()));
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }

    // The bytes written to standard output that nobody has read yet.
    std::size_t out_unread() {
        int n = 0;
        return ::ioctl(out_, FIONREAD, &n) == 0 && n > 0 ? static_cast<std::size_t>(n) : 0;
    }

    void signal(int sig) { ::kill(pid_, sig); }

    // The wait status once the process ended within the limit, else -1.
    int wait_status(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (std::chrono::steady_clock::now() < end) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                // Lets the reader reach the end of standard error, so err() is complete once a
                // status is returned.
                if (reader_.joinable()) reader_.join();
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    // Once the pid is collected the system may reuse it, so the destructor must not kill it.
    bool reaped_ = false;
    int out_ = -1, err_ = -1;
    std::thread reader_;
    std::mutex m_;
    std::string err_text_;
};

}  // namespace tapwell_test
