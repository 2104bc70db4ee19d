// The endpoint tests' own HTTP client: a plain socket that sends exactly
// the bytes a test writes (slow bodies, odd methods, chunked bodies, an
// Origin header) and reads one answer. It shares no code with the server.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace mcp_test {

struct Reply {
    int status = 0;  // 0: no answer came
    std::multimap<std::string, std::string> headers;  // names lower-cased
    std::string body;

    std::string header(const std::string & name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string("<none>") : it->second;
    }
};

class RawClient {
public:
    explicit RawClient(std::uint16_t port) : port_(port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
    }
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawClient(const RawClient &) = delete;
    RawClient & operator=(const RawClient &) = delete;

    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // A request head with Connection: close and, unless `headers` name one
    // ("Host:..."; "Host" alone sends none), the Host of this server;
    // `length` adds a Content-Length (negative: none).
    bool send_head(const std::string & method, const std::string & target, const std::vector<std::string> & headers,
                   long long length) {
        std::string head = method + " " + target + " HTTP/1.1\r\nConnection: close\r\n";
        bool host = false;
        for (const auto & h : headers) {
            if (h.size() >= 4 && strncasecmp(h.c_str(), "host", 4) == 0) {
                host = true;
                if (h.size() == 4) continue;
            }
            head += h + "\r\n";
        }
        if (!host) head += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
        if (length >= 0) head += "Content-Length: " + std::to_string(length) + "\r\n";
        return send(head + "\r\n");
    }

    // Reads one answer (by its Content-Length, else up to the end of the
    // stream) within `limit`.
    Reply read(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        Reply r;
        std::size_t end = std::string::npos;
        while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
            if (!fill(deadline)) return r;
        const std::string head = buf_.substr(0, end);
        buf_.erase(0, end + 4);
        std::size_t at = head.find("\r\n");
        const std::string status_line = head.substr(0, at);
        r.status = std::stoi(status_line.substr(9, 3));
        while (at != std::string::npos && at < head.size()) {
            const std::size_t next = head.find("\r\n", at + 2);
            const std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
            at = next;
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon);
            for (char & c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            r.headers.emplace(name, value);
        }
        if (r.status == 100) return read(limit);  // an interim answer
        const auto length = r.headers.find("content-length");
        if (length != r.headers.end()) {
            const std::size_t n = std::stoul(length->second);
            while (buf_.size() < n)
                if (!fill(deadline)) break;
            r.body = buf_.substr(0, n);
            buf_.erase(0, std::min(n, buf_.size()));
        } else {
            while (fill(deadline)) {
            }
            r.body = std::move(buf_);
        }
        return r;
    }

    // Whether an answer starts to arrive within `limit` (it is kept for read()).
    bool answers_within(std::chrono::milliseconds limit) {
        if (!buf_.empty()) return true;
        return fill(std::chrono::steady_clock::now() + limit);
    }

private:
    bool fill(std::chrono::steady_clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char tmp[65536];
        const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        buf_.append(tmp, static_cast<std::size_t>(n));
        return true;
    }

    std::uint16_t port_;
    int fd_ = -1;
    std::string buf_;
};

// One whole request: head, body, answer.
inline Reply request(std::uint16_t port, const std::string & method, const std::string & target, const std::string & body,
                     const std::vector<std::string> & headers = {}) {
    RawClient c(port);
    const bool with_body = !body.empty() || method == "POST";
    c.send_head(method, target, headers, with_body ? static_cast<long long>(body.size()) : -1);
    c.send(body);
    return c.read();
}

}  // namespace mcp_test
