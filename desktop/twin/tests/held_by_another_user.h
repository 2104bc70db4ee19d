// Clients of another user of a loopback server, in a child process switched
// to `nobody` (needs root; the tests that need another user skip otherwise):
// one that keeps the server's connection places, one that sends whole
// requests and closes each socket at once, and one that reconnects over and
// over (as this user when the tests do not run as root).
#pragma once

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

namespace ossler_test {

namespace detail {

inline int connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

inline bool become_nobody() { return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0; }

}  // namespace detail

// A child as `nobody` sends `request` whole on `count` connections, closing
// each socket right after the send (before any answer could come). Answers
// how many it sent (-1: it could not become nobody or did not say).
inline int sent_and_closed_by_another_user(std::uint16_t port, const std::string & request, int count) {
    int done[2];
    if (::pipe(done) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(done[0]);
        int sent = -1;
        if (detail::become_nobody()) {
            sent = 0;
            for (int i = 0; i < count; ++i) {
                const int fd = detail::connect_loopback(port);
                if (fd < 0) continue;
                if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) ++sent;
                ::close(fd);
            }
        }
        (void)!::write(done[1], &sent, sizeof sent);
        ::_exit(0);
    }
    ::close(done[1]);
    int sent = -1;
    if (pid > 0 && ::read(done[0], &sent, sizeof sent) != static_cast<ssize_t>(sizeof sent)) sent = -1;
    ::close(done[0]);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    return sent;
}

// A child that, until the helper goes (30 s at most), opens `width`
// connections at once, sends `head` on each and closes them all, again and
// again: as `nobody` when the tests run as root, else as this user.
class Churn {
public:
    Churn(std::uint16_t port, int width, const std::string & head) {
        pid_ = ::fork();
        if (pid_ != 0) return;
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
        if (::geteuid() == 0 && !detail::become_nobody()) ::_exit(1);
        std::vector<int> open;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until) {
            for (int i = 0; i < width; ++i) {
                const int fd = detail::connect_loopback(port);
                if (fd < 0) continue;
                (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
                open.push_back(fd);
            }
            for (int fd : open) ::close(fd);
            open.clear();
        }
        ::_exit(0);
    }
    ~Churn() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    Churn(const Churn &) = delete;
    Churn & operator=(const Churn &) = delete;
    bool running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

class HeldByAnotherUser {
public:
    HeldByAnotherUser(std::uint16_t port, int count, const std::string & head) {
        int ready[2], done[2];
        if (::pipe(ready) != 0) return;
        if (::pipe(done) != 0) {
            ::close(ready[0]);
            ::close(ready[1]);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(done[1]);
            int opened = 0;
            if (detail::become_nobody()) {
                for (int i = 0; i < count; ++i) {
                    const int fd = detail::connect_loopback(port);
                    if (fd < 0) continue;
                    if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) ++opened;
                }
            }
            (void)!::write(ready[1], &opened, sizeof opened);
            char go;
            (void)!::read(done[0], &go, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(done[0]);
        done_ = done[1];
        if (pid_ > 0 && ::read(ready[0], &opened_, sizeof opened_) != static_cast<ssize_t>(sizeof opened_)) opened_ = -1;
        ::close(ready[0]);
    }
    ~HeldByAnotherUser() {
        if (done_ >= 0) {
            (void)!::write(done_, "x", 1);
            ::close(done_);
        }
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    HeldByAnotherUser(const HeldByAnotherUser &) = delete;
    HeldByAnotherUser & operator=(const HeldByAnotherUser &) = delete;

    // How many connections the child holds with their heads sent (-1: it did not say).
    int opened() const { return opened_; }

private:
    pid_t pid_ = -1;
    int done_ = -1;
    int opened_ = -1;
};

}  // namespace ossler_test
