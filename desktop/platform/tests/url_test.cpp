#include <gtest/gtest.h>

#include "../../../tests/addresses/tricky.h"
#include "platform/url.h"

namespace {

struct Case {
    const char * input;
    const char * href;  // nullptr: refused
};

TEST(Url, ParsesAndNormalisesWebAddresses) {
    const Case cases[] = {
        {"https://example.com", "https://example.com/"},
        {"  https://example.com/a  ", "https://example.com/a"},
        {"HTTPS://Example.COM/Path", "https://example.com/Path"},
        {"http://example.com:80/x", "http://example.com/x"},
        {"https://example.com:443", "https://example.com/"},
        {"https://example.com:8443/", "https://example.com:8443/"},
        {"https:example.com", "https://example.com/"},
        {"http:\\\\example.com\\a\\b", "http://example.com/a/b"},
        {"http://example.com/a/./b/../c", "http://example.com/a/c"},
        {"http://example.com/a/%2e%2E/b", "http://example.com/b"},
        {"http://example.com/..", "http://example.com/"},
        {"http://example.com/a b?c d#e f", "http://example.com/a%20b?c%20d#e%20f"},
        {"http://example.com/?q='x'", "http://example.com/?q=%27x%27"},
        {"http://user:pa:ss@example.com/", "http://user:pa%3Ass@example.com/"},
        {"http://a@b@example.com/", "http://a%40b@example.com/"},
        {"http://0x7f.1/", "http://127.0.0.1/"},
        {"http://2130706433/", "http://127.0.0.1/"},
        {"http://[::1]:4545/mcp", "http://[::1]:4545/mcp"},
        {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
        {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
        {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
        {"http://ex\tam\nple.com/", "http://example.com/"},
        {"http://bücher.de/", "http://xn--bcher-kva.de/"},
        {"http://", nullptr},
        {"https:///", nullptr},
        {"http://user@/", nullptr},
        {"http://exa mple.com/", nullptr},
        {"http://example.com:99999/", nullptr},
        {"http://example.com:8o/", nullptr},
        {"http://256.1.1.1/", nullptr},
        {"http://1.2.3.4.5/", nullptr},
        {"http://[::1/", nullptr},
        {"http://[1::2::3]/", nullptr},
        {"example.com", nullptr},
        {"", nullptr},
        {"1http://x/", nullptr},
    };
    for (const auto & c : cases) {
        auto url = platform::parse_url(c.input);
        if (!c.href) {
            EXPECT_FALSE(url.has_value()) << c.input << " -> " << (url ? url->href() : "");
            continue;
        }
        ASSERT_TRUE(url.has_value()) << c.input;
        EXPECT_EQ(url->href(), c.href) << c.input;
    }
}

TEST(Url, OtherSchemesAreOnlyRecognised) {
    for (const char * input : {"mailto:someone@example.com", "file:///etc/passwd", "javascript:alert(1)", "data:,x"}) {
        auto url = platform::parse_url(input);
        ASSERT_TRUE(url.has_value()) << input;
        EXPECT_FALSE(url->special) << input;
        EXPECT_FALSE(url->host.has_value()) << input;
    }
}

TEST(Url, OriginKeepsSchemeHostAndPort) {
    EXPECT_EQ(platform::parse_url("https://user:pw@Svc.Example.com:8443/a?b#c")->origin(), "https://svc.example.com:8443");
    EXPECT_EQ(platform::parse_url("https://svc.example.com:443/")->origin(), "https://svc.example.com");
}

// One reading for what connects: the shared table of tricky addresses, each
// either refused or read as the standard reads it (the interface's test
// checks the same rows against the browser's URL).
TEST(Url, WebAddressesReadOneWayOrNotAtAll) {
    for (const auto & t : ossler_test::tricky_addresses()) {
        const auto url = platform::parse_web_address(t.address);
        if (!t.href) {
            EXPECT_FALSE(url) << t.why << ": " << t.address << " -> " << (url ? url->href() : "");
            continue;
        }
        ASSERT_TRUE(url) << t.why << ": " << t.address << ": " << url.error();
        EXPECT_EQ(url->href(), *t.href) << t.why;
    }
    const std::pair<const char *, const char *> reasons[] = {
        {"http://a\\b", "it holds a backslash"},
        {"http://a b", "it holds a control character or a blank"},
        {"http://a\x7f", "it holds a control character or a blank"},
        {"https://user:pw@a.example/", "it names a user or password before the host"},
        {"wss://a.example", "it is not an http or https address"},
        {"", "it is not an http or https address"},
    };
    for (const auto & [input, reason] : reasons) EXPECT_EQ(platform::parse_web_address(input).error(), reason) << input;
}

}  // namespace
