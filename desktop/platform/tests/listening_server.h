// A test's cpp-httplib server (httplib::Server, or httplib::SSLServer with
// its certificate) on a free port of a loopback address, listening on a
// thread of its own from listen() until stop() or its end. Its owner sets the
// handlers before listen(), and stops it before anything they use goes.
#pragma once

#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>

namespace ossler_test {

template <class Server = httplib::Server>
class ListeningServer {
public:
    template <class... A>
    explicit ListeningServer(A &&... a) : server_(std::forward<A>(a)...) {}
    ~ListeningServer() { stop(); }
    ListeningServer(const ListeningServer &) = delete;
    ListeningServer & operator=(const ListeningServer &) = delete;

    Server & server() { return server_; }

    // Binds a free port of `host` and returns once the server listens.
    void listen(const std::string & host = "127.0.0.1") {
        port_ = server_.bind_to_any_port(host);
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() only reaches a server that already listens.
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void stop() {
        if (!thread_.joinable()) return;
        server_.stop();
        thread_.join();
    }
    int port() const { return port_; }

private:
    Server server_;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace ossler_test
