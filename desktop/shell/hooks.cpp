/*
 * Keeps two separate registries of named callbacks, one for start-up and one for exit, and runs
 * each at most once. Adding appends under the registry's mutex; running takes a sorted copy and
 * calls the hooks from it with the mutex released.
 */
#include "shell/hooks.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>

namespace shell {

namespace {

struct Hook {
    int step;
    std::string name;
    std::function<void()> fn;
};

struct Registry {
    std::mutex m;
    std::vector<Hook> hooks;
    std::atomic<bool> ran{false};

    void add(int step, std::string name, std::function<void()> fn) {
        std::lock_guard lock(m);
        hooks.push_back({step, std::move(name), std::move(fn)});
    }

    std::vector<Hook> ordered() {
        std::lock_guard lock(m);
        std::vector<Hook> out = hooks;
        // The sort must be stable to keep the order of adding within a step: steps 2a, 1b, 2c run
        // as b, a, c.
        std::stable_sort(out.begin(), out.end(), [](const Hook & a, const Hook & b) { return a.step < b.step; });
        return out;
    }

    void run(const char * what) {
        // The exchange lets one caller through even when two threads arrive together; the other
        // returns at once, perhaps before the hooks have finished.
        if (ran.exchange(true)) return;
        // A hook may itself add hooks without deadlock, but they miss this pass.
        for (const Hook & h : ordered()) {
            try {
                h.fn();
            } catch (const std::exception & e) {
                std::fprintf(stderr, "[shell] the %s step %s failed: %s\n", what, h.name.c_str(), e.what());
            } catch (...) {
                std::fprintf(stderr, "[shell] the %s step %s failed\n", what, h.name.c_str());
            }
        }
    }
};

Registry & setup_registry() {
    // Never deleted, so it stays usable while static objects are destroyed.
    static Registry * r = new Registry;
    return *r;
}

Registry & exit_registry() {
    static Registry * r = new Registry;
    return *r;
}

}  // namespace

void on_setup(SetupStep step, std::string name, std::function<void()> hook) {
    setup_registry().add(static_cast<int>(step), std::move(name), std::move(hook));
}

void on_exit(ExitStep step, std::string name, std::function<void()> hook) {
    exit_registry().add(static_cast<int>(step), std::move(name), std::move(hook));
}

void run_setup_hooks() { setup_registry().run("start-up"); }
void run_exit_hooks() { exit_registry().run("exit"); }

std::vector<std::string> exit_hook_order() {
    std::vector<std::string> names;
    for (const auto & h : exit_registry().ordered()) names.push_back(h.name);
    return names;
}

}  // namespace shell
