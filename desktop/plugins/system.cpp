#include "plugins/system.h"

#include <sys/sysinfo.h>

#include "hardware/machine.h"

namespace plugins {

std::uint32_t macos_major() { return hardware::system_major(); }

std::uint64_t system_ram_gb() {
    struct sysinfo si {};
    if (::sysinfo(&si) != 0) return 16;
    return hardware::ram_gb_from_bytes(static_cast<std::uint64_t>(si.totalram) * si.mem_unit);
}

}  // namespace plugins
