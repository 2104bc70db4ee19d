#include "close_guard/close_guard.h"

#include <mutex>

#include "awake/awake.h"
#include "tray/motion.h"

namespace close_guard {

namespace {

std::once_flag g_once;
commands::AppHandle g_app;  // close_guard::mac::APP: written once
std::atomic<bool> g_installed{false};

}  // namespace

bool install(const commands::AppHandle & app) {
    std::call_once(g_once, [&] { g_app = app; });
    g_installed.store(true);
    return true;
}

bool installed() { return g_installed.load(); }

bool should_terminate(QuitReason reason) {
    if (!ACTIVE.load()) return true;
    if (reason == QuitReason::SessionEnd) return true;
    if (g_installed.load() && g_app) ask(g_app);
    return false;
}

void ask(const commands::AppHandle & app) {
    tray::show_window(app);
    ++ASKS;
    if (app) app->emit(kCloseRequested, nullptr);
}

void session_hold(bool active) {
    ACTIVE.store(active);
    awake::hold(active);
}

void session_quit(const commands::AppHandle & app) {
    ACTIVE.store(false);
    awake::hold(false);
    if (app) app->exit(0);
}

void install_commands(commands::Routes & r) {
    r.add("session_hold", [](commands::Request & rq) {
        session_hold(rq.boolean("active"));
        return commands::Outcome::success();
    });
    r.add("session_quit", [](commands::Request & rq) {
        session_quit(rq.app());
        return commands::Outcome::success();
    });
}

}  // namespace close_guard
