/*
 * Turns one request body into one HTTP answer: parse it, plan its messages in order, send whatever
 * belongs to the service in a single forward, then build the answers in plan order. A Plan holds
 * either a finished answer or the message to forward, and its kind later decides how the service's
 * answer is merged. Local tools run during planning, so their effects come before anything is
 * sent. plan_one and merged_tools must agree on names: one strips the prefix that the other puts
 * on.
 */
#include "mcp/exchange.h"

#include <algorithm>
#include <array>

#include "mcp/calls.h"
#include "mcp/runs.h"
#include "mcp_tools/tools.h"
#include "summarize/config.h"
#include "summarize/plan.h"

namespace mcp {

namespace {

// Versions that local_initialize confirms when a client asks for them; any other request gets
// kProtocolVersion.
constexpr std::array<std::string_view, 4> kVersions = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
constexpr std::string_view kServicePrefix = "service_";

// Empty text counts as blank too, so exchange takes a bodyless service answer as "no answers" and
// not as broken JSON.
bool blank(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

RpcJson answer_of(const RpcJson & message, RpcJson result) {
    return RpcJson{{"jsonrpc", "2.0"}, {"id", id_of(message)}, {"result", std::move(result)}};
}

// The service's answer to a forwarded message: the first with an equal id.
const RpcJson * answer_for(const RpcJson & id, const std::vector<RpcJson> & answers) {
    // The pointer leads into `answers`, which must stay unchanged while it is used. Nothing is
    // taken out on a match, so two requests with the same id get the same answer.
    for (const auto & a : answers)
        if (a.is_object() && a.contains("id") && a["id"] == id) return &a;
    return nullptr;
}

// A message whose turn came after the request's deadline: not run, not
// forwarded; a request hears why.
Plan too_late(const RpcJson & message) {
    // A message without an id is a notification, and JSON-RPC allows no reply to one, not even an
    // error.
    if (!has_id(message)) return {Plan::Kind::Dropped, {}};
    return {Plan::Kind::Local, rpc_error_body(id_of(message), "The request ran out of time before this message was handled. "
                                                              "Send fewer messages at once, or send it again.")};
}

// Without a run the list stays whole. With one, it is cut to the tools of the run's scope, and a
// missing or malformed list becomes an empty array.
void cut_tools(RpcJson & answer, const std::optional<DoorRun> & run) {
    if (!run) return;
    RpcJson & tools = answer["result"]["tools"];
    tools = only_listed(tools, run->scope.tools);
}

// This server's own answer to an initialize or a tools/list the service did
// not answer, `why` telling the client what went wrong; none for any other
// message.
std::optional<RpcJson> own_answer(const Plan & p, const std::string & why, const std::optional<DoorRun> & run) {
    // Only initialize can carry `why`, in its instructions text; a tools/list result has no place
    // for it.
    if (p.kind == Plan::Kind::Initialize) return local_initialize(p.message, why);
    if (p.kind != Plan::Kind::ToolsList) return std::nullopt;
    RpcJson a = local_tools_list(p.message);
    cut_tools(a, run);
    return a;
}

}  // namespace

Plan plan_one(const RpcJson & message, const Folders & folders, Clock::time_point deadline) {
    // Notifications skip this whole block and are forwarded as they are, even when they name a
    // local method or tool.
    if (has_id(message)) {
        const auto method = text_at(message, "method");
        // A keep-alive is this server's own business, whatever the service's state.
        if (method == "ping") return {Plan::Kind::Local, pong(message)};
        if (method == "initialize") return {Plan::Kind::Initialize, message};
        if (method == "tools/list") return {Plan::Kind::ToolsList, message};
        if (method == "tools/call") {
            const std::string name = text_at(message, "params", "name").value_or("");
            if (mcp_tools::is_local_tool(name)) {
                // The const operator[] requires the key to exist; a tool name found under params
                // means that it does.
                const RpcJson & params = message["params"];
                const auto args = params.find("arguments");
                // The tool runs right here, while later messages of the batch are still unplanned.
                // A call without arguments is given an empty object.
                return {Plan::Kind::Local,
                        answer_of(message, mcp_tools::call(folders, name,
                                                           args == params.end() ? RpcJson::object() : *args, deadline))};
            }
            // Undoes the renaming of merged_tools: if "search" were a local tool, a call of
            // "service_search" would go out as "search". A prefixed name whose rest is no local
            // tool belongs to the service as it stands and is not changed.
            if (name.starts_with(kServicePrefix) && mcp_tools::is_local_tool(name.substr(kServicePrefix.size()))) {
                RpcJson copy = message;
                copy["params"]["name"] = name.substr(kServicePrefix.size());
                return {Plan::Kind::Plain, std::move(copy)};
            }
        }
    }
    return {Plan::Kind::Plain, message};
}

RpcJson local_initialize(const RpcJson & message, const std::optional<std::string> & failure) {
    std::string version = kProtocolVersion;
    // A known version is echoed, so "2024-11-05" comes back as asked; an unknown or missing one is
    // answered with "2025-06-18".
    if (auto v = text_at(message, "params", "protocolVersion");
        v && std::find(kVersions.begin(), kVersions.end(), *v) != kVersions.end())
        version = *v;
    std::string instructions = mcp_tools::instructions();
    if (failure)
        instructions += "\n\nRight now the meeting service is not reachable (" + *failure +
                        "), so only the local tools are served.";
    return answer_of(message, RpcJson{{"protocolVersion", version},
                                      {"capabilities", {{"tools", RpcJson::object()}}},
                                      {"serverInfo", {{"name", "tavelle-ossler"}, {"title", "Tavelle Ossler"}, {"version", "0.3.0"}}},
                                      {"instructions", std::move(instructions)}});
}

RpcJson local_tools_list(const RpcJson & message) {
    return answer_of(message, RpcJson{{"tools", merged_tools(RpcJson::array())}});
}

// Anything but an array counts as no service tools, which leaves the local ones alone;
// local_tools_list relies on this by passing an empty array.
RpcJson merged_tools(const RpcJson & service_tools) {
    RpcJson out = RpcJson::array();
    if (service_tools.is_array()) {
        for (const auto & tool : service_tools) {
            const auto name = text_at(tool, "name");
            // A tool without a readable name cannot collide, so it passes through untouched.
            if (!name || !mcp_tools::is_local_tool(*name)) {
                out.push_back(tool);
                continue;
            }
            RpcJson renamed = tool;
            // Uses the same prefix constant that plan_one strips; if the two differed, the renamed
            // tool could be listed but not called.
            renamed["name"] = std::string(kServicePrefix) + *name;
            renamed["description"] = "[This is the meeting service's " + *name +
                                     " tool. On this MCP server, the unprefixed name is the local tool, which runs on "
                                     "this machine.] " +
                                     text_at(tool, "description").value_or("");
            out.push_back(std::move(renamed));
        }
    }
    // The definitions depend on the current language model settings, so they are built anew for
    // each list.
    for (auto & d : mcp_tools::definitions_for(summarize::disclosure_for(summarize::llm_config()))) out.push_back(std::move(d));
    return out;
}

// Tools without a readable name are left out, since they cannot be matched against the set.
RpcJson only_listed(const RpcJson & tools, const std::set<std::string> & names) {
    RpcJson out = RpcJson::array();
    if (!tools.is_array()) return out;
    for (const auto & tool : tools)
        if (auto name = text_at(tool, "name"); name && names.contains(*name)) out.push_back(tool);
    return out;
}

Exchanged exchange(const BridgeConfig & pairing, const Folders & folders, std::string_view body,
                   std::optional<DoorRun> run, Clock::time_point deadline) {
    // 1. Not JSON at all.
    const RpcJson doc = parse_json(body);
    // With no readable message there is no id to echo, so the error carries a null id, and it is a
    // single object even if the client meant a batch.
    if (doc.is_discarded())
        return {200, compact(RpcJson{{"jsonrpc", "2.0"},
                                     {"id", nullptr},
                                     {"error", {{"code", -32700}, {"message", "parse error: expected a JSON-RPC message"}}}})};
    // 2.-3. Every message planned in order; local tools run here.
    const bool batch = doc.is_array();
    std::vector<Plan> plans;
    // The order of the tests matters: a malformed message hears what is wrong with it even after
    // the deadline, and the deadline is tested before planning because planning may run a tool.
    const auto plan = [&](const RpcJson & m) {
        if (auto why = invalid_message(m)) return plans.push_back({Plan::Kind::Local, invalid_request(m, *why)});
        if (Clock::now() >= deadline) return plans.push_back(too_late(m));
        plans.push_back(run ? plan_scoped(pairing, m, folders, run->scope, run->id, deadline) : plan_one(m, folders, deadline));
    };
    if (batch)
        for (const auto & m : doc) plan(m);
    else
        plan(doc);

    // A run that ended while its messages were planned (each change waits
    // for its check of the asker, a local tool runs for a while) sends
    // nothing more: what would have gone out is answered as ended, like
    // every message at its door from now on.
    if (run && !run_scope(run->id)) {
        // Finished local answers stay, because their work is already done; only messages still to
        // be forwarded are replaced.
        for (auto & p : plans) {
            if (p.kind == Plan::Kind::Local || p.kind == Plan::Kind::Dropped) continue;
            p = {Plan::Kind::Local, ended_reply(p.message)};
        }
    }

    // 4.-6. One forward for everything that goes to the service.
    std::uint16_t status = 200;
    // Messages are copied, not moved, because their ids are needed again when the answers are
    // matched.
    RpcJson forward = RpcJson::array();
    for (const auto & p : plans)
        if (p.kind != Plan::Kind::Local && p.kind != Plan::Kind::Dropped) forward.push_back(p.message);
    std::optional<std::string> failure;
    std::vector<RpcJson> service_answers;
    if (!forward.empty()) {
        // The forward keeps the shape of the request: a batch goes out as an array even when only
        // one of its messages is left for the service.
        auto sent = proxy_within(pairing, compact(batch ? forward : forward[0]), deadline);
        if (!sent) {
            if (run) note_run_trouble(run->id, sent.error());
            failure = sent.error();
        } else {
            status = sent->status;
            if (!blank(sent->body)) {
                RpcJson got = parse_json(sent->body);
                // A body that is not JSON cannot be matched or merged, so it goes back as it came,
                // with the service's status.
                if (got.is_discarded()) return {sent->status, std::move(sent->body)};
                if (got.is_array())
                    for (auto & a : got) service_answers.push_back(std::move(a));
                else if (!got.is_null())
                    service_answers.push_back(std::move(got));
            }
        }
    }

    // 7. The answers, in the order of the plans.
    RpcJson answers = RpcJson::array();
    // The status starts as the service's own and becomes 200 as soon as an answer is made or
    // merged here. A lone plain call refused with 401 and a JSON body keeps its 401; the same call
    // batched with a ping returns 200.
    for (auto & p : plans) {
        if (p.kind == Plan::Kind::Dropped) continue;
        if (p.kind == Plan::Kind::Local) {
            answers.push_back(std::move(p.message));
            status = 200;
            continue;
        }
        if (failure) {
            status = 200;
            if (auto own = own_answer(p, *failure, run))
                answers.push_back(std::move(*own));
            else if (has_id(p.message))
                answers.push_back(rpc_error_body(id_of(p.message), "could not reach the meeting service: " + *failure));
            continue;
        }
        // A forwarded notification has nothing to wait for, so it adds no entry.
        if (!has_id(p.message)) continue;
        const RpcJson * found = answer_for(id_of(p.message), service_answers);
        if (!found) {
            // The service gave nothing for this id (a bare refusal of an
            // unpaired forward, say). initialize and tools/list are this
            // server's own methods: a client waits for their answer, so they
            // get the local one instead of none.
            const std::string why = "the meeting service sent no answer (HTTP " + std::to_string(status) + ")";
            auto own = own_answer(p, why, run);
            if (!own) continue;
            answers.push_back(std::move(*own));
            status = 200;
            continue;
        }
        // Copied because another plan with the same id may still need this answer.
        RpcJson a = *found;
        if (p.kind == Plan::Kind::ToolsList) {
            // An error, or a result without a tools array, is replaced by the local list, so the
            // client still sees the local tools.
            const RpcJson * result = a.contains("result") && a["result"].is_object() ? &a["result"] : nullptr;
            if (result && result->contains("tools") && (*result)["tools"].is_array())
                a["result"]["tools"] = merged_tools((*result)["tools"]);
            else
                a = local_tools_list(p.message);
            // Cut after the merge, so that the run's scope limits local and service tools alike.
            cut_tools(a, run);
            status = 200;
        } else if (p.kind == Plan::Kind::Initialize) {
            // The service's result is kept and its instructions come first. If it answered with an
            // error, the local initialize takes its place, without a failure note because the
            // service was reached.
            if (a.contains("result") && a["result"].is_object()) {
                const std::string local = mcp_tools::instructions();
                const auto theirs = text_at(a["result"], "instructions");
                a["result"]["instructions"] = theirs && !theirs->empty() ? *theirs + "\n\n" + local : local;
            } else {
                a = local_initialize(p.message, std::nullopt);
            }
            status = 200;
        }
        answers.push_back(std::move(a));
    }

    // 8.
    if (answers.empty()) return {202, std::nullopt};
    // A batch is answered with an array even for one answer, a single message with the bare
    // object.
    return {status, compact(batch ? answers : answers[0])};
}

}  // namespace mcp
