// Drives the page of the real window from a thread of its own while the
// event loop runs: script in the page and its answers as JSON.
#pragma once

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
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
