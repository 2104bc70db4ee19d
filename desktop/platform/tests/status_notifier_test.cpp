// The status item on a private session bus: whether a panel shows it follows
// the desktop's StatusNotifierWatcher and the panel (host) behind it, which
// may start after the item or end while it runs. Each case runs in its own
// process (ctest), with a bus of its own.
#include <gtest/gtest.h>

#include "platform/status_notifier.h"
#include "status_notifier_watcher.h"

namespace {

using ossler_test::FakeWatcher;
using ossler_test::iterate_until;
using namespace std::chrono_literals;

class StatusNotifier : public ::testing::Test {
protected:
    void SetUp() override {
        gchar * daemon = g_find_program_in_path("dbus-daemon");
        const bool found = daemon != nullptr;
        g_free(daemon);
        if (!found) GTEST_SKIP() << "needs dbus-daemon";
        // One private bus per process: the session bus connection is made once.
        static GTestDBus * bus = [] {
            GTestDBus * b = g_test_dbus_new(G_TEST_DBUS_NONE);
            g_test_dbus_up(b);
            return b;
        }();
        (void)bus;
    }

    static std::shared_ptr<platform::StatusItem> item() {
        platform::StatusItemSetup setup;
        setup.id = "menubar";
        setup.title = "Tavelle Ossler";
        auto made = platform::create_status_notifier(std::move(setup), [] {});
        EXPECT_TRUE(made) << (made ? "" : made.error());
        return made ? *made : nullptr;
    }

    // Waits for the item's answer to settle on `want`, then checks that it stays.
    static bool says(const std::shared_ptr<platform::StatusItem> & it, bool want) {
        if (!iterate_until([&] { return it->shown() == want; })) return false;
        iterate_until([] { return false; }, 100ms);
        return it->shown() == want;
    }
};

TEST_F(StatusNotifier, WithoutAWatcherNoPanelShowsTheItem) {
    auto it = item();
    ASSERT_TRUE(it);
    iterate_until([] { return false; }, 300ms);
    EXPECT_FALSE(it->shown());
}

TEST_F(StatusNotifier, FollowsThePanelAndTheWatcherAsTheyComeAndGo) {
    auto it = item();
    ASSERT_TRUE(it);
    const std::string name = platform::status_notifier_name(1);

    // A watcher without a panel takes the item, but nobody sees it.
    auto watcher = std::make_unique<FakeWatcher>(false);
    ASSERT_TRUE(watcher->ready());
    ASSERT_TRUE(iterate_until([&] { return watcher->items() == std::vector<std::string>{name}; }));
    EXPECT_TRUE(says(it, false));

    struct Step {
        const char * what;
        bool host;
    };
    for (const Step & s : {Step{"a panel starts", true}, Step{"the panel ends", false}, Step{"a panel starts again", true}}) {
        watcher->set_host(s.host);
        EXPECT_TRUE(says(it, s.host)) << s.what;
    }

    // The watcher goes away with its panel, and a new one comes with a panel.
    watcher.reset();
    EXPECT_TRUE(says(it, false)) << "the watcher ended";
    watcher = std::make_unique<FakeWatcher>(true);
    ASSERT_TRUE(watcher->ready());
    EXPECT_TRUE(says(it, true)) << "a new watcher with a panel";
    EXPECT_EQ(watcher->items(), std::vector<std::string>{name});
}

TEST_F(StatusNotifier, AnItemMadeWhileAPanelRunsIsShown) {
    FakeWatcher watcher(true);
    ASSERT_TRUE(watcher.ready());
    auto it = item();
    ASSERT_TRUE(it);
    EXPECT_TRUE(says(it, true));
}

}  // namespace
