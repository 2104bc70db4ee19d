#include "root/run.h"

#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "agents/services.h"
#include "assets/asset_table.h"
#include "assets/context.h"
#include "close_guard/close_guard.h"
#include "commands/dispatcher.h"
#include "deployment/deployment.h"
#include "desk/commands.h"
#include "engine/decode.h"
#include "harness/process_runner.h"
#include "launch/launch.h"
#include "mcp/bridge.h"
#include "mcp/running.h"
#include "mcp/server.h"
#include "platform/main_thread.h"
#include "plugins/install.h"
#include "refine/jobs.h"
#include "refine/temp_folder.h"
#include "root/startup.h"
#include "runner/commands.h"
#include "services/config.h"
#include "services/endpoint.h"
#include "settings/settings.h"
#include "shell/app.h"
#include "shell/hooks.h"
#include "shell/page_bridge.h"
#include "tray/motion.h"
#include "tray/tray.h"
#include "twin/twin.h"
#include "updates/install.h"
#include "updates/updates.h"

namespace shell {

namespace {

close_guard::QuitReason reason_of(platform::QuitRequest q) {
    switch (q) {
        case platform::QuitRequest::User: return close_guard::QuitReason::User;
        case platform::QuitRequest::Signal: return close_guard::QuitReason::Script;
        case platform::QuitRequest::SessionEnd: return close_guard::QuitReason::SessionEnd;
    }
    return close_guard::QuitReason::User;
}

platform::ServedPage embedded_page(std::string_view path) {
    const assets::Served s = assets::serve(path);
    return platform::ServedPage{s.status, s.content_type, s.body};
}

// A GApplication id for this data folder: a second start with the same
// folder brings the running program forward; runs with other folders stay
// apart.
std::string application_id(const assets::AppConfig & config) {
    std::string id = config.identifier;
    if (auto store = launch::current().webview_store()) {
        std::string hex = platform::uuid_text(*store);
        std::erase(hex, '-');
        id += ".d" + hex;
    }
    return id;
}

// The link's start-up steps in the setup sequence: the autostart of the
// servers and the refresh of the deployment record.
void add_service_setup_steps() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The agent settings recognise the service's own MCP entries by the
        // meeting-service addresses of this device and the endpoint's ports:
        // the configured one and the one it runs on.
        agents::set_tavelle_source([] {
            return agents::Tavelle::with(mcp::tavelle_services(), services::load().mcpPort, mcp::RUNNING.get());
        });
        // The autostart starts the agent endpoint; registered before any
        // setup step runs, whether or not the page has sent a command yet.
        services::set_endpoint_start([](const commands::AppHandle & app, std::uint16_t port) -> platform::Status {
            if (auto started = mcp::start(app, port); !started) return platform::fail(started.error());
            return {};
        });
        on_setup(SetupStep::Services, "services::autostart", [] { services::autostart(current_app()); });
        // The keychain is asked off the main thread: the window never waits for it.
        on_setup(SetupStep::Deployment, "deployment::refresh",
                 [] { std::thread([] { deployment::refresh(mcp::bridge_state().authUrl); }).detach(); });
    });
}

// The test seam of the browser view: with OSSLER_TEST_OPEN_IN_BROWSER=1 the
// program runs open_in_browser once after its setup, so that the browser
// view's one-time link reaches the system opener (end-to-end tests drive
// the real program from a browser that way).
void open_in_browser_for_tests(const commands::AppHandle & app) {
    const char * flag = std::getenv("OSSLER_TEST_OPEN_IN_BROWSER");
    if (!flag || std::string_view(flag) != "1") return;
    commands::main_dispatcher().invoke("open_in_browser", commands::Payload(), app, [](commands::Answer a) {
        if (!a.ok) std::fprintf(stderr, "[shell] open_in_browser failed: %s\n", a.json.c_str());
    });
}

void setup_sequence(platform::WebShell & web, const std::shared_ptr<ShellApp> & app, const RunOptions & options) {
    const auto & config = assets::app_config();
    if (!config.windows.empty()) {
        if (auto opened = web.open_window(); !opened) {
            std::fprintf(stderr, "error while running ossler desktop: %s\n", opened.error().c_str());
            web.quit(101);
            return;
        }
    }
    // The browser view reports the menu's acts and the held quits to its pages.
    twin::set_shell_counters([] { return tray::acts().to_json(); }, [] { return close_guard::ASKS.load(); });
    run_setup_hooks();
    if (!close_guard::install(app))
        std::fputs("[close guard] the app delegate already answers applicationShouldTerminate:; Cmd+Q is not held\n", stderr);
    updates::start(app);
    if (auto tray_ok = tray::install(app); !tray_ok)
        std::fprintf(stderr, "[menu bar] the status item did not start: %s\n", tray_ok.error().c_str());
    open_in_browser_for_tests(app);
    if (options.on_started) options.on_started(web, app);
}

// The exit work of the modules built into this program, each at its step.
void add_module_exit_hooks() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Plugin downloads first, then every refine job.
        on_exit(ExitStep::Plugins, "plugins::shutdown", [] {
            plugins::shutdown();
            refine::shutdown();
        });
        on_exit(ExitStep::AgentRegistry, "harness::RUNS", [] { harness::RUNS.begin_shutdown(); });
        on_exit(ExitStep::AgentRuns, "harness::Runs::end_all_now", [] { harness::RUNS.end_all_now(); });
        on_exit(ExitStep::Engine, "engine::unload", [] { engine::unload(); });
        // Copies of meeting audio that jobs of a killed run left behind go
        // once the program has started, beside the window.
        on_setup(SetupStep::Leftovers, "refine::sweep_temp_folders",
                 [] { std::thread(refine::sweep_temp_folders).detach(); });
    });
}

void restart_program(const RunOptions & options, const std::string & exe) {
    std::vector<char *> args;
    args.push_back(const_cast<char *>(exe.c_str()));
    for (int i = 1; i < options.argc; ++i) args.push_back(options.argv[i]);
    args.push_back(nullptr);
    std::fflush(nullptr);
    ::execv(exe.c_str(), args.data());
    std::perror("[shell] the program could not start again");
}

}  // namespace

bool hold_window_close(const commands::AppHandle & app) {
    if (!tray::page_seen() && !close_guard::ACTIVE.load()) return false;
    tray::report(app, tray::Act::Close);
    return true;
}

int run(const RunOptions & options) {
    // An update install that a crash or a kill stopped half-way is finished
    // or undone before the program's other files are used.
    updates::finish_interrupted_install(updates::program_dir());
    launch::supply_modules();
    if (const int code = launch::check_or_explain(); code != 0) return code;
    // The program's own path, read before an update may replace the file.
    std::error_code ec;
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();

    const auto context = assets::build_context_on_thread();
    if (const auto * failed = std::get_if<std::string>(&context)) {
        std::fprintf(stderr, "%s\n", failed->c_str());
        return 101;
    }
    add_module_exit_hooks();
    add_service_setup_steps();
    desk::add_lifecycle_steps();
    runner::add_lifecycle_steps();
    const auto & config = assets::app_config();
    const assets::WindowConfig window = config.windows.empty() ? assets::WindowConfig{} : config.windows.front();

    std::shared_ptr<ShellApp> app;
    platform::WebShell * web_ptr = nullptr;
    platform::WebShellOptions o;
    o.app_id = application_id(config);
    o.title = window.title;
    if (window.width > 0) o.width = window.width;
    if (window.height > 0) o.height = window.height;
    o.min_width = window.min_width;
    o.min_height = window.min_height;
    o.store = launch::current().webview_store();
    o.storage_root = std::filesystem::path(g_get_user_data_dir()) / config.identifier;
    o.cache_root = std::filesystem::path(g_get_user_cache_dir()) / config.identifier;
    o.pages = options.pages ? options.pages : embedded_page;
    o.on_message = [&app](std::string message, std::string uri, std::function<void(std::string)> reply) {
        handle_page_message(commands::main_dispatcher(), app, message, uri, std::move(reply));
    };
    o.on_close_request = [&app] { return hold_window_close(app); };
    o.on_ready = [&] { setup_sequence(*web_ptr, app, options); };
    o.on_reopen = [&app] { tray::show_window(app); };
    o.on_quit_request = [&app](platform::QuitRequest q) { app->request_quit(reason_of(q)); };
    o.on_resized = [&app](int w, int h) { app->emit("window-resized", commands::Json{{"width", w}, {"height", h}}); };
    o.on_page_gone = [] { close_guard::window_page_gone(); };

    auto web = platform::create_web_shell(std::move(o));
    if (!web) {
        std::fprintf(stderr, "error while running ossler desktop: %s\n", web.error().c_str());
        return 101;
    }
    web_ptr = web->get();
    app = std::make_shared<ShellApp>(**web);
    set_current_app(app);

    const int code = (*web)->run();
    run_exit_hooks();
    if (app->restart_requested() && !exe.empty()) restart_program(options, exe);
    // The application handle lives on in threads of the modules (readers of
    // child processes, tickers, pollers) that may still send an event or ask
    // to quit until the process ends: the shell it calls into stays with
    // the process too, its main loop ended, so that such a call finds it
    // and does nothing.
    static auto & kept = *new std::vector<std::unique_ptr<platform::WebShell>>;
    static std::mutex kept_m;
    {
        std::lock_guard lock(kept_m);
        kept.push_back(std::move(*web));
    }
    return code;
}

}  // namespace shell
