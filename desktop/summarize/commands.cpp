/*
 * Connects the named commands to the summary code: each handler reads its arguments from the
 * request, calls one function and wraps the result as a reply. The settings reply is built apart,
 * from one reading of the effective settings, so its values, recipients and revision agree with
 * each other.
 */
#include "summarize/commands.h"

#include <mutex>

#include "settings/llm.h"
#include "shell/hooks.h"
#include "summarize/choices.h"
#include "summarize/config.h"
#include "summarize/pipeline.h"
#include "summarize/plan.h"

namespace summarize {

using commands::Json;
using Reply = commands::Outcome;

commands::Json llm_config_reply() {
    // What the settings page shows is what a summary would use: the file,
    // the keychain and the environment together; the key itself never
    // leaves the back end.
    const LlmConfig effective = llm_config();
    // The file is read again for the fields that are not replaced below; base, model and cli take
    // their effective values, which may come from the environment.
    settings::LlmFile shown = settings::read_llm_file(settings::llm_path());
    shown.base = effective.base;
    shown.model = effective.model;
    shown.cli = effective.cli;
    const SummaryPlan p = plan(effective);
    return settings::llm_config_record(shown, effective.key.has_value(), p.recipients(effective), p.revision(effective));
}

void install_commands(commands::Routes & r) {
    static std::once_flag once;
    // Installing the routes a second time must not register the shutdown step twice.
    std::call_once(once, [] { shell::on_exit(shell::ExitStep::Summaries, "summarize::shutdown", [] { shutdown(); }); });
    r.add("summarize", [](commands::Request & rq) {
        Request request;
        request.title = rq.string("title");
        request.prompt = rq.opt_string("prompt");
        request.lines = rq.record("lines", lines_from_json);
        request.plan = rq.opt_string("plan");
        request.job = rq.opt_string("job");
        const auto out = summarize(request);
        if (out.ok()) return Reply::success(to_json(*out.out));
        // A fault travels as a JSON value rather than plain text.
        return Reply::failure_value(to_json(*out.fault));
    });
    r.add("summarize_cancel", [](commands::Request & rq) {
        cancel(rq.string("job"));
        return Reply::success();
    });
    r.add("summary_choices", [](commands::Request &) { return Reply::success(to_json(choices())); });
    r.add("llm_config_get", [](commands::Request &) { return Reply::success(llm_config_reply()); });
}

}  // namespace summarize
