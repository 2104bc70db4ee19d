// The four launch variables: other service addresses and folders for one run.
// They are read and checked once, before any window opens, and kept for the
// whole run.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "commands/json.h"
#include "platform/result.h"

namespace launch {

inline constexpr const char * kAccountUrlVar = "TAVELLE_OSSLER_ACCOUNT_URL";
inline constexpr const char * kServiceUrlVar = "TAVELLE_OSSLER_SERVICE_URL";
inline constexpr const char * kVaultDirVar = "TAVELLE_OSSLER_VAULT_DIR";
inline constexpr const char * kDataDirVar = "TAVELLE_OSSLER_DATA_DIR";

// Reads one environment variable's raw bytes; nothing when absent.
using Env = std::function<std::optional<std::string>(const char * name)>;
Env process_env();

struct Launch {
    std::optional<std::string> accountUrl;  // trimmed, without trailing "/"
    std::optional<std::string> serviceUrl;
    std::optional<std::filesystem::path> vaultDir;  // absolute
    std::optional<std::filesystem::path> dataDir;   // absolute

    // The four variables in the order above; the first refusal ends it.
    static platform::Result<Launch> read(const Env & env = process_env());

    // The refusal of the vault-folder setting while TAVELLE_OSSLER_VAULT_DIR
    // fixes the vault folder; nothing otherwise.
    std::optional<std::string> folder_fixed() const;

    // The vault folder to use: the variable, else the stored folder, else
    // <data folder>/Sessions when the data folder is fixed, else `fallback`.
    std::filesystem::path vault_dir(const std::optional<std::filesystem::path> & stored,
                                    const std::filesystem::path & fallback) const;

    // The 16-byte identifier of the main window's own web storage, when the
    // data folder is fixed; the same folder always gives the same bytes.
    std::optional<std::array<std::uint8_t, 16>> webview_store() const;

    // {"accountUrl", "serviceUrl", "vaultDir", "dataDir"}, null when unset.
    commands::Json to_json() const;
};

// What the data-folder variable needs of the system: the version text of a
// system where a run's web storage is kept apart only from version 14 on.
// Nothing when the version cannot be read. Systems whose web view keeps
// per-folder storage on every version pass no reader at all.
using VersionReader = std::function<std::optional<std::string>()>;

// The start-up check: the variables, then (when the data folder is set and a
// reader is given) the version gate. On success fills the run's record.
platform::Status check(const Env & env = process_env(), const VersionReader & version = nullptr);

// The run's record, filled on first use when check() did not run (an invalid
// variable then leaves all four unset).
const Launch & current();

}  // namespace launch
