#include "platform/keychain.h"

#include <libsecret/secret.h>

namespace platform::keychain {

namespace {

const SecretSchema * schema() {
    static const SecretSchema s = {
        "com.tavelle.ossler.Password",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &s;
}

std::string take_error(GError * err) {
    std::string text = err && err->message ? err->message : "the keychain failed";
    if (err) g_error_free(err);
    return text;
}

}  // namespace

Result<std::optional<std::string>> get(const Item & item) {
    GError * err = nullptr;
    gchar * secret = secret_password_lookup_sync(schema(), nullptr, &err, "service", item.service.c_str(), "account",
                                                 item.account.c_str(), nullptr);
    if (err) return fail(take_error(err));
    if (!secret) return std::optional<std::string>{};
    std::optional<std::string> out = std::string(secret);
    secret_password_free(secret);
    return out;
}

Status set(const Item & item, std::string_view label, std::string_view secret) {
    if (secret.find('\0') != std::string_view::npos) return fail("The secret must not hold a NUL character.");
    GError * err = nullptr;
    const std::string label_s(label), secret_s(secret);
    const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label_s.c_str(),
                                                   secret_s.c_str(), nullptr, &err, "service", item.service.c_str(),
                                                   "account", item.account.c_str(), nullptr);
    if (!ok || err) return fail(take_error(err));
    return {};
}

Status remove(const Item & item) {
    GError * err = nullptr;
    secret_password_clear_sync(schema(), nullptr, &err, "service", item.service.c_str(), "account",
                               item.account.c_str(), nullptr);
    if (err) return fail(take_error(err));
    return {};
}

}  // namespace platform::keychain
