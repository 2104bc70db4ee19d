// The account web app: the deployment record, the account token traded for
// a pairing token, and the device pairing the interface runs.
#include <algorithm>

#include "fake.h"

namespace fake {

namespace {

// Any `pairingTokens` value that is not an array, null included, accepts every token. An array
// accepts exact matches only, so an empty one turns all away. Call with `f.m` held, since
// `accepted` refers into the shared state.
bool pairing_accepted(Fake & f, const std::string & token) {
    const Json & accepted = f.setting("pairingTokens");
    if (!accepted.is_array()) return true;
    return std::find(accepted.begin(), accepted.end(), Json(token)) != accepted.end();
}

}  // namespace

void register_account(Fake & f) {
    f.route("GET", "/api/deployment", [&f](const Req &, Res & res, const Groups &) {
        // Held until the reply is built, because `d` is a reference into the state that a patch
        // could replace.
        std::lock_guard lock(f.m);
        const Json & d = f.setting("deployment");
        if (!d.is_null()) return reply_json(res, 200, d);
        reply_json(res, 200, Json{{"accountPages", f.base}, {"room", f.base + "/rooms"}, {"service", f.base}});
    });
    f.route("GET", "/api/auth/token", [&f](const Req & req, Res & res, const Groups &) {
        const auto token = bearer(req);
        std::lock_guard lock(f.m);
        // The `!token` test must come first: it covers a missing or empty bearer and guards the
        // dereference after it.
        if (!token || !pairing_accepted(f, *token)) return reply_json(res, 401, Json{{"error", "unauthorized"}});
        // Every call issues a fresh token and keeps the earlier ones in the list until a reset.
        const std::string jwt = f.next_id("jwt");
        f.account_tokens.push_back(jwt);
        reply_json(res, 200, Json{{"token", jwt}});
    });
    f.route("POST", "/api/auth/device/code", [&f](const Req & req, Res & res, const Groups &) {
        const Json b = json_body(req);
        if (!b.is_object() || b.value("client_id", "") != "tavelle-ossler")
            return reply_json(res, 400, Json{{"error", "invalid_client"}});
        std::lock_guard lock(f.m);
        const std::string code = f.next_id("device");
        // The empty string marks a code that has no pairing token yet; the token route below fills
        // it in.
        f.device_codes[code] = "";
        reply_json(res, 200,
                   Json{{"device_code", code},
                        {"user_code", "ABCD-EFGH"},
                        {"verification_uri", f.base + "/device"},
                        {"verification_uri_complete", f.base + "/device?code=ABCD-EFGH"},
                        {"interval", 1},
                        {"expires_in", 600}});
    });
    f.route("POST", "/api/auth/device/token", [&f](const Req & req, Res & res, const Groups &) {
        const Json b = json_body(req);
        std::lock_guard lock(f.m);
        // A missing code becomes "", which is never a key here because issued codes look like
        // "device-1", so it ends as expired_token.
        const std::string code = b.is_object() ? b.value("device_code", "") : "";
        auto it = f.device_codes.find(code);
        if (it == f.device_codes.end()) return reply_json(res, 400, Json{{"error", "expired_token"}});
        const Json & approval = f.setting("deviceApproval");
        // Neither this answer nor the denial removes the code, so a client can poll again and
        // succeed once the setting changes.
        if (approval == "pending") return reply_json(res, 400, Json{{"error", "authorization_pending"}});
        if (approval == "denied") return reply_json(res, 400, Json{{"error", "access_denied"}});
        // The token is made on the first approved poll only; repeated polls with the same code get
        // the same one.
        if (it->second.empty()) it->second = f.next_id("pairing");
        reply_json(res, 200, Json{{"access_token", it->second}, {"token_type", "Bearer"}});
    });
    f.route("GET", "/api/auth/get-session", [&f](const Req & req, Res & res, const Groups &) {
        const auto token = bearer(req);
        std::lock_guard lock(f.m);
        // With an explicit `pairingTokens` list, a token issued by device pairing passes here only
        // if the list names it.
        if (!token || !pairing_accepted(f, *token)) return reply_json(res, 401, Json{{"error", "unauthorized"}});
        reply_json(res, 200, Json{{"user", f.setting("user")}, {"session", {{"id", "session-1"}}}});
    });
    // Touches no state, so it needs neither the fake nor the lock, and a token accepted before is
    // still accepted afterwards.
    f.route("POST", "/api/auth/sign-out", [](const Req &, Res & res, const Groups &) { reply_json(res, 200, Json{{"ok", true}}); });
}

}  // namespace fake
