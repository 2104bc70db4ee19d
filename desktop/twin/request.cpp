#include "twin/request.h"

#include <malloc.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <sodium.h>

#include "platform/text.h"
#include "platform/url.h"
#include "twin/view.h"

namespace twin {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Calls f(key, raw value or nothing) for every "&" piece of the query.
template <class F>
bool each_query_piece(std::string_view target, F f) {
    const auto q = target.find('?');
    if (q == std::string_view::npos) return false;
    std::string_view rest = target.substr(q + 1);
    for (;;) {
        const auto amp = rest.find('&');
        const std::string_view piece = rest.substr(0, amp);
        const auto eq = piece.find('=');
        const bool stop = eq == std::string_view::npos ? f(piece, std::optional<std::string_view>())
                                                       : f(piece.substr(0, eq), std::optional(piece.substr(eq + 1)));
        if (stop) return true;
        if (amp == std::string_view::npos) return false;
        rest.remove_prefix(amp + 1);
    }
}

}  // namespace

std::string percent_decode(std::string_view text) {
    std::string plus_as_space(text);
    std::replace(plus_as_space.begin(), plus_as_space.end(), '+', ' ');
    return platform::lossy_utf8(platform::percent_decode(plus_as_space));
}

std::optional<std::string> query(std::string_view target, std::string_view name) {
    std::optional<std::string> found;
    each_query_piece(target, [&](std::string_view key, std::optional<std::string_view> value) {
        if (!value || key != name) return false;
        found = percent_decode(*value);
        return true;
    });
    return found;
}

bool query_has_key(std::string_view target, std::string_view name) {
    return each_query_piece(target, [&](std::string_view key, std::optional<std::string_view>) { return key == name; });
}

bool same_secret(std::string_view a, std::string_view b) {
    return a.size() == b.size() && (a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0);
}

bool cookie_matches(std::string_view header, std::string_view name, std::string_view value) {
    for (;;) {
        const auto semi = header.find(';');
        const std::string_view piece = trim(header.substr(0, semi));
        const auto eq = piece.find('=');
        if (eq != std::string_view::npos && piece.substr(0, eq) == name && same_secret(piece.substr(eq + 1), value))
            return true;
        if (semi == std::string_view::npos) return false;
        header.remove_prefix(semi + 1);
    }
}

std::optional<std::string> page_locale(std::string_view header) {
    for (;;) {
        const auto semi = header.find(';');
        const std::string_view piece = trim(header.substr(0, semi));
        const auto eq = piece.find('=');
        if (eq != std::string_view::npos && piece.substr(0, eq) == "tavelle-locale") {
            std::string v(trim(percent_decode(piece.substr(eq + 1))));
            for (char & c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (v == "de-x-du") v = "de";
            if (v == "en" || v == "de" || v == "de-x-sie") return v;
        }
        if (semi == std::string_view::npos) return std::nullopt;
        header.remove_prefix(semi + 1);
    }
}

std::optional<std::uint64_t> unsigned_decimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

// What parsing makes of each body byte at most: the lexer's token buffer
// and its copy for error messages, then the parsed value, beside the body.
constexpr std::size_t kJsonRoomPerByte = 5;

// Bodies from this size on are parsed on one thread of their own. The
// allocator keeps memory per thread: the parser's growing buffers would
// otherwise stay behind in the arena of every connection thread that ever
// parsed a large body, instead of in one.
constexpr std::size_t kLargeJson = 1u << 20;

class LargeParser {
public:
    static LargeParser & get() {
        static LargeParser * p = new LargeParser();  // lives as long as the process
        return *p;
    }

    // Parses on the parser's thread (or here when it cannot run); throws
    // what the parser throws.
    commands::StrictJson parse(std::string_view text) {
        std::packaged_task<commands::StrictJson()> task([text] { return commands::read_noting_repeats(text); });
        auto result = task.get_future();
        if (!submit(task)) task();
        return result.get();
    }

private:
    bool submit(std::packaged_task<commands::StrictJson()> & task) {
        std::lock_guard lock(mu_);
        if (!started_) {
            started_ = true;
            running_ = http::spawn_thread([this] { run(); });
        }
        if (!running_) return false;
        queue_.push_back(&task);
        wake_.notify_one();
        return true;
    }

    void run() {
        for (;;) {
            std::packaged_task<commands::StrictJson()> * task = nullptr;
            {
                std::unique_lock lock(mu_);
                wake_.wait(lock, [&] { return !queue_.empty(); });
                task = queue_.front();
                queue_.pop_front();
            }
            (*task)();
            ::malloc_trim(0);
        }
    }

    std::mutex mu_;
    std::condition_variable wake_;
    std::deque<std::packaged_task<commands::StrictJson()> *> queue_;
    bool started_ = false, running_ = false;
};

namespace {

// No record of the page nests anywhere near this deep. A value nested much
// deeper cannot be handled at all: copying it or writing it out takes one
// stack frame per level, and a body of a few megabytes of brackets would
// end the program.
constexpr std::size_t kMaxNesting = 16384;

}  // namespace

JsonBody body_json(http::Exchange & ex) {
    JsonBody out;
    const auto & body = ex.read_body(kMaxJsonBody, kJsonRoomPerByte);
    if (!body.ok()) {
        out.status = body.status;
        out.error = body.error;
        return out;
    }
    if (commands::nests_deeper(body.bytes, kMaxNesting)) {
        out.status = 400;
        out.error = "The request contains invalid JSON: the value is nested more than " + std::to_string(kMaxNesting) +
                    " levels deep";
        ex.drop_body_bytes();
        return out;
    }
    try {
        out.read = body.bytes.size() >= kLargeJson ? LargeParser::get().parse(body.bytes)
                                                  : commands::read_noting_repeats(body.bytes);
    } catch (const nlohmann::json::exception & e) {
        out.status = 400;
        out.error = "The request contains invalid JSON: " + platform::lossy_utf8(e.what());
    }
    // The parsed value is all a route reads from here on.
    ex.drop_body_bytes();
    return out;
}

ByteRange parse_range(std::optional<std::string_view> header, std::uint64_t n) {
    constexpr std::string_view kUnit = "bytes=";
    if (!header || header->substr(0, kUnit.size()) != kUnit) return {};
    const std::string_view rest = header->substr(kUnit.size());
    const auto dash = rest.find('-');
    if (dash == std::string_view::npos) return {};
    const std::string_view first = rest.substr(0, dash), last = rest.substr(dash + 1);
    std::uint64_t start = 0, end = 0;
    if (first.empty()) {
        if (last.empty()) return {};
        if (n == 0) return {ByteRange::Unsatisfiable};
        const auto suffix = unsigned_decimal(last);
        if (!suffix) return {};
        start = *suffix > n ? 0 : n - *suffix;
        end = n - 1;
    } else if (n > 0) {
        const auto s = unsigned_decimal(first);
        if (!s) return {};
        start = *s;
        end = n - 1;
        if (!last.empty()) {
            const auto e = unsigned_decimal(last);
            if (!e) return {};
            end = std::min(*e, n - 1);
        }
    }
    if (start >= n || end < start) return {ByteRange::Unsatisfiable};
    return {ByteRange::Part, start, end};
}

}  // namespace twin
