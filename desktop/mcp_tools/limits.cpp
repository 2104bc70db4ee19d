// The server's own check of a call's arguments against the limits the
// tool's definition advertises: the input schema of definitions.cpp is read
// here, so a limit is written down once. Only the lengths of texts are
// enforced here: a number past its range is brought into it by the tool (a
// search limit of 100 gives 25 results), a blank text counts as absent.
#include "mcp_tools/steps.h"

namespace mcp_tools {

namespace {

// Characters as a schema counts them: code points of the UTF-8 text.
std::size_t characters(std::string_view text) {
    std::size_t n = 0;
    for (const unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

}  // namespace

std::optional<std::string> over_limit(std::string_view tool, const Json & arguments) {
    if (!arguments.is_object()) return std::nullopt;
    const Json schema = input_schema(tool);
    const Json & properties = schema.at("properties");
    for (const auto & [key, value] : arguments.items()) {
        const auto property = properties.find(key);
        if (property == properties.end()) continue;
        const std::string named = "The \"" + key + "\" of " + std::string(tool);
        if (const auto most = property->find("maxLength"); most != property->end() && value.is_string()) {
            const std::size_t length = characters(value.get_ref<const std::string &>());
            if (length > most->get<std::size_t>())
                return named + " has " + std::to_string(length) + " characters, over its limit of " + most->dump() +
                       " characters. Shorten it and call again.";
        }
    }
    return std::nullopt;
}

}  // namespace mcp_tools
