/*
 * Checks the meeting a page describes and keeps two tables, each under its own lock: the single
 * live claim and the tabs' plain holds. An entry stores when it was last renewed and lapses
 * kClaimLapse later, measured against the `now` its caller passes in. Nothing here acts when that
 * moment comes: close_guard.cpp sets its watch from lapses_at(), then calls drop_lapsed() and
 * refreshes the hold.
 */
#include "close_guard/live_claim.h"

#include <algorithm>

#include "platform/text.h"

namespace close_guard {

namespace {

bool page_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'; }

}  // namespace

// The first check that fails gives the message. Callers that only need a page identifier checked
// pass empty texts with "local" and "window"; "tab 1" is refused for its space.
platform::Result<LiveMeeting> meeting_of(std::string page, std::string session, std::string title, std::string kind,
                                         std::string where) {
    if (page.empty() || page.size() > kPageMax || !std::all_of(page.begin(), page.end(), page_char))
        return platform::fail("The page needs an identifier of 1 to 64 letters, digits, \"-\" or \"_\".");
    if (kind != "local" && kind != "attached") return platform::fail("The live meeting's kind must be local or attached.");
    if (where != "window" && where != "browser") return platform::fail("The live meeting runs in the window or in the browser.");
    if (!platform::valid_utf8(session) || !platform::valid_utf8(title))
        return platform::fail("The live meeting's session and title must be UTF-8 text.");
    if (session.size() > 512) return platform::fail("The live meeting's session id is too long.");
    LiveMeeting m;
    m.page = std::move(page);
    m.session = std::move(session);
    // An overlong title is cut, where an overlong session id is refused. Trimming first keeps
    // leading blanks from using up the limit.
    m.title = platform::first_chars(platform::trim_white_space(title), kTitleMax);
    m.kind = std::move(kind);
    m.where = std::move(where);
    return m;
}

commands::Json to_json(const LiveMeeting & m) {
    commands::Json j = commands::Json::object();
    j["page"] = m.page;
    j["session"] = m.session;
    j["title"] = m.title;
    j["kind"] = m.kind;
    j["where"] = m.where;
    return j;
}

LiveMeeting LiveClaims::claim(const LiveMeeting & m, ClaimClock::time_point now) {
    std::lock_guard lock(m_);
    // With a lapse of 150 s, a claim renewed at 0 s still wins against another page at 149 s and
    // loses to it at 150 s.
    const bool lapsed = held_ && now - renewed_ >= kClaimLapse;
    if (!held_ || lapsed || held_->page == m.page) {
        // A renewal replaces the whole record, so a new title or session id takes effect too.
        held_ = m;
        renewed_ = now;
    }
    return *held_;
}

void LiveClaims::release(std::string_view page) {
    std::lock_guard lock(m_);
    if (held_ && held_->page == page) held_.reset();
}

std::optional<LiveMeeting> LiveClaims::holder(ClaimClock::time_point now) {
    std::lock_guard lock(m_);
    // Erases the lapsed claim as well, so a later drop_lapsed() answers false for it.
    if (held_ && now - renewed_ >= kClaimLapse) held_.reset();
    return held_;
}

bool LiveClaims::drop_lapsed(ClaimClock::time_point now) {
    std::lock_guard lock(m_);
    if (!held_ || now - renewed_ < kClaimLapse) return false;
    held_.reset();
    return true;
}

std::optional<ClaimClock::time_point> LiveClaims::lapses_at() {
    std::lock_guard lock(m_);
    if (!held_) return std::nullopt;
    // Can lie in the past when a lapsed claim has not been dropped yet.
    return renewed_ + kClaimLapse;
}

void LiveClaims::clear() {
    std::lock_guard lock(m_);
    held_.reset();
}

LiveClaims & claims() {
    static auto * c = new LiveClaims();  // never destroyed: request threads may outlive main
    return *c;
}

void TabHolds::set(std::string_view tab, bool active, ClaimClock::time_point now) {
    std::lock_guard lock(m_);
    if (!active) {
        if (auto it = held_.find(tab); it != held_.end()) held_.erase(it);
        return;
    }
    held_.insert_or_assign(std::string(tab), now);
}

namespace {

bool lapsed(const std::string & tab, ClaimClock::time_point renewed, ClaimClock::time_point now) {
    // The "" hold has no lapse, however old it is.
    return !tab.empty() && now - renewed >= kClaimLapse;
}

}  // namespace

bool TabHolds::any(ClaimClock::time_point now) {
    std::lock_guard lock(m_);
    // Lapsed holds are skipped but stay in the map until drop_lapsed() or a change by their tab.
    return std::any_of(held_.begin(), held_.end(), [&](const auto & h) { return !lapsed(h.first, h.second, now); });
}

bool TabHolds::drop_lapsed(ClaimClock::time_point now) {
    std::lock_guard lock(m_);
    return std::erase_if(held_, [&](const auto & h) { return lapsed(h.first, h.second, now); }) > 0;
}

std::optional<ClaimClock::time_point> TabHolds::lapses_at() {
    std::lock_guard lock(m_);
    std::optional<ClaimClock::time_point> first;
    for (const auto & [tab, renewed] : held_)
        if (!tab.empty() && (!first || renewed + kClaimLapse < *first)) first = renewed + kClaimLapse;
    return first;
}

void TabHolds::clear() {
    std::lock_guard lock(m_);
    held_.clear();
}

TabHolds & tab_holds() {
    static auto * t = new TabHolds();  // never destroyed: request threads may outlive main
    return *t;
}

}  // namespace close_guard
