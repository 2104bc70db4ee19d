// Reading a variable from the environment: the rules the switch table
// (core/switches.h) reads its rows by. The engine reads its switches only
// through that table.
#pragma once

namespace transcribe::env {

// The variable's value, or null when it is unset or empty.
const char * str(const char * name);

// True when the variable is set, not empty, and does not begin with '0'.
bool flag(const char * name);

}  // namespace transcribe::env

namespace transcribe::flash {

// TRANSCRIBE_NO_FLASH turns both flags off, then TRANSCRIBE_FORCE_FLASH turns
// both on (so it wins when both are set).
void apply_env_overrides(bool & encoder_flash, bool & decoder_flash);

}  // namespace transcribe::flash
