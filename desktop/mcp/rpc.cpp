/*
 * Turns request text into JSON values, checks them against the JSON-RPC message shape and builds
 * the replies. Text goes through parse_json first, and its result may be a discarded value that
 * callers must test for. Lookups go through id_of and text_at, which accept a value of any JSON
 * type and keep no state.
 */
#include "mcp/rpc.h"

#include "commands/strict_json.h"

namespace mcp {

// A negative `most` would wrap to a huge limit and so refuse nothing.
bool nests_deeper(std::string_view text, int most) { return commands::nests_deeper(text, static_cast<std::size_t>(most)); }

RpcJson parse_json(std::string_view text) {
    // Measured on the raw text, before the parser builds a value that deep.
    if (nests_deeper(text, kMaxNesting)) return RpcJson(RpcJson::value_t::discarded);
    return RpcJson::parse(text, nullptr, false);
}

// With the library's default strict handler, dump would throw on invalid UTF-8.
std::string compact(const RpcJson & value) { return value.dump(-1, ' ', false, RpcJson::error_handler_t::replace); }

RpcJson rpc_error_body(const RpcJson & id, std::string_view message) {
    return RpcJson{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32000}, {"message", message}}}};
}

std::optional<std::string> invalid_message(const RpcJson & message) {
    if (!message.is_object()) return "a message is a JSON object.";
    // A missing or non-text "jsonrpc" yields nothing, which also differs from "2.0".
    if (text_at(message, "jsonrpc") != "2.0") return "a message carries \"jsonrpc\": \"2.0\".";
    if (const auto id = message.find("id"); id != message.end() && !id->is_string() && !id->is_number() && !id->is_null())
        return "an \"id\" is a text or a number.";
    if (const auto method = message.find("method"); method != message.end()) {
        if (!method->is_string()) return "a \"method\" is a text.";
    } else if (!message.contains("result") && !message.contains("error")) {
        return "a message names a \"method\", or answers with a \"result\" or an \"error\".";
    }
    // Absent "params" pass, but an explicit null is refused.
    if (const auto params = message.find("params");
        params != message.end() && !params->is_object() && !params->is_array())
        return "\"params\" is an object or an array.";
    return std::nullopt;
}

RpcJson invalid_request(const RpcJson & message, std::string_view why) {
    RpcJson id = id_of(message);
    // An "id" of true or [1], for example, is answered with null.
    if (!id.is_string() && !id.is_number()) id = nullptr;
    return RpcJson{{"jsonrpc", "2.0"},
                   {"id", std::move(id)},
                   {"error", {{"code", -32600}, {"message", "Invalid Request: " + std::string(why)}}}};
}

RpcJson pong(const RpcJson & message) {
    return RpcJson{{"jsonrpc", "2.0"}, {"id", id_of(message)}, {"result", RpcJson::object()}};
}

// A missing "id" and an explicit null look alike here; plan_scoped tells them apart with
// contains().
RpcJson id_of(const RpcJson & message) {
    if (!message.is_object()) return nullptr;
    const auto it = message.find("id");
    return it == message.end() ? RpcJson(nullptr) : *it;
}

bool has_id(const RpcJson & message) { return !id_of(message).is_null(); }

std::optional<std::string> text_at(const RpcJson & message, const char * key, const char * inner) {
    if (!message.is_object()) return std::nullopt;
    auto it = message.find(key);
    if (it == message.end()) return std::nullopt;
    if (inner) {
        if (!it->is_object()) return std::nullopt;
        auto in = it->find(inner);
        if (in == it->end()) return std::nullopt;
        // Moved only after the check above, since `in` may be compared only with the end of its
        // own object.
        it = in;
    }
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace mcp
