/*
 * Adapts the platform's web shell to the application interface that commands work with: events,
 * dialogs, status item creation and quitting are forwarded to the WebShell held by reference,
 * which must outlive this object. Kept here are the menu bar item, under its own mutex, and the
 * restart flag. A process-wide handle behind a second mutex lets code without a handle send events
 * through the free emit.
 */
#include "shell/app.h"

namespace shell {

namespace {

std::mutex g_current_m;
commands::AppHandle g_current;

}  // namespace

bool ShellApp::emit(std::string_view event, const commands::Json & payload) {
    const auto replace = commands::Json::error_handler_t::replace;
    // Both texts are dumped as plain ASCII, and invalid UTF-8 becomes the replacement character
    // where the default handler would throw.
    return web_.emit(commands::Json(std::string(event)).dump(-1, ' ', true, replace), payload.dump(-1, ' ', true, replace));
}

std::shared_ptr<platform::Window> ShellApp::main_window() { return web_.window(); }

std::shared_ptr<platform::StatusItem> ShellApp::status_item(std::string_view id) {
    if (id != "menubar") return nullptr;
    std::lock_guard lock(items_m_);
    return menubar_;
}

platform::Result<std::shared_ptr<platform::StatusItem>> ShellApp::create_status_item(platform::StatusItemSetup setup) {
    if (setup.id != "menubar") return platform::fail("unknown status item " + setup.id);
    auto made = web_.create_status_item(std::move(setup));
    if (!made) return made;
    // Locked after the creation, so status_item does not wait for it; a later success replaces the
    // stored item.
    std::lock_guard lock(items_m_);
    menubar_ = *made;
    return made;
}

platform::Result<std::optional<commands::SaveLocation>> ShellApp::save_dialog(const commands::SaveDialog & d) {
    auto saved = web_.save_dialog(d.suggested_name, d.filter_name, d.extension);
    if (!saved) return platform::fail(saved.error());
    if (!*saved) return std::optional<commands::SaveLocation>();
    return std::optional<commands::SaveLocation>(commands::SaveLocation{(*saved)->location, (*saved)->uri});
}

platform::Result<std::optional<std::string>> ShellApp::open_dialog(const commands::OpenDialog & d) {
    // Long enough to look through folders; short enough that a forgotten
    // dialog does not hold its command for ever.
    return web_.open_dialog(d.title, d.filter_name, d.extensions, std::chrono::minutes(10));
}

void ShellApp::exit(int code) { web_.quit(code); }

void ShellApp::restart() {
    // Set before quitting, so whoever sees the run end already reads the request.
    restart_.store(true);
    web_.quit(0);
}

void ShellApp::request_quit(close_guard::QuitReason reason) {
    // Without an installed guard the short circuit skips its question; a refusal leaves the run
    // going.
    if (!close_guard::installed() || close_guard::should_terminate(reason)) exit(0);
}

commands::AppHandle current_app() {
    std::lock_guard lock(g_current_m);
    return g_current;
}

void set_current_app(commands::AppHandle app) {
    std::lock_guard lock(g_current_m);
    g_current = std::move(app);
}

bool emit(std::string_view event, const commands::Json & payload) {
    auto app = current_app();
    return app && app->emit(event, payload);
}

}  // namespace shell
