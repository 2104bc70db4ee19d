// Fuzzes the strict JSON reader that page messages, command arguments,
// browser-view bodies, settings files and workers' answers go through. It
// must read exactly what the JSON library reads, to the same value where no
// key is repeated, and say of every repeated key where it lies: a path of
// member names and array positions that leads, in the value, to an object
// holding that key.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "commands/json.h"
#include "commands/strict_json.h"

namespace {

using commands::Json;

// The value at `path` below `v`, or nothing when a step does not lead on.
const Json * walk(const Json & v, const std::vector<std::string> & path) {
    const Json * at = &v;
    for (const auto & step : path) {
        if (at->is_object()) {
            const auto it = at->find(step);
            if (it == at->end()) return nullptr;
            at = &*it;
        } else if (at->is_array()) {
            std::size_t i = 0;
            for (char c : step) {
                if (c < '0' || c > '9') return nullptr;
                i = i * 10 + static_cast<std::size_t>(c - '0');
            }
            if (step.empty() || i >= at->size()) return nullptr;
            at = &(*at)[i];
        } else {
            return nullptr;
        }
    }
    return at;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    std::optional<Json> plain;
    try {
        plain = Json::parse(text);
    } catch (const Json::exception &) {
    }
    std::optional<commands::StrictJson> read;
    try {
        read = commands::read_noting_repeats(text);
    } catch (const Json::exception &) {
    }
    if (plain.has_value() != read.has_value()) std::abort();
    if (commands::parse_strict(text).has_value() != (read && read->repeats.empty())) std::abort();
    if (!read) return 0;
    if (read->repeats.empty() && *plain != read->value) std::abort();
    for (const auto & r : read->repeats) {
        const auto path = r.path();
        const Json * holder = walk(read->value, path);
        if (!holder || !holder->is_object() || !holder->contains(r.key)) std::abort();
        const auto first = r.first_step();
        if (path.empty() != !first.has_value() || (first && *first != path.front())) std::abort();
        if (r.message().empty()) std::abort();
        if (!first) continue;
        // Seen from the member it lies in, the path loses its first step.
        bool found = false;
        for (const auto & inside : read->repeats_inside(*first))
            found = found || (inside.key == r.key && inside.path() == std::vector<std::string>(path.begin() + 1, path.end()));
        if (!found) std::abort();
    }
    return 0;
}
