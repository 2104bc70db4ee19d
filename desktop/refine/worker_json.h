// Reading a worker's one JSON answer on its standard output, with the
// reader's error class and position for the log when it fails.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "commands/json.h"

namespace refine {

struct JsonFault {
    std::string kind;  // "Io", "Syntax", "Data" or "Eof"
    std::size_t line = 1;
    std::size_t column = 0;
    // "<kind> at line <line>, column <column>"
    std::string detail() const;
};

// The text without the white space of JSON and of a worker's lines (space,
// tab, line feed, form feed, carriage return) at both ends.
std::string_view trim_white(std::string_view s);

// The text, trimmed of white space at both ends, read as exactly one JSON
// value. A key of `fields` given twice in one object is a Data fault.
std::variant<commands::Json, JsonFault> read_worker_json(std::string_view text,
                                                          std::initializer_list<std::string_view> fields);

// A Data fault at the end of the text (a value of the wrong shape).
JsonFault data_fault(std::string_view text);

// Total order of doubles (IEEE 754 totalOrder): -NaN < -inf < ... < -0 <
// +0 < ... < +inf < +NaN.
bool total_less(double a, double b);

// Rounds half away from zero to the millisecond.
double round_ms(double seconds);

}  // namespace refine
