// Fuzzes what the summaries read from outside: the language model's reply
// (reasoning blocks, the JSON object inside the text, its action items, the
// excerpt shown in an error) and a transcript given as plain text, which is
// made into lines, summed up by the plain extract and put into a prompt.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/text.h"
#include "summarize/endpoint.h"
#include "summarize/extract.h"
#include "summarize/prompt.h"
#include "summarize/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const std::string stripped = summarize::strip_reasoning(std::string(text));
    if (stripped.size() > text.size()) std::abort();
    if (const auto reply = summarize::parse_json(stripped)) (void)summarize::open_actions(reply->actions);
    const std::string excerpt = summarize::output_excerpt(text);
    if (platform::char_count(excerpt) > 200) std::abort();

    const auto lines = summarize::lines_from_text(text);
    (void)summarize::heuristic(lines);
    (void)summarize::build_prompt(text.substr(0, 80), std::string(text.substr(0, 200)), lines, std::nullopt);
    (void)summarize::replace_all(text, "{{title}}", text.substr(0, 16));
    return 0;
}
