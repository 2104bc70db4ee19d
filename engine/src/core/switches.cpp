/*
 * Looks switches up by name on every call and caches nothing here, so read timing is the caller's.
 */
#include "core/switches.h"

#include <cstdlib>

#include "core/env.h"

namespace transcribe::switches {

bool Flag::on() const { return env::flag(name); }

const char * Text::value() const { return env::str(name); }

bool Text::on() const { return env::flag(name); }

bool Presence::set() const { return std::getenv(name) != nullptr; }

}  // namespace transcribe::switches
