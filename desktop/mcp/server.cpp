#include "mcp/server.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>

#include "mcp/bridge.h"
#include "mcp/exchange.h"
#include "mcp/running.h"
#include "mcp/runs.h"
#include "services/config.h"
#include "twin/http/server.h"
#include "vault/folder.h"

namespace mcp {

namespace {

namespace http = twin::http;

constexpr const char * kBusy = "The Ossler is busy. Try again.";
constexpr const char * kOtherUser = "This MCP server answers only programs of the user who runs the Ossler.";
constexpr const char * kOtherHost = "This MCP server answers only at its own address. Send MCP requests to http://127.0.0.1:{}/mcp.";
constexpr const char * kOrigin = "Browser origins are not allowed. This MCP server accepts local agent requests only.";
constexpr const char * kNotServed = "Send MCP requests to /mcp.";
constexpr const char * kPostOnly = "Send JSON-RPC messages with POST. This MCP server is stateless.";
constexpr const char * kTooLarge = "The request is larger than 4 MiB. Send a smaller request.";
constexpr const char * kTooSlow = "The request body did not arrive in time. Send the request again.";
constexpr const char * kUnreadable = "The request body could not be read.";
constexpr std::string_view kRunPrefix = "/mcp/run/";

void log_line(const std::string & text) { std::fprintf(stderr, "mcp: %s\n", text.c_str()); }

// One counted request: its place among those in flight, given back once.
class InFlight {
public:
    explicit InFlight(std::atomic<unsigned> & count) : count_(&count) {}
    InFlight(const InFlight &) = delete;
    InFlight & operator=(const InFlight &) = delete;
    ~InFlight() { release(); }
    void release() {
        if (count_) std::exchange(count_, nullptr)->fetch_sub(1);
    }

private:
    std::atomic<unsigned> * count_;
};

platform::Status json_response(http::Exchange & ex, int status, std::string_view text) {
    return ex.reply(status, {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}}, text);
}

platform::Status rpc_error(http::Exchange & ex, int status, std::string_view message) {
    return json_response(ex, status, compact(rpc_error_body(nullptr, message)));
}

// A refusal; a failed write is not reported (the client went away).
void refuse(http::Exchange & ex, int status, std::string_view message) { (void)rpc_error(ex, status, message); }

void refuse_body(http::Exchange & ex, int status) {
    switch (status) {
        case 413: return refuse(ex, 413, kTooLarge);
        case 408: return refuse(ex, 408, kTooSlow);
        case 503: return refuse(ex, 503, kBusy);
        default: return refuse(ex, 400, kUnreadable);
    }
}

void serve(http::Exchange & ex, std::atomic<unsigned> & in_flight, std::uint16_t port) {
    // Only this user's programs, and only at this server's own address (a
    // page of another site whose name resolves to this computer sends its
    // own name).
    if (const auto uid = ex.peer_uid(); !uid || *uid != ::geteuid()) return refuse(ex, 403, kOtherUser);
    if (const auto host = ex.header("Host"); !host || !http::own_host(*host, port)) {
        std::string text = kOtherHost;
        return refuse(ex, 403, text.replace(text.find("{}"), 2, std::to_string(port)));
    }
    if (ex.header("Origin")) return refuse(ex, 403, kOrigin);
    const std::string_view path = ex.path();
    std::optional<std::string> run_id;
    if (path.starts_with(kRunPrefix)) run_id = std::string(path.substr(kRunPrefix.size()));
    else if (path != "/" && path != "/mcp") return refuse(ex, 404, kNotServed);
    if (ex.method() != "POST") return refuse(ex, 405, kPostOnly);
    // The body is read before the request takes a place among those in
    // flight: a client whose body stalls holds no place, only its own
    // connection, until the body time ends it.
    const auto & body = ex.read_body(kMaxBody);
    if (!body.ok()) return refuse_body(ex, body.status);

    // Admission: at most eight at a time.
    unsigned n = in_flight.load();
    do {
        if (n >= kMaxInFlight) return refuse(ex, 503, kBusy);
    } while (!in_flight.compare_exchange_weak(n, n + 1));
    InFlight slot(in_flight);

    Exchanged out;
    const auto folders = [] {
        auto dirs = vault::read_dirs();
        return dirs ? std::move(*dirs) : Folders();
    };
    if (!run_id) {
        out = exchange(bridge_state().config(), folders(), body.bytes, std::nullopt, Clock::now() + kPlainDeadline);
    } else {
        // The pairing first: a new pairing comes into force only after the
        // runs of the old one were ended, so a run still found here belongs
        // to the pairing just read.
        const BridgeConfig in_force = bridge_state().config();
        if (auto scope = run_scope(*run_id)) {
            const BridgeConfig pairing = in_force.for_service(scope->service);
            out = exchange(pairing, folders(), body.bytes, DoorRun{*scope, *run_id}, Clock::now() + kRunDeadline);
        } else {
            out = ended_answer(body.bytes);
        }
    }
    ex.drop_body_bytes();
    // The work is done: the answer goes out without a place, so that a
    // client that reads slowly holds only its own connection (until the
    // answer time ends it).
    slot.release();
    const platform::Status written = out.body ? json_response(ex, out.status, *out.body)
                                              : ex.reply(202, {{"Cache-Control", "no-store"}}, "");
    if (!written) log_line(written.error());
}

struct Endpoint {
    std::mutex starting;  // one start at a time
    std::atomic<unsigned> in_flight{0};
    std::unique_ptr<http::Server> server;  // runs until the process ends
};

Endpoint & endpoint() {
    static Endpoint * e = new Endpoint;  // lives as long as the process
    return *e;
}

}  // namespace

platform::Result<std::uint16_t> start(const commands::AppHandle &, std::uint16_t port) {
    auto & e = endpoint();
    std::lock_guard lock(e.starting);
    if (auto running = RUNNING.get()) return *running;
    auto fd = http::listen_loopback(port);
    if (!fd) return platform::fail("could not bind 127.0.0.1:" + std::to_string(port) + ": " + fd.error());
    http::Server::Options options;
    options.limits.max_body = kMaxBody;
    options.limits.io = kHeadTime;
    options.limits.body = kBodyTime;
    options.limits.answer = kAnswerTime;
    options.limits.bodies_in_flight = kMaxInFlight * kMaxBody;
    options.log = log_line;
    // Programs of other users are turned away before they can hold a place.
    options.others_refused = kOtherUser;
    auto bound = http::local_port(*fd);
    if (!bound) {
        ::close(*fd);
        return platform::fail("could not serve on 127.0.0.1:" + std::to_string(port) + ": " + bound.error());
    }
    auto server = std::make_unique<http::Server>(
        *fd, [&e, at = *bound](http::Exchange & ex) { serve(ex, e.in_flight, at); }, std::move(options));
    if (auto s = server->start(); !s)
        return platform::fail("could not serve on 127.0.0.1:" + std::to_string(port) + ": " + s.error());
    RUNNING.set(server->port());
    e.server = std::move(server);
    return *RUNNING.get();
}

platform::Result<std::uint16_t> open_door(const commands::AppHandle & app) {
    auto port = start(app, services::load().mcpPort);
    if (!port) return platform::fail("The Ossler could not open its local agent door: " + port.error());
    return port;
}

unsigned testing::in_flight() { return endpoint().in_flight.load(); }

}  // namespace mcp
