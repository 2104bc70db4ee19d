// ossler-desktop itself: it needs a display, starts its window and status
// item on one, ends on a termination signal when no session holds, and runs
// the browser view's test seam after its setup.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "../../platform/tests/path_front.h"
#include "../../platform/tests/program_run.h"
#include "../../platform/tests/temp_dir.h"
#include "platform/atomic_file.h"
#include "platform/process.h"

namespace {

using namespace std::chrono_literals;

const std::string kProgram = std::string(OSSLER_BIN_DIR) + "/ossler-desktop";

TEST(Program, WithoutADisplayItSaysSoAndStops) {
    ossler_test::TempDir home;
    auto r = platform::run_captured({kProgram, {}, {"DISPLAY", "WAYLAND_DISPLAY"},
                                     {{"HOME", home.path().string()}, {"TAVELLE_OSSLER_DATA_DIR", (home / "data").string()}}},
                                    30s);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->exited);
    EXPECT_EQ(r->code, 101);
    EXPECT_NE(r->err.find("error while running ossler desktop: no graphical display is available (neither DISPLAY nor "
                          "WAYLAND_DISPLAY is set); Tavelle Ossler needs a desktop session"),
              std::string::npos)
        << r->err;
}

bool name_has_owner(GDBusConnection * bus, const std::string & name) {
    GVariant * r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                               "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
                                               G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (!r) return false;
    gboolean owned = FALSE;
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
    return owned;
}

TEST(Program, StartsOnADesktopAndEndsOnSigterm) {
    if (!g_getenv("DISPLAY") || !g_getenv("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "needs a display and a session bus (run under xvfb-run dbus-run-session)";
    ossler_test::TempDir home;
    const std::string err_file = (home / "stderr").string();
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "share").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    ::setenv("TAVELLE_OSSLER_DATA_DIR", (home / "data").c_str(), 1);
    ::setenv("OSSLER_TEST_OPEN_IN_BROWSER", "1", 1);
    // A fake opener records the browser view's link.
    const auto bin = home / "bin";
    const auto opened = home / "opened";
    ossler_test::write_fake_opener(bin, opened);
    pid_t pid = 0;
    {
        const ossler_test::PathFront front(bin);
        ASSERT_EQ(ossler_test::start_program(kProgram, err_file, pid), 0);
    }

    // Ready once its status item owns its name on the bus.
    GDBusConnection * bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    const std::string item = "org.kde.StatusNotifierItem-" + std::to_string(pid) + "-1";
    bool ready = false;
    for (int i = 0; i < 600 && !(ready = name_has_owner(bus, item)); ++i) std::this_thread::sleep_for(50ms);
    g_object_unref(bus);
    EXPECT_TRUE(ready);

    // After its setup the program handed the browser view's link to the opener.
    const std::string link = ossler_test::opened_link(opened, 10s);
    EXPECT_TRUE(link.starts_with("http://127.0.0.1:")) << link << *platform::read_file(err_file);

    const int status = ossler_test::end_program(pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << *platform::read_file(err_file);
}

}  // namespace
