#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <unistd.h>

#include "fake.h"

// The one optional argument is the loopback address to listen on
// (127.0.0.1 when none): a second fake on another address stands in for a
// host that must never be reached.
int main(int argc, char ** argv) {
    const std::string host = argc > 1 ? argv[1] : "127.0.0.1";
    std::signal(SIGPIPE, SIG_IGN);
    fake::Fake f;
    fake::register_control(f);
    fake::register_account(f);
    fake::register_grants(f);
    fake::register_room(f);
    fake::register_rest(f);
    fake::register_mcp(f);

    httplib::Server server;
    const auto handler = [&f](const httplib::Request & req, httplib::Response & res) { f.handle(req, res); };
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Put(".*", handler);
    server.Patch(".*", handler);
    server.Delete(".*", handler);
    const int port = server.bind_to_any_port(host);
    if (port <= 0) {
        std::fprintf(stderr, "fake-service: no free port on %s\n", host.c_str());
        return 1;
    }
    f.base = "http://" + host + ":" + std::to_string(port);
    std::printf("%s\n", f.base.c_str());
    std::fflush(stdout);

    // Ends when the test that started it closes standard input (or dies).
    std::thread([&server] {
        char buf[256];
        while (::read(0, buf, sizeof buf) > 0) {
        }
        server.stop();
    }).detach();
    server.listen_after_bind();
    return 0;
}
