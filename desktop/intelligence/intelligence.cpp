/*
 * Asks a worker program about the on-device model and turns what it prints into results. Both
 * questions start a process and read the last line of its output that is JSON, so other output
 * around that line does no harm. availability() finds the worker, runs check_with() and shares the
 * answer through a cache behind a mutex. respond() is not cached: it sends one JSON request and
 * sorts the end of the process and its output into a Response. The codes from both can go to
 * reason_text() for the user's wording.
 */
#include "intelligence/intelligence.h"

#include <sys/utsname.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "agents/capture.h"
#include "i18n/i18n.h"
#include "platform/atomic_file.h"
#include "platform/os_release.h"
#include "platform/text.h"
#include "refine/helper.h"

namespace intelligence {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kCheckSeconds = 10;
constexpr auto kCacheAge = std::chrono::seconds(30);

// The error_code overload does not throw for a missing temporary folder; "/tmp" stands in then.
std::string temp_folder() {
    std::error_code ec;
    const fs::path t = fs::temp_directory_path(ec);
    return ec ? std::string("/tmp") : t.string();
}

// The last line of the output that parses as JSON, read from the end; each
// line without its line end and trimmed.
std::optional<nlohmann::json> last_json_line(std::string_view text) {
    std::size_t end = text.size();
    for (;;) {
        // The test for 0 keeps end - 1 from wrapping round. For "1\nbye\n" the lines tried are the
        // empty one after the last line end, then "bye", then "1", which parses. A bare number
        // counts as JSON, so callers check for an object themselves.
        const auto nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
        const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
        const std::string_view line = platform::trim_white_space(text.substr(start, end - start));
        if (!line.empty()) {
            auto v = nlohmann::json::parse(line, nullptr, false);
            if (!v.is_discarded()) return v;
        }
        if (nl == std::string_view::npos) return std::nullopt;
        end = nl;
    }
}

// VERSION_ID of /etc/os-release (the system's product version here), or "".
std::string os_release_version() {
    auto text = platform::read_file("/etc/os-release");
    if (!text) return {};
    return std::string(platform::os_release_field(*text, "VERSION_ID").value_or(""));
}

struct Cached {
    std::mutex m;
    std::optional<std::pair<Availability, Clock::time_point>> value;
};

Cached & checked() {
    static Cached c;
    return c;
}

}  // namespace

// Bytes are made valid UTF-8 first, so that the loop below can step through whole characters.
// Trailing NULs go before the trimming, which lets white space in front of them be trimmed too.
std::string clean_version(std::string_view raw) {
    std::string v = platform::lossy_utf8(raw);
    while (!v.empty() && v.back() == '\0') v.pop_back();
    v = std::string(platform::trim_white_space(v));
    if (v.empty()) return "?";
    for (std::size_t i = 0; i < v.size();) {
        const char32_t c = platform::next_char(v, i);
        // Refuses the control characters below 32, DEL (127) and the C1 range up to 159; one of
        // them inside the text spoils the whole version.
        if (c < 32 || (c >= 127 && c <= 159)) return "?";
    }
    return v;
}

Availability check_with(const fs::path & worker, harness::Runs & runs) {
    const auto captured = agents::capture_in(worker.string(), {"--check"}, temp_folder(), {}, kCheckSeconds, runs);
    Availability out;
    // Set ahead of every early return: no capture, no JSON line, or an answer without a string as
    // its reason all end as "noAnswer".
    out.reason = "noAnswer";
    if (!captured) return out;
    const std::string & text = captured->text;
    const auto v = last_json_line(text);
    if (!v) return out;
    // Compared as JSON, so only the boolean true passes; the number 1 does not.
    if (v->is_object() && v->value("available", nlohmann::json()) == true) {
        out.available = true;
        out.reason.reset();
        if (auto c = v->find("contextSize"); c != v->end()) {
            if (c->is_number_unsigned() && c->get<std::uint64_t>() > 0) out.context_size = c->get<std::uint64_t>();
            // A size written as a float counts when it is whole: 8192.0 is taken, 8192.5 is not.
            // The upper bound lies below 2^64, about 1.845e19, because converting a larger double
            // to the integer type would be undefined.
            if (c->is_number_float() && c->get<double>() >= 1 && c->get<double>() < 1.8e19 &&
                c->get<double>() == static_cast<double>(static_cast<std::uint64_t>(c->get<double>())))
                out.context_size = static_cast<std::uint64_t>(c->get<double>());
        }
        return out;
    }
    if (v->is_object())
        if (auto r = v->find("reason"); r != v->end() && r->is_string()) out.reason = r->get<std::string>();
    return out;
}

Availability availability() {
    Cached & cache = checked();
    {
        std::lock_guard lock(cache.m);
        // The age is cut to whole seconds, so 29.9 s counts as 29 and is reused, while 30 s is
        // not. The lock ends with this block, so that nobody waits on it while a check runs;
        // callers who find the value too old at the same time each run their own, and the last to
        // finish is kept.
        if (cache.value && std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - cache.value->second) < kCacheAge)
            return cache.value->first;
    }
    Availability a;
    if (const auto worker = refine::find_helper("sagebox")) {
        a = check_with(*worker, harness::RUNS);
    } else {
        a.reason = "helperMissing";
    }
    std::lock_guard lock(cache.m);
    cache.value = {a, Clock::now()};
    return a;
}

Response respond(const fs::path & worker, std::string_view instructions, std::string_view prompt, std::uint64_t max_tokens,
                 bool summary_shape, std::chrono::milliseconds limit, const harness::ControlRef & control,
                 harness::Runs & runs) {
    // Keys in this order: instructions, maxTokens, prompt, shape.
    const nlohmann::json request = {{"instructions", std::string(instructions)},
                                    {"maxTokens", max_tokens},
                                    {"prompt", std::string(prompt)},
                                    {"shape", summary_shape ? "summary" : "text"}};
    const platform::Command cmd{worker.string(), {"--respond"}, {}, {}};
    // dump() throws on text that is not valid UTF-8, so instructions and prompt must be valid.
    const auto run = harness::run_process(cmd, request.dump(), limit, control, runs, temp_folder());
    Response out;
    switch (run.kind) {
        case harness::StartKind::Failed:
            out.code = "noAnswer";
            out.detail = run.error;
            return out;
        // A run refused before it started is reported like one cancelled midway.
        case harness::StartKind::Refused: out.kind = Response::Cancelled; return out;
        case harness::StartKind::Started: break;
    }
    if (run.finished.outcome == harness::Outcome::TimedOut) {
        out.kind = Response::TimedOut;
        return out;
    }
    if (run.finished.outcome == harness::Outcome::Cancelled) {
        out.kind = Response::Cancelled;
        return out;
    }
    // Holds for every return below that finds neither an error code nor a usable text.
    out.code = "noAnswer";
    const auto v = last_json_line(platform::lossy_utf8(run.finished.stdout_text));
    if (!v || !v->is_object()) return out;
    // An error is looked for before the text and whatever the exit status, so an object with both
    // fields is a failure.
    if (auto e = v->find("error"); e != v->end() && e->is_string()) {
        out.code = e->get<std::string>();
        if (auto d = v->find("detail"); d != v->end() && d->is_string()) out.detail = d->get<std::string>();
        return out;
    }
    const auto & st = run.finished.status;
    // A text counts only from a worker that ended normally with status 0; otherwise the code stays
    // "noAnswer".
    if (auto t = v->find("text"); t != v->end() && t->is_string() && st.valid && st.exited() && st.code() == 0) {
        const std::string_view text = platform::trim_white_space(t->get_ref<const std::string &>());
        if (!text.empty()) {
            out.kind = Response::Answer;
            out.text = std::string(text);
            out.code.clear();
        }
    }
    return out;
}

std::string product_version() { return clean_version(os_release_version()); }

std::string reason_text(std::string_view code) {
    static const std::pair<std::string_view, std::string_view> table[] = {
        {"busy", "native.apple.busy"},
        {"notBuilt", "native.apple.notBuilt"},
        {"guardrail", "native.apple.guardrail"},
        {"needsMacOS26", "native.apple.needsMacOS26"},
        {"modelNotReady", "native.apple.modelNotReady"},
        {"helperMissing", "native.apple.helperMissing"},
        {"contextExceeded", "native.apple.contextExceeded"},
        {"needsAppleSilicon", "native.apple.needsAppleSilicon"},
        {"deviceNotEligible", "native.apple.deviceNotEligible"},
        {"unsupportedLanguage", "native.apple.unsupportedLanguage"},
        {"appleIntelligenceNotEnabled", "native.apple.notEnabled"},
    };
    for (const auto & [c, key] : table) {
        if (c != code) continue;
        // The version is a temporary that the pair merely views. It lives to the end of this
        // return statement, by which time message() has built its own string.
        if (c == "needsMacOS26") return i18n::message(key, {{"version", product_version()}});
        return i18n::text(key);
    }
    return i18n::text("native.apple.noAnswer");
}

}  // namespace intelligence
