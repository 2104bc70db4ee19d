// A world for agent runs against the loopback fakes: the meeting service
// (tests/fakes/service) paired or not, the agent endpoint of this process
// on a free port (unless a test keeps it off), and the fake "claude" and
// "codex" programs on PATH, steered through their FAKE_AGENT_* variables.
// Shared by the desk's and the room runner's tests.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "../../agents/tests/fixture.h"
#include "../../mcp/tests/link_fixture.h"
#include "agents/settings.h"
#include "mcp/server.h"

namespace agent_world {

namespace fs = std::filesystem;
using agents_test::Env;

class World : public ossler_test::Link {
protected:
    void SetUp() override {
        Link::SetUp();
        launch_here();
        fs::create_directories(bin());
        const char * path = std::getenv("PATH");
        set("PATH", bin().string() + ":" + (path ? path : "/usr/bin:/bin"));
        set("ZDOTDIR", std::nullopt);
        for (const char * v : {"FAKE_AGENT_STREAM", "FAKE_AGENT_STDERR", "FAKE_AGENT_EXIT", "FAKE_AGENT_SLEEP",
                               "FAKE_AGENT_ANSWER", "FAKE_AGENT_MCP", "FAKE_AGENT_SIGNED_OUT"})
            set(v, std::nullopt);
        set("FAKE_AGENT_STDIN", (home_ / "stdin.txt").string());
        set("FAKE_AGENT_REPLIES", (home_ / "replies.txt").string());
        set("FAKE_AGENT_CALLS", (home_ / "calls.txt").string());
        agents_test::write(home_ / "calls.txt", "");
        if (endpoint_on()) {
            auto port = mcp::start(nullptr, 0);
            ASSERT_TRUE(port) << port.error();
        }
    }
    void TearDown() override {
        while (!envs_.empty()) envs_.pop_back();
    }

    virtual bool endpoint_on() const { return true; }
    // The launch addresses: both at the fake unless a test says otherwise.
    virtual void launch_here() { launch_at_fake(); }

    fs::path bin() const { return home_ / "bin"; }
    void set(const std::string & name, const std::optional<std::string> & value) {
        envs_.push_back(std::make_unique<Env>(name, value));
    }
    // Puts the fake agent program on PATH under the harness's program name.
    void install(harness::Harness h) {
        const fs::path to = bin() / std::string(harness::program_name(h));
        fs::copy_file(fs::path(OSSLER_SOURCE_DIR) / "tests/fakes/agents/fake-agent", to,
                      fs::copy_options::overwrite_existing);
        fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    }
    // Writes agents.json with the harness enabled and the given changes.
    void settings(harness::Harness h, const std::function<void(agents::HarnessSettings &)> & change = {}) {
        agents::AgentsSettings s = agents::load();
        s.of(h).enabled = true;
        if (change) change(s.of(h));
        agents_test::write(agents::settings_file(), agents::to_json(s).dump(2));
    }
    // What a run prints: a tool call of each name, then its final text.
    void stream(const std::vector<std::string> & tools, const std::string & final_text) {
        commands::Json content = commands::Json::array();
        for (const auto & t : tools) content.push_back({{"type", "tool_use"}, {"name", t}});
        const commands::Json assistant{{"type", "assistant"}, {"message", {{"content", content}}}};
        const commands::Json result{{"type", "result"}, {"result", final_text}};
        agents_test::write(home_ / "stream.txt", assistant.dump() + "\n" + result.dump() + "\n");
        set("FAKE_AGENT_STREAM", (home_ / "stream.txt").string());
    }
    // The JSON-RPC messages a run sends to its run door, one per line.
    void door_calls(const std::vector<commands::Json> & messages) {
        std::string text;
        for (const auto & m : messages) text += m.dump() + "\n";
        agents_test::write(home_ / "calls.txt", text);
    }
    static commands::Json tool_call(int id, const std::string & name, commands::Json arguments = commands::Json::object()) {
        return {{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", arguments}}}};
    }
    std::string replies() const { return agents_test::read(home_ / "replies.txt"); }
    std::string prompt() const { return agents_test::read(home_ / "stdin.txt"); }
    std::string run_log() const { return agents_test::read(data() / "agent-runs.log"); }

    // The tools/call names the meeting service received at /mcp.
    std::vector<std::string> service_tool_calls() {
        std::vector<std::string> out;
        for (const auto & e : fake_.seen("POST", "/mcp")) {
            const auto body = commands::Json::parse(e["body"].get<std::string>(), nullptr, false);
            if (body.is_object() && body.value("method", "") == "tools/call") out.push_back(body["params"]["name"]);
        }
        return out;
    }

    // Waits up to `limit` for the condition.
    static bool eventually(const std::function<bool()> & condition, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    std::vector<std::unique_ptr<Env>> envs_;
};

}  // namespace agent_world
