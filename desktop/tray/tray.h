// The menubar item: the last snapshot the page sent and its view, the status
// item with its menu and tooltip, the icon ticker's wake channel, and the
// user's menu choices reported back to the page as acts.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "commands/app.h"
#include "commands/json.h"
#include "commands/routes.h"
#include "platform/result.h"
#include "tray/snapshot.h"
#include "tray/view.h"

namespace tray {

// The user's menu choice, sent to the page as "show", "stop", "restart" or
// "close" with the event "ossler-menubar-act". "close" comes from the
// window-close rule, never from the menu.
enum class Act { Show, Stop, Restart, Close };
const char * act_name(Act act);
inline constexpr const char * kActEvent = "ossler-menubar-act";

// Counters of acts, never reset; the browser view reports them.
inline std::atomic<std::uint64_t> SHOWS{0}, STOPS{0}, RESTARTS{0}, CLOSES{0};

struct Acts {
    std::uint64_t show = 0, stop = 0, restart = 0, close = 0;
    commands::Json to_json() const;  // {"show", "stop", "restart", "close"}
};
Acts acts();

// The ticker's wake channel: messages carry no data.
class Wake {
public:
    void send();
    void close();
    // Waits at most `limit`; false when the channel is closed.
    bool wait(std::chrono::milliseconds limit);

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::uint64_t pending_ = 0;
    bool closed_ = false;
};
// The sending end, set once by install().
std::shared_ptr<Wake> wake_channel();

// Applies a snapshot: a snapshot of the same page with a seq not above the
// stored one is ignored; otherwise it and its view are stored, the ticker
// is woken when the icon state changed, and the tooltip and menu are set
// when their texts changed. Any thread; never fails.
void set(const commands::AppHandle & app, const Snapshot & snapshot);

// The body of the command menubar_set.
void menubar_set(const commands::AppHandle & app, const Snapshot & snapshot);

// True once a page has reported itself (the stored page is not empty).
bool page_seen();

// The stored snapshot and the view on screen (none before install).
Snapshot stored_snapshot();
std::optional<View> stored_view();

// Handles a chosen menu item: "show" and "line…" show the window, "stop"
// and "restart" report those acts; anything else does nothing.
void on_menu(const commands::AppHandle & app, const std::string & id);

// Whether a panel of the desktop shows the status item now; false without
// one. The page offers to keep the program in the panel only then.
bool menubar_shown(const commands::AppHandle & app);

// Sends an act to the page after counting it.
void report(const commands::AppHandle & app, Act act);

// Creates the status item "menubar" with the default view and starts the
// icon ticker. The shell's error when the item cannot be made.
platform::Status install(const commands::AppHandle & app);

namespace testing {
// Tests only: forgets the stored snapshot and view and closes the wake
// channel (its ticker ends), as at start.
void reset();
}  // namespace testing

// Binds menubar_set, menubar_hide, menubar_shown and service_trust_ask_in_view.
void install_commands(commands::Routes & routes);

}  // namespace tray
