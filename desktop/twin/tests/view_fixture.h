// A browser view for the route tests: a private home, data folder, vault and
// PATH (fake xdg-open and ffmpeg), the real handlers of the modules below the
// browser view plus recording stand-ins for the rest, and an admitted client.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "../../platform/tests/view_client.h"
#include "commands/call.h"
#include "commands/routes.h"
#include "twin/view.h"

namespace twin_test {

namespace fs = std::filesystem;

// The stand-in handlers: each decodes its arguments as the real command
// does and answers what it received, unless a test forces an outcome.
struct Fakes {
    std::mutex mu;
    std::map<std::string, commands::Outcome> forced;     // next answers by command name
    std::map<std::string, commands::Json> last_args;     // what each one received last
    std::atomic<int> quits{0}, captures{0}, downloads{0}, hides{0}, in_view{0};
    std::atomic<bool> held{false};
    // While `hold_decodes` is set, transcribe_chunk waits as a decode does on
    // a busy machine; `decoding` counts the calls waiting. Both under `mu`;
    // `decodes` is told of every change.
    std::condition_variable decodes;
    bool hold_decodes = false;
    int decoding = 0;

    void force(const std::string & name, commands::Outcome o) {
        std::lock_guard lock(mu);
        forced[name] = std::move(o);
    }
    commands::Json args(const std::string & name) {
        std::lock_guard lock(mu);
        return last_args.count(name) ? last_args[name] : commands::Json();
    }
};

struct ViewEnv {
    fs::path root, vault, data, bin;
    Fakes fakes;
    commands::Routes routes;
    std::shared_ptr<twin::View> view;
    std::atomic<std::uint64_t> asks{0};
    std::atomic<std::uint64_t> shows{0};

    std::uint16_t port() const { return view->port(); }
    // A client that holds the admission cookie.
    std::unique_ptr<Client> admitted();
    // Lines the fake xdg-open was called with.
    std::string opened() const;
};

// The one environment of this test program (built on first use).
ViewEnv & env();

}  // namespace twin_test
