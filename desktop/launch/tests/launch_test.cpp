#include <gtest/gtest.h>

#include <map>

#include "../../../tests/addresses/tricky.h"
#include "launch/launch.h"

namespace {

launch::Env env_of(std::map<std::string, std::string> vars) {
    return [vars](const char * name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

TEST(LaunchRead, AcceptsAndCleansValues) {
    auto l = launch::Launch::read(env_of({{"TAVELLE_OSSLER_ACCOUNT_URL", "  https://Account.Example.com/ "},
                                          {"TAVELLE_OSSLER_SERVICE_URL", "HTTP://api.example.com//"},
                                          {"TAVELLE_OSSLER_VAULT_DIR", "/Users/me/Notes///"},
                                          {"TAVELLE_OSSLER_DATA_DIR", "/"}}));
    ASSERT_TRUE(l) << l.error();
    EXPECT_EQ(l->accountUrl.value(), "https://Account.Example.com");
    EXPECT_EQ(l->serviceUrl.value(), "HTTP://api.example.com");
    EXPECT_EQ(l->vaultDir.value(), "/Users/me/Notes");
    EXPECT_EQ(l->dataDir.value(), "/");
    EXPECT_EQ(l->to_json().dump(),
              R"({"accountUrl":"https://Account.Example.com","serviceUrl":"HTTP://api.example.com","vaultDir":"/Users/me/Notes","dataDir":"/"})");
}

TEST(LaunchRead, BlankValuesCountAsUnset) {
    auto l = launch::Launch::read(env_of({{"TAVELLE_OSSLER_ACCOUNT_URL", " \t "},
                                          {"TAVELLE_OSSLER_VAULT_DIR", "  "},
                                          {"TAVELLE_OSSLER_DATA_DIR", ""}}));
    ASSERT_TRUE(l);
    EXPECT_EQ(l->to_json().dump(), R"({"accountUrl":null,"serviceUrl":null,"vaultDir":null,"dataDir":null})");
}

TEST(LaunchRead, RefusalsInVariableOrder) {
    const struct {
        std::map<std::string, std::string> vars;
        const char * message;
    } cases[] = {
        {{{"TAVELLE_OSSLER_ACCOUNT_URL", "example.com"}},
         R"(TAVELLE_OSSLER_ACCOUNT_URL must be a web address that starts with http:// or https://. It is "example.com".)"},
        {{{"TAVELLE_OSSLER_ACCOUNT_URL", " ftp://example.com "}},
         R"(TAVELLE_OSSLER_ACCOUNT_URL must be a web address that starts with http:// or https://. It is "ftp://example.com".)"},
        {{{"TAVELLE_OSSLER_SERVICE_URL", "https://"}},
         R"(TAVELLE_OSSLER_SERVICE_URL must be a web address that starts with http:// or https://. It is "https://".)"},
        {{{"TAVELLE_OSSLER_ACCOUNT_URL", "nope"}, {"TAVELLE_OSSLER_SERVICE_URL", "also nope"}},
         R"(TAVELLE_OSSLER_ACCOUNT_URL must be a web address that starts with http:// or https://. It is "nope".)"},
        {{{"TAVELLE_OSSLER_VAULT_DIR", "Notes"}}, R"(TAVELLE_OSSLER_VAULT_DIR must be an absolute folder path. It is "Notes".)"},
        {{{"TAVELLE_OSSLER_DATA_DIR", "~/data"}}, R"(TAVELLE_OSSLER_DATA_DIR must be an absolute folder path. It is "~/data".)"},
        {{{"TAVELLE_OSSLER_VAULT_DIR", "rel"}, {"TAVELLE_OSSLER_DATA_DIR", "rel2"}},
         R"(TAVELLE_OSSLER_VAULT_DIR must be an absolute folder path. It is "rel".)"},
        // What another reader could read as another host; a password is not repeated.
        {{{"TAVELLE_OSSLER_SERVICE_URL", "http://127.0.0.1\\@192.0.2.2:47001"}},
         "TAVELLE_OSSLER_SERVICE_URL must be a plain web address, but it holds a backslash."},
        {{{"TAVELLE_OSSLER_ACCOUNT_URL", "https://me:secret@account.example"}},
         "TAVELLE_OSSLER_ACCOUNT_URL must be a plain web address, but it names a user or password before the host."},
        // Nor is the user name and password of an address of another kind;
        // an address without an authority names none.
        {{{"TAVELLE_OSSLER_SERVICE_URL", "ftp://me:secret@files.example/x@y"}},
         R"(TAVELLE_OSSLER_SERVICE_URL must be a web address that starts with http:// or https://. It is "ftp://files.example/x@y".)"},
        {{{"TAVELLE_OSSLER_ACCOUNT_URL", "mailto:me@account.example"}},
         R"(TAVELLE_OSSLER_ACCOUNT_URL must be a web address that starts with http:// or https://. It is "mailto:me@account.example".)"},
        {{{"TAVELLE_OSSLER_ACCOUNT_URL", "wss://a@b:secret@sync.example?k=v@w"}},
         R"(TAVELLE_OSSLER_ACCOUNT_URL must be a web address that starts with http:// or https://. It is "wss://sync.example?k=v@w".)"},
        // A value that is no text is refused, never taken for an unset one:
        // the run would use the user's own folders and services. Its bytes
        // are not repeated (an address may hold a password).
        {{{"TAVELLE_OSSLER_DATA_DIR", "/tmp/run\xFF"}}, "TAVELLE_OSSLER_DATA_DIR is not valid UTF-8 text."},
        {{{"TAVELLE_OSSLER_VAULT_DIR", "/tmp/\xFF"}}, "TAVELLE_OSSLER_VAULT_DIR is not valid UTF-8 text."},
        {{{"TAVELLE_OSSLER_SERVICE_URL", "https://me:s\xC3" "cret@api.example"}},
         "TAVELLE_OSSLER_SERVICE_URL is not valid UTF-8 text."},
        {{{"TAVELLE_OSSLER_ACCOUNT_URL", " \xFE "}, {"TAVELLE_OSSLER_SERVICE_URL", "nope"}},
         "TAVELLE_OSSLER_ACCOUNT_URL is not valid UTF-8 text."},
    };
    for (const auto & c : cases) {
        auto l = launch::Launch::read(env_of(c.vars));
        ASSERT_FALSE(l) << c.message;
        EXPECT_EQ(l.error(), c.message);
    }
}

TEST(LaunchRead, AddressesReadOneWayOrAreRefused) {
    for (const auto & t : ossler_test::tricky_addresses()) {
        auto l = launch::Launch::read(env_of({{"TAVELLE_OSSLER_SERVICE_URL", t.address}}));
        EXPECT_EQ(static_cast<bool>(l), t.href.has_value()) << t.why << ": " << t.address;
    }
}

TEST(LaunchCheck, VersionGateOfTheDataFolder) {
    const auto env = env_of({{"TAVELLE_OSSLER_DATA_DIR", "/tmp/run1"}});
    const std::string head = "TAVELLE_OSSLER_DATA_DIR needs macOS 14 or later. ";
    const std::string tail = " Start the Ossler without that variable, or use macOS 14 or later.";
    const std::string unreadable = head + "The Ossler cannot read the macOS version, so it cannot keep the run's web storage apart." + tail;
    const struct {
        std::optional<std::string> version;
        std::string message;  // empty: passes
    } cases[] = {
        {"13.6.1\n", head + "On macOS 13.6.1, the run would use the web storage of your own Ossler." + tail},
        {"14.0", ""},
        {"15", ""},
        {"+14.2", ""},
        {"abc", unreadable},
        {"  ", unreadable},
        {std::nullopt, unreadable},
        {"99999999999.1", unreadable},
    };
    for (const auto & c : cases) {
        auto s = launch::check(env, [&] { return c.version; });
        if (c.message.empty()) EXPECT_TRUE(s) << c.version.value_or("none") << ": " << s.error();
        else {
            ASSERT_FALSE(s) << c.version.value_or("none");
            EXPECT_EQ(s.error(), c.message);
        }
    }
}

TEST(Launch, VaultFolderChoice) {
    launch::Launch l;
    EXPECT_EQ(l.vault_dir(std::nullopt, "/home/me/Documents/Ossler"), "/home/me/Documents/Ossler");
    l.dataDir = "/tmp/run1";
    EXPECT_EQ(l.vault_dir(std::nullopt, "/d"), "/tmp/run1/Sessions");
    EXPECT_EQ(l.vault_dir(std::filesystem::path("/stored"), "/d"), "/stored");
    EXPECT_FALSE(l.folder_fixed().has_value());
    l.vaultDir = "/fixed";
    EXPECT_EQ(l.vault_dir(std::filesystem::path("/stored"), "/d"), "/fixed");
    ASSERT_TRUE(l.folder_fixed().has_value());
    EXPECT_NE(l.folder_fixed()->find("(TAVELLE_OSSLER_VAULT_DIR)"), std::string::npos);
}

TEST(Launch, WebviewStoreIdentifier) {
    const auto hex = [](const launch::Launch & l) {
        std::string out;
        char buf[3];
        const auto id = l.webview_store().value();
        for (auto b : id) {
            std::snprintf(buf, sizeof buf, "%02x", b);
            out += buf;
        }
        return out;
    };
    launch::Launch l;
    EXPECT_FALSE(l.webview_store().has_value());
    l.dataDir = "/tmp/run1";
    EXPECT_EQ(hex(l), "ff4e7f13db64e6b8b083949cb9bc663d");
    l.dataDir = "/";
    EXPECT_EQ(hex(l), "af63a24c860189fee5ca003722c36c37");
}

}  // namespace
