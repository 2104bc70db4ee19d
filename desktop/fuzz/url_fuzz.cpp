// Fuzzes the web-address reader every address the program connects to or
// trusts goes through (service and account addresses, the deployment
// record's addresses, links). A parsed address written back must read back
// as the same address, and an address the program would connect to must
// name one host that its written form names too.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    if (const auto url = platform::parse_url(text)) {
        const std::string href = url->href();
        const auto again = platform::parse_url(href);
        if (!again || again->href() != href) std::abort();
        if (url->special) {
            if (!url->host || url->path.empty() || url->path.front() != '/') std::abort();
            if (again->origin() != url->origin()) std::abort();
        }
    }
    if (const auto web = platform::parse_web_address(text)) {
        if (web->scheme != "http" && web->scheme != "https") std::abort();
        if (!web->username.empty() || !web->password.empty() || !web->host) std::abort();
        const auto again = platform::parse_web_address(web->href());
        if (!again || again->host != web->host || again->port != web->port) std::abort();
    }
    (void)platform::percent_decode(text);
    return 0;
}
