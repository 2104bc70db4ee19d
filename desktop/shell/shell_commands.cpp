/*
 * Answers the page's open_url with open_external's success or error, and engine_status with a
 * record of the current engine state.
 */
#include "shell/shell_commands.h"

#include "commands/shell_ops.h"
#include "engine/resolve.h"

namespace commands {

void install_shell_commands(Routes & r) {
    r.add("open_url", [](Request & rq) {
        const std::string url = rq.string("url");
        auto s = open_external(url);
        return s ? Outcome::success() : Outcome::failure(s.error());
    });
    r.add("engine_status", [](Request &) {
        // Stays empty when there is no engine; the command still succeeds, with a record made from
        // nothing.
        std::optional<EngineFound> found;
        const engine::EngineState state = engine::engine_state();
        if (state.engine) found = EngineFound{state.engine->flavor, state.engine->model.string(), state.problem};
        return Outcome::success(engine_status_record(found));
    });
}

}  // namespace commands
