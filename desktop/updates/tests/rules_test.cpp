// The download-address rule, the manifest reader, version order and
// minisign signatures made by the minisign tool.
#include <gtest/gtest.h>

#include "fixture.h"
#include "updates/manifest.h"
#include "updates/minisign.h"
#include "updates/updates.h"

namespace {

// Each row goes through the parser first and only then to trusted_download, so a verdict covers
// both together. To be accepted an address needs https, exactly the given host, the default port,
// no user or password, and a path below /media/. Two dots in the path refuse it, escaped or inside
// a name (`a..b`), while `?x=..#..` passes because the query and fragment do not count.
TEST(UpdateRules, TrustedDownloadAddresses) {
    const struct {
        const char * url;
        bool trusted;
    } cases[] = {
        {"https://updates.test/media/ossler-0.4.0.tar.gz", true},
        {"https://updates.test/media/", true},
        {"https://UPDATES.test/media/a", true},       // host names are compared in their parsed form
        {"https://updates.test:443/media/a", true},   // the default port is dropped by the parser
        {"https://updates.test/media/a?x=..#..", true},
        {"http://updates.test/media/a", false},
        {"https://cdn.updates.test/media/a", false},
        {"https://test/media/a", false},
        {"https://updates.test.evil/media/a", false},
        {"https://127.0.0.1/media/a", false},
        {"https://updates.test:8443/media/a", false},
        {"https://user@updates.test/media/a", false},
        {"https://:pw@updates.test/media/a", false},
        {"https://updates.test/media", false},
        {"https://updates.test/mediax/a", false},
        {"https://updates.test/other/a", false},
        {"https://updates.test/media/a/../../etc", false},  // the parser resolves it to /etc
        {"https://updates.test/media/%2e%2e/x", false},
        {"https://updates.test/media/a..b", false},
    };
    for (const auto & c : cases) {
        const auto url = platform::parse_url(c.url);
        // An address that does not parse would leave nothing to dereference on the next line, so
        // the test ends here instead of going on to the next row.
        ASSERT_TRUE(url) << c.url;
        EXPECT_EQ(updates::trusted_download(*url, "updates.test"), c.trusted) << c.url;
    }
    // An empty domain matches no host, even for an address that has the accepted form.
    EXPECT_FALSE(updates::trusted_download(*platform::parse_url("https://updates.test/media/a"), ""));
}

TEST(UpdateRules, ManifestReading) {
    const struct {
        const char * body;
        const char * error;  // nullptr: reads
        const char * url;
    } cases[] = {
        {R"({"version":"0.4.0","url":"https://u/a","signature":"s"})", nullptr, "https://u/a"},
        {R"({"version":"v0.4.0","notes":"n","pub_date":"2024-01-01T00:00:00Z","url":"https://u/a","signature":"s"})", nullptr,
         "https://u/a"},
        {R"({"version":"0.4.0","platforms":{"darwin-aarch64":{"url":"https://u/mac","signature":"s"},
             "linux-x86_64":{"url":"https://u/linux","signature":"s"}},"url":"https://u/top","signature":"s"})",
         nullptr, "https://u/linux"},
        {R"({"version":"0.4.0","platforms":{"darwin-aarch64":{"url":"https://u/mac","signature":"s"}}})",
         "the platform `linux-x86_64` was not found on the response `platforms` object", nullptr},
        {R"({"version":"0.4.0","signature":"s"})", "the `url` field was not set on the updater response", nullptr},
        {R"({"version":"0.4.0","url":"https://u/a"})", "the `signature` field was not set on the updater response", nullptr},
        {R"({"version":"four","url":"https://u/a","signature":"s"})", "Could not fetch a valid release JSON from the remote", nullptr},
        {R"({"url":"https://u/a","signature":"s"})", "Could not fetch a valid release JSON from the remote", nullptr},
        {"not json", "Could not fetch a valid release JSON from the remote", nullptr},
        {"[]", "Could not fetch a valid release JSON from the remote", nullptr},
    };
    // Rows that expect an error have a null url, so the error field has to be looked at before url
    // is compared.
    for (const auto & c : cases) {
        const auto r = updates::read_manifest(c.body);
        if (c.error) {
            ASSERT_FALSE(r.ok()) << c.body;
            EXPECT_EQ(r.error(), c.error) << c.body;
        } else {
            ASSERT_TRUE(r.ok()) << c.body << ": " << r.error();
            EXPECT_EQ(r->url, c.url);
            // One fixed version serves all rows that read. The row with `v0.4.0` therefore also
            // shows that the leading v is dropped.
            EXPECT_EQ(r->version, "0.4.0");
        }
    }
}

// Numbers compare as numbers, so 0.10.0 is above 0.9.9 and beta.2 is below beta.11. A pre-release
// is below its release, a shorter list of identifiers is below a longer one with the same start, a
// number is below a word, and the build part after `+` does not count.
TEST(UpdateRules, VersionOrder) {
    const struct {
        const char * a;
        const char * b;
        int order;
    } cases[] = {
        {"0.3.0", "0.4.0", -1}, {"0.10.0", "0.9.9", 1},        {"1.0.0", "1.0.0", 0},
        {"1.0.0-rc.1", "1.0.0", -1}, {"1.0.0-alpha", "1.0.0-alpha.1", -1}, {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
        {"1.0.0-beta.2", "1.0.0-beta.11", -1}, {"1.0.0-rc.1", "1.0.0-beta", 1}, {"1.0.0+build.5", "1.0.0", 0},
    };
    for (const auto & c : cases) {
        const auto a = assets::parse_semver(c.a), b = assets::parse_semver(c.b);
        ASSERT_TRUE(a && b) << c.a << " " << c.b;
        EXPECT_EQ(updates::compare(*a, *b), c.order) << c.a << " vs " << c.b;
        // The swapped call must give the opposite sign. For rows with 0 this means both directions
        // must report equality.
        EXPECT_EQ(updates::compare(*b, *a), -c.order) << c.b << " vs " << c.a;
    }
}

// GoogleTest builds a new fixture object for each test, so each one gets its own directory, and
// keys made in one test do not reach the next.
class Minisign : public ::testing::Test {
protected:
    ossler_test::TempDir dir_;
};

TEST_F(Minisign, SignaturesOfTheToolVerify) {
    const ossler_test::Keys keys(dir_, "release"), other(dir_, "other");
    const auto key = updates::minisign::read_public_key(keys.config_text());
    ASSERT_TRUE(key.ok()) << key.error();
    const std::string file = "the program's bytes\n";

    // The tool can sign the file's bytes directly (legacy) or a hash of them (prehashed). Both
    // kinds go through the same checks, and the reader has to tell from the signature which one it
    // holds.
    for (bool legacy : {false, true}) {
        const auto sig = updates::minisign::read_signature(keys.sign(dir_, file, "timestamp:1\tfile:x\tversion:0.4.0", legacy));
        ASSERT_TRUE(sig.ok()) << sig.error();
        EXPECT_EQ(sig->prehashed, !legacy);
        EXPECT_TRUE(updates::minisign::verify(file, *sig, *key).ok()) << legacy;
        EXPECT_EQ(updates::minisign::signed_version(*sig), "0.4.0");

        // One extra byte at the end is enough to break the match. The signature itself is
        // unchanged, so the error has to name the file.
        const auto bad = updates::minisign::verify(file + "x", *sig, *key);
        ASSERT_FALSE(bad.ok());
        EXPECT_EQ(bad.error(), "The update signature does not match the downloaded file.");

        // The file still matches here and only the comment differs, so the failure must come from
        // the second signature, which covers the comment. signed_version reads the version out of
        // this comment, which is why an altered one may not pass.
        auto forged = *sig;
        forged.trusted_comment = "timestamp:1\tfile:x\tversion:9.9.9";
        const auto comment = updates::minisign::verify(file, forged, *key);
        ASSERT_FALSE(comment.ok());
        EXPECT_EQ(comment.error(), "The trusted comment of the update signature does not verify.");
    }
    // A signature by the other key is well formed and reads without error. Only verify, which
    // knows the expected key, can refuse it, and it does so with a message of its own instead of
    // blaming the file.
    const auto foreign = updates::minisign::read_signature(other.sign(dir_, file, "version:0.4.0"));
    ASSERT_TRUE(foreign.ok());
    const auto wrong = updates::minisign::verify(file, *foreign, *key);
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error(), "The update was signed with another key.");
}

TEST_F(Minisign, MalformedKeysAndSignatures) {
    const ossler_test::Keys keys(dir_, "release");
    const std::string good = keys.sign(dir_, "x", "version:1.0.0");
    const auto file = *platform::read_file(dir_ / "release.pub");
    // Empty text has its own message, because it means that no key was configured and not that a
    // key is damaged. The other rows share one message, including the key file without its comment
    // line, although the key itself is still in that text.
    const struct {
        const char * what;
        std::string text;
        const char * error;
    } key_cases[] = {
        {"empty", "", "No update key is built into this program."},
        {"not base64", "%%%%", "The update key is not a minisign public key."},
        {"the key line alone", file.substr(file.find('\n') + 1), "The update key is not a minisign public key."},
        {"a short key", ossler_test::base64("untrusted comment: k\nRWQAAAA=\n"), "The update key is not a minisign public key."},
    };
    for (const auto & c : key_cases) {
        const auto k = updates::minisign::read_public_key(c.text);
        ASSERT_FALSE(k.ok()) << c.what;
        EXPECT_EQ(k.error(), c.error) << c.what;
    }
    // Text that does not decode is told apart from text that decodes but lacks the expected lines
    // or lengths. All rows but the first are valid base64 on the outside and fail only in the
    // second step.
    const struct {
        const char * what;
        std::string text;
        const char * error;
    } sig_cases[] = {
        {"not base64", "not base64!", "The update signature is not valid base64."},
        {"not a signature file", ossler_test::base64("hello\n"), "The update signature is malformed."},
        {"a cut signature line", ossler_test::base64("untrusted comment: c\nRUQAAA==\ntrusted comment: t\nAAAA\n"),
         "The update signature is malformed."},
        {"the file without its trusted comment", ossler_test::base64(std::string("untrusted comment: c\n") + "RUQ=\n"),
         "The update signature is malformed."},
    };
    for (const auto & c : sig_cases) {
        const auto s = updates::minisign::read_signature(c.text);
        ASSERT_FALSE(s.ok()) << c.what;
        EXPECT_EQ(s.error(), c.error) << c.what;
    }
    // The counter-check: an intact signature still reads, so the refusals above are not those of a
    // reader that refuses everything.
    EXPECT_TRUE(updates::minisign::read_signature(good).ok());
}

}  // namespace
