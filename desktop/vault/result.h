// Results of vault operations: a value, or the message the user sees.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vault {

// A user-facing text (already in the active locale) or a fixed English
// sentence for developer-facing refusals.
struct Message {
    std::string text;
};

template <class T>
class Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(Message m) : v_(std::move(m)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T & value() { return std::get<0>(v_); }
    const T & value() const { return std::get<0>(v_); }
    T & operator*() { return value(); }
    const T & operator*() const { return value(); }
    T * operator->() { return &value(); }
    const T * operator->() const { return &value(); }
    const std::string & message() const { return std::get<1>(v_).text; }

private:
    std::variant<T, Message> v_;
};

// Nothing on success, the message on failure.
using Status = std::optional<Message>;

}  // namespace vault
