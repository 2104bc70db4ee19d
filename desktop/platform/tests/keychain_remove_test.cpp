// Removing a secret that older versions left in several keyrings (the same
// service and account twice): the removal deletes them one by one, so one
// that cannot be deleted must not leave the others gone. Runs with a
// keyring daemon of its own (own_keyring.h) that has the default "login"
// keyring and a second one, "Older".
#define SECRET_API_SUBJECT_TO_CHANGE  // the calls by object path
#include <libsecret/secret.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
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
std::vector<std::string> found_in_order(const std::string & account) {
    GVariantBuilder attrs;
    g_variant_builder_init(&attrs, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attrs, "{ss}", "service", kService);
    g_variant_builder_add(&attrs, "{ss}", "account", account.c_str());
    GVariant * r = call_service("org.freedesktop.Secret.Service", "SearchItems", g_variant_new("(a{ss})", &attrs), "(aoao)");
    std::vector<std::string> out;
    if (!r) return out;
    GVariantIter * unlocked = nullptr;
    GVariantIter * locked = nullptr;
    g_variant_get(r, "(aoao)", &unlocked, &locked);
    const gchar * path = nullptr;
    while (g_variant_iter_next(unlocked, "&o", &path)) out.push_back(path);
    while (g_variant_iter_next(locked, "&o", &path)) out.push_back(path);
    g_variant_iter_free(unlocked);
    g_variant_iter_free(locked);
    g_variant_unref(r);
    return out;
}

std::string keyring_of(const std::string & item) { return item.substr(0, item.rfind('/')); }

// What keyring managers show of an item: its label, its attributes and the
// content type of its secret.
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
    GError * err = nullptr;
    SecretService * service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
    if (!service) return out;
    SecretItem * it = secret_item_new_for_dbus_path_sync(service, item.c_str(), SECRET_ITEM_LOAD_SECRET, nullptr, &err);
    if (it) {
        if (SecretValue * v = secret_item_get_secret(it)) {
            out += std::string(" ") + secret_value_get_content_type(v);
            secret_value_unref(v);
        }
        g_object_unref(it);
    }
    g_clear_error(&err);
    g_object_unref(service);
    return out;
}

std::string outcome(const platform::Status & s) { return s ? "succeeded" : "failed: " + s.error(); }

// Makes the keyring "Older" (its password question answered by the mock
// prompter) and stores `secret` for the account there.
bool older_copy(MockPrompter & prompter, const std::string & account, const char * secret) {
    GError * err = nullptr;
    SecretService * service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
    if (!service) return false;
    if (collections().count(kOlder) == 0) {
        prompter.expect_password_ok("older", nullptr);
        SecretCollection * made = secret_collection_create_sync(service, "Older", nullptr, SECRET_COLLECTION_CREATE_NONE, nullptr, &err);
        if (!made) {
            std::printf("could not make the keyring Older: %s\n", err ? err->message : "(closed)");
            return false;
        }
        g_object_unref(made);
    }
    g_object_unref(service);
    if (!secret_password_store_sync(&kStored, kOlder, "test", secret, nullptr, &err, "service", kService, "account",
                                    account.c_str(), nullptr)) {
        std::printf("could not store in Older: %s\n", err->message);
        return false;
    }
    return true;
}

int duplicates_scenario() {
    MockPrompter prompter;
    if (!prompter.load()) {
        std::puts("the keyring's prompt library (libgcr-base-3, which gnome-keyring needs) has no mock prompter");
        return 2;
    }
    const char * name = prompter.start();
    if (!name || !start_daemon(name, "pw")) {
        std::puts("gnome-keyring-daemon did not start with the mock prompter");
        return 2;
    }
    const kc::Waits waits{20000ms, 20000ms};
    Checks expect;

    // A secret stored now, and an older copy in the keyring "Older" that
    // becomes locked after the removal unlocked it and before it deletes
    // the items (the person locks it, or it is one that refuses deletion):
    // the removal fails, and what reads give is what they gave before.
    const kc::Item item{kService, "twice"};
    platform::Status stored = platform::fail("not tried");
    for (int i = 0; i < 100 && !(stored = kc::set(item, "test", "current", waits)); ++i) std::this_thread::sleep_for(100ms);
    if (!stored || !older_copy(prompter, item.account, "stale")) {
        std::printf("the keyrings do not store items: %s\n", outcome(stored).c_str());
        return 2;
    }
    auto before = kc::get(item, waits);
    const auto paths = found_in_order(item.account);
    const std::string current_shown = paths.empty() ? "" : shown(paths.front());
    if (!before || *before != std::optional<std::string>("current") || paths.size() != 2 || keyring_of(paths.back()) != kOlder) {
        std::printf("the service does not find the new copy first: %s\n", joined({paths.begin(), paths.end()}).c_str());
        return 2;
    }
    kc::testing::set_before_write([&] { lock(keyring_of(found_in_order(item.account).back())); });
    auto removed = kc::remove(item, waits);
    kc::testing::set_before_write(nullptr);
    expect(!removed, "a removal one copy of which cannot be deleted fails: " + outcome(removed));
    const auto left = found_in_order(item.account);
    expect(left.size() == 2, "and both copies are still there: " + joined({left.begin(), left.end()}));
    expect(!left.empty() && shown(left.front()) == current_shown,
           "the one stored last as it was: " + (left.empty() ? "" : shown(left.front())) + " (before: " + current_shown + ")");
    auto seen = kc::peek(item, waits);
    expect(seen && seen->state == kc::Peeked::State::Present && seen->secret == "current",
           "a read without asking still gives the secret stored last");

    // The same removal with every copy deletable removes them all, the
    // locked one once its keyring is unlocked (the mock prompter answers).
    prompter.expect_password_ok("older", nullptr);
    removed = kc::remove(item, waits);
    expect(bool(removed), "a removal of both copies succeeds: " + outcome(removed));
    const auto none = found_in_order(item.account);
    expect(none.empty(), "and leaves none: " + joined({none.begin(), none.end()}));
    expect(!prompter.is_expecting(), "the unlock question of Older was asked");
    return expect.ok ? 0 : 1;
}

const int child_exit = [] {
    if (!std::getenv(kMode)) return 0;
    const int code = duplicates_scenario();
    std::fflush(stdout);
    std::_Exit(code);
}();

TEST(KeychainDuplicates, ARemovalThatFailsForOneCopyLeavesEveryCopy) {
    (void)child_exit;
    auto ran = run_scenario(kMode, "1");
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_TRUE(ran->exited && ran->code == 0) << ran->out << ran->err;
}

}  // namespace
