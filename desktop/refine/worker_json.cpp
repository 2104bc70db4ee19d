/*
 * Turns a worker's raw output into one JSON value or a fault with a kind and position. Reading
 * trims the text first, so positions count from its first byte that is not white space. Parser
 * errors and shape errors both go through the same byte count to line and column. The ordering and
 * rounding helpers at the end stand alone and share no state.
 */
#include "refine/worker_json.h"

#include <cmath>
#include <cstring>

#include "commands/strict_json.h"

namespace refine {

using commands::Json;

namespace {

bool white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Line and column (1-based line, column of the last byte read) of a byte
// count into the text.
JsonFault at(std::string kind, std::string_view text, std::size_t bytes) {
    JsonFault f{std::move(kind), 1, 0};
    bytes = std::min(bytes, text.size());
    for (std::size_t i = 0; i < bytes; ++i) {
        if (text[i] == '\n') {
            ++f.line;
            f.column = 0;
        } else {
            ++f.column;
        }
    }
    return f;
}

}  // namespace

std::string JsonFault::detail() const {
    return kind + " at line " + std::to_string(line) + ", column " + std::to_string(column);
}

std::string_view trim_white(std::string_view s) {
    while (!s.empty() && white(s.front())) s.remove_prefix(1);
    while (!s.empty() && white(s.back())) s.remove_suffix(1);
    return s;
}

JsonFault data_fault(std::string_view text) { return at("Data", trim_white(text), trim_white(text).size()); }

std::variant<Json, JsonFault> read_worker_json(std::string_view raw, std::initializer_list<std::string_view> fields) {
    const std::string_view text = trim_white(raw);
    try {
        commands::StrictJson read = commands::read_noting_repeats(text);
        // Only repeats of the listed keys are refused; other repeated keys pass.
        for (const auto & r : read.repeats)
            for (auto f : fields)
                if (f == r.key) return data_fault(text);
        // This catch must precede the general one, since parse_error derives from Json::exception.
        return std::move(read.value);
    } catch (const Json::parse_error & e) {
        const bool eof = e.byte >= text.size() + 1 || std::strstr(e.what(), "unexpected end of input") != nullptr;
        return at(eof ? "Eof" : "Syntax", text, e.byte);
    } catch (const Json::exception &) {
        return data_fault(text);
    }
}

bool total_less(double a, double b) {
    const auto key = [](double v) {
        int64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        // For a negative number the shift gives a mask of 63 ones, which reverses the order by
        // magnitude; positive numbers keep their bits. So -0 becomes -1 and sorts just below +0,
        // which is 0.
        return bits ^ static_cast<int64_t>(static_cast<uint64_t>(bits >> 63) >> 1);
    };
    return key(a) < key(b);
}

// 0.0625 s becomes 62.5, then 63, then 0.063.
double round_ms(double seconds) { return std::round(seconds * 1000.0) / 1000.0; }

}  // namespace refine
