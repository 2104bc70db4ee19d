/*
 * Forwards both machine facts from the hardware module, keeping no copy.
 */
#include "plugins/system.h"

#include "hardware/machine.h"

namespace plugins {

std::uint32_t macos_major() { return hardware::system_major(); }

std::uint64_t system_ram_gb() { return hardware::system_ram_gb(); }

}  // namespace plugins
