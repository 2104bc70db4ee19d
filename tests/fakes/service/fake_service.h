// Starts tests/fakes/service (the program fake-service) for one C++ test and
// steers it: the state, scripted answers, grant marks and the request log
// (the control API is described in control.cpp). The program ends when this
// object goes (its standard input closes), also when the test dies.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_client.h"
#include "platform/process.h"

namespace ossler_test {

class FakeService {
public:
    using Json = nlohmann::ordered_json;

    // `host`: the loopback address it listens on (another one than
    // 127.0.0.1 makes a stand-in for a host that must not be reached).
    explicit FakeService(const std::string & host = "127.0.0.1") {
        platform::ChildOptions options;
        options.pipe_input = true;
        options.discard_errors = true;
        auto child = platform::spawn_child({std::string(OSSLER_BIN_DIR) + "/fake-service", {host}, {}, {}}, options);
        if (!child) throw std::runtime_error("fake-service did not start: " + child.error());
        pipes_ = *child;
        char c = 0;
        while (::read(pipes_.out, &c, 1) == 1 && c != '\n') base_ += c;
        if (!base_.starts_with("http://" + host + ":")) throw std::runtime_error("fake-service gave no address: " + base_);
    }
    ~FakeService() {
        ::close(pipes_.in);
        for (int i = 0; i < 200 && platform::ended_unreaped(pipes_.pid, false) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (platform::ended_unreaped(pipes_.pid, false) == 0) ::kill(pipes_.pid, SIGKILL);
        platform::reap(pipes_.pid);
        ::close(pipes_.out);
    }
    FakeService(const FakeService &) = delete;
    FakeService & operator=(const FakeService &) = delete;

    // "http://<host>:<port>": the account web app and the meeting service.
    const std::string & base() const { return base_; }

    // Replaces members of the state; answers the whole state.
    Json state(const Json & patch) { return control("PATCH", "/_fake/state", patch.dump()); }
    // Queues an answer: {method, path, status, json | text, headers, delayMs, times}.
    void script(const Json & answer) { control("POST", "/_fake/script", answer.dump()); }
    void reset() { control("POST", "/_fake/reset", ""); }
    // Every request so far: {method, path, query, authorization, contentType, body}.
    Json log() { return control("GET", "/_fake/log", ""); }
    void clear_log() { control("DELETE", "/_fake/log", ""); }
    // Every JSON-RPC message the fake's /mcp read, batches inside batches
    // flattened, in order.
    Json mcp_received() { return control("GET", "/_fake/mcp", ""); }
    // The requests with that method and path.
    std::vector<Json> seen(const std::string & method, const std::string & path) {
        std::vector<Json> out;
        for (const auto & e : log())
            if (e["method"] == method && e["path"] == path) out.push_back(e);
        return out;
    }
    // Replaces members of one scripted room (room.cpp); answers the room.
    Json room(const std::string & session, const Json & patch) {
        return control("PATCH", "/_fake/rooms/" + session, patch.dump());
    }
    // Appends one event or an array of events to a room at once.
    void events(const std::string & session, const Json & events) {
        control("POST", "/_fake/rooms/" + session + "/events", events.dump());
    }
    // [{id, token, label, expiresAt, scopes, state}]
    Json grants() { return control("GET", "/_fake/grants", ""); }
    // Marks a grant (id, token or "all"): live, expired, revoked, gone, opened, unknown.
    void mark(const std::string & who, const std::string & mark) { control("POST", "/_fake/grants/" + who + "/" + mark, ""); }

private:
    Json control(const std::string & method, const std::string & path, const std::string & body) {
        platform::HttpRequest r;
        r.method = method;
        r.url = base_ + path;
        r.body = body;
        r.env_proxy = false;
        r.total_timeout = std::chrono::seconds(10);
        if (!body.empty()) r.headers.emplace_back("Content-Type", "application/json");
        auto answer = platform::http_request(r);
        if (!answer || answer->status >= 400)
            throw std::runtime_error("fake-service control " + method + " " + path + " failed: " +
                                     (answer ? answer->body : answer.error()));
        return Json::parse(answer->body, nullptr, false);
    }

    platform::ChildPipes pipes_;
    std::string base_;
};

}  // namespace ossler_test
