/*
 * Runs plugin installs, cancels and removals against the folders on disk and the shared download
 * slots. install claims a slot under a new epoch and starts a detached thread, which runs
 * install_sync and reports progress into that slot. Cancelling sets the thread's flag and gives
 * the slot another epoch, so the old thread can no longer write there. remove reserves the slot,
 * takes the plugin's write lock, stops the install, waits for its thread and then deletes both
 * folders. The locks must be taken in the order given in locks.h.
 */
#include "plugins/install.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include "i18n/i18n.h"
#include "platform/atomic_file.h"
#include "platform/os_error.h"
#include "plugins/locks.h"
#include "plugins/stamp.h"

namespace plugins {

namespace fs = std::filesystem;

namespace {

bool is_dir(const fs::path & p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// lstat does not follow links, so a dangling symbolic link still counts as an entry that occupies
// the name; is_dir follows links.
bool exists_entry(const fs::path & p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// 0 or the error of deleting `p` with everything in it (nothing there is 0).
int remove_tree(const fs::path & p) {
    std::error_code ec;
    // The error_code overload reports failures without throwing.
    fs::remove_all(p, ec);
    return ec.value();
}

// Puts `staging` in place as `final`: a plain rename when there is no
// final, else one exchange of the two names; 0 or the errno.
int swap_into_place(const fs::path & staging, const fs::path & final_dir) {
    if (!exists_entry(final_dir)) return ::rename(staging.c_str(), final_dir.c_str()) == 0 ? 0 : errno;
    // An exchange needs both names to exist, hence the separate rename above. Afterwards the old
    // copy sits under the staging name.
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, final_dir.c_str(), RENAME_EXCHANGE) != 0) return errno;
    return 0;
}

platform::Failure unreachable(const PluginManifest & m, const std::string & reason) {
    const std::string label = shown_label(m);
    return platform::fail(i18n::message("native.plugins.unreachable", {{"label", label}, {"reason", reason}}));
}

platform::Failure fetch_failure(const PluginManifest & m, const models::FetchError & e) {
    switch (e.kind) {
        case models::FetchError::Kind::Cancelled: return platform::fail(i18n::text("native.models.cancelled"));
        case models::FetchError::Kind::NoSpace: return platform::fail(models::FetchError::no_space_message(e.need));
        case models::FetchError::Kind::Damaged: {
            const std::string label = shown_label(m);
            return platform::fail(i18n::message("native.plugins.damaged", {{"label", label}}));
        }
        case models::FetchError::Kind::Unpinned: {
            const std::string label = shown_label(m);
            return platform::fail(i18n::message("native.plugins.notPinned", {{"label", label}}));
        }
        // Leaves the switch for the general message below, which carries the fetch's own reason.
        case models::FetchError::Kind::Failed: break;
    }
    return unreachable(m, e.reason);
}

// Writes into the slot only while it still belongs to this install.
template <class F>
void with_own_slot(const fs::path & folder, const std::string & id, std::uint64_t epoch, F change) {
    auto & s = slots::S();
    std::lock_guard lock(s.m);
    auto it = s.map.find({folder, id});
    // `change` runs under the slots mutex and must not lock it again. Example: an install starts
    // with epoch 4 and a cancel sets the slot to 5; progress still arriving with 4 is dropped.
    if (it != s.map.end() && it->second.epoch == epoch) change(it->second);
}

// Folder and flag are taken by value because the detached thread outlives its caller; the manifest
// is a bare pointer and must outlive the thread.
void install_thread(fs::path folder, const PluginManifest * m, CancelFlag flag, std::uint64_t epoch) {
    const std::string id(m->id);
    PluginLocks & locks = locks_of(id);
    std::lock_guard install(locks.install_lock);
    {
        auto & s = slots::S();
        std::lock_guard lock(s.m);
        auto it = s.map.find({folder, id});
        // The wait for install_lock may have been long. An install cancelled or replaced meanwhile
        // leaves here, before it touches the staging folder.
        if (it == s.map.end() || it->second.epoch != epoch || flag->load()) return;
    }
    auto got = install_sync(
        *m, folder, *flag,
        [&](std::uint64_t received, std::uint64_t total) {
            with_own_slot(folder, id, epoch, [&](DownloadSlot & s) {
                s.received = received;
                s.total = total;
            });
        },
        [&](bool checking) { with_own_slot(folder, id, epoch, [&](DownloadSlot & s) { s.checking = checking; }); },
        [&] { with_own_slot(folder, id, epoch, [&](DownloadSlot & s) { s.installing = true; }); });
    with_own_slot(folder, id, epoch, [&](DownloadSlot & s) {
        s.running = false;
        s.cancel.reset();
        // Success is tested before the flag, so an install whose swap was already done counts as
        // complete even if the flag was set afterwards. A cancelled one ends without an error.
        if (got) {
            s.received = m->bytes();
            s.error.reset();
        } else if (flag->load()) {
            s.error.reset();
        } else {
            std::fprintf(stderr, "[plugins] %s failed: %s\n", id.c_str(), got.error().c_str());
            s.error = got.error();
        }
    });
}

// Keeps a removal's reservation of the slot and clears it on every way out.
class Reserved {
public:
    Reserved(fs::path folder, std::string id) : key_(std::move(folder), std::move(id)) {
        auto & s = slots::S();
        std::lock_guard lock(s.m);
        // Creates the slot if there is none, so a removal also blocks installs of a plugin that
        // has no slot yet.
        s.map[key_].reserved = true;
    }
    ~Reserved() {
        auto & s = slots::S();
        std::lock_guard lock(s.m);
        // Uses find because a successful removal has erased the slot, and operator[] would bring
        // it back.
        if (auto it = s.map.find(key_); it != s.map.end()) it->second.reserved = false;
    }
    Reserved(const Reserved &) = delete;
    Reserved & operator=(const Reserved &) = delete;

private:
    std::pair<fs::path, std::string> key_;
};

}  // namespace

platform::Result<fs::path> install_sync(const PluginManifest & m, const fs::path & folder, const std::atomic<bool> & cancel,
                                        const models::Progress & progress, const models::Phase & phase,
                                        const std::function<void()> & installing) {
    const fs::path final_dir = folder / std::string(m.id);
    const fs::path staging = staging_dir(folder, m.id);
    // Only a copy of the same revision ends the work here; an older one stays in place until the
    // swap.
    if (auto copy = installed_in(folder, m); copy && copy->revision == m.revision) return final_dir;

    // A broken install: keep what is still right and fetch the rest.
    if (is_dir(final_dir) && !installed_in(folder, m) && !exists_entry(staging)) {
        if (auto made = platform::create_dirs(folder); !made) return unreachable(m, made.error());
        if (::rename(final_dir.c_str(), staging.c_str()) != 0) return unreachable(m, platform::os_error_text(errno));
        ::unlink((staging / kStampName).c_str());
    }
    // A stamp of another revision marks files that belong to other pins, such as an old copy left
    // behind after an earlier swap. A staging folder without a stamp is a partial download and is
    // kept for resuming.
    if (auto stamp = read_stamp(staging); stamp && stamp->revision != m.revision) {
        if (const int err = remove_tree(staging)) return unreachable(m, platform::os_error_text(err));
    }
    if (auto err = models::fetch_files(m.files, staging, cancel, progress, phase)) return fetch_failure(m, *err);
    if (auto made = platform::create_dirs(staging); !made) return unreachable(m, made.error());
    // The stamp is written only after the fetch has succeeded, so a first download that breaks off
    // leaves none.
    if (auto written = write_stamp(staging, m); !written) return unreachable(m, written.error());
    // Called before the wait for the write lock, so that the wait already shows as installing. The
    // callback may be empty.
    if (installing) installing();

    PluginLocks & locks = locks_of(std::string(m.id));
    for (;;) {
        if (cancel.load()) return platform::fail(i18n::text("native.models.cancelled"));
        // A removal may hold plugin_lock while it waits for the install_lock held by this thread;
        // blocking here would deadlock. Polling lets the loop see the flag that the removal sets,
        // return and release install_lock.
        std::unique_lock write(locks.plugin_lock, std::try_to_lock);
        if (!write.owns_lock()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        std::lock_guard slot(locks.slot_lock);
        // Checked again under slot_lock, which cancel_download also takes: a cancel lands either
        // before this check and stops the swap, or after the swap is complete.
        if (cancel.load()) return platform::fail(i18n::text("native.models.cancelled"));
        // Must be read before the swap, since afterwards the final name exists in either case.
        const bool had_final = exists_entry(final_dir);
        if (const int err = swap_into_place(staging, final_dir)) return unreachable(m, platform::os_error_text(err));
        platform::sync_folder(folder);
        if (had_final) (void)remove_tree(staging);  // the old copy
        break;
    }
    return final_dir;
}

void cancel_download(const fs::path & folder, const std::string & id) {
    PluginLocks & locks = locks_of(id);
    std::lock_guard slot(locks.slot_lock);
    auto & s = slots::S();
    std::lock_guard lock(s.m);
    auto it = s.map.find({folder, id});
    // With no flag there is nothing to stop, so a repeated cancel changes nothing.
    if (it == s.map.end() || !it->second.cancel) return;
    CancelFlag flag = std::move(it->second.cancel);
    it->second.cancel.reset();
    flag->store(true);
    // The slot is free at once although the thread may still be winding down; a new install can
    // claim it, and its thread then waits on install_lock.
    it->second.running = false;
    it->second.error.reset();
    it->second.epoch = next_epoch();
}

platform::Result<commands::Json> install(const Place & p, std::string_view id) {
    auto found = known_in(p, id);
    if (!found) return platform::fail(found.error());
    const PluginManifest * m = *found;
    if (auto why = unavailable_in(p, *m)) return platform::fail(*why);
    if (auto copy = installed_in(p.folder, *m); copy && copy->revision == m->revision) return list_in(p);

    auto flag = std::make_shared<std::atomic<bool>>(false);
    const std::uint64_t epoch = next_epoch();
    const std::string key(m->id);
    // No second install, and none while a removal runs.
    const bool taken = [&] {
        auto & s = slots::S();
        std::lock_guard lock(s.m);
        DownloadSlot & slot = s.map[{p.folder, key}];
        // Testing and claiming happen under one lock, so two simultaneous requests cannot both
        // start a thread. The loser leaves the slot untouched and gets the current list, not an
        // error.
        if (slot.running || slot.reserved) return false;
        slot.error.reset();
        slot.received = 0;
        slot.total = m->bytes();
        slot.cancel = flag;
        slot.epoch = epoch;
        slot.running = true;
        slot.checking = slot.installing = slot.reserved = false;
        return true;
    }();
    if (!taken) return list_in(p);
    try {
        // Starting a thread throws when the system has no resources for it. The claimed slot is
        // then released with an error, which would otherwise show as running for good.
        std::thread(install_thread, p.folder, m, flag, epoch).detach();
    } catch (const std::system_error & e) {
        const std::string message = unreachable(*m, e.what()).message;
        std::fprintf(stderr, "[plugins] %s failed: %s\n", key.c_str(), message.c_str());
        with_own_slot(p.folder, key, epoch, [&](DownloadSlot & s) {
            s.running = false;
            s.cancel.reset();
            s.error = message;
        });
    }
    return list_in(p);
}

platform::Result<commands::Json> cancel(const Place & p, std::string_view id) {
    auto found = known_in(p, id);
    if (!found) return platform::fail(found.error());
    cancel_download(p.folder, std::string((*found)->id));
    return list_in(p);
}

platform::Result<commands::Json> remove(const Place & p, std::string_view id) {
    auto found = known_in(p, id);
    if (!found) return platform::fail(found.error());
    const PluginManifest & m = **found;
    const std::string key(m.id);
    PluginLocks & locks = locks_of(key);
    std::lock_guard remove_hold(locks.remove_lock);
    // Declared after remove_hold and so destroyed before it: the reservation is cleared before
    // another removal can set its own.
    Reserved reserved(p.folder, key);
    std::unique_lock write(locks.plugin_lock, std::defer_lock);
    while (!write.try_lock()) {
        // Users above zero means a refine step holds the plugin or waits for it, and the removal
        // is refused. At zero the holder is a swap or a step just letting go, so trying again soon
        // succeeds.
        if (locks.users.load() > 0) {
            const std::string label = shown_label(m);
            return platform::fail(i18n::message("native.plugins.inUse", {{"label", label}}));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Comes after the write lock is won, so a refused removal leaves a running download alone. It
    // must precede the wait for install_lock: without the flag, a thread polling for plugin_lock
    // would never finish.
    cancel_download(p.folder, key);
    std::lock_guard install_hold(locks.install_lock);
    {
        std::lock_guard slot_hold(locks.slot_lock);
        auto & s = slots::S();
        std::lock_guard lock(s.m);
        if (auto it = s.map.find({p.folder, key}); it != s.map.end()) {
            DownloadSlot & slot = it->second;
            if (slot.cancel) slot.cancel->store(true);
            slot.cancel.reset();
            // A fresh epoch shuts out late writes from older threads, while `reserved` stays set
            // to keep new installs out during the deletion.
            slot.epoch = next_epoch();
            slot.error.reset();
            slot.received = slot.total = 0;
            slot.running = slot.checking = slot.installing = false;
            slot.reserved = true;
        }
    }
    for (const fs::path & dir : {p.folder / key, staging_dir(p.folder, key)}) {
        if (!exists_entry(dir)) continue;
        // A failure stops here and keeps the slot; folders already deleted stay deleted, and the
        // removal can be tried again.
        if (const int err = remove_tree(dir)) {
            std::fprintf(stderr, "[plugins] remove %s: %s\n", dir.c_str(), platform::os_error_text(err).c_str());
            const std::string label = shown_label(m);
            return platform::fail(i18n::message("native.plugins.removeFailed", {{"label", label}}));
        }
    }
    {
        auto & s = slots::S();
        std::lock_guard lock(s.m);
        s.map.erase({p.folder, key});
    }
    return list_in(p);
}

commands::Json plugin_list() { return list_in(place()); }
platform::Result<commands::Json> plugin_install(std::string_view id) { return install(place(), id); }
platform::Result<commands::Json> plugin_cancel(std::string_view id) { return cancel(place(), id); }
platform::Result<commands::Json> plugin_remove(std::string_view id) { return remove(place(), id); }

void shutdown() {
    {
        auto & s = slots::S();
        std::lock_guard lock(s.m);
        // Only sets the flags and does not wait for the detached threads. Epochs stay as they are,
        // so a thread that still finishes can record its end.
        for (auto & [key, slot] : s.map)
            if (slot.cancel) slot.cancel->store(true);
    }
}

}  // namespace plugins
