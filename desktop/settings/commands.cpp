#include "settings/commands.h"

#include "settings/llm.h"
#include "settings/settings.h"
#include "settings/stt.h"

namespace settings {

using commands::Outcome;
using commands::Request;

namespace {

Outcome status(const platform::Status & s) { return s ? Outcome::success() : Outcome::failure(s.error()); }

}  // namespace

void install_commands(commands::Routes & r) {
    r.add("owner_name_get", [](Request &) { return Outcome::success(owner_name_get()); });
    r.add("owner_name_set", [](Request & rq) { return status(owner_name_set(rq.string("name"))); });
    r.add("ui_locale_get", [](Request &) { return Outcome::success(stored_locale().value_or("")); });
    r.add("ui_locale_set", [](Request & rq) { return status(ui_locale_set(rq.string("locale"))); });
    r.add("stt_models", [](Request &) {
        auto models = scan();
        return Outcome::success(stt_models_record(models, selected()));
    });
    r.add("stt_pick_model", [](Request & rq) { return status(stt_pick_model(rq.string("model"))); });
    r.add("llm_config_set", [](Request & rq) {
        LlmRequest req;
        req.base = rq.string("base");
        req.model = rq.string("model");
        req.key = rq.opt_string("key");
        req.cli = rq.opt_string("cli");
        req.prompt = rq.opt_string("prompt");
        req.mode = rq.opt_string("mode");
        req.agent_models = rq.opt_string_map("agentModels");
        return status(llm_config_set(req));
    });
}

}  // namespace settings
