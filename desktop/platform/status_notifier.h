// The status item as a StatusNotifierItem with a com.canonical.dbusmenu menu
// on the session bus: the panel of KDE, of most other desktops, and of GNOME
// with its indicator extension shows it. The item owns the bus name
// "org.kde.StatusNotifierItem-<pid>-<n>" and registers with the
// StatusNotifierWatcher whenever one runs. It is shown while the watcher has
// taken it and a panel (a StatusNotifierHost) is registered with the watcher;
// the watcher's signals and its name owner keep that answer current.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/result.h"
#include "platform/status_item.h"

namespace platform {

// Called on the main thread. `on_quit` runs when the menu's Quit item is
// chosen.
Result<std::shared_ptr<StatusItem>> create_status_notifier(StatusItemSetup setup, std::function<void()> on_quit);

// The bus name of the n-th item of this process (n from 1).
std::string status_notifier_name(int n);

}  // namespace platform
