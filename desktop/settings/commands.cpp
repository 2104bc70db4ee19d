/*
 * Registers the settings commands on the route table, each as a small handler that takes its
 * arguments from the request, calls a settings function and wraps the answer as an Outcome.
 * Setters go through status, so a refusal reaches the caller with the setter's own error text.
 */
#include "settings/commands.h"

#include <utility>

#include "i18n/i18n.h"
#include "settings/addresses.h"
#include "settings/llm.h"
#include "settings/settings.h"
#include "settings/stt.h"

namespace settings {

using commands::Outcome;
using commands::Request;

namespace {

Outcome status(const platform::Status & s) { return s ? Outcome::success() : Outcome::failure(s.error()); }

}  // namespace

void install_commands(commands::Routes & r, ModelFileCheck usable_model) {
    r.add("owner_name_get", [](Request &) { return Outcome::success(owner_name_get()); });
    r.add("owner_name_set", [](Request & rq) { return status(owner_name_set(rq.string("name"))); });
    // An empty string tells the page that no language is stored.
    r.add("ui_locale_get", [](Request &) { return Outcome::success(stored_locale().value_or("")); });
    r.add("ui_locale_set", [](Request & rq) { return status(ui_locale_set(rq.string("locale"))); });
    r.add("local_addresses_get", [](Request &) { return Outcome::success(local_addresses()); });
    r.add("local_addresses_set", [](Request & rq) { return status(local_address_set(rq.string("key"), rq.string("value"))); });
    r.add("stt_models", [](Request &) {
        auto models = scan();
        return Outcome::success(stt_models_record(models, selected()));
    });
    // The check moves into the handler, which outlives this call.
    r.add("stt_pick_model", [usable_model = std::move(usable_model)](Request & rq) {
        return status(stt_pick_model(rq.string("model"), usable_model));
    });
    // The window's own way to name a model file: the native open dialog.
    // The page stores the answer with stt_pick_model.
    r.add("stt_choose_model", [](Request & rq) {
        const commands::AppHandle app = rq.app();
        if (!app) return Outcome::failure("the open dialog is not available");
        auto chosen = app->open_dialog({i18n::text("native.settings.chooseModelTitle"), i18n::text("native.settings.modelFilter"), {"gguf", "bin"}});
        if (!chosen) return Outcome::failure(chosen.error());
        // Two layers: a failed dialog was answered above, while a dialog that ended without a file
        // gives null, not an error.
        return Outcome::success(*chosen ? commands::Json(**chosen) : commands::Json(nullptr));
    });
    // The optional members keep "absent" apart from "empty", and write_llm depends on it: an
    // absent mode keeps the stored one while a blank one sets "auto", and absent agentModels keep
    // the stored map while an empty map clears it. An absent cli or prompt is dropped from the
    // file, so a caller must send those again to keep them.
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
