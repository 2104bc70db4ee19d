#include "settings/settings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <pwd.h>
#include <unistd.h>

#include "commands/json.h"
#include "commands/strict_json.h"
#include "i18n/i18n.h"
#include "launch/launch.h"
#include "platform/atomic_file.h"
#include "platform/os_error.h"
#include "platform/text.h"

namespace settings {

namespace fs = std::filesystem;

fs::path data_dir() {
    if (const auto & dir = launch::current().dataDir) return *dir;
    return default_data_dir();
}

platform::keychain::Item keychain_item(std::string_view name) {
    std::string account(name);
    if (const auto & dir = launch::current().dataDir) account.append("@").append(dir->string());
    return {kAppId, std::move(account)};
}

fs::path default_data_dir() {
    const char * xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && xdg[0] == '/') return fs::path(xdg) / kAppId;
    return home_dir() / ".local/share" / kAppId;
}

fs::path home_dir() {
    if (const char * home = std::getenv("HOME"); home && home[0] == '/') return fs::path(home);
    if (const passwd * pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') return fs::path(pw->pw_dir);
    return fs::path("/");
}

namespace {

// No settings record nests anywhere near this deep. A text that does is
// damaged, and copying it into the record would take a stack frame per level.
constexpr std::size_t kDeepestRecord = 64;

// The settings record a file's text holds, or nothing. A key given twice is
// no settings record (which of the two was meant cannot be told).
std::optional<nlohmann::json> record_of(const std::string & text) {
    if (commands::nests_deeper(text, kDeepestRecord)) return std::nullopt;
    const auto doc = commands::parse_strict(text);
    if (!doc || !doc->is_object()) return std::nullopt;
    return nlohmann::json(*doc);
}

}  // namespace

nlohmann::json read_object(const fs::path & file) {
    auto text = platform::read_file(file);
    if (!text) return nlohmann::json::object();
    // A file that holds no record is left as it is and reads as its defaults.
    return record_of(*text).value_or(nlohmann::json::object());
}

std::string pretty(const nlohmann::json & object) {
    return object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// A file that holds something yet reads as no settings object (a hand edit
// gone wrong, a key given twice) still holds what the person wrote: before
// a write replaces it, it is kept beside it as "<name>.damaged" (an older
// kept copy gives way to it).
platform::Status keep_damaged(const fs::path & file) {
    const auto text = platform::read_file(file);
    if (!text || platform::trim_white_space(*text).empty()) return {};
    if (record_of(*text)) return {};
    fs::path kept = file;
    kept += ".damaged";
    if (std::rename(file.c_str(), kept.c_str()) != 0) return platform::fail(platform::os_error_text(errno));
    return {};
}

}  // namespace

platform::Status write_object(const fs::path & file, const nlohmann::json & object) {
    if (auto s = platform::create_dirs(file.parent_path(), platform::kPrivateFolder); !s) return s;
    if (auto s = keep_damaged(file); !s) return s;
    return platform::write_file_atomic(file, pretty(object), platform::kPrivateFile);
}

namespace {

using commands::text_member;

}  // namespace

std::optional<std::string> stored_locale() {
    auto locale = text_member(read_object(data_dir() / "ui.json"), "locale");
    if (!locale) return std::nullopt;
    if (*locale == "en" || *locale == "de" || *locale == "de-x-sie") return locale;
    if (*locale == "de-x-du") return std::string("de");
    return std::nullopt;
}

platform::Status ui_locale_set(std::string_view locale) {
    if (locale != "en" && locale != "de" && locale != "de-x-sie")
        return platform::fail(i18n::message("native.settings.localeUnknown", {{"locale", locale}}));
    // The write and the switch go together: of two changes at once, the one
    // written last is also the one in use.
    static std::mutex * changing = new std::mutex;
    std::lock_guard lock(*changing);
    if (auto s = write_object(data_dir() / "ui.json", {{"locale", locale}}); !s) return s;
    i18n::set_active(std::string(locale));
    return {};
}

std::string clean_owner_name(std::string_view text) {
    std::string joined;
    std::size_t i = 0;
    bool pending_space = false;
    while (i < text.size()) {
        const std::size_t start = i;
        const char32_t c = platform::next_char(text, i);
        if (platform::is_white_space(c)) {
            pending_space = !joined.empty();
            continue;
        }
        if (pending_space) joined += ' ';
        pending_space = false;
        joined.append(text.substr(start, i - start));
    }
    return platform::first_chars(joined, 80);
}

std::string owner_name_get() {
    auto name = text_member(read_object(data_dir() / "owner.json"), "name");
    return name ? clean_owner_name(*name) : std::string();
}

platform::Status owner_name_set(std::string_view name) {
    const std::string clean = clean_owner_name(name);
    nlohmann::json obj = nlohmann::json::object();
    if (!clean.empty()) obj["name"] = clean;
    return write_object(data_dir() / "owner.json", obj);
}

}  // namespace settings
