/*
 * Works out what the interface is told about each plugin by joining three sources: the manifest,
 * the download slot in memory and the stamped copy on disk. list_in asks unavailable_in for a
 * reason against each catalogue entry, hands it to status_in and serialises the result. In
 * status_in the first match wins: unsupported, then a running download, then what is on disk.
 * Nothing here starts or changes an install.
 */
#include "plugins/status.h"

#include "i18n/i18n.h"
#include "platform/text.h"
#include "plugins/locks.h"
#include "plugins/stamp.h"
#include "plugins/system.h"
#include "platform/helper_programs.h"
#include "settings/settings.h"

namespace plugins {

namespace fs = std::filesystem;

namespace {

// An absent value is written as an explicit null, so the key is present in the answer either way.
commands::Json text_or_null(const std::optional<std::string> & s) { return s ? commands::Json(*s) : commands::Json(nullptr); }

}  // namespace

Place place() {
    return {settings::data_dir() / "plugins", catalogue(), macos_major, system_ram_gb,
            [](std::string_view helper) { return platform::find_helper(helper).has_value(); }};
}

std::optional<std::string> unavailable_in(const Place & p, const PluginManifest & m) {
    // The version gate comes first: on macOS 14, a plugin that needs 15 and also lacks its helper
    // reports the version. An unset macos function skips the gate.
    if (m.min_macos && p.macos && p.macos() < *m.min_macos) return i18n::text("native.plugins.unsupportedMacos");
    if (p.helper_present && !p.helper_present(m.helper))
        return i18n::text(m.kind == PluginKind::Diarizer ? "native.plugins.notBuiltDiarizer" : "native.plugins.notBuiltWords");
    // One unpinned file is enough to refuse the whole plugin.
    for (const auto & f : m.files)
        if (!models::pinned(f)) return i18n::message("native.plugins.notPinned", {{"label", shown_label(m)}});
    return std::nullopt;
}

fs::path staging_dir(const fs::path & plugins_folder, std::string_view id) { return plugins_folder / (std::string(id) + ".next"); }

std::string shown_label(const PluginManifest & m) {
    if (m.kind == PluginKind::Diarizer) return i18n::text("native.plugins.separatorName");
    return std::string(m.label);
}

commands::Json PluginStatus::to_json() const {
    commands::Json j = commands::Json::object();
    j["id"] = id;
    j["kind"] = kind;
    j["label"] = label;
    j["version"] = version;
    j["helper"] = helper;
    j["bytes"] = bytes;
    j["state"] = state;
    j["usable"] = usable;
    j["installedRevision"] = text_or_null(installedRevision);
    j["received"] = received;
    j["total"] = total;
    j["phase"] = text_or_null(phase);
    j["error"] = text_or_null(error);
    j["unsupportedReason"] = text_or_null(unsupportedReason);
    j["installedDir"] = text_or_null(installedDir);
    j["source"] = source;
    j["info"] = info;
    return j;
}

PluginStatus status_in(const PluginManifest & m, const fs::path & plugins_folder, std::uint32_t macos_major,
                       std::optional<std::string> unavailable) {
    // The slot is copied before the disk is looked at. An install that finishes in between is
    // still reported as downloading, not as idle with a view of the folder from before the swap.
    const DownloadSlot slot = slots::read(plugins_folder, std::string(m.id));
    PluginStatus s;
    s.id = std::string(m.id);
    s.kind = std::string(kind_name(m.kind));
    s.label = shown_label(m);
    s.version = std::string(m.version);
    if (!m.files.empty()) s.source = std::string(models::repository(m.files.front()));
    s.helper = std::string(m.helper);
    s.bytes = m.bytes();
    s.info = m.info.to_json();
    // The gate is repeated for callers that pass no reason, and it replaces a reason that was
    // passed.
    if (m.min_macos && macos_major < *m.min_macos) unavailable = i18n::text("native.plugins.unsupportedMacos");
    if (unavailable) {
        s.state = "unsupported";
        s.total = s.bytes;
        s.unsupportedReason = std::move(unavailable);
        return s;
    }
    const auto copy = installed_in(plugins_folder, m);
    if (copy) {
        s.installedRevision = copy->revision;
        s.installedDir = platform::lossy_utf8(copy->dir.string());
    }
    if (slot.running) {
        s.state = "downloading";
        // An older copy stays usable while its update downloads.
        s.usable = copy.has_value();
        s.received = slot.received;
        // A slot total of 0 falls back to the manifest's size.
        s.total = slot.total ? slot.total : s.bytes;
        // Installing is tested first, because by then the received count may also have reached the
        // total. With 93500 of 93500 bytes received and no flag set, the phase is already
        // "checking".
        if (slot.installing) s.phase = "installing";
        else if (slot.checking || slot.received >= s.total) s.phase = "checking";
        else s.phase = "fetching";
        return s;
    }
    s.total = s.bytes;
    if (!copy) {
        s.state = slot.error ? "failed" : "not_installed";
        // A failed download keeps its byte count so that the progress made stays visible; without
        // an error the count is 0.
        s.received = slot.error ? slot.received : 0;
        s.error = slot.error;
    } else if (copy->revision == m.revision) {
        s.state = "ready";
        s.usable = true;
        s.received = s.bytes;
    } else {
        s.state = "update_available";
        s.usable = true;
        // A failed update shows its error here, while the state still describes the older copy.
        s.error = slot.error;
    }
    return s;
}

commands::Json list_in(const Place & p) {
    // Both functions must be set: calling an empty std::function throws.
    const std::uint64_t ram = p.ram_gb();
    const std::uint32_t major = p.macos();
    commands::Json list = commands::Json::array();
    for (const auto & m : p.catalogue) list.push_back(status_in(m, p.folder, major, unavailable_in(p, m)).to_json());
    commands::Json j = commands::Json::object();
    j["plugins"] = std::move(list);
    j["systemRamGb"] = ram;
    j["macosMajor"] = major;
    j["recommendedWordsPlugin"] = ram >= 16 ? kWordsId : kWordsNanoId;
    return j;
}

platform::Result<const PluginManifest *> known_in(const Place & p, std::string_view id) {
    // The result points into the catalogue's own storage, so it is valid only as long as that
    // storage.
    for (const auto & m : p.catalogue)
        if (m.id == id) return &m;
    return platform::fail(i18n::message("native.plugins.unknown", {{"id", id}}));
}

}  // namespace plugins
