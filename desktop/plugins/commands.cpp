/*
 * Binds the four plugin command names to their functions, turning each Result into a success or
 * failure outcome.
 */
#include "plugins/commands.h"

#include "plugins/install.h"

namespace plugins {

void install_commands(commands::Routes & r) {
    using commands::Outcome;
    // Handlers capture this by copy, so they hold no reference to a local that is gone after
    // registration.
    auto answer = [](const platform::Result<commands::Json> & out) {
        return out ? Outcome::success(*out) : Outcome::failure(out.error());
    };
    r.add("plugin_list", [](commands::Request &) { return Outcome::success(plugin_list()); });
    r.add("plugin_install", [answer](commands::Request & rq) { return answer(plugin_install(rq.string("id"))); });
    r.add("plugin_cancel", [answer](commands::Request & rq) { return answer(plugin_cancel(rq.string("id"))); });
    r.add("plugin_remove", [answer](commands::Request & rq) { return answer(plugin_remove(rq.string("id"))); });
}

}  // namespace plugins
