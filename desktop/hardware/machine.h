// What this computer can do before anything is downloaded: processor,
// system, memory, free disk space for models, whether live transcription can
// run, which word-timing model to recommend, whether speaker separation can
// run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/json.h"

namespace hardware {

// The record the interface reads. It names the real processor and system:
// "chip" the processor's brand, "arch" its architecture ("x86_64"),
// "system" the system's name ("Debian GNU/Linux") and "systemVersion" its
// version ("12"); each null when unknown.
struct Machine {
    std::optional<std::string> chip;
    std::optional<std::string> arch;
    std::optional<std::string> system;
    std::optional<std::string> systemVersion;
    std::uint64_t ramGb = 16;
    std::optional<std::uint64_t> freeDiskBytes;
    std::string live;                      // "ready", "download", "record_first"
    std::optional<std::string> liveReason; // "memory", "unavailable" (no download possible), "disk"
    std::uint64_t liveNeedsBytes = 0;
    std::string words;                     // recommended word-timing plugin
    bool separatorSupported = false;

    commands::Json to_json() const;
};

// Facts of the system.
struct SystemFacts {
    std::optional<std::string> chip;
    std::uint64_t ram_gb = 16;
    std::optional<std::uint64_t> free_disk;
    std::optional<std::string> arch;
    std::optional<std::string> system;
    std::optional<std::string> system_version;
    bool separator_present = false;  // the speaker-separation worker ships beside the program
};

// Facts of the default speech model.
struct ModelFacts {
    bool engine_has_model = false;     // the engine has a model, and nothing says it cannot run
    std::uint64_t missing_bytes = 0;   // still to download
    bool downloadable = true;          // a download of it can start (its file is pinned)
};

// The rules that turn the facts into the record.
Machine profile(const SystemFacts & sys, const ModelFacts & model);

// Processor brand from /proc/cpuinfo text ("model name"), trimmed; nothing
// when absent or blank.
std::optional<std::string> chip_from_cpuinfo(std::string_view cpuinfo);

// A value of /etc/os-release text ("NAME", "VERSION_ID"), unquoted; nothing
// when absent or empty.
std::optional<std::string> os_release_value(std::string_view text, std::string_view key);

// Installed memory in whole GiB; 16 when unknown (0).
std::uint64_t ram_gb_from_bytes(std::uint64_t bytes);

// Installed memory in bytes: the kernel's online memory blocks under
// `memory_dir` (block_size_bytes times the blocks whose "online" reads 1),
// which count what the kernel keeps for itself; `usable` (the kernel's total
// usable memory) when the blocks cannot be read or count less than it.
std::uint64_t installed_memory_bytes(const std::filesystem::path & memory_dir, std::uint64_t usable);

// This machine's installed memory in whole GiB; 16 when it cannot be read.
std::uint64_t system_ram_gb();

// The major version the version gates of the program compare against. The
// gates guard macOS-only limits; on Linux every feature they guard is
// available, so this is a version that passes all of them. It is not shown.
std::uint32_t system_major();

// Bytes available to the user on the volume of the nearest existing ancestor
// of `path`; nothing when none can be measured.
std::optional<std::uint64_t> free_space_bytes(const std::filesystem::path & path);

SystemFacts read_system();

// Default-model facts read from the data folder: whether the engine resolves
// a model, how many bytes of the default model are still missing, and
// whether it can be downloaded at all.
ModelFacts read_model_facts();

// read_system() and read_model_facts() through profile(). Never fails.
Machine machine_profile();

}  // namespace hardware
