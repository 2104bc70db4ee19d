#include "tray/snapshot.h"

#include <vector>

#include "commands/call.h"
#include "commands/strict_json.h"

namespace tray {

namespace {

using commands::Json;
using commands::TypeMismatch;
using commands::invalid_type;

constexpr const char * kFields[] = {"active", "session", "listening", "hearing", "waiting", "error",
                                    "summarizing", "title", "section", "heard", "lastLine", "speaking",
                                    "canStop", "restart", "page", "seq", "locale"};
constexpr std::size_t kFieldCount = sizeof kFields / sizeof kFields[0];

bool read_bool(const Json & v) {
    if (!v.is_boolean()) throw TypeMismatch(invalid_type(v, "a boolean"));
    return v.get<bool>();
}

std::string read_string(const Json & v) {
    if (!v.is_string()) throw TypeMismatch(invalid_type(v, "a string"));
    return v.get<std::string>();
}

std::optional<std::string> read_opt_string(const Json & v) {
    if (v.is_null()) return std::nullopt;
    return read_string(v);
}

std::uint64_t read_seq(const Json & v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) throw TypeMismatch("invalid value: " + commands::describe(v) + ", expected u64");
    throw TypeMismatch(invalid_type(v, "u64"));
}

std::vector<std::string> read_names(const Json & v) {
    if (!v.is_array()) throw TypeMismatch(invalid_type(v, "a sequence"));
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const Json & item : v) out.push_back(read_string(item));
    return out;
}

// An enumeration value: its name as a string, or the one-key object form
// {"name": null}.
template <class E, std::size_t N>
E read_enum(const Json & v, const char * const (&names)[N], const E (&values)[N], const char * what) {
    std::string text;
    if (v.is_object()) {
        if (v.size() != 1) throw TypeMismatch("invalid length " + std::to_string(v.size()) + ", expected map with a single key");
        if (!v.begin().value().is_null()) throw TypeMismatch(invalid_type(v.begin().value(), "unit variant"));
        text = v.begin().key();
    } else if (v.is_string()) {
        text = v.get<std::string>();
    } else {
        throw TypeMismatch(invalid_type(v, what));
    }
    std::string expected;
    for (std::size_t i = 0; i < N; ++i) {
        if (text == names[i]) return values[i];
        expected += (i ? ", `" : "`") + std::string(names[i]) + "`";
    }
    throw TypeMismatch("unknown variant `" + text + "`, expected one of " + expected);
}

Session read_session(const Json & v) {
    static const char * const names[] = {"none", "local", "attached"};
    static const Session values[] = {Session::None, Session::Local, Session::Attached};
    return read_enum(v, names, values, "enum Session");
}

std::optional<Hearing> read_hearing(const Json & v) {
    if (v.is_null()) return std::nullopt;
    static const char * const names[] = {"listening", "reconnecting", "not_hearing"};
    static const Hearing values[] = {Hearing::Listening, Hearing::Reconnecting, Hearing::NotHearing};
    return read_enum(v, names, values, "enum Hearing");
}

void read_field(Snapshot & s, std::size_t field, const Json & v) {
    switch (field) {
        case 0: s.active = read_bool(v); break;
        case 1: s.session = read_session(v); break;
        case 2: s.listening = read_bool(v); break;
        case 3: s.hearing = read_hearing(v); break;
        case 4: s.waiting = read_opt_string(v); break;
        case 5: s.error = read_opt_string(v); break;
        case 6: s.summarizing = read_bool(v); break;
        case 7: s.title = read_string(v); break;
        case 8: s.section = read_opt_string(v); break;
        case 9: s.heard = read_names(v); break;
        case 10: s.lastLine = read_opt_string(v); break;
        case 11: s.speaking = read_bool(v); break;
        case 12: s.canStop = read_bool(v); break;
        case 13: s.restart = read_opt_string(v); break;
        case 14: s.page = read_string(v); break;
        case 15: s.seq = read_seq(v); break;
        case 16: s.locale = read_string(v); break;
        default: break;
    }
}

}  // namespace

Snapshot snapshot_from_json(const Json & value) {
    Snapshot s;
    if (value.is_array()) {
        if (value.size() > kFieldCount)
            throw TypeMismatch("invalid length " + std::to_string(value.size()) + ", expected struct Snapshot with 17 elements");
        for (std::size_t i = 0; i < value.size(); ++i) read_field(s, i, value[i]);
        return s;
    }
    if (!value.is_object()) throw TypeMismatch(invalid_type(value, "struct Snapshot"));
    for (std::size_t i = 0; i < kFieldCount; ++i) {
        if (auto it = value.find(kFields[i]); it != value.end()) read_field(s, i, *it);
    }
    return s;
}

platform::Result<Snapshot> read_snapshot(std::string_view text) {
    auto value = commands::read_strict(text);
    if (!value) return platform::fail(value.error());
    try {
        return snapshot_from_json(*value);
    } catch (const TypeMismatch & e) {
        return platform::fail(e.what());
    }
}

}  // namespace tray
