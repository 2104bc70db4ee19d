// The program's composition root: every module that binds command handlers,
// one line per module. The dispatcher (commands/) knows none of them.
#include "agents/commands.h"
#include "commands/routes.h"
#include "shell/shell_commands.h"
#include "deployment/commands.h"
#include "desk/commands.h"
#include "close_guard/close_guard.h"
#include "engine/commands.h"
#include "engine/model_file.h"
#include "hardware/commands.h"
#include "launch/commands.h"
#include "mcp/bridge.h"
#include "mcp/commands.h"
#include "mcp/trust_commands.h"
#include "models/commands.h"
#include "plugins/commands.h"
#include "refine/commands.h"
#include "runner/commands.h"
#include "services/commands.h"
#include "settings/commands.h"
#include "shell/export.h"
#include "summarize/commands.h"
#include "tray/tray.h"
#include "twin/twin.h"
#include "updates/updates.h"
#include "vault/commands.h"
#include "zederazi/commands.h"

namespace commands {

// Passes the same route table to each module in turn, so a new module's handlers become reachable
// through this function only once it has a line here. Nothing is returned or caught: an exception
// from one module leaves the later ones uninstalled.
void install_all(Routes & routes) {
    commands::install_shell_commands(routes);
    vault::install_commands(routes);
    agents::install_commands(routes);
    engine::install_commands(routes);
    hardware::install_commands(routes);
    launch::install_commands(routes);
    models::install_commands(routes);
    plugins::install_commands(routes);
    // The engine's model file check is handed over as a function, which joins the two modules here
    // and leaves the call to settings.
    settings::install_commands(routes, engine::model_file_problem);
    refine::install_commands(routes);
    twin::install_commands(routes);
    zederazi::install_commands(routes);
    close_guard::install_commands(routes);
    shell::install_commands(routes);
    summarize::install_commands(routes);
    tray::install_commands(routes);
    updates::install_commands(routes);
    // The lambda reads the address from the bridge state when it is called, not while routes are
    // being installed. Passing the string itself would fix the value held at this moment.
    deployment::install_commands(routes, [] { return mcp::bridge_state().authUrl; });
    mcp::install_commands(routes);
    services::install_commands(routes);
    trust::install_commands(routes);
    desk::install_commands(routes);
    runner::install_commands(routes);
}

}  // namespace commands
