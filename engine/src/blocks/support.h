// What the blocks need from the engine around them: leveled log lines and
// the engine switches read from the environment. Kept in one place so the
// blocks follow the engine's own log and switch readers.
#pragma once

namespace transcribe::blocks {

enum class Level { Info, Warn, Error };

// One log line (printf-style, no trailing newline needed).
void log(Level level, const char * fmt, ...) __attribute__((format(printf, 2, 3)));

// A switch is set when present, not empty and not starting with '0'.
bool env_flag(const char * name);

// The variable's text, or null when it is absent.
const char * env_str(const char * name);

}  // namespace transcribe::blocks
