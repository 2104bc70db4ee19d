// The one JSON reader for inputs that refuse a key given twice in one object
// (page messages, command arguments, browser-view bodies, settings files,
// workers' answers). The plain parser keeps the last of two equal keys and so
// hides the second one; this reader parses the same way but notes every key
// that an object repeats, at any depth, and where that object stands.
//
// Time and memory are linear in the text: each object keeps one set of the
// keys it holds (a repeat is found in constant time), and every container
// is written down once with its step from the one around it, so a repeat's
// place is one index, however deep it lies and however many repeats there
// are.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/json.h"
#include "platform/result.h"

namespace commands {

// The containers of one text, each with its step from the container around
// it (a member name, or an array position as decimal text).
struct JsonPlaces;

struct RepeatedKey {
    std::string key;

    // From the root to the object that holds the key twice: member names,
    // and array positions as decimal text. Empty for the root object.
    // Built on each call, as long as the object lies deep.
    std::vector<std::string> path() const;
    // The first step of path(), nothing for the root object; at once.
    std::optional<std::string> first_step() const;

    // "duplicate field `key`", the record readers' refusal.
    std::string message() const;

    // Where the repeat lies: the object among `places`, seen from `skip`
    // levels below the root.
    std::shared_ptr<const JsonPlaces> places;
    std::uint32_t object = 0;
    std::uint32_t skip = 0;
};

struct StrictJson {
    Json value;
    std::vector<RepeatedKey> repeats;  // in the order the second keys appear

    // The same value and repeats seen from one level down: only the repeats
    // inside member `key`, with that step taken off their paths.
    std::vector<RepeatedKey> repeats_inside(std::string_view key) const;
};

// Whether arrays and objects in `text` nest deeper than `most` (brackets
// inside strings do not count). A value nested far too deep cannot be copied
// or written out: each level takes a stack frame.
bool nests_deeper(std::string_view text, std::size_t most);

// Parses exactly like Json::parse (it throws Json::parse_error for text that
// is no JSON; a repeated key keeps the place of its first and the value of
// its last) and notes the repeated keys.
StrictJson read_noting_repeats(std::string_view text);

// The value of text that is JSON without any repeated key. The failure is the
// parser's message, or "duplicate field `key`" for the first repeated key.
platform::Result<Json> read_strict(std::string_view text);

// The same as a plain yes or no, for readers that count every fault as "not
// the record" (settings files, workers' lines).
std::optional<Json> parse_strict(std::string_view text);

}  // namespace commands
