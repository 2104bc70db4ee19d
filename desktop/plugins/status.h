// What the interface sees of the plugins: each plugin's state, progress and
// installed copy, and the list answer of every plugin command.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "commands/json.h"
#include "plugins/catalogue.h"

namespace plugins {

// Where the plugin operations work: the plugins folder, the catalogue and
// the machine facts. The commands use place(); tests bring their own.
struct Place {
    std::filesystem::path folder;
    std::span<const PluginManifest> catalogue;
    std::function<std::uint32_t()> macos;
    std::function<std::uint64_t()> ram_gb;
    // Whether the worker program of that name ships beside the executable
    // (unset: every worker does).
    std::function<bool(std::string_view helper)> helper_present;
};

// <data folder>/plugins, the built-in catalogue and this machine.
Place place();

// plugins folder joined with the id followed by ".next".
std::filesystem::path staging_dir(const std::filesystem::path & plugins_folder, std::string_view id);

// The label as the interface shows it: the separator's in the active locale.
std::string shown_label(const PluginManifest & m);

struct PluginStatus {
    std::string id, kind, label, version, helper;
    std::uint64_t bytes = 0;
    std::string state;  // not_installed, unsupported, failed, ready, update_available, downloading
    bool usable = false;
    std::optional<std::string> installedRevision;
    std::uint64_t received = 0, total = 0;
    std::optional<std::string> phase;  // fetching, checking, installing
    std::optional<std::string> error;
    std::optional<std::string> unsupportedReason;
    std::optional<std::string> installedDir;
    std::string source;  // the repository its main file is published in
    commands::Json info;

    commands::Json to_json() const;
};

// Why the plugin cannot be offered here, in the active locale: a system too
// old for it, a worker program this copy of the program was built without,
// or files whose pins are not set (nothing is downloaded then). Nothing
// when it can be installed.
std::optional<std::string> unavailable_in(const Place & p, const PluginManifest & m);

// The plugin's status; `unavailable` (a reason of unavailable_in) makes it
// "unsupported" with that reason, beside the system-version gate.
PluginStatus status_in(const PluginManifest & m, const std::filesystem::path & plugins_folder, std::uint32_t macos_major,
                       std::optional<std::string> unavailable = std::nullopt);

// {"plugins", "systemRamGb", "macosMajor", "recommendedWordsPlugin"}
commands::Json list_in(const Place & p);

// The entry of `id` in the place's catalogue, or "native.plugins.unknown".
platform::Result<const PluginManifest *> known_in(const Place & p, std::string_view id);

}  // namespace plugins
