/*
 * Connects two command names to the bridge: a failed start passes its message on, while a stop
 * answers success even when nothing runs.
 */
#include "zederazi/commands.h"

#include "zederazi/bridge.h"

namespace zederazi {

void install_commands(commands::Routes & r) {
    r.add("start_system_audio", [](commands::Request & rq) {
        auto started = start(rq.app());
        return started ? commands::Outcome::success() : commands::Outcome::failure(started.error());
    });
    r.add("stop_system_audio", [](commands::Request &) {
        stop();
        return commands::Outcome::success();
    });
}

}  // namespace zederazi
