// What this computer can do before anything is downloaded: processor,
// memory, free disk space for models, whether live transcription can run,
// which word-timing model to recommend, whether speaker separation can run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/json.h"

namespace hardware {

struct Machine {
    bool appleSilicon = true;  // the record's fixed platform flag
    std::optional<std::string> chip;
    std::uint64_t ramGb = 16;
    std::uint32_t macosMajor = 15;
    std::optional<std::uint64_t> freeDiskBytes;
    std::string live;                      // "ready", "download", "record_first"
    std::optional<std::string> liveReason; // "memory", "disk"
    std::uint64_t liveNeedsBytes = 0;
    std::string words;                     // recommended word-timing plugin
    bool separatorSupported = false;

    commands::Json to_json() const;
};

// Facts of the system.
struct SystemFacts {
    std::optional<std::string> chip;
    std::uint64_t ram_gb = 16;
    std::uint32_t system_major = 15;
    std::optional<std::uint64_t> free_disk;
};

// Facts of the default speech model.
struct ModelFacts {
    bool engine_has_model = false;     // the engine resolves a model to use
    std::uint64_t missing_bytes = 0;   // still to download
};

// The rules that turn the facts into the record.
Machine profile(const SystemFacts & sys, const ModelFacts & model);

// Processor brand from /proc/cpuinfo text ("model name"), trimmed; nothing
// when absent or blank.
std::optional<std::string> chip_from_cpuinfo(std::string_view cpuinfo);

// Installed memory in whole GiB; 16 when unknown (0).
std::uint64_t ram_gb_from_bytes(std::uint64_t bytes);

// The major version the version gates of the program compare against. The
// gates guard macOS-only limits; on Linux every feature they guard is
// available, so this is a version that passes all of them.
std::uint32_t system_major();

// Bytes available to the user on the volume of the nearest existing ancestor
// of `path`; nothing when none can be measured.
std::optional<std::uint64_t> free_space_bytes(const std::filesystem::path & path);

SystemFacts read_system();

// Default-model facts read from the data folder: whether the engine resolves
// a model, and how many bytes of the default model are still missing.
ModelFacts read_model_facts();

// read_system() and read_model_facts() through profile(). Never fails.
Machine machine_profile();

}  // namespace hardware
