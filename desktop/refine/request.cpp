/*
 * Turns the JSON argument of a start command into a typed request, then judges its values in a
 * separate pass. The first pass is built from small readers that call each other down to single
 * numbers and strings; the first value of the wrong shape throws and ends the whole read. It
 * accepts unknown step names, reversed ranges and empty lists. These are for request_fault, which
 * takes the finished record and returns a sentence instead of throwing, so a request has to pass
 * both before its values can be relied on.
 */
#include "refine/request.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "commands/call.h"
#include "refine/plugin_use.h"
#include "vault/ids.h"

namespace refine {

using commands::Json;
using commands::TypeMismatch;
using commands::invalid_type;
using commands::as_bool;
using commands::as_string;

namespace {

// The pointer leads into the given object and holds only while that object lives unchanged. A key
// with a null value is found, so null goes on to the reader; use optional where null should mean
// absent.
const Json * member(const Json & obj, const char * key) {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// Only absence is reported as missing; a null value is handed to the reader of the field.
const Json & required(const Json & obj, const char * key) {
    const Json * v = member(obj, key);
    if (!v) throw TypeMismatch(std::string("missing field `") + key + "`");
    return *v;
}

// Present and not null; null and absent both count as absent.
const Json * optional(const Json & obj, const char * key) {
    const Json * v = member(obj, key);
    return v && !v->is_null() ? v : nullptr;
}

void expect_object(const Json & v, const char * what) {
    if (!v.is_object()) throw TypeMismatch(invalid_type(v, what));
}

// Takes whole numbers as well as fractions. Integers beyond 2^53 may be rounded to the nearest
// double.
double read_number(const Json & v) {
    if (!v.is_number()) throw TypeMismatch(invalid_type(v, "f64"));
    return v.get<double>();
}

// An unsigned integer no larger than `max`: a JSON integer, or a fraction
// that holds a whole number (negative zero counts as zero).
uint64_t read_unsigned(const Json & v, uint64_t max, const char * what) {
    if (v.is_number_unsigned()) {
        const uint64_t n = v.get<uint64_t>();
        if (n > max) throw TypeMismatch("invalid value: " + commands::describe(v) + ", expected " + what);
        return n;
    }
    // Parsed integers of zero or more were handled above, so what arrives here is negative.
    if (v.is_number_integer()) throw TypeMismatch("invalid value: " + commands::describe(v) + ", expected " + what);
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // The bound is exclusive: the largest u64 has no double of its own
        // and rounds up to 2^64, which no u64 holds.
        if (std::isfinite(d) && d == std::floor(d) && d > -1.0 && d < static_cast<double>(max) + 1.0) {
            // With a maximum of 4294967295, 3.0 becomes 3, while 3.5 fails the floor test and
            // 4294967296.0 the bound. The bounds must come before the cast, which is undefined for
            // a double outside the target's range.
            return d == 0.0 ? 0 : static_cast<uint64_t>(d);
        }
        throw TypeMismatch("invalid value: " + commands::describe(v) + ", expected " + what);
    }
    throw TypeMismatch(invalid_type(v, what));
}

// Reads the items in order with the given reader, whose return type becomes the element type. The
// first item that throws discards the whole list; an empty array gives an empty list.
template <class F>
auto read_list(const Json & v, F && item) -> std::vector<decltype(item(v))> {
    if (!v.is_array()) throw TypeMismatch(invalid_type(v, "a sequence"));
    std::vector<decltype(item(v))> out;
    out.reserve(v.size());
    for (const Json & x : v) out.push_back(item(x));
    return out;
}

// Braces evaluate from left to right, so a missing "from" is reported before a missing "to". Sign
// and order are left to time_span.
TimeRange read_range(const Json & v) {
    expect_object(v, "struct TimeRange");
    return TimeRange{read_number(required(v, "from")), read_number(required(v, "to"))};
}

RefineSectionInput read_section(const Json & v) {
    expect_object(v, "struct RefineSectionInput");
    RefineSectionInput s;
    s.sectionId = as_string(required(v, "sectionId"));
    s.ranges = read_list(required(v, "ranges"), read_range);
    return s;
}

SplitSpan read_span(const Json & v) {
    expect_object(v, "struct SplitSpan");
    SplitSpan s;
    s.sectionId = as_string(required(v, "sectionId"));
    s.audioStart = read_number(required(v, "audioStart"));
    s.audioEnd = read_number(required(v, "audioEnd"));
    s.meetingStart = read_number(required(v, "meetingStart"));
    return s;
}

// A reader in its own right, so that read_match can pass it to read_list: each group is itself a
// list of spans.
std::vector<SplitSpan> read_spans(const Json & v) { return read_list(v, read_span); }

// Both keys must be there, but either list may be empty at this point; request_fault refuses that
// later.
MatchInput read_match(const Json & v) {
    expect_object(v, "struct MatchInput");
    MatchInput m;
    m.phrases = read_spans(required(v, "phrases"));
    m.groups = read_list(required(v, "groups"), read_spans);
    return m;
}

bool in_list(const std::string & v, std::initializer_list<const char *> list) {
    for (const char * x : list)
        if (v == x) return true;
    return false;
}

// Equal ends are accepted, so 5 to 5 passes as an empty range while 5 to 4 does not. The finite
// test is what keeps infinity out, as the comparisons alone would let it through.
bool time_span(const TimeRange & r) {
    return std::isfinite(r.from) && std::isfinite(r.to) && r.from >= 0.0 && r.to >= 0.0 && r.to >= r.from;
}

// Stricter than for a range: the audio must have a length, so 5 to 5 is refused here.
bool time_span(const SplitSpan & s) {
    const bool finite = std::isfinite(s.audioStart) && std::isfinite(s.audioEnd) && std::isfinite(s.meetingStart);
    return finite && s.audioStart >= 0.0 && s.audioEnd >= 0.0 && s.meetingStart >= 0.0 && s.audioStart < s.audioEnd;
}

}  // namespace

// Fields are read in a fixed order, so with several bad values the earliest in this order decides
// the message.
RefineStartRequest request_from_json(const Json & value) {
    expect_object(value, "struct RefineStartRequest");
    RefineStartRequest r;
    r.sessionId = as_string(required(value, "sessionId"));
    r.steps = read_list(required(value, "steps"), as_string);
    // Looked up with member, not optional: an absent key keeps the default, but null reaches
    // read_list and is refused as no sequence.
    if (const Json * v = member(value, "sections")) r.sections = read_list(*v, read_section);
    if (const Json * v = member(value, "channel")) r.channel = as_string(*v);
    // From here, null means the same as leaving the key out. The cast to 32 bits loses nothing,
    // because read_unsigned has already applied that maximum.
    if (const Json * v = optional(value, "maxVoices"))
        r.maxVoices = static_cast<uint32_t>(read_unsigned(*v, std::numeric_limits<uint32_t>::max(), "u32"));
    if (const Json * v = optional(value, "lang")) r.lang = as_string(*v);
    if (const Json * v = optional(value, "wordsPluginId")) r.wordsPluginId = as_string(*v);
    if (const Json * v = optional(value, "spans")) r.spans = read_spans(*v);
    if (const Json * v = optional(value, "threshold")) r.threshold = read_number(*v);
    if (const Json * v = optional(value, "match")) r.match = read_match(*v);
    if (const Json * v = member(value, "live")) r.live = as_bool(*v);
    if (const Json * v = member(value, "audioGenerations")) {
        if (!v->is_object()) throw TypeMismatch(invalid_type(*v, "a map"));
        // Any text is taken as a key here; request_fault checks that it is a vault id.
        for (const auto & [k, g] : v->items())
            r.audioGenerations[k] = read_unsigned(g, std::numeric_limits<uint64_t>::max(), "u64");
    }
    return r;
}

std::string quoted(const std::string & text) {
    std::string out = "\"";
    // Unsigned bytes keep the parts of UTF-8 characters at 0x80 and above from turning negative
    // and being taken for control characters; they are copied unchanged.
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

// Stops at the first fault. Ids, names and spans are checked before the rules that tie steps to
// their input, and optional values are checked even when no named step uses them.
std::optional<std::string> request_fault(const RefineStartRequest & req) {
    if (!vault::safe(req.sessionId)) return "the session id is not a vault id";
    if (req.steps.empty()) return "no step is named";
    for (const auto & step : req.steps)
        if (!in_list(step, {"words", "diarize", "split", "match"})) return "unknown step " + quoted(step);
    // The comparison is exact, so "Mic" is unknown.
    if (!in_list(req.channel, {"mic", "sys", "mono", "stereo"})) return "unknown channel " + quoted(req.channel);
    for (const auto & section : req.sections) {
        if (!vault::safe(section.sectionId)) return "a section id is not a vault id";
        for (const auto & range : section.ranges)
            if (!time_span(range)) return "section " + section.sectionId + " has a range that is not a time span";
    }
    for (const auto & [id, generation] : req.audioGenerations)
        if (!vault::safe(id)) return "a recording's section id is not a vault id";

    // Gathers pointers to the spans of both the split and the match, so one loop applies the same
    // checks to them. They point into the request, which stays unchanged during the call.
    std::vector<const SplitSpan *> all;
    if (req.spans)
        for (const auto & s : *req.spans) all.push_back(&s);
    if (req.match) {
        for (const auto & s : req.match->phrases) all.push_back(&s);
        for (const auto & g : req.match->groups)
            for (const auto & s : g) all.push_back(&s);
    }
    for (const SplitSpan * s : all) {
        if (!vault::safe(s->sectionId)) return "a span's section id is not a vault id";
        if (!time_span(*s)) return "a span is not a time span";
    }

    // Found in a pass of their own, because the rules below depend on the whole list of steps and
    // not on their order.
    bool has_match = false, has_split = false;
    for (const auto & step : req.steps) {
        has_match = has_match || step == "match";
        has_split = has_split || step == "split";
    }
    if (has_match) {
        // Naming "match" twice is refused here as well, since it is the count that is tested.
        if (req.steps.size() != 1) return "a match is the only step of its job";
        if (req.channel == "stereo") return "a match is of one channel";
        if (!req.match) return "a match names no phrase and no group";
        if (req.match->phrases.empty()) return "a match names no phrase";
        if (req.match->groups.size() < 2) return "a match needs two groups or more, each with a span";
        // Phrases and the spans of all groups count together: 5000 phrases with two groups of 7500
        // make 20000 and pass, one span more does not.
        std::size_t spans = req.match->phrases.size();
        for (const auto & g : req.match->groups) {
            if (g.empty()) return "a match needs two groups or more, each with a span";
            spans += g.size();
        }
        if (spans > 20000) return "a match names too many spans";
    }
    if (has_split) {
        // A split may share its job with other steps, such as words, but its spans must be given;
        // an empty list is treated like none.
        if (!req.spans || req.spans->empty()) return "a split names no span";
        if (req.channel == "stereo") return "a split is of one channel";
    }
    // Both ends are excluded, so exactly 0 and exactly 1 are refused, as are infinity and
    // not-a-number.
    if (req.threshold && !(std::isfinite(*req.threshold) && *req.threshold > 0.0 && *req.threshold < 1.0))
        return "the threshold is not between 0 and 1";
    // Both limits are included: 1 and 64 pass, 0 and 65 do not. Without a value there is nothing
    // to check.
    if (req.maxVoices && (*req.maxVoices < 1 || *req.maxVoices > 64)) return "the voice limit is not between 1 and 64";
    if (req.wordsPluginId) {
        if (!is_words_plugin(*req.wordsPluginId)) return "the words plugin is not known";
    }
    return std::nullopt;
}

}  // namespace refine
