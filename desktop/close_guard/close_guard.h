// The quit guard: while a session holds, the program neither quits by
// accident nor lets the machine idle away. The window-close rule reads the
// same flag (root/run.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

#include "commands/app.h"
#include "commands/routes.h"
#include "close_guard/live_claim.h"

namespace close_guard {

// A session holds: the plain hold of the window's page or of any tab of the
// browser view, or a live meeting's claim (live_claim.h); cleared by
// session_quit.
inline std::atomic<bool> ACTIVE{false};
// Quits held back and handed to the page.
inline std::atomic<std::uint64_t> ASKS{0};

inline constexpr const char * kCloseRequested = "ossler-close-requested";

// Why the application is asked to quit.
enum class QuitReason {
    User,        // Ctrl+Q, the Quit menu item
    Script,      // a termination signal from another program
    SessionEnd,  // the user logs out, or the system restarts or shuts down
};

// Makes the quit answer reach the page through `app` (the first call's
// handle is kept). True when installed.
bool install(const commands::AppHandle & app);
bool installed();

// The quit answer: true to terminate now. While a session holds only the end
// of the desktop session terminates; every other quit is held: the window
// comes forward and the page is asked (see ask).
bool should_terminate(QuitReason reason);

// Shows the window, counts the ask and sends "ossler-close-requested" with
// a null payload. A failed emit is ignored.
void ask(const commands::AppHandle & app);

// session_hold of the window's page without a live meeting: its plain hold,
// then the flag and the keep-awake lock.
void session_hold(bool active);

// session_hold of a tab of the browser view without a live meeting: the
// tab's own plain hold ("" for a request that names no tab), then the flag
// and the keep-awake lock. Another page's hold stays.
void tab_hold(std::string_view tab, bool active);

// session_hold of a page: with a meeting, the page claims (or renews) the
// live meeting; without one it lets its claim go. Answers the meeting live
// in the program after the call ({"live": record or null}).
commands::Json page_hold(std::string_view page, const std::optional<LiveMeeting> & meeting);

// The window's page is gone (its web process died): its plain hold and its
// live claim go with it, then the flag and the keep-awake lock follow what
// is still held. A tab's hold or claim stays. The page loaded again sends
// its own hold.
void window_page_gone();

// Sets the flag and the keep-awake lock from the plain hold and the claim
// in force (a lapsed claim holds nothing). Any thread; refreshes run one at
// a time, so the last one sets what it read.
void refresh_hold();

// session_quit: clears the hold, releases the lock, and exits with code 0
// through the exit hooks.
void session_quit(const commands::AppHandle & app);

// Binds session_hold and session_quit. session_hold takes {active} and,
// from a tab of the browser view, {holder} naming the tab (a page
// identifier, or ""); or, from a page, {page, session, title, kind, where}:
// active true claims the live meeting for the page, false lets it go.
void install_commands(commands::Routes & routes);

}  // namespace close_guard
