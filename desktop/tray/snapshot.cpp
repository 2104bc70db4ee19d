/*
 * Turns the page's JSON into a Snapshot, either from a parsed value or from text.
 * commands::read_record matches the input against kFields and calls back with a field's index,
 * which read_field maps to a member and its type. A value of the wrong kind is thrown as
 * TypeMismatch; read_snapshot turns that into a failed result, while snapshot_from_json lets it
 * through to the caller.
 */
#include "tray/snapshot.h"

#include <vector>

#include "commands/call.h"
#include "commands/strict_json.h"

namespace tray {

namespace {

using commands::Json;
using commands::TypeMismatch;
using commands::invalid_type;

// The position of a name here is the case number in read_field, and the order is also that of the
// array form. A new field needs the same place in this list, in the switch and in Snapshot.
constexpr std::string_view kFields[] = {"active", "session", "listening", "hearing", "waiting", "error",
                                        "summarizing", "title", "section", "heard", "lastLine", "speaking",
                                        "canStop", "restart", "page", "seq", "locale"};

// An enumeration value: its name as a string, or the one-key object form
// {"name": null}.
template <class E, std::size_t N>
E read_enum(const Json & v, const char * const (&names)[N], const E (&values)[N], const char * what) {
    // Both forms are reduced to a name first: "local" and {"local": null} give the same value,
    // while {"local": 1} and an object with no key or two keys are refused.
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
    // Collects the names passed over, so the list is complete only when none matched, as in
    // "expected one of `none`, `local`, `attached`".
    std::string expected;
    for (std::size_t i = 0; i < N; ++i) {
        if (text == names[i]) return values[i];
        expected += (i ? ", `" : "`") + std::string(names[i]) + "`";
    }
    throw TypeMismatch("unknown variant `" + text + "`, expected one of " + expected);
}

Session read_session(const Json & v) {
    // Names and values are paired by index, so both arrays must keep the same order.
    static const char * const names[] = {"none", "local", "attached"};
    static const Session values[] = {Session::None, Session::Local, Session::Attached};
    return read_enum(v, names, values, "enum Session");
}

std::optional<Hearing> read_hearing(const Json & v) {
    // Null has to be taken here, because read_enum accepts only strings and objects at the top
    // level.
    if (v.is_null()) return std::nullopt;
    static const char * const names[] = {"listening", "reconnecting", "not_hearing"};
    static const Hearing values[] = {Hearing::Listening, Hearing::Reconnecting, Hearing::NotHearing};
    return read_enum(v, names, values, "enum Hearing");
}

void read_field(Snapshot & s, std::size_t field, const Json & v) {
    switch (field) {
        case 0: s.active = commands::as_bool(v); break;
        case 1: s.session = read_session(v); break;
        case 2: s.listening = commands::as_bool(v); break;
        case 3: s.hearing = read_hearing(v); break;
        case 4: s.waiting = commands::as_opt_string(v); break;
        case 5: s.error = commands::as_opt_string(v); break;
        case 6: s.summarizing = commands::as_bool(v); break;
        case 7: s.title = commands::as_string(v); break;
        case 8: s.section = commands::as_opt_string(v); break;
        case 9: s.heard = commands::as_strings(v); break;
        case 10: s.lastLine = commands::as_opt_string(v); break;
        case 11: s.speaking = commands::as_bool(v); break;
        case 12: s.canStop = commands::as_bool(v); break;
        case 13: s.restart = commands::as_opt_string(v); break;
        case 14: s.page = commands::as_string(v); break;
        case 15: s.seq = commands::as_unsigned(v, "u64"); break;
        case 16: s.locale = commands::as_string(v); break;
        default: break;
    }
}

}  // namespace

Snapshot snapshot_from_json(const Json & value) {
    Snapshot s;
    // Fields for which no callback comes keep the defaults of the fresh Snapshot.
    commands::read_record(value, kFields, "struct Snapshot", [&](std::size_t i, const Json & v) { read_field(s, i, v); });
    return s;
}

platform::Result<Snapshot> read_snapshot(std::string_view text) {
    auto value = commands::read_strict(text);
    // Text that does not parse ends here with the parser's own error, before any field is looked
    // at.
    if (!value) return platform::fail(value.error());
    try {
        return snapshot_from_json(*value);
    } catch (const TypeMismatch & e) {
        return platform::fail(e.what());
    }
}

}  // namespace tray
