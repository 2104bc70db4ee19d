// Grants of the meeting service: minted for an account token, ended by
// DELETE, checked on every meeting-service call.
#include <algorithm>

#include "fake.h"

namespace fake {

namespace {

// The sentences a tool says about a refused grant, by mark.
std::string sentence(const std::string & mark) {
    if (mark == "expired") return "This grant has expired.";
    if (mark == "revoked") return "This grant is revoked.";
    if (mark == "opened") return "This grant ended when the gathering opened.";
    if (mark == "gone") return "This grant ended because the gathering was deleted.";
    // Also the answer for "unknown", the mark check_grant uses for a token that no grant carries.
    return "This grant does not exist.";
}

// check_grant runs before /mcp parses its body, so no message id is at hand here and the id is the
// constant 1.
Json tool_answer(Json result) {
    Json a = Json::object();
    a["jsonrpc"] = "2.0";
    a["id"] = 1;
    a["result"] = std::move(result);
    return a;
}

Json text_content(const std::string & text) {
    Json entry = Json::object();
    entry["type"] = "text";
    entry["text"] = text;
    return Json::array({entry});
}

// Reads the state's "refusal", so the caller must hold f.m. With "toolText" and the mark
// "expired", an MCP call gets 200 and "The call was refused: This grant has expired.", while a
// REST call gets 401 and {"error": "auth", "grant": "expired"}.
void refuse(Fake & f, Res & res, const std::string & mark, bool mcp) {
    const std::string form = f.setting("refusal").is_string() ? f.setting("refusal").get<std::string>() : "rest";
    Json refusal = Json::object();
    refusal["error"] = "auth";
    refusal["grant"] = mark;
    if (form == "bare") {
        res.status = 401;
        return;
    }
    if (mcp && form == "toolText") {
        Json r = Json::object();
        r["isError"] = true;
        r["content"] = text_content("The call was refused: " + sentence(mark));
        return reply_json(res, 200, tool_answer(std::move(r)));
    }
    if (mcp && form == "toolStructured") {
        Json r = Json::object();
        r["isError"] = true;
        r["structuredContent"] = refusal;
        r["content"] = text_content(sentence(mark));
        return reply_json(res, 200, tool_answer(std::move(r)));
    }
    // REST calls end here even when a tool form is set, since those forms need `mcp`; so does a
    // form not handled above.
    reply_json(res, 401, refusal);
}

}  // namespace

// On Refused the reply is already in `res`, so the caller must return without writing another. It
// locks f.m itself: callers take that lock before or after this call, not around it.
GrantCheck check_grant(Fake & f, const Req & req, Res & res, bool mcp, bool optional) {
    const auto token = bearer(req);
    std::lock_guard lock(f.m);
    if (!token) {
        // `optional` excuses only a missing token; one that is sent but not live is still refused
        // below.
        if (optional) return GrantCheck::NoBearer;
        reply_json(res, 401, Json{{"detail", "A grant is required."}});
        return GrantCheck::Refused;
    }
    auto it = std::find_if(f.grants.begin(), f.grants.end(), [&](const Grant & g) { return g.token == *token; });
    const std::string mark = it == f.grants.end() ? "unknown" : it->state;
    if (mark == "live") return GrantCheck::Ok;
    refuse(f, res, mark, mcp);
    return GrantCheck::Refused;
}

void register_grants(Fake & f) {
    f.route("POST", "/api/grants", [&f](const Req & req, Res & res, const Groups &) {
        const auto jwt = bearer(req);
        const Json b = json_body(req);
        std::lock_guard lock(f.m);
        if (!jwt || std::find(f.account_tokens.begin(), f.account_tokens.end(), *jwt) == f.account_tokens.end())
            return reply_json(res, 401, Json{{"detail", "The account token is not valid"}});
        // b is const, where [] on a missing key is undefined, so each contains() must come before
        // its []. A body that is no object gets the same 400.
        if (!b.is_object() || !b.contains("expiresAt") || !b["expiresAt"].is_string() || !b.contains("label") ||
            !b["label"].is_string() || !b.contains("scopes") || !b["scopes"].is_array())
            return reply_json(res, 400, Json{{"detail", "A grant needs expiresAt, label and scopes"}});
        // expiresAt is stored as given and not compared with a clock: check_grant goes by the
        // state alone, so a past date does not end a grant.
        Grant g;
        g.id = f.next_id("grant");
        g.token = f.next_id("grant-token");
        g.label = b["label"];
        g.expires_at = b["expiresAt"];
        g.scopes = b["scopes"];
        f.grants.push_back(g);
        reply_json(res, 201, Json{{"token", g.token}, {"grant", {{"id", g.id}, {"expiresAt", g.expires_at}}}});
    });
    f.route("DELETE", "/api/grants/([^/]+)", [&f](const Req & req, Res & res, const Groups & groups) {
        const auto jwt = bearer(req);
        std::lock_guard lock(f.m);
        if (!jwt || std::find(f.account_tokens.begin(), f.account_tokens.end(), *jwt) == f.account_tokens.end())
            return reply_json(res, 401, Json{{"detail", "The account token is not valid"}});
        // Looks up by id, not by token: both were handed out when the grant was minted.
        auto it = std::find_if(f.grants.begin(), f.grants.end(), [&](const Grant & g) { return g.id == groups[0]; });
        if (it == f.grants.end()) return reply_json(res, 404, Json{{"detail", "No such grant."}});
        // The grant stays in the list, so its token is later refused as "revoked" rather than
        // "unknown", and a second DELETE gets 204 again.
        it->state = "revoked";
        res.status = 204;
    });
}

}  // namespace fake
