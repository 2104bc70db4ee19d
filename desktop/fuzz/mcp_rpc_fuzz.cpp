// Fuzzes the agent endpoint's reading of JSON-RPC: a request body (one
// message or a batch) is checked message by message and planned as the
// endpoint plans it, with the local vault search run over an empty vault;
// the same text is also read as the meeting service's answer to a forward
// (tools lists merged with the local tools, initialize answered locally).
// Every answer must be writable as compact JSON.
//
// The same messages also reach a run's door (a desk run that may call the
// vault search and one service tool): a call of any other tool is refused
// there, never run or passed on. The answers of a door whose run ended are
// read from the same text.
//
// Calls of the transcription and summary tools are left out: they read the
// files and run the programs the arguments name.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "mcp/exchange.h"
#include "mcp/rpc.h"
#include "mcp/runs.h"
#include "mcp_fuzz.h"

namespace {

using mcp::RpcJson;
using mcp_fuzz::folders;
using mcp_fuzz::names_outside_work;

void writable(const RpcJson & v) {
    if (mcp::compact(v).empty()) std::abort();
}

void one_message(const RpcJson & m) {
    if (const auto why = mcp::invalid_message(m)) {
        const RpcJson answer = mcp::invalid_request(m, *why);
        if (!answer.contains("error")) std::abort();
        writable(answer);
        return;
    }
    (void)mcp::has_id(m);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    const mcp::Plan plan = mcp::plan_one(m, folders(), deadline);
    writable(plan.message);
    writable(mcp::local_initialize(m, std::string("unreachable")));
    writable(mcp::local_tools_list(m));

    // At a run's door.
    mcp::RunScope scope{"http://127.0.0.1:9", mcp::DeskRun{}, {"vault_search", "join_room"}};
    const mcp::Plan door = mcp::plan_scoped({}, m, folders(), scope, "fuzz-run", deadline);
    if (mcp::text_at(m, "method") == "tools/call" && mcp::has_id(m)) {
        const std::string name = mcp::text_at(m, "params", "name").value_or("");
        if (!scope.tools.contains(name) && door.kind != mcp::Plan::Kind::Local) std::abort();
    }
    writable(door.message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    const std::string_view body(reinterpret_cast<const char *>(data), size);
    const RpcJson doc = mcp::parse_json(body);
    if (const auto ended = mcp::ended_answer(body); ended.body && ended.body->empty()) std::abort();
    if (doc.is_discarded()) return 0;
    writable(doc);
    // As the service's answer to a forward.
    writable(mcp::merged_tools(doc));
    writable(mcp::only_listed(doc, {"vault_search", "a"}));
    if (doc.is_object() && doc.contains("result") && doc["result"].is_object() && doc["result"].contains("tools"))
        writable(mcp::merged_tools(doc["result"]["tools"]));
    if (names_outside_work(doc)) return 0;
    // As a request.
    if (doc.is_array())
        for (const auto & m : doc) one_message(m);
    else
        one_message(doc);
    return 0;
}
