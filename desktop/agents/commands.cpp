#include "agents/commands.h"

#include "agents/settings.h"
#include "agents/status.h"

namespace agents {

using commands::Json;
using commands::Outcome;
using commands::Request;

void install_commands(commands::Routes & r) {
    r.add("local_agents_settings_get", [](Request &) { return Outcome::success(to_json(load())); });
    r.add("local_agents_settings_set", [](Request & rq) {
        auto saved = save(rq.record("settings", from_json));
        return saved ? Outcome::success(to_json(*saved)) : Outcome::failure(saved.error());
    });
    r.add("local_agents_status", [](Request &) {
        Json list = Json::array();
        for (const auto & s : status()) list.push_back(to_json(s));
        return Outcome::success(std::move(list));
    });
}

}  // namespace agents
