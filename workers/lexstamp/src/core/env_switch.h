// The three ways the worker reads an environment switch. Each switch says
// at the place it is read which rule applies.
#pragma once

#include <cstdlib>
#include <cstring>

namespace core_env {

// Set at all, whatever its value (even empty).
inline bool present(const char * name) { return std::getenv(name) != nullptr; }

// Set, non-empty and not exactly "0".
inline bool on(const char * name) {
    const char * v = std::getenv(name);
    return v && *v && std::strcmp(v, "0") != 0;
}

// Set, non-empty and not starting with "0".
inline bool on_unless_leading_zero(const char * name) {
    const char * v = std::getenv(name);
    return v && *v && v[0] != '0';
}

// Set to exactly this value.
inline bool equals(const char * name, const char * value) {
    const char * v = std::getenv(name);
    return v && std::strcmp(v, value) == 0;
}

// A flag with a default: unset or empty keeps the default, exactly "0" is
// off, any other value is on.
inline bool flag(const char * name, bool fallback) {
    const char * v = std::getenv(name);
    if (!v || !*v) return fallback;
    return std::strcmp(v, "0") != 0;
}

// A number read with the C library's text-to-integer rule when the variable
// is set and non-empty, else the default.
inline int number(const char * name, int fallback) {
    const char * v = std::getenv(name);
    if (!v || !*v) return fallback;
    return std::atoi(v);
}

}  // namespace core_env
