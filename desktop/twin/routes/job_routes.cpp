// Long-running work: the speech-model download, plugins, transcript
// refinement and summaries.
#include <cstdio>

#include "i18n/i18n.h"
#include "twin/request.h"
#include "twin/routes/route.h"
#include "vault/folder.h"

namespace twin::routes {

namespace {

// The trailing slash matters: the handlers below cut the path by these lengths, and the bare
// "/api/plugins" and "/api/refine" are matched apart.
constexpr std::string_view kPlugins = "/api/plugins/";
constexpr std::string_view kRefine = "/api/refine/";

// Needs a path that starts with kPlugins, which job_routes checks before calling.
platform::Status plugin(Ctx & c) {
    const std::string_view rest = c.path().substr(kPlugins.size());
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return fail(c, 404, "Unknown plugin endpoint.");
    // The path is split before the id is decoded, so an encoded slash stays in the id:
    // "a%2Fb/install" gives the id "a/b" and the action "install".
    const std::string id = percent_decode(rest.substr(0, slash));
    if (!c.is("POST") || id.empty()) return fail(c, 405, "Method not allowed.");
    const std::string_view action = rest.substr(slash + 1);
    // The action becomes part of the command name below, so this check limits the calls to three
    // commands.
    if (action != "install" && action != "cancel" && action != "remove") return fail(c, 404, "Unknown plugin endpoint.");
    return answer(c, call(c, "plugin_" + std::string(action), Json{{"id", id}}), 400);
}

platform::Status refine(Ctx & c) {
    const std::string_view p = c.path();
    // Filled just for POST on the bare path, the one case that dereferences it further down.
    std::optional<commands::StrictJson> request;
    if (c.is("POST") && p == "/api/refine") {
        platform::Status out;
        request = record_body(c, out);
        if (!request) return out;
    }
    // Comes before the path and method are judged, so when the folders cannot be read even an
    // unknown refinement path gets 500.
    if (auto dirs = vault::read_dirs(); !dirs) return fail(c, 500, dirs.error());
    if (p == "/api/refine") {
        if (!c.is("POST")) return fail(c, 405, "Method not allowed.");
        const Called r = call(c, "refine_start", commands::Payload::one_argument("req", std::move(*request)));
        // The reader's own words go to stderr; the page gets a translated text instead.
        if (r.bad_args) {
            std::fprintf(stderr, "[refine] request refused: %s\n", r.message().c_str());
            return fail(c, 400, i18n::text("native.refine.invalidRequest"));
        }
        return answer_with(c, r, 400, [](const Json & id) { return Json{{"jobId", id}}; });
    }
    const std::string_view rest = p.substr(kRefine.size());
    constexpr std::string_view kCancel = "/cancel";
    // For "42/cancel" the 7 characters of "/cancel" come off the 9, which leaves the job "42".
    if (rest.size() > 6 && rest.ends_with(kCancel)) {
        if (!c.is("POST")) return fail(c, 405, "Method not allowed.");
        const std::string job = percent_decode(rest.substr(0, rest.size() - kCancel.size()));
        return answer(c, call(c, "refine_cancel", Json{{"jobId", job}}), 404);
    }
    // The slash is looked for in the undecoded text, so an id with an encoded slash still counts
    // as one piece.
    if (!rest.empty() && rest.find('/') == std::string_view::npos) {
        if (!c.is("GET")) return fail(c, 405, "Method not allowed.");
        return answer(c, call(c, "refine_status", Json{{"jobId", percent_decode(rest)}}), 404);
    }
    return fail(c, 404, "Unknown refinement endpoint.");
}

platform::Status summarize(Ctx & c) {
    platform::Status out;
    auto body = record_body(c, out);
    if (!body) return out;
    // The summary runs on this request's thread, up to its overall limit.
    const Called r = call(c, "summarize", commands::Payload::from_read(std::move(*body)));
    if (r.ok) return ok_json(c.ex, r.value);
    if (r.bad_args) return fail(c, 400, "The request contains invalid JSON: " + r.message());
    // A refusal travels as the fault record itself, so the page can tell a
    // changed plan or a cancellation (409) from a failed engine (500).
    if (r.value.is_object() && r.value.contains("code"))
        return json_value(c.ex, r.value["code"] == "failed" ? 500 : 409, r.value);
    // Reached when the failure value is no record with a "code", so there is just a message to
    // send.
    return fail(c, 500, r.message());
}

platform::Status summarize_cancel(Ctx & c) {
    platform::Status out;
    auto body = json_body(c, out);
    if (!body) return out;
    const Called r = call(c, "summarize_cancel", std::move(*body));
    if (r.bad_args) return fail(c, 400, "The request contains invalid JSON: " + r.message());
    return answer_with(c, r, 500, ok_record);
}

}  // namespace

// Paths under plugins and refine are always answered here, wrong methods included; the other paths
// return nothing when the method does not fit.
Taken job_routes(Ctx & c) {
    const std::string_view p = c.path();
    if (p == "/api/plugins") {
        if (!c.is("GET")) return fail(c, 404, "Unknown plugin endpoint.");
        return answer(c, call(c, "plugin_list"), 500);
    }
    if (p.starts_with(kPlugins)) return plugin(c);
    if (p == "/api/refine" || p.starts_with(kRefine)) return refine(c);
    if (p == "/api/transcribe/model-download") {
        if (c.is("GET")) return answer(c, call(c, "speech_model_status"), 500);
        if (!c.is("POST")) return std::nullopt;
        // The start's own result is used just for failure; on success the page gets the same
        // status record that GET gives, asked for after the start.
        if (const Called r = call(c, "speech_model_download"); !r.ok) return fail(c, 500, r.message());
        return answer(c, call(c, "speech_model_status"), 500);
    }
    if (p == "/api/transcribe/model-remove" && c.is("POST")) return answer(c, call(c, "speech_model_remove"), 409);
    if (p == "/api/summary-choices" && c.is("GET")) return answer(c, call(c, "summary_choices"), 500);
    if (p == "/api/summarize" && c.is("POST")) return summarize(c);
    if (p == "/api/summarize/cancel" && c.is("POST")) return summarize_cancel(c);
    return std::nullopt;
}

}  // namespace twin::routes
