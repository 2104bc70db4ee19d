#include "close_guard/close_guard.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include "awake/awake.h"
#include "tray/motion.h"

namespace close_guard {

namespace {

std::once_flag g_once;
commands::AppHandle g_app;  // close_guard::mac::APP: written once
std::atomic<bool> g_installed{false};
std::atomic<bool> g_plain{false};  // the window page's hold: session_hold without a page or tab
// One refresh at a time: what a refresh read of the plain hold and the claim
// is what it sets, never after a later refresh set what it read.
std::mutex g_refresh;

// Drops the lapsed claim and tab holds; true when there was one.
bool drop_lapsed(ClaimClock::time_point now) {
    const bool claim = claims().drop_lapsed(now);
    const bool tab = tab_holds().drop_lapsed(now);
    return claim || tab;
}

// The first lapse of the claim in force and the tabs' holds; none without one.
std::optional<ClaimClock::time_point> first_lapse() {
    const auto claim = claims().lapses_at(), tab = tab_holds().lapses_at();
    if (!claim || !tab) return claim ? claim : tab;
    return std::min(*claim, *tab);
}

// Wakes when the claim or a tab's hold would lapse: a page that went away without
// a word lets the program go (the flag, the keep-awake lock) even when
// nobody asks the program anything afterwards.
class LapseWatch {
public:
    // Watches for the lapse at `at` from now on; none watches for nothing.
    void arm(std::optional<ClaimClock::time_point> at) {
        std::lock_guard lock(m_);
        due_ = at;
        if (due_ && !started_) {
            try {
                std::thread([this] { run(); }).detach();
                started_ = true;
            } catch (const std::system_error & e) {
                std::fprintf(stderr, "[close guard] a lapsed claim is noticed only at the next quit: %s\n", e.what());
            }
        }
        cv_.notify_all();
    }

private:
    void run() {
        std::unique_lock lock(m_);
        for (;;) {
            if (!due_) {
                cv_.wait(lock, [&] { return due_.has_value(); });
                continue;
            }
            const auto at = *due_;
            if (cv_.wait_until(lock, at, [&] { return due_ != at; })) continue;  // armed anew
            due_.reset();
            lock.unlock();
            if (drop_lapsed(ClaimClock::now())) refresh_hold();
            lock.lock();
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::optional<ClaimClock::time_point> due_;
    bool started_ = false;
};

LapseWatch & lapse_watch() {
    static auto * w = new LapseWatch();  // never destroyed: its thread lives to the end
    return *w;
}

}  // namespace

bool install(const commands::AppHandle & app) {
    std::call_once(g_once, [&] { g_app = app; });
    g_installed.store(true);
    return true;
}

bool installed() { return g_installed.load(); }

bool should_terminate(QuitReason reason) {
    // A claim or a tab's hold whose page went away holds nothing.
    if (drop_lapsed(ClaimClock::now())) refresh_hold();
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

void refresh_hold() {
    std::lock_guard one(g_refresh);
    const auto now = ClaimClock::now();
    const bool on = g_plain.load() || tab_holds().any(now) || claims().holder(now).has_value();
    ACTIVE.store(on);
    awake::hold(on);
    lapse_watch().arm(first_lapse());
}

void session_hold(bool active) {
    g_plain.store(active);
    refresh_hold();
}

void tab_hold(std::string_view tab, bool active) {
    tab_holds().set(tab, active, ClaimClock::now());
    refresh_hold();
}

void window_page_gone() {
    g_plain.store(false);
    // The window's page claims as the meeting in the window; a tab's claim
    // always runs in the browser.
    if (const auto held = claims().holder(ClaimClock::now()); held && held->where == "window") claims().release(held->page);
    refresh_hold();
}

commands::Json page_hold(std::string_view page, const std::optional<LiveMeeting> & meeting) {
    if (meeting)
        (void)claims().claim(*meeting, ClaimClock::now());
    else
        claims().release(page);
    refresh_hold();
    const auto held = claims().holder(ClaimClock::now());
    commands::Json j = commands::Json::object();
    j["live"] = held ? to_json(*held) : commands::Json(nullptr);
    return j;
}

void session_quit(const commands::AppHandle & app) {
    g_plain.store(false);
    tab_holds().clear();
    claims().clear();
    ACTIVE.store(false);
    awake::hold(false);
    if (app) app->exit(0);
}

void install_commands(commands::Routes & r) {
    r.add("session_hold", [](commands::Request & rq) {
        const bool active = rq.boolean("active");
        const auto page = rq.opt_string("page");
        if (!page) {
            // A tab of the browser view holds for itself, the window's page without a tab.
            const auto tab = rq.opt_string("holder");
            if (!tab) {
                session_hold(active);
            } else {
                if (!tab->empty())
                    if (auto m = meeting_of(*tab, "", "", "local", "window"); !m) return commands::Outcome::failure(m.error());
                tab_hold(*tab, active);
            }
            return commands::Outcome::success();
        }
        std::optional<LiveMeeting> meeting;
        if (active) {
            auto m = meeting_of(*page, rq.opt_string("session").value_or(""), rq.opt_string("title").value_or(""),
                                rq.opt_string("kind").value_or("local"), rq.opt_string("where").value_or("window"));
            if (!m) return commands::Outcome::failure(m.error());
            meeting = std::move(*m);
        } else if (auto m = meeting_of(*page, "", "", "local", "window"); !m) {
            return commands::Outcome::failure(m.error());
        }
        return commands::Outcome::success(page_hold(*page, meeting));
    });
    r.add("session_quit", [](commands::Request & rq) {
        session_quit(rq.app());
        return commands::Outcome::success();
    });
}

}  // namespace close_guard
