/*
 * Reads and changes a small JSON object of texts under a fixed set of keys. A change starts from
 * the filtered reading, not the raw file, so the next write also drops whatever that reading
 * skipped.
 */
#include "settings/page_values.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "i18n/i18n.h"
#include "settings/settings.h"

namespace settings {

namespace {

std::filesystem::path file() { return data_dir() / "page-values.json"; }

// One read-modify-write at a time.
std::mutex & writer() {
    // Never freed, so a thread still writing while the program exits finds a live mutex.
    static std::mutex * m = new std::mutex;
    return *m;
}

bool known(std::string_view key) { return std::find(kPageKeys.begin(), kPageKeys.end(), key) != kPageKeys.end(); }

std::size_t size_of(const nlohmann::json & values) {
    std::size_t n = 0;
    // Each value must be a string, or get_ref throws; page_values() lets nothing else through.
    for (const auto & [key, v] : values.items()) n += key.size() + v.get_ref<const std::string &>().size();
    return n;
}

}  // namespace

nlohmann::json page_values() {
    const nlohmann::json stored = read_object(file());
    nlohmann::json out = nlohmann::json::object();
    std::size_t total = 0;
    for (const std::string_view key : kPageKeys) {
        const auto it = stored.find(std::string(key));
        if (it == stored.end() || !it->is_string()) continue;
        const auto & v = it->get_ref<const std::string &>();
        // An entry that does not fit is skipped, and a smaller one later in kPageKeys order may
        // still be taken.
        if (v.empty() || v.size() > kPageValueMax || total + key.size() + v.size() > kPageValuesMax) continue;
        total += key.size() + v.size();
        out[std::string(key)] = v;
    }
    return out;
}

platform::Status page_value_set(std::string_view key, std::string_view value) {
    if (!known(key)) return platform::fail(i18n::message("native.settings.pageKeyUnknown", {{"key", key}}));
    if (value.size() > kPageValueMax)
        return platform::fail(i18n::message("native.settings.pageValueTooLong", {{"limit", std::to_string(kPageValueMax)}}));
    std::lock_guard lock(writer());
    nlohmann::json next = page_values();
    if (value.empty()) next.erase(std::string(key));
    else next[std::string(key)] = std::string(value);
    // Keys count too: full 8192-byte texts under "tavelle-theme" and "tavelle-topbar-row" make
    // 8205 + 8210 = 16415, over 16384.
    if (size_of(next) > kPageValuesMax)
        return platform::fail(i18n::message("native.settings.pageValuesFull", {{"limit", std::to_string(kPageValuesMax)}}));
    return write_object(file(), next);
}

}  // namespace settings
