// What every route group shares: the request at hand, the services it
// calls, and the call of a command handler with its outcome.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "commands/call.h"
#include "commands/json.h"
#include "commands/strict_json.h"
#include "platform/result.h"
#include "twin/http/server.h"
#include "twin/twin.h"

namespace twin::routes {

using commands::Json;

struct Ctx {
    http::Exchange & ex;
    const Services & services;
    Twin & twin;

    std::string_view path() const { return ex.path(); }
    const std::string & method() const { return ex.method(); }
    bool is(std::string_view m) const { return ex.method() == m; }
    std::optional<std::string> query(std::string_view name) const;
};

// A route's result: the reply went out (or failed to), or the route did not
// take the request.
using Taken = std::optional<platform::Status>;

// The outcome of one command handler, called on this request's thread.
struct Called {
    bool ok = true;
    Json value;              // the result, or the failure (a message, or a fault record)
    bool bad_args = false;   // the handler refused its arguments; value is the reason text
    // The failure as text (a record's "error" member).
    std::string message() const;
};

// Runs the handler bound to `command` with `args` (a JSON object). A name
// without a handler answers the shell's "not available" message (as the
// fault record for commands whose failures are records).
Called call(const Ctx & c, std::string_view command, Json args = Json::object());
// The same with arguments that may carry keys given twice (a body handed on
// whole): the handler refuses such an argument in its own words.
Called call(const Ctx & c, std::string_view command, commands::Payload args);

// 200 with the value; or the failure's message with `status`.
platform::Status answer(Ctx & c, const Called & r, int status);
// 200 with `ok` built from the value; or the failure's message with `status`.
template <class F>
platform::Status answer_with(Ctx & c, const Called & r, int status, F make);
// The `make` of a route whose success carries nothing: {"ok": true}.
Json ok_record(const Json &);

platform::Status ok(Ctx & c);  // {"ok": true}
platform::Status fail(Ctx & c, int status, std::string_view message);
platform::Status not_allowed(Ctx & c);   // 405 "This HTTP method is not allowed."
platform::Status not_found(Ctx & c);     // 404 "The requested resource was not found."

// The JSON body; on failure the reply (400 or 413) has gone out and `out`
// holds its status. A key given twice in it is refused like text that is no
// JSON ("The request contains invalid JSON: duplicate field `key`").
std::optional<Json> json_body(Ctx & c, platform::Status & out);
// The JSON body of a route that hands it on whole as one record, with the
// keys it gives twice, so that the record's reader refuses them.
std::optional<commands::StrictJson> record_body(Ctx & c, platform::Status & out);

// Member readers with the routes' defaults: a text member that is absent or
// no text is the empty text (or none for opt_text).
std::string text(const Json & body, std::string_view key);
std::optional<std::string> opt_text(const Json & body, std::string_view key);

// The route groups, each answering the paths it owns.
Taken vault_routes(Ctx & c);     // /api/vault..., /api/transcribe, /api/transcribe/models
Taken app_routes(Ctx & c);       // settings, updates, menu bar, session, small shell routes
Taken agent_routes(Ctx & c);     // /api/agent, /api/deployment, /api/local-agents..., /api/service-trust...
Taken job_routes(Ctx & c);       // models download, plugins, refine, summaries

}  // namespace twin::routes

#include "twin/reply.h"

namespace twin::routes {

template <class F>
platform::Status answer_with(Ctx & c, const Called & r, int status, F make) {
    if (!r.ok) return fail(c, status, r.message());
    return ok_json(c.ex, make(r.value));
}

}  // namespace twin::routes
