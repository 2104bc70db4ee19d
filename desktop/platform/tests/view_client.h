// HTTP clients of the tests that talk to a browser view (those of twin/, and
// of the modules whose tests reach the program through one): libcurl for
// ordinary requests, a raw socket for requests no well-behaved client sends.
#pragma once

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace twin_test {

struct Response {
    long status = 0;
    std::string body;
    std::multimap<std::string, std::string> headers;  // names lower-cased
    std::string error;                                // libcurl's text when the exchange failed

    std::string header(const std::string & name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
    bool has_header(const std::string & name) const { return headers.count(name) > 0; }
};

struct Request {
    std::string method = "GET";
    std::string target = "/";
    std::string body;
    bool send_body = false;  // send `body` even when it is empty
    std::vector<std::string> headers;  // "Name: value"
};

class Client {
public:
    explicit Client(std::uint16_t port) : port_(port), curl_(curl_easy_init()) {}
    ~Client() { curl_easy_cleanup(curl_); }
    Client(const Client &) = delete;

    Response send(const Request & rq) {
        Response out;
        curl_easy_reset(curl_);
        const std::string url = "http://127.0.0.1:" + std::to_string(port_) + rq.target;
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl_, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 30L);
        curl_easy_setopt(curl_, CURLOPT_PATH_AS_IS, 1L);
        if (rq.method == "HEAD") curl_easy_setopt(curl_, CURLOPT_NOBODY, 1L);
        else curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, rq.method.c_str());
        if (!rq.body.empty() || rq.send_body) {
            curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, rq.body.data());
            curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(rq.body.size()));
        }
        curl_slist * list = nullptr;
        for (const auto & h : rq.headers) list = curl_slist_append(list, h.c_str());
        if (!cookie.empty()) list = curl_slist_append(list, ("Cookie: " + cookie).c_str());
        if (!rq.body.empty() && !has(rq.headers, "Content-Type"))
            list = curl_slist_append(list, "Content-Type: application/json");
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list);
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Client::on_body);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &out.body);
        curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &Client::on_header);
        curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &out.headers);
        const CURLcode rc = curl_easy_perform(curl_);
        curl_slist_free_all(list);
        if (rc != CURLE_OK) out.error = curl_easy_strerror(rc);
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &out.status);
        return out;
    }

    Response get(const std::string & target) { return send({"GET", target, "", false, {}}); }

    std::string cookie;  // "name=value" pieces sent as the Cookie header

private:
    static bool has(const std::vector<std::string> & headers, const std::string & name) {
        for (const auto & h : headers)
            if (h.size() > name.size() && strncasecmp(h.c_str(), name.c_str(), name.size()) == 0 && h[name.size()] == ':')
                return true;
        return false;
    }
    static size_t on_body(char * p, size_t n, size_t m, void * out) {
        static_cast<std::string *>(out)->append(p, n * m);
        return n * m;
    }
    static size_t on_header(char * p, size_t n, size_t m, void * out) {
        std::string line(p, n * m);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (auto & ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
            while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
            auto * map = static_cast<std::multimap<std::string, std::string> *>(out);
            if (name.rfind("http/", 0) != 0) map->emplace(name, value);
        } else if (line.rfind("HTTP/", 0) == 0) {
            static_cast<std::multimap<std::string, std::string> *>(out)->clear();  // a new reply (after 100)
        }
        return n * m;
    }

    std::uint16_t port_;
    CURL * curl_;
};

// A TCP connection to the loopback port, or -1. A `receive_buffer` above 0
// makes its receive buffer that small, so that a large answer cannot go out
// while nothing reads it.
inline int connect_loopback(std::uint16_t port, int receive_buffer = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends raw bytes on a fresh connection and reads until the server closes
// it or `wait` passes. `sent_all`, when given, tells whether every byte
// could be sent (a connection reset while sending stops it).
inline std::string raw_exchange(std::uint16_t port, const std::string & bytes,
                                std::chrono::milliseconds wait = std::chrono::milliseconds(3000), bool * sent_all = nullptr) {
    const int fd = connect_loopback(port);
    if (fd < 0) return "connect failed";
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    if (sent_all) *sent_all = sent == bytes.size();
    std::string out;
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[65536];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// The status code of the first reply in raw bytes, or 0.
inline int raw_status(const std::string & reply) {
    if (reply.rfind("HTTP/1.1 ", 0) != 0 || reply.size() < 12) return 0;
    return std::stoi(reply.substr(9, 3));
}

// Parses both and compares them as JSON (member order ignored).
inline ::testing::AssertionResult same_json(const std::string & actual, const std::string & expected) {
    const auto a = nlohmann::json::parse(actual, nullptr, false);
    const auto b = nlohmann::json::parse(expected, nullptr, false);
    if (a.is_discarded()) return ::testing::AssertionFailure() << "not JSON: " << actual;
    if (a != b) return ::testing::AssertionFailure() << actual << "\n  expected " << expected;
    return ::testing::AssertionSuccess();
}

// One request to a route and what must come back.
struct Case {
    const char * method;
    std::string target;
    std::string body;
    long status;
    std::string reply;     // the whole reply as JSON, when not empty
    std::string contains;  // else a piece of the reply
};

// Runs the cases in order on one admitted client.
inline void run(Client & c, const std::vector<Case> & cases) {
    for (const auto & k : cases) {
        const std::string what = std::string(k.method) + " " + k.target + " " + k.body.substr(0, 80);
        Request rq{k.method, k.target, k.body, false, {}};
        const Response r = c.send(rq);
        EXPECT_EQ(r.error, "") << what;
        EXPECT_EQ(r.status, k.status) << what << "\n  " << r.body;
        if (!k.reply.empty()) {
            EXPECT_TRUE(same_json(r.body, k.reply)) << what;
        }
        if (!k.contains.empty()) {
            EXPECT_NE(r.body.find(k.contains), std::string::npos) << what << "\n  " << r.body;
        }
        if (!r.body.empty() && r.body.rfind("<!doctype", 0) != 0) {
            EXPECT_EQ(r.header("content-type"), "application/json") << what;
            EXPECT_EQ(r.header("cache-control"), "no-store") << what;
        }
    }
}

}  // namespace twin_test
