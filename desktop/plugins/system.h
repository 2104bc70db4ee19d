// The two machine facts that decide what the plugin list offers.
#pragma once

#include <cstdint>

namespace plugins {

// The system's major version for the plugins' version gates. The gates
// guard macOS-only limits; on Linux every plugin can run, so this is the
// hardware profile's version, which passes them all.
std::uint32_t macos_major();

// Installed memory in whole GiB (rounded down); 16 when it cannot be read.
std::uint64_t system_ram_gb();

}  // namespace plugins
