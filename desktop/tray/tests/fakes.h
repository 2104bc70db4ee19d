// An application handle with a window and a status item that record what
// they are asked, for the tray, close-guard and shell tests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "commands/app.h"

namespace ossler_test {

// A window that writes its changes down as text instead of making them. The getters answer from
// the fields below, which the size and position setters leave alone, so a test decides what the
// code under test reads, and resetting an optional stands for a value the platform cannot tell.
class FakeWindow : public platform::Window {
public:
    // Guards calls, which a shrink thread and the test may use at the same time.
    std::mutex m;
    std::vector<std::string> calls;  // "show", "size 48x32", "pos 10,20", "min none", ...
    std::optional<platform::Position> position{platform::Position{100, 50}};
    std::optional<platform::Size> size{platform::Size{800, 600}};
    std::optional<double> scale{1.0};
    std::optional<bool> fullscreen{false};
    bool visible = true;
    // Runs at the start of every size change, on the caller's thread (a test
    // holds a shrink's step there).
    std::function<void()> on_size;

    void record(std::string s) {
        std::lock_guard lock(m);
        calls.push_back(std::move(s));
    }
    // Copies and empties the list under one lock, so no call is lost in between and the next check
    // sees only what came later.
    std::vector<std::string> taken() {
        std::lock_guard lock(m);
        auto out = calls;
        calls.clear();
        return out;
    }

    void unminimize() override { record("unminimize"); }
    void show() override {
        visible = true;
        record("show");
    }
    void hide() override {
        visible = false;
        record("hide");
    }
    void focus() override { record("focus"); }
    void set_inner_size(platform::Size s) override {
        // Runs before record takes the lock, so a hook that blocks a shrink does not stop other
        // threads from recording their calls.
        if (on_size) on_size();
        record("size " + std::to_string(s.width) + "x" + std::to_string(s.height));
    }
    void set_outer_position(platform::Position p) override { record("pos " + std::to_string(p.x) + "," + std::to_string(p.y)); }
    void set_min_size(std::optional<platform::Size> s) override {
        record(s ? "min " + std::to_string(s->width) + "x" + std::to_string(s->height) : std::string("min none"));
    }
    std::optional<platform::Position> outer_position() override { return position; }
    std::optional<platform::Size> inner_size() override { return size; }
    std::optional<double> scale_factor() override { return scale; }
    std::optional<bool> is_fullscreen() override { return fullscreen; }
    std::optional<bool> is_visible() override { return visible; }
};

// A status item that keeps each accepted icon, tooltip and menu in order, so tests can check both
// what was shown and how often it changed.
class FakeItem : public platform::StatusItem {
public:
    std::mutex m;
    std::condition_variable cv;
    struct Icon {
        platform::Pixmap light, dark;
        // When the icon arrived, on a clock that does not jump, so the pause between two frames
        // can be measured.
        std::chrono::steady_clock::time_point at;
    };
    std::vector<Icon> icons;
    std::vector<std::string> tooltips;
    std::vector<platform::Menu> menus;
    // Empty until a test sets it; hide_to_menubar then hides the window at once instead of
    // shrinking it.
    std::optional<platform::Rect> where;
    bool reduce = false;
    bool icon_fails = false;
    // Atomic because shown() reads it without taking m.
    std::atomic<bool> panel{true};  // a panel of the desktop shows the item

    bool set_icon(const platform::Pixmap & light, const platform::Pixmap & dark) override {
        std::lock_guard lock(m);
        // A failed draw leaves no icon and wakes no waiter, so icon_count shows only draws that
        // succeeded.
        if (icon_fails) return false;
        icons.push_back({light, dark, std::chrono::steady_clock::now()});
        cv.notify_all();
        return true;
    }
    bool set_tooltip(const std::string & text) override {
        std::lock_guard lock(m);
        tooltips.push_back(text);
        return true;
    }
    bool set_menu(const platform::Menu & menu) override {
        std::lock_guard lock(m);
        menus.push_back(menu);
        return true;
    }
    std::optional<platform::Rect> rect() override { return where; }
    bool shown() override { return panel.load(); }
    bool reduce_motion() override {
        std::lock_guard lock(m);
        return reduce;
    }
    // Waits until at least n icons were set.
    bool wait_icons(std::size_t n, std::chrono::milliseconds limit) {
        std::unique_lock lock(m);
        // The wait lets go of m, so set_icon can add icons meanwhile. It returns at once when n
        // are already there, and false when the limit passes first.
        return cv.wait_for(lock, limit, [&] { return icons.size() >= n; });
    }
    std::size_t icon_count() {
        std::lock_guard lock(m);
        return icons.size();
    }
};

// An application whose window exists from the start and whose status item exists only once created
// or put in by a test. Requests to it are counted or stored, and nothing really quits or restarts.
class FakeApp : public commands::App {
public:
    // Guards events, item, setup and exits. A test that swaps or clears item while a ticker runs
    // has to hold it.
    std::mutex m;
    std::vector<std::pair<std::string, commands::Json>> events;
    // Shared with the shrink threads: a use count back at 1 tells a test that the last of them has
    // let go.
    std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
    std::shared_ptr<FakeItem> item;  // set by create_status_item
    bool item_fails = false;
    platform::StatusItemSetup setup;
    std::vector<int> exits;
    int restarts = 0;
    int quits = 0;
    std::optional<commands::SaveLocation> save_answer;
    std::string save_error;
    commands::SaveDialog save_asked;

    bool emit(std::string_view event, const commands::Json & payload) override {
        std::lock_guard lock(m);
        events.emplace_back(std::string(event), payload);
        return true;
    }
    std::shared_ptr<platform::Window> main_window() override { return window; }
    std::shared_ptr<platform::StatusItem> status_item(std::string_view id) override {
        if (id != "menubar") return nullptr;
        std::lock_guard lock(m);
        return item;
    }
    platform::Result<std::shared_ptr<platform::StatusItem>> create_status_item(platform::StatusItemSetup s) override {
        // On failure neither setup nor item is touched, so status_item keeps returning null if
        // there was no item before.
        if (item_fails) return platform::fail("no panel here");
        std::lock_guard lock(m);
        // Kept so a test can read the first tooltip, menu and icons, and call on_menu as a user's
        // choice would.
        setup = std::move(s);
        item = std::make_shared<FakeItem>();
        return std::shared_ptr<platform::StatusItem>(item);
    }
    platform::Result<std::optional<commands::SaveLocation>> save_dialog(const commands::SaveDialog & d) override {
        // The request is stored before the outcome is chosen, so it can be checked after a failure
        // too. A non-empty save_error wins over save_answer.
        save_asked = d;
        if (!save_error.empty()) return platform::fail(save_error);
        return save_answer;
    }
    void quit() override { ++quits; }
    void exit(int code) override {
        std::lock_guard lock(m);
        exits.push_back(code);
    }
    void restart() override { ++restarts; }

    std::vector<std::pair<std::string, commands::Json>> taken_events() {
        std::lock_guard lock(m);
        auto out = events;
        events.clear();
        return out;
    }
};

}  // namespace ossler_test
