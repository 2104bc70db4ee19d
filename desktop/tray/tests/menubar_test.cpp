// The menubar item's memory, its acts, the icon ticker and the window's
// shrink toward the status item, against a recording window and item.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <iterator>
#include <thread>

#include "fakes.h"
#include "i18n/i18n.h"
#include "menubar_art/art.h"
#include "tray/motion.h"
#include "tray/native.h"
#include "tray/ticker.h"
#include "tray/tray.h"

namespace {

using namespace std::chrono_literals;
using ossler_test::FakeApp;
using tray::Snapshot;

Snapshot from(const std::string & page, std::uint64_t seq, const std::string & title) {
    Snapshot s;
    s.page = page;
    s.seq = seq;
    s.title = title;
    s.session = tray::Session::Local;
    s.locale = "en";
    return s;
}

// Each test starts from the state at program start.
class Menubar : public ::testing::Test {
protected:
    void SetUp() override {
        tray::testing::reset();
        i18n::set_active("en");
    }
};
using MenubarMotion = Menubar;

std::shared_ptr<FakeApp> installed_app() {
    auto app = std::make_shared<FakeApp>();
    EXPECT_TRUE(tray::install(app).ok());
    return app;
}

TEST_F(Menubar, InstallShowsTheDefaultView) {
    i18n::set_active("en");
    auto app = installed_app();
    EXPECT_EQ(app->setup.id, "menubar");
    EXPECT_EQ(app->setup.tooltip, "Tavelle Ossler");
    ASSERT_EQ(app->setup.menu.size(), 5u);
    EXPECT_EQ(app->setup.menu[0].text, "No meeting");
    EXPECT_EQ(app->setup.light.rgba, tray::native::pixmap(menubar_art::pixels(5, false, false, 0)).rgba);
    EXPECT_EQ(app->setup.dark.rgba, tray::native::pixmap(menubar_art::pixels(5, true, false, 0)).rgba);
    ASSERT_TRUE(tray::stored_view());
    EXPECT_EQ(tray::stored_view()->icon, 5);
}

TEST_F(Menubar, InstallFailureIsReturnedAndSnapshotsAreStillKept) {
    auto app = std::make_shared<FakeApp>();
    app->item_fails = true;
    const auto done = tray::install(app);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), "no panel here");
    tray::set(app, from("no-item-page", 1, "Kept"));
    EXPECT_TRUE(tray::page_seen());
    EXPECT_EQ(tray::stored_snapshot().title, "Kept");
}

TEST_F(Menubar, SnapshotsOfOnePageGoByTheirCounter) {
    i18n::set_active("en");
    auto app = installed_app();
    tray::set(app, from("page-a", 5, "Five"));
    EXPECT_EQ(tray::stored_snapshot().title, "Five");
    EXPECT_TRUE(tray::page_seen());
    const auto menus = app->item->menus.size();
    const auto tips = app->item->tooltips.size();

    tray::set(app, from("page-a", 5, "Five again"));  // same seq: ignored
    tray::set(app, from("page-a", 4, "Four"));        // older: ignored
    EXPECT_EQ(tray::stored_snapshot().title, "Five");
    EXPECT_EQ(app->item->menus.size(), menus);

    tray::set(app, from("page-b", 1, "Other page"));  // another page: always taken
    EXPECT_EQ(tray::stored_snapshot().title, "Other page");
    EXPECT_EQ(app->item->menus.size(), menus + 1);

    // The same content under a higher counter changes neither tooltip nor menu.
    tray::set(app, from("page-b", 2, "Other page"));
    EXPECT_EQ(tray::stored_snapshot().seq, 2u);
    EXPECT_EQ(app->item->menus.size(), menus + 1);
    EXPECT_EQ(app->item->tooltips.size(), tips);

    Snapshot listening = from("page-b", 3, "Other page");
    listening.listening = true;
    tray::set(app, listening);
    ASSERT_FALSE(app->item->tooltips.empty());
    EXPECT_EQ(app->item->tooltips.back(), "The Ossler listens.");
    EXPECT_EQ(app->item->menus.back()[1].text, "Listens");
}

// A status item whose first menu change waits until the test lets it go,
// as a change posted from another thread waits for the main thread.
class HeldItem : public ossler_test::FakeItem {
public:
    std::promise<void> entered;
    std::promise<void> release;
    bool set_menu(const platform::Menu & m) override {
        if (!held_.exchange(true)) {
            entered.set_value();
            release.get_future().wait();
        }
        return FakeItem::set_menu(m);
    }

private:
    std::atomic<bool> held_{false};
};

TEST_F(Menubar, TwoSnapshotsAtOnceLeaveTheLaterOneOnScreen) {
    auto app = installed_app();
    auto held = std::make_shared<HeldItem>();
    {
        std::lock_guard lock(app->m);
        app->item = held;
    }
    auto entered = held->entered.get_future();
    std::thread earlier([&] { tray::set(app, from("page-a", 1, "Earlier")); });
    ASSERT_EQ(entered.wait_for(60s), std::future_status::ready);

    Snapshot later = from("page-a", 2, "Later");
    later.listening = true;
    tray::set(app, later);
    held->release.set_value();
    earlier.join();

    const auto shown = tray::stored_view();
    ASSERT_TRUE(shown);
    EXPECT_EQ(tray::stored_snapshot().title, "Later");
    std::lock_guard lock(held->m);
    ASSERT_FALSE(held->menus.empty());
    ASSERT_FALSE(held->tooltips.empty());
    const auto texts = [](const platform::Menu & m) {
        std::vector<std::string> out;
        for (const auto & i : m) out.push_back(i.id + "=" + i.text);
        return out;
    };
    EXPECT_EQ(texts(held->menus.back()), texts(tray::menu(*shown)));
    EXPECT_EQ(held->tooltips.back(), shown->tooltip);
}

TEST_F(Menubar, MenuChoicesBecomeActs) {
    auto app = installed_app();
    const struct {
        const char * id;
        const char * act;  // nullptr: nothing happens
    } cases[] = {{"show", "show"}, {"line2", "show"}, {"stop", "stop"}, {"restart", "restart"}, {"quit", nullptr}, {"", nullptr}};
    for (const auto & c : cases) {
        const auto before = tray::acts();
        app->window->taken();
        app->setup.on_menu(c.id);
        const auto after = tray::acts();
        const auto events = app->taken_events();
        if (!c.act) {
            EXPECT_TRUE(events.empty()) << c.id;
            EXPECT_EQ(after.to_json(), before.to_json()) << c.id;
            continue;
        }
        ASSERT_EQ(events.size(), 1u) << c.id;
        EXPECT_EQ(events[0].first, "ossler-menubar-act");
        EXPECT_EQ(events[0].second, c.act);
        EXPECT_EQ(after.show - before.show, std::string(c.act) == "show" ? 1u : 0u) << c.id;
        EXPECT_EQ(after.stop - before.stop, std::string(c.act) == "stop" ? 1u : 0u) << c.id;
        EXPECT_EQ(after.restart - before.restart, std::string(c.act) == "restart" ? 1u : 0u) << c.id;
        EXPECT_EQ(app->window->taken(), (std::vector<std::string>{"unminimize", "show", "focus"})) << c.id;
    }
    EXPECT_EQ(tray::acts().to_json().dump().substr(0, 8), R"({"show":)");
}

// The ticker against the stored view, on its own wake channel.
// The ticker that install() starts, woken through the program's channel.
class Ticker : public Menubar {
protected:
    void TearDown() override { tray::testing::reset(); }
};

Snapshot not_hearing(std::uint64_t seq) {
    Snapshot s = from("ticker-page", seq, "Room");
    s.session = tray::Session::Attached;
    s.hearing = tray::Hearing::Reconnecting;
    return s;
}

// The index of the first icon drawn for state 1 (the ticker may have drawn
// the default icon before the snapshot arrived).
std::size_t first_of_state_1(ossler_test::FakeItem & item, bool animate) {
    std::lock_guard lock(item.m);
    const auto wanted = tray::native::pixmap(menubar_art::pixels(1, false, animate, 0)).rgba;
    for (std::size_t i = 0; i < item.icons.size(); ++i)
        if (item.icons[i].light.rgba == wanted) return i;
    return item.icons.size();
}

TEST_F(Ticker, SpinsTheNotHearingIconFrameByFrame) {
    auto app = installed_app();
    tray::set(app, not_hearing(100));
    ASSERT_TRUE(app->item->wait_icons(20, 10s));
    const std::size_t start = first_of_state_1(*app->item, true);
    ASSERT_LE(start, 1u);
    std::lock_guard lock(app->item->m);
    const auto & icons = app->item->icons;
    for (std::size_t k = 0; k < 18; ++k) {
        EXPECT_EQ(icons[start + k].light.rgba, tray::native::pixmap(menubar_art::pixels(1, false, true, k % 16)).rgba) << k;
        EXPECT_EQ(icons[start + k].dark.rgba, tray::native::pixmap(menubar_art::pixels(1, true, true, k % 16)).rgba) << k;
    }
    // Frames are at least one pause apart.
    EXPECT_GE(icons[start + 17].at - icons[start + 1].at, 16 * (tray::kFramePause - 10ms));
}

TEST_F(Ticker, ReducedMotionDrawsTheStillIconAndAChangeRedrawsAtOnce) {
    auto app = installed_app();
    {
        std::lock_guard lock(app->item->m);  // the ticker already runs and asks for it
        app->item->reduce = true;
    }
    tray::set(app, not_hearing(200));
    ASSERT_TRUE(app->item->wait_icons(1, 5s));
    std::this_thread::sleep_for(300ms);
    const std::size_t still = first_of_state_1(*app->item, false);
    ASSERT_LE(still, 1u);
    ASSERT_EQ(app->item->icon_count(), still + 1);  // still: drawn once

    Snapshot speaking = from("ticker-page", 201, "Room");
    speaking.listening = true;
    speaking.speaking = true;
    const auto changed_at = std::chrono::steady_clock::now();
    tray::set(app, speaking);  // wakes the ticker
    ASSERT_TRUE(app->item->wait_icons(still + 2, 5s));
    std::lock_guard lock(app->item->m);
    EXPECT_LT(app->item->icons[still + 1].at - changed_at, 700ms);  // not after the one-second check
    EXPECT_EQ(app->item->icons[still + 1].light.rgba, tray::native::pixmap(menubar_art::pixels(2, false, false, 0)).rgba);
}

TEST_F(Ticker, AFailedDrawIsTriedAgain) {
    auto app = std::make_shared<FakeApp>();
    app->item_fails = false;
    ASSERT_TRUE(app->create_status_item({}).ok());
    app->item->icon_fails = true;
    tray::set(app, not_hearing(300));
    auto wake = std::make_shared<tray::Wake>();
    std::thread ticker(tray::ticker, app, wake);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(app->item->icon_count(), 0u);
    {
        std::lock_guard lock(app->item->m);
        app->item->icon_fails = false;
    }
    EXPECT_TRUE(app->item->wait_icons(1, 5s));
    // A missing status item ends the ticker at its next redraw.
    {
        std::lock_guard lock(app->m);
        app->item.reset();
    }
    tray::set(app, from("ticker-page", 301, "Room"));
    wake->send();
    ticker.join();
}

// The shrink toward the status item.
TEST_F(MenubarMotion, ShrinkSteps) {
    const tray::Frame start{{100, 50}, {800, 600}};
    struct Case {
        int step;
        tray::Frame frame;
    };
    const Case cases[] = {
        {6, {{319, 36}, {612, 458}}},
        {12, {{976, -6}, {48, 32}}},
        {1, {{106, 49}, {794, 596}}},
    };
    for (const auto & c : cases) EXPECT_EQ(tray::shrink_step(start, 1000, 10, c.step), c.frame) << c.step;
    // Sizes never drop below one pixel.
    EXPECT_EQ(tray::shrink_step({{0, 0}, {1, 1}}, 0, 0, 12).size.width, 48u);
}

// Waits until the shrink's final step has run and every shrink thread has
// ended: the last one puts the frame back after the state says it is done,
// and only then lets go of the window.
bool settled(const std::shared_ptr<FakeApp> & app) {
    for (int i = 0; i < 6000; ++i) {
        const auto s = tray::shrink_state();
        if (s.running == 0 && !s.saved && app->window.use_count() == 1) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

std::shared_ptr<FakeApp> app_with_item_at(double x, double y) {
    auto app = installed_app();
    app->item->where = platform::Rect{x, y, 20, 10, false};
    app->window->taken();
    return app;
}

TEST_F(MenubarMotion, HideShrinksTowardTheItemThenRestoresTheFrameWhileHidden) {
    auto app = app_with_item_at(990, 5);
    tray::hide_to_menubar(app);
    ASSERT_TRUE(settled(app));
    const auto calls = app->window->taken();
    ASSERT_EQ(calls.size(), 1u + 24u + 4u) << ::testing::PrintToString(calls);
    EXPECT_EQ(calls.front(), "min none");
    EXPECT_EQ(calls[23], "size 48x32");
    EXPECT_EQ(calls[24], "pos 976,-6");
    EXPECT_EQ(std::vector<std::string>(calls.end() - 4, calls.end()),
              (std::vector<std::string>{"hide", "size 800x600", "pos 100,50", "min 860x600"}));
}

TEST_F(MenubarMotion, HideAtOnceWithoutAPlaceOrInFullScreen) {
    auto app = installed_app();
    app->window->taken();
    tray::hide_to_menubar(app);  // the item never said where it is
    EXPECT_EQ(app->window->taken(), (std::vector<std::string>{"hide"}));

    app->item->where = platform::Rect{10, 10, 0, 0, false};
    app->window->fullscreen = true;
    tray::hide_to_menubar(app);
    EXPECT_EQ(app->window->taken(), (std::vector<std::string>{"hide"}));

    app->window->fullscreen = false;
    app->window->position.reset();  // positions unknown (Wayland)
    tray::hide_to_menubar(app);
    EXPECT_EQ(app->window->taken(), (std::vector<std::string>{"hide"}));
}

TEST_F(MenubarMotion, ShowDuringAShrinkStopsItAndPutsTheWindowBack) {
    auto app = app_with_item_at(990, 5);
    tray::hide_to_menubar(app);
    tray::hide_to_menubar(app);  // a second hide during the shrink does nothing
    tray::show_window(app);
    ASSERT_TRUE(settled(app));
    const auto calls = app->window->taken();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "min none"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "hide"), 0);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "show"), 1);
    // Here the shrink ends on its own thread, beside the show: the show may
    // come before or after the frame is put back, which comes last of the
    // shrink's own calls.
    std::vector<std::string> frames;
    std::copy_if(calls.begin(), calls.end(), std::back_inserter(frames),
                 [](const std::string & c) { return c != "unminimize" && c != "show" && c != "focus"; });
    ASSERT_GE(frames.size(), 3u) << ::testing::PrintToString(calls);
    EXPECT_EQ(std::vector<std::string>(frames.end() - 3, frames.end()),
              (std::vector<std::string>{"size 800x600", "pos 100,50", "min 860x600"}));
}

TEST_F(MenubarMotion, HideShowHideStartsTheSecondShrinkFromTheFrameBeforeTheFirst) {
    auto app = app_with_item_at(990, 5);
    // The first shrink is held at its first step until the second hide is
    // made: on a busy machine it could otherwise end, and put the frame back,
    // before the test gets to the second hide.
    std::promise<void> held, go;
    std::shared_future<void> going = go.get_future().share();
    std::atomic<bool> first{true};
    app->window->on_size = [&held, going, &first] {
        if (!first.exchange(false)) return;
        held.set_value();
        going.wait();
    };
    tray::hide_to_menubar(app);
    ASSERT_EQ(held.get_future().wait_for(30s), std::future_status::ready);
    tray::show_window(app);
    app->window->size = platform::Size{300, 200};  // as if caught mid-shrink
    tray::hide_to_menubar(app);
    go.set_value();
    ASSERT_TRUE(settled(app));
    const auto calls = app->window->taken();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "hide"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "size 800x600"), 1);  // restored once, by the second
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "size 300x200"), 0);
    EXPECT_EQ(calls.back(), "min 860x600");
}

// A window hidden while no panel shows the status item could only come back
// by starting the program again: the hide is refused and the window stays.
TEST_F(MenubarMotion, WithoutAPanelTheWindowStaysAndTheCommandSaysWhy) {
    struct Case {
        const char * name;
        bool item, panel;
        bool hides;
    };
    const Case cases[] = {
        {"a panel shows the item", true, true, true},
        {"no panel on this desktop", true, false, false},
        {"no status item at all", false, false, false},
    };
    commands::Routes routes;
    tray::install_commands(routes);
    for (const auto & c : cases) {
        tray::testing::reset();
        auto app = installed_app();
        app->item->panel = c.panel;
        if (!c.item) {
            std::lock_guard lock(app->m);
            app->item.reset();
        }
        app->window->taken();
        EXPECT_EQ(tray::menubar_shown(app), c.hides) << c.name;

        commands::Request shown_rq("menubar_shown", commands::Payload{}, app);
        const auto shown = routes.find("menubar_shown")->operator()(shown_rq);
        EXPECT_TRUE(shown.ok) << c.name;
        EXPECT_EQ(shown.value, commands::Json(c.hides)) << c.name;

        commands::Request hide_rq("menubar_hide", commands::Payload{}, app);
        const auto hide = routes.find("menubar_hide")->operator()(hide_rq);
        EXPECT_EQ(hide.ok, c.hides) << c.name;
        EXPECT_EQ(app->window->taken(), c.hides ? std::vector<std::string>{"hide"} : std::vector<std::string>{}) << c.name;
        if (!c.hides) {
            EXPECT_EQ(hide.value, commands::Json("No panel of this desktop shows the Ossler's icon, so its window stays open.")) << c.name;
        }
    }
}

}  // namespace
