/*
 * Routes a tool call by name to the function that does the work, and wraps outcomes in the result
 * shape clients receive. call() checks the name, then the limits, and only then starts a tool; the
 * tools read their arguments with text_arg and answer through ok() or err().
 */
#include "mcp_tools/tools.h"

#include <algorithm>

#include "mcp_tools/steps.h"
#include "platform/text.h"

namespace mcp_tools {

bool is_local_tool(std::string_view name) { return std::find(kNames.begin(), kNames.end(), name) != kNames.end(); }

Json ok(const Json & value) {
    // With the replace handler, invalid UTF-8 in a value becomes a replacement character; the
    // default handler would throw.
    return Json{{"content", Json::array({Json{{"type", "text"},
                                              {"text", value.dump(-1, ' ', false, Json::error_handler_t::replace)}}})},
                {"structuredContent", value}};
}

Json err(std::string_view message) {
    return Json{{"content", Json::array({Json{{"type", "text"}, {"text", message}}})}, {"isError", true}};
}

std::optional<std::string> text_arg(const Json & arguments, std::string_view key) {
    if (!arguments.is_object()) return std::nullopt;
    const auto it = arguments.find(key);
    if (it == arguments.end() || !it->is_string()) return std::nullopt;
    // Texts out of a parsed request are well-formed UTF-8.
    const std::string_view trimmed = platform::trim_white_space(it->get_ref<const std::string &>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

Json call(const std::vector<std::filesystem::path> & folders, std::string_view name, const Json & arguments,
          Deadline deadline) {
    if (!is_local_tool(name)) return err("The local MCP tool \"" + std::string(name) + "\" does not exist.");
    if (auto refusal = over_limit(name, arguments)) return err(*refusal);
    if (name == "vault_search") return vault_search(folders, arguments, deadline);
    if (name == "transcribe_file") return transcribe_file(arguments, deadline);
    // Only "summarize" can still get here. A name added to kNames needs its own branch above, or
    // it would run as a summary.
    return summarize_text(folders, arguments, deadline);
}

}  // namespace mcp_tools
