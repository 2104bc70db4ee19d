/*
 * Registers handlers that pass requests on to the settings, status, services and self-test
 * functions and wrap what comes back as JSON or a failure text. They keep no state of their own;
 * those that act on one harness resolve its id first and stop with the same message when it is
 * unknown.
 */
#include "agents/commands.h"

#include "agents/check.h"
#include "agents/services.h"
#include "agents/settings.h"
#include "agents/status.h"
#include "i18n/i18n.h"

namespace agents {

using commands::Json;
using commands::Outcome;
using commands::Request;

namespace {

// The harness of the "harness" argument, matched exactly.
std::optional<Harness> harness_arg(Request & rq) { return harness::from_id(rq.string("harness")); }

Outcome choose() { return Outcome::failure(i18n::text("native.agents.choose")); }

}  // namespace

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
    r.add("local_agents_services", [](Request & rq) {
        const auto h = harness_arg(rq);
        if (!h) return choose();
        // A listing younger than 30 seconds is reused, so quick repeats do not start the harness's
        // program again.
        auto listed = services(*h, 30);
        if (auto * message = std::get_if<std::string>(&listed)) return Outcome::failure(*message);
        Json list = Json::array();
        for (const auto & s : std::get<ServiceList>(listed).services) list.push_back(to_json(s));
        return Outcome::success(std::move(list));
    });
    r.add("local_agents_check", [](Request & rq) {
        const auto h = harness_arg(rq);
        if (!h) return choose();
        // Kept in a local, so the test that was checked is the one that runs, even if another is
        // installed meanwhile.
        const auto test = self_test();
        if (!test) return Outcome::failure(i18n::message("native.shell.notAvailable", {{"command", rq.name()}}));
        return Outcome::success(to_json(test(*h)));
    });
}

}  // namespace agents
