/*
 * Reads environment variables with empty text treated as unset, and applies the two flash
 * overrides.
 */
#include "core/env.h"
#include "core/switches.h"

#include <cstdlib>

namespace transcribe::env {

const char * str(const char * name) {
    if (!name) return nullptr;
    const char * v = std::getenv(name);
    return (v && *v) ? v : nullptr;
}

bool flag(const char * name) {
    const char * v = str(name);
    return v && v[0] != '0';
}

}  // namespace transcribe::env

namespace transcribe::flash {

void apply_env_overrides(bool & encoder_flash, bool & decoder_flash) {
    // With neither switch on, both flags keep the values the caller passed in.
    if (switches::no_flash.on()) encoder_flash = decoder_flash = false;
    if (switches::force_flash.on()) encoder_flash = decoder_flash = true;
}

}  // namespace transcribe::flash
