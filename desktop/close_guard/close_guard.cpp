#include "close_guard/close_guard.h"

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
std::atomic<bool> g_plain{false};  // the hold of session_hold without a page
// One refresh at a time: what a refresh read of the plain hold and the claim
// is what it sets, never after a later refresh set what it read.
std::mutex g_refresh;

// Wakes when the claim in force would lapse: a page that went away without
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
            if (claims().drop_lapsed(ClaimClock::now())) refresh_hold();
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
    // A claim whose page went away holds nothing.
    if (claims().drop_lapsed(ClaimClock::now())) refresh_hold();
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
    const bool on = g_plain.load() || claims().holder(ClaimClock::now()).has_value();
    ACTIVE.store(on);
    awake::hold(on);
    lapse_watch().arm(claims().lapses_at());
}

void session_hold(bool active) {
    g_plain.store(active);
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
            session_hold(active);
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
