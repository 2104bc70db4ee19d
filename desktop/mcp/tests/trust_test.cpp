/*
 * Pins down how a service address is reduced to an origin, which origins count as trusted, and how
 * approvals reach trusted-services.json and leave it again. The address rules run without a
 * fixture. The rest build on the Link fixture, whose fake_ plays the account web app, and launch
 * before they ask for a decision or touch the file. Many tests compare the stored file as exact
 * text, so a change in its layout shows here as well as a change in its content. The last ones
 * follow a withdrawal through to the held grants and the same operations through the command
 * dispatcher.
 */
#include <gtest/gtest.h>

#include <functional>

#include "../../commands/tests/harness.h"
#include "link_fixture.h"
#include "deployment/built_in.h"
#include "deployment/deployment.h"
#include "mcp/grants.h"
#include "mcp/trust.h"

namespace {

using namespace std::chrono_literals;

// Folds the origin and the error text into one string, so the table below can hold both outcomes
// in a single column.
std::string origin_or_message(const std::string & address) {
    auto o = trust::origin(address);
    return o ? *o : o.error();
}

// Scheme and host come out in lower case, a default port (443 for https, 80 for http) disappears
// while 8080 stays, and path, query and fragment are dropped. An IPv6 host keeps its brackets and
// a non-ASCII host turns into its xn-- form. The blanks around the user:pw address would be
// trimmed, so it is the login part that gets it refused.
TEST(Origin, OfWebAddressesOnly) {
    const std::string refused = "The meeting names a service address that is not a web address.";
    const std::vector<std::pair<std::string, std::string>> cases{
        {"HTTPS://Meet.Example.COM:443/a/b?q=1#frag", "https://meet.example.com"},
        {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
        {"  https://user:pw@api.example/  ", refused},
        {"http://[::1]:80/x", "http://[::1]"},
        {"https://bücher.example", "https://xn--bcher-kva.example"},
        {"ftp://files.example", refused},
        {"wss://meet.example", refused},
        {"not an address", refused},
        {"", refused},
        {"https://", refused},
    };
    for (const auto & [in, want] : cases) EXPECT_EQ(origin_or_message(in), want) << in;
}

class Trust : public ossler_test::Link {
protected:
    // Spells out by hand the text that a write produces: two-space indent, one origin per line, no
    // newline at the end, and an empty list closed on its own line as []. Origins go in unescaped,
    // so they must hold no quote or backslash.
    std::string approved_file(const std::vector<std::string> & origins) {
        if (origins.empty()) return "{\n  \"approved\": []\n}";
        std::string s = "{\n  \"approved\": [\n";
        for (std::size_t i = 0; i < origins.size(); ++i) s += "    \"" + origins[i] + "\"" + (i + 1 < origins.size() ? ",\n" : "\n");
        return s + "  ]\n}";
    }
};

TEST_F(Trust, BuiltInConfiguredAnnouncedAndApprovedOriginsAreTrusted) {
    // The account web app (the fake) announces its own address as the service.
    launch(fake_.base(), std::nullopt);
    EXPECT_TRUE(trust::trusted(deployment::built_in_service()));
    EXPECT_TRUE(trust::trusted(fake_.base() + "/some/path"));  // announced
    EXPECT_FALSE(trust::trusted("https://other.example"));
    // An address without an origin is an ordinary "no" here, not an error.
    EXPECT_FALSE(trust::trusted("not an address"));
    // The configured service of the pairing; a blank one adds nothing.
    EXPECT_TRUE(trust::trusted_under("https://mine.example/", " https://MINE.example ", fake_.base()));
    // With the configured address blank, no built-in, announced or approved origin matches
    // mine.example, so the answer flips from the line above.
    EXPECT_FALSE(trust::trusted_under("https://mine.example/", "  ", fake_.base()));
    // Approved.
    ASSERT_TRUE(trust::approve("https://other.example/x"));
    // The approval counts at once because the file is read at every decision. The comparison is
    // between origins, so upper case and the default port make no difference.
    EXPECT_TRUE(trust::trusted("https://OTHER.example:443"));
    // The scheme is part of the origin: an approval for https does not cover http on the same
    // host.
    EXPECT_FALSE(trust::trusted("http://other.example"));
}

TEST_F(Trust, AFallbackRecordAddsNoTrustedOrigin) {
    launch(fake_.base(), std::nullopt);
    // The 404 still carries a body that names the fake as the service. The record then does not
    // count as announced, so that address must not become a candidate. The script is set before
    // the first decision, since a record already cached would be used instead.
    fake_.script({{"method", "GET"}, {"path", "/api/deployment"}, {"status", 404},
                  {"json", {{"accountPages", fake_.base()}, {"room", fake_.base()}, {"service", fake_.base()}}}});
    EXPECT_FALSE(trust::trusted(fake_.base()));
    // The path is given on purpose: the message names only the origin, which is what the user
    // would approve.
    auto check = trust::check(fake_.base() + "/mcp");
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error(), "The Ossler does not send your account to the meeting service at " + fake_.base() +
                                 ". Approve that service in the Ossler first.");
    EXPECT_EQ(trust::check("mailto:x@example.com").error(), "The meeting names a service address that is not a web address.");
}

TEST_F(Trust, ApproveAndForgetWriteTheFileByteExact) {
    launch(fake_.base(), fake_.base());
    // Launching alone writes no file; the first approval creates it.
    EXPECT_EQ(file("trusted-services.json"), "<missing>");
    EXPECT_EQ(*trust::approve(" HTTPS://A.example:443/path?q "), "https://a.example");
    EXPECT_EQ(file("trusted-services.json"), approved_file({"https://a.example"}));
    EXPECT_EQ(*trust::approve("http://127.0.0.1:8080/"), "http://127.0.0.1:8080");
    EXPECT_EQ(file("trusted-services.json"), approved_file({"https://a.example", "http://127.0.0.1:8080"}));
    EXPECT_EQ(trust::stored(), (std::vector<std::string>{"https://a.example", "http://127.0.0.1:8080"}));
    // Refused while working out the origin, before the lock is taken or the file is read.
    EXPECT_FALSE(trust::approve("ftp://a.example"));

    // A file in another layout shows whether it was written again: approving
    // an origin already there (written differently) leaves it as it is ...
    const std::string compact = R"({"approved":["https://a.example","http://127.0.0.1:8080"]})";
    ASSERT_TRUE(platform::write_file_atomic(data() / "trusted-services.json", compact));
    EXPECT_EQ(*trust::approve("https://a.example/"), "https://a.example");
    EXPECT_EQ(file("trusted-services.json"), compact);
    // ... while forget matches the exact text: with a trailing "/" nothing
    // goes, but the file is written again all the same.
    ASSERT_TRUE(trust::forget("https://a.example/"));
    EXPECT_EQ(file("trusted-services.json"), approved_file({"https://a.example", "http://127.0.0.1:8080"}));
    ASSERT_TRUE(trust::forget("https://a.example"));
    EXPECT_EQ(file("trusted-services.json"), approved_file({"http://127.0.0.1:8080"}));
    ASSERT_TRUE(trust::forget("http://127.0.0.1:8080"));
    // Removing the last origin leaves a file with an empty list, not a missing file.
    EXPECT_EQ(file("trusted-services.json"), approved_file({}));
}

TEST_F(Trust, ADamagedFileReadsAsEmptyAndIsReplacedAtTheNextWrite) {
    launch(fake_.base(), fake_.base());
    // The test writes the file itself, before an approve or forget has had the chance to create
    // the folder.
    std::filesystem::create_directories(data());
    // In turn: broken JSON, the key given twice, a text where the list belongs, a list entry that
    // is no text, and a list at the top level. One bad part voids the whole record, so the valid
    // origin in the second text does not count either.
    for (const char * text : {"{", R"({"approved": ["https://a.example"], "approved": []})", R"({"approved": "https://a.example"})",
                              R"({"approved": [1]})", R"(["https://a.example"])"}) {
        ASSERT_TRUE(platform::write_file_atomic(data() / "trusted-services.json", text));
        EXPECT_TRUE(trust::stored().empty()) << text;
    }
    // Unknown keys do not spoil the record. A later write would drop them, since it builds the
    // object from the approved list alone.
    ASSERT_TRUE(platform::write_file_atomic(data() / "trusted-services.json", R"({"other": 1, "approved": ["https://b.example"]})"));
    EXPECT_EQ(trust::stored(), std::vector<std::string>{"https://b.example"});
    ASSERT_TRUE(platform::write_file_atomic(data() / "trusted-services.json", "{"));
    ASSERT_TRUE(trust::approve("https://c.example"));
    EXPECT_EQ(file("trusted-services.json"), approved_file({"https://c.example"}));
}

// A file the person edited by hand and got wrong still holds the
// approvals they made: approving or forgetting writes a fresh file, but the
// old one is kept beside it first.
TEST_F(Trust, ADamagedFileIsKeptBesideWhenApproveOrForgetWritesAgain) {
    launch(fake_.base(), fake_.base());
    std::filesystem::create_directories(data());
    // The comma after the last origin makes this invalid JSON. Neither origin is carried over:
    // approve ends with c.example alone and forget with an empty list.
    const std::string damaged = R"({"approved": ["https://a.example", "https://b.example",]})";
    const std::vector<std::pair<std::string, std::function<bool()>>> changes{
        {"approve", [] { return bool(trust::approve("https://c.example")); }},
        {"forget", [] { return bool(trust::forget("https://a.example")); }},
    };
    for (const auto & [name, change] : changes) {
        // Clears the copy kept by the previous round, so the one found below must come from this
        // change.
        std::filesystem::remove(data() / "trusted-services.json.damaged");
        ASSERT_TRUE(platform::write_file_atomic(data() / "trusted-services.json", damaged));
        ASSERT_TRUE(change()) << name;
        EXPECT_EQ(file("trusted-services.json.damaged"), damaged) << name;
        EXPECT_EQ(file("trusted-services.json"), approved_file(name == "approve" ? std::vector<std::string>{"https://c.example"}
                                                                                 : std::vector<std::string>{}))
            << name;
    }
    // A blank or missing file holds nothing to keep.
    std::filesystem::remove(data() / "trusted-services.json.damaged");
    // Text that trims to nothing counts as an empty list before the step that renames the file.
    ASSERT_TRUE(platform::write_file_atomic(data() / "trusted-services.json", " \n"));
    ASSERT_TRUE(trust::approve("https://c.example"));
    EXPECT_EQ(file("trusted-services.json.damaged"), "<missing>");
}

TEST_F(Trust, AWriteFailureIsTheSystemsText) {
    launch(fake_.base(), fake_.base());
    std::filesystem::create_directories(data());
    // A folder with something in it stands where the file belongs. It is no regular file, so it is
    // not moved aside as damaged, and the write that follows cannot replace it.
    std::filesystem::create_directories(data() / "trusted-services.json" / "in-the-way");
    auto a = trust::approve("https://a.example");
    ASSERT_FALSE(a);
    // Only this fragment is checked, because the number and wording around it depend on the
    // system.
    EXPECT_NE(a.error().find("(os error"), std::string::npos) << a.error();
    EXPECT_FALSE(trust::forget("https://a.example"));
}

TEST_F(Trust, ForgetDropsTheGrantsHeldForThatOrigin) {
    launch_at_fake();
    pair("pairing-1");
    const auto config = paired();
    auto held = mcp::grant_held(config, mcp::Clock::now() + 10s);
    ASSERT_TRUE(held && *held) << (held ? "" : held.error());
    // Taken before either withdrawal, so the +1 below proves that the first one did not touch the
    // slot and the second moved it exactly once.
    const auto generation = mcp::slot_generation(config);
    // Another origin's withdrawal leaves the grant alone.
    ASSERT_TRUE(trust::forget("https://a.example"));
    EXPECT_TRUE(mcp::current_grant(config));
    // Never approved, yet the fake's grants go (without telling the service).
    const auto origin = *trust::origin(fake_.base());
    // Forget passes its argument on as given, without trimming or parsing, so the origin is worked
    // out first.
    ASSERT_TRUE(trust::forget(origin));
    EXPECT_FALSE(mcp::current_grant(config));
    EXPECT_EQ(mcp::slot_generation(config), generation + 1);
    EXPECT_EQ(count("DELETE", "/api/grants/" + fake_.grants()[0]["id"].get<std::string>()), 0u);
}

TEST_F(Trust, TheCommandsAnswerAsThePageExpects) {
    launch(fake_.base(), std::nullopt);
    auto & d = commands::main_dispatcher();
    using ossler_test::call;
    EXPECT_EQ(call(d, "service_trust_list").json, "[]");
    EXPECT_EQ(call(d, "service_trust", R"({"service": "https://x.example/a"})").json, R"({"origin":"https://x.example","trusted":false})");
    // The expected text repeats the base unchanged, which holds only while the fake's base is
    // already in origin form, without a trailing slash.
    EXPECT_EQ(call(d, "service_trust", R"({"service": ")" + fake_.base() + R"("})").json,
              R"({"origin":")" + fake_.base() + R"(","trusted":true})");
    auto bad = call(d, "service_trust", R"({"service": "x"})");
    EXPECT_FALSE(bad.ok);
    // A failure is a JSON text too, hence the quotes inside the expected string.
    EXPECT_EQ(bad.json, R"("The meeting names a service address that is not a web address.")");
    EXPECT_EQ(call(d, "service_trust_approve", R"({"service": "https://X.example/a"})").json, R"("https://x.example")");
    EXPECT_EQ(call(d, "service_trust_list").json, R"(["https://x.example"])");
    EXPECT_EQ(call(d, "service_trust", R"({"service": "https://x.example"})").json, R"({"origin":"https://x.example","trusted":true})");
    // Success without a value reaches the page as null.
    EXPECT_EQ(call(d, "service_trust_forget", R"({"origin": "https://x.example"})").json, "null");
    EXPECT_EQ(call(d, "service_trust_list").json, "[]");
    EXPECT_EQ(call(d, "service_trust_forget", "{}").json,
              R"("invalid args `origin` for command `service_trust_forget`: command service_trust_forget missing required key origin")");
}

}  // namespace
