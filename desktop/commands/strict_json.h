// The one JSON reader for inputs that refuse a key given twice in one object
// (page messages, command arguments, browser-view bodies, settings files,
// workers' answers). The plain parser keeps the last of two equal keys and so
// hides the second one; this reader parses the same way but notes every key
// that an object repeats, at any depth, and where that object stands.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/json.h"
#include "platform/result.h"

namespace commands {

struct RepeatedKey {
    // From the root to the object that holds the key twice: member names,
    // and array positions as decimal text. Empty for the root object.
    std::vector<std::string> path;
    std::string key;

    // "duplicate field `key`", the record readers' refusal.
    std::string message() const;
};

struct StrictJson {
    Json value;
    std::vector<RepeatedKey> repeats;  // in the order the second keys appear

    // The same value and repeats seen from one level down: only the repeats
    // inside member `key`, with that step taken off their paths.
    std::vector<RepeatedKey> repeats_inside(std::string_view key) const;
};

// Parses exactly like Json::parse (it throws Json::parse_error for text that
// is no JSON) and notes the repeated keys.
StrictJson read_noting_repeats(std::string_view text);

// The value of text that is JSON without any repeated key. The failure is the
// parser's message, or "duplicate field `key`" for the first repeated key.
platform::Result<Json> read_strict(std::string_view text);

// The same as a plain yes or no, for readers that count every fault as "not
// the record" (settings files, workers' lines).
std::optional<Json> parse_strict(std::string_view text);

}  // namespace commands
