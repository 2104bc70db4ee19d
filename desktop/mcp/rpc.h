// JSON-RPC pieces every part of the agent endpoint shares: the JSON type of
// its answers (objects keep their members in key order, written compactly),
// the reading of a request or answer text, and the error object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mcp {

// A JSON-RPC message or any value the endpoint builds or passes on: object
// members in key order.
using RpcJson = nlohmann::json;

// Arrays and objects nested deeper than this are not read: a text that
// deep is no message, and writing it out again would overrun the stack.
inline constexpr int kMaxNesting = 128;

// Whether arrays and objects in the text nest deeper than `most` (brackets
// inside strings do not count).
bool nests_deeper(std::string_view text, int most = kMaxNesting);

// The value of a text, or a discarded value when it is not JSON (or nests
// deeper than kMaxNesting).
RpcJson parse_json(std::string_view text);

// Compact: no spaces, no line breaks; invalid UTF-8 replaced.
std::string compact(const RpcJson & value);

// {"error": {"code": -32000, "message": message}, "id": id, "jsonrpc": "2.0"}
RpcJson rpc_error_body(const RpcJson & id, std::string_view message);

// Why a message is no JSON-RPC 2.0 request, notification or response, or
// nothing when it is one: an object with "jsonrpc" "2.0", a text "method"
// (or, for a response, a "result" or an "error"), an "id" that is a text, a
// number or null, and "params", when present, an object or an array.
std::optional<std::string> invalid_message(const RpcJson & message);
// The answer to an invalid message: code -32600 ("Invalid Request: <why>"),
// with the message's id when it is a text or a number, else null.
RpcJson invalid_request(const RpcJson & message, std::string_view why);
// The answer to a ping: an empty result.
RpcJson pong(const RpcJson & message);

// The "id" of a message; null when it has none.
RpcJson id_of(const RpcJson & message);
// Whether the message has a non-null "id" (else it is a notification).
bool has_id(const RpcJson & message);
// The text at message[key] (or message[key][inner]); nothing when absent or no text.
std::optional<std::string> text_at(const RpcJson & message, const char * key, const char * inner = nullptr);

// What one exchange answers: a status and a JSON text, or no text (202 with
// an empty body).
struct Exchanged {
    std::uint16_t status = 200;
    std::optional<std::string> body;
};

}  // namespace mcp
