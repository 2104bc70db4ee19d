// One command call: its name, its argument payload, the application handle,
// the argument decoding every command uses, and the outcome it answers.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "commands/app.h"
#include "commands/json.h"
#include "commands/strict_json.h"

namespace commands {

// The arguments of a call: one JSON object keyed by camelCase names, or raw
// bytes when the caller sent something that is no JSON. An argument whose
// text gave a key twice (the argument's own key, or a key anywhere inside its
// value) cannot be read: decoding it fails with "duplicate field `key`".
class Payload {
public:
    Payload() : value_(Json::object()) {}
    static Payload object(Json value);
    // The arguments as read from text, each repeat charged to the argument
    // it lies in.
    static Payload from_read(StrictJson read);
    // The arguments {key: value} for one value read from text (a request
    // body handed on whole); every repeat in it is charged to `key`.
    static Payload one_argument(std::string key, StrictJson read);
    // Parses JSON text; text that does not parse becomes a bytes payload.
    static Payload from_text(std::string_view text);
    static Payload bytes(std::string raw);

    bool is_bytes() const { return bytes_; }
    const Json & json() const { return value_; }
    // Why argument `key` cannot be read; nothing when it can.
    const std::string * unreadable(std::string_view key) const;

private:
    bool bytes_ = false;
    Json value_;
    std::map<std::string, std::string, std::less<>> unreadable_;
};

// A failed argument decoding; what() is the whole reply message
// "invalid args `key` for command `name`: reason".
struct ArgError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A value of the wrong kind inside a record; what() is the JSON reader's
// type message. Record decoders throw it; Request turns it into ArgError.
struct TypeMismatch : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The JSON reader's description of a value, e.g. `string "x"`, `integer 5`.
std::string describe(const Json & value);
// "invalid type: <describe(found)>, expected <wanted>".
std::string invalid_type(const Json & found, std::string_view wanted);

// Plain values inside a record; a value of another kind throws TypeMismatch.
std::string as_string(const Json & v);
// A string, or nothing for null.
std::optional<std::string> as_opt_string(const Json & v);
bool as_bool(const Json & v);
// A sequence of strings.
std::vector<std::string> as_strings(const Json & v);
// A whole number from 0 up; `wanted` names it in the message ("u64").
std::uint64_t as_unsigned(const Json & v, std::string_view wanted);

// Reads a record given as an object (by key) or as an array (by position).
// `fields` lists the keys in field order; `read` takes (index, value). An
// array longer than the record, or a value of another kind, throws
// TypeMismatch naming the record as `what`.
template <class Read>
void read_record(const Json & v, std::span<const std::string_view> fields, std::string_view what, Read read) {
    if (v.is_object()) {
        std::size_t i = 0;
        for (std::string_view f : fields) {
            if (auto it = v.find(std::string(f)); it != v.end()) read(i, *it);
            ++i;
        }
    } else if (v.is_array()) {
        if (v.size() > fields.size())
            throw TypeMismatch("invalid length " + std::to_string(v.size()) + ", expected " + std::string(what) +
                               " with " + std::to_string(fields.size()) + " elements");
        for (std::size_t i = 0; i < v.size(); ++i) read(i, v[i]);
    } else {
        throw TypeMismatch(invalid_type(v, what));
    }
}

template <class Read>
void read_record(const Json & v, std::initializer_list<std::string_view> fields, std::string_view what, Read read) {
    read_record(v, std::span<const std::string_view>(fields.begin(), fields.size()), what, std::move(read));
}

// A record read from a file's text: nothing when the text is no JSON, gives
// a key twice in one object, or `decode` refuses it.
template <class Decode>
auto parse_record(std::string_view text, Decode decode) -> std::optional<decltype(decode(std::declval<const Json &>()))> {
    const auto v = parse_strict(text);
    if (!v) return std::nullopt;
    try {
        return decode(*v);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

// What a command answers: a success value (null when the operation has no
// result) or a failure value (a message string, or the summary fault record).
struct Outcome {
    bool ok = true;
    Json value;

    static Outcome success(Json value = nullptr) { return {true, std::move(value)}; }
    static Outcome failure(std::string message) { return {false, Json(std::move(message))}; }
    static Outcome failure_value(Json value) { return {false, std::move(value)}; }
};

class Request {
public:
    Request(std::string name, Payload payload, AppHandle app)
        : name_(std::move(name)), payload_(std::move(payload)), app_(std::move(app)) {}

    const std::string & name() const { return name_; }
    const AppHandle & app() const { return app_; }

    // Required and optional arguments by kind. Absent optional keys and null
    // give none; any failure throws ArgError with the full message.
    std::string string(std::string_view key) const;
    std::optional<std::string> opt_string(std::string_view key) const;
    bool boolean(std::string_view key) const;
    std::optional<bool> opt_bool(std::string_view key) const;
    std::optional<std::uint64_t> opt_u64(std::string_view key) const;
    std::optional<std::uint64_t> opt_count(std::string_view key) const;
    std::vector<std::string> strings(std::string_view key) const;
    std::optional<std::map<std::string, std::string>> opt_string_map(std::string_view key) const;

    // A required record, handed to `decode` (which may throw TypeMismatch).
    template <class F>
    auto record(std::string_view key, F && decode) const -> decltype(decode(std::declval<const Json &>())) {
        const Json & v = required(key);
        try {
            return decode(v);
        } catch (const TypeMismatch & e) {
            throw error(key, e.what());
        }
    }

    // An optional record (nothing when absent or null), handed to `decode`
    // (which may throw TypeMismatch).
    template <class F>
    auto optional_record(std::string_view key, F && decode) const
        -> std::optional<decltype(decode(std::declval<const Json &>()))> {
        const Json * v = optional(key);
        if (!v) return std::nullopt;
        try {
            return decode(*v);
        } catch (const TypeMismatch & e) {
            throw error(key, e.what());
        }
    }

    // The message for a failed argument.
    ArgError error(std::string_view key, std::string_view reason) const;

private:
    const Json & readable(std::string_view key) const;  // the arguments, when `key` can be read from them
    const Json & required(std::string_view key) const;  // present and not null
    const Json * optional(std::string_view key) const;  // nullptr for absent or null

    std::string name_;
    Payload payload_;
    AppHandle app_;
};

}  // namespace commands
