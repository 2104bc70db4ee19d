/*
 * Sends calls to the meeting service with a grant as bearer and reads from the answer whether that
 * grant still holds. A tool call is wrapped as JSON-RPC and goes through proxy_within; core_call
 * sends REST requests itself. Both first fix the service address, then take a grant, check the
 * deadline, send, and pass status and body to read_refusal. That step alone changes shared state,
 * the grant slots and revocation record behind door(), and compares what the call held with what
 * is there now, since other calls may have run meanwhile.
 */
#include "mcp/calls.h"

#include <array>

#include "deployment/deployment.h"
#include "mcp/grants.h"
#include "mcp/rpc.h"
#include "mcp/trust.h"
#include "platform/text.h"
#include "services/service_http.h"

namespace mcp {

namespace {

using namespace std::chrono_literals;

constexpr const char * kRefused = "The meeting service refused the Ossler's MCP grant. The request was not replayed.";

// Never less than 1 ms, so a deadline that passes between a caller's check and this one cannot
// yield a zero or negative limit.
std::chrono::milliseconds left_until(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return std::max(left, std::chrono::milliseconds(1));
}

// Accepts the sentence alone or after a prefix ending in ": ". "Error: This grant is revoked."
// matches; "He said This grant is revoked." does not, so a tool text that merely ends in the same
// words is not taken for a refusal.
bool ends_with_sentence(std::string_view text, std::string_view sentence) {
    if (text == sentence) return true;
    return text.size() >= sentence.size() + 2 && text.ends_with(sentence) &&
           text.substr(text.size() - sentence.size() - 2, 2) == ": ";
}

// An answer of the service read as JSON; one nested deeper than any
// message (mcp/rpc.h) is no JSON here, as the endpoint's own reading has it.
Json read_answer(std::string_view text) {
    if (nests_deeper(text)) return Json(Json::value_t::discarded);
    return Json::parse(text, nullptr, false);
}

GrantLifecycle of_tool_text(std::string_view raw) {
    const std::string_view text = platform::trim_white_space(raw);
    if (ends_with_sentence(text, "This grant has expired.")) return GrantLifecycle::Expired;
    static constexpr std::array<std::string_view, 4> ended = {
        "This grant does not exist.", "This grant is revoked.", "This grant ended when the gathering opened.",
        "This grant ended because the gathering was deleted."};
    for (auto s : ended)
        if (ends_with_sentence(text, s)) return GrantLifecycle::Ended;
    return GrantLifecycle::NoRefusal;
}

// Reads one answer object. A "result" decides alone: unless its isError is true it is no refusal,
// whatever text it carries, so ordinary tool output that quotes a refusal cannot end a grant.
GrantLifecycle of_candidate(const Json & c) {
    if (!c.is_object()) return GrantLifecycle::NoRefusal;
    if (auto r = c.find("result"); r != c.end()) {
        if (!r->is_object()) return GrantLifecycle::NoRefusal;
        auto e = r->find("isError");
        if (e == r->end() || !e->is_boolean() || !e->get<bool>()) return GrantLifecycle::NoRefusal;
        // A structured object settles the matter even when it names no refusal; the texts below
        // are read only when there is none.
        if (auto sc = r->find("structuredContent"); sc != r->end() && sc->is_object()) return refusal_lifecycle(*sc);
        if (auto content = r->find("content"); content != r->end() && content->is_array()) {
            for (const auto & entry : *content) {
                if (!entry.is_object()) continue;
                auto t = entry.find("text");
                if (t == entry.end() || !t->is_string()) continue;
                if (auto l = of_tool_text(t->get_ref<const std::string &>()); l != GrantLifecycle::NoRefusal) return l;
            }
        }
        return GrantLifecycle::NoRefusal;
    }
    // Only a string "error" is the service's own refusal form; a JSON-RPC error is an object and
    // says nothing about the grant here.
    if (auto e = c.find("error"); e != c.end() && e->is_string()) return refusal_lifecycle(c);
    return GrantLifecycle::NoRefusal;
}

// The pointer refers into v, so v must outlive its use.
const Json * member(const Json & v, const char * key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const Json & v, const char * key) {
    const Json * m = member(v, key);
    if (!m || !m->is_string()) return std::nullopt;
    return m->get<std::string>();
}

}  // namespace

// A paired call aimed at the one service address it uses from its grant to
// its request: a pairing without its own address reads the deployment
// record once here, so a record read again meanwhile (or for the first
// time) cannot hand the grant of one service to another.
BridgeConfig aimed(const BridgeConfig & config) {
    // An unpaired config, or one that already names its service, comes back unchanged, so aiming
    // twice does no harm.
    if (config.accountToken.empty() || !config.serviceUrl.empty()) return config;
    deployment::of(config.authUrl);
    return config.for_service(service_url(config));
}

GrantLifecycle refusal_lifecycle(const Json & value) {
    // A missing or non-string member is an empty optional, which equals no literal: without
    // "error" this returns here, and without "grant" it falls through to NoRefusal.
    if (text_member(value, "error") != "auth") return GrantLifecycle::NoRefusal;
    const auto grant = text_member(value, "grant");
    if (grant == "expired") return GrantLifecycle::Expired;
    if (grant == "gone" || grant == "opened" || grant == "unknown" || grant == "revoked") return GrantLifecycle::Ended;
    return GrantLifecycle::NoRefusal;
}

GrantLifecycle grant_lifecycle(std::string_view text) {
    const auto doc = Json::parse(text, nullptr, false);
    if (doc.is_discarded()) return GrantLifecycle::NoRefusal;
    if (doc.is_array()) {
        // In a batch the first element that refuses the grant speaks for the whole answer.
        for (const auto & c : doc)
            if (auto l = of_candidate(c); l != GrantLifecycle::NoRefusal) return l;
        return GrantLifecycle::NoRefusal;
    }
    return of_candidate(doc);
}

std::optional<std::string> read_refusal(const BridgeConfig & config, long status, const std::string & body,
                                          const HeldGrant & held) {
    const GrantLifecycle life = grant_lifecycle(body);
    // The body counts at any status, so a tool error delivered with HTTP 200 can still drop the
    // grant; without such a body only 401 matters.
    if (life == GrantLifecycle::NoRefusal && status != 401) return std::nullopt;
    {
        Door d = door();
        GrantSlot & slot = d->slot(service_url(config));
        if (life == GrantLifecycle::Ended) {
            // An empty slot also counts, so a revocation is still recorded when another call has
            // already dropped the grant. A different token, or a door generation that has moved
            // on, means the answer concerns an older state and must not revoke the present one.
            const bool same_or_none = !slot.grant || slot.grant->token == held.token;
            if (same_or_none && d->generation == held.door_generation) {
                slot.grant.reset();
                ++slot.generation;
                if (auto r = record_revoke(*d); !r) return r.error();
            }
        } else if (slot.generation == held.slot_generation) {
            // Raising the generation makes late answers harmless: if two calls held generation 4,
            // the first drop makes it 5, and the second no longer matches and leaves a newly
            // minted grant alone.
            slot.grant.reset();
            ++slot.generation;
        }
    }
    // A recognised expired or ended grant gives no message, even with 401; the caller then
    // receives the service's answer as it came.
    if (status == 401 && life == GrantLifecycle::NoRefusal) return std::string(kRefused);
    return std::nullopt;
}

platform::Result<ServiceAnswer> core_call(const BridgeConfig & paired, std::string_view path, const std::optional<Json> & body) {
    const BridgeConfig config = aimed(paired);
    const std::string url = service_url(config) + std::string(path);
    // One deadline covers both obtaining the grant and the request.
    const auto deadline = Clock::now() + 20s;
    auto held = grant_held(config, deadline);
    if (!held) return platform::fail(held.error());
    if (!*held) return platform::fail("This Ossler is not paired with an account.");
    // Obtaining the grant may have used up the time; without this check the request would still go
    // out with the 1 ms minimum.
    if (Clock::now() >= deadline) return platform::fail(kTooLate);
    services::ServiceRequest rq;
    rq.method = body ? "POST" : "GET";
    rq.url = url;
    rq.bearer = (*held)->token;
    // Invalid UTF-8 is replaced, since a strict dump would throw.
    if (body) rq.json = body->dump(-1, ' ', false, Json::error_handler_t::replace);
    rq.limit = left_until(deadline);
    auto answer = services::send(rq);
    if (!answer) return platform::fail(answer.error());
    // Other HTTP error statuses are not failures here; the caller must look at the status.
    if (auto refused = read_refusal(config, answer->status, answer->body, **held)) return platform::fail(*refused);
    ServiceAnswer out;
    out.status = static_cast<std::uint16_t>(answer->status);
    out.body = read_answer(answer->body);
    if (out.body.is_discarded()) out.body = nullptr;
    return out;
}

platform::Result<Forwarded> proxy_within(const BridgeConfig & paired, const std::string & message, Clock::time_point deadline) {
    const BridgeConfig config = aimed(paired);
    auto held = grant_held(config, deadline);
    if (!held) return platform::fail(held.error());
    if (Clock::now() >= deadline) return platform::fail(kTooLate);
    // Kept in a variable because the timeout message reports it, in whole seconds: 12400 ms reads
    // as 12.
    const auto limit = left_until(deadline);
    services::ServiceRequest rq;
    rq.method = "POST";
    rq.url = service_url(config) + "/mcp";
    rq.json = message;
    if (*held) rq.bearer = (*held)->token;
    rq.limit = limit;
    auto answer = services::send(rq);
    if (!answer) {
        if (services::timed_out(answer.error()))
            return platform::fail("The meeting service did not answer within " + std::to_string(limit.count() / 1000) +
                                  " seconds.");
        return platform::fail(answer.error());
    }
    // With no grant sent there is none to drop, so a 401 is passed on like any other answer.
    if (*held)
        if (auto refused = read_refusal(config, answer->status, answer->body, **held)) return platform::fail(*refused);
    return Forwarded{static_cast<std::uint16_t>(answer->status), std::move(answer->body)};
}

std::variant<Json, DoorError> call_tool_within(const BridgeConfig & config, std::string_view tool, const Json & arguments,
                                               Clock::time_point deadline) {
    // 1. Members in key order, written compactly.
    Json params = Json::object();
    params["arguments"] = arguments;
    params["name"] = std::string(tool);
    Json request = Json::object();
    // A constant id is enough, as each POST carries a single request.
    request["id"] = 1;
    request["jsonrpc"] = "2.0";
    request["method"] = "tools/call";
    request["params"] = std::move(params);
    // 2.
    auto answer = proxy_within(config, request.dump(-1, ' ', false, Json::error_handler_t::replace), deadline);
    if (!answer) {
        DoorError e;
        e.message = answer.error();
        // Revocation is asked first, so it yields Denied even when the config has no token.
        if (access_was_revoked(config)) e.kind = DoorError::Kind::Denied;
        else if (config.accountToken.empty()) e.kind = DoorError::Kind::Unreachable;
        else e.kind = trust::trusted(service_url(config)) ? DoorError::Kind::Unreachable : DoorError::Kind::Denied;
        return e;
    }
    // 3.
    const Json doc = read_answer(answer->body);
    if (doc.is_discarded()) return DoorError{DoorError::Kind::Unreachable, "The meeting service sent an answer that is not JSON.", {}, {}};
    // 4.
    if (const Json * err = member(doc, "error"))
        if (auto m = text_member(*err, "message")) return DoorError{DoorError::Kind::Tool, *m, {}, {}};
    // 5. Only an answer with a result answers the call: an error without a
    // message refused it, and a body that is no answer at all (a gateway's
    // or server's own error page in JSON) left it unanswered.
    const Json * r = member(doc, "result");
    if (!r) {
        // A string error such as {"error":"auth"} also ends here, because it has no "message"
        // member to read.
        if (member(doc, "error")) return DoorError{DoorError::Kind::Tool, "The meeting service refused the call.", {}, {}};
        return DoorError{DoorError::Kind::Unreachable,
                         "The meeting service sent no answer to the call (HTTP " + std::to_string(answer->status) + ").",
                         {},
                         {}};
    }
    const Json result = r ? *r : Json(nullptr);
    Json value = nullptr;
    std::optional<std::string> first_text;
    if (const Json * content = member(result, "content"); content && content->is_array() && !content->empty())
        first_text = text_member((*content)[0], "text");
    // structuredContent wins whenever present; otherwise the first content entry alone is read.
    if (const Json * sc = member(result, "structuredContent")) {
        value = *sc;
    } else if (first_text) {
        value = read_answer(*first_text);
        // A successful call whose text is not JSON therefore returns null, not an error.
        if (value.is_discarded()) value = nullptr;
    }
    // 6.
    if (const Json * is_error = member(result, "isError"); is_error && is_error->is_boolean() && is_error->get<bool>()) {
        DoorError e;
        e.kind = DoorError::Kind::Tool;
        // The message is the tool's "detail", else its whole first text, else a fixed sentence.
        // The lookups tolerate a null value, leaving code and status empty.
        if (auto d = text_member(value, "detail")) e.message = *d;
        else if (first_text) e.message = *first_text;
        else e.message = "The meeting service refused the call.";
        e.code = text_member(value, "error");
        e.status = text_member(value, "status");
        return e;
    }
    // 7.
    return value;
}

std::variant<Json, DoorError> call_tool_at(std::string_view service, std::string_view tool, const Json & arguments) {
    // The pairing is read afresh for each call, and a blank service keeps the pairing's own
    // address.
    return call_tool_within(bridge_state().config().for_service(service), tool, arguments, Clock::now() + 30s);
}

}  // namespace mcp
