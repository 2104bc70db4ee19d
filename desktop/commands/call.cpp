/*
 * Turns the argument text of a command call into typed C++ values, or into an error message that
 * names the argument and the command. A Payload is built first, together with a note of which
 * arguments hold a repeated key. Request then looks a key up through `readable`, and hands the
 * value found to an `as_*` decoder. Decoders know neither key nor command: they throw
 * TypeMismatch, which `record` and `optional_record` rethrow as ArgError with both names added.
 */
#include "commands/call.h"

#include "platform/text.h"

namespace commands {

Payload Payload::object(Json value) {
    Payload p;
    p.value_ = std::move(value);
    return p;
}

Payload Payload::from_read(StrictJson read) {
    Payload p = object(std::move(read.value));
    // Emplace keeps the first message when several repeats fall under one argument. The other
    // arguments stay readable, since the refusal comes only when a marked key is asked for.
    for (const RepeatedKey & r : read.repeats) {
        // A repeat in the object itself is an argument given twice.
        p.unreadable_.emplace(r.first_step().value_or(r.key), r.message());
    }
    return p;
}

Payload Payload::one_argument(std::string key, StrictJson read) {
    // The key is copied into the object here because the next line moves it away.
    Payload p = object(Json{{key, std::move(read.value)}});
    if (!read.repeats.empty()) p.unreadable_.emplace(std::move(key), read.repeats.front().message());
    return p;
}

Payload Payload::from_text(std::string_view text) {
    try {
        return from_read(read_noting_repeats(text));
    } catch (const Json::exception &) {
        return bytes(std::string(text));
    }
}

// The pointer leads into this payload's own map, so it must not outlive the payload.
const std::string * Payload::unreadable(std::string_view key) const {
    auto it = unreadable_.find(key);
    return it == unreadable_.end() ? nullptr : &it->second;
}

// Only the fact that bytes came is kept, not their content. The value becomes null, which no
// decoder sees because `readable` throws first.
Payload Payload::bytes(std::string /*raw*/) {
    Payload p;
    p.bytes_ = true;
    p.value_ = nullptr;
    return p;
}

namespace {

// Strings inside messages are cut so that a huge argument cannot make a huge
// reply.
std::string quoted_excerpt(const std::string & s) {
    constexpr std::size_t kMax = 64;
    // The cut counts bytes and can split a multi-byte character, so the piece goes through
    // `lossy_utf8` after cutting. A string of exactly 64 bytes stays whole; 65 letters give 64 and
    // the ellipsis.
    std::string body = s.size() > kMax ? platform::first_chars(platform::lossy_utf8(s.substr(0, kMax)), kMax) + "…"
                                       : platform::lossy_utf8(s);
    return "\"" + body + "\"";
}

}  // namespace

std::string describe(const Json & v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        // Unsigned numbers are read as such, since values above the signed 64-bit maximum would
        // not fit the case below.
        case Json::value_t::number_unsigned: return std::string("integer `").append(std::to_string(v.get<std::uint64_t>())).append("`");
        case Json::value_t::number_integer: return std::string("integer `").append(std::to_string(v.get<std::int64_t>())).append("`");
        case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
        case Json::value_t::string: return std::string("string ").append(quoted_excerpt(v.get_ref<const std::string &>()));
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "unknown value";
    }
}

std::string invalid_type(const Json & found, std::string_view wanted) {
    return "invalid type: " + describe(found) + ", expected " + std::string(wanted);
}

ArgError Request::error(std::string_view key, std::string_view reason) const {
    return ArgError("invalid args `" + std::string(key) + "` for command `" + name_ + "`: " + std::string(reason));
}

// Returns the whole argument value, not the entry for `key`. Both checks come before any lookup,
// so even an optional argument fails on a bytes payload or a repeated key instead of passing as
// absent.
const Json & Request::readable(std::string_view key) const {
    if (payload_.is_bytes())
        throw error(key, "command " + name_ + " expected a value for key " + std::string(key) +
                             " but the IPC call used a bytes payload");
    if (const std::string * why = payload_.unreadable(key)) throw error(key, *why);
    return payload_.json();
}

// A null entry counts as found and goes to the decoder, so `string` answers "invalid type: null,
// expected a string". A payload that is no object reports the key as missing.
const Json & Request::required(std::string_view key) const {
    const Json & obj = readable(key);
    if (obj.is_object()) {
        if (auto it = obj.find(key); it != obj.end()) return *it;
    }
    throw error(key, "command " + name_ + " missing required key " + std::string(key));
}

const Json * Request::optional(std::string_view key) const {
    const Json & obj = readable(key);
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
}

std::string as_string(const Json & v) {
    if (!v.is_string()) throw TypeMismatch(invalid_type(v, "a string"));
    return v.get<std::string>();
}

std::optional<std::string> as_opt_string(const Json & v) {
    if (v.is_null()) return std::nullopt;
    return as_string(v);
}

bool as_bool(const Json & v) {
    if (!v.is_boolean()) throw TypeMismatch(invalid_type(v, "a boolean"));
    return v.get<bool>();
}

std::vector<std::string> as_strings(const Json & v) {
    if (!v.is_array()) throw TypeMismatch(invalid_type(v, "a sequence"));
    std::vector<std::string> out;
    out.reserve(v.size());
    // One wrong item refuses the whole list: ["a", 5] fails with "invalid type: integer `5`,
    // expected a string".
    for (const auto & item : v) out.push_back(as_string(item));
    return out;
}

std::uint64_t as_unsigned(const Json & v, std::string_view wanted) {
    // This test must come first, because `is_number_integer` is true for unsigned numbers too. So
    // 5 is returned, -5 gives "invalid value", and 5.0 falls through to "invalid type".
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer())  // negative
        throw TypeMismatch("invalid value: " + describe(v) + ", expected " + std::string(wanted));
    throw TypeMismatch(invalid_type(v, wanted));
}

namespace {


}  // namespace

std::string Request::string(std::string_view key) const {
    return record(key, as_string);
}

std::optional<std::string> Request::opt_string(std::string_view key) const {
    return optional_record(key, as_string);
}

bool Request::boolean(std::string_view key) const { return record(key, as_bool); }

std::optional<bool> Request::opt_bool(std::string_view key) const {
    return optional_record(key, as_bool);
}

std::optional<std::uint64_t> Request::opt_u64(std::string_view key) const {
    return optional_record(key, [](const Json & v) { return as_unsigned(v, "u64"); });
}

// Decodes exactly as `opt_u64` does; only the type word in the message differs.
std::optional<std::uint64_t> Request::opt_count(std::string_view key) const {
    return optional_record(key, [](const Json & v) { return as_unsigned(v, "usize"); });
}

std::vector<std::string> Request::strings(std::string_view key) const {
    return record(key, as_strings);
}

std::optional<std::map<std::string, std::string>> Request::opt_string_map(std::string_view key) const {
    return optional_record(key, [](const Json & v) {
        if (!v.is_object()) throw TypeMismatch(invalid_type(v, "a map"));
        std::map<std::string, std::string> out;
        for (const auto & [k, item] : v.items()) out.emplace(k, as_string(item));
        return out;
    });
}

}  // namespace commands
