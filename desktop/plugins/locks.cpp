/*
 * Keeps the process-wide lock records, download slots and epoch counter that installs, removals
 * and refine steps share.
 */
#include "plugins/locks.h"

namespace plugins {

PluginLocks & locks_of(const std::string & id) {
    static std::mutex m;
    // Never freed, so detached install threads can still use the locks while the process exits;
    // S() does the same.
    static auto * all = new std::map<std::string, std::unique_ptr<PluginLocks>>();
    std::lock_guard lock(m);
    auto & slot = (*all)[id];
    if (!slot) slot = std::make_unique<PluginLocks>();
    return *slot;
}

PluginUse::PluginUse(const std::string & id) : locks_(locks_of(id)) {
    // Raised before the wait, so a removal also sees steps still queued for the lock.
    locks_.users.fetch_add(1);
    read_ = std::shared_lock(locks_.plugin_lock);
}

PluginUse::~PluginUse() {
    // Lowered first, so a removal that finds the lock held retries instead of refusing.
    locks_.users.fetch_sub(1);
    read_.unlock();
}

namespace slots {

Slots & S() {
    static auto * s = new Slots();
    return *s;
}

DownloadSlot read(const std::filesystem::path & folder, const std::string & id) {
    auto & s = S();
    std::lock_guard lock(s.m);
    auto it = s.map.find({folder, id});
    return it == s.map.end() ? DownloadSlot{} : it->second;
}

}  // namespace slots

std::uint64_t next_epoch() {
    static std::atomic<std::uint64_t> counter{0};
    return counter.fetch_add(1) + 1;
}

}  // namespace plugins
