// An HTTP server in a child process on a free port of a loopback address,
// run as the unprivileged user "nobody" when asked (which needs root), for
// tests that judge who holds the other end of a connection. One request at a
// time: the child reads a request's head and its Content-Length body, writes
// what `serve` reports to a pipe the test reads at `stop`, and sends the
// answer `serve` gives. The child dies with the test process.
#pragma once

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace platform_test {

class ChildHttpServer {
public:
    struct Served {
        std::string report;  // written to the test
        std::string answer;  // the whole HTTP answer
    };
    // `request` is the head and the body as read.
    using Serve = std::function<Served(std::string_view request, std::size_t head_end)>;

    // `address`: 127.0.0.1, ::1, or :: for both families.
    ChildHttpServer(const char * address, bool as_nobody, Serve serve) {
        int report[2], up[2];
        if (::pipe(report) != 0) return;
        if (::pipe(up) != 0) {
            ::close(report[0]);
            ::close(report[1]);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(report[0]);
            ::close(up[0]);
            run(address, as_nobody, serve, report[1], up[1]);
            ::_exit(0);
        }
        ::close(report[1]);
        ::close(up[1]);
        report_ = report[0];
        if (pid_ < 0 || ::read(up[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
        ::close(up[0]);
    }
    ChildHttpServer(const ChildHttpServer &) = delete;
    ChildHttpServer & operator=(const ChildHttpServer &) = delete;
    ~ChildHttpServer() { (void)stop(); }

    // The port it listens on; 0 when it could not start.
    std::uint16_t port() const { return port_; }

    // Ends the server; everything it reported.
    std::string stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (report_ >= 0) {
            char buf[4096];
            for (ssize_t n; (n = ::read(report_, buf, sizeof buf)) > 0;) seen_.append(buf, static_cast<std::size_t>(n));
            ::close(report_);
            report_ = -1;
        }
        return seen_;
    }

private:
    static void run(const char * address, bool as_nobody, const Serve & serve, int report, int up) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const bool six = std::string_view(address).find(':') != std::string_view::npos;
        const int l = ::socket(six ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        sockaddr_storage a{};
        socklen_t len = six ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        if (six) {
            auto * a6 = reinterpret_cast<sockaddr_in6 *>(&a);
            a6->sin6_family = AF_INET6;
            ::inet_pton(AF_INET6, address, &a6->sin6_addr);
        } else {
            auto * a4 = reinterpret_cast<sockaddr_in *>(&a);
            a4->sin_family = AF_INET;
            ::inet_pton(AF_INET, address, &a4->sin_addr);
        }
        const bool user_ok = !as_nobody || (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0);
        std::uint16_t port = 0;
        if (user_ok && ::bind(l, reinterpret_cast<sockaddr *>(&a), len) == 0 && ::listen(l, 16) == 0 &&
            ::getsockname(l, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port = ntohs(six ? reinterpret_cast<sockaddr_in6 *>(&a)->sin6_port : reinterpret_cast<sockaddr_in *>(&a)->sin_port);
        (void)!::write(up, &port, sizeof port);
        if (port == 0) return;
        for (;;) {
            const int c = ::accept(l, nullptr, nullptr);
            if (c < 0) continue;
            std::string got;
            char buf[4096];
            std::size_t head_end = std::string::npos, want = 0;
            for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) {
                got.append(buf, static_cast<std::size_t>(n));
                if (head_end == std::string::npos && (head_end = got.find("\r\n\r\n")) != std::string::npos) {
                    const auto cl = got.find("Content-Length: ");
                    want = cl == std::string::npos || cl > head_end ? 0 : std::stoul(got.substr(cl + 16));
                }
                if (head_end != std::string::npos && got.size() >= head_end + 4 + want) break;
            }
            if (head_end != std::string::npos) {
                const Served s = serve(got, head_end);
                (void)!::write(report, s.report.data(), s.report.size());
                (void)!::send(c, s.answer.data(), s.answer.size(), MSG_NOSIGNAL);
            }
            ::close(c);
        }
    }

    pid_t pid_ = -1;
    int report_ = -1;
    std::uint16_t port_ = 0;
    std::string seen_;
};

}  // namespace platform_test
