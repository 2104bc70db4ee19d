/*
 * Binds the service_trust commands to the trust functions, turning each result into an outcome
 * whose failure carries the function's own error text.
 */
#include "mcp/trust_commands.h"

#include "mcp/trust.h"

namespace trust {

using commands::Json;
using commands::Outcome;
using commands::Request;

void install_commands(commands::Routes & r) {
    r.add("service_trust", [](Request & rq) {
        auto t = service_trust(rq.string("service"));
        return t ? Outcome::success(to_json(*t)) : Outcome::failure(t.error());
    });
    // Has no failure path: a missing or damaged file lists as empty.
    r.add("service_trust_list", [](Request &) { return Outcome::success(Json(stored())); });
    r.add("service_trust_approve", [](Request & rq) {
        auto o = approve(rq.string("service"));
        return o ? Outcome::success(Json(*o)) : Outcome::failure(o.error());
    });
    r.add("service_trust_forget", [](Request & rq) {
        auto s = service_trust_forget(rq.string("origin"));
        // Success carries no value, so the page learns the new list only by asking again.
        return s ? Outcome::success() : Outcome::failure(s.error());
    });
}

}  // namespace trust
