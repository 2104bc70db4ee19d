// Drives the page of the real window from a thread of its own while the
// event loop runs: script in the page and its answers as JSON.
#pragma once

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "commands/app.h"
#include "platform/main_thread.h"
#include "platform/web_shell.h"

namespace shell_test {

using Json = nlohmann::json;

// The program's window runs once in a process: a test that would open a
// second one skips (ctest runs every case in a process of its own).
inline bool first_window_in_process() {
    static bool used = false;
    return !std::exchange(used, true);
}

// Why this process cannot open the window, or nothing when it can (the
// test skips with the reason).
inline std::optional<std::string> window_unavailable() {
    if (!first_window_in_process()) return "one window test per process (ctest runs each on its own)";
    if (!g_getenv("DISPLAY") || !g_getenv("DBUS_SESSION_BUS_ADDRESS"))
        return "needs a display and a session bus (run under xvfb-run dbus-run-session)";
    return std::nullopt;
}

// The user's folders and the data folder of the run all below `home`; no
// account or service address and no browser opening from the caller's
// environment.
inline void use_home(const std::filesystem::path & home) {
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("TAVELLE_OSSLER_DATA_DIR", (home / "ossler").c_str(), 1);
    for (const char * v : {"TAVELLE_OSSLER_ACCOUNT_URL", "TAVELLE_OSSLER_SERVICE_URL", "OSSLER_TEST_OPEN_IN_BROWSER"})
        ::unsetenv(v);
}

// The ossler scheme's pages for a test: `html` at the root, nothing else.
inline std::function<platform::ServedPage(std::string_view)> only_page(const char * html) {
    return [html](std::string_view path) -> platform::ServedPage {
        if (path == "/" || path == "/index.html") return {200, "text/html; charset=utf-8", html};
        return {404, "", ""};
    };
}

struct Driver {
    platform::WebShell & web;
    commands::AppHandle app;
    bool done = false;

    Json js(const std::string & body) {
        auto promise = std::make_shared<std::promise<std::string>>();
        auto future = promise->get_future();
        const bool asked = platform::run_main([&] {
            web.call_js(body, [promise](platform::Result<std::string> r) { promise->set_value(r ? *r : "{\"jsError\":" + Json(r.error()).dump() + "}"); });
        });
        if (!asked || future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return Json{{"jsError", "no answer"}};
        return Json::parse(future.get(), nullptr, false);
    }
    // Runs script without waiting for it (for calls that end the run).
    void fire(const std::string & body) {
        platform::run_main([&] { web.call_js(body, [](platform::Result<std::string>) {}); });
    }
    // The test page's own helpers: a command call and the events it received.
    Json invoke(const std::string & cmd, const Json & args = Json::object()) {
        return js("return await invoke(" + Json(cmd).dump() + ", " + args.dump() + ");");
    }
    Json events() { return js("return window.events;"); }
    bool has_event(const Json & event) {
        const Json all = events();
        return all.is_array() && std::find(all.begin(), all.end(), event) != all.end();
    }
    template <class Pred>
    bool wait_for(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return pred();
    }
};

}  // namespace shell_test
