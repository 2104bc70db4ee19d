/*
 * Turns address text into one serialised form and keeps the user's own addresses in a JSON file
 * under the data folder. address_reading is the gate in both directions: local_address_set passes
 * new text through it before storing, and local_addresses passes stored text through it again
 * before answering. A set validates first, then takes the writer lock, rebuilds the whole object
 * from what still reads as an address, and writes it back.
 */
#include "settings/addresses.h"

#include <algorithm>
#include <mutex>

#include "i18n/i18n.h"
#include "platform/text.h"
#include "platform/url.h"
#include "settings/settings.h"

namespace settings {

namespace {

std::filesystem::path file() { return data_dir() / "addresses.json"; }

// One read-modify-write at a time.
std::mutex & writer() {
    // Allocated once and not deleted, so the mutex stays usable even while static objects are
    // being destroyed at exit.
    static std::mutex * m = new std::mutex;
    return *m;
}

bool known(std::string_view key) { return std::find(kAddressKeys.begin(), kAddressKeys.end(), key) != kAddressKeys.end(); }

// Folds ASCII capitals in the text only, so the prefix must be given in lower case.
bool starts_with_folded(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

std::string without_trailing_slashes(const platform::Url & u) {
    std::string href = u.href();
    // With a query or fragment, a "/" at the end belongs to that part and not to the path, so it
    // stays.
    if (u.query || u.fragment) return href;
    while (!href.empty() && href.back() == '/') href.pop_back();
    return href;
}

}  // namespace

std::optional<std::string> address_reading(std::string_view key, std::string_view text) {
    text = platform::trim_white_space(text);
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    if (key != "syncUrl") {
        auto u = platform::parse_web_address(text);
        if (!u) return std::nullopt;
        return without_trailing_slashes(*u);
    }
    // The sync server speaks WebSocket. ws and wss are read exactly as http
    // and https are (the same special-scheme rules, default ports 80 and
    // 443), so the web address reader reads the same text with that scheme.
    std::string as_web;
    std::string scheme;
    if (starts_with_folded(text, "wss:")) {
        scheme = "wss";
        as_web = "https:" + std::string(text.substr(4));
    } else if (starts_with_folded(text, "ws:")) {
        scheme = "ws";
        as_web = "http:" + std::string(text.substr(3));
    } else {
        return std::nullopt;
    }
    auto u = platform::parse_web_address(as_web);
    if (!u) return std::nullopt;
    // The scheme goes back before serialising; a value stored as https would be refused for
    // syncUrl at the next read.
    u->scheme = scheme;
    return without_trailing_slashes(*u);
}

nlohmann::json local_addresses() {
    const nlohmann::json stored = read_object(file());
    nlohmann::json out = nlohmann::json::object();
    for (const std::string_view key : kAddressKeys) {
        const std::string name(key);
        out[name] = nullptr;
        const auto it = stored.find(name);
        if (it == stored.end() || !it->is_string()) continue;
        if (auto v = address_reading(key, it->get_ref<const std::string &>())) out[name] = *v;
    }
    return out;
}

platform::Status local_address_set(std::string_view key, std::string_view value) {
    if (!known(key)) return platform::fail(i18n::message("native.settings.addressKeyUnknown", {{"key", key}}));
    std::optional<std::string> reading;
    if (!platform::trim_white_space(value).empty()) {
        reading = address_reading(key, value);
        if (!reading)
            return platform::fail(i18n::message("native.settings.addressRefused",
                                                {{"example", key == "syncUrl" ? "wss://sync.example.com" : "https://example.com"}}));
    }
    // Held from the read to the write: otherwise two sets of different keys could start from the
    // same old object, and the later write would drop the earlier change. local_addresses does not
    // take this lock, so calling it here cannot deadlock.
    std::lock_guard lock(writer());
    // Only what reads as an address is kept; anything else in the file goes.
    nlohmann::json next = nlohmann::json::object();
    const nlohmann::json now = local_addresses();
    for (const auto & [name, v] : now.items())
        if (v.is_string()) next[name] = v;
    // No reading at this point means the value was blank, since a refused one has already
    // returned.
    if (reading) next[std::string(key)] = *reading;
    else next.erase(std::string(key));
    return write_object(file(), next);
}

}  // namespace settings
