/*
 * Gives C callers the library version as a static string they must not free.
 */
#include "transcribe.h"

extern "C" const char * transcribe_version(void) { return "0.1.0"; }
