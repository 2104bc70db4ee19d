// ossler-desktop itself: with services.json asking for them, the browser
// view and the agent endpoint serve right after start; the switches the
// settings save through services_config_set take effect at the next launch.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <dirent.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "../../commands/tests/harness.h"
#include "../../twin/tests/closed_port.h"
#include "service_link.h"
#include "platform/http_client.h"
#include "platform/process.h"
#include "twin/http/server.h"

namespace {

using namespace std::chrono_literals;

class Autostart : public ossler_test::ServiceLink {
protected:
    void SetUp() override {
        if (!g_getenv("DISPLAY") || !g_getenv("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "needs a display and a session bus (run under xvfb-run dbus-run-session)";
        ServiceLink::SetUp();
        launch(std::nullopt, std::nullopt);
    }

    // The loopback ports the process listens on: its socket inodes, found in
    // the kernel's table of TCP sockets in the listening state. The browser
    // view takes a fresh port at every start; with the agent endpoint off (or
    // unable to bind) it is the process's only one.
    static std::set<std::uint16_t> listening(pid_t pid) {
        std::set<std::string> inodes;
        const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
        if (DIR * dir = ::opendir(fds.c_str())) {
            while (dirent * e = ::readdir(dir)) {
                char target[128];
                const ssize_t n = ::readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
                if (n <= 0) continue;
                const std::string t(target, static_cast<std::size_t>(n));
                if (t.rfind("socket:[", 0) == 0) inodes.insert(t.substr(8, t.size() - 9));
            }
            ::closedir(dir);
        }
        std::set<std::uint16_t> out;
        std::ifstream table("/proc/net/tcp");
        std::string line;
        std::getline(table, line);
        while (std::getline(table, line)) {
            std::istringstream in(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (state == "0A" && local.rfind("0100007F:", 0) == 0 && inodes.count(inode))
                out.insert(static_cast<std::uint16_t>(std::stoul(local.substr(9), nullptr, 16)));
        }
        return out;
    }

    // The answer of the browser view without its cookie, or "" when the program listens on no port.
    static std::string knock(pid_t pid) {
        const auto ports = listening(pid);
        if (ports.empty()) return "";
        platform::HttpRequest r;
        r.url = "http://127.0.0.1:" + std::to_string(*ports.begin()) + "/api/owner";
        r.env_proxy = false;
        r.total_timeout = 2s;
        auto a = platform::http_request(r);
        return a ? std::to_string(a->status) : "";
    }

    static platform::ChildOptions quiet() {
        platform::ChildOptions o;
        o.discard_errors = true;
        return o;
    }

    // Starts the program on this data folder; ready once its status item is on the bus.
    platform::ChildPipes start() {
        auto child = platform::spawn_child({std::string(OSSLER_BIN_DIR) + "/ossler-desktop",
                                            {},
                                            {"OSSLER_TEST_OPEN_IN_BROWSER"},
                                            {{"TAVELLE_OSSLER_DATA_DIR", data().string()},
                                             {"XDG_DATA_HOME", (home_ / "share").string()},
                                             {"XDG_CACHE_HOME", (home_ / "cache").string()}}},
                                           quiet());
        if (!child) {
            ADD_FAILURE() << child.error();
            return {};
        }
        GDBusConnection * bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        const std::string item = "org.kde.StatusNotifierItem-" + std::to_string(child->pid) + "-1";
        for (int i = 0; i < 600; ++i) {
            GVariant * r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                       "NameHasOwner", g_variant_new("(s)", item.c_str()), G_VARIANT_TYPE("(b)"),
                                                       G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
            gboolean owned = FALSE;
            if (r) {
                g_variant_get(r, "(b)", &owned);
                g_variant_unref(r);
            }
            if (owned) break;
            std::this_thread::sleep_for(50ms);
        }
        g_object_unref(bus);
        return *child;
    }
    void stop(const platform::ChildPipes & child) {
        if (child.pid <= 0) return;
        ::kill(child.pid, SIGTERM);
        const int status = platform::reap(child.pid);
        ::close(child.out);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    bool services_file(const std::string & text) {
        std::filesystem::create_directories(data());
        return platform::write_file_atomic(data() / "services.json", text).ok();
    }
    static std::string knock_until_answered(pid_t pid) {
        std::string a;
        for (int i = 0; i < 1200 && (a = knock(pid)).empty(); ++i) std::this_thread::sleep_for(25ms);
        return a;
    }

    // The agent endpoint's answer to an empty batch, or "" when nothing listens.
    static std::string knock_endpoint(std::uint16_t at) {
        platform::HttpRequest r;
        r.method = "POST";
        r.url = "http://127.0.0.1:" + std::to_string(at) + "/mcp";
        r.body = "[]";
        r.headers.emplace_back("Content-Type", "application/json");
        r.env_proxy = false;
        r.total_timeout = 2s;
        auto a = platform::http_request(r);
        return a ? std::to_string(a->status) : "";
    }
    static std::string knock_endpoint_until_answered(std::uint16_t at) {
        std::string a;
        for (int i = 0; i < 200 && (a = knock_endpoint(at)).empty(); ++i) std::this_thread::sleep_for(25ms);
        return a;
    }
};

TEST_F(Autostart, TheBrowserViewFollowsTheServicesSettingsAtLaunch) {
    // No services.json: the program runs without its browser view.
    auto pid = start();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(knock(pid.pid), "");
    stop(pid);

    // The switch saved as the settings save it; the next launch serves the
    // browser view at once (401: it wants the admission cookie).
    EXPECT_EQ(ossler_test::call(commands::main_dispatcher(), "services_config_set", R"({"cfg": {"twinServer": true}})").json, "null");
    pid = start();
    EXPECT_EQ(knock_until_answered(pid.pid), "401");
    stop(pid);

    // Off again: the next launch leaves it off.
    EXPECT_EQ(ossler_test::call(commands::main_dispatcher(), "services_config_set", R"({"cfg": {"twinServer": false}})").json, "null");
    pid = start();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(knock(pid.pid), "");
    stop(pid);
}

TEST_F(Autostart, TheAgentEndpointFollowsTheServicesSettingsAtLaunch) {
    auto & d = commands::main_dispatcher();
    // Off: nothing listens on its port. Another program of the test run may
    // take a port picked as free before the program starts: an answer that
    // stays once the program has ended was not the program's, and the check
    // is made again on another port.
    std::uint16_t at = 0;
    for (int attempt = 0; attempt < 3 && at == 0; ++attempt) {
        const std::uint16_t picked = ossler_test::closed_port();
        ASSERT_TRUE(services_file("{\"mcpPort\": " + std::to_string(picked) + "}"));
        auto first = start();
        std::this_thread::sleep_for(500ms);
        const std::string answer = knock_endpoint(picked);
        stop(first);
        if (answer.empty()) {
            at = picked;
        } else {
            ASSERT_NE(knock_endpoint(picked), "") << "the endpoint was served while it is off";
        }
    }
    ASSERT_NE(at, 0) << "every port picked was taken by another program";

    // Switched on as the settings save it: the next launch serves it at once.
    const std::string on = R"({"cfg": {"mcpServer": true, "mcpPort": )" + std::to_string(at) + "}}";
    EXPECT_EQ(ossler_test::call(d, "services_config_set", on).json, "null");
    auto pid = start();
    EXPECT_EQ(knock_endpoint_until_answered(at), "202");
    // Switched off while it runs: it keeps serving until the program ends ...
    const std::string off = R"({"cfg": {"mcpServer": false, "mcpPort": )" + std::to_string(at) + "}}";
    EXPECT_EQ(ossler_test::call(d, "services_config_set", off).json, "null");
    EXPECT_EQ(knock_endpoint(at), "202");
    stop(pid);
    // ... and the next launch leaves it off.
    pid = start();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(knock_endpoint(at), "");
    stop(pid);
}

TEST_F(Autostart, AnEndpointThatCannotStartIsOneLineAndTheViewStillStarts) {
    auto taken = twin::http::listen_loopback(0);
    ASSERT_TRUE(taken);
    const std::uint16_t at = *twin::http::local_port(*taken);
    ASSERT_TRUE(services_file(R"({"twinServer": true, "mcpServer": true, "mcpPort": )" + std::to_string(at) + "}"));
    auto child = platform::spawn_piped({std::string(OSSLER_BIN_DIR) + "/ossler-desktop",
                                        {},
                                        {"OSSLER_TEST_OPEN_IN_BROWSER"},
                                        {{"TAVELLE_OSSLER_DATA_DIR", data().string()},
                                         {"XDG_DATA_HOME", (home_ / "share").string()},
                                         {"XDG_CACHE_HOME", (home_ / "cache").string()}}},
                                       false);
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(knock_until_answered(child->pid), "401");
    // The endpoint's start runs on a thread of its own: wait for its line.
    const std::string line = "services: agent endpoint autostart failed: could not bind 127.0.0.1:" + std::to_string(at) +
                             ": Address already in use (os error 98)\n";
    std::string err;
    char buf[4096];
    for (int i = 0; i < 300 && err.find(line) == std::string::npos; ++i) {
        pollfd p{child->err, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::read(child->err, buf, sizeof buf);
        if (n <= 0) break;
        err.append(buf, static_cast<std::size_t>(n));
    }
    ::kill(child->pid, SIGTERM);
    ssize_t n = 0;
    while ((n = ::read(child->err, buf, sizeof buf)) > 0) err.append(buf, static_cast<std::size_t>(n));
    platform::reap(child->pid);
    ::close(child->out);
    ::close(child->err);
    ::close(*taken);
    EXPECT_NE(err.find(line), std::string::npos) << err;
    EXPECT_EQ(err.find("services: agent endpoint autostart failed"), err.rfind("services: agent endpoint autostart failed"));
}

}  // namespace
