// Request reading of the browser view: decoding, query values, the
// admission cookie, byte ranges, the port rule and request heads.
#include <gtest/gtest.h>

#include "twin/http/head.h"
#include "twin/request.h"
#include "twin/secret.h"

namespace {

using twin::ByteRange;

// A plus sign becomes a blank and a percent sign with two hex digits becomes one byte. A broken
// escape stays as written, and reading goes on right after its percent sign: in "%%41" the first
// "%" is kept and "%41" still decodes, giving "%A". Decoded bytes that are not UTF-8 come out as
// U+FFFD.
TEST(PercentDecode, PlusEscapesAndBrokenEscapes) {
    const struct {
        const char * in;
        const char * out;
    } cases[] = {
        {"a+b%20c%zz%4", "a b c%zz%4"},
        {"%41%62%2b", "Ab+"},
        {"%", "%"},
        {"%%41", "%A"},
        {"100%", "100%"},
        {"%C3%A4", "\xC3\xA4"},           // ä
        {"%FF", "\xEF\xBF\xBD"},          // not UTF-8: U+FFFD
        {"caf%C3", "caf\xEF\xBF\xBD"},    // cut sequence
        {"", ""},
    };
    for (const auto & c : cases) EXPECT_EQ(twin::percent_decode(c.in), c.out) << c.in;
}

// Pieces are split at "&" and the first one that has both the exact key and a "=" wins. The value
// is decoded and keeps later "=" signs, so "k=abc=def" gives "abc=def".
TEST(Query, FirstPieceWithExactKeyAndValue) {
    const struct {
        const char * target;
        const char * key;
        // Absent and empty differ: "id=" yields an empty string, while a missing key yields
        // nullopt.
        std::optional<std::string> value;
    } cases[] = {
        {"/api/vault?id=a%20b&id=c", "id", "a b"},
        {"/api/vault?id&id=x", "id", "x"},       // a piece without "=" is skipped
        {"/api/vault?ID=x", "id", std::nullopt},  // keys compare exactly
        {"/api/vault?i%64=x", "id", std::nullopt},  // keys are not decoded
        {"/api/vault", "id", std::nullopt},
        {"/api/vault?", "id", std::nullopt},
        {"/api/vault?id=", "id", ""},
        {"/?k=abc=def", "k", "abc=def"},
        {"/a?b?k=1", "k", std::nullopt},  // only the first "?" starts the query; "b?k" is one key
        {"/x?q=1+2&k=v", "k", "v"},
    };
    for (const auto & c : cases) EXPECT_EQ(twin::query(c.target, c.key), c.value) << c.target << " " << c.key;
    // Unlike query(), this asks for the key alone, so the bare piece "path" without "=" counts as
    // present.
    EXPECT_TRUE(twin::query_has_key("/api/vault?path", "path"));
    EXPECT_TRUE(twin::query_has_key("/api/vault?id=1&path=1", "path"));
    EXPECT_FALSE(twin::query_has_key("/api/vault?paths=1", "path"));
    EXPECT_FALSE(twin::query_has_key("/api/vault", "path"));
}

TEST(Cookie, AdmissionPiece) {
    // The cookie must equal this value over its full length: one character less or one more is
    // refused in the rows below.
    const std::string s(64, 'a');
    const struct {
        std::string header;
        bool admitted;
    } cases[] = {
        {"tavelle_twin=" + s, true},
        {"a=1; tavelle_twin=" + s + "; b=2", true},
        {"  tavelle_twin=" + s + "  ", true},
        {"tavelle_twin=wrong; tavelle_twin=" + s, true},  // pieces are tried in order
        {"tavelle_twin =" + s, false},                    // a blank before "="
        {"tavelle_twin=" + s.substr(1), false},
        {"tavelle_twin=" + s + "a", false},
        {"Tavelle_twin=" + s, false},
        {"x_tavelle_twin=" + s, false},
        {"", false},
    };
    for (const auto & c : cases) EXPECT_EQ(twin::cookie_matches(c.header, "tavelle_twin", s), c.admitted) << c.header;
}

// The value is percent-decoded, trimmed and lowered before it is compared, so "%20DE%20" gives
// "de". The variant "de-x-sie" is kept as its own locale, "de-x-du" falls back to plain "de", and
// an unknown language gives none.
TEST(Cookie, PageLocale) {
    const struct {
        const char * header;
        const char * locale;  // nullptr: none
    } cases[] = {
        {"tavelle-locale=de", "de"},
        {"a=1; tavelle-locale=de-x-sie; tavelle_twin=x", "de-x-sie"},
        {"tavelle-locale=de-x-du", "de"},
        {"tavelle-locale=%20DE%20", "de"},
        {"tavelle-locale=EN", "en"},
        {"tavelle-locale=fr", nullptr},
        {"tavelle-locale=", nullptr},
        {"tavelle-lang=de", nullptr},  // a domain cookie of the service, not of this host
        {"", nullptr},
    };
    // An absent locale is compared as the text "(none)" on both sides, because a null char pointer
    // cannot be compared as a string.
    for (const auto & c : cases)
        EXPECT_EQ(twin::page_locale(c.header).value_or("(none)"), c.locale ? c.locale : "(none)") << c.header;
}

// Both ends are inclusive and are clamped to the length: over 1000 bytes, "bytes=-100" is 900 to
// 999 and "bytes=0-5000" is 0 to 999. A header that cannot be read as one range falls back to the
// whole file, while a readable range that selects no byte is unsatisfiable.
TEST(Range, HeaderRules) {
    using K = ByteRange::Kind;
    const struct {
        std::optional<std::string> header;
        std::uint64_t length;
        K kind;
        std::uint64_t start, end;
    } cases[] = {
        {"bytes=0-99", 1000, K::Part, 0, 99},
        {"bytes=900-", 1000, K::Part, 900, 999},
        {"bytes=-100", 1000, K::Part, 900, 999},
        {"bytes=-2000", 1000, K::Part, 0, 999},
        {"bytes=0-5000", 1000, K::Part, 0, 999},
        {"bytes=+5-+6", 1000, K::Part, 5, 6},
        {"bytes=0-0", 1000, K::Part, 0, 0},
        {"bytes=1000-", 1000, K::Unsatisfiable, 0, 0},
        {"bytes=5-2", 1000, K::Unsatisfiable, 0, 0},
        {"bytes=-0", 1000, K::Unsatisfiable, 0, 0},
        {"bytes=abc", 1000, K::Whole, 0, 0},
        {"bytes=a-1", 1000, K::Whole, 0, 0},
        {"bytes=0-1,5-6", 1000, K::Whole, 0, 0},  // several ranges: the whole file
        {"bytes=-", 1000, K::Whole, 0, 0},
        {"bytes=99999999999999999999-", 1000, K::Whole, 0, 0},  // past 64 bits
        {"items=0-1", 1000, K::Whole, 0, 0},
        {std::nullopt, 1000, K::Whole, 0, 0},
        {"bytes=0-0", 0, K::Unsatisfiable, 0, 0},
        {"bytes=-5", 0, K::Unsatisfiable, 0, 0},
        {"bytes=5-", 0, K::Unsatisfiable, 0, 0},
        {"bytes=abc", 0, K::Whole, 0, 0},
        {std::nullopt, 0, K::Whole, 0, 0},
    };
    for (const auto & c : cases) {
        // The view borrows the text of the row, which outlives the call.
        const auto r = twin::parse_range(c.header ? std::optional<std::string_view>(*c.header) : std::nullopt, c.length);
        const std::string what = c.header.value_or("(none)") + " over " + std::to_string(c.length);
        EXPECT_EQ(r.kind, c.kind) << what;
        // The zeros in the other rows are fillers, so start and end are compared for a part alone.
        if (c.kind == K::Part) {
            EXPECT_EQ(r.start, c.start) << what;
            EXPECT_EQ(r.end, c.end) << what;
        }
    }
}

TEST(Numbers, UnsignedDecimal) {
    EXPECT_EQ(twin::unsigned_decimal("42"), 42u);
    EXPECT_EQ(twin::unsigned_decimal("+7"), 7u);
    // This is the largest 64-bit value. The text one higher, in the list below, must give none
    // instead of wrapping round to 0.
    EXPECT_EQ(twin::unsigned_decimal("18446744073709551615"), UINT64_MAX);
    for (const char * bad : {"", "+", "-1", "1.5", "18446744073709551616", " 1", "1x"})
        EXPECT_EQ(twin::unsigned_decimal(bad), std::nullopt) << bad;
}

TEST(Secret, SixtyFourLowerHexAndAFailingSource) {
    auto a = twin::secret(), b = twin::secret();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 64u);
    // npos means that no character lies outside the set. Upper-case hex would fail here too.
    EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(*a, *b);
    twin::testing::set_entropy([](void *, std::size_t) { return false; });
    auto failed = twin::secret();
    // The source is shared by the whole process, so it is put back before the assertion, which
    // leaves the test when it fails. Otherwise later calls of secret() would fail as well.
    twin::testing::set_entropy(nullptr);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "OS CSPRNG unavailable");
}

TEST(Head, RequestLinesAndFields) {
    using twin::http::RequestHead;
    using twin::http::Refusal;
    const struct {
        const char * text;
        // Any other number is the HTTP status of the refusal: 505 for a version other than 1.0 and
        // 1.1, 400 for a malformed head.
        int refusal;  // 0: parsed
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", 0},
        {"GET /a?b=c HTTP/1.0\n\n", 0},
        {"BREW /pot HTTP/1.1\r\n\r\n", 0},  // another method name is a method too
        {"GET / HTTP/2.0\r\n\r\n", 505},
        {"GET / HTTP/1.2\r\n\r\n", 505},
        {"GET /  HTTP/1.1\r\n\r\n", 400},
        {"GET / HTTP/1.1 x\r\n\r\n", 400},
        {"GET\r\n\r\n", 400},
        {"G(T / HTTP/1.1\r\n\r\n", 400},
        {"GET /a\x01 HTTP/1.1\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: x\r\n  folded\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nNo colon\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nX: a\x01z\r\n\r\n", 400},
    };
    for (const auto & c : cases) {
        auto r = twin::http::parse_head(c.text, 100);
        if (c.refusal == 0) {
            EXPECT_TRUE(std::holds_alternative<RequestHead>(r)) << c.text;
        } else {
            // This must stop the test, because std::get on the wrong alternative throws.
            ASSERT_TRUE(std::holds_alternative<Refusal>(r)) << c.text;
            EXPECT_EQ(std::get<Refusal>(r).status, c.refusal) << c.text;
        }
    }
    // The target stays undecoded, while the blanks around a field's value are trimmed: "  1 " is
    // read as "1".
    auto ok = std::get<RequestHead>(twin::http::parse_head("PUT /x%20y?z HTTP/1.1\r\nA:  1 \r\nb: 2\r\n\r\n", 100));
    EXPECT_EQ(ok.method, "PUT");
    EXPECT_EQ(ok.target, "/x%20y?z");
    // Names match without regard to case, in both directions: "A" is found as "a" and "b" as "B".
    EXPECT_EQ(twin::http::first_header(ok.headers, "a"), "1");
    EXPECT_EQ(twin::http::first_header(ok.headers, "B"), "2");
    // The last argument bounds the number of fields: two fields against a limit of 1 are refused.
    EXPECT_TRUE(std::holds_alternative<Refusal>(twin::http::parse_head("GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\n\r\n", 1)));
}

// Repeated lengths must agree: "5, 5" is 5, but 5 and 6 are refused. A length next to a transfer
// coding is refused, since the two could place the end of the body differently. A length of 0 is
// the same as no body.
TEST(Head, BodyFraming) {
    using twin::http::Framing;
    const struct {
        std::vector<twin::http::Header> headers;
        int refusal;
        Framing::Kind kind;
        std::uint64_t length;
    } cases[] = {
        {{}, 0, Framing::None, 0},
        {{{"Content-Length", "12"}}, 0, Framing::Length, 12},
        {{{"Content-Length", "0"}}, 0, Framing::None, 0},
        {{{"Content-Length", "5, 5"}}, 0, Framing::Length, 5},
        {{{"Content-Length", "5"}, {"content-length", "6"}}, 400, Framing::None, 0},
        {{{"Content-Length", "-1"}}, 400, Framing::None, 0},
        {{{"Content-Length", "1e3"}}, 400, Framing::None, 0},
        {{{"Content-Length", "99999999999999999999999"}}, 400, Framing::None, 0},
        {{{"Transfer-Encoding", "chunked"}}, 0, Framing::Chunked, 0},
        {{{"Transfer-Encoding", "Chunked"}}, 0, Framing::Chunked, 0},
        {{{"Transfer-Encoding", "gzip, chunked"}}, 501, Framing::None, 0},
        {{{"Transfer-Encoding", "chunked"}, {"Content-Length", "3"}}, 400, Framing::None, 0},
        {{{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}}, 400, Framing::None, 0},
    };
    // The index names the failing row, since a list of headers has no short text to print.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto & c = cases[i];
        twin::http::RequestHead h;
        h.method = "POST";
        h.target = "/";
        h.headers = c.headers;
        auto r = twin::http::body_framing(h);
        if (c.refusal) {
            ASSERT_TRUE(std::holds_alternative<twin::http::Refusal>(r)) << i;
            EXPECT_EQ(std::get<twin::http::Refusal>(r).status, c.refusal) << i;
        } else {
            ASSERT_TRUE(std::holds_alternative<Framing>(r)) << i;
            EXPECT_EQ(std::get<Framing>(r).kind, c.kind) << i;
            EXPECT_EQ(std::get<Framing>(r).length, c.length) << i;
        }
    }
}

}  // namespace
