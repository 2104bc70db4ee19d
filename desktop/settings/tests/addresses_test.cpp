// addresses.json: the reading of each address, the file's form and modes,
// refusals that change nothing, the atomic replace, one writer at a time.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "../../platform/tests/temp_dir.h"
#include "data_folder.h"
#include "i18n/i18n.h"
#include "platform/atomic_file.h"
#include "settings/addresses.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using ossler_test::mode_of;

class Addresses : public ossler_test::OneFile {
protected:
    Addresses() : OneFile("addresses.json") {}
    static json none() { return json{{"authUrl", nullptr}, {"serviceUrl", nullptr}, {"syncUrl", nullptr}, {"shareBase", nullptr}}; }
};

TEST_F(Addresses, EachAddressHasOneReading) {
    const struct {
        const char * key;
        const char * text;
        const char * reading;  // nullptr: refused
    } cases[] = {
        {"authUrl", "  https://Accounts.Example.test:443/ ", "https://accounts.example.test"},
        {"authUrl", "http://127.0.0.1:4546///", "http://127.0.0.1:4546"},
        {"serviceUrl", "https://meet.example.test/base/?q=1", "https://meet.example.test/base/?q=1"},
        {"shareBase", "HTTPS://share.example.test/pages/", "https://share.example.test/pages"},
        {"syncUrl", " wss://Sync.Example.test:443/ ", "wss://sync.example.test"},
        {"syncUrl", "WS://127.0.0.1:9", "ws://127.0.0.1:9"},
        {"syncUrl", "ws://localhost:80/rooms/", "ws://localhost/rooms"},
        // Another reader could take these for another host, or they are no web address here.
        {"authUrl", "http://127.0.0.1:4546\\@evil.example", nullptr},
        {"authUrl", "https://user:secret@accounts.example.test", nullptr},
        {"authUrl", "https://@accounts.example.test", nullptr},
        {"serviceUrl", "https://meet example.test", nullptr},
        {"serviceUrl", "https://meet\x01.example.test", nullptr},
        {"serviceUrl", "meet.example.test", nullptr},
        {"shareBase", "javascript:alert(1)", nullptr},
        {"shareBase", "file:///etc/passwd", nullptr},
        {"authUrl", "wss://accounts.example.test", nullptr},
        {"syncUrl", "https://sync.example.test", nullptr},
        {"syncUrl", "wss://user@sync.example.test", nullptr},
        {"syncUrl", "wss://sync.example.test\\@evil.example", nullptr},
        {"syncUrl", "wss:", nullptr},
        {"syncUrl", "wsx://sync.example.test", nullptr},
    };
    for (const auto & c : cases) {
        const auto r = settings::address_reading(c.key, c.text);
        if (c.reading) {
            ASSERT_TRUE(r.has_value()) << c.key << " " << c.text;
            EXPECT_EQ(*r, c.reading) << c.key << " " << c.text;
        } else {
            EXPECT_FALSE(r.has_value()) << c.key << " " << c.text << " -> " << r.value_or("");
        }
    }
}

TEST_F(Addresses, StoredForThisUserOnlyAndAnEmptyValueRemovesTheEntry) {
    EXPECT_EQ(settings::local_addresses(), none());
    EXPECT_FALSE(fs::exists(dir()));  // reading creates nothing
    const mode_t was = ::umask(022);
    ASSERT_TRUE(settings::local_address_set("syncUrl", " wss://sync.example.test/ "));
    ASSERT_TRUE(settings::local_address_set("authUrl", "https://accounts.example.test"));
    ::umask(was);
    EXPECT_EQ(text(), "{\n  \"authUrl\": \"https://accounts.example.test\",\n  \"syncUrl\": \"wss://sync.example.test\"\n}");
    json want = none();
    want["authUrl"] = "https://accounts.example.test";
    want["syncUrl"] = "wss://sync.example.test";
    EXPECT_EQ(settings::local_addresses(), want);
    EXPECT_EQ(mode_of(dir()), 0700);
    EXPECT_EQ(mode_of(file()), 0600);
    for (const char * blank : {"", "  \t ", "\u00a0"}) {
        ASSERT_TRUE(settings::local_address_set("syncUrl", blank)) << blank;
        EXPECT_EQ(settings::local_addresses()["syncUrl"], nullptr);
    }
    ASSERT_TRUE(settings::local_address_set("authUrl", ""));
    EXPECT_EQ(text(), "{}");
    EXPECT_EQ(settings::local_addresses(), none());
}

TEST_F(Addresses, RefusalsChangeNothingAndDoNotRepeatTheValue) {
    ASSERT_TRUE(settings::local_address_set("serviceUrl", "https://meet.example.test"));
    const std::string before = text();
    const struct {
        const char * key;
        const char * value;
        const char * error;
    } cases[] = {
        {"serviceUrl", "https://user:hunter2@meet.example.test",
         "The Ossler cannot use this address. Enter a plain web address such as https://example.com, without a user name, blanks or "
         "backslashes."},
        {"syncUrl", "https://sync.example.test",
         "The Ossler cannot use this address. Enter a plain web address such as wss://sync.example.com, without a user name, blanks or "
         "backslashes."},
        {"tavelle-sync-url", "wss://sync.example.test", "The Ossler does not keep an address named tavelle-sync-url."},
        {"vaultDir", "", "The Ossler does not keep an address named vaultDir."},
    };
    for (const auto & c : cases) {
        const auto s = settings::local_address_set(c.key, c.value);
        ASSERT_FALSE(s) << c.key;
        EXPECT_EQ(s.error(), c.error) << c.key;
        EXPECT_EQ(s.error().find("hunter2"), std::string::npos);
        EXPECT_EQ(text(), before) << c.key;
    }
    i18n::set_active("de-x-sie");
    EXPECT_EQ(settings::local_address_set("authUrl", "x").error(),
              "Der Ossler kann diese Adresse nicht verwenden. Geben Sie eine einfache Webadresse wie https://example.com ein, ohne "
              "Benutzernamen, Leerzeichen oder umgekehrte Schrägstriche.");
}

TEST_F(Addresses, AFileEditedByHandIsReadInTheSameReading) {
    // Whatever else holds the file: what the reading refuses counts as none,
    // is never handed on, and goes at the next write.
    put(R"({"authUrl":"https://a@evil.example","serviceUrl":5,"syncUrl":"WSS://Sync.Example.test/","shareBase":"https://share.example.test/","other":"x"})");
    json want = none();
    want["syncUrl"] = "wss://sync.example.test";
    want["shareBase"] = "https://share.example.test";
    EXPECT_EQ(settings::local_addresses(), want);
    for (const char * bad : {"not json", "[1]", ""}) {
        put(bad);
        EXPECT_EQ(settings::local_addresses(), none()) << bad;
        EXPECT_EQ(text(), bad);  // the reader never writes
    }
    put(R"({"authUrl":"https://a@evil.example","shareBase":"https://share.example.test/","other":"x"})");
    ASSERT_TRUE(settings::local_address_set("serviceUrl", "https://meet.example.test"));
    EXPECT_EQ(text(), "{\n  \"serviceUrl\": \"https://meet.example.test\",\n  \"shareBase\": \"https://share.example.test\"\n}");
}

TEST_F(Addresses, TheFileIsReplacedWholeAndAFailedWriteSaysWhy) {
    ASSERT_TRUE(settings::local_address_set("authUrl", "https://one.example.test"));
    // A second name for the old file: a write in place would change it too.
    fs::create_hard_link(file(), dir() / "old.json");
    ASSERT_TRUE(settings::local_address_set("authUrl", "https://two.example.test"));
    EXPECT_EQ(platform::read_file(dir() / "old.json").value_or(""), "{\n  \"authUrl\": \"https://one.example.test\"\n}");
    EXPECT_EQ(settings::local_addresses()["authUrl"], "https://two.example.test");
    fs::remove(dir() / "old.json");
    std::size_t entries = 0;
    for (const auto & e : fs::directory_iterator(dir())) entries += e.path().filename() == "addresses.json" ? 0 : 1;
    EXPECT_EQ(entries, 0u);  // no half-written file is left beside it
    fs::remove_all(dir());
    fs::create_directories(home_ / "data");
    ASSERT_TRUE(platform::write_file_atomic(dir(), "a file where the folder should be"));
    const auto s = settings::local_address_set("authUrl", "https://three.example.test");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "File exists (os error 17)");
}

TEST_F(Addresses, WritersOfDifferentKeysDoNotLoseEachOthersValue) {
    std::thread a([] {
        for (int i = 0; i < 40; ++i) (void)settings::local_address_set("authUrl", "https://a" + std::to_string(i) + ".example.test");
    });
    std::thread b([] {
        for (int i = 0; i < 40; ++i) (void)settings::local_address_set("syncUrl", "wss://b" + std::to_string(i) + ".example.test");
    });
    a.join();
    b.join();
    const json got = settings::local_addresses();
    EXPECT_EQ(got["authUrl"], "https://a39.example.test");
    EXPECT_EQ(got["syncUrl"], "wss://b39.example.test");
}

}  // namespace
