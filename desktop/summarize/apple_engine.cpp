/*
 * Writes a summary with the on-device model, shrinking the transcript until its prompt fits.
 * via_apple asks for the summary only if the prompt's estimated size is within the budget.
 * Otherwise it groups the lines into parts, has notes_of write notes on each, and starts over with
 * the notes in place of the lines. Both kinds of request go through apple_ask, whose TooLong
 * result lets callers retry with less text, while a fault ends the summary. One deadline and one
 * control cover all the rounds.
 */
#include "summarize/apple_engine.h"

#include <algorithm>
#include <cstdio>

#include "i18n/i18n.h"
#include "intelligence/intelligence.h"
#include "platform/text.h"
#include "refine/helper.h"
#include "summarize/prompt.h"

namespace summarize {

namespace {

constexpr std::uint64_t kDefaultContext = 4096;
constexpr std::size_t kCharsPerToken = 3;
constexpr std::size_t kSummaryReserve = 1200;
constexpr std::size_t kPartReserve = 800;
constexpr int kAttempts = 4;
constexpr std::size_t kSmallestPart = 200;
constexpr std::size_t kPieceMargin = 40;

std::size_t chars(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n) platform::next_char(s, i);
    return n;
}

// The sizes are unsigned, so a plain subtraction would wrap to a huge budget when a reserve
// exceeds the context; 1000 minus 1200 gives 0 here.
std::size_t minus(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }

SummaryFault too_long_fault() { return failed(intelligence::reason_text("contextExceeded")); }

}  // namespace

std::vector<Line> parts_of(const Line & line, std::size_t size) {
    std::vector<Line> out;
    // With a size of 0 the inner loop would never advance `i` and the outer one would not end. Ten
    // characters at size 4 give pieces of 4, 4 and 2; an empty text gives none.
    size = std::max<std::size_t>(size, 1);
    const std::string_view text = line.text;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        for (std::size_t n = 0; n < size && i < text.size(); ++n) platform::next_char(text, i);
        out.push_back({line.speaker, std::string(text.substr(start, i - start)), line.t});
    }
    return out;
}

Asked apple_ask(const std::filesystem::path & worker, const std::string & instructions, const std::string & prompt,
                bool summary_shape, const Call & call) {
    if (call.control->closed()) return cancelled_fault();
    const auto left = call.time_left();
    if (left.count() == 0) return failed(i18n::message("native.apple.timeout", {{"seconds", kLimitSeconds}}));
    const auto r = intelligence::respond(worker, instructions, prompt, summary_shape ? 1000 : 600, summary_shape, left,
                                         call.control, *call.runs);
    switch (r.kind) {
        case intelligence::Response::Answer: return r.text;
        case intelligence::Response::Cancelled: return cancelled_fault();
        case intelligence::Response::TimedOut:
            return failed(i18n::message("native.apple.timeout", {{"seconds", kLimitSeconds}}));
        case intelligence::Response::Failed: break;
    }
    // Kept apart from the faults because callers can still answer it with a shorter prompt.
    if (r.code == "contextExceeded") return TooLong{};
    std::fprintf(stderr, "summarize: Apple Intelligence refused (%s): %s\n", r.code.c_str(), r.detail.c_str());
    return failed(intelligence::reason_text(r.code));
}

Outcome apple_summary(const std::string & answer) {
    if (const auto reply = parse_json(answer)) {
        if (reply->summary.empty()) return Outcome::of(failed(i18n::text("native.summarize.modelEmpty")));
        return Outcome::of(SummaryOut{reply->summary, open_actions(reply->actions), kAppleEngine});
    }
    // A reply with an opening brace that did not parse is refused as broken JSON. Text without one
    // is taken as the summary itself, with no actions.
    if (answer.find('{') != std::string::npos)
        return Outcome::of(no_summary_in("native.summarize.modelNoJson", answer));
    const std::string_view text = platform::trim_white_space(answer);
    if (text.empty()) return Outcome::of(failed(i18n::text("native.summarize.modelEmpty")));
    return Outcome::of(SummaryOut{std::string(text), {}, kAppleEngine});
}

std::variant<std::vector<std::string>, SummaryFault> notes_of(const std::filesystem::path & worker, const std::string & title,
                                                              const std::vector<Line> & lines, const Call & call) {
    const std::string prompt = replace_all(kPartNotesTemplate, "{{title}}", title) + "\n\n" + transcript_text(lines);
    Asked asked = apple_ask(worker, std::string(kPartInstructions), prompt, false, call);
    if (auto * text = std::get_if<std::string>(&asked)) return std::vector<std::string>{*text};
    if (auto * fault = std::get_if<SummaryFault>(&asked)) return *fault;
    // A single line is not halved, which ends the recursion. Five lines split into 2 and 3, and
    // the first half's notes go before the second's to keep the transcript's order.
    if (lines.size() < 2) return too_long_fault();
    const std::size_t half = lines.size() / 2;
    auto first = notes_of(worker, title, std::vector<Line>(lines.begin(), lines.begin() + half), call);
    if (std::holds_alternative<SummaryFault>(first)) return first;
    auto second = notes_of(worker, title, std::vector<Line>(lines.begin() + half, lines.end()), call);
    if (std::holds_alternative<SummaryFault>(second)) return second;
    auto & notes = std::get<std::vector<std::string>>(first);
    for (auto & n : std::get<std::vector<std::string>>(second)) notes.push_back(std::move(n));
    return first;
}

Outcome via_apple(const std::string & title, const std::optional<std::string> & note, const std::vector<Line> & lines,
                  const std::optional<std::string> & templ, const Call & call) {
    const auto worker = refine::find_helper("sagebox");
    if (!worker) return Outcome::of(failed(intelligence::reason_text("helperMissing")));
    const auto avail = intelligence::check_with(*worker, *call.runs);
    if (!avail.available) return Outcome::of(failed(intelligence::reason_text(avail.reason.value_or("noAnswer"))));

    const std::size_t context = avail.context_size.value_or(kDefaultContext);
    // With the default context this is (4096 - 1200) * 3 = 8688 characters. part_budget starts
    // from (4096 - 800) * 3 = 9888 and loses the notes template, the title and the two line breaks
    // notes_of puts before the transcript.
    std::size_t budget = minus(context, kSummaryReserve) * kCharsPerToken;
    const std::size_t part_budget =
        minus(minus(context, kPartReserve) * kCharsPerToken, chars(kPartNotesTemplate) + chars(title) + 2);
    std::vector<Line> current = lines;

    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const std::string prompt = build_prompt(title, note, current, templ);
        if (chars(prompt) <= budget) {
            Asked asked = apple_ask(*worker, std::string(kSectionInstructions), prompt, true, call);
            if (auto * text = std::get_if<std::string>(&asked)) return apple_summary(*text);
            if (auto * fault = std::get_if<SummaryFault>(&asked)) return Outcome::of(*fault);
            // The model found the prompt too long although the estimate let it through, so the
            // budget is halved for this and later rounds: 8688 becomes 4344.
            budget /= 2;
        }
        // Nothing would read notes made in the last round, so four attempts allow at most three
        // reductions.
        if (attempt == kAttempts - 1) return Outcome::of(too_long_fault());

        const std::size_t base = chars(build_prompt(title, note, {}, templ));
        // What is left beside the prompt's fixed text, but at least half the budget: with 8688 and
        // a base of 6000, 4344 rather than 2688. The floor of 200 below also keeps `size -
        // kPieceMargin` from wrapping.
        std::size_t size = std::max(minus(budget, base), budget / 2);
        size = std::max(std::min(size, part_budget), kSmallestPart);

        std::vector<Line> cut;
        for (const auto & l : current) {
            if (chars(line_text(l)) > size) {
                // parts_of counts the bare text while the test above counts line_text, so 40
                // characters are held back for what that adds.
                for (auto & piece : parts_of(l, size - kPieceMargin)) cut.push_back(std::move(piece));
            } else {
                cut.push_back(l);
            }
        }
        std::vector<std::vector<Line>> parts(1);
        std::size_t count = 0;
        for (auto & l : cut) {
            const std::size_t n = chars(line_text(l));
            // The 1 counts a separator per line. At size 200, a line of 120 leaves count at 121,
            // and one of 79 then makes 201 and opens a new part. An empty part takes its line
            // whatever the length.
            if (!parts.back().empty() && count + n + 1 > size) {
                parts.emplace_back();
                count = 0;
            }
            parts.back().push_back(std::move(l));
            count += n + 1;
        }
        if (parts.back().empty()) parts.pop_back();

        std::vector<std::string> notes;
        for (const auto & part : parts) {
            auto got = notes_of(*worker, title, part, call);
            if (auto * fault = std::get_if<SummaryFault>(&got)) return Outcome::of(*fault);
            for (auto & n : std::get<std::vector<std::string>>(got)) notes.push_back(std::move(n));
        }
        current.clear();
        // Notes carry no speaker or time, and follow the order of the parts they came from.
        for (auto & n : notes) current.push_back({"", std::move(n), std::nullopt});
    }
    return Outcome::of(too_long_fault());
}

}  // namespace summarize
