// summarize: a given text or a stored note through the summarizer the user
// configured, under the plan the agent was shown in the tool's description.
#include "mcp_tools/steps.h"
#include "summarize/config.h"
#include "summarize/pipeline.h"
#include "summarize/prompt.h"
#include "vault/ids.h"
#include "vault/search.h"

namespace mcp_tools {

Json summarize_text(const std::vector<std::filesystem::path> & folders, const Json & arguments, Deadline deadline) {
    // Read once: the run and the plan named in a refusal below come from the same settings, even
    // if the user changes them during the call.
    const summarize::LlmConfig config = summarize::llm_config();
    const auto text = text_arg(arguments, "text");
    const auto note_id = text_arg(arguments, "note_id");
    // A blank or non-string argument counts as absent here, so {"text": "  ", "note_id": 3} passes
    // this check and is refused by the next one.
    if (text && note_id) return err("summarize accepts either \"text\" or \"note_id\", not both.");
    if (!text && !note_id) return err("summarize requires \"text\" or a \"note_id\" returned by vault_search.");

    std::string body, title;
    Json source;
    if (note_id) {
        std::optional<vault::Note> note;
        // An id that fails this check looks at no folder and gets the same answer as an unknown
        // one. Otherwise the first folder that has the note wins.
        if (vault::safe(*note_id))
            for (const auto & folder : folders)
                if ((note = vault::note_at(folder, *note_id))) break;
        if (!note)
            return err("This machine's vault has no note with the id \"" + *note_id + "\". Use an id returned by vault_search.");
        body = std::move(note->text);
        title = std::move(note->title);
        source = Json{{"kind", "note"}, {"id", *note_id}, {"path", note->path.string()}};
    } else {
        body = *text;
        title = "Notes";
        source = Json{{"kind", "text"}};
    }
    if (auto t = text_arg(arguments, "title")) title = std::move(*t);

    summarize::Request request;
    request.lines = summarize::lines_from_text(body);
    // Checked on the split lines, so a stored note of nothing but white space ends here, before a
    // summarizer is started.
    if (request.lines.empty()) return err("There is no text to summarize.");
    request.title = title;
    // A missing plan is not refused here: whether one is needed depends on the settings, which
    // summarize_under weighs.
    request.plan = text_arg(arguments, "plan");
    request.prompt = text_arg(arguments, "prompt");

    const summarize::Outcome outcome = summarize::summarize_under(config, request, deadline);
    if (outcome.fault) {
        // A missing plan and an outdated one both end here. The refusal carries the current plan,
        // so the agent can call again with it.
        if (outcome.fault->code == "planChanged") return err(plan_refusal(summarize::disclosure_for(config)));
        return err("Could not summarize: " + outcome.fault->error);
    }
    Json actions = Json::array();
    for (const auto & a : outcome.out->actions) actions.push_back(Json{{"text", a.text}, {"done", a.done}});
    return ok(Json{{"ok", true},
                   {"title", title},
                   {"source", std::move(source)},
                   {"engine", outcome.out->engine},
                   {"summary", outcome.out->summary},
                   {"actions", std::move(actions)}});
}

}  // namespace mcp_tools
