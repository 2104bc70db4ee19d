// The engine's only log output.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "transcribe.h"

namespace transcribe {

// Formats printf-style into 1024 bytes (longer messages are cut to 1023) and
// hands the text to the installed callback, or writes it with a line feed to
// standard error when none is installed. The disabled callback drops it. A
// callback that throws is contained. Callable from any thread; no level filter.
void log_msg(transcribe_log_level level, const char * fmt, ...) __attribute__((format(printf, 2, 3)));
// The same with the arguments of a caller's own printf-style function; a
// caller whose messages were always cut shorter names its own length in
// bytes with the terminator (`cut`, at most 1024).
void log_vmsg(transcribe_log_level level, const char * fmt, va_list ap, size_t cut = 1024)
    __attribute__((format(printf, 2, 0)));

// Passes an already formatted message to the installed callback only (never
// to standard error); used where the engine must stay quiet without a callback.
void log_to_callback_only(transcribe_log_level level, const char * message);

// True when a real callback (not null, not the disabled one) is installed.
bool log_callback_installed();

}  // namespace transcribe
