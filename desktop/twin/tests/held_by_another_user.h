// A client of another user that keeps a loopback server's connection places:
// a child process, switched to `nobody`, opens `count` connections to the
// port and sends on each the start of a request that never ends (`head`),
// then holds them until the helper goes. Needs root to switch users; the
// tests that use it skip otherwise.
#pragma once

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace ossler_test {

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
            if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0) {
                for (int i = 0; i < count; ++i) {
                    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                    sockaddr_in a{};
                    a.sin_family = AF_INET;
                    a.sin_port = htons(port);
                    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) continue;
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
