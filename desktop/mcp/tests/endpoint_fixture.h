// The agent endpoint of this test process, started on a free port, with the
// meeting-service link aimed at tests/fakes/service (not paired unless a
// test pairs) and a vault folder of the test's own. Requests go through the
// tests' own client (raw_client.h).
#pragma once

#include <string>

#include "link_fixture.h"
#include "mcp/server.h"
#include "raw_client.h"
#include "vault/folder.h"

namespace mcp_test {

class Endpoint : public ossler_test::Link {
protected:
    void SetUp() override {
        Link::SetUp();
        launch(fake_.base(), service());
        std::filesystem::create_directories(vault());
        vault::Environment env;
        env.launch_vault = vault();
        env.launch_data = data();
        env.data_dir = data();
        vault::testing::set_environment(env);
        auto port = mcp::start(nullptr, 0);
        ASSERT_TRUE(port) << port.error();
        port_ = *port;
    }

    // The meeting-service address of the launch (the account web app is always the fake).
    virtual std::string service() { return fake_.base(); }

    std::filesystem::path vault() const { return home_ / "vault"; }

    Reply post(const std::string & body, const std::string & path = "/mcp") { return request(port_, "POST", path, body); }
    // The answer's body as JSON (discarded when it is none).
    static Json json(const Reply & r) { return Json::parse(r.body, nullptr, false); }

    std::uint16_t port_ = 0;
};

// A JSON-RPC request text.
inline std::string rpc(int id, const std::string & method, const nlohmann::ordered_json & params = nullptr) {
    nlohmann::ordered_json m{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) m["params"] = params;
    return m.dump();
}
// A batch of message texts.
inline std::string batch(const std::vector<std::string> & messages) {
    std::string out(1, '[');
    for (const auto & m : messages) {
        if (out.size() > 1) out += ',';
        out += m;
    }
    out += ']';
    return out;
}
inline std::string call_tool(int id, const std::string & name, const nlohmann::ordered_json & arguments) {
    return rpc(id, "tools/call", {{"name", name}, {"arguments", arguments}});
}
// The notification a client sends once it is initialized.
inline const std::string kNotification = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

}  // namespace mcp_test
