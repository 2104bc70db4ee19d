/*
 * Walks JSON text by hand with one forward cursor and keeps the source spelling of each value, so
 * that an object can be rebuilt without re-serialising what it holds. raw_members drives the
 * Scanner over a single object: the key is decoded, while the value is only checked and then cut
 * out of the input as a view. with_members_replaced builds on that list and writes the keys again
 * through json_key. Those views point into the caller's text, which must outlive them. A grammar
 * error at any depth gives up the whole result, never a partial one.
 */
#include "vault/raw_json.h"

#include <algorithm>
#include <cstdint>

#include "vault/text.h"

namespace vault {

namespace {

// A cursor over borrowed text. The parsing methods return false at the first error and leave the
// cursor where it stopped, so after a failure the Scanner is good for nothing more.
class Scanner {
public:
    explicit Scanner(std::string_view t) : t_(t) {}

    void skip_ws() {
        while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
    }
    bool at_end() const { return i_ >= t_.size(); }
    // Gives NUL at the end so that callers can compare without a bounds check. A real NUL byte in
    // the text looks the same, but no token starts with one, so both are refused.
    char peek() const { return at_end() ? '\0' : t_[i_]; }
    bool eat(char c) {
        if (peek() != c) return false;
        ++i_;
        return true;
    }
    size_t pos() const { return i_; }

    // A string at the cursor; its decoded text goes to out when given.
    bool string(std::string * out) {
        if (!eat('"')) return false;
        // Plain bytes are copied in runs: `run` marks the first byte not yet written to out, and
        // flush appends from there up to the cursor, before an escape or at the closing quote.
        size_t run = i_;
        auto flush = [&] {
            if (out) out->append(t_.substr(run, i_ - run));
        };
        while (true) {
            if (at_end()) return false;
            unsigned char c = static_cast<unsigned char>(t_[i_]);
            if (c == '"') {
                flush();
                ++i_;
                return true;
            }
            // JSON forbids raw control characters inside a string; they must come as escapes.
            if (c < 0x20) return false;
            if (c == '\\') {
                flush();
                ++i_;
                if (at_end()) return false;
                char e = t_[i_++];
                char32_t cp = 0;
                switch (e) {
                    case '"': cp = '"'; break;
                    case '\\': cp = '\\'; break;
                    case '/': cp = '/'; break;
                    case 'b': cp = '\b'; break;
                    case 'f': cp = '\f'; break;
                    case 'n': cp = '\n'; break;
                    case 'r': cp = '\r'; break;
                    case 't': cp = '\t'; break;
                    case 'u': {
                        uint32_t u = 0;
                        if (!hex4(u)) return false;
                        if (u >= 0xD800 && u <= 0xDBFF) {
                            uint32_t lo = 0;
                            if (!eat('\\') || !eat('u') || !hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
                            u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
                        } else if (u >= 0xDC00 && u <= 0xDFFF) {
                            return false;
                        }
                        cp = u;
                        break;
                    }
                    default:
                        return false;
                }
                if (out) out->append(utf8_encode(std::u32string(1, cp)));
                run = i_;
                continue;
            }
            // The lead byte only chooses how many bytes to test. A stray continuation byte such as
            // 0x80 also gets length 2 and is left for utf8_valid to refuse.
            if (c >= 0x80) {
                // One UTF-8 sequence.
                size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
                if (i_ + n > t_.size() || !utf8_valid(t_.substr(i_, n))) return false;
                i_ += n;
                continue;
            }
            ++i_;
        }
    }

    bool number() {
        eat('-');
        // A leading zero must stand alone. For 012 the cursor stops after the 0 and this returns
        // true; the caller then finds a 1 where a comma or a closing bracket is due, and refuses
        // the text.
        if (eat('0')) {
        } else if (digit1to9()) {
            while (digit()) {}
        } else {
            return false;
        }
        if (eat('.')) {
            if (!digit()) return false;
            while (digit()) {}
        }
        if (peek() == 'e' || peek() == 'E') {
            ++i_;
            if (peek() == '+' || peek() == '-') ++i_;
            if (!digit()) return false;
            while (digit()) {}
        }
        return true;
    }

    bool literal(std::string_view word) {
        // substr shortens itself at the end of the text, so a cut-off word such as "tru" compares
        // unequal instead of being read past the end.
        if (t_.substr(i_, word.size()) != word) return false;
        i_ += word.size();
        return true;
    }

    // Any JSON value, nested containers walked with an explicit stack.
    bool value() {
        // Holds the containers still open, innermost last. With no recursion, deeply nested input
        // grows this vector and not the call stack.
        std::vector<char> stack;  // '{' or '['
        while (true) {
            skip_ws();
            char c = peek();
            bool scalar_ok = true;
            if (c == '{' || c == '[') {
                ++i_;
                skip_ws();
                if (eat(c == '{' ? '}' : ']')) {
                    // empty container: a finished value
                } else {
                    stack.push_back(c);
                    if (c == '{') {
                        // The key and its colon are consumed here, so the outer loop always starts
                        // at a value, in an object as in an array.
                        if (!member_key()) return false;
                    }
                    continue;
                }
            } else if (c == '"') {
                scalar_ok = string(nullptr);
            } else if (c == 't') {
                scalar_ok = literal("true");
            } else if (c == 'f') {
                scalar_ok = literal("false");
            } else if (c == 'n') {
                scalar_ok = literal("null");
            } else {
                scalar_ok = number();
            }
            if (!scalar_ok) return false;
            // A value finished: close containers or go to the next element.
            while (true) {
                // Returns before skipping white space, so the cursor stands right after the
                // value's last character. raw_members relies on this to cut out the exact source
                // text.
                if (stack.empty()) return true;
                skip_ws();
                char open = stack.back();
                // After a comma another element must follow: in [1,] the outer loop meets the
                // bracket and number() fails, and in {"a":1,} member_key() fails.
                if (eat(',')) {
                    if (open == '{' && !member_key()) return false;
                    break;
                }
                if (eat(open == '{' ? '}' : ']')) {
                    stack.pop_back();
                    continue;
                }
                return false;
            }
        }
    }

private:
    bool member_key() {
        skip_ws();
        if (!string(nullptr)) return false;
        skip_ws();
        return eat(':');
    }
    bool digit() {
        if (peek() >= '0' && peek() <= '9') {
            ++i_;
            return true;
        }
        return false;
    }
    bool digit1to9() {
        if (peek() >= '1' && peek() <= '9') {
            ++i_;
            return true;
        }
        return false;
    }
    bool hex4(uint32_t & out) {
        // Checks for all four digits at once, so the loop can index without further tests. On a
        // wrong digit `out` is left half built, and the callers drop it.
        if (i_ + 4 > t_.size()) return false;
        out = 0;
        for (int k = 0; k < 4; ++k) {
            char h = t_[i_++];
            out <<= 4;
            if (h >= '0' && h <= '9') out |= static_cast<uint32_t>(h - '0');
            else if (h >= 'a' && h <= 'f') out |= static_cast<uint32_t>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') out |= static_cast<uint32_t>(h - 'A' + 10);
            else return false;
        }
        return true;
    }

    std::string_view t_;
    size_t i_ = 0;
};

}  // namespace

std::optional<std::vector<RawMember>> raw_members(std::string_view text) {
    Scanner s(text);
    std::vector<RawMember> out;
    s.skip_ws();
    if (!s.eat('{')) return std::nullopt;
    s.skip_ws();
    if (!s.eat('}')) {
        while (true) {
            s.skip_ws();
            RawMember m;
            if (!s.string(&m.key)) return std::nullopt;
            s.skip_ws();
            if (!s.eat(':')) return std::nullopt;
            s.skip_ws();
            // White space was skipped just before, so the view begins at the value's first
            // character: { "a" : 1 } gives the value 1 without blanks.
            size_t from = s.pos();
            if (!s.value()) return std::nullopt;
            m.value = text.substr(from, s.pos() - from);
            out.push_back(std::move(m));
            s.skip_ws();
            if (s.eat(',')) continue;
            if (s.eat('}')) break;
            return std::nullopt;
        }
    }
    s.skip_ws();
    // Anything but white space after the closing brace, such as a second object, refuses the text
    // as a whole.
    if (!s.at_end()) return std::nullopt;
    return out;
}

std::string json_key(std::string_view key) {
    static const char * hex = "0123456789abcdef";
    std::string out = "\"";
    for (char ch : key) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xF];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

std::optional<std::string> with_members_replaced(std::string_view text, std::initializer_list<std::string_view> drop,
                                                 std::string_view tail) {
    auto members = raw_members(text);
    if (!members) return std::nullopt;
    std::string out = "{";
    for (const auto & m : *members) {
        if (std::find(drop.begin(), drop.end(), m.key) != drop.end()) continue;
        out += json_key(m.key);
        out += ':';
        out += m.value;
        out += ',';
    }
    // Each member kept above ended with a comma, so the tail must hold at least one member. With
    // {"a":1,"rev":3}, "rev" dropped and the tail "rev":4, the result is {"a":1,"rev":4}.
    out += tail;
    out += '}';
    return out;
}

void drop_byte_order_mark(std::string & text) {
    // The mark must be gone before raw_members sees the text, which accepts only white space ahead
    // of the opening brace.
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    if (text.starts_with(kBom)) text.erase(0, kBom.size());
}

}  // namespace vault
