// The head of one HTTP/1.1 request: request line and header fields, and how
// its body is framed. Pure parsing, no sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace twin::http {

struct Header {
    std::string name;
    std::string value;
};

struct RequestHead {
    std::string method;
    std::string target;  // as sent, not decoded
    int minor = 1;       // HTTP/1.<minor>
    std::vector<Header> headers;
};

// A request the server answers itself, without a handler.
struct Refusal {
    int status = 400;
    std::string message;
};

// Parses the head (request line and header fields, without the blank line
// that ends it). Lines end with CRLF or a bare LF. Refuses a malformed line,
// folded header lines, a version other than HTTP/1.0 and 1.1 (505) and more
// than `max_headers` fields.
std::variant<RequestHead, Refusal> parse_head(std::string_view text, std::size_t max_headers);

// The value of the first field with that name (ASCII case-insensitive).
std::optional<std::string> first_header(const std::vector<Header> & headers, std::string_view name);

// Whether `list` (a comma-separated header value) holds `token`, ignoring
// ASCII case.
bool has_token(std::string_view list, std::string_view token);

struct Framing {
    enum Kind { None, Length, Chunked } kind = None;
    std::uint64_t length = 0;
};

// How the body is framed: Transfer-Encoding chunked, or Content-Length, or
// none. A request with both, with differing or malformed lengths, or with a
// transfer coding other than chunked is refused, so that no two readers can
// see different bodies in one stream.
std::variant<Framing, Refusal> body_framing(const RequestHead & head);

// Keep the connection open after this request?
bool keeps_alive(const RequestHead & head);

bool iequals(std::string_view a, std::string_view b);

// Whether a Host value names this computer's loopback server at `port`:
// "127.0.0.1", "localhost" (any letter case) or "[::1]", with that port. A
// page of another site whose name was made to resolve to this computer
// (DNS rebinding) sends its own name and is turned away.
bool own_host(std::string_view host, std::uint16_t port);

// The reason phrase of a status code ("OK", "Not Found", ...).
std::string_view reason_phrase(int status);

}  // namespace twin::http
