/*
 * Turns the text of an absolute address into normalised parts and writes those parts back as text.
 * Parsing goes left to right over a cleaned copy: scheme, user and password, host, port, path,
 * query, fragment. The parts are percent-encoded as they are stored, so href() only has to join
 * them. A host goes through percent-decoding, ASCII conversion and a check for forbidden
 * characters before it is read as a name or an IPv4 number; bracketed hosts take the IPv6 route.
 * parse_web_address adds stricter rules around the general parser. Invalid input comes back as an
 * empty optional or a failure, not as an exception.
 */
#include "platform/url.h"

#include <array>
#include <glib.h>
#include <vector>

namespace platform {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return hex_digit(c) >= 0; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

enum class Set { Fragment, Query, SpecialQuery, Path, Userinfo };

// Tells whether a byte must be percent-encoded in the given part of the address. "%" is in none of
// the sets, so an existing escape such as "%20" passes through unchanged instead of becoming
// "%2520".
bool in_set(unsigned char b, Set set) {
    if (b < 0x20 || b > 0x7E) return true;  // C0 controls and non-ASCII
    const char c = static_cast<char>(b);
    const auto any = [c](std::string_view s) { return s.find(c) != std::string_view::npos; };
    switch (set) {
        case Set::Fragment: return any(" \"<>`");
        case Set::Query: return any(" \"#<>");
        case Set::SpecialQuery: return any(" \"#<>'");
        case Set::Path: return any(" \"#<>?`{}");
        case Set::Userinfo: return any(" \"#<>?`{}/:;=@[\\]^|");
    }
    return false;
}

void encode_into(std::string & out, std::string_view s, Set set) {
    static const char * digits = "0123456789ABCDEF";
    for (const char ch : s) {
        const auto b = static_cast<unsigned char>(ch);
        if (in_set(b, set)) {
            out += '%';
            out += digits[b >> 4];
            out += digits[b & 15];
        } else {
            out += ch;
        }
    }
}

// Also decides which schemes are special: parse_url treats a scheme without a default port as
// opaque, so adding one here switches on full parsing for it.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// IPv4 number of one part: decimal, 0x hexadecimal or 0 octal.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        s.remove_prefix(1);
    }
    // A bare "0x" has no digits left after its prefix and counts as zero.
    if (s.empty()) return 0;
    std::uint64_t v = 0;
    for (const char c : s) {
        int d;
        if (radix == 16 && is_hex(c)) d = hex_digit(c);
        else if (radix == 10 && is_digit(c)) d = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
        else return std::nullopt;
        v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
        // Checking after every digit keeps v small enough that the next multiplication cannot
        // overflow 64 bits.
        if (v > 0xFFFFFFFFFFull) return std::nullopt;  // far past any valid value
    }
    return v;
}

std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            break;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
    return parts;
}

bool ends_in_number(std::string_view host) {
    auto parts = split_dots(host);
    // One trailing dot is allowed, so "1.2.3.4." is still judged by its "4".
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    return ipv4_number(parts.back()).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> nums;
    for (const auto p : parts) {
        auto n = ipv4_number(p);
        if (!n) return std::nullopt;
        nums.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < nums.size(); ++i)
        if (nums[i] > 255) return std::nullopt;
    // The last number fills all the bytes the earlier ones leave. "127.1" has two numbers, so the
    // limit is 1 << 24 and the value is 1 + (127 << 24), written as 127.0.0.1. With four numbers
    // the limit is 256.
    const std::uint64_t limit = 1ull << (8 * (5 - nums.size()));
    if (nums.back() >= limit) return std::nullopt;
    std::uint64_t v = nums.back();
    for (std::size_t i = 0; i + 1 < nums.size(); ++i) v += nums[i] << (8 * (3 - i));
    std::string out;
    for (int i = 3; i >= 0; --i) {
        out += std::to_string((v >> (8 * i)) & 255);
        if (i) out += '.';
    }
    return out;
}

std::optional<std::string> parse_ipv6(std::string_view in) {
    std::array<std::uint16_t, 8> a{};
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    // Reads past the end give NUL, which is neither a hex digit, a dot nor a colon, so the
    // look-ahead below needs no bounds checks.
    const auto at = [&](std::size_t k) { return k < in.size() ? in[k] : '\0'; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        // Stepping piece before storing it leaves at least one zero piece for "::" and marks where
        // the pieces after the gap begin.
        compress = ++piece;
    }
    while (p < in.size()) {
        if (piece == 8) return std::nullopt;
        if (at(p) == ':') {
            if (compress != -1) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && is_hex(at(p))) {
            value = value * 16 + static_cast<unsigned>(hex_digit(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            // The digits just read as hexadecimal were the first decimal part of an embedded IPv4
            // address, so step back and read them again.
            p -= static_cast<std::size_t>(length);
            // The IPv4 tail takes two 16-bit pieces, so it can start at piece 6 at the latest.
            if (piece > 6) return std::nullopt;
            int seen = 0;
            while (p < in.size()) {
                int v4 = -1;
                if (seen > 0) {
                    if (at(p) == '.' && seen < 4) ++p;
                    else return std::nullopt;
                }
                if (!is_digit(at(p))) return std::nullopt;
                while (is_digit(at(p))) {
                    const int n = at(p) - '0';
                    if (v4 == -1) v4 = n;
                    else if (v4 == 0) return std::nullopt;
                    else v4 = v4 * 10 + n;
                    if (v4 > 255) return std::nullopt;
                    ++p;
                }
                // Two decimal parts share a piece: 1.2 becomes 1 * 0x100 + 2 = 0x0102.
                a[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(a[static_cast<std::size_t>(piece)] * 0x100 + v4);
                ++seen;
                if (seen == 2 || seen == 4) ++piece;
            }
            if (seen != 4) return std::nullopt;
            break;
        } else if (at(p) == ':') {
            ++p;
            // A single colon must be followed by another piece, so "1:" is refused.
            if (p >= in.size()) return std::nullopt;
        } else if (p < in.size()) {
            return std::nullopt;
        }
        a[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress != -1) {
        // Moves the pieces after the gap to the end, last one first. For "1::2" the array starts
        // as 1, 0, 2 with compress 2 and piece 3, so one swap exchanges a[7] and a[2], leaving six
        // zeros between 1 and 2.
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(a[static_cast<std::size_t>(piece)], a[static_cast<std::size_t>(compress + swaps - 1)]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    // Serialise: the first longest run of two or more zero pieces becomes "::".
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && a[static_cast<std::size_t>(j)] == 0) ++j;
        // best_len starts at 1, so a lone zero piece is written as "0"; the strict comparison
        // keeps the first of two equally long runs.
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j == i ? i + 1 : j;
    }
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && a[static_cast<std::size_t>(i)] == 0) continue;
        ignore0 = false;
        if (i == best) {
            // A piece before the run has already written its own colon, so one more completes the
            // "::"; at the very start both are needed.
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        char buf[8];
        g_snprintf(buf, sizeof buf, "%x", a[static_cast<std::size_t>(i)]);
        out += buf;
        if (i != 7) out += ':';
    }
    return out + "]";
}

std::optional<std::string> parse_host(std::string_view input) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']') return std::nullopt;
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    // Decoding comes before the checks below, so an escape cannot hide a delimiter: "a%2Fb"
    // becomes "a/b" and is refused.
    std::string domain = percent_decode(input);
    if (!g_utf8_validate(domain.data(), static_cast<gssize>(domain.size()), nullptr)) return std::nullopt;
    bool ascii = true;
    for (const char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    std::string host;
    if (ascii) {
        for (const char c : domain) host += lower(c);
    } else {
        // The validation above also refuses NUL bytes when given a length, so c_str() covers the
        // whole name here. The returned string is owned by this function and must be freed.
        gchar * a = g_hostname_to_ascii(domain.c_str());
        if (!a) return std::nullopt;
        for (const gchar * q = a; *q; ++q) host += lower(*q);
        g_free(a);
    }
    if (host.empty()) return std::nullopt;
    for (const char c : host) {
        const auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b == 0x7F || std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos)
            return std::nullopt;
    }
    // Once the last part reads as a number the host must be a valid IPv4 address; "a.1" fails
    // instead of passing as a name.
    if (ends_in_number(host)) return parse_ipv4(host);
    return host;
}

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool double_dot(std::string_view s) {
    if (s == "..") return true;
    // The escaped spellings are 4 or 6 characters long, so other segments skip the copy.
    if (s.size() == 4 || s.size() == 6) {
        std::string l;
        for (const char c : s) l += lower(c);
        return l == ".%2e" || l == "%2e." || l == "%2e%2e";
    }
    return false;
}

}  // namespace

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Makes a single pass and does not look at its own output again: "%2541" gives "%41", not "A".
std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
            out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::optional<Url> parse_url(std::string_view raw) {
    // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    std::string s;
    for (const char c : raw)
        if (c != '\t' && c != '\n' && c != '\r') s += c;

    // From here on s must not change, because the authority and path views point into it.
    Url url;
    std::size_t i = 0;
    if (s.empty() || !is_alpha(s[0])) return std::nullopt;
    while (i < s.size() && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) url.scheme += lower(s[i++]);
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    ++i;
    url.special = default_port(url.scheme).has_value();
    if (!url.special) {
        // Keeps the rest as it stands, including any "?" or "#", and leaves host, query and
        // fragment unset.
        url.path = s.substr(i);  // opaque: recognised, not parsed further
        return url;
    }
    while (i < s.size() && (s[i] == '/' || s[i] == '\\')) ++i;

    // Authority: up to the first "/", "\", "?" or "#".
    std::size_t end = i;
    while (end < s.size() && s[end] != '/' && s[end] != '\\' && s[end] != '?' && s[end] != '#') ++end;
    std::string_view authority(s.data() + i, end - i);
    // The last "@" ends the user part, so "a@b@host" has the user "a%40b" and the host "host".
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        const std::string_view info = authority.substr(0, at);
        // Only the first colon separates the two: "u:p:q" gives the user "u" and the password
        // "p%3Aq".
        const std::size_t colon = info.find(':');
        encode_into(url.username, info.substr(0, colon), Set::Userinfo);
        if (colon != std::string_view::npos) encode_into(url.password, info.substr(colon + 1), Set::Userinfo);
        authority.remove_prefix(at + 1);
        if (authority.empty()) return std::nullopt;
    }
    // Host and port: the port follows the first ":" outside brackets.
    bool in_brackets = false;
    std::size_t colon = std::string_view::npos;
    for (std::size_t k = 0; k < authority.size(); ++k) {
        if (authority[k] == '[') in_brackets = true;
        if (authority[k] == ']') in_brackets = false;
        // Colons inside brackets belong to an IPv6 address, as in "[::1]:8080".
        if (authority[k] == ':' && !in_brackets) {
            colon = k;
            break;
        }
    }
    const std::string_view host_text = authority.substr(0, colon);
    if (host_text.empty()) return std::nullopt;
    auto host = parse_host(host_text);
    if (!host) return std::nullopt;
    url.host = *host;
    if (colon != std::string_view::npos) {
        const std::string_view port = authority.substr(colon + 1);
        if (!port.empty()) {
            std::uint32_t v = 0;
            for (const char c : port) {
                if (!is_digit(c)) return std::nullopt;
                v = v * 10 + static_cast<std::uint32_t>(c - '0');
                if (v > 65535) return std::nullopt;
            }
            if (v != *default_port(url.scheme)) url.port = static_cast<std::uint16_t>(v);
        }
    }
    i = end;

    // Path.
    std::size_t path_end = i;
    while (path_end < s.size() && s[path_end] != '?' && s[path_end] != '#') ++path_end;
    std::vector<std::string> segments;
    {
        std::string_view rest(s.data() + i, path_end - i);
        if (!rest.empty() && (rest[0] == '/' || rest[0] == '\\')) rest.remove_prefix(1);
        std::size_t k = 0;
        // Builds the segments while resolving dots: "/a/b/../c" leaves a and c. A ".." with
        // nothing to remove is ignored. A dot segment at the end adds an empty one to keep the
        // trailing slash, so "/a/.." gives "/". An empty path also yields one empty segment, so
        // the result always begins with "/".
        for (;;) {
            std::size_t sep = k;
            while (sep < rest.size() && rest[sep] != '/' && rest[sep] != '\\') ++sep;
            const std::string_view seg = rest.substr(k, sep - k);
            const bool at_end = sep >= rest.size();
            if (double_dot(seg)) {
                if (!segments.empty()) segments.pop_back();
                if (at_end) segments.emplace_back();
            } else if (single_dot(seg)) {
                if (at_end) segments.emplace_back();
            } else {
                std::string enc;
                encode_into(enc, seg, Set::Path);
                segments.push_back(std::move(enc));
            }
            if (at_end) break;
            k = sep + 1;
        }
    }
    for (const auto & seg : segments) url.path += "/" + seg;
    i = path_end;
    if (i < s.size() && s[i] == '?') {
        std::size_t q_end = s.find('#', i + 1);
        if (q_end == std::string::npos) q_end = s.size();
        // Set even when nothing follows the "?", so href() can tell an empty query from none.
        url.query.emplace();
        encode_into(*url.query, std::string_view(s).substr(i + 1, q_end - i - 1), Set::SpecialQuery);
        i = q_end;
    }
    if (i < s.size() && s[i] == '#') {
        url.fragment.emplace();
        encode_into(*url.fragment, std::string_view(s).substr(i + 1), Set::Fragment);
    }
    return url;
}

Result<Url> parse_web_address(std::string_view raw) {
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    // This has to look at the caller's text, since parse_url silently drops tabs and newlines and
    // reads a backslash as a slash.
    for (const char c : raw) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '\\') return fail("it holds a backslash");
        if (b <= 0x20 || b == 0x7F) return fail("it holds a control character or a blank");
    }
    auto url = parse_url(raw);
    if (!url || (url->scheme != "http" && url->scheme != "https") || !url->host || url->host->empty())
        return fail("it is not an http or https address");
    // The authority: after the scheme's ":" and its slashes, up to the path,
    // query or fragment. An "@" there sets off a user name, however empty.
    std::string_view rest = raw.substr(raw.find(':') + 1);
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    if (rest.substr(0, rest.find_first_of("/?#")).find('@') != std::string_view::npos)
        return fail("it names a user or password before the host");
    return std::move(*url);
}

std::string Url::origin() const {
    std::string out = scheme + "://" + host.value_or("");
    if (port) out.append(":").append(std::to_string(*port));
    return out;
}

std::string Url::href() const {
    // The path of an opaque address already holds all that followed the colon.
    if (!special) return scheme + ":" + path;
    std::string out = scheme + "://";
    // A password without a user name is still written, as ":secret@".
    if (!username.empty() || !password.empty()) {
        out += username;
        if (!password.empty()) out += ":" + password;
        out += "@";
    }
    out += host.value_or("");
    if (port) out.append(":").append(std::to_string(*port));
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

}  // namespace platform
