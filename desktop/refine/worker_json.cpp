#include "refine/worker_json.h"

#include <cmath>
#include <cstring>
#include <set>
#include <vector>

namespace refine {

using commands::Json;

namespace {

bool white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && white(s.front())) s.remove_prefix(1);
    while (!s.empty() && white(s.back())) s.remove_suffix(1);
    return s;
}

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

JsonFault data_fault(std::string_view text) { return at("Data", trimmed(text), trimmed(text).size()); }

std::variant<Json, JsonFault> read_worker_json(std::string_view raw, std::initializer_list<std::string_view> fields) {
    const std::string_view text = trimmed(raw);
    std::vector<std::set<std::string>> open;
    bool twice = false;
    const Json::parser_callback_t check = [&](int, Json::parse_event_t event, Json & parsed) {
        if (event == Json::parse_event_t::object_start) {
            open.emplace_back();
        } else if (event == Json::parse_event_t::object_end) {
            if (!open.empty()) open.pop_back();
        } else if (event == Json::parse_event_t::key && !open.empty()) {
            const std::string key = parsed.get<std::string>();
            bool known = false;
            for (auto f : fields) known = known || f == key;
            if (known && !open.back().insert(key).second) twice = true;
        }
        return true;
    };
    try {
        Json value = Json::parse(text, check);
        if (twice) return data_fault(text);
        return value;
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
        return bits ^ static_cast<int64_t>(static_cast<uint64_t>(bits >> 63) >> 1);
    };
    return key(a) < key(b);
}

double round_ms(double seconds) { return std::round(seconds * 1000.0) / 1000.0; }

}  // namespace refine
