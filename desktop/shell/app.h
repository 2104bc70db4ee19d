// The application handle of a running shell: events to the page, the main
// window, the status item, the save dialog, and the ways the run ends.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "close_guard/close_guard.h"
#include "commands/app.h"
#include "platform/web_shell.h"

namespace shell {

class ShellApp final : public commands::App {
public:
    explicit ShellApp(platform::WebShell & web) : web_(web) {}

    bool emit(std::string_view event, const commands::Json & payload) override;
    std::shared_ptr<platform::Window> main_window() override;
    std::shared_ptr<platform::StatusItem> status_item(std::string_view id) override;
    platform::Result<std::shared_ptr<platform::StatusItem>> create_status_item(platform::StatusItemSetup setup) override;
    platform::Result<std::optional<commands::SaveLocation>> save_dialog(const commands::SaveDialog & dialog) override;
    platform::Result<std::optional<std::string>> open_dialog(const commands::OpenDialog & dialog) override;
    void quit() override { request_quit(close_guard::QuitReason::User); }
    void exit(int code) override;
    void restart() override;

    // The quit rule: before the guard is installed every quit ends the run;
    // afterwards the guard's answer decides.
    void request_quit(close_guard::QuitReason reason);

    bool restart_requested() const { return restart_.load(); }
    platform::WebShell & web() { return web_; }

private:
    platform::WebShell & web_;
    std::mutex items_m_;
    std::shared_ptr<platform::StatusItem> menubar_;
    std::atomic<bool> restart_{false};
};

// The running application's handle; none before the shell runs. For modules
// that send events from their own threads.
commands::AppHandle current_app();
void set_current_app(commands::AppHandle app);

// Sends an event to the page of the running application; false when there
// is none or it could not be delivered. Any thread.
bool emit(std::string_view event, const commands::Json & payload);

}  // namespace shell
