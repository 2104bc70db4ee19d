// The real window under Xvfb on a private session bus: a test page served
// through the ossler scheme calls commands and receives events, the close
// rule and the quit guard hold while a session holds, the status item
// answers on the bus, and the end of the run goes through the exit hooks in
// their order. One window per process (ctest runs each case on its own).
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "../../platform/tests/status_notifier_watcher.h"
#include "../../platform/tests/temp_dir.h"
#include "assets/config.h"
#include "close_guard/close_guard.h"
#include "launch/launch.h"
#include "i18n/i18n.h"
#include "menubar_art/art.h"
#include "platform/atomic_file.h"
#include "platform/main_thread.h"
#include "platform/status_notifier.h"
#include "shell/app.h"
#include "shell/export.h"
#include "shell/hooks.h"
#include "root/run.h"
#include "tray/tray.h"
#include "window_driver.h"

namespace {

using namespace std::chrono_literals;
// Replies are compared as values, whatever the order of their keys.
using Json = nlohmann::json;
using shell_test::Driver;

constexpr const char * kPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>shell test</title></head><body>
<script>
window.events = [];
window.__osslerShell = {
  emit(name, payload) { window.events.push([name, payload === undefined ? null : payload]); },
  reply() {},
};
let next = 1;
window.invoke = (cmd, args) => window.webkit.messageHandlers.ossler.postMessage({ id: next++, cmd, args: args || {} });
window.pageReady = true;
</script></body></html>)html";

// Calls on the status item over the session bus, as a panel would.
struct Panel {
    GDBusConnection * bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    std::string name = platform::status_notifier_name(1);

    ~Panel() {
        if (bus) g_object_unref(bus);
    }
    GVariant * call(const char * path, const char * iface, const char * method, GVariant * args, const char * reply) {
        return g_dbus_connection_call_sync(bus, name.c_str(), path, iface, method, args, reply ? G_VARIANT_TYPE(reply) : nullptr,
                                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    }
    GVariant * property(const char * name_of) {
        GVariant * r = call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                            g_variant_new("(ss)", "org.kde.StatusNotifierItem", name_of), "(v)");
        if (!r) return nullptr;
        GVariant * v = nullptr;
        g_variant_get(r, "(v)", &v);
        g_variant_unref(r);
        return v;
    }
    std::string tooltip() {
        GVariant * v = property("ToolTip");
        if (!v) return "<none>";
        const gchar * title = nullptr;
        g_variant_get(v, "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, nullptr);
        std::string out = title;
        g_variant_unref(v);
        return out;
    }
    // ARGB bytes of the first pixmap, with its size.
    std::tuple<int, int, std::vector<std::uint8_t>> icon() {
        GVariant * v = property("IconPixmap");
        if (!v || g_variant_n_children(v) == 0) return {0, 0, {}};
        GVariant * first = g_variant_get_child_value(v, 0);
        gint32 w = 0, h = 0;
        GVariant * bytes = nullptr;
        g_variant_get(first, "(ii@ay)", &w, &h, &bytes);
        gsize n = 0;
        const auto * data = static_cast<const std::uint8_t *>(g_variant_get_fixed_array(bytes, &n, 1));
        std::vector<std::uint8_t> out(data, data + n);
        g_variant_unref(bytes);
        g_variant_unref(first);
        g_variant_unref(v);
        return {w, h, out};
    }
    // The menu as (id, label) pairs; separators have the label "-".
    std::vector<std::pair<int, std::string>> menu() {
        std::vector<std::pair<int, std::string>> out;
        GVariant * r = call("/MenuBar", "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                            "(u(ia{sv}av))");
        if (!r) return out;
        for (const auto & e : ossler_test::menu_entries(r))
            out.emplace_back(e.id, e.type == "separator" ? "-" : e.label.value_or(""));
        g_variant_unref(r);
        return out;
    }
    std::vector<std::string> labels() {
        std::vector<std::string> out;
        for (auto & [id, label] : menu()) out.push_back(label);
        return out;
    }
    bool click(const std::string & label) {
        for (auto & [id, text] : menu()) {
            if (text != label) continue;
            GVariant * r = call("/MenuBar", "com.canonical.dbusmenu", "Event",
                                g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
            if (r) g_variant_unref(r);
            return r != nullptr;
        }
        return false;
    }
};

std::vector<std::uint8_t> argb(const menubar_art::Image & rgba) {
    std::vector<std::uint8_t> out(rgba.size());
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        out[i] = rgba[i + 3];
        out[i + 1] = rgba[i];
        out[i + 2] = rgba[i + 1];
        out[i + 3] = rgba[i + 2];
    }
    return out;
}

class Window : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto why = shell_test::window_unavailable()) GTEST_SKIP() << *why;
        shell_test::use_home(home_.path());
        ::unsetenv("TAVELLE_OSSLER_VAULT_DIR");
        i18n::set_active("en");
        for (auto step : {shell::ExitStep::Engine, shell::ExitStep::Plugins, shell::ExitStep::AgentRuns, shell::ExitStep::Desk,
                          shell::ExitStep::AgentRegistry, shell::ExitStep::Rooms, shell::ExitStep::Summaries}) {
            shell::on_exit(step, std::to_string(static_cast<int>(step)), [this, step] {
                std::lock_guard lock(m_);
                exits_.push_back(static_cast<int>(step));
            });
        }
    }

    // The icon ticker ends before the process does.
    void TearDown() override { tray::testing::reset(); }

    // Runs the program with the test page; `steps` drive it and end the run.
    int run(std::function<void(Driver &)> steps) {
        std::thread driver;
        shell::RunOptions o;
        o.pages = shell_test::only_page(kPage);
        o.on_started = [&](platform::WebShell & web, const commands::AppHandle & app) {
            driver = std::thread([&web, app, steps] {
                Driver d{web, app};
                if (d.wait_for([&] { return d.js("return window.pageReady === true;") == Json(true); }, 30s)) steps(d);
                else ADD_FAILURE() << "the test page did not load";
                // A failed step leaves the run going: end it.
                if (!d.done) app->exit(99);
            });
        };
        const int code = shell::run(o);
        if (driver.joinable()) driver.join();
        return code;
    }

    std::vector<int> exits() {
        std::lock_guard lock(m_);
        return exits_;
    }

    ossler_test::TempDir home_;
    std::mutex m_;
    std::vector<int> exits_;
};

const std::vector<int> kExitOrder = {1, 2, 3, 4, 5, 6, 7};

TEST_F(Window, PageCommandsAndEventsRoundTrip) {
    const int code = run([&](Driver & d) {
        EXPECT_EQ(d.invoke("launch_settings")["value"]["dataDir"], (home_ / "ossler").string());
        // Without an update key built in, updates are off and nothing is
        // fetched. With one, the background check starts 15 s after launch; on
        // a slow machine it may already have failed, which only sets `error`.
        Json status = d.invoke("update_status");
        if (assets::app_config().updater.pubkey.empty()) {
            EXPECT_EQ(status, Json::parse(R"({"ok":true,"value":{"state":"off","current":"0.3.0","next":null,"error":null}})"));
        } else {
            status["value"].erase("error");
            EXPECT_EQ(status, Json::parse(R"({"ok":true,"value":{"state":"current","current":"0.3.0","next":null}})"));
        }
        EXPECT_EQ(d.invoke("no_such_command"), Json::parse(R"({"ok":false,"error":"Command no_such_command not found"})"));
        EXPECT_EQ(d.invoke("session_hold", {{"active", "yes"}}),
                  Json::parse(R"({"ok":false,"error":"invalid args `active` for command `session_hold`: invalid type: string \"yes\", expected a boolean"})"));
        EXPECT_EQ(d.invoke("plugin:window|is_fullscreen", {{"label", "main"}}), Json::parse(R"({"ok":true,"value":false})"));
        EXPECT_FALSE(close_guard::ACTIVE.load());

        // Events from native code reach the page with their payload intact.
        const Json level = {{"v", 0.5}};
        d.app->emit("sys-level", commands::Json(level));
        const Json tricky = "</script>\u2028\"'\\ \u00e4";
        d.app->emit("odd-text", commands::Json(tricky));
        EXPECT_TRUE(d.wait_for([&] { return d.has_event(Json::array({"sys-level", level})) && d.has_event(Json::array({"odd-text", tricky})); }));

        d.app->main_window()->set_inner_size({1000, 700});
        EXPECT_TRUE(d.wait_for([&] { return d.has_event(Json::array({"window-resized", {{"width", 1000}, {"height", 700}}})); }))
            << d.events().dump();

        EXPECT_EQ(d.js("localStorage.setItem('kept', 'yes'); return localStorage.getItem('kept');"), Json("yes"));

        EXPECT_EQ(d.invoke("session_hold", {{"active", true}}), Json::parse(R"({"ok":true,"value":null})"));
        EXPECT_TRUE(close_guard::ACTIVE.load());
        d.done = true;
        // session_quit ends the run even while a session holds.
        d.fire("invoke('session_quit');");
    });
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(close_guard::ACTIVE.load());
    EXPECT_EQ(exits(), kExitOrder);
    // The resident speech model is dropped last.
    EXPECT_EQ(shell::exit_hook_order().back(), "engine::unload");
    // The run's web storage is the store named after its data folder.
    const auto store = launch::current().webview_store();
    ASSERT_TRUE(store);
    EXPECT_TRUE(std::filesystem::is_directory(home_ / ("data/" + assets::app_config().identifier + "/webkit/" + platform::uuid_text(*store))));
}

TEST_F(Window, AHeldSessionHoldsTheCloseAndTheQuit) {
    const int code = run([&](Driver & d) {
        ASSERT_EQ(d.invoke("session_hold", {{"active", true}}), Json::parse(R"({"ok":true,"value":null})"));

        d.web.request_close();
        ASSERT_TRUE(d.wait_for([&] { return d.has_event(Json::array({"ossler-menubar-act", "close"})); }));
        d.web.request_close();
        ASSERT_TRUE(d.wait_for([&] { return tray::CLOSES.load() == 2; }));
        EXPECT_EQ(d.invoke("plugin:window|is_visible"), Json::parse(R"({"ok":true,"value":true})"));

        // The status item's Quit asks the page instead.
        Panel panel;
        ASSERT_TRUE(panel.click("Quit Tavelle Ossler")) << ::testing::PrintToString(panel.labels());
        ASSERT_TRUE(d.wait_for([&] { return d.has_event(Json::array({"ossler-close-requested", nullptr})); }));
        EXPECT_EQ(close_guard::ASKS.load(), 1u);

        // So does a termination signal from another program.
        ::kill(::getpid(), SIGTERM);
        ASSERT_TRUE(d.wait_for([&] { return close_guard::ASKS.load() == 2; }));
        EXPECT_EQ(d.invoke("plugin:window|is_visible"), Json::parse(R"({"ok":true,"value":true})"));
        EXPECT_TRUE(exits().empty());

        // The end of the desktop session is not held.
        d.done = true;
        dynamic_cast<shell::ShellApp &>(*d.app).request_quit(close_guard::QuitReason::SessionEnd);
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(exits(), kExitOrder);
}

TEST_F(Window, OnceThePageReportedItselfTheCloseIsHeldWithoutASession) {
    const int code = run([&](Driver & d) {
        ASSERT_EQ(d.invoke("menubar_set", {{"snapshot", {{"page", "main-page"}, {"seq", 1}}}}), Json::parse(R"({"ok":true,"value":null})"));
        d.web.request_close();
        ASSERT_TRUE(d.wait_for([&] { return d.has_event(Json::array({"ossler-menubar-act", "close"})); }));
        EXPECT_EQ(tray::CLOSES.load(), 1u);
        d.done = true;
        d.fire("invoke('session_quit');");
    });
    EXPECT_EQ(code, 0);
}

// The open save dialog (the window's own file chooser when no portal runs),
// found on the main thread; null while none shows.
GtkWidget * open_save_dialog() {
    GtkWidget * found = nullptr;
    GList * all = gtk_window_list_toplevels();
    for (GList * w = all; w; w = w->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) found = GTK_WIDGET(w->data);
    g_list_free(all);
    return found;
}

TEST_F(Window, AnExportWaitsForThePersonWhileTheWindowGoesOn) {
    const std::filesystem::path saved = home_ / "saved.md";
    const int code = run([&](Driver & d) {
        const auto dialog_shows = [&] {
            return d.wait_for([&] { return platform::call_main<bool>([] { return open_save_dialog() != nullptr; }).value_or(false); });
        };
        // The person takes their time: the dialog stays open, and the window
        // answers its page meanwhile.
        auto exported = std::async(std::launch::async, [&] { return shell::save_markdown(d.app, "notes.md", "# Notes\n"); });
        ASSERT_TRUE(dialog_shows());
        for (int i = 0; i < 3; ++i) {
            std::this_thread::sleep_for(500ms);
            EXPECT_EQ(d.js("return 1 + 1;"), Json(2));
        }
        EXPECT_EQ(exported.wait_for(0s), std::future_status::timeout);
        // Then they choose a place.
        ASSERT_TRUE(platform::run_main([&] {
            GtkWidget * w = open_save_dialog();
            ASSERT_NE(w, nullptr);
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(w), home_.path().c_str());
            gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(w), "saved.md");
            gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_ACCEPT);
        }));
        ASSERT_EQ(exported.wait_for(10s), std::future_status::ready);
        auto path = exported.get();
        ASSERT_TRUE(path) << path.error();
        EXPECT_EQ(path->value_or("<cancelled>"), saved.string());
        EXPECT_EQ(platform::read_file(saved).value_or("<missing>"), "# Notes\n");

        // A dialog the person cancels writes nothing.
        auto cancelled = std::async(std::launch::async, [&] { return shell::save_markdown(d.app, "other.md", "x"); });
        ASSERT_TRUE(dialog_shows());
        ASSERT_TRUE(platform::run_main([&] {
            if (GtkWidget * w = open_save_dialog()) gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_CANCEL);
        }));
        ASSERT_EQ(cancelled.wait_for(10s), std::future_status::ready);
        auto none = cancelled.get();
        ASSERT_TRUE(none) << none.error();
        EXPECT_FALSE(none->has_value());
        d.done = true;
        d.fire("invoke('session_quit');");
    });
    EXPECT_EQ(code, 0);
}

TEST_F(Window, WithoutPageOrSessionTheCloseEndsTheProgram) {
    const int code = run([&](Driver & d) {
        d.done = true;
        d.web.request_close();
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(tray::CLOSES.load(), 0u);
    EXPECT_EQ(exits(), kExitOrder);
}

// Modules keep the application handle in threads of their own (readers of
// child processes, tickers, pollers) that may still send an event or ask to
// quit after the run has ended; the shell they reach through it must still
// be there. The late thread is held back only by a relaxed flag, so that
// nothing orders its calls after the end of the run but the run itself.
TEST_F(Window, AHandleUsedAfterTheRunEndedReachesNoGoneShell) {
    commands::AppHandle kept;
    std::atomic<bool> ended{false};
    std::thread late;
    const int code = run([&](Driver & d) {
        kept = d.app;
        late = std::thread([app = d.app, &ended] {
            while (!ended.load(std::memory_order_relaxed)) std::this_thread::yield();
            EXPECT_FALSE(app->emit("late-event", Json::object()));
            app->exit(7);
            app->quit();
        });
        d.done = true;
        d.app->exit(0);
    });
    ended.store(true, std::memory_order_relaxed);
    late.join();
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(kept->emit("later-event", Json::object()));
}

TEST_F(Window, TheStatusItemOnTheBus) {
    const int code = run([&](Driver & d) {
        Panel panel;
        ASSERT_TRUE(panel.bus);
        EXPECT_EQ(panel.labels(), (std::vector<std::string>{"No meeting", "-", "Show the Ossler", "-", "Quit Tavelle Ossler"}));
        EXPECT_EQ(panel.tooltip(), "Tavelle Ossler");
        auto [w, h, pixels] = panel.icon();
        EXPECT_EQ(w, 36);
        EXPECT_EQ(h, 36);
        EXPECT_EQ(pixels, argb(menubar_art::pixels(5, false, false, 0)));

        const Json snapshot = {{"page", "main-page"}, {"seq", 1},        {"session", "local"}, {"title", "Standup_1"},
                               {"listening", true},   {"locale", "en"}, {"heard", {"Ann"}}};
        ASSERT_EQ(d.invoke("menubar_set", {{"snapshot", snapshot}}), Json::parse(R"({"ok":true,"value":null})"));
        EXPECT_EQ(panel.labels(), (std::vector<std::string>{"Standup__1", "Listens", "Heard in the last minute: Ann", "-",
                                                            "Show the Ossler", "-", "Quit Tavelle Ossler"}));
        EXPECT_EQ(panel.tooltip(), "The Ossler listens.");
        EXPECT_TRUE(d.wait_for([&] { return std::get<2>(panel.icon()) == argb(menubar_art::pixels(3, false, false, 0)); }));

        ASSERT_TRUE(panel.click("Show the Ossler"));
        EXPECT_TRUE(d.wait_for([&] { return d.has_event(Json::array({"ossler-menubar-act", "show"})); }));
        EXPECT_EQ(tray::SHOWS.load(), 1u);

        // No panel runs on this bus: the window is not hidden, nothing could bring it back.
        EXPECT_EQ(d.invoke("menubar_shown"), Json::parse(R"({"ok":true,"value":false})"));
        EXPECT_EQ(d.invoke("menubar_hide"),
                  Json::parse(R"({"ok":false,"error":"No panel of this desktop shows the Ossler's icon, so its window stays open."})"));
        EXPECT_EQ(d.invoke("plugin:window|is_visible"), Json::parse(R"({"ok":true,"value":true})"));

        // A panel starts: hide toward the place it reported, then bring the window back.
        ossler_test::FakeWatcher watcher(true);
        ASSERT_TRUE(watcher.ready());
        ASSERT_TRUE(d.wait_for([&] { return d.invoke("menubar_shown") == Json::parse(R"({"ok":true,"value":true})"); }));
        GVariant * r = panel.call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "ContextMenu", g_variant_new("(ii)", 1200, 4), nullptr);
        ASSERT_TRUE(r);
        g_variant_unref(r);
        const auto before = d.app->main_window()->inner_size();
        ASSERT_EQ(d.invoke("menubar_hide"), Json::parse(R"({"ok":true,"value":null})"));
        EXPECT_TRUE(d.wait_for([&] { return d.invoke("plugin:window|is_visible")["value"] == Json(false); }));
        EXPECT_TRUE(d.wait_for([&] { return d.app->main_window()->inner_size() == before; }));
        ASSERT_EQ(d.invoke("service_trust_ask_in_view"), Json::parse(R"({"ok":true,"value":null})"));
        EXPECT_TRUE(d.wait_for([&] { return d.invoke("plugin:window|is_visible")["value"] == Json(true); }));
        d.done = true;
        d.fire("invoke('session_quit');");
    });
    EXPECT_EQ(code, 0);
}

// The window's web content processes: the descendants of this process
// that run WebKit's web process.
std::vector<pid_t> web_processes() {
    std::map<pid_t, pid_t> parent;
    std::map<pid_t, std::string> name;
    for (const auto & e : std::filesystem::directory_iterator("/proc")) {
        const std::string id = e.path().filename().string();
        if (id.empty() || !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        std::ifstream in(e.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat)) continue;
        // pid (comm) state ppid ...: the name may hold spaces and parentheses.
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        long ppid = 0;
        if (!(rest >> state >> ppid)) continue;
        const auto pid = static_cast<pid_t>(std::stol(id));
        parent[pid] = static_cast<pid_t>(ppid);
        name[pid] = stat.substr(open + 1, close - open - 1);
    }
    std::vector<pid_t> out;
    for (const auto & [pid, comm] : name) {
        if (!comm.starts_with("WebKitWebProces")) continue;  // the kernel keeps 15 bytes of the name
        for (pid_t up = parent[pid]; up > 1; up = parent.count(up) ? parent[up] : 0)
            if (up == ::getpid()) {
                out.push_back(pid);
                break;
            }
    }
    return out;
}

// The window's page dies with its web process, however a session was held:
// what the dead page held lets the program go, the page comes back on its
// own, and what a tab of the browser view holds stays.
TEST_F(Window, AWebProcessThatDiesLetsGoOfWhatItsPageHeld) {
    const close_guard::LiveMeeting tab_meeting{"tab-page", "s-tab", "Tab meeting", "local", "browser"};
    const struct {
        const char * what;
        std::function<void(Driver &)> hold;  // the hold before the web process dies
        bool held_after;                     // the program is still held afterwards
        const char * live_after;             // the page whose live claim stays, or none
        std::function<void()> let_go;        // lets go of what stays held
    } cases[] = {
        {"the window page's plain hold",
         [](Driver & d) { ASSERT_EQ(d.invoke("session_hold", {{"active", true}}), Json::parse(R"({"ok":true,"value":null})")); },
         false, nullptr, [] {}},
        {"the window page's live meeting",
         [](Driver & d) {
             ASSERT_EQ(d.invoke("session_hold", {{"active", true}, {"page", "window-page"}, {"session", "s-1"}, {"title", "Standup"},
                                                 {"kind", "local"}, {"where", "window"}})["value"]["live"]["page"],
                       Json("window-page"));
         },
         false, nullptr, [] {}},
        {"a browser tab's plain hold", [](Driver &) { close_guard::tab_hold("tab-1", true); }, true, nullptr,
         [] { close_guard::tab_hold("tab-1", false); }},
        {"a browser tab's live meeting", [&](Driver &) { (void)close_guard::page_hold("tab-page", tab_meeting); }, true, "tab-page",
         [] { (void)close_guard::page_hold("tab-page", std::nullopt); }},
    };
    const int code = run([&](Driver & d) {
        for (const auto & c : cases) {
            SCOPED_TRACE(c.what);
            c.hold(d);
            ASSERT_TRUE(close_guard::ACTIVE.load());
            ASSERT_EQ(d.js("window.before = true; return true;"), Json(true));
            const auto victims = web_processes();
            ASSERT_FALSE(victims.empty());
            for (pid_t p : victims) ::kill(p, SIGKILL);
            // A fresh page: the mark of the one before is gone.
            ASSERT_TRUE(d.wait_for([&] { return d.js("return window.pageReady === true && window.before === undefined;") == Json(true); }, 60s))
                << "the page did not come back";
            EXPECT_EQ(close_guard::ACTIVE.load(), c.held_after);
            const auto live = close_guard::claims().holder(close_guard::ClaimClock::now());
            EXPECT_EQ(live ? live->page : "<none>", c.live_after ? c.live_after : "<none>");
            c.let_go();
            EXPECT_FALSE(close_guard::ACTIVE.load());
            // The page that came back holds and is answered as its first did.
            EXPECT_EQ(d.invoke("session_hold", {{"active", false}}), Json::parse(R"({"ok":true,"value":null})"));
        }
        // Held by the window's page when its web process dies, the program
        // is not held against a termination signal afterwards.
        ASSERT_EQ(d.invoke("session_hold", {{"active", true}}), Json::parse(R"({"ok":true,"value":null})"));
        ASSERT_EQ(d.js("window.before = true; return true;"), Json(true));
        for (pid_t p : web_processes()) ::kill(p, SIGKILL);
        ASSERT_TRUE(d.wait_for([&] { return d.js("return window.pageReady === true && window.before === undefined;") == Json(true); }, 60s));
        const auto asks = close_guard::ASKS.load();
        ASSERT_TRUE(close_guard::should_terminate(close_guard::QuitReason::Script));
        EXPECT_EQ(close_guard::ASKS.load(), asks);
        d.done = true;
        ::kill(::getpid(), SIGTERM);
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(exits(), kExitOrder);
}

}  // namespace
