// The plugins the program knows: one speaker separator and two word-timing
// models, each a set of pinned model files that a worker program loads (the
// workers themselves ship with the program). Compile-time data, in the order
// of every plugin list.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "commands/json.h"
#include "models/pinned.h"
#include "platform/result.h"

namespace plugins {

enum class PluginKind { Diarizer, Words };

// "diarizer" or "words".
std::string_view kind_name(PluginKind kind);

// How the plugin handles the user's data, as the interface shows it.
struct PluginInfo {
    std::string_view locality;
    std::span<const std::string_view> leavesMachine;
    std::string_view retention;
    bool streaming = false;
    std::string_view voices;
    std::optional<std::uint32_t> maxVoices;
    std::span<const std::string_view> languages;
    bool wordTimes = false;
    std::uint32_t peakRamMb = 0;

    // {"locality", "leavesMachine", "retention", "streaming", "voices",
    //  "maxVoices", "languages", "wordTimes", "peakRamMb"}
    commands::Json to_json() const;
};

struct PluginManifest {
    std::optional<std::uint32_t> min_macos;
    PluginInfo info;
    std::string_view id;
    std::string_view label;
    std::string_view version;
    std::string_view revision;                   // 40 lower-case hexadecimal digits
    std::span<const models::PinnedFile> files;   // download order; the first is the main file
    std::string_view helper;                     // the worker program that loads the plugin
    PluginKind kind = PluginKind::Words;

    std::uint64_t bytes() const;  // total size of the files
};

// Every plugin, in catalogue order.
std::span<const PluginManifest> catalogue();

// The entry whose id equals `id` byte for byte.
const PluginManifest * find_manifest(std::string_view id);

// The entry, or "native.plugins.unknown" with {id} in the active locale.
platform::Result<const PluginManifest *> known(std::string_view id);

// Catalogue ids.
inline constexpr std::string_view kSeparatorId = "diarizer.community-1";
inline constexpr std::string_view kWordsId = "words.transcribe-2";
inline constexpr std::string_view kWordsNanoId = "words.transcribe-2-nano";

}  // namespace plugins
