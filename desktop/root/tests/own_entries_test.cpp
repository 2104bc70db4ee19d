// The program's own MCP entries in a harness's configuration, as the running
// program tells them apart: after the owner moves the endpoint's port in
// services.json, the running endpoint keeps the port it was bound to, and an
// entry that reaches it there is still the program's own. It must never be
// offered as one of the owner's services, nor handed to a desk run.
#include <glib.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <thread>

#include "../../platform/tests/temp_dir.h"
#include "agents/services.h"
#include "agents/status.h"
#include "desk/answer.h"
#include "i18n/i18n.h"
#include "mcp/running.h"
#include "mcp/server.h"
#include "root/run.h"
#include "services/config.h"
#include "tray/tray.h"
#include "window_driver.h"

namespace {

using namespace std::chrono_literals;
using shell_test::Driver;
using shell_test::Json;
namespace fs = std::filesystem;

constexpr const char * kPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>own entries</title></head><body>
<script>
window.__osslerShell = { emit() {}, reply() {} };
let next = 1;
window.invoke = (cmd, args) => window.webkit.messageHandlers.ossler.postMessage({ id: next++, cmd, args: args || {} });
window.pageReady = true;
</script></body></html>)html";

void write(const fs::path & file, const std::string & text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

TEST(OwnEntries, TheRunningEndpointStaysOwnAfterItsPortIsMoved) {
    if (const auto why = shell_test::window_unavailable()) GTEST_SKIP() << *why;
    ossler_test::TempDir home;
    shell_test::use_home(home.path());
    for (const char * v : {"TAVELLE_OSSLER_VAULT_DIR", "ZDOTDIR"}) ::unsetenv(v);
    // The fake harness on PATH prints the listing file for "mcp list".
    const fs::path bin = home / "bin";
    fs::create_directories(bin);
    fs::copy_file(fs::path(OSSLER_SOURCE_DIR) / "tests/fakes/agents/fake-agent", bin / "claude");
    ::chmod((bin / "claude").c_str(), 0755);
    const char * path = std::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    const fs::path listing = home / "mcp.txt";
    ::setenv("FAKE_AGENT_MCP", listing.c_str(), 1);
    ::setenv("FAKE_AGENT_LOG", (home / "calls.log").c_str(), 1);
    i18n::set_active("en");
    agents::forget_probes();
    agents::forget_listings();

    std::thread driver;
    shell::RunOptions o;
    o.pages = shell_test::only_page(kPage);
    o.on_started = [&](platform::WebShell & web, const commands::AppHandle & app) {
        driver = std::thread([&web, app, &listing] {
            Driver d{web, app};
            const auto steps = [&] {
                if (!d.wait_for([&] { return d.js("return window.pageReady === true;") == Json(true); }, 30s)) {
                    ADD_FAILURE() << "the test page did not load";
                    return;
                }
                const auto bound = mcp::start(d.app, 0);
                ASSERT_TRUE(bound) << bound.error();
                ASSERT_EQ(mcp::RUNNING.get(), *bound);
                // The owner moves the port; the endpoint keeps running where it is.
                const std::uint16_t moved = *bound == 65535 ? *bound - 1 : *bound + 1;
                ASSERT_TRUE(services::services_config_set({false, true, moved}));
                const std::string at = std::to_string(*bound), to = std::to_string(moved);
                write(listing, "ossler: http://127.0.0.1:" + at + "/mcp (HTTP) - ok\n"
                               "root-door: http://localhost:" + at + "/ (HTTP) - ok\n"
                               "remote: npx mcp-remote http://[::1]:" + at + "/mcp - ok\n"
                               "next-start: http://127.0.0.1:" + to + "/mcp (HTTP) - ok\n"
                               "github: npx gh-mcp - ok\n");

                // What the agent settings offer the owner.
                EXPECT_EQ(d.invoke("local_agents_services", {{"harness", "claude-code"}}),
                          (Json{{"ok", true}, {"value", Json::array({{{"name", "github"}, {"target", "npx gh-mcp"}}})}}));

                // A desk run whose settings name every entry may use only github.
                const auto list = agents::services(harness::Harness::ClaudeCode, 0);
                ASSERT_TRUE(std::holds_alternative<agents::ServiceList>(list)) << std::get<std::string>(list);
                EXPECT_EQ(std::get<agents::ServiceList>(list).own_names,
                          (std::vector<std::string>{"ossler", "root-door", "remote", "next-start"}));
                agents::HarnessSettings settings;
                settings.enabled = true;
                settings.services = {"ossler", "root-door", "remote", "next-start", "github"};
                const auto switches = desk::switches_for(harness::Harness::ClaudeCode, settings, desk::Listing(list));
                ASSERT_TRUE(switches) << switches.error();
                EXPECT_EQ(switches->services, (std::vector<std::string>{"github"}));
            };
            steps();
            app->exit(0);
        });
    };
    const int code = shell::run(o);
    if (driver.joinable()) driver.join();
    EXPECT_EQ(code, 0);
    tray::testing::reset();
    agents::forget_listings();
    agents::forget_probes();
}

}  // namespace
