// The status item on a private session bus: whether a panel shows it follows
// the desktop's StatusNotifierWatcher and the panel (host) behind it, which
// may start after the item or end while it runs. Each case runs in its own
// process (ctest), with a bus of its own.
#include <gtest/gtest.h>

#include <map>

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

// A panel shows the menu it last read and sends the id of the row clicked;
// the menu may change in between (a line comes or goes). The click reaches
// the item that row showed, or nothing when that item is gone, never the
// item that now stands in its place.
TEST_F(StatusNotifier, AClickOnAMenuShownBeforeAChangeReachesTheItemItShowed) {
    using platform::MenuItem;
    using Kind = MenuItem::Kind;
    std::vector<std::string> chosen;
    int quits = 0;
    platform::StatusItemSetup setup;
    setup.id = "menubar";
    const auto with_lines = [](std::vector<std::string> lines) {
        platform::Menu m;
        for (std::size_t i = 0; i < lines.size(); ++i) m.push_back({Kind::Normal, "line" + std::to_string(i), lines[i]});
        for (const MenuItem & item : {MenuItem{Kind::Separator, "", ""}, MenuItem{Kind::Normal, "show", "Show"},
                                      MenuItem{Kind::Normal, "stop", "End"}, MenuItem{Kind::Separator, "", ""},
                                      MenuItem{Kind::Quit, "quit", "Quit"}})
            m.push_back(item);
        return m;
    };
    setup.menu = with_lines({"Retro", "Waiting", "Last line 10:02"});
    setup.on_menu = [&](const std::string & id) { chosen.push_back(id); };
    auto made = platform::create_status_notifier(std::move(setup), [&] { ++quits; });
    ASSERT_TRUE(made) << made.error();
    auto it = *made;
    const std::string name = platform::status_notifier_name(1);

    // The panel: a connection of its own.
    GError * error = nullptr;
    gchar * address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    ASSERT_TRUE(address) << error->message;
    GDBusConnection * panel = g_dbus_connection_new_for_address_sync(
        address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    ASSERT_TRUE(panel) << error->message;
    const auto call = [&](const char * method, GVariant * args) -> GVariant * {
        struct Answer {
            bool done = false;
            GVariant * reply = nullptr;
        } answer;
        g_dbus_connection_call(
            panel, name.c_str(), "/MenuBar", "com.canonical.dbusmenu", method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
            [](GObject * source, GAsyncResult * result, gpointer data) {
                auto * a = static_cast<Answer *>(data);
                a->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                a->done = true;
            },
            &answer);
        EXPECT_TRUE(iterate_until([&] { return answer.done; })) << method;
        return answer.reply;
    };
    ASSERT_TRUE(iterate_until([&] {
        GVariant * r = call("AboutToShow", g_variant_new("(i)", 0));
        if (r) g_variant_unref(r);
        return r != nullptr;
    }));
    // The ids of the labels as the panel reads them now.
    const auto ids_by_label = [&] {
        std::map<std::string, int> out;
        GVariant * reply = call("GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
        EXPECT_TRUE(reply);
        if (!reply) return out;
        for (const auto & e : ossler_test::menu_entries(reply))
            if (e.label) out[*e.label] = e.id;
        g_variant_unref(reply);
        return out;
    };
    const auto click = [&](int id) {
        GVariant * r = call("Event", g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
        if (r) g_variant_unref(r);
        iterate_until([] { return false; }, std::chrono::milliseconds(50));
    };

    const auto before = ids_by_label();
    ASSERT_EQ(before.size(), 6u);
    struct Row {
        const char * label;  // clicked in the menu read before the change
        std::vector<std::string> chosen;
        int quits;
    };
    const std::vector<Row> rows = {{"Retro", {"line0"}, 0}, {"Show", {"show"}, 0}, {"End", {"stop"}, 0},
                                   {"Last line 10:02", {}, 0}, {"Quit", {}, 1}};
    // One line fewer, then two: the rows below the lines move up by one place, then by two.
    for (const auto & lines : {std::vector<std::string>{"Retro", "Last line 10:02"}, std::vector<std::string>{"Retro"}}) {
        ASSERT_TRUE(it->set_menu(with_lines(lines)));
        for (const Row & r : rows) {
            chosen.clear();
            quits = 0;
            click(before.at(r.label));
            EXPECT_EQ(chosen, r.chosen) << r.label << " with " << lines.size() << " lines";
            EXPECT_EQ(quits, r.quits) << r.label << " with " << lines.size() << " lines";
        }
    }
    // The panel reads the new menu: the same items keep their ids.
    const auto after = ids_by_label();
    for (const char * label : {"Retro", "Show", "End", "Quit"}) EXPECT_EQ(after.at(label), before.at(label)) << label;
    EXPECT_EQ(after.count("Waiting"), 0u);
    g_dbus_connection_close_sync(panel, nullptr, nullptr);
    g_object_unref(panel);
}

TEST_F(StatusNotifier, AnItemMadeWhileAPanelRunsIsShown) {
    FakeWatcher watcher(true);
    ASSERT_TRUE(watcher.ready());
    auto it = item();
    ASSERT_TRUE(it);
    EXPECT_TRUE(says(it, true));
}

}  // namespace
