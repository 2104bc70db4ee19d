/*
 * Turns the text of a request head into method, target and header fields, then derives from those
 * fields how the body is framed and whether the connection stays open. parse_head comes first;
 * body_framing and keeps_alive read the RequestHead it fills. Bad input comes back as a Refusal
 * with a status and a message, not as an exception. The functions keep no state between calls.
 */
#include "twin/http/head.h"

#include <charconv>

namespace twin::http {

namespace {

// Setting bit 0x20 maps 'A' (0x41) to 'a' (0x61), so one range check covers both letter cases.
// Bytes from 0x80 up stay outside the range and are refused.
bool tchar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
        case '-': case '.': case '^': case '_': case '`': case '|': case '~': return true;
        default: return false;
    }
}

// An empty name fails, and so does one with a blank before the colon, as in "Host : x".
bool token(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!tchar(c)) return false;
    return true;
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Splits the next line off `rest` (CRLF or LF).
std::string_view next_line(std::string_view & rest) {
    // Without a newline the whole remainder is the last line and rest becomes empty. Only one CR
    // is removed; a second one stays in the line and fails the later checks of parse_head.
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

Refusal bad(std::string m) { return Refusal{400, std::move(m)}; }

}  // namespace

// Folds ASCII letters only, independent of the process locale; other bytes must match exactly.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

bool own_host(std::string_view host, std::uint16_t port) {
    // The last colon separates the port, because "[::1]:8080" has colons in its name. A host
    // without a port is refused, whatever the port is.
    const auto colon = host.rfind(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view name = host.substr(0, colon), digits = host.substr(colon + 1);
    // Wider than the port, so 73616 is compared as it is and does not wrap round to 8080.
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || value != port) return false;
    return name == "127.0.0.1" || name == "[::1]" || iequals(name, "localhost");
}

std::variant<RequestHead, Refusal> parse_head(std::string_view text, std::size_t max_headers) {
    RequestHead head;
    std::string_view rest = text;
    const std::string_view line = next_line(rest);
    const auto sp1 = line.find(' ');
    // A missing first space is passed on as npos, so the next check covers both spaces. Exactly
    // two are allowed: "GET  / HTTP/1.1" has three and is refused.
    const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
        return bad("The request line is malformed.");
    const std::string_view method = line.substr(0, sp1);
    const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = line.substr(sp2 + 1);
    if (!token(method) || target.empty()) return bad("The request line is malformed.");
    for (unsigned char c : target)
        if (c <= 0x20 || c == 0x7F) return bad("The request line is malformed.");
    if (version.size() != 8 || version.substr(0, 7) != "HTTP/1.") {
        // "HTTP/2.0" has the right shape and gets 505, while "HTTP/1.10" or "http/1.1" is
        // malformed and gets 400.
        if (version.size() == 8 && version.substr(0, 5) == "HTTP/" && version[6] == '.')
            return Refusal{505, "Only HTTP/1.0 and HTTP/1.1 are supported."};
        return bad("The request line is malformed.");
    }
    if (version[7] != '0' && version[7] != '1') return Refusal{505, "Only HTTP/1.0 and HTTP/1.1 are supported."};
    head.method = std::string(method);
    head.target = std::string(target);
    // The check above leaves only '0' or '1', so minor is 0 or 1, which keeps_alive builds on.
    head.minor = version[7] - '0';

    while (!rest.empty()) {
        const std::string_view field = next_line(rest);
        // read_head in server.cpp hands over the text with its closing blank line, so the loop
        // normally ends here.
        if (field.empty()) break;
        // The name check below would refuse such a line too; testing first gives it its own
        // message.
        if (field.front() == ' ' || field.front() == '\t') return bad("Folded header lines are not accepted.");
        const auto colon = field.find(':');
        if (colon == std::string_view::npos || !token(field.substr(0, colon)))
            return bad("A header line is malformed.");
        const std::string_view value = trim_ows(field.substr(colon + 1));
        // Tab is the one control character allowed inside a value; a stray CR or NUL is refused,
        // and bytes from 0x80 up pass.
        for (unsigned char c : value)
            if ((c < 0x20 && c != '\t') || c == 0x7F) return bad("A header line is malformed.");
        // Checked before adding, so exactly max_headers fields are accepted and the next one is
        // refused.
        if (head.headers.size() >= max_headers) return bad("The request has too many header fields.");
        head.headers.push_back({std::string(field.substr(0, colon)), std::string(value)});
    }
    return head;
}

std::optional<std::string> first_header(const std::vector<Header> & headers, std::string_view name) {
    for (const auto & h : headers)
        if (iequals(h.name, name)) return h.value;
    return std::nullopt;
}

bool has_token(std::string_view list, std::string_view want) {
    while (!list.empty()) {
        const auto comma = list.find(',');
        if (iequals(trim_ows(list.substr(0, comma)), want)) return true;
        // Must come before the removal: npos + 1 is 0, so the list would never get shorter and the
        // loop would not end.
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

std::variant<Framing, Refusal> body_framing(const RequestHead & head) {
    int te_count = 0;
    bool any_length = false;
    // Kept across all fields, so repeated Content-Length fields must agree just like the items of
    // one list: "5, 5" is 5, "5, 6" is refused.
    std::optional<std::uint64_t> length;
    for (const auto & h : head.headers) {
        if (iequals(h.name, "Transfer-Encoding")) {
            // Only "chunked" alone is understood.
            ++te_count;
            if (!iequals(trim_ows(h.value), "chunked"))
                return Refusal{501, "Only the chunked transfer coding is supported."};
        } else if (iequals(h.name, "Content-Length")) {
            any_length = true;
            // A list of equal values is one length; anything else is refused.
            std::string_view v = h.value;
            while (true) {
                const auto comma = v.find(',');
                const std::string_view item = trim_ows(v.substr(0, comma));
                std::uint64_t n = 0;
                // For an unsigned type from_chars takes no sign and reports overflow, so "+5",
                // "-5" and 18446744073709551616 are all refused, as is the empty item in "5,".
                const auto [p, ec] = std::from_chars(item.data(), item.data() + item.size(), n);
                if (item.empty() || ec != std::errc() || p != item.data() + item.size())
                    return bad("The Content-Length header is invalid.");
                if (length && *length != n) return bad("The Content-Length header is invalid.");
                length = n;
                if (comma == std::string_view::npos) break;
                v.remove_prefix(comma + 1);
            }
        }
    }
    // Decided after the loop, so the order of the two headers does not matter. A Content-Length of
    // 0 counts as present here.
    if (te_count > 0 && any_length) return bad("A request may not carry both Content-Length and Transfer-Encoding.");
    if (te_count > 1) return bad("The body may be chunked only once.");
    if (te_count == 1) return Framing{Framing::Chunked, 0};
    // A length of 0 gives the same framing as no length at all.
    if (length && *length > 0) return Framing{Framing::Length, *length};
    return Framing{};
}

// "close" wins even when "keep-alive" is listed beside it. Otherwise HTTP/1.0 must ask to stay
// open, while HTTP/1.1 stays open by default.
bool keeps_alive(const RequestHead & head) {
    const auto c = first_header(head.headers, "Connection");
    if (c && has_token(*c, "close")) return false;
    if (head.minor == 0) return c && has_token(*c, "keep-alive");
    return true;
}

// A status missing from the table still gets a word, so the status line is complete. The views
// point to literals and stay valid.
std::string_view reason_phrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 206: return "Partial Content";
        case 303: return "See Other";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 413: return "Content Too Large";
        case 416: return "Range Not Satisfiable";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        case 505: return "HTTP Version Not Supported";
        default: return "Status";
    }
}

}  // namespace twin::http
