// The ordered hook points of start-up and exit. Modules add their work to a
// step; the shell runs the steps in order, each hook of a step in the order
// it was added, each finished before the next starts. A hook that throws is
// reported on standard error and the rest still run.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace shell {

// After the main window has opened, before the quit guard and the updater.
enum class SetupStep {
    Services = 1,  // the browser view and the agent endpoint when services.json asks (services::autostart)
    Desk,          // the desk loop (desk::start)
    Deployment,    // the service's deployment record (deployment::refresh with the pairing's authUrl)
    Leftovers,     // what a killed run left behind: the refine jobs' temporary folders (refine::sweep_temp_folders)
};

// When the event loop ends, in this order.
enum class ExitStep {
    Plugins = 1,   // cancel plugin downloads, cancel refine jobs and kill their helpers (plugins::shutdown, refine::shutdown)
    AgentRegistry, // the agent-run registry stops accepting runs (harness::RUNS closing flag)
    Summaries,     // close every running summary and its processes (summarize::shutdown)
    Desk,          // stop the running desk job (desk::cancel_now)
    Rooms,         // end every room runner with reason "app-exit", at most 8 s (runner::end_all)
    AgentRuns,     // end every agent and command run: SIGTERM, 5 s, SIGKILL, 1 s (harness::Runs::end_all_now)
    Engine,        // drop the resident speech model (engine::unload)
};

// Adds a hook; `name` appears in the report when it fails. Any thread.
void on_setup(SetupStep step, std::string name, std::function<void()> hook);
void on_exit(ExitStep step, std::string name, std::function<void()> hook);

// Runs every hook of every step in order (once: a second call does nothing).
void run_setup_hooks();
void run_exit_hooks();

// The names of the registered hooks in the order they would run.
std::vector<std::string> exit_hook_order();

}  // namespace shell
