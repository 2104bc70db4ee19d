// The stamp ".installed.json" that an install writes into a plugin's folder:
// what was installed (revision, version, files with sizes). A folder without
// a readable stamp holds no installed plugin.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"
#include "plugins/catalogue.h"

namespace plugins {

inline constexpr const char * kStampName = ".installed.json";

struct StampFile {
    std::string path;
    std::uint64_t bytes = 0;
};

struct InstalledStamp {
    std::string revision;
    std::string version;
    std::vector<StampFile> files;
};

// The stamp of an entry as an install writes it: two-space indentation, keys
// revision, version, files ({path, bytes}), no final line break.
std::string stamp_text(const PluginManifest & m);

// Parses a stamp; every key is required, others are ignored, and arrays of
// the values in key order stand for objects. Nothing when it does not read.
std::optional<InstalledStamp> parse_stamp(std::string_view text);

// The stamp of folder/".installed.json", or nothing.
std::optional<InstalledStamp> read_stamp(const std::filesystem::path & folder);

// Writes the entry's stamp into `folder` atomically.
platform::Status write_stamp(const std::filesystem::path & folder, const PluginManifest & m);

// What an installed plugin offers its users.
struct Installed {
    std::filesystem::path dir;
    std::string revision;
    std::string version;  // the catalogue version when the stamp's is empty
    std::filesystem::path main;  // dir joined with the stamp's first file
};

// plugins/<id> when its stamp lists files and every one is a regular file of
// exactly its stamped size (links followed). Neither the revision nor any
// digest is compared here.
std::optional<Installed> installed_in(const std::filesystem::path & plugins_folder, const PluginManifest & m);

}  // namespace plugins
