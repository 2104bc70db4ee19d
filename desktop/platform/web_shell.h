// The desktop web-view shell: a GtkApplication with one GtkWindow holding a
// WebKitWebView. The page is served from the custom scheme "ossler"
// (registered as secure, so microphone capture and audio worklets work),
// talks to the program through the script-message handler "ossler" whose
// calls are answered by resolving the page's promise, and receives events
// through window.__osslerShell.emit. Web storage lives in a store of its own
// per data folder when one is named.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "platform/status_item.h"
#include "platform/window.h"

namespace platform {

inline constexpr const char * kScheme = "ossler";
inline constexpr const char * kPageOrigin = "ossler://app";

struct ServedPage {
    int status = 404;
    std::string content_type;
    std::string body;
};

// Why the shell is asked to quit.
enum class QuitRequest {
    User,        // Ctrl+Q in the window, or the status item's Quit
    Signal,      // SIGTERM, SIGINT or SIGHUP
    SessionEnd,  // the desktop session ends, or the system shuts down
};

// A window size that fits the screen's work area: the asked size and the
// minimum size, each no larger than the area (a window taller than the
// screen would hide its own bottom). An area of 0 x 0 (unknown) changes
// nothing.
struct WindowFit {
    int width = 0, height = 0, min_width = 0, min_height = 0;
};
WindowFit fit_window(int width, int height, int min_width, int min_height, int area_width, int area_height);

struct WebShellOptions {
    std::string app_id;  // a D-Bus name; a second start with the same id activates the first
    std::string title;
    int width = 1280, height = 920;
    int min_width = 0, min_height = 0;
    std::optional<std::array<std::uint8_t, 16>> store;  // the web storage's identifier
    std::filesystem::path storage_root;                  // where web stores keep their data
    std::filesystem::path cache_root;                    // and their caches
    std::string start_uri = "ossler://app/";

    // Answers a request of "ossler://app/<path>" (path with its leading "/").
    std::function<ServedPage(std::string_view path)> pages;
    // A command message from the page (its JSON text), the address of the
    // page that sent it, and the reply that resolves the page's promise
    // with an envelope (JSON text); the reply may be called from any thread.
    std::function<void(std::string message, std::string page_uri, std::function<void(std::string)> reply)> on_message;
    // The window's close button: true holds the close back.
    std::function<bool()> on_close_request;
    // Once, on the main thread, when the event loop is ready.
    std::function<void()> on_ready;
    // The running program is started again (a second launch).
    std::function<void()> on_reopen;
    std::function<void(QuitRequest)> on_quit_request;
    // The window's inner size changed (logical pixels).
    std::function<void(int width, int height)> on_resized;
    // The web view's content process ended (it crashed, or was ended for
    // the memory it took) and its page with it; on the main thread, before
    // the shell loads the page again.
    std::function<void()> on_page_gone;
};

class WebShell {
public:
    virtual ~WebShell() = default;

    // Runs the event loop on this (the main) thread until quit(); answers
    // the exit code.
    virtual int run() = 0;

    // Creates the window and its web view and loads the start page.
    virtual Status open_window() = 0;
    virtual std::shared_ptr<Window> window() = 0;

    // Evaluates window.__osslerShell.emit(name, payload) in the page; false
    // when there is no page. Any thread.
    virtual bool emit(std::string_view name, std::string_view payload_json) = 0;

    // Ends the event loop with the code. Any thread.
    virtual void quit(int code) = 0;

    // Asks the window to close, as its close button does. Any thread.
    virtual void request_close() = 0;

    // The native save dialog (runs on the main thread, whose loop goes on
    // meanwhile; any thread may ask and waits for the answer, as long as the
    // person takes): a path, or an address (uri true) when the chosen place
    // has no local path; none when cancelled. The caller holds nothing that
    // another request needs while it waits.
    struct Saved {
        std::string location;
        bool uri = false;
    };
    virtual Result<std::optional<Saved>> save_dialog(const std::string & suggested, const std::string & filter_name,
                                                     const std::string & extension) = 0;

    // The native open dialog for one existing file (main thread, waits for
    // the user, at most `limit`; then it closes as if cancelled): its path,
    // none when cancelled or when the chosen file has no local path. The
    // filter shows files whose names end in one of `extensions` (any case).
    virtual Result<std::optional<std::string>> open_dialog(const std::string & title, const std::string & filter_name,
                                                           const std::vector<std::string> & extensions,
                                                           std::chrono::seconds limit) = 0;

    virtual Result<std::shared_ptr<StatusItem>> create_status_item(StatusItemSetup setup) = 0;

    // Runs an async JavaScript function body in the page and answers its
    // (awaited) result as JSON text. Main thread; for tests and diagnostics.
    virtual void call_js(std::string body, std::function<void(Result<std::string>)> done) = 0;
};

// Opens the display and builds the shell. Fails with a clear text when no
// display can be opened.
Result<std::unique_ptr<WebShell>> create_web_shell(WebShellOptions options);

// The 16 bytes as a UUID text (8-4-4-4-12 lower-case hex).
std::string uuid_text(const std::array<std::uint8_t, 16> & id);

}  // namespace platform
