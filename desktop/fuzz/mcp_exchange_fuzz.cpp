// Fuzzes the agent endpoint's whole exchange of one request body with the
// meeting service's answer to its forward: the request's messages are
// planned, the forward goes to a stand-in of the service on a loopback
// port, and the service's answer (any bytes, with any status) is matched
// back by id and merged into initialize and tools/list. Whatever the
// service answers, the exchange ends with a status and, when it has a
// body, one that a client can read: the service's own text when that is no
// JSON, else JSON.
//
// The input is the request body, a NUL byte, a status byte (200 + its value
// modulo 300) and the service's answer.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "mcp/exchange.h"
#include "mcp/rpc.h"
#include "mcp_fuzz.h"
#include "twin/http/server.h"

namespace {

using mcp::RpcJson;
using mcp_fuzz::folders;
using mcp_fuzz::names_outside_work;
using namespace std::chrono_literals;

std::mutex answer_mu;
int answer_status = 200;
std::string answer_body;

// The stand-in of the meeting service: every request gets the answer of
// the input being run.
std::unique_ptr<twin::http::Server> server;

std::uint16_t service_port() {
    static const std::uint16_t port = [] {
        auto fd = twin::http::listen_loopback(0);
        if (!fd) std::abort();
        twin::http::Server::Options o;
        o.log = [](const std::string &) {};
        server = std::make_unique<twin::http::Server>(
            *fd,
            [](twin::http::Exchange & ex) {
                (void)ex.read_body();
                std::lock_guard lock(answer_mu);
                (void)ex.reply(answer_status, {{"Content-Type", "application/json"}}, answer_body);
            },
            std::move(o));
        if (!server->start()) std::abort();
        return server->port();
    }();
    return port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    const auto nul = input.find('\0');
    const std::string_view body = input.substr(0, nul);
    const std::string_view rest = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
    // Local tool calls that read files or run programs are left out.
    const RpcJson doc = mcp::parse_json(body);
    if (!doc.is_discarded() && names_outside_work(doc)) return 0;
    {
        std::lock_guard lock(answer_mu);
        answer_status = rest.empty() ? 200 : 200 + static_cast<unsigned char>(rest[0]) % 300;
        answer_body = std::string(rest.empty() ? rest : rest.substr(1));
    }
    const mcp::BridgeConfig unpaired{"", "", "http://127.0.0.1:" + std::to_string(service_port())};
    const auto out = mcp::exchange(unpaired, folders(), body, std::nullopt, std::chrono::steady_clock::now() + 10s);
    if (out.status < 100 || out.status > 599) std::abort();
    if (out.body && out.body->empty()) std::abort();
    // The stand-in's connection ends within the input, so that what it
    // held is given back before the next one (and the leak check sees no
    // memory held by a connection still closing).
    const auto bound = std::chrono::steady_clock::now() + 30s;
    while (server->open_connections() > 0) {
        if (std::chrono::steady_clock::now() > bound) std::abort();  // the stand-in's connection hung
        std::this_thread::sleep_for(1ms);
    }
    return 0;
}
