/*
 * Writes tagged log lines to standard error and reads environment variables directly.
 */
#include "blocks/support.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace transcribe::blocks {

void log(Level level, const char * fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    const char * tag = level == Level::Error ? "error" : level == Level::Warn ? "warn" : "info";
    std::fprintf(stderr, "[transcribe %s] %s\n", tag, buf);
}

bool env_flag(const char * name) {
    const char * v = std::getenv(name);
    // Only the first character counts, so "0", "01" and "0x1" are off while "false" is on.
    return v && v[0] != '\0' && v[0] != '0';
}

const char * env_str(const char * name) { return std::getenv(name); }

}  // namespace transcribe::blocks
