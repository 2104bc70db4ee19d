// One live meeting for the whole program. The page that runs a meeting (the
// window's page or a tab of the browser view) holds the claim; every other
// page learns who holds it and where, and is refused while it lasts.
//
// A page renews its claim with every session_hold it sends (every few
// seconds while it lives). A claim not renewed within kClaimLapse lapses:
// a tab that crashed or was closed without a word never keeps the
// microphone for good. A live claim also holds the program (no quit, no
// idle sleep), beside the plain hold of session_hold without a page.
//
// Threads: any; one lock guards the claim.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "commands/json.h"
#include "platform/result.h"

namespace close_guard {

using ClaimClock = std::chrono::steady_clock;

// How long a claim lasts without a renewal. Pages renew every 5 s; a
// background tab whose timers the browser slows to one a minute still
// renews in time.
inline constexpr std::chrono::seconds kClaimLapse{150};

// The meeting a page runs, as the other pages are told of it.
struct LiveMeeting {
    std::string page;     // the page's own identifier, fixed for its life
    std::string session;  // the session id ("" until the meeting has one)
    std::string title;    // the meeting title, at most kTitleMax bytes
    std::string kind;     // "local" or "attached"
    std::string where;    // "window" or "browser"
};

inline constexpr std::size_t kPageMax = 64;
inline constexpr std::size_t kTitleMax = 200;

// The meeting of a session_hold request's members, or why they are refused.
platform::Result<LiveMeeting> meeting_of(std::string page, std::string session, std::string title, std::string kind,
                                         std::string where);

commands::Json to_json(const LiveMeeting & m);

class LiveClaims {
public:
    // Claims (or renews) the meeting of `m.page`: granted when nobody holds
    // a claim, the page holds it already, or the holder's claim lapsed.
    // Answers the holder after the call (the page itself when granted).
    LiveMeeting claim(const LiveMeeting & m, ClaimClock::time_point now);

    // Ends the page's claim; a claim of another page stays.
    void release(std::string_view page);

    // The claim in force, none when there is none or it lapsed.
    std::optional<LiveMeeting> holder(ClaimClock::time_point now);

    // Drops a lapsed claim; true when there was one.
    bool drop_lapsed(ClaimClock::time_point now);

    // When the claim held now lapses unless it is renewed; none without one.
    std::optional<ClaimClock::time_point> lapses_at();

    // Forgets every claim.
    void clear();

private:
    std::mutex m_;
    std::optional<LiveMeeting> held_;
    ClaimClock::time_point renewed_{};
};

// The program's one table.
LiveClaims & claims();

// The plain holds of the tabs of the browser view, one per tab: the program
// is held while any tab holds. A tab names itself (a page identifier) and
// renews its hold with every request; a named hold not renewed within
// kClaimLapse lapses, as a claim does. The hold of a request that names no
// tab ("") stands until it is let go.
class TabHolds {
public:
    // Holds for `tab`, or lets its hold go; another tab's hold stays.
    void set(std::string_view tab, bool active, ClaimClock::time_point now);

    // Whether any tab holds (a lapsed hold holds nothing).
    bool any(ClaimClock::time_point now);

    // Drops the lapsed holds; true when there was one.
    bool drop_lapsed(ClaimClock::time_point now);

    // When the first named hold lapses unless renewed; none without one.
    std::optional<ClaimClock::time_point> lapses_at();

    // Forgets every hold.
    void clear();

private:
    std::mutex m_;
    std::map<std::string, ClaimClock::time_point, std::less<>> held_;  // tab -> renewed
};

TabHolds & tab_holds();

}  // namespace close_guard
