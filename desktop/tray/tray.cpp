/*
 * Keeps the last snapshot and its view behind one mutex and brings the status item in line with
 * them. set() stores first, then wakes the ticker and changes tooltip and menu outside the lock;
 * menu choices travel the other way, through on_menu() and report(), as counted events. install()
 * has to create the item and store the first view before it starts the ticker thread, which looks
 * for both. A second mutex guards the wake channel and the list of tickers, and the two are never
 * held together here.
 */
#include "tray/tray.h"

#include <cstdio>
#include <thread>
#include <vector>

#include "menubar_art/art.h"
#include "tray/motion.h"
#include "tray/native.h"
#include "tray/ticker.h"

namespace tray {

namespace {

struct Shown {
    Snapshot snapshot;
    // Empty until install() or an accepted set() stores one; the ticker draws icon 5 meanwhile.
    std::optional<View> view;
};

// Process-wide records, never torn down: background threads may still read
// them while the process ends.
std::mutex & g_shown_mutex = *new std::mutex;
Shown & g_shown = *new Shown;

std::mutex & g_wake_mutex = *new std::mutex;
std::shared_ptr<Wake> & g_wake = *new std::shared_ptr<Wake>;

// The tickers started, each with its own channel (reset() ends them).
struct Running {
    std::shared_ptr<Wake> wake;
    std::thread thread;
};
std::vector<Running> & g_tickers = *new std::vector<Running>;

}  // namespace

const char * act_name(Act act) {
    switch (act) {
        case Act::Show: return "show";
        case Act::Stop: return "stop";
        case Act::Restart: return "restart";
        case Act::Close: return "close";
    }
    return "show";
}

commands::Json Acts::to_json() const {
    commands::Json j = commands::Json::object();
    j["show"] = show;
    j["stop"] = stop;
    j["restart"] = restart;
    j["close"] = close;
    return j;
}

Acts acts() { return Acts{SHOWS.load(), STOPS.load(), RESTARTS.load(), CLOSES.load()}; }

void Wake::send() {
    std::lock_guard lock(m_);
    ++pending_;
    cv_.notify_all();
}

void Wake::close() {
    std::lock_guard lock(m_);
    closed_ = true;
    cv_.notify_all();
}

// A timeout also returns true, so the caller cannot tell it from a message. Messages are counted,
// so one sent before the wait begins is not lost, and two let two waits return at once. Closing
// wins over messages still pending.
bool Wake::wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, limit, [&] { return closed_ || pending_ > 0; });
    if (closed_) return false;
    if (pending_ > 0) --pending_;
    return true;
}

std::shared_ptr<Wake> wake_channel() {
    std::lock_guard lock(g_wake_mutex);
    return g_wake;
}

void set(const commands::AppHandle & app, const Snapshot & snapshot) {
    View next = view(snapshot);
    std::optional<View> previous;
    {
        std::lock_guard lock(g_shown_mutex);
        // With seq 7 stored, the same page's 7 or 5 is dropped and 8 is taken; a different page is
        // taken whatever its seq, so a reloaded page may count from the start again.
        if (snapshot.page == g_shown.snapshot.page && snapshot.seq <= g_shown.snapshot.seq) return;
        g_shown.snapshot = snapshot;
        previous = g_shown.view;
        g_shown.view = next;
    }
    if (!previous || previous->icon != next.icon) {
        if (auto wake = wake_channel()) wake->send();
    }
    auto item = app ? app->status_item("menubar") : nullptr;
    if (!item) return;
    // Two calls at once (the window's and the browser view's) change the
    // item outside the lock, so an earlier view may land after a later one.
    // Each call therefore looks again once its changes are made and puts up
    // the view stored since, until what it put up is the stored one.
    std::optional<View> put = std::move(previous);
    for (;;) {
        if (!put || put->tooltip != next.tooltip) item->set_tooltip(next.tooltip);
        if (!put || put->lines != next.lines || put->stop != next.stop || put->restart != next.restart ||
            put->quit != next.quit) {
            item->set_menu(menu(next));
        }
        put = next;
        // Held only to compare and copy; it is released at the end of each pass, before the item
        // is touched again.
        std::lock_guard lock(g_shown_mutex);
        if (!g_shown.view || *g_shown.view == next) return;
        next = *g_shown.view;
    }
}

void menubar_set(const commands::AppHandle & app, const Snapshot & snapshot) { set(app, snapshot); }

bool page_seen() {
    std::lock_guard lock(g_shown_mutex);
    return !g_shown.snapshot.page.empty();
}

Snapshot stored_snapshot() {
    std::lock_guard lock(g_shown_mutex);
    return g_shown.snapshot;
}

std::optional<View> stored_view() {
    std::lock_guard lock(g_shown_mutex);
    return g_shown.view;
}

bool menubar_shown(const commands::AppHandle & app) {
    auto item = app ? app->status_item("menubar") : nullptr;
    return item && item->shown();
}

void report(const commands::AppHandle & app, Act act) {
    // Counted before sending, and counted even when there is no application to send to.
    switch (act) {
        case Act::Show: ++SHOWS; break;
        case Act::Stop: ++STOPS; break;
        case Act::Restart: ++RESTARTS; break;
        case Act::Close: ++CLOSES; break;
    }
    if (app) app->emit(kActEvent, act_name(act));
}

void on_menu(const commands::AppHandle & app, const std::string & id) {
    Act act;
    if (id == "show" || id.starts_with("line")) act = Act::Show;
    else if (id == "stop") act = Act::Stop;
    else if (id == "restart") act = Act::Restart;
    else return;
    // Stop and restart bring up the window too, before their act is sent.
    show_window(app);
    report(app, act);
}

void testing::reset() {
    std::vector<Running> stopping;
    {
        std::lock_guard lock(g_wake_mutex);
        stopping.swap(g_tickers);
        g_wake.reset();
    }
    for (auto & t : stopping) {
        t.wake->close();
        if (t.thread.joinable()) t.thread.join();
    }
    // Taken only after the joins: the ticker locks this mutex in stored_view(), so joining while
    // holding it could wait forever.
    std::lock_guard lock(g_shown_mutex);
    g_shown = Shown{};
}

platform::Status install(const commands::AppHandle & app) {
    if (!app) return platform::fail("no application");
    const View first = view(Snapshot{});
    platform::StatusItemSetup setup;
    setup.id = "menubar";
    setup.title = "Tavelle Ossler";
    setup.light = native::pixmap(menubar_art::pixels(first.icon, false, false, 0));
    setup.dark = native::pixmap(menubar_art::pixels(first.icon, true, false, 0));
    setup.tooltip = first.tooltip;
    setup.menu = menu(first);
    // The item lives as long as the application; the handler must not keep
    // the application alive through it.
    std::weak_ptr<commands::App> weak = app;
    setup.on_menu = [weak](const std::string & id) { on_menu(weak.lock(), id); };
    auto made = app->create_status_item(std::move(setup));
    // No view is stored and no thread started yet, so a failure has nothing to undo.
    if (!made) return platform::fail(made.error());
    {
        std::lock_guard lock(g_shown_mutex);
        g_shown.view = first;
    }
    auto wake = std::make_shared<Wake>();
    std::lock_guard lock(g_wake_mutex);
    if (!g_wake) g_wake = wake;
    g_tickers.push_back({wake, std::thread(ticker, app, wake)});
    return {};
}

}  // namespace tray
