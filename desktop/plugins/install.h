// Installing, cancelling and removing plugins.
//
// An install downloads into plugins/<id>.next (resumable part files), writes
// the stamp there, and swaps the folder into place as plugins/<id> in one
// exchange, so a refine step never sees half a plugin; an older copy stays
// usable until that moment. One thread per install; the download slot holds
// its progress for the list.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <string_view>

#include "commands/json.h"
#include "models/fetch.h"
#include "platform/result.h"
#include "plugins/status.h"

namespace plugins {

// Brings the entry's files into place and answers plugins/<id>, or a message
// in the active locale; the staging folder stays for the next try.
platform::Result<std::filesystem::path> install_sync(const PluginManifest & m, const std::filesystem::path & plugins_folder,
                                                     const std::atomic<bool> & cancel, const models::Progress & progress,
                                                     const models::Phase & phase, const std::function<void()> & installing);

// The command operations on a place: each answers the list, or a message.
platform::Result<commands::Json> install(const Place & p, std::string_view id);
platform::Result<commands::Json> cancel(const Place & p, std::string_view id);
platform::Result<commands::Json> remove(const Place & p, std::string_view id);

// Stops the running install of the plugin, if any; its part files stay.
void cancel_download(const std::filesystem::path & plugins_folder, const std::string & id);

// The commands: the operations on place().
commands::Json plugin_list();
platform::Result<commands::Json> plugin_install(std::string_view id);
platform::Result<commands::Json> plugin_cancel(std::string_view id);
platform::Result<commands::Json> plugin_remove(std::string_view id);

// At exit: cancels every running install (the same exit step then stops
// every refine job, refine::shutdown).
void shutdown();

}  // namespace plugins
