/*
 * Builds a colon-separated search path with fixed folders ahead of the inherited PATH, so a
 * program present in both is found in the fixed ones first.
 */
#include "harness/cli_path.h"

#include <cstdlib>

#include "platform/text.h"

namespace harness {

std::string cli_path() {
    const char * h = std::getenv("HOME");
    const std::string home = h ? h : "";
    std::string out = home + "/.opencode/bin:" + home + "/.local/bin:" + home + "/.bun/bin:" + home +
                      "/.npm-global/bin:/opt/homebrew/bin:/usr/local/bin";
    if (const char * p = std::getenv("PATH"); p && platform::valid_utf8(p)) out += std::string(":") + p;
    return out;
}

}  // namespace harness
