// tapwell: writes the computer's sound output to standard output as raw
// 16 kHz mono signed 16-bit little-endian samples, with status lines on
// standard error. It takes no arguments (any given are ignored) and runs
// until SIGTERM or SIGINT (exit code 0); codes 3 to 7 name the set-up step
// that failed, and 1 says that capture stopped because the sound server or
// its stream went away, or no output device is left to record.
#include "pulse.h"

int main() { return tapwell::run_capture(); }
