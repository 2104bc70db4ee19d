// Result<T>: a value or one message, the shape of every "success or one
// message" operation of the desktop program. Status is Result<void>.
// Result<T, E> holds an error of type E instead of a message where callers
// need more than text to decide what to do.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace platform {

struct Failure {
    std::string message;
};

inline Failure fail(std::string message) { return Failure{std::move(message)}; }

template <class T, class E = Failure>
class Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(E e) : v_(std::in_place_index<1>, std::move(e)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T & value() { return std::get<0>(v_); }
    const T & value() const { return std::get<0>(v_); }
    T & operator*() { return value(); }
    const T & operator*() const { return value(); }
    T * operator->() { return &value(); }
    const T * operator->() const { return &value(); }
    // The message for a Failure, the error itself otherwise.
    const auto & error() const {
        if constexpr (std::is_same_v<E, Failure>)
            return std::get<1>(v_).message;
        else
            return std::get<1>(v_);
    }

private:
    std::variant<T, E> v_;
};

template <>
class Result<void, Failure> {
public:
    Result() = default;
    Result(Failure f) : failed_(true), message_(std::move(f.message)) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string & error() const { return message_; }

private:
    bool failed_ = false;
    std::string message_;
};

using Status = Result<void>;

}  // namespace platform
