#include "summarize/values.h"


#include "platform/text.h"

namespace summarize {

std::string safe_endpoint_label(std::string_view a) {
    a = a.substr(0, a.find_first_of("?#"));
    const auto sep = a.find("://");
    if (sep == std::string_view::npos) return std::string(a);
    const std::string_view scheme = a.substr(0, sep);
    std::string_view rest = a.substr(sep + 3);
    std::string_view authority = rest, path;
    if (auto slash = rest.find('/'); slash != std::string_view::npos) {
        authority = rest.substr(0, slash);
        path = rest.substr(slash + 1);
    }
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string out(scheme);
    out.append("://").append(authority);
    if (!path.empty()) out.append(1, '/').append(path);
    return out;
}

namespace {

// The white-space-separated word that starts at or after `i`, empty when
// none does; `i` ends after it. The command is UTF-8 text (it comes from
// JSON); words end at Unicode white space.
std::string_view next_word(std::string_view command, std::size_t & i) {
    std::size_t start = std::string_view::npos;
    while (i < command.size()) {
        const std::size_t at = i;
        const bool space = platform::is_white_space(platform::next_char(command, i));
        if (start == std::string_view::npos) {
            if (!space) start = at;
        } else if (space) {
            return command.substr(start, at - start);
        }
    }
    return start == std::string_view::npos ? std::string_view() : command.substr(start);
}

// Whether the word is a shell variable assignment "NAME=value".
bool assignment(std::string_view word) {
    const auto eq = word.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
    const auto c0 = static_cast<unsigned char>(word[0]);
    if (c0 >= '0' && c0 <= '9') return false;
    for (const char c : word.substr(0, eq)) {
        const auto u = static_cast<unsigned char>(c);
        if (!((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_')) return false;
    }
    return true;
}

}  // namespace

std::string first_word(std::string_view command) {
    std::size_t i = 0;
    const std::string_view word = next_word(command, i);
    return word.empty() ? std::string(command) : std::string(word);
}

std::string program_word(std::string_view command) {
    std::size_t i = 0;
    std::string_view word = next_word(command, i);
    if (word.empty()) return std::string(command);
    // Variables set for the program ("KEY=sk-... llm") often hold a key:
    // the word shown is the program's. A value with quotes or expansions
    // hides where the words end, so no word is shown then.
    while (assignment(word)) {
        if (word.find_first_of("'\"\\$`") != std::string_view::npos) return {};
        word = next_word(command, i);
        if (word.empty()) return {};
    }
    return std::string(word);
}

std::string cli_name(std::string_view command) {
    const std::string word = program_word(command);
    const auto slash = word.rfind('/');
    return slash == std::string::npos ? word : word.substr(slash + 1);
}

}  // namespace summarize
