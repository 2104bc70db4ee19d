// The on-device engine: the system's language model through sagebox. Its
// context is small, so the prompt's size is estimated in characters (three
// per token) against the context the worker reports; a section that does
// not fit is first reduced to notes of parts, and the summary is written
// from the notes. The text never leaves the computer.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "summarize/call.h"
#include "summarize/records.h"

namespace summarize {

inline constexpr const char * kAppleEngine = "Apple Intelligence";

Outcome via_apple(const std::string & title, const std::optional<std::string> & note, const std::vector<Line> & lines,
                  const std::optional<std::string> & templ, const Call & call);

// One model request: the text, "too long" (the prompt exceeds the model's
// context), or a fault.
struct TooLong {};
using Asked = std::variant<std::string, TooLong, SummaryFault>;
Asked apple_ask(const std::filesystem::path & worker, const std::string & instructions, const std::string & prompt,
                bool summary_shape, const Call & call);

Outcome apple_summary(const std::string & answer);

// The notes of a part, split in halves while the model finds it too long.
std::variant<std::vector<std::string>, SummaryFault> notes_of(const std::filesystem::path & worker, const std::string & title,
                                                              const std::vector<Line> & lines, const Call & call);

// A line's text cut into pieces of `size` characters, each keeping the
// line's speaker and time label.
std::vector<Line> parts_of(const Line & line, std::size_t size);

}  // namespace summarize
