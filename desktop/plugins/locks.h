// The locks that keep a plugin's files unchanged while a worker reads them,
// and the download slots that hold each install's progress.
//
// Waiting acquisitions follow one order: remove_lock → plugin_lock (write)
// → install_lock → slot_lock → the slots lock. The install thread's swap
// takes plugin_lock while it holds install_lock, against that order, and so
// only ever tries it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

namespace plugins {

struct PluginLocks {
    std::mutex install_lock;       // held by an install thread for its whole run
    std::mutex slot_lock;          // a cancel, and the decision and making of a swap
    std::shared_mutex plugin_lock; // readers: refine steps; writers: the swap and the removal
    std::mutex remove_lock;        // held by a removal for its whole run
    std::atomic<std::uint64_t> users{0};  // refine steps that use the plugin or wait to
};

// The same record for the same id for the life of the process.
PluginLocks & locks_of(const std::string & id);

// A refine step's hold on a plugin: raises `users`, then waits for the read
// lock; on release lowers `users` just before the read lock goes.
class PluginUse {
public:
    explicit PluginUse(const std::string & id);
    PluginUse(const PluginUse &) = delete;
    PluginUse & operator=(const PluginUse &) = delete;
    ~PluginUse();

private:
    PluginLocks & locks_;
    std::shared_lock<std::shared_mutex> read_;
};

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct DownloadSlot {
    std::optional<std::string> error;
    std::uint64_t received = 0;
    std::uint64_t total = 0;
    CancelFlag cancel;
    std::uint64_t epoch = 0;
    bool running = false;
    bool checking = false;
    bool installing = false;
    bool reserved = false;
};

namespace slots {

// (plugins folder, id) → slot, behind one mutex held only for single reads
// and updates.
struct Slots {
    std::mutex m;
    std::map<std::pair<std::filesystem::path, std::string>, DownloadSlot> map;
};
Slots & S();

// A copy of the slot; a missing slot reads as all zero, false and none.
DownloadSlot read(const std::filesystem::path & folder, const std::string & id);

}  // namespace slots

// The next number of the process-wide epoch counter (the first is 1).
std::uint64_t next_epoch();

}  // namespace plugins
