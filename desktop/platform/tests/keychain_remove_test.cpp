// A secret with copies in several keyrings (the same service and account
// twice), left by older versions or by a keyring that was the default
// before: a removal deletes them one by one, so one that cannot be deleted
// must not leave the others gone; reads take the copy a store wrote last.
// Runs with a keyring daemon of its own (own_keyring.h) that has the
// default "login" keyring and a second one, "Older".
#define SECRET_API_SUBJECT_TO_CHANGE  // the calls by object path
#include <libsecret/secret.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "own_keyring.h"
#include "platform/keychain.h"

namespace {

using namespace std::chrono_literals;
namespace kc = platform::keychain;
using namespace ossler_test::own_keyring;

constexpr const char * kMode = "OSSLER_KEYCHAIN_DUPLICATES";
constexpr const char * kService = "ossler-test-keychain";
constexpr const char * kOlder = "/org/freedesktop/secrets/collection/Older";

// How the program's items are stored (an older version wrote the same).
const SecretSchema kStored = {
    "com.tavelle.ossler.Password",
    SECRET_SCHEMA_NONE,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The items of the account in the order the service finds them.
std::vector<std::string> found_in_order(const std::string & account) { return items_in_order(kService, account).value_or(std::vector<std::string>{}); }

std::string keyring_of(const std::string & item) { return item.substr(0, item.rfind('/')); }

// An item as keyring managers show it: its label, its attributes, and the
// content type and text of its secret.
std::string shown(const std::string & item) {
    auto property = [&](const char * name) -> std::string {
        GVariant * r = g_dbus_connection_call_sync(bus(), "org.freedesktop.secrets", item.c_str(),
                                                   "org.freedesktop.DBus.Properties", "Get",
                                                   g_variant_new("(ss)", "org.freedesktop.Secret.Item", name), G_VARIANT_TYPE("(v)"),
                                                   G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
        if (!r) return "?";
        GVariant * v = nullptr;
        g_variant_get(r, "(v)", &v);
        gchar * text = g_variant_print(v, FALSE);
        std::string out = text;
        g_free(text);
        g_variant_unref(v);
        g_variant_unref(r);
        return out;
    };
    std::string out = property("Label") + " " + property("Attributes");
    // The secret too: these are a test's secrets.
    GError * err = nullptr;
    SecretService * service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
    if (!service) return out;
    SecretItem * it = secret_item_new_for_dbus_path_sync(service, item.c_str(), SECRET_ITEM_LOAD_SECRET, nullptr, &err);
    if (it) {
        if (SecretValue * v = secret_item_get_secret(it)) {
            out += std::string(" ") + secret_value_get_content_type(v) + " \"" + secret_value_get_text(v) + "\"";
            secret_value_unref(v);
        }
        g_object_unref(it);
    }
    g_clear_error(&err);
    g_object_unref(service);
    return out;
}

// Makes the keyring "Older" (its password question answered by the mock
// prompter). On a loaded machine the daemon now and then ends the creation
// prompt before the mock prompter has answered it ("No such secret collection
// at path: /"); the set-up asks again then, a few times.
bool make_older(MockPrompter & prompter) {
    std::string last = "(not tried)";
    for (int attempt = 0; attempt < 5; ++attempt) {
        GError * err = nullptr;
        SecretService * service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
        if (!service) {
            last = err ? err->message : "(no service)";
            g_clear_error(&err);
            continue;
        }
        if (!prompter.is_expecting()) prompter.expect_password_ok("older", nullptr);
        SecretCollection * made =
            secret_collection_create_sync(service, "Older", nullptr, SECRET_COLLECTION_CREATE_NONE, nullptr, &err);
        g_object_unref(service);
        if (made) {
            g_object_unref(made);
            return true;
        }
        last = err ? err->message : "(closed)";
        g_clear_error(&err);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::printf("could not make the keyring Older: %s\n", last.c_str());
    return false;
}

// Stores a copy of the account's secret in a keyring, as an older version did.
bool store_in(const char * keyring, const std::string & account, const char * secret) {
    GError * err = nullptr;
    if (!secret_password_store_sync(&kStored, keyring, "test", secret, nullptr, &err, "service", kService, "account",
                                    account.c_str(), nullptr)) {
        std::printf("could not store in %s: %s\n", keyring, err->message);
        return false;
    }
    return true;
}

// A daemon whose default keyring is "login" (unlocked) with the mock
// prompter, and the keyring "Older" beside it.
bool two_keyrings(MockPrompter & prompter) {
    if (!start_with_mock_prompter(prompter, "pw")) return false;
    // The daemon may take a moment before it takes calls.
    platform::Status stored = platform::fail("not tried");
    const kc::Item probe{kService, "probe"};
    for (int i = 0; i < 100 && !(stored = kc::set(probe, "test", "ok", {20000ms, 20000ms})); ++i)
        std::this_thread::sleep_for(100ms);
    if (!stored) {
        std::printf("the keyring does not store items: %s\n", outcome(stored).c_str());
        return false;
    }
    return make_older(prompter);
}

int duplicates_scenario() {
    MockPrompter prompter;
    if (!two_keyrings(prompter)) return 2;
    const kc::Waits waits{20000ms, 20000ms};
    Checks expect;

    // A secret stored now, and an older copy in the keyring "Older" that
    // becomes locked after the removal unlocked it and before it deletes
    // the items (the person locks it, or it is one that refuses deletion):
    // the removal fails, and what reads give is what they gave before.
    const kc::Item item{kService, "twice"};
    if (!store_in(kOlder, item.account, "stale")) return 2;
    auto stored = kc::set(item, "test", "current", waits);
    if (!stored) {
        std::printf("the keyring does not store items: %s\n", outcome(stored).c_str());
        return 2;
    }
    // The keyring of the copy the removal deletes last gets locked: the one
    // it deletes first is then gone when the failure comes.
    const auto paths = found_in_order(item.account);
    if (paths.size() != 2) {
        std::printf("not two copies: %s\n", joined({paths.begin(), paths.end()}).c_str());
        return 2;
    }
    const std::string first = keyring_of(paths.front());
    const std::string first_shown = shown(paths.front());
    const std::string last = keyring_of(paths.back());
    kc::testing::set_before_write([&] { lock(keyring_of(found_in_order(item.account).back())); });
    auto removed = kc::remove(item, waits);
    kc::testing::set_before_write(nullptr);
    expect(!removed, "a removal one copy of which cannot be deleted fails: " + outcome(removed));
    std::set<std::string> keyrings;
    std::string first_now = "(gone)";
    for (const auto & p : found_in_order(item.account)) {
        keyrings.insert(keyring_of(p));
        if (keyring_of(p) == first) first_now = shown(p);
    }
    expect(keyrings == std::set<std::string>{"/org/freedesktop/secrets/collection/login", kOlder},
           "and both keyrings still hold their copy: " + joined(keyrings));
    expect(first_now == first_shown, "the copy deleted first is back as it was: " + first_now + " (before: " + first_shown + ")");

    // The same removal with every copy deletable removes them all, the
    // locked one once its keyring is unlocked (the mock prompter answers).
    prompter.expect_password_ok(last == kOlder ? "older" : "pw", nullptr);
    removed = kc::remove(item, waits);
    expect(bool(removed), "a removal of both copies succeeds: " + outcome(removed));
    const auto none = found_in_order(item.account);
    expect(none.empty(), "and leaves none: " + joined({none.begin(), none.end()}));
    expect(!prompter.is_expecting(), "the unlock question of " + last + " was asked");
    return expect.ok ? 0 : 1;
}

// The person made "Older" the default keyring after a secret was stored
// in "login": a new store goes to "Older", and reads give what it stored,
// not the copy left in "login".
int moved_default_scenario() {
    MockPrompter prompter;
    if (!two_keyrings(prompter)) return 2;
    const kc::Waits waits{20000ms, 20000ms};
    Checks expect;

    const kc::Item item{kService, "moved"};
    auto first = kc::set(item, "test", "stale", waits);
    GVariant * moved = call_service("org.freedesktop.Secret.Service", "SetAlias", g_variant_new("(so)", "default", kOlder), "()");
    if (!first || !moved || default_alias() != kOlder) {
        std::printf("could not make Older the default keyring: %s, default %s\n", outcome(first).c_str(), default_alias().c_str());
        return 2;
    }
    g_variant_unref(moved);
    auto stored = kc::set(item, "test", "current", waits);
    expect(bool(stored), "a store after Older became the default succeeds: " + outcome(stored));
    const auto both = found_in_order(item.account);
    expect(both.size() == 2, "beside the copy in login: " + joined({both.begin(), both.end()}));

    auto got = kc::get(item, waits);
    expect(got && *got == std::optional<std::string>("current"), "a read gives what the store stored: " + outcome(got));
    auto asked = kc::get(item, waits, kc::Ask::Again);
    expect(asked && *asked == std::optional<std::string>("current"), "so does a read that may ask: " + outcome(asked));
    auto seen = kc::peek(item, waits);
    expect(seen && seen->state == kc::Peeked::State::Present && seen->secret == "current",
           "and a read without asking: " + std::string(seen && seen->secret ? *seen->secret : "(no secret)"));

    // With the default keyring locked, its copy is still the one reads mean.
    lock(kOlder);
    seen = kc::peek(item, waits);
    expect(seen && seen->state == kc::Peeked::State::Locked, "a read without asking finds it locked, not the copy in login");
    prompter.expect_password_ok("older", nullptr);
    got = kc::get(item, waits);
    expect(got && *got == std::optional<std::string>("current"), "a read unlocks the default keyring for it: " + outcome(got));
    expect(!prompter.is_expecting(), "the unlock question of Older was asked");

    auto removed = kc::remove(item, waits);
    const auto none = found_in_order(item.account);
    expect(removed && none.empty(), "a removal removes both copies: " + outcome(removed) + ", left " + joined({none.begin(), none.end()}));
    return expect.ok ? 0 : 1;
}

// Copies in two keyrings, "Older" of which got locked while a removal ran (it
// then failed, as the scenario above shows): the next removal unlocks that
// keyring (the mock prompter answers) and deletes every copy, or fails; it
// never says it removed a copy it left. Whether the keyring service finds
// a locked item depends on the moment it is asked, so this is tried many
// times over.
int locked_copy_scenario() {
    MockPrompter prompter;
    if (!two_keyrings(prompter)) return 2;
    const kc::Waits waits{20000ms, 20000ms};
    Checks expect;
    for (int round = 0; round < 300 && expect.ok; ++round) {
        const kc::Item item{kService, "locked-" + std::to_string(round)};
        if (!store_in(kOlder, item.account, "stale") || !kc::set(item, "test", "current", waits)) return 2;
        kc::testing::set_before_write([] { lock(kOlder); });
        auto removed = kc::remove(item, waits);
        kc::testing::set_before_write(nullptr);
        if (removed) return 2;  // shown by the scenario above
        // Its unlock question, when the service asks one, is answered.
        if (!prompter.is_expecting()) prompter.expect_password_ok("older", nullptr);
        removed = kc::remove(item, waits);
        const auto left = found_in_order(item.account);
        const std::string where = "round " + std::to_string(round) + ": ";
        expect(!removed || left.empty(), where + "a removal that " + outcome(removed) + " leaves no copy: " +
                                             joined({left.begin(), left.end()}));
        expect(bool(removed), where + "the removal succeeds: " + outcome(removed));
    }
    return expect.ok ? 0 : 1;
}

const int child_exit = ossler_test::run_scenario_if_child(kMode, [](const std::string & mode) {
    if (mode == "locked") return locked_copy_scenario();
    return mode == "moved" ? moved_default_scenario() : duplicates_scenario();
});

TEST(KeychainDuplicates, ARemovalThatFailsForOneCopyLeavesEveryCopy) {
    (void)child_exit;
    EXPECT_TRUE(ossler_test::scenario_passed(run_scenario(kMode, "remove")));
}

TEST(KeychainDuplicates, ARemovalUnlocksAndDeletesACopyInALockedKeyring) {
    (void)child_exit;
    EXPECT_TRUE(ossler_test::scenario_passed(run_scenario(kMode, "locked")));
}

TEST(KeychainDuplicates, ReadsGiveWhatTheLastStoreStoredAfterTheDefaultKeyringChanged) {
    (void)child_exit;
    EXPECT_TRUE(ossler_test::scenario_passed(run_scenario(kMode, "moved")));
}

}  // namespace
