// The run of ossler-desktop after the engine check: launch check, the
// application context, the web-view shell, the setup sequence once the event
// loop is ready, the window-close rule, and the exit hooks when the loop
// ends.
#pragma once

#include <functional>
#include <string_view>

#include "commands/app.h"
#include "platform/web_shell.h"

namespace shell {

struct RunOptions {
    // The program's arguments, for a restart after an update.
    int argc = 0;
    char ** argv = nullptr;
    // The page source; the embedded interface when empty.
    std::function<platform::ServedPage(std::string_view path)> pages;
    // Called on the main thread after the setup sequence (tests drive the
    // page from here).
    std::function<void(platform::WebShell &, const commands::AppHandle &)> on_started;
};

// Runs the program; answers the exit code: 2 for invalid launch variables,
// 101 when the context or the shell cannot be built or the main window
// cannot be opened, otherwise the code the run ended with. After a
// requested restart the program replaces itself and does not return.
int run(const RunOptions & options);

// The window-close rule: true holds the close back (the page has reported
// its menubar state, or a session holds), counts it and tells the page
// "close".
bool hold_window_close(const commands::AppHandle & app);

}  // namespace shell
