// The application handle: what the shell hands to commands marked "app"
// (the window, events to the page, dialogs). Copies share one application;
// an operation may keep its copy and pass it to threads it starts.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/json.h"
#include "platform/result.h"
#include "platform/status_item.h"
#include "platform/window.h"

namespace commands {

// The native save dialog's request and answer.
struct SaveDialog {
    std::string suggested_name;
    std::string filter_name;  // e.g. "Markdown"
    std::string extension;    // without the dot, e.g. "md"
};
// The native open dialog's request: one existing local file whose name ends
// in one of the extensions (without the dot; any case).
struct OpenDialog {
    std::string title;
    std::string filter_name;
    std::vector<std::string> extensions;
};
// The chosen location as a file path, or as an address when the dialog gave one.
struct SaveLocation {
    std::string path;
    bool is_uri = false;
};

class App {
public:
    virtual ~App() = default;
    // Sends an event with a JSON payload to the page; false when it could
    // not be delivered. Any thread.
    virtual bool emit(std::string_view event, const Json & payload) = 0;

    // The main window; none before it opens or in a run without one.
    virtual std::shared_ptr<platform::Window> main_window() { return nullptr; }
    // The status item of that identifier ("menubar"), when it exists.
    virtual std::shared_ptr<platform::StatusItem> status_item(std::string_view /*id*/) { return nullptr; }
    // Creates the status item; the shell's error when it cannot.
    virtual platform::Result<std::shared_ptr<platform::StatusItem>> create_status_item(platform::StatusItemSetup /*setup*/) {
        return platform::fail("this shell has no status items");
    }
    // Runs the save dialog on the main thread and waits for the user, as
    // long as the user takes: the location, none when cancelled, or the
    // shell's error.
    virtual platform::Result<std::optional<SaveLocation>> save_dialog(const SaveDialog & /*dialog*/) {
        return platform::fail("this shell has no dialogs");
    }
    // Runs the open dialog on the main thread and waits for the user (a
    // dialog left open closes by itself after a while): the chosen file's
    // path, none when cancelled, or the shell's error.
    virtual platform::Result<std::optional<std::string>> open_dialog(const OpenDialog & /*dialog*/) {
        return platform::fail("this shell has no dialogs");
    }
    // Asks the application to quit; the quit answer may hold it back.
    virtual void quit() {}
    // Ends the event loop with the exit code; the exit hooks run. Not held.
    virtual void exit(int /*code*/) {}
    // Ends the event loop through the exit hooks and starts the program again.
    virtual void restart() {}
};

using AppHandle = std::shared_ptr<App>;

}  // namespace commands
